#include "shell-core/tls_stream.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "close_on_exec.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;

asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(std::string host, std::uint16_t port,
                                                                       TlsConfig config,
                                                                       std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto no_throw = asio::as_tuple(asio::use_awaitable);

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(name, std::to_string(port), no_throw);
  if (resolve_error) {
    co_return std::unexpected(
        TlsConnectError{TlsConnectError::Kind::resolve, fmt::format("resolve {}: {}", name, resolve_error.message())});
  }

  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto connecting = connect_tls(std::move(endpoints), std::move(name), std::move(config), limit);
  co_return co_await std::move(connecting);
}

asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(asio::ip::tcp::resolver::results_type endpoints,
                                                                       std::string host, TlsConfig config,
                                                                       std::chrono::steady_clock::duration limit) {
  using Kind = TlsConnectError::Kind;
  auto executor = co_await asio::this_coro::executor;
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  TlsStream stream(executor, config.context());
  if (auto ready = config.prepare(stream.native_handle(), host); !ready) {
    co_return std::unexpected(TlsConnectError{Kind::setup, ready.error()});
  }

  auto& tcp = boost::beast::get_lowest_layer(stream);
  tcp.expires_after(limit);
  auto [connect_error, endpoint] = co_await tcp.async_connect(endpoints, no_throw);
  if (connect_error) {
    Kind kind = connect_error == boost::beast::error::timeout ? Kind::timeout : Kind::connect;
    co_return std::unexpected(TlsConnectError{kind, connect_error.message()});
  }
  keep_from_children(tcp.socket().native_handle());
  // Requests and WebSocket messages go out whole, without waiting for the peer's last ack.
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);

  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, no_throw);
  if (handshake_error) {
    Kind kind = TlsConfig::certificate_refused(stream.native_handle()) ? Kind::certificate
                : handshake_error == boost::beast::error::timeout      ? Kind::timeout
                                                                       : Kind::handshake;
    co_return std::unexpected(
        TlsConnectError{kind, TlsConfig::handshake_error(stream.native_handle(), handshake_error.message())});
  }
  tcp.expires_never();
  co_return std::move(stream);
}

}  // namespace quillmore::shell_core
