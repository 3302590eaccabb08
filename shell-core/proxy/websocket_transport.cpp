#include "websocket_transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <chrono>

#include "shell-core/base/text.hpp"
#include "shell-core/http/message.hpp"
#include "websocket.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Header pairs that can go into an answer head as they are.
bool writable_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_field_value(value)) return false;
  }
  return true;
}

// The name the upstream's certificate is asked for: the host of the address.
std::string server_name(std::string_view address) {
  if (address.starts_with('[')) return std::string(address.substr(1, address.find(']') - 1));
  return std::string(address.substr(0, address.find(':')));
}

// The upgrade request as it goes upstream: the page's headers as the upgrade copies them (names
// in lower case), then the upstream's Host, the desktop token, the merged cookie and, when the
// page gave no authorization of its own, the bearer token.
std::string upgrade_request(const RequestHead& head, std::string_view path, const ProxyState& state,
                            const std::optional<std::string>& cookie) {
  std::string bytes = fmt::format("GET {} HTTP/1.1\r\n", path);
  auto lines = header_lines(head);
  HeadSink sink(bytes, HeaderNames::lower_case);
  copy_headers(lines, HeaderCopy::upgrade_request, sink);
  bytes += fmt::format("Host: {}\r\n", state.upstream_host);
  bytes += fmt::format("X-Quillmore-Client: {}\r\n", DESKTOP_TOKEN);
  if (cookie) bytes += fmt::format("Cookie: {}\r\n", *cookie);
  if (state.hooks.bearer_token && !copies_header(lines, HeaderCopy::upgrade_request, "authorization")) {
    bytes += fmt::format("Authorization: Bearer {}\r\n", *state.hooks.bearer_token);
  }
  bytes += "\r\n";
  return bytes;
}

// The TLS connection of the transport route, or the page's answer when there is none.
asio::awaitable<std::expected<TlsStream, std::string>> connect_upstream(const ProxyState& state) {
  auto fail_tcp = [&state](std::string_view detail) {
    fire(state.hooks.on_upstream_down);
    return bad_gateway(fmt::format("upstream tcp: {}", detail));
  };
  auto endpoint = split_host_port(state.upstream_host);
  if (!endpoint) co_return std::unexpected(fail_tcp("invalid socket address (no port)"));
  unsigned port = 0;
  const std::string& digits = endpoint->second;
  auto [end, invalid] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || invalid != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    co_return std::unexpected(fail_tcp("invalid port number"));
  }
  // One limit until the answer head is in (see prepare_transport_upgrade).
  auto deadline = std::chrono::steady_clock::now() + state.limits.websocket_upstream;
  auto connecting = connect_remote(endpoint->first, static_cast<std::uint16_t>(port), state.limits.websocket_upstream);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(fail_tcp(connected.error().message));
  beast::tcp_stream connection = std::move(connected->stream);
  connection.expires_at(deadline);

  std::optional<TlsConfig> config;
  if (state.hooks.upstream_pin) {
    auto pinned = pinned_tls_config(*state.hooks.upstream_pin);
    if (!pinned) co_return std::unexpected(bad_gateway(fmt::format("upstream pin: {}", pinned.error())));
    config = std::move(*pinned);
  } else {
    config = state.hooks.verify_ca ? ca_verified_tls_config() : accept_any_tls_config();
  }

  std::string name = server_name(state.upstream_host);
  error_code not_an_address;
  asio::ip::make_address(name, not_an_address);
  if (not_an_address && !is_dns_name(name)) {
    co_return std::unexpected(bad_gateway(fmt::format("server name: invalid DNS name {}", name)));
  }
  TlsStream stream(std::move(connection), config->context());
  if (auto prepared = config->prepare(stream.native_handle(), name); !prepared) {
    co_return std::unexpected(bad_gateway(fmt::format("server name: {}", prepared.error())));
  }
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, no_throw);
  if (handshake_error) {
    co_return std::unexpected(bad_gateway(fmt::format(
        "upstream tls: {}", TlsConfig::handshake_error(stream.native_handle(), handshake_error.message()))));
  }
  co_return std::move(stream);
}

}  // namespace

std::optional<std::size_t> find_double_crlf(std::string_view bytes) {
  auto found = bytes.find("\r\n\r\n");
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

std::expected<UpstreamHead, std::string> parse_http_response(std::string_view head) {
  if (lossy_utf8(head) != head) return std::unexpected(std::string("utf8: invalid UTF-8 in the answer head"));
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

  constexpr std::string_view SPACE = " \t\n\r\f\v";
  status_line.remove_prefix(std::min(status_line.find_first_not_of(SPACE), status_line.size()));
  auto version_end = status_line.find_first_of(SPACE);
  auto code_start = status_line.find_first_not_of(SPACE, version_end);
  if (status_line.find_first_not_of(SPACE) == std::string_view::npos || version_end == std::string_view::npos ||
      code_start == std::string_view::npos) {
    return std::unexpected(fmt::format("malformed status line: {}", shell_core::quoted(status_line)));
  }
  std::string_view code = status_line.substr(code_start);
  code = code.substr(0, code.find_first_of(SPACE));
  std::string_view digits = code.starts_with('+') ? code.substr(1) : code;
  UpstreamHead parsed;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.status);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("bad status code: {}", shell_core::quoted(code)));
  }
  while (!rest.empty()) {
    auto next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.emplace_back(std::string(trim_white_space(line.substr(0, colon))),
                                std::string(trim_white_space(line.substr(colon + 1))));
  }
  return parsed;
}

asio::awaitable<TransportUpgradeAnswer> prepare_transport_upgrade(const RequestHead& head, const std::string& path,
                                                                  const ProxyState& state,
                                                                  const std::optional<std::string>& cookie) {
  auto connected = co_await connect_upstream(state);
  if (!connected) co_return TransportUpgradeAnswer{std::move(connected.error())};
  TlsStream upstream = std::move(*connected);

  std::string request = upgrade_request(head, path, state, cookie);
  auto [write_error, written] = co_await asio::async_write(upstream, asio::buffer(request), no_throw);
  if (write_error)
    co_return TransportUpgradeAnswer{bad_gateway(fmt::format("upstream write: {}", write_error.message()))};
  auto read = co_await read_http_response_headers(upstream);
  if (!read) co_return TransportUpgradeAnswer{bad_gateway(fmt::format("upstream read: {}", read.error()))};
  auto& [head_bytes, leftover] = *read;
  beast::get_lowest_layer(upstream).expires_never();
  auto parsed = parse_http_response(head_bytes);
  if (!parsed) co_return TransportUpgradeAnswer{bad_gateway(fmt::format("upstream read: {}", parsed.error()))};

  if (parsed->status != 101) {
    // The refusal goes to the page as the upstream gave it; the bytes read with the head are
    // all of its body that the page gets.
    HeaderList kept;
    HeaderListSink refusal(kept, HeaderNames::as_given);
    copy_headers(parsed->headers, HeaderCopy::answer, refusal);
    bool writable = parsed->status >= 100 && parsed->status <= 999 && writable_headers(kept);
    co_return TransportUpgradeAnswer{writable ? answer_bytes(parsed->status, kept, leftover)
                                              : plain_answer(502, "upstream rejected upgrade")};
  }

  if (state.hooks.on_websocket_open) state.hooks.on_websocket_open("transport");
  if (!writable_headers(parsed->headers)) co_return TransportUpgradeAnswer{plain_answer(502, "101 build failed")};
  std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
  HeadSink switched(switching, HeaderNames::as_given);
  copy_headers(parsed->headers, HeaderCopy::upgrade_answer, switched);
  switching += "\r\n";
  co_return TransportUpgradeAnswer{std::move(switching), std::move(upstream), std::move(leftover)};
}

}  // namespace quillmore::shell_core
