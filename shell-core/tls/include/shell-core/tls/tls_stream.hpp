#pragma once
// Connections to remote servers, for the modules that speak HTTP or WebSocket over them. The one
// place that opens a TCP connection to a remote server: straight to it, or through the proxy the
// system's settings name for it (system_proxy.hpp), tunnelled with CONNECT, so that TLS, the pin
// and the client certificate stay end to end. The companion and the local proxies are never
// reached here. Heavy (Asio and Beast): include it from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Why no connection came about: the message, which step failed, and whether the attempt went
// through a proxy (a certificate met there may be the proxy's, not the server's).
struct TlsConnectError {
  enum class Kind {
    setup,        // the server name cannot be used
    resolve,      // the name resolved to nothing
    connect,      // no TCP connection
    timeout,      // the limit ran out while connecting or in the handshake
    certificate,  // the configuration's check refused the server's certificate (a pin it does not match)
    handshake,    // the TLS handshake failed otherwise
    proxy,        // the system's proxy settings gave no answer, or the proxy did not open the tunnel
  };
  Kind kind;
  std::string message;
  bool through_proxy = false;
};

// A TCP connection to a remote server: to the server itself, or a tunnel through `proxy` (the
// proxy as the log shows it, never its credentials).
struct RemoteSocket {
  boost::beast::tcp_stream stream;
  std::optional<std::string> proxy{};
};

// The limit on the proxy's answer to CONNECT (within the caller's own), and on its size.
inline constexpr std::chrono::seconds CONNECT_ANSWER_LIMIT{10};
inline constexpr std::size_t CONNECT_ANSWER_HEAD_LIMIT = 16 * 1024;
// The limit on asking the system's proxy settings (within the caller's own).
inline constexpr std::chrono::seconds PROXY_LOOKUP_LIMIT{5};

// A TCP connection to `host` at `port`, as the system's proxy settings route it, within `limit`.
// Each route the settings give is tried in turn while the one before cannot be reached; a proxy
// that answers CONNECT with a refusal ends the attempt. The stream lives on the awaiting task's
// executor, and its time limit fires there: await it on a strand (or an executor of one
// thread), as the proxies, the channel and the route probe do, or the limit and the stream's
// reads may run at once.
boost::asio::awaitable<std::expected<RemoteSocket, TlsConnectError>> connect_remote(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

// connect_remote, then the TLS handshake under `config`'s checks, all within `limit`. A
// refused certificate fails with the check's own reason.
boost::asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(
    std::string host, std::uint16_t port, TlsConfig config, std::chrono::steady_clock::duration limit);

// The CONNECT request for `authority` ("host:port", an IPv6 host in brackets), with Basic
// credentials ("user:password") when given.
std::string connect_request(std::string_view authority, const std::optional<std::string>& credentials);

// The status code and reason phrase of a proxy's answer head (up to its blank line).
struct ConnectAnswer {
  unsigned status = 0;
  std::string reason;
};
std::expected<ConnectAnswer, std::string> read_connect_answer(std::string_view head);

}  // namespace quillmore::shell_core
