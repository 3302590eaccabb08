#pragma once
// WebSocket upgrades through a local proxy, by one of two routes. The channel route, tried first
// when the view offers it, carries the WebSocket as a stream of the end-to-end channel
// (channel_bridge.hpp). The transport route opens a TLS connection of its own to the upstream,
// writes the upgrade request by hand, answers the page with the upstream's status and headers,
// and then joins the two connections byte for byte. A plain-HTTP upstream (the companion) gets
// no WebSocket forwarding at all.

#include <fmt/core.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connection.hpp"
#include "request.hpp"
#include "shell-core/tls/tls_stream.hpp"

namespace quillmore::shell_core {

// An answer of the proxy's own: the status line, the headers given, a content length and the
// end of the connection.
std::string answer_bytes(unsigned status, const HeaderList& headers, std::string_view body);
// The same with "content-type" "text/plain" as its only header.
std::string plain_answer(unsigned status, std::string_view body);

// Host and port of "host:port" ("[v6]:port" too); none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// An upstream answer head as the transport route reads it.
struct UpstreamHead {
  std::uint16_t status = 0;
  HeaderList headers;
};

// The position of the first "\r\n\r\n"; none in fewer than four bytes or without one.
std::optional<std::size_t> find_double_crlf(std::string_view bytes);

// The status code and the header pairs of an answer head (without its blank line); the reason
// phrase is ignored and lines without ":" are skipped.
std::expected<UpstreamHead, std::string> parse_http_response(std::string_view head);

// The answer head is read in pieces of this size, and refused once it is past the limit.
inline constexpr std::size_t HEAD_READ = 1024;
inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// Reads the answer head in 1,024-byte reads, up to 64 KiB: the head (without the blank line)
// and the bytes that came after it. The stream is a TlsStream but for the fuzz target, which
// hands the answer over in pieces of its own choosing.
template <typename Stream>
boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> read_http_response_headers(
    Stream& stream) {
  std::string buffer;
  buffer.reserve(2048);
  std::array<char, HEAD_READ> scratch;
  auto into = boost::asio::buffer(scratch);
  auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(into, as_result);
    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
        (!error && read == 0)) {
      co_return std::unexpected(std::string("upstream closed before headers"));
    }
    if (error) co_return std::unexpected(fmt::format("read: {}", error.message()));
    buffer.append(scratch.data(), read);
    if (auto end = find_double_crlf(buffer)) {
      co_return std::pair(buffer.substr(0, *end), buffer.substr(*end + 4));
    }
    if (buffer.size() > HEAD_LIMIT) co_return std::unexpected(std::string("response headers exceeded 64KB"));
  }
}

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
