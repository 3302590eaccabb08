/*
 * Starts the local proxy for one upstream server and ties its events to the application. Expiry of
 * the session sends the main window to the boot page, while a lost upstream and an opened
 * WebSocket are passed on as application events. The hooks are filled in first and then moved into
 * the proxy, which runs on the global runtime.
 */
#include "view/reverse_proxy.hpp"

#include <boost/url/parse.hpp>

#include "shell-core/runtime.hpp"

namespace quillmore::view {

std::string boot_page_url() { return platform::asset_url("/index.html"); }

std::expected<shell_core::StartedProxy, std::string> start_reverse_proxy(
    const platform::AppHandle& app, const std::string& upstream, std::optional<std::string> bearer_token,
    std::optional<std::string> pin, shell_core::HttpClient client, std::string boot_url, bool verify_ca) {
  // The hooks can run long after this function has returned, so the lambdas capture `app`,
  // `upstream` and `boot_url` by value; a reference to a parameter would dangle.
  shell_core::ProxyHooks hooks;
  hooks.bearer_token = std::move(bearer_token);
  hooks.upstream_pin = std::move(pin);
  hooks.verify_ca = verify_ca;
  hooks.on_session_expired = [app, boot_url = std::move(boot_url)] {
    auto window = app.get_window("main");
    // The window is looked up when the session expires, not when the proxy starts, because it may
    // be gone by then. An address that does not parse leaves the page where it is.
    if (!window || !boost::urls::parse_uri(boot_url)) return;
    (void)window->navigate(boot_url);
  };
  hooks.on_upstream_down = [app, upstream] { app.emit("proxy-upstream-down", upstream); };
  hooks.on_websocket_open = [app, upstream](std::string_view via) {
    // Members are serialised in name order, which is the order the page expects.
    app.emit("proxy-ws-open", nlohmann::json{{"address", upstream}, {"via", via}});
  };
  return shell_core::start_reverse_proxy(shell_core::Runtime::global(), upstream, std::move(hooks), std::move(client));
}

}  // namespace quillmore::view
