#include "upstream_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <string>

#include "request.hpp"
#include "shell-core/base/resolve.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "websocket.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// How long the check waits for a connection.
constexpr auto REACH_LIMIT = std::chrono::seconds(5);

asio::awaitable<void> report_if_gone(std::shared_ptr<const ProxyState> state) {
  if (!state->hooks.on_upstream_down) co_return;
  std::string host = state->upstream_host;
  std::string port = state->plain_http ? "80" : "443";
  if (auto address = split_host_port(state->upstream_host)) {
    host = std::move(address->first);
    port = std::move(address->second);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned number = 0;
  auto [end, invalid] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || invalid != std::errc() || end != port.data() + port.size() || number > 65535) {
    co_return fire(state->hooks.on_upstream_down);
  }
  if (!state->plain_http) {
    // A remote server is asked the way its connections go: through the system's proxy, if any.
    auto connecting = connect_remote(host, static_cast<std::uint16_t>(number), REACH_LIMIT);
    auto reached = co_await std::move(connecting);
    if (!reached && reached.error().kind != TlsConnectError::Kind::timeout) fire(state->hooks.on_upstream_down);
    co_return;
  }
  // The companion, on loopback: always straight to it.
  auto resolving = resolve(host, static_cast<std::uint16_t>(number));
  auto [resolve_error, endpoints] = co_await std::move(resolving);
  if (resolve_error) co_return fire(state->hooks.on_upstream_down);
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream probe(executor);
  probe.expires_after(REACH_LIMIT);
  auto [error, reached] = co_await probe.async_connect(endpoints, no_throw);
  // A connection that takes longer than that says nothing either way.
  if (error && error != beast::error::timeout) fire(state->hooks.on_upstream_down);
}

}  // namespace

void check_upstream_in_background(asio::any_io_executor executor, std::shared_ptr<const ProxyState> state) {
  spawn(executor, report_if_gone(std::move(state)), PROXY_TARGET, "upstream check");
}

}  // namespace quillmore::shell_core
