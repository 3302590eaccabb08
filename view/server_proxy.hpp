#pragma once
// The view's routing state: the trusted servers, a cookie jar per server address, the
// running local proxies by role name and the end-to-end channels.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/http_client.hpp"
#include "shell-core/proxy.hpp"

namespace quillmore::view {

// Registered once at start-up and kept until the process ends. Each table has its own
// mutex, held for one lookup or update and never while another is taken (the companion
// surface's lock may be held around the proxies' one, never the other way round).
struct AppState {
  // Address → the cookie jar of the trusted server's pinned client.
  std::mutex jars_mutex;
  std::map<std::string, std::shared_ptr<shell_core::CookieJar>, std::less<>> jars;

  // Role name ("companion", "companion-handoff") → the running proxy's abort handle.
  std::mutex proxies_mutex;
  std::map<std::string, shell_core::ProxyAbortHandle, std::less<>> proxies;
};

// Enters `handle` under `name`; a proxy already entered under that name stops accepting.
void insert_proxy(AppState& state, std::string_view name, shell_core::ProxyAbortHandle handle);

// The "gatekeeperSession=…" pair of one header value, attributes dropped; none without it.
std::optional<std::string> extract_gatekeeper_cookie(std::string_view header_value);

}  // namespace quillmore::view
