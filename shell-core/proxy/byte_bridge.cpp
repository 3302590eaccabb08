#include "byte_bridge.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "request.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t COPY_BUFFER = 8 * 1024;

// The normal ways for one side of a WebSocket connection to go: not worth a line.
bool is_quiet_end(const error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::broken_pipe || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated || error == asio::error::operation_aborted ||
         error == asio::error::bad_descriptor;
}

std::string_view kind_name(const error_code& error) {
  if (error == asio::error::timed_out) return "TimedOut";
  if (error == asio::error::connection_aborted) return "ConnectionAborted";
  if (error.category() == asio::error::get_ssl_category()) return "InvalidData";
  return "Other";
}

using Clock = std::chrono::steady_clock;

// The two connections of one bridged WebSocket, on one strand.
struct Bridge {
  Bridge(tcp::socket page_socket, TlsStream upstream_stream)
      : page(std::move(page_socket)), upstream(std::move(upstream_stream)), idle(page.get_executor()) {}

  tcp::socket page;
  TlsStream upstream;
  std::optional<error_code> failure;
  // When a byte last moved either way, and how many directions still copy.
  Clock::time_point moved = Clock::now();
  int copying = 2;
  asio::steady_timer idle;

  void close() {
    error_code ignored;
    page.close(ignored);
    beast::get_lowest_layer(upstream).socket().close(ignored);
  }

  // A failure ends both directions: the other one's pending operation is cancelled.
  void fail(const error_code& error) {
    if (!failure) failure = error;
    close();
  }
};

// Whether another read would find bytes at once. A read from a plain socket already took all
// the kernel had; one from TLS hands over a single record, and more may be waiting, decrypted in
// the TLS layer or still in the socket.
bool has_more(tcp::socket&) { return false; }
bool has_more(TlsStream& stream) {
  error_code ignored;
  return SSL_pending(stream.native_handle()) > 0 || beast::get_lowest_layer(stream).socket().available(ignored) > 0;
}

// Counts a direction out when it ends; the idle watch ends with the last.
struct Copying {
  explicit Copying(std::shared_ptr<Bridge> bridge_) : bridge(std::move(bridge_)) {}
  ~Copying() {
    if (--bridge->copying == 0) bridge->idle.cancel();
  }
  std::shared_ptr<Bridge> bridge;
};

// Copies one direction until its sender ends sending, then ends the receiver's writing half.
template <typename From, typename To, typename EndSending>
asio::awaitable<void> copy_one_way(std::shared_ptr<Bridge> bridge, From& from, To& to, EndSending end_sending) {
  Copying copying(bridge);
  std::array<char, COPY_BUFFER> buffer;
  for (;;) {
    auto [read_error, read] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    bridge->moved = Clock::now();
    // Small messages arrive one TLS record per read: whatever else is already there goes out
    // with them, in one write.
    while (!read_error && read > 0 && read < buffer.size() && has_more(from)) {
      auto [more_error, more] =
          co_await from.async_read_some(asio::buffer(buffer.data() + read, buffer.size() - read), no_throw);
      read += more;
      read_error = more_error;
    }
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), no_throw);
      if (write_error) co_return bridge->fail(write_error);
      bridge->moved = Clock::now();
    }
    if (read_error == asio::error::eof || read_error == asio::ssl::error::stream_truncated) {
      end_sending();
      co_return;
    }
    if (read_error) co_return bridge->fail(read_error);
  }
}

// A peer that vanishes without a word (no FIN, no RST) leaves both directions waiting: once no
// byte has moved either way for `limit`, both connections close.
asio::awaitable<void> watch_idle(std::shared_ptr<Bridge> bridge, Clock::duration limit) {
  while (bridge->copying > 0) {
    bridge->idle.expires_at(bridge->moved + limit);
    co_await bridge->idle.async_wait(no_throw);
    if (bridge->copying > 0 && Clock::now() - bridge->moved >= limit) {
      log::info(PROXY_TARGET, "ws: nothing moved either way for {:g} s — closing the WebSocket",
                std::chrono::duration<double>(limit).count());
      co_return bridge->close();
    }
  }
}

asio::awaitable<void> run_bridge(std::shared_ptr<Bridge> bridge, std::string page_early, std::string upstream_early,
                                 Clock::duration idle_limit) {
  // What either side sent before the other was listening goes first: the page's first frames
  // that came with its request, the upstream's that came with its answer.
  if (!page_early.empty()) {
    auto [error, written] = co_await asio::async_write(bridge->upstream, asio::buffer(page_early), no_throw);
    if (error) {
      log::warn(PROXY_TARGET, "ws: flush leftover failed: {}", error.message());
      co_return bridge->close();
    }
  }
  if (!upstream_early.empty()) {
    auto [error, written] = co_await asio::async_write(bridge->page, asio::buffer(upstream_early), no_throw);
    if (error) {
      log::warn(PROXY_TARGET, "ws: flush leftover failed: {}", error.message());
      co_return bridge->close();
    }
  }
  auto page_to_upstream = copy_one_way(bridge, bridge->page, bridge->upstream, [bridge] {
    error_code ignored;
    beast::get_lowest_layer(bridge->upstream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
  auto upstream_to_page = copy_one_way(bridge, bridge->upstream, bridge->page, [bridge] {
    error_code ignored;
    bridge->page.shutdown(tcp::socket::shutdown_send, ignored);
  });
  auto watching = watch_idle(bridge, idle_limit);
  co_await (std::move(page_to_upstream) && std::move(upstream_to_page) && std::move(watching));
  if (bridge->failure && !is_quiet_end(*bridge->failure)) {
    log::warn(PROXY_TARGET, "ws copy_bidirectional: {} ({})", bridge->failure->message(), kind_name(*bridge->failure));
  }
  bridge->close();
}

}  // namespace

void start_byte_bridge(asio::any_io_executor executor, tcp::socket page, TlsStream upstream, std::string page_early,
                       std::string upstream_early, std::chrono::steady_clock::duration idle_limit) {
  auto bridge = std::make_shared<Bridge>(std::move(page), std::move(upstream));
  auto task = run_bridge(bridge, std::move(page_early), std::move(upstream_early), idle_limit);
  spawn(executor, std::move(task), PROXY_TARGET, "WebSocket bridge");
}

}  // namespace quillmore::shell_core
