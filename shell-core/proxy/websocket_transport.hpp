#pragma once
// The transport route of a page's WebSocket upgrade: a TLS connection of the proxy's own to the
// upstream (pinned when the hooks name a pin), the upgrade request written by hand, and the
// upstream's answer head read and turned into the page's answer.

#include <fmt/core.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// What the page gets for its upgrade by the transport route and, after a 101, the bridge's
// other end with the bytes that came after the upstream's head.
struct TransportUpgradeAnswer {
  std::string answer;
  std::optional<TlsStream> upstream{};
  std::string leftover{};
};

// Connects to the upstream and carries the page's upgrade `head` for `path` there with
// `cookie`: the upstream's 101 (then told to on_websocket_open as "transport"), its refusal as
// it gave it, or a 502 of the proxy's own. One limit holds from the connection until the
// answer head is in.
boost::asio::awaitable<TransportUpgradeAnswer> prepare_transport_upgrade(const RequestHead& head,
                                                                         const std::string& path,
                                                                         const ProxyState& state,
                                                                         const std::optional<std::string>& cookie);

}  // namespace quillmore::shell_core
