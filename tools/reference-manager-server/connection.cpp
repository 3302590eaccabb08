#include "connection.hpp"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <span>

#include "channel_endpoint.hpp"
#include "routes.hpp"
#include "shell-core/tls/tls.hpp"
#include "websocket_sessions.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an operation hand back its error code as the first element of a tuple instead of throwing
// it, so a dropped peer or a timeout is an ordinary branch at the call.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Applied to each request's parser; the refusal texts quote these same constants, so the answer
// follows when a limit changes.
constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;
constexpr std::size_t MAX_REQUEST_BODY = 1024 * 1024;
constexpr auto HANDSHAKE_LIMIT = 30s;
// For a whole request, head and body; a keep-alive connection idle that long is closed.
constexpr auto REQUEST_LIMIT = 30s;
// A stream deadline keeps running across operations until it is set again, which is why each phase
// below sets its own before it waits.
constexpr auto WRITE_LIMIT = 30s;
constexpr auto CLOSE_LIMIT = 5s;
constexpr auto ACCEPT_PAUSE = 100ms;
// OpenSSL takes at most 32 bytes as a session id context; this text has 24.
constexpr std::string_view SESSION_ID_CONTEXT = "quillmore-manager-server";

// The certificate is borrowed from the SSL object and must not be freed here. The DER buffer is
// different: i2d_X509 allocates it because it is given a null pointer, so it is released once the
// fingerprint is made. A certificate that cannot be encoded counts as none.
std::optional<std::string> client_fingerprint(SSL* ssl) {
  X509* presented = SSL_get0_peer_certificate(ssl);
  if (presented == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int size = i2d_X509(presented, &der);
  if (size <= 0) return std::nullopt;
  std::string fingerprint = shell_core::cert_fingerprint(std::span(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return fingerprint;
}

// The answer to a request that could not be read whole; none when there is nobody to answer.
std::optional<Response> refusal(const boost::system::error_code& error) {
  // The parser stops as soon as a limit is passed, so the rest of the request may still be unread.
  // These answers therefore turn keep-alive off: what follows on the connection could not be told
  // apart from a new request. A head of 70000 bytes, for instance, passes 65536 and gets a 431.
  if (error == http::error::header_limit) {
    return error_answer(http::status::request_header_fields_too_large,
                        fmt::format("the request head is over {} bytes", MAX_REQUEST_HEAD), 11, false);
  }
  if (error == http::error::body_limit) {
    return error_answer(http::status::payload_too_large,
                        fmt::format("the request body is over {} bytes", MAX_REQUEST_BODY), 11, false);
  }
  // Comparing categories catches every other HTTP parse error with one 400. The two exceptions
  // mean that the peer has closed, between requests or in the middle of one. Timeouts and socket
  // errors belong to other categories and fall through to no answer.
  if (error.category() == http::make_error_code(http::error::bad_target).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return error_answer(http::status::bad_request, fmt::format("malformed request: {}", error.message()), 11, false);
  }
  return std::nullopt;
}

// The socket is taken by value and lives in the coroutine's frame, while the server and the TLS
// context are only referenced. A failed handshake ends the task before a connection entry is
// recorded.
asio::awaitable<void> serve_connection(ServerState& server, asio::ssl::context& tls, tcp::socket socket,
                                       std::uint64_t id) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ServerStream stream(std::move(socket), tls);
  beast::get_lowest_layer(stream).expires_after(HANDSHAKE_LIMIT);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
  if (handshake_error) {
    server.log.note(fmt::format("#{} TLS handshake failed: {}", id, handshake_error.message()));
    co_return;
  }
  ConnectionInfo connection{.id = id, .client_fingerprint = client_fingerprint(stream.native_handle())};
  server.log.record(
      {{"kind", "connection"},
       {"connection", id},
       {"clientFingerprint", connection.client_fingerprint ? nlohmann::ordered_json(*connection.client_fingerprint)
                                                           : nlohmann::ordered_json(nullptr)}});
  server.log.note(
      fmt::format("#{} connected, client certificate {}", id, short_fingerprint(connection.client_fingerprint)));

  // Declared outside the loop because a read may take in bytes of the next request; they wait here
  // for the next parser. The parser is made anew each time, since one parser reads one message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_REQUEST_HEAD);
    parser.body_limit(MAX_REQUEST_BODY);
    beast::get_lowest_layer(stream).expires_after(REQUEST_LIMIT);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, no_throw);
    if (read_error) {
      if (auto answer = refusal(read_error)) {
        server.log.note(fmt::format("#{} refused: {}", id, answer->body()));
        beast::get_lowest_layer(stream).expires_after(WRITE_LIMIT);
        co_await http::async_write(stream, *answer, no_throw);
      }
      break;
    }
    Request request = parser.release();
    auto routed = route(server, connection, request);
    // The stream is moved away in both WebSocket branches, so they return at once: neither the
    // loop nor the TLS shutdown below may touch it again.
    if (auto* opening = std::get_if<WebSocketOpening>(&routed); opening && opening->kind == WebSocketKind::channel) {
      auto channel = serve_channel(server, connection, std::move(stream), std::move(request));
      co_await std::move(channel);
      co_return;
    }
    if (auto* opening = std::get_if<WebSocketOpening>(&routed)) {
      auto session = serve_websocket(server, connection, std::move(*opening), std::move(stream), std::move(request));
      co_await std::move(session);
      co_return;
    }
    auto& response = std::get<Response>(routed);
    beast::get_lowest_layer(stream).expires_after(WRITE_LIMIT);
    auto [write_error, written] = co_await http::async_write(stream, response, no_throw);
    // The response carries the request's own keep-alive wish, so a client that asks to close gets
    // its answer and then the shutdown.
    if (write_error || !response.keep_alive()) break;
  }
  // The shutdown waits for the peer's own close message, which may never come; the short deadline
  // keeps such a peer from holding the connection.
  beast::get_lowest_layer(stream).expires_after(CLOSE_LIMIT);
  co_await stream.async_shutdown(no_throw);
}

}  // namespace

// The certificate is loaded before the key so that OpenSSL can compare them: a key that does not
// belong to the certificate fails in use_private_key and is reported as a key error.
std::expected<asio::ssl::context, std::string> server_tls_context(std::string_view cert_pem, std::string_view key_pem) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Without renegotiation a TLS 1.2 client cannot change its certificate later, so the fingerprint
  // read after the handshake holds for the whole connection.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code error;
  context.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), error);
  if (error) return std::unexpected(fmt::format("server certificate: {}", error.message()));
  context.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, error);
  if (error) return std::unexpected(fmt::format("server key: {}", error.message()));
  // The client's certificate is taken as it comes: the sign-in decides what it is worth.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Without it OpenSSL refuses to resume a session of a client that presented a certificate.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(SESSION_ID_CONTEXT.data()),
                                 static_cast<unsigned int>(SESSION_ID_CONTEXT.size()));
  return context;
}

asio::awaitable<void> accept_connections(ServerState& server, asio::ssl::context& tls, tcp::acceptor& acceptor) {
  std::uint64_t next_id = 1;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(no_throw);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, say: a moment later the next accept may do better.
      server.log.note(fmt::format("accept failed: {}", error.message()));
      asio::steady_timer pause(acceptor.get_executor(), ACCEPT_PAUSE);
      co_await pause.async_wait(no_throw);
      continue;
    }
    std::uint64_t id = next_id++;
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, serve_connection(server, tls, std::move(socket), id),
                   server.log.noting_failure(fmt::format("#{} connection failed", id)));
  }
}

}  // namespace quillmore::manager_server
