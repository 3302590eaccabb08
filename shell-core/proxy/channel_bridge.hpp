#pragma once
// A page's WebSocket carried by a stream of the end-to-end channel. The proxy answers the page's
// upgrade itself and then joins the page's connection to the stream, message by message: what
// the page sends goes out as "frame" envelopes, what the server sends on the stream reaches the
// page as ordinary WebSocket messages, and a close on either side ends both.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {

class ChannelWebSocket;

// The "sec-websocket-accept" value for a page's key (RFC 6455): base64 of the SHA-1 of the key
// followed by the protocol's fixed GUID.
std::string websocket_accept(std::string_view key);

// The headers a channel stream is opened with: the page's as the channel copy of
// header_policy.hpp takes them (its user agent and subprotocols, one value each, names in lower
// case), then the cookie when there is one and the desktop token.
HeaderList channel_stream_headers(const RequestHead& head, const std::optional<std::string>& cookie);

// Answers the page's upgrade for `stream` with a 101 that accepts `key` (and names the stream's
// protocol when it has one), then starts the bridge on the calling executor: it owns `page` and
// the bytes the page sent after its head (in `page_buffer`) from then on. When the page gets no
// 101 the bridge only tells the server that the stream is over. The page's WebSocket keeps the
// idle and closing limits of `limits`. The answer is the error that ended writing to the page,
// if any.
boost::asio::awaitable<std::optional<std::string>> bridge_channel_websocket(std::string key,
                                                                            std::shared_ptr<ChannelWebSocket> stream,
                                                                            boost::asio::ip::tcp::socket& page,
                                                                            boost::beast::flat_buffer& page_buffer,
                                                                            const ProxyLimits& limits);

}  // namespace quillmore::shell_core
