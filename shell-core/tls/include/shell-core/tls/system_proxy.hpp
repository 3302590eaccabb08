#pragma once
// The system's proxy for a remote server, found as GNOME and KDE applications find it: GIO's
// proxy resolver, which is libproxy here (it reads the environment's http_proxy, https_proxy and
// no_proxy, or the desktop's settings) and GNOME's own settings when XDG_CURRENT_DESKTOP names
// GNOME. The desktop reaches remote servers through HTTP and HTTPS proxies (a CONNECT tunnel,
// tls_stream.hpp); any other kind the resolver names (SOCKS) is passed by, with one log line.
// Nothing is remembered between look-ups: the settings may change at any time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::shell_core {

// One way to reach a server that the resolver names.
struct ProxyRoute {
  enum class Kind {
    direct,  // no proxy
    http,    // an HTTP proxy, spoken to in plain text
    https,   // an HTTP proxy spoken to over TLS
  };
  Kind kind = Kind::direct;
  std::string host{};  // the proxy's, without brackets
  std::uint16_t port = 0;
  // "user:password" for the proxy's Basic authentication, percent-decoded; never logged.
  std::optional<std::string> credentials{};
  // The proxy as the log shows it: scheme, host and port, never the credentials.
  std::string shown{};

  bool operator==(const ProxyRoute&) const = default;
};

// What one resolver answer ("http://user:secret@proxy:3128", "direct://", "socks5://…") means
// for the desktop: the route, or why it cannot be taken (a kind the desktop does not speak).
std::expected<ProxyRoute, std::string> read_proxy_uri(std::string_view uri);

// The routes the system's settings give for a connection to `host` at `port`, in the order to try
// them. A kind of proxy the desktop does not speak becomes a direct route, and the log says so
// once for each such proxy. Fails when the resolver fails or takes longer than `limit` (waiting
// for its turn included); the resolver is asked on a GLib thread of its own, one look-up at a
// time, never on the caller's thread.
boost::asio::awaitable<std::expected<std::vector<ProxyRoute>, std::string>> system_proxy_routes(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

}  // namespace quillmore::shell_core
