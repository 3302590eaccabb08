#pragma once
// The view's wrapper around the local proxy: it fills the proxy's hooks with what reaches
// the window, the secret store, the routing state and the key sign-in, all bound to one
// upstream address, and starts the proxy.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "platform/window_shell.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::view {

// The boot page's own address, to which a proxy sends the window back when a session ends.
std::string boot_page_url();

struct AppState;

// The session cookie pair ("gatekeeperSession=…") to send to `address`: the stored one, else
// the one in the jar of the trusted server last reached there; none without either. The
// secret store is asked on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> session_cookie_for(AppState& routing, std::string address);

// `upstream` is "http://{host:port}" for the companion or a remote "host:port"; it is also the
// address every hook is bound to. Without a bearer token the proxy signs in with the machine
// key when the server asks for it.
std::expected<shell_core::StartedProxy, std::string> start_reverse_proxy(
    const platform::AppHandle& app, const std::string& upstream, std::optional<std::string> bearer_token,
    std::optional<std::string> pin, shell_core::HttpClient client, std::string boot_url, bool verify_ca);

}  // namespace quillmore::view
