/*
 * Copies bytes between loopback sockets with coroutines on one io_context, run by a single thread.
 * The constructor queues the accept loop and then starts that thread; each accepted socket goes to
 * relay, which connects to the current target and hands the pair to two copy coroutines, one per
 * direction. Two atomics carry the target and the count between the test's thread and this one.
 */
#include "support/tcp_relay.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace quillmore::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<std::uint16_t> target;
  std::atomic<std::size_t> accepted{0};
  std::thread thread;

  // The two copies of a connection share both sockets through shared_ptr, so the sockets close
  // only when the later copy has ended.
  static asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto no_throw = asio::as_tuple(asio::use_awaitable);
    char buffer[16384];
    for (;;) {
      auto [read_error, size] = co_await from->async_read_some(asio::buffer(buffer), no_throw);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer, size), no_throw);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    // Passes the end of one direction on as a half-close: a client that has finished sending can
    // still receive its answer through the other copy.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> relay(tcp::socket accepted_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(accepted_socket));
    auto server = std::make_shared<tcp::socket>(io);
    // The target is read once per connection, so set_target affects later connections and leaves
    // joined ones where they are.
    tcp::endpoint destination(asio::ip::make_address("127.0.0.1"), target.load());
    auto [error] = co_await server->async_connect(destination, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // the client sees its connection closed
    asio::co_spawn(io, copy(client, server), asio::detached);
    asio::co_spawn(io, copy(server, client), asio::detached);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++accepted;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }
};

TcpRelay::TcpRelay(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TcpRelay::~TcpRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TcpRelay::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t TcpRelay::connections() const { return impl_->accepted.load(); }
void TcpRelay::set_target(std::uint16_t target_port) { impl_->target = target_port; }

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace quillmore::testing
