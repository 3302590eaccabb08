#pragma once
// The server's WebSockets, once an upgrade has passed the gate: the echo and the console.
// Each runs over a message port: a WebSocket of its own, or a stream of the end-to-end channel.
// Heavy (Beast): include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes.hpp"
#include "server_state.hpp"

namespace quillmore::manager_server {

using ServerStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One WebSocket message, whichever way it travels. Its payload stays in the form it was read in
// (a text, or the bytes a channel frame's data decoded to), so that passing it on copies nothing.
struct Message {
  bool text = false;
  std::variant<std::string, std::vector<std::uint8_t>> payload;

  std::span<const std::uint8_t> bytes() const {
    return std::visit(
        [](const auto& held) {
          return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
        },
        payload);
  }
  std::string_view view() const {
    auto held = bytes();
    return {reinterpret_cast<const char*>(held.data()), held.size()};
  }
  std::size_t size() const { return bytes().size(); }
};

// Where a WebSocket handler reads and writes.
class MessagePort {
 public:
  virtual ~MessagePort() = default;
  // The next message, or why the client's side ended.
  virtual boost::asio::awaitable<std::expected<Message, std::string>> receive() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(Message message) = 0;
  // After a failed send: ends the receiving side too.
  virtual void abandon() = 0;
};

// Records the opening, runs the handler of `opening.kind` until either side ends, and records
// the ending with `route` ("websocket" or "channel") and the reason.
boost::asio::awaitable<void> run_websocket(ServerState& server, std::uint64_t connection,
                                           const WebSocketOpening& opening, std::string_view route, MessagePort& port);

// Accepts the upgrade on `stream` and serves the WebSocket until either side ends it.
boost::asio::awaitable<void> serve_websocket(ServerState& server, ConnectionInfo connection, WebSocketOpening opening,
                                             ServerStream stream, Request upgrade);

}  // namespace quillmore::manager_server
