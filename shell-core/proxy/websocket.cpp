#include "websocket.hpp"

#include <fmt/core.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <memory>

#include "channel_bridge.hpp"
#include "key.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t COPY_BUFFER = 8 * 1024;

std::string bad_gateway(std::string_view message) {
  say(fmt::format("ws upgrade: {}\n", message));
  return plain_answer(502, message);
}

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

// The normal ways for one side of a WebSocket connection to go: not worth a line.
bool is_quiet_end(const error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::broken_pipe || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated || error == asio::error::operation_aborted ||
         error == asio::error::bad_descriptor;
}

std::string_view kind_name(const error_code& error) {
  if (error == asio::error::timed_out) return "TimedOut";
  if (error == asio::error::connection_aborted) return "ConnectionAborted";
  if (error.category() == asio::error::get_ssl_category()) return "InvalidData";
  return "Other";
}

using Clock = std::chrono::steady_clock;

// The two connections of one bridged WebSocket, on one strand.
struct Bridge {
  Bridge(tcp::socket page_socket, TlsStream upstream_stream)
      : page(std::move(page_socket)), upstream(std::move(upstream_stream)), idle(page.get_executor()) {}

  tcp::socket page;
  TlsStream upstream;
  std::optional<error_code> failure;
  // When a byte last moved either way, and how many directions still copy.
  Clock::time_point moved = Clock::now();
  int copying = 2;
  asio::steady_timer idle;

  void close() {
    error_code ignored;
    page.close(ignored);
    beast::get_lowest_layer(upstream).socket().close(ignored);
  }

  // A failure ends both directions: the other one's pending operation is cancelled.
  void fail(const error_code& error) {
    if (!failure) failure = error;
    close();
  }
};

// Whether another read would find bytes at once. A read from a plain socket already took all
// the kernel had; one from TLS hands over a single record, and more may be waiting, decrypted in
// the TLS layer or still in the socket.
bool has_more(tcp::socket&) { return false; }
bool has_more(TlsStream& stream) {
  error_code ignored;
  return SSL_pending(stream.native_handle()) > 0 || beast::get_lowest_layer(stream).socket().available(ignored) > 0;
}

// Counts a direction out when it ends; the idle watch ends with the last.
struct Copying {
  explicit Copying(std::shared_ptr<Bridge> bridge_) : bridge(std::move(bridge_)) {}
  ~Copying() {
    if (--bridge->copying == 0) bridge->idle.cancel();
  }
  std::shared_ptr<Bridge> bridge;
};

// Copies one direction until its sender ends sending, then ends the receiver's writing half.
template <typename From, typename To, typename EndSending>
asio::awaitable<void> copy_one_way(std::shared_ptr<Bridge> bridge, From& from, To& to, EndSending end_sending) {
  Copying copying(bridge);
  std::array<char, COPY_BUFFER> buffer;
  for (;;) {
    auto [read_error, read] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    bridge->moved = Clock::now();
    // Small messages arrive one TLS record per read: whatever else is already there goes out
    // with them, in one write.
    while (!read_error && read > 0 && read < buffer.size() && has_more(from)) {
      auto [more_error, more] =
          co_await from.async_read_some(asio::buffer(buffer.data() + read, buffer.size() - read), no_throw);
      read += more;
      read_error = more_error;
    }
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), no_throw);
      if (write_error) co_return bridge->fail(write_error);
      bridge->moved = Clock::now();
    }
    if (read_error == asio::error::eof || read_error == asio::ssl::error::stream_truncated) {
      end_sending();
      co_return;
    }
    if (read_error) co_return bridge->fail(read_error);
  }
}

// A peer that vanishes without a word (no FIN, no RST) leaves both directions waiting: once no
// byte has moved either way for `limit`, both connections close.
asio::awaitable<void> watch_idle(std::shared_ptr<Bridge> bridge, Clock::duration limit) {
  while (bridge->copying > 0) {
    bridge->idle.expires_at(bridge->moved + limit);
    co_await bridge->idle.async_wait(no_throw);
    if (bridge->copying > 0 && Clock::now() - bridge->moved >= limit) {
      say(fmt::format("ws: nothing moved either way for {:g} s — closing the WebSocket\n",
                      std::chrono::duration<double>(limit).count()));
      co_return bridge->close();
    }
  }
}

asio::awaitable<void> run_bridge(std::shared_ptr<Bridge> bridge, std::string page_early, std::string upstream_early,
                                 Clock::duration idle_limit) {
  // What either side sent before the other was listening goes first: the page's first frames
  // that came with its request, the upstream's that came with its answer.
  if (!page_early.empty()) {
    auto [error, written] = co_await asio::async_write(bridge->upstream, asio::buffer(page_early), no_throw);
    if (error) {
      say(fmt::format("ws: flush leftover failed: {}\n", error.message()));
      co_return bridge->close();
    }
  }
  if (!upstream_early.empty()) {
    auto [error, written] = co_await asio::async_write(bridge->page, asio::buffer(upstream_early), no_throw);
    if (error) {
      say(fmt::format("ws: flush leftover failed: {}\n", error.message()));
      co_return bridge->close();
    }
  }
  auto page_to_upstream = copy_one_way(bridge, bridge->page, bridge->upstream, [bridge] {
    error_code ignored;
    beast::get_lowest_layer(bridge->upstream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
  auto upstream_to_page = copy_one_way(bridge, bridge->upstream, bridge->page, [bridge] {
    error_code ignored;
    bridge->page.shutdown(tcp::socket::shutdown_send, ignored);
  });
  auto watching = watch_idle(bridge, idle_limit);
  co_await (std::move(page_to_upstream) && std::move(upstream_to_page) && std::move(watching));
  if (bridge->failure && !is_quiet_end(*bridge->failure)) {
    say(fmt::format("ws copy_bidirectional: {} ({})\n", bridge->failure->message(), kind_name(*bridge->failure)));
  }
  bridge->close();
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

// Host and port of "host:port" ("[v6]:port" too); none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || (address.starts_with('[') && colon < address.find(']'))) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair(std::string(host), std::string(address.substr(colon + 1)));
}

std::string answer_bytes(unsigned status, const HeaderList& headers, std::string_view body) {
  std::string bytes =
      fmt::format("HTTP/1.1 {} {}\r\n", status,
                  std::string_view(beast::http::obsolete_reason(static_cast<beast::http::status>(status))));
  for (const auto& [name, value] : headers) bytes += fmt::format("{}: {}\r\n", name, value);
  bytes += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", body.size());
  bytes += body;
  return bytes;
}

std::string plain_answer(unsigned status, std::string_view body) {
  return answer_bytes(status, {{"content-type", "text/plain"}}, body);
}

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

std::optional<std::string> merge_upgrade_cookies(std::optional<std::string> page, std::optional<std::string> session) {
  if (!page) return session;
  if (!session || page->find("gatekeeperSession") != std::string::npos) return page;
  return fmt::format("{}; {}", *page, *session);
}

namespace {

// What the page gets for its upgrade and, after a 101, the bridge's other end.
struct Prepared {
  std::string answer;
  std::optional<TlsStream> upstream{};
  std::string leftover{};
};

// The cookie either route sends upstream: the page's cookies, without the proxy's own key
// cookies (those never go upstream), merged with the stored session's.
asio::awaitable<std::optional<std::string>> upgrade_cookie(const RequestHead& head, const ProxyState& state) {
  std::optional<std::string> from_page = page_cookie(header_lines(head));
  std::optional<std::string> session_cookie;
  if (state.hooks.session_cookie) session_cookie = co_await state.hooks.session_cookie();
  co_return merge_upgrade_cookies(std::move(from_page), std::move(session_cookie));
}

asio::awaitable<Prepared> prepare_transport_upgrade(const RequestHead& head, const std::string& path,
                                                    const ProxyState& state, const std::optional<std::string>& cookie) {
  auto connected = co_await connect_upstream(state);
  if (!connected) co_return Prepared{std::move(connected.error())};
  TlsStream upstream = std::move(*connected);

  std::string request = upgrade_request(head, path, state, cookie);
  auto [write_error, written] = co_await asio::async_write(upstream, asio::buffer(request), no_throw);
  if (write_error) co_return Prepared{bad_gateway(fmt::format("upstream write: {}", write_error.message()))};
  auto read = co_await read_http_response_headers(upstream);
  if (!read) co_return Prepared{bad_gateway(fmt::format("upstream read: {}", read.error()))};
  auto& [head_bytes, leftover] = *read;
  beast::get_lowest_layer(upstream).expires_never();
  auto parsed = parse_http_response(head_bytes);
  if (!parsed) co_return Prepared{bad_gateway(fmt::format("upstream read: {}", parsed.error()))};

  if (parsed->status != 101) {
    // The refusal goes to the page as the upstream gave it; the bytes read with the head are
    // all of its body that the page gets.
    HeaderList kept;
    HeaderListSink refusal(kept, HeaderNames::as_given);
    copy_headers(parsed->headers, HeaderCopy::answer, refusal);
    bool writable = parsed->status >= 100 && parsed->status <= 999 && writable_headers(kept);
    co_return Prepared{writable ? answer_bytes(parsed->status, kept, leftover)
                                : plain_answer(502, "upstream rejected upgrade")};
  }

  if (state.hooks.on_websocket_open) state.hooks.on_websocket_open("transport");
  if (!writable_headers(parsed->headers)) co_return Prepared{plain_answer(502, "101 build failed")};
  std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
  HeadSink switched(switching, HeaderNames::as_given);
  copy_headers(parsed->headers, HeaderCopy::upgrade_answer, switched);
  switching += "\r\n";
  co_return Prepared{std::move(switching), std::move(upstream), std::move(leftover)};
}

// The proxy's own answer to the page, when neither route takes the WebSocket; the error that
// ended writing it, if any.
asio::awaitable<std::optional<std::string>> answer_page(tcp::socket& page, std::string answer) {
  auto [error, written] = co_await asio::async_write(page, asio::buffer(answer), no_throw);
  if (error) co_return error.message();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> handle_ws_upgrade(const RequestHead& head, std::string path,
                                                              const ProxyState& state, tcp::socket& page,
                                                              beast::flat_buffer& page_buffer) {
  if (state.plain_http) {
    auto answering = answer_page(page, bad_gateway("websocket upgrade not supported for a plain-http upstream"));
    co_return co_await std::move(answering);
  }
  auto merging = upgrade_cookie(head, state);
  auto cookie = co_await std::move(merging);

  // The end-to-end channel first, when the view offers one; without a stream from it the
  // transport route serves the upgrade.
  if (state.hooks.channel_websocket) {
    auto opening = state.hooks.channel_websocket(path, channel_stream_headers(head, cookie));
    auto opened = co_await std::move(opening);
    if (opened && !*opened) opened = std::unexpected(NoChannelStream{"the channel gave no stream"});
    if (!opened && opened.error().refuse) {
      if (state.hooks.on_websocket_refused) state.hooks.on_websocket_refused(opened.error().reason);
      auto answering = answer_page(page, bad_gateway(opened.error().reason));
      co_return co_await std::move(answering);
    }
    if (!opened) {
      say(fmt::format("ws: no channel stream ({}) — transport path\n", opened.error().reason));
    } else {
      auto key = visible_header(head, "sec-websocket-key");
      if (!key || key->empty()) {
        opened->reset();  // leaves the channel's table; the server hears nothing of it
        auto answering = answer_page(page, bad_gateway("websocket upgrade without a key"));
        co_return co_await std::move(answering);
      }
      if (state.hooks.on_websocket_open) state.hooks.on_websocket_open("channel");
      auto bridging = bridge_channel_websocket(std::string(*key), std::move(*opened), page, page_buffer, state.limits);
      co_return co_await std::move(bridging);
    }
  }

  auto preparing = prepare_transport_upgrade(head, path, state, cookie);
  Prepared prepared = co_await std::move(preparing);
  auto [error, written] = co_await asio::async_write(page, asio::buffer(prepared.answer), no_throw);
  if (error) co_return error.message();
  if (!prepared.upstream) co_return std::nullopt;

  // The page's connection now belongs to the bridge, with whatever the page sent after its head.
  std::string page_early(static_cast<const char*>(page_buffer.data().data()), page_buffer.size());
  page_buffer.consume(page_buffer.size());
  auto bridge = std::make_shared<Bridge>(std::move(page), std::move(*prepared.upstream));
  auto executor = co_await asio::this_coro::executor;
  auto task = run_bridge(bridge, std::move(page_early), std::move(prepared.leftover), state.limits.websocket_idle);
  spawn(executor, std::move(task), PROXY_TARGET, "WebSocket bridge");
  co_return std::nullopt;
}

}  // namespace quillmore::shell_core
