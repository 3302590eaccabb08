// What a window's frames may load: our own pages and what the navigation policy allows. Any
// other address is refused in every frame, whoever asks for it (a link, a script, a redirect, a
// new window), and an http or https one opens in the user's default browser instead, as a
// desktop application opens outside links.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"
#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {

namespace log = shell_core::log;

namespace {

using shell_core::GErrorPtr;
using shell_core::GlibPtr;
using shell_core::GObjectPtr;

constexpr std::string_view TARGET = "quillmore_platform::window_shell";
// How much of a refused address the log shows.
constexpr std::size_t SHOWN_ADDRESS_BYTES = 200;

struct Address {
  std::string scheme;
  std::optional<std::string> origin;  // none for an address without a host
};

Address parse_address(const char* uri) {
  GlibPtr<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return {};
  Address address{.scheme = g_uri_get_scheme(parsed.get()), .origin = std::nullopt};
  const char* host = g_uri_get_host(parsed.get());
  if (host == nullptr || *host == '\0') return address;
  std::string origin = address.scheme + "://";
  origin += std::string_view(host).find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : host;
  if (int port = g_uri_get_port(parsed.get()); port != -1) origin += ":" + std::to_string(port);
  address.origin = std::move(origin);
  return address;
}

// The address without its query and fragment (which may carry keys and tokens), cut short.
std::string shown_address(std::string_view uri) {
  std::string_view shown = uri.substr(0, uri.find_first_of("?#"));
  if (shown.size() <= SHOWN_ADDRESS_BYTES) return std::string(shown);
  return std::string(shown.substr(0, SHOWN_ADDRESS_BYTES)) + "…";
}

bool is_allowed(WindowData& window, std::string_view uri, const Address& address) {
  std::string_view document = uri.substr(0, uri.find_first_of("?#"));
  // A frame's own empty or inline document: no address is loaded.
  if (document == "about:blank" || document == "about:srcdoc") return true;
  if (!address.origin) return false;
  if (*address.origin == ASSET_ORIGIN) return true;
  AppHandle app(window.shared->shared_from_this());
  return window.shared->navigation_policy(app, *address.origin);
}

void open_in_default_browser(WebKitWebView* view, const char* uri, std::string shown) {
  GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(view))));
  g_app_info_launch_default_for_uri_async(
      uri, G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> address(static_cast<std::string*>(data));
        GErrorPtr error;
        if (!g_app_info_launch_default_for_uri_finish(result, out(error))) {
          log::warn(TARGET, "could not open {} in the default browser — {}", *address,
                    error ? error->message : "unknown error");
        }
      },
      new std::string(std::move(shown)));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto& window = *static_cast<WindowData*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const char* uri = raw != nullptr ? raw : "";
  Address address = parse_address(uri);
  // Allowed: WebKit goes on as it would (a new window it is asked for still opens nowhere).
  if (is_allowed(window, uri, address)) return FALSE;

  webkit_policy_decision_ignore(decision);
  bool outside = address.origin && (address.scheme == "http" || address.scheme == "https");
  std::string shown = shown_address(uri);
  const char* what = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "a new window for" : "loading";
  if (!outside) {
    log::warn(TARGET, "window \"{}\": refused {} {} — neither the application's own page nor one of its proxies",
              window.label, what, shown);
    return TRUE;
  }
  log::warn(TARGET,
            "window \"{}\": refused {} {} — neither the application's own page nor one of its proxies; opening it in "
            "the default browser",
            window.label, what, shown);
  open_in_default_browser(view, uri, std::move(shown));
  return TRUE;
}

}  // namespace

void watch_navigation(WebKitWebView* view, WindowData& window) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
}

}  // namespace quillmore::platform::detail
