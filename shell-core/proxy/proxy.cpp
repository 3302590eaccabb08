#include "shell-core/proxy/proxy.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "connection.hpp"
#include "key.hpp"
#include "request.hpp"
#include "shell-core/base/close_on_exec.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds ACCEPT_PAUSE_FIRST{100};
constexpr std::chrono::milliseconds ACCEPT_PAUSE_LONGEST{1000};
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// An accept that failed because the process or the machine has run out of descriptors or
// memory fails again at once until something is freed: trying again straight away only spins.
bool out_of_resources(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory;
}

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<const ProxyState> state, Runtime& runtime) {
  // Out of resources, accepting pauses (as nginx does), first for ACCEPT_PAUSE_FIRST, twice as
  // long each time it fails again, up to ACCEPT_PAUSE_LONGEST. The listener stays open and new
  // connections wait in its backlog meanwhile. Said once per spell, which ends with the next
  // connection accepted.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto pause_for = ACCEPT_PAUSE_FIRST;
  bool pausing = false;
  for (;;) {
    // Each connection goes to the next loop in turn and stays there until it closes, its
    // upstream exchanges included.
    auto [error, socket] = co_await acceptor->async_accept(runtime.executor(), no_throw);
    if (!acceptor->is_open()) co_return;
    if (error && out_of_resources(error)) {
      if (!pausing)
        log::error(PROXY_TARGET, "Proxy accept error: {} — accepting pauses until it passes", error.message());
      pausing = true;
      pause.expires_after(pause_for);
      co_await pause.async_wait(no_throw);
      pause_for = std::min(2 * pause_for, ACCEPT_PAUSE_LONGEST);
      continue;
    }
    if (error) {
      log::warn(PROXY_TARGET, "Proxy accept error: {}", error.message());
      continue;
    }
    pausing = false;
    pause_for = ACCEPT_PAUSE_FIRST;
    keep_from_children(socket.native_handle());
    auto loop = socket.get_executor();
    serve_connection(std::move(socket), state, std::move(loop), runtime.peer_checks());
  }
}

}  // namespace

std::expected<StartedProxy, std::string> start_reverse_proxy(Runtime& runtime, const std::string& upstream,
                                                             ProxyHooks hooks, HttpClient client, ProxyLimits limits) {
  auto key = new_proxy_key();
  if (!key) return std::unexpected(key.error());
  // The listener lives on a loop, so that aborting from any thread is safe.
  auto loop = runtime.executor();
  auto acceptor = std::make_shared<tcp::acceptor>(loop);
  boost::system::error_code error;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), error);
  if (!error) keep_from_children(acceptor->native_handle());
  if (!error) acceptor->bind(loopback, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(fmt::format("Failed to bind proxy: {}", error.message()));
  auto local = acceptor->local_endpoint(error);
  if (error) return std::unexpected(fmt::format("Failed to get proxy addr: {}", error.message()));

  bool plain_http = upstream.size() >= 7 && upstream.starts_with("http://");
  std::string host = plain_http ? upstream.substr(7) : upstream;
  std::string base = fmt::format("{}{}", plain_http ? "http://" : "https://", host);
  std::string cookie_name = fmt::format("{}{}", KEY_COOKIE_PREFIX, local.port());
  StartedProxy started{.url = fmt::format("http://127.0.0.1:{}/?{}={}", local.port(), KEY_PARAMETER, *key),
                       .key_cookie = fmt::format("{}={}", cookie_name, *key),
                       .abort_handle = {}};
  auto state = std::make_shared<const ProxyState>(ProxyState{std::move(host), std::move(base), std::move(client),
                                                             std::move(hooks), local.port(), plain_http,
                                                             std::move(*key), std::move(cookie_name), limits});

  spawn(loop, accept_connections(acceptor, state, runtime), PROXY_TARGET, "proxy accept task");
  started.abort_handle = ProxyAbortHandle([acceptor, loop] {
    asio::post(loop, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  return started;
}

bool is_page_navigation(std::string_view method, std::string_view accept) {
  return method == "GET" && accept.find("text/html") != std::string_view::npos;
}

namespace {

bool is_login_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/login";
}

}  // namespace

bool is_login_gate(unsigned status, std::string_view url, std::optional<std::string_view> location) {
  if (status == 401) return true;
  if (status == 200) return is_login_path(url_path(url));
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || !location) return false;
  auto target = resolve_location(url, *location);
  return target && is_login_path(url_path(*target));
}

std::string page_location(std::string_view location, std::string_view upstream_base, std::string_view own_authority) {
  std::string_view trimmed = trim_blanks(location);
  if (trimmed.size() < upstream_base.size() ||
      !beast::iequals(trimmed.substr(0, upstream_base.size()), upstream_base)) {
    return std::string(location);
  }
  std::string_view rest = trimmed.substr(upstream_base.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::string(location);
  return fmt::format("http://{}{}", own_authority, rest);
}

namespace {

// A Max-Age that ends the cookie at once: an integer of zero or less (RFC 6265, 5.2.2).
bool expires_now(std::string_view max_age) {
  bool negative = max_age.starts_with('-');
  if (negative) max_age.remove_prefix(1);
  if (max_age.empty() || max_age.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return negative || max_age.find_first_not_of('0') == std::string_view::npos;
}

// Whether one Set-Cookie value removes the session: the cookie it sets is the one named
// "gatekeeperSession" (names are case-sensitive), and one of its attributes ends it. The name
// or the attribute text elsewhere (in another cookie's name or value) counts for nothing.
bool clears_session(std::string_view value) {
  auto end = value.find(';');
  auto pair = value.substr(0, end);
  auto equals = pair.find('=');
  if (equals == std::string_view::npos || trim_blanks(pair.substr(0, equals)) != "gatekeeperSession") return false;
  while (end != std::string_view::npos) {
    value.remove_prefix(end + 1);
    end = value.find(';');
    auto attribute = value.substr(0, end);
    auto separator = attribute.find('=');
    if (separator == std::string_view::npos) continue;
    auto name = trim_blanks(attribute.substr(0, separator));
    auto argument = trim_blanks(attribute.substr(separator + 1));
    if (beast::iequals(name, "max-age") && expires_now(argument)) return true;
    if (beast::iequals(name, "expires") && ascii_lower(argument).starts_with("thu, 01 jan 1970")) return true;
  }
  return false;
}

}  // namespace

bool is_session_cleared(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "set-cookie") && is_visible_ascii(value) && clears_session(value)) return true;
  }
  return false;
}

std::string connection_lost_page(std::string_view detail) {
  std::string escaped;
  escaped.reserve(detail.size());
  for (char c : detail) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Connection lost</title>
<style>
  html, body {{ margin: 0; background: #111; color: #e6e6e6; }}
  body {{ font: 16px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
         min-height: 100vh; display: flex; align-items: center; justify-content: center; }}
  main {{ max-width: 32rem; padding: 2rem; }}
  h1 {{ font-size: 1.4rem; font-weight: 600; margin: 0 0 1rem; display: flex; align-items: center; gap: .6rem; }}
  .dot {{ width: .7rem; height: .7rem; border-radius: 50%; background: #e0b341; animation: pulse 1.2s ease-in-out infinite; }}
  @keyframes pulse {{ 0%, 100% {{ opacity: 1; }} 50% {{ opacity: .35; }} }}
  p {{ color: #b9bdc6; line-height: 1.5; margin: 0 0 1rem; }}
  details {{ color: #8a8f98; font-size: .85rem; margin-top: 1.5rem; }}
  summary {{ cursor: pointer; }}
  code {{ display: block; margin: .75rem 0; word-break: break-all; white-space: pre-wrap; }}
  button {{ background: #2a2d33; color: #e6e6e6; border: 1px solid #444; border-radius: 6px; padding: .45rem .9rem;
           font: inherit; font-size: .85rem; cursor: pointer; }}
</style>
</head>
<body>
<main>
  <h1><span class="dot" aria-hidden="true"></span>Connection lost</h1>
  <p>The server can't be reached over this route right now.</p>
  <p>Quillmore is checking its other routes and will reconnect here on its own. If your network just changed, this usually takes a few seconds.</p>
  <details>
    <summary>Details</summary>
    <code>{}</code>
    <button id="diag" type="button">Copy diagnostics</button>
  </details>
</main>
<script>
  document.getElementById('diag').addEventListener('click', function () {{
    window.parent.postMessage({{source: 'quillmore-shell', type: 'copyDiagnostics'}}, '*');
    this.textContent = 'Copied — paste it into a message';
  }});
</script>
</body>
</html>
)",
                     escaped);
}

}  // namespace quillmore::shell_core
