#include "support/tls_server.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "shell-core/tls/tls.hpp"

namespace quillmore::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackTlsServer::Impl {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  mutable std::mutex mutex;
  std::string client_fingerprint;
  std::vector<std::uint16_t> offered;

  // Runs inside the handshake, before the server answers the hello. It only observes: it reports
  // success whatever it finds, and a hello without the extension stores an empty list.
  static int on_client_hello(SSL* ssl, int*, void* argument) {
    auto* self = static_cast<Impl*>(argument);
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::vector<std::uint16_t> schemes;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &size) == 1 && size >= 2) {
      // The first two bytes are the length of the list, so reading starts at 2 and takes
      // big-endian pairs. The bytes 00 04 04 03 08 04 give 0x0403 and 0x0804.
      for (std::size_t i = 2; i + 1 < size; i += 2)
        schemes.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    std::lock_guard lock(self->mutex);
    self->offered = std::move(schemes);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
    if (handshake_error) co_return;
    // Stays empty when the client presents no certificate, which also clears the fingerprint of an
    // earlier connection.
    std::string presented;
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      unsigned char* der = nullptr;
      // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
      // below; the get1 call likewise returned a reference that X509_free must release.
      int size = i2d_X509(peer, &der);
      presented = shell_core::cert_fingerprint({der, static_cast<std::size_t>(size)});
      OPENSSL_free(der);
      X509_free(peer);
    }
    {
      // Stored before "ok" is sent, so a client that has read the answer finds its fingerprint in
      // place. The block releases the lock before the coroutine suspends.
      std::lock_guard lock(mutex);
      client_fingerprint = presented;
    }
    co_await asio::async_write(stream, asio::buffer(std::string_view("ok\n")), no_throw);
    co_await stream.async_shutdown(no_throw);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

LoopbackTlsServer::LoopbackTlsServer(const TestCert& cert, Options options) : impl_(std::make_unique<Impl>()) {
  auto& context = impl_->context;
  context.use_certificate_chain(asio::buffer(cert.cert_pem));
  context.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // The callback gets the Impl's address, which stays the same because the Impl lives on the heap.
  SSL_CTX_set_client_hello_cb(context.native_handle(), &Impl::on_client_hello, impl_.get());
  if (options.tls12_only) SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (options.request_client_cert) {
    // Asks for a certificate and accepts whichever one comes, without checking its chain. A client
    // that sends none also completes the handshake, since SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not
    // set.
    SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackTlsServer::~LoopbackTlsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t LoopbackTlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackTlsServer::client_fingerprint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_fingerprint;
}

std::vector<std::uint16_t> LoopbackTlsServer::offered_signature_schemes() const {
  std::lock_guard lock(impl_->mutex);
  // The copy is made while the lock is held, so a handshake in progress cannot change it.
  return impl_->offered;
}

}  // namespace quillmore::testing
