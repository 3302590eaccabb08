#pragma once
// One page's connection to a local proxy, and the state it shares with every other
// connection of that proxy.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell-core/http/client.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {

// One proxy instance's state, shared read-only by its accept task and every connection.
struct ProxyState {
  std::string upstream_host;  // host, optionally ":port"
  std::string upstream_base;  // "http://" or "https://" followed by upstream_host
  HttpClient client;
  ProxyHooks hooks;
  std::uint16_t port;
  bool plain_http;
  std::string key;              // 64 hex digits
  std::string key_cookie_name;  // "quillmore_proxy_{port}"
  ProxyLimits limits;
};

// Calls a no-argument hook when there is one.
inline void fire(const std::function<void()>& hook) {
  if (hook) hook();
}

// Serves the page on `socket` until the connection ends: the peer check, then one request
// after another. `executor` is where the connection's task and its watchdog run, one after the
// other (a loop of the runtime, or a strand); the peer check runs on `peer_checks`.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyState> state,
                      boost::asio::any_io_executor executor, boost::asio::thread_pool& peer_checks);

// The same without the peer check, for a connection whose other end is known to be the user's
// own: one end of a socket pair this process made, say (the fuzz target of the request path).
void serve_checked_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ProxyState> state,
                              boost::asio::any_io_executor executor);

}  // namespace quillmore::shell_core
