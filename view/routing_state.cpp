#include "view/routing_state.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "shell-core/base/log.hpp"
#include "view/cert_probe.hpp"

namespace quillmore::view {
namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_view::server_proxy";

}  // namespace

void insert_proxy(AppState& state, std::string_view name, const shell_core::StartedProxy& proxy) {
  // The URL's scheme and authority: "http://127.0.0.1:{port}/?__quillmore_key=…".
  std::string_view url = proxy.url;
  auto authority = url.find("://");
  std::string origin(url.substr(0, url.find('/', authority == std::string_view::npos ? 0 : authority + 3)));
  shell_core::ProxyAbortHandle previous;
  {
    std::lock_guard lock(state.proxies_mutex);
    RunningProxy entry{.abort_handle = proxy.abort_handle, .origin = std::move(origin)};
    auto [it, inserted] = state.proxies.try_emplace(std::string(name), entry);
    if (!inserted) previous = std::exchange(it->second, std::move(entry)).abort_handle;
  }
  previous.abort();
}

bool is_proxy_origin(AppState& state, std::string_view origin) {
  std::lock_guard lock(state.proxies_mutex);
  return std::ranges::any_of(state.proxies, [origin](const auto& entry) { return entry.second.origin == origin; });
}

std::optional<ChannelTarget> channel_target(std::mutex& trust_store_mutex, TrustStore& trust_store,
                                            std::string_view address) {
  std::string fingerprint;
  {
    std::lock_guard lock(trust_store_mutex);
    const auto* server = server_for_address(trust_store, address);
    if (server == nullptr) return std::nullopt;
    // The fingerprint is copied out because `server` points into the store and may not be used
    // once the lock is gone. The lock must end here: route_is_fronted takes the same mutex, and
    // std::mutex cannot be locked twice by one thread.
    fingerprint = server->fingerprint;
  }
  bool fronted = route_is_fronted(trust_store_mutex, trust_store, address, fingerprint);
  return ChannelTarget{std::move(fingerprint), !fronted};
}

bool route_is_fronted(std::mutex& trust_store_mutex, TrustStore& trust_store, std::string_view address,
                      std::string_view expected_fingerprint) {
  {
    std::lock_guard lock(trust_store_mutex);
    for (const auto& [id, server] : trust_store.servers) {
      if (std::ranges::find(server.fronted_addresses, address) != server.fronted_addresses.end()) return true;
    }
    const auto* server = server_for_address(trust_store, address);
    if (server != nullptr && server->last_address == address) return false;
  }

  // Not known yet: look at the certificate the address presents (without holding the lock).
  auto presented = fetch_cert_fingerprint_sync(address);
  if (!presented || presented->fingerprint == expected_fingerprint) return false;
  // Through the system's proxy the other certificate may be the proxy's own (one that looks
  // into TLS): fronted for this connection, but nothing is marked, since the proxy, not the
  // server's network, put it there, and the next network may have no such proxy.
  if (presented->through_proxy) {
    log::info(TARGET,
              "route: {} shows another certificate through the system's proxy — treated as fronted, not remembered",
              address);
    return true;
  }
  mark_fronted(trust_store_mutex, trust_store, address);
  return true;
}

void mark_fronted(std::mutex& trust_store_mutex, TrustStore& trust_store, std::string_view address) {
  log::info(TARGET, "route: {} is fronted (transport cert ≠ server key) — CA-verified transport, identity end-to-end",
            address);
  std::lock_guard lock(trust_store_mutex);
  if (auto* server = server_for_address(trust_store, address)) {
    std::string server_id = server->server_id;
    set_fronted(trust_store, server_id, address, true);
  }
}

}  // namespace quillmore::view
