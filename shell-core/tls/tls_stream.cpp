#include "shell-core/tls/tls_stream.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>
#include <span>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/close_on_exec.hpp"
#include "shell-core/base/resolve.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/tls/system_proxy.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = TlsConnectError::Kind;

constexpr std::string_view TARGET = "quillmore_shell_core::system_proxy";

std::unexpected<TlsConnectError> failed(Kind kind, std::string message, bool through_proxy = false) {
  return std::unexpected(TlsConnectError{kind, std::move(message), through_proxy});
}

std::string authority_of(std::string_view host, std::uint16_t port) {
  bool bracketed = host.find(':') != std::string_view::npos;
  return fmt::format("{}{}{}:{}", bracketed ? "[" : "", host, bracketed ? "]" : "", port);
}

// Resolves `host` and connects to `port` by `deadline`.
asio::awaitable<std::expected<boost::beast::tcp_stream, TlsConnectError>> connect_tcp(std::string host,
                                                                                      std::uint16_t port,
                                                                                      Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto resolving = resolve(host, port);
  auto [resolve_error, endpoints] = co_await std::move(resolving);
  if (resolve_error) co_return failed(Kind::resolve, fmt::format("resolve {}: {}", host, resolve_error.message()));

  boost::beast::tcp_stream tcp(executor);
  tcp.expires_at(deadline);
  auto [connect_error, endpoint] = co_await tcp.async_connect(endpoints, no_throw);
  if (connect_error) {
    co_return failed(connect_error == boost::beast::error::timeout ? Kind::timeout : Kind::connect,
                     connect_error.message());
  }
  keep_from_children(tcp.socket().native_handle());
  // Requests and WebSocket messages go out whole, without waiting for the peer's last ack.
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(tcp);
}

// Asks the proxy at the other end of `tcp` for a tunnel to `authority`: its answer within 10
// seconds (and by `deadline`), a head of 16 KiB at most, a 2xx status and nothing after it (the
// server says nothing before the client's TLS hello).
template <typename Stream>
asio::awaitable<std::expected<void, TlsConnectError>> open_tunnel(Stream& tcp, const ProxyRoute& route,
                                                                  std::string authority, Clock::time_point deadline) {
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto answer_by = std::min(deadline, Clock::now() + CONNECT_ANSWER_LIMIT);
  // A step that ends at the limit fails with the time-out, or with the cancellation it caused.
  auto refused = [&route, answer_by](Kind kind, std::string_view why) {
    if (Clock::now() >= answer_by) {
      kind = Kind::timeout;
      why = "no answer to CONNECT in time";
    }
    return failed(kind, fmt::format("proxy {}: {}", route.shown, why), true);
  };
  boost::beast::get_lowest_layer(tcp).expires_at(answer_by);
  std::string request = connect_request(authority, route.credentials);
  auto [write_error, written] = co_await asio::async_write(tcp, asio::buffer(request), no_throw);
  if (write_error) co_return refused(Kind::proxy, fmt::format("sending CONNECT: {}", write_error.message()));

  std::string head;
  std::size_t end = std::string::npos;
  std::array<char, 1024> scratch;
  for (;;) {
    auto [read_error, read] = co_await tcp.async_read_some(asio::buffer(scratch), no_throw);
    head.append(scratch.data(), read);
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > CONNECT_ANSWER_HEAD_LIMIT) co_return refused(Kind::proxy, "its answer to CONNECT is too long");
    if (read_error == asio::error::eof) co_return refused(Kind::proxy, "closed the connection instead of answering");
    if (read_error) co_return refused(Kind::proxy, fmt::format("reading its answer: {}", read_error.message()));
  }
  auto answer = read_connect_answer(std::string_view(head).substr(0, end));
  if (!answer) co_return refused(Kind::proxy, answer.error());
  // A refusal may come with a page of its own, which nobody reads.
  if (answer->status < 200 || answer->status > 299) {
    co_return refused(Kind::proxy,
                      fmt::format("CONNECT to {} answered {} {}", authority, answer->status, quoted(answer->reason)));
  }
  if (end + 4 != head.size()) co_return refused(Kind::proxy, "bytes came after its answer to CONNECT");
  co_return std::expected<void, TlsConnectError>{};
}

// The TLS session with an HTTPS proxy, and the far end of the socket pair whose near end the
// connection's user holds: the relay between them is the tunnel.
struct ProxyRelay {
  ProxyRelay(TlsStream to_proxy, asio::local::stream_protocol::socket far_end)
      : proxy(std::move(to_proxy)), far(std::move(far_end)) {}

  TlsStream proxy;
  asio::local::stream_protocol::socket far;

  // Either side's end ends both: a read from TLS gives way to nothing but a closed socket.
  void close() {
    boost::system::error_code ignored;
    far.close(ignored);
    boost::beast::get_lowest_layer(proxy).socket().close(ignored);
  }
};

template <typename From, typename To>
asio::awaitable<void> relay_one_way(std::shared_ptr<ProxyRelay> relay, From& from, To& to) {
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, read] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), no_throw);
      if (write_error) break;
    }
    if (read_error) break;
  }
  relay->close();
}

// Lives as long as the connection's user keeps the near end open (or the proxy its side).
asio::awaitable<void> run_relay(std::shared_ptr<ProxyRelay> relay) {
  using namespace asio::experimental::awaitable_operators;
  auto upward = relay_one_way(relay, relay->far, relay->proxy);
  auto downward = relay_one_way(relay, relay->proxy, relay->far);
  co_await (std::move(upward) && std::move(downward));
}

// Through an HTTPS proxy: TLS to the proxy (its certificate checked against the machine's own
// roots and its name), CONNECT inside it, and the tunnel handed over as a plain socket, the near
// end of a socket pair, whose far end a relay task joins to the proxy's TLS session.
asio::awaitable<std::expected<boost::beast::tcp_stream, TlsConnectError>> tunnel_through_https(
    boost::beast::tcp_stream to_proxy, const ProxyRoute& route, std::string authority, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto refused = [&route](Kind kind, std::string_view why) {
    return failed(kind, fmt::format("proxy {}: {}", route.shown, why), true);
  };
  // Made afresh each time: the machine's roots may change while the program runs.
  const TlsConfig proxy_tls = system_roots_tls_config();
  TlsStream proxy(std::move(to_proxy), proxy_tls.context());
  if (auto ready = proxy_tls.prepare(proxy.native_handle(), route.host); !ready) {
    co_return refused(Kind::setup, ready.error());
  }
  boost::beast::get_lowest_layer(proxy).expires_at(deadline);
  auto [handshake_error] = co_await proxy.async_handshake(asio::ssl::stream_base::client, no_throw);
  if (handshake_error) {
    Kind kind = handshake_error == boost::beast::error::timeout ? Kind::timeout : Kind::proxy;
    co_return refused(
        kind, fmt::format("TLS: {}", TlsConfig::handshake_error(proxy.native_handle(), handshake_error.message())));
  }
  auto tunnelling = open_tunnel(proxy, route, std::move(authority), deadline);
  auto tunnel = co_await std::move(tunnelling);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  boost::beast::get_lowest_layer(proxy).expires_never();

  asio::local::stream_protocol::socket near(executor);
  asio::local::stream_protocol::socket far(executor);
  boost::system::error_code error;
  asio::local::connect_pair(near, far, error);
  if (error) co_return refused(Kind::proxy, fmt::format("socket pair: {}", error.message()));
  keep_from_children(near.native_handle());
  keep_from_children(far.native_handle());
  // The near end serves as the TCP socket its user expects: reads, writes, shutdowns and time
  // limits work on it alike.
  boost::beast::tcp_stream tcp(executor);
  tcp.socket().assign(asio::ip::tcp::v4(), near.release(), error);
  if (error) co_return refused(Kind::proxy, fmt::format("socket pair: {}", error.message()));
  auto relay = std::make_shared<ProxyRelay>(std::move(proxy), std::move(far));
  spawn(executor, run_relay(relay), TARGET, "HTTPS proxy tunnel");
  co_return std::move(tcp);
}

}  // namespace

std::string connect_request(std::string_view authority, const std::optional<std::string>& credentials) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (credentials) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(credentials->data()), credentials->size());
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_encode(bytes));
  }
  request += "\r\n";
  return request;
}

std::expected<ConnectAnswer, std::string> read_connect_answer(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established": a version, three digits, a reason that may be empty.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return std::unexpected(fmt::format("its answer to CONNECT is no HTTP answer: {}", quoted(line.substr(0, 80))));
  }
  ConnectAnswer answer;
  auto digits = line.substr(9, 3);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), answer.status);
  if (error != std::errc() || end != digits.data() + digits.size() || answer.status < 100) {
    return std::unexpected(fmt::format("its answer to CONNECT is no HTTP answer: {}", quoted(line.substr(0, 80))));
  }
  if (line.size() > 13) answer.reason = std::string(line.substr(13));
  return answer;
}

asio::awaitable<std::expected<RemoteSocket, TlsConnectError>> connect_remote(std::string host, std::uint16_t port,
                                                                             Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto looking = system_proxy_routes(host, port, std::min<Clock::duration>(PROXY_LOOKUP_LIMIT, limit));
  auto routes = co_await std::move(looking);
  if (!routes) co_return failed(Kind::proxy, std::move(routes.error()));

  std::optional<TlsConnectError> last;
  for (const ProxyRoute& route : *routes) {
    if (last && Clock::now() >= deadline) break;
    if (route.kind == ProxyRoute::Kind::direct) {
      auto connecting = connect_tcp(host, port, deadline);
      auto direct = co_await std::move(connecting);
      if (direct) co_return RemoteSocket{std::move(*direct)};
      last = std::move(direct.error());
      continue;
    }
    auto connecting = connect_tcp(route.host, route.port, deadline);
    auto to_proxy = co_await std::move(connecting);
    if (!to_proxy) {
      // The next route may reach the server: a proxy that cannot be reached has said nothing.
      last = TlsConnectError{to_proxy.error().kind, fmt::format("proxy {}: {}", route.shown, to_proxy.error().message),
                             true};
      continue;
    }
    if (route.kind == ProxyRoute::Kind::https) {
      auto tunnelling = tunnel_through_https(std::move(*to_proxy), route, authority_of(host, port), deadline);
      auto tunnel = co_await std::move(tunnelling);
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
      co_return RemoteSocket{std::move(*tunnel), route.shown};
    }
    auto tunnelling = open_tunnel(*to_proxy, route, authority_of(host, port), deadline);
    auto tunnel = co_await std::move(tunnelling);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    co_return RemoteSocket{std::move(*to_proxy), route.shown};
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(std::string host, std::uint16_t port,
                                                                       TlsConfig config, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // A name the connection could not ask for fails before anything goes out.
  {
    std::unique_ptr<SSL, decltype(&SSL_free)> trial(SSL_new(config.context().native_handle()), &SSL_free);
    if (!trial) co_return failed(Kind::setup, fmt::format("TLS init failed: {}", openssl_error()));
    if (auto ready = config.prepare(trial.get(), name); !ready) co_return failed(Kind::setup, ready.error());
  }

  auto connecting = connect_remote(name, port, limit);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  bool through_proxy = connected->proxy.has_value();
  TlsStream stream(std::move(connected->stream), config.context());
  if (auto ready = config.prepare(stream.native_handle(), name); !ready) {
    co_return failed(Kind::setup, ready.error(), through_proxy);
  }

  auto& tcp = boost::beast::get_lowest_layer(stream);
  tcp.expires_at(deadline);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, no_throw);
  if (handshake_error) {
    Kind kind = TlsConfig::certificate_refused(stream.native_handle()) ? Kind::certificate
                : handshake_error == boost::beast::error::timeout      ? Kind::timeout
                                                                       : Kind::handshake;
    co_return failed(kind, TlsConfig::handshake_error(stream.native_handle(), handshake_error.message()),
                     through_proxy);
  }
  tcp.expires_never();
  co_return std::move(stream);
}

}  // namespace quillmore::shell_core
