// The web engine's proxy settings. The window shows the application's own pages and the pages of
// its local proxies on 127.0.0.1; those loads never go to a proxy, whatever the environment says
// (libproxy, which reads http_proxy, sends 127.0.0.1 to the proxy unless no_proxy names it).
// Anything else a page loads follows the system, as it would without this.

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {

namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_platform::window_shell";

// The application's loopback addresses, in the engine's ignore-host syntax.
constexpr const char* LOOPBACK[] = {"localhost", "127.0.0.0/8", "::1"};

// The first of the variables that is set and not empty.
std::optional<std::string> variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view BLANKS = " \t";
  auto start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(BLANKS) - start + 1));
}

}  // namespace

void keep_loopback_direct(WebKitWebContext* context) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  // Under GNOME the desktop's settings decide, not the environment (GIO's own rule); their
  // ignore list names the loopback addresses unless the user removed them.
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  bool desktop_decides = desktops != nullptr && std::string_view(desktops).find("GNOME") != std::string_view::npos;
  auto http = variable("http_proxy", "HTTP_PROXY");
  auto https = variable("https_proxy", "HTTPS_PROXY");
  if (desktop_decides || (!http && !https)) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    return;
  }
  auto no_proxy = variable("no_proxy", "NO_PROXY").value_or("");
  if (trimmed(no_proxy) == "*") {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }

  // What libproxy makes of the environment: the http proxy for every scheme, the https one for
  // https, no_proxy's hosts direct; and the loopback addresses direct as well.
  std::vector<std::string> ignored;
  for (std::size_t start = 0; start <= no_proxy.size();) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    if (auto host = trimmed(std::string_view(no_proxy).substr(start, comma - start)); !host.empty()) {
      ignored.push_back(std::move(host));
    }
    start = comma + 1;
  }
  std::vector<const char*> ignore_hosts;
  ignore_hosts.reserve(ignored.size() + std::size(LOOPBACK) + 1);
  for (const auto& host : ignored) ignore_hosts.push_back(host.c_str());
  for (const char* host : LOOPBACK) ignore_hosts.push_back(host);
  ignore_hosts.push_back(nullptr);
  shell_core::GlibPtr<WebKitNetworkProxySettings, webkit_network_proxy_settings_free> settings(
      webkit_network_proxy_settings_new(http ? http->c_str() : nullptr, ignore_hosts.data()));
  if (https) webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), "https", https->c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
  log::info(TARGET,
            "web engine: the environment's proxy settings, with the application's loopback addresses always "
            "direct");
}

}  // namespace quillmore::platform::detail
