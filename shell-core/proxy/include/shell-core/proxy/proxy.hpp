#pragma once
// The local reverse proxy: a loopback HTTP/1.1 server on an ephemeral port that takes only
// the user's own processes and the shell's own pages, and forwards every request to one
// upstream (the companion, or a remote Manager server) through an HTTP client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/http/client.hpp"
#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {

class Runtime;
class ChannelWebSocket;

// Every proxy has a key of its own for its whole life, so that only the window it was made for
// can use it: a page of another origin (in the user's own browser, say) can make a browser load
// the proxy's address, but cannot know the key. The URL the proxy hands out carries the key in
// this query parameter; the proxy answers it with a redirect to the same address without it (a
// browser gets a page that goes there by itself), setting the key as an HttpOnly cookie named
// "quillmore_proxy_{port}" (cookies ignore ports, so each proxy's cookie has a name of its own;
// `KEY_COOKIE_PREFIX`, beside the header policy that keeps these cookies from every upstream).
// Every other request needs that cookie, and, from a browser, to come from a page of the
// proxy's own origin: the window sends every cookie with the requests of all its pages.
inline constexpr std::string_view KEY_PARAMETER = "__quillmore_key";

// How long the proxy waits on a page.
struct ProxyLimits {
  // From the moment it waits for a request (an idle keep-alive connection too) until the whole
  // head is in.
  std::chrono::steady_clock::duration request_head = std::chrono::seconds(30);
  // The longest pause while a request body arrives.
  std::chrono::steady_clock::duration body_pause = std::chrono::seconds(30);
  // A WebSocket's transport route: the TCP connection, the TLS handshake and the upstream's
  // answer head together (the page then gets a 502).
  std::chrono::steady_clock::duration websocket_upstream = std::chrono::seconds(30);
  // A bridged WebSocket with nothing coming in: on the channel route the page is pinged halfway
  // through and let go at the end; on the transport route both connections close when no byte
  // has moved either way for that long.
  std::chrono::steady_clock::duration websocket_idle = std::chrono::seconds(300);
  // A closing handshake with the page, from the proxy's close frame to the page's answer.
  std::chrono::steady_clock::duration websocket_close = std::chrono::seconds(30);
};

// Names the desktop shell to upstreams, in "x-quillmore-client" on every forwarded request.
inline constexpr std::string_view DESKTOP_TOKEN = "quillmore-desktop";
inline constexpr std::string_view DESKTOP_TOKEN_HEADER = "x-quillmore-client";

// Why the channel gave a WebSocket no stream, and what the proxy does then: by default it takes
// the transport route; a refusal (where that route would hand the WebSocket's messages to a
// party the channel keeps them from) answers the page 502 with the reason.
struct NoChannelStream {
  std::string reason;
  bool refuse = false;
};

// What the view plugs into a proxy. Every callback may be empty, is called from any task,
// any number of times, and returns at once unless it is asynchronous.
struct ProxyHooks {
  // Sent upstream as "Bearer {}".
  std::optional<std::string> bearer_token;
  // The session has ended: the window goes back to its boot page.
  std::function<void()> on_session_expired;
  // The server cleared the session cookie or the page signed out: forget the stored one.
  std::function<void()> on_session_cleared;
  // The session cookie as one name=value pair, for hand-built upstream requests.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> session_cookie;
  // Certificate fingerprint for the TLS of the WebSocket transport route.
  std::optional<std::string> upstream_pin;
  // Opens a WebSocket stream through the end-to-end channel: (path, headers) → stream.
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<ChannelWebSocket>, NoChannelStream>>(std::string,
                                                                                                          HeaderList)>
      channel_websocket;
  // Told "channel" or "transport" each time a WebSocket to the upstream is established.
  std::function<void(std::string_view)> on_websocket_open;
  // Told the reason each time the channel refuses a WebSocket (the page gets 502 with it).
  std::function<void(std::string_view)> on_websocket_refused;
  // The upstream cannot be reached.
  std::function<void()> on_upstream_down;
  // Runs the key sign-in; true means signed in and worth repeating the request.
  std::function<boost::asio::awaitable<bool>()> key_sign_in;
  // Without upstream_pin: check the WebSocket upstream against public roots (true) or accept any.
  bool verify_ca = false;
};

// Stops a proxy from accepting: its listener closes, connections already accepted go on.
class ProxyAbortHandle {
 public:
  ProxyAbortHandle() = default;
  explicit ProxyAbortHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void abort() const {
    if (abort_) abort_();
  }

 private:
  std::function<void()> abort_;
};

struct StartedProxy {
  // What the window loads: "http://127.0.0.1:{port}/?__quillmore_key={key}". It stays valid for
  // the proxy's whole life.
  std::string url;
  // The cookie the proxy sets from that URL, "quillmore_proxy_{port}={key}", for clients that
  // are not browsers.
  std::string key_cookie;
  ProxyAbortHandle abort_handle;
};

// Binds 127.0.0.1 on an ephemeral port and starts accepting on the runtime. An upstream
// beginning with "http://" is plain HTTP; anything else is an https host.
std::expected<StartedProxy, std::string> start_reverse_proxy(Runtime& runtime, const std::string& upstream,
                                                             ProxyHooks hooks, HttpClient client,
                                                             ProxyLimits limits = {});

// A document the user navigates to: GET with an accept that contains "text/html".
bool is_page_navigation(std::string_view method, std::string_view accept);
// The answer of a server's login gate to a request for `url`: 401; 200 on a path that is
// "/login" once trailing slashes are gone; a redirect (301, 302, 303, 307, 308) whose
// `location`, taken relative to `url`, has such a path.
bool is_login_gate(unsigned status, std::string_view url, std::optional<std::string_view> location);
// The Location the page gets for an upstream's redirect: an absolute one at `upstream_base`
// ("https://host:port", then the end, "/", "?" or "#"; scheme and host in any case) moves to
// the proxy at `own_authority` ("http://{}", the rest unchanged), so that the page stays on the
// proxy; any other is left as it is.
std::string page_location(std::string_view location, std::string_view upstream_base, std::string_view own_authority);
// Some set-cookie value sets the cookie "gatekeeperSession" with a Max-Age of zero or less or
// an Expires on 1 Jan 1970.
bool is_session_cleared(const HeaderList& headers);
// The proxy's own page for an upstream that cannot be reached, with `detail` escaped.
std::string connection_lost_page(std::string_view detail);

}  // namespace quillmore::shell_core
