/*
 * Enters running proxies in the shared table by role name and cuts the session cookie out of a
 * header value. The table is changed under its mutex, while a displaced proxy is aborted
 * afterwards.
 */
#include "view/server_proxy.hpp"

namespace quillmore::view {

void insert_proxy(AppState& state, std::string_view name, shell_core::ProxyAbortHandle handle) {
  shell_core::ProxyAbortHandle previous;
  {
    std::lock_guard lock(state.proxies_mutex);
    auto [it, inserted] = state.proxies.try_emplace(std::string(name), handle);
    // The old handle is swapped out under the lock, so the name refers to a proxy throughout and
    // the old one can still be stopped below.
    if (!inserted) previous = std::exchange(it->second, std::move(handle));
  }
  previous.abort();
}

std::optional<std::string> extract_gatekeeper_cookie(std::string_view header_value) {
  auto start = header_value.find("gatekeeperSession=");
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = header_value.substr(start);
  return std::string(rest.substr(0, rest.find_first_of(";\n")));
}

}  // namespace quillmore::view
