#pragma once
// The server's end of the vex1 channel at "/vex1": the handshake signed with the server's
// identity key, the Ready record, then sealed records both ways, each a stream envelope.
// Streams open onto the server's own WebSocket handlers behind the same login gate as its
// WebSockets, with the session cookie taken from the stream's headers.
// Heavy (Beast): include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "routes.hpp"
#include "server_state.hpp"
#include "websocket_sessions.hpp"

namespace quillmore::manager_server {

// "other-key", "close-at-hello", …: the names the command line takes.
std::optional<ChannelFault> parse_channel_fault(std::string_view name);

// Accepts the upgrade on `stream` and serves the channel until either side ends it.
boost::asio::awaitable<void> serve_channel(ServerState& server, ConnectionInfo connection, ServerStream stream,
                                           Request upgrade);

}  // namespace quillmore::manager_server
