#pragma once
// WebSocket upgrades through a local proxy, by one of two routes. The channel route, tried first
// when the view offers it, carries the WebSocket as a stream of the end-to-end channel
// (channel_bridge.hpp). The transport route opens a TLS connection of its own to the upstream,
// writes the upgrade request by hand, answers the page with the upstream's status and headers
// (websocket_transport.hpp), and then joins the two connections byte for byte (byte_bridge.hpp).
// A plain-HTTP upstream (the companion) gets no WebSocket forwarding at all.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connection.hpp"
#include "request.hpp"

namespace quillmore::shell_core {

// An answer of the proxy's own: the status line, the headers given, a content length and the
// end of the connection.
std::string answer_bytes(unsigned status, const HeaderList& headers, std::string_view body);
// The same with "content-type" "text/plain" as its only header.
std::string plain_answer(unsigned status, std::string_view body);
// A failed upgrade: "ws upgrade: {message}" in the log, and the page's 502 with the message.
std::string bad_gateway(std::string_view message);

// Host and port of "host:port" ("[v6]:port" too); none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// The Cookie value sent upstream: the page's (the proxy's own key cookies already removed) and
// the stored session's. With both, the page's alone when it already carries the session.
std::optional<std::string> merge_upgrade_cookies(std::optional<std::string> page, std::optional<std::string> session);

// Carries the page's upgrade request `head` for `path` upstream and answers the page. After a
// 101 a bridge task started on the calling executor owns `page` and the bytes the page sent
// after its head (in `page_buffer`); no further request is read from the page either way. The
// answer is the error that ended writing to the page, if any.
//
// With the hook `channel_websocket` the channel is asked for a stream first; a reason instead
// of one sends the upgrade on by the transport route, a refusal answers the page 502.
boost::asio::awaitable<std::optional<std::string>> handle_ws_upgrade(const RequestHead& head, std::string path,
                                                                     const ProxyState& state,
                                                                     boost::asio::ip::tcp::socket& page,
                                                                     boost::beast::flat_buffer& page_buffer);

}  // namespace quillmore::shell_core
