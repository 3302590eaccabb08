/*
 * Runs a TLS server on loopback whose replies come from a script given by the test. One thread
 * accepts a connection, does the handshake, reads the request head and records it, then hands the
 * script a Session to read and write through. Connections are served one after another, so the
 * next client waits until the script returns. The recorded heads are shared with the test's thread
 * under the mutex.
 */
#include "support/scripted_tls_server.hpp"

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace quillmore::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

struct ScriptedTlsServer::Session::Impl {
  asio::ssl::stream<tcp::socket>& stream;
  std::string head;
  std::string extra;  // read past the head
};

const std::string& ScriptedTlsServer::Session::head() const { return impl_.head; }

void ScriptedTlsServer::Session::write(std::string_view bytes) {
  boost::system::error_code ignored;
  asio::write(impl_.stream, asio::buffer(bytes), ignored);
}

std::string ScriptedTlsServer::Session::read_some() {
  // Bytes that came in along with the head are handed out first, before anything newer from the
  // stream, which keeps them in order.
  if (!impl_.extra.empty()) return std::exchange(impl_.extra, {});
  char buffer[16384];
  boost::system::error_code error;
  std::size_t read = impl_.stream.read_some(asio::buffer(buffer), error);
  return std::string(buffer, error ? 0 : read);
}

// False when nothing arrives in time or when the client sent data, which is consumed by the check;
// true when the read ends in an error or end of stream.
bool ScriptedTlsServer::Session::client_ended(int limit_ms) {
  pollfd entry{.fd = impl_.stream.lowest_layer().native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, limit_ms) <= 0) return false;
  return read_some().empty();
}

struct ScriptedTlsServer::Impl {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  // Port 0 lets the kernel choose. The acceptor listens once constructed, so port() is valid
  // before the thread runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Script script;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> heads;

  void run() {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket = acceptor.accept(error);
      if (error) return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error) continue;
      std::string buffer;
      std::size_t end = asio::read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", error);
      if (error) continue;
      // read_until may read beyond the blank line. For "GET / HTTP/1.1\r\n\r\nabc" end is 18, so
      // head takes the first 14 characters and extra gets "abc".
      Session::Impl session{stream, buffer.substr(0, end - 4), buffer.substr(end)};
      {
        // The lock is released before the script runs, so heads() can be called during a long
        // script.
        std::lock_guard lock(mutex);
        heads.push_back(session.head);
      }
      Session view(session);
      script(view);
      // This closes the TCP socket directly and sends no TLS close notice; a script's client sees
      // the connection just end.
      stream.lowest_layer().close(error);
    }
  }
};

ScriptedTlsServer::ScriptedTlsServer(const TestCert& cert, Script script) : impl_(std::make_unique<Impl>()) {
  impl_->context.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->context.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  impl_->script = std::move(script);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  boost::system::error_code ignored;
  // Closing the listener from here ends the blocking accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The join also waits for a script still running, so the script must be able to finish by
  // itself.
  impl_->thread.join();
  impl_->acceptor.close(ignored);
}

std::uint16_t ScriptedTlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ScriptedTlsServer::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace quillmore::testing
