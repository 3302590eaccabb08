#pragma once
// The server's listener: TLS with a request for a client certificate, then HTTP/1.1 with
// bounded request heads and bodies, and WebSockets where a request opens one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "server_state.hpp"

namespace quillmore::manager_server {

// TLS 1.2 and 1.3 with the server's certificate and key. Every client is asked for a
// certificate; any certificate, or none, is taken at this level.
std::expected<boost::asio::ssl::context, std::string> server_tls_context(std::string_view cert_pem,
                                                                         std::string_view key_pem);

// Accepts connections until the acceptor closes; each is served in a task of its own.
boost::asio::awaitable<void> accept_connections(ServerState& server, boost::asio::ssl::context& tls,
                                                boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace quillmore::manager_server
