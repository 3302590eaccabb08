#include "support/tls_front.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillmore::testing {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using TlsSocket = ssl::stream<tcp::socket>;

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context server_tls{ssl::context::tls_server};
  ssl::context client_tls{ssl::context::tls_client};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t target = 0;
  TlsFrontOptions options;
  std::atomic<std::size_t> handshakes{0};
  std::mutex mutex;
  std::vector<std::string> asked;
  std::thread thread;

  // Copies until either side fails or ends; then closes both, which ends the other direction
  // too (a TLS read does not give way to a cancellation).
  static asio::awaitable<void> copy(TlsSocket& from, TlsSocket& to) {
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    std::array<char, 65536> buffer;
    for (;;) {
      auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), size), no_throw);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    from.lowest_layer().close(ignored);
    to.lowest_layer().close(ignored);
  }

  // Reads a CONNECT request head and answers 200: the port it asks for, or 0.
  asio::awaitable<std::uint16_t> answer_connect(tcp::socket& socket) {
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    std::string head;
    std::array<char, 1> byte;  // a byte at a time: nothing past the head may be taken
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto [error, read] = co_await socket.async_read_some(asio::buffer(byte), no_throw);
      if (error) co_return 0;
      head.append(byte.data(), read);
    }
    // "CONNECT 127.0.0.1:8443 HTTP/1.1"
    if (!head.starts_with("CONNECT ")) co_return 0;
    std::string authority = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mutex);
      asked.push_back(authority);
    }
    std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(answer), no_throw);
    if (error) co_return 0;
    co_return static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
  }

  static asio::awaitable<void> copy_plain(TlsSocket& from, tcp::socket& to) {
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    std::array<char, 65536> buffer;
    for (;;) {
      auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), size), no_throw);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    from.lowest_layer().close(ignored);
    to.close(ignored);
  }
  static asio::awaitable<void> copy_plain(tcp::socket& from, TlsSocket& to) {
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    std::array<char, 65536> buffer;
    for (;;) {
      auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), size), no_throw);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    from.close(ignored);
    to.lowest_layer().close(ignored);
  }

  asio::awaitable<void> relay(tcp::socket accepted) {
    using namespace asio::experimental::awaitable_operators;
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    std::uint16_t destination_port = target;
    if (options.speak_connect) {
      destination_port = co_await answer_connect(accepted);
      if (destination_port == 0) co_return;
    }
    TlsSocket client(std::move(accepted), server_tls);
    auto [handshake_error] = co_await client.async_handshake(ssl::stream_base::server, no_throw);
    if (handshake_error) co_return;
    ++handshakes;
    tcp::endpoint destination(asio::ip::make_address("127.0.0.1"), destination_port);
    if (options.plain_target) {
      tcp::socket server(io);
      auto [connect_error] = co_await server.async_connect(destination, no_throw);
      if (connect_error) co_return;
      co_await (copy_plain(client, server) && copy_plain(server, client));
      co_return;
    }
    TlsSocket server(io, client_tls);
    auto [connect_error] = co_await server.next_layer().async_connect(destination, no_throw);
    if (connect_error) co_return;
    auto [upstream_error] = co_await server.async_handshake(ssl::stream_base::client, no_throw);
    if (upstream_error) co_return;
    // Either side's end ends both connections.
    co_await (copy(client, server) && copy(server, client));
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }
};

TlsFront::TlsFront(const TestCert& cert, std::uint16_t target_port, TlsFrontOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->options = options;
  impl_->server_tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->server_tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  impl_->client_tls.set_verify_mode(ssl::verify_none);
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  // Pending accepts and copies are abandoned where they wait; stop() makes run() return so that
  // join() can finish.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t TlsFront::connections() const { return impl_->handshakes.load(); }
std::vector<std::string> TlsFront::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->asked;
}

}  // namespace quillmore::testing
