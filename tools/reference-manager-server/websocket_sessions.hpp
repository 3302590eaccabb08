#pragma once
// The server's WebSockets, once an upgrade has passed the gate: the echo and the console.
// Heavy (Beast): include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "routes.hpp"
#include "server_state.hpp"

namespace quillmore::manager_server {

using ServerStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Accepts the upgrade on `stream` and serves the WebSocket until either side ends it.
boost::asio::awaitable<void> serve_websocket(ServerState& server, ConnectionInfo connection, WebSocketOpening opening,
                                             ServerStream stream, Request upgrade);

}  // namespace quillmore::manager_server
