#include "byte_bridge.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <memory>
#include <type_traits>

#include "request.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t COPY_BUFFER = 64 * 1024;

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
      : page(std::move(page_socket)), upstream(std::move(upstream_stream)), idle(page.get_executor()) {
    // Writes to the page that take only what its socket takes now (write_all); the
    // asynchronous ones work as before.
    error_code ignored;
    page.non_blocking(true, ignored);
  }

  tcp::socket page;
  TlsStream upstream;
  std::optional<error_code> failure;
  // When a byte last moved either way, how many directions still copy, and how many of the
  // bridge's tasks (the two directions and the idle watch) still run.
  Clock::time_point moved = Clock::now();
  int copying = 2;
  int running = 3;
  asio::steady_timer idle;

  void close() {
    error_code ignored;
    page.close(ignored);
    beast::get_lowest_layer(upstream).socket().close(ignored);
  }

  // Once both directions and the idle watch are done: the failure, unless it is a normal end,
  // in the log, and both connections closed.
  void finish() {
    if (failure && !is_quiet_end(*failure)) {
      log::warn(PROXY_TARGET, "ws copy_bidirectional: {} ({})", failure->message(), kind_name(*failure));
    }
    close();
  }

  // A failure ends both directions: the other one's pending operation is cancelled.
  void fail(const error_code& error) {
    if (!failure) failure = error;
    close();
  }
};

// Whether bytes are already here for another read, no system call needed: a read from a plain
// socket took all the kernel had; one from TLS hands over a single record, and more may be
// waiting, decrypted in the TLS layer or received and not yet decrypted.
bool has_more(tcp::socket&) { return false; }
bool has_more(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// The next record's bytes when has_more saw them, straight from the TLS layer: no system call
// and no hand-off through the loop's queue. None when the layer cannot give any now (the record
// is not all here, or the stream ends or fails): the next asynchronous read then takes it from
// there, and reports what ended it.
std::size_t read_now(tcp::socket&, asio::mutable_buffer) { return 0; }
std::size_t read_now(TlsStream& stream, asio::mutable_buffer into) {
  SSL* ssl = stream.native_handle();
  ERR_clear_error();
  int read = SSL_read(ssl, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)));
  if (read > 0) return static_cast<std::size_t>(read);
  ERR_clear_error();
  return 0;
}

// Counts a direction out when it ends; the idle watch ends with the last.
struct Copying {
  explicit Copying(std::shared_ptr<Bridge> bridge_) : bridge(std::move(bridge_)) {}
  ~Copying() {
    if (--bridge->copying == 0) bridge->idle.cancel();
  }
  std::shared_ptr<Bridge> bridge;
};

// Counts a task of the bridge out when it ends; the last one finishes the bridge.
struct Running {
  explicit Running(std::shared_ptr<Bridge> bridge_) : bridge(std::move(bridge_)) {}
  ~Running() {
    if (--bridge->running == 0) bridge->finish();
  }
  std::shared_ptr<Bridge> bridge;
};

// Copies one direction until its sender ends sending, then ends the receiver's writing half.
template <typename From, typename To, typename EndSending>
asio::awaitable<void> copy_one_way(std::shared_ptr<Bridge> bridge, From& from, To& to, EndSending end_sending) {
  Running running(bridge);
  Copying copying(bridge);
  std::array<char, COPY_BUFFER> buffer;
  for (;;) {
    auto [read_error, read] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    bridge->moved = Clock::now();
    // Small messages arrive one TLS record per read: whatever else is already here goes out
    // with them, in one write.
    while (!read_error && read > 0 && read < buffer.size() && has_more(from)) {
      std::size_t more = read_now(from, asio::buffer(buffer.data() + read, buffer.size() - read));
      if (more == 0) break;
      read += more;
    }
    if (read > 0) {
      // To the page straight away as far as its socket takes the bytes (no hand-off through the
      // loop's queue), the rest once it takes more; to TLS as one asynchronous write (a TLS
      // write cut short by a full socket would lose the rest of its record).
      error_code write_error;
      std::size_t written = 0;
      if constexpr (std::is_same_v<To, tcp::socket>) {
        written = to.write_some(asio::buffer(buffer.data(), read), write_error);
        if (write_error == asio::error::would_block || write_error == asio::error::try_again) write_error = {};
      }
      if (!write_error && written < read) {
        auto [error, rest] =
            co_await asio::async_write(to, asio::buffer(buffer.data() + written, read - written), no_throw);
        write_error = error;
      }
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
  Running running(bridge);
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
  // Three tasks of their own rather than one awaiting all three: no operation of theirs then
  // carries a cancellation slot (which costs every read and write), and all stay on this loop.
  auto watching = watch_idle(bridge, idle_limit);
  auto executor = co_await asio::this_coro::executor;
  spawn(executor, std::move(page_to_upstream), PROXY_TARGET, "WebSocket bridge");
  spawn(executor, std::move(upstream_to_page), PROXY_TARGET, "WebSocket bridge");
  spawn(executor, std::move(watching), PROXY_TARGET, "WebSocket bridge");
}

}  // namespace

void start_byte_bridge(asio::any_io_executor executor, tcp::socket page, TlsStream upstream, std::string page_early,
                       std::string upstream_early, std::chrono::steady_clock::duration idle_limit) {
  auto bridge = std::make_shared<Bridge>(std::move(page), std::move(upstream));
  auto task = run_bridge(bridge, std::move(page_early), std::move(upstream_early), idle_limit);
  spawn(executor, std::move(task), PROXY_TARGET, "WebSocket bridge");
}

}  // namespace quillmore::shell_core
