#pragma once
// The view's routing state: the trusted servers, a cookie jar per server address, the
// running local proxies by role name and the end-to-end channels.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/http/client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "view/stores/trust_store.hpp"

namespace quillmore::view {

class ChannelRegistry;
// An empty registry with the channels' usual clock.
std::shared_ptr<ChannelRegistry> make_channel_registry();

// A proxy entered under a role name: its abort handle, and the origin its pages come from,
// "http://127.0.0.1:{port}".
struct RunningProxy {
  shell_core::ProxyAbortHandle abort_handle;
  std::string origin;
};

// Registered once at start-up and kept until the process ends. Each table has its own
// mutex, held for one lookup or update and never while another is taken (the companion
// surface's lock may be held around the proxies' one, never the other way round).
struct AppState {
  // The trusted servers as loaded at start-up, plus the routes found to be fronted since.
  std::mutex trust_store_mutex;
  TrustStore trust_store;

  // Address → the cookie jar of the trusted server's pinned client.
  std::mutex jars_mutex;
  std::map<std::string, std::shared_ptr<shell_core::CookieJar>, std::less<>> jars;

  // Role name ("companion", "companion-handoff") → the running proxy.
  std::mutex proxies_mutex;
  std::map<std::string, RunningProxy, std::less<>> proxies;

  // The end-to-end channels of the web view's WebSockets, per server address.
  std::shared_ptr<ChannelRegistry> channels = make_channel_registry();
};

// Enters `proxy` under `name`; a proxy already entered under that name stops accepting.
void insert_proxy(AppState& state, std::string_view name, const shell_core::StartedProxy& proxy);

// Whether `origin` ("http://127.0.0.1:{port}") is that of a proxy entered now: the pages the
// window may show besides its own.
bool is_proxy_origin(AppState& state, std::string_view origin);

// How the end-to-end channel reaches a trusted server: its identity fingerprint, and whether
// the TLS transport may be pinned to it too (a direct route) or not (a TLS front in between,
// the identity being proven by the channel alone).
struct ChannelTarget {
  std::string fingerprint;
  bool transport_pinned = false;

  bool operator==(const ChannelTarget&) const = default;
};

// The channel target of `address`; none when no trusted server is there. May probe the
// address (see route_is_fronted) and block meanwhile.
std::optional<ChannelTarget> channel_target(std::mutex& trust_store_mutex, TrustStore& trust_store,
                                            std::string_view address);

// Whether a TLS front stands at `address` instead of the server whose identity fingerprint is
// `expected_fingerprint`. A route marked fronted answers at once, as does a server's own last
// address (never fronted); any other address is probed, and a front found there is marked in
// the trust store for the rest of the run, unless the probe went through the system's proxy:
// then the answer holds for this call alone. A failed probe answers not fronted.
bool route_is_fronted(std::mutex& trust_store_mutex, TrustStore& trust_store, std::string_view address,
                      std::string_view expected_fingerprint);

// Marks `address` fronted for the rest of the run (in memory; the trust store file is not
// written), with the line that says so.
void mark_fronted(std::mutex& trust_store_mutex, TrustStore& trust_store, std::string_view address);

}  // namespace quillmore::view
