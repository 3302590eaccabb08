#pragma once
// A TLS connection to an upstream server, for the modules that speak HTTP or WebSocket over
// it. Heavy (Asio and Beast): include it from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "shell-core/tls.hpp"

namespace quillmore::shell_core {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Why no TLS connection came about: the message, and which step failed.
struct TlsConnectError {
  enum class Kind {
    setup,        // the server name cannot be used
    resolve,      // the name resolved to nothing
    connect,      // no TCP connection
    timeout,      // the limit ran out while connecting or in the handshake
    certificate,  // the configuration's check refused the server's certificate (a pin it does not match)
    handshake,    // the TLS handshake failed otherwise
  };
  Kind kind;
  std::string message;
};

// Resolves `host`, connects to `port` and completes the TLS handshake under `config`'s
// checks, all within `limit`. A refused certificate fails with the check's own reason.
boost::asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(
    std::string host, std::uint16_t port, TlsConfig config, std::chrono::steady_clock::duration limit);

// The same to addresses already resolved; `host` is the name the server is asked for.
boost::asio::awaitable<std::expected<TlsStream, TlsConnectError>> connect_tls(
    boost::asio::ip::tcp::resolver::results_type endpoints, std::string host, TlsConfig config,
    std::chrono::steady_clock::duration limit);

}  // namespace quillmore::shell_core
