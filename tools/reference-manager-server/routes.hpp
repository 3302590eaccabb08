#pragma once
// What the server answers to one HTTP request: the sign-in paths, the login gate in front of
// everything else, the console page and its status, and which requests open a WebSocket.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <variant>

#include "server_state.hpp"

namespace quillmore::manager_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

enum class WebSocketKind {
  echo,     // "/ws/echo": every message back as it came, text or binary
  console,  // "/console/ws": the server's log lines, and "echo: " before what it receives
  channel,  // "/vex1": the end-to-end channel, whose streams pass the login gate one by one
};

// A WebSocket upgrade that passed the gate.
struct WebSocketOpening {
  WebSocketKind kind;
  std::string path;
  std::string key_fingerprint;  // of the signed-in session
};

std::variant<Response, WebSocketOpening> route(ServerState& server, const ConnectionInfo& connection,
                                               const Request& request);

// A JSON error answer {"ok": false, "error": message} outside routing (a request that did not parse).
Response error_answer(boost::beast::http::status status, std::string_view message, unsigned version, bool keep_alive);

}  // namespace quillmore::manager_server
