#include "websocket.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "byte_bridge.hpp"
#include "channel_bridge.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/http/message.hpp"
#include "websocket_transport.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// The cookie either route sends upstream: the page's cookies, without the proxy's own key
// cookies (those never go upstream), merged with the stored session's.
asio::awaitable<std::optional<std::string>> upgrade_cookie(const RequestHead& head, const ProxyState& state) {
  std::optional<std::string> from_page = page_cookie(header_lines(head));
  std::optional<std::string> session_cookie;
  if (state.hooks.session_cookie) session_cookie = co_await state.hooks.session_cookie();
  co_return merge_upgrade_cookies(std::move(from_page), std::move(session_cookie));
}

// The proxy's own answer to the page, when neither route takes the WebSocket; the error that
// ended writing it, if any.
asio::awaitable<std::optional<std::string>> answer_page(tcp::socket& page, std::string answer) {
  auto [error, written] = co_await asio::async_write(page, asio::buffer(answer), no_throw);
  if (error) co_return error.message();
  co_return std::nullopt;
}

}  // namespace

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

std::string bad_gateway(std::string_view message) {
  log::warn(PROXY_TARGET, "ws upgrade: {}", message);
  return plain_answer(502, message);
}

// Host and port of "host:port" ("[v6]:port" too); none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || (address.starts_with('[') && colon < address.find(']'))) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair(std::string(host), std::string(address.substr(colon + 1)));
}

std::optional<std::string> merge_upgrade_cookies(std::optional<std::string> page, std::optional<std::string> session) {
  if (!page) return session;
  if (!session || page->find("gatekeeperSession") != std::string::npos) return page;
  return fmt::format("{}; {}", *page, *session);
}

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
      log::info(PROXY_TARGET, "ws: no channel stream ({}) — transport path", opened.error().reason);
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
  TransportUpgradeAnswer prepared = co_await std::move(preparing);
  auto [error, written] = co_await asio::async_write(page, asio::buffer(prepared.answer), no_throw);
  if (error) co_return error.message();
  if (!prepared.upstream) co_return std::nullopt;

  // The page's connection now belongs to the bridge, with whatever the page sent after its head.
  std::string page_early(static_cast<const char*>(page_buffer.data().data()), page_buffer.size());
  page_buffer.consume(page_buffer.size());
  auto executor = co_await asio::this_coro::executor;
  start_byte_bridge(executor, std::move(page), std::move(*prepared.upstream), std::move(page_early),
                    std::move(prepared.leftover), state.limits.websocket_idle);
  co_return std::nullopt;
}

}  // namespace quillmore::shell_core
