#include "view/proxy_hooks.hpp"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "view/channel_registry.hpp"
#include "view/identity/key_session.hpp"
#include "view/routing_state.hpp"
#include "view/stores/trust_store.hpp"

namespace quillmore::view {

std::string boot_page_url() { return platform::asset_url("/index.html"); }

boost::asio::awaitable<std::optional<std::string>> session_cookie_for(AppState& routing, std::string address) {
  // The secret store can take as long as the keyring does (a locked one asks the user).
  auto load = [address] { return load_session_cookie(address); };
  auto stored = co_await shell_core::run_blocking(shell_core::Runtime::global().blocking(), std::move(load));
  if (stored) co_return stored;
  std::shared_ptr<shell_core::CookieJar> jar;
  {
    std::lock_guard lock(routing.jars_mutex);
    auto found = routing.jars.find(address);
    if (found == routing.jars.end()) co_return std::nullopt;
    jar = found->second;
  }
  std::string url = "https://" + address;
  if (!boost::urls::parse_uri(url)) co_return std::nullopt;
  std::string header = jar->cookie_header(url);
  if (header.empty() || !shell_core::is_visible_ascii(header)) co_return std::nullopt;
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semicolon = rest.find(';');
    auto piece = shell_core::trim_blanks(rest.substr(0, semicolon));
    if (piece.starts_with("gatekeeperSession=")) co_return std::string(piece);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  co_return std::nullopt;
}

std::expected<shell_core::StartedProxy, std::string> start_reverse_proxy(
    const platform::AppHandle& app, const std::string& upstream, std::optional<std::string> bearer_token,
    std::optional<std::string> pin, shell_core::HttpClient client, std::string boot_url, bool verify_ca) {
  shell_core::ProxyHooks hooks;
  hooks.bearer_token = std::move(bearer_token);
  hooks.upstream_pin = std::move(pin);
  hooks.verify_ca = verify_ca;
  hooks.on_session_expired = [app, boot_url = std::move(boot_url)] {
    auto window = app.get_window("main");
    if (!window || !boost::urls::parse_uri(boot_url)) return;
    (void)window->navigate(boot_url);
  };
  // Forgetting the stored cookie can take as long as the keyring does: the caller, a proxy
  // task on a runtime worker, does not wait for it.
  hooks.on_session_cleared = [upstream] {
    boost::asio::post(shell_core::Runtime::global().blocking(), [upstream] { delete_session_cookie(upstream); });
  };
  hooks.session_cookie = [app, upstream] { return session_cookie_for(app.state<AppState>(), upstream); };
  hooks.on_upstream_down = [app, upstream] { app.emit("proxy-upstream-down", upstream); };
  hooks.on_websocket_open = [app, upstream](std::string_view via) {
    shell_core::log::info("quillmore_view::server_proxy", "ws: WebSocket to {} open over the {}", upstream,
                          via == "channel" ? "end-to-end channel" : "proxy's own TLS connection");
    // Members are serialised in name order, which is the order the page expects.
    app.emit("proxy-ws-open", nlohmann::json{{"address", upstream}, {"via", via}});
  };
  // The channel registry has logged why; the page says so to the user.
  hooks.on_websocket_refused = [app, upstream](std::string_view reason) {
    app.emit("proxy-ws-refused", nlohmann::json{{"address", upstream}, {"reason", reason}});
  };
  // Only a remote server (no bearer token) signs in with the machine key.
  if (!hooks.bearer_token) {
    hooks.key_sign_in = [client, upstream] { return sign_in(client, upstream); };
    hooks.channel_websocket = [app, upstream](std::string path, shell_core::HeaderList headers) {
      return open_channel_websocket(app.state<AppState>(), upstream, std::move(path), std::move(headers));
    };
  }
  return shell_core::start_reverse_proxy(shell_core::Runtime::global(), upstream, std::move(hooks), std::move(client));
}

}  // namespace quillmore::view
