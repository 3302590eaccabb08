#include "byte_bridge.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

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

// The upstream's TLS once the bridge runs: the same session, driven here straight on its socket
// as nginx drives its own, rather than through the stream's layers (each read and write there
// passes a timer, a buffer pair and a hand-off through the loop's queue). The TLS layer reads
// the bytes the socket gave from memory and writes its records to the socket itself.
struct DirectTls {
  SSL* ssl = nullptr;
  BIO* incoming = nullptr;  // owned by `ssl`
};

// The two connections of one bridged WebSocket, on one loop.
struct Bridge {
  Bridge(tcp::socket page_socket, TlsStream upstream_stream)
      : page(std::move(page_socket)), upstream(std::move(upstream_stream)), idle(page.get_executor()) {
    // Reads and writes that take only what is there; the asynchronous ones work as before.
    error_code ignored;
    page.non_blocking(true, ignored);
    upstream_socket().non_blocking(true, ignored);
  }

  tcp::socket& upstream_socket() { return beast::get_lowest_layer(upstream).socket(); }

  tcp::socket page;
  TlsStream upstream;  // owns the socket and the TLS session that `tls` drives
  DirectTls tls;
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
    upstream_socket().close(ignored);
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

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// The TLS layer's failure as the stream reports it: its own reason, or the system's.
error_code tls_error(SSL* ssl, int result) {
  int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long reason = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_SYSCALL && reason == 0) {
    return errno != 0 ? error_code(errno, asio::error::get_system_category())
                      : error_code(asio::ssl::error::stream_truncated);
  }
  if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(reason), asio::error::get_ssl_category());
}

// Takes the upstream's TLS session off its stream: whatever the stream already holds (records
// received with the answer head and not yet read) is read out through it first, as plaintext for
// the page, until the socket itself would be next; from then on the session reads from memory
// and writes to the socket. Returns how the reading out ended when the upstream already ended
// or failed (the page gets the plaintext first), or no_memory when the session stays where it
// was.
error_code take_tls(Bridge& bridge, std::string& plaintext) {
  std::array<char, 16 * 1024> piece;
  error_code ended;
  for (;;) {
    std::size_t read = bridge.upstream.read_some(asio::buffer(piece), ended);
    plaintext.append(piece.data(), read);
    if (would_block(ended)) {
      ended = {};
      break;
    }
    if (ended) break;
  }
  SSL* ssl = bridge.upstream.native_handle();
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new_socket(bridge.upstream_socket().native_handle(), BIO_NOCLOSE);
  if (!incoming || !outgoing) {
    BIO_free(incoming);
    BIO_free(outgoing);
    return asio::error::no_memory;
  }
  BIO_set_mem_eof_return(incoming, -1);  // an empty buffer is "more to come", not the end
  // Bytes the stream had received and the session not yet taken go on in the new buffer.
  BIO* before = SSL_get_rbio(ssl);
  std::array<char, 4096> carried;
  for (int got; (got = BIO_read(before, carried.data(), static_cast<int>(carried.size()))) > 0;) {
    BIO_write(incoming, carried.data(), got);
  }
  SSL_set_bio(ssl, incoming, outgoing);
  // Its buffers stay between records instead of being freed and made again for each.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  bridge.tls = DirectTls{ssl, incoming};
  return ended;
}

// Writes `bytes` to the upstream as TLS records, waiting for the socket when it is full.
asio::awaitable<error_code> write_tls(Bridge& bridge, std::string_view bytes) {
  // The error queue is cleared once per turn on the loop (other connections' TLS may have left
  // something in it); a call that succeeds or asks to wait adds nothing.
  ERR_clear_error();
  while (!bytes.empty()) {
    errno = 0;
    int written =
        SSL_write(bridge.tls.ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    int kind = SSL_get_error(bridge.tls.ssl, written);
    if (kind != SSL_ERROR_WANT_WRITE && kind != SSL_ERROR_WANT_READ) co_return tls_error(bridge.tls.ssl, written);
    auto [wait_error] = co_await bridge.upstream_socket().async_wait(tcp::socket::wait_write, no_throw);
    if (wait_error) co_return wait_error;
    ERR_clear_error();
  }
  co_return error_code{};
}

// Writes `bytes` to the page straight away as far as its socket takes them (no hand-off through
// the loop's queue), the rest once it takes more.
asio::awaitable<error_code> write_page(Bridge& bridge, std::string_view bytes) {
  error_code error;
  std::size_t written = bridge.page.write_some(asio::buffer(bytes), error);
  if (would_block(error)) error = {};
  if (!error && written < bytes.size()) {
    auto [rest_error, rest] = co_await asio::async_write(bridge.page, asio::buffer(bytes.substr(written)), no_throw);
    error = rest_error;
  }
  co_return error;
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

// The page's bytes to the upstream until the page ends sending, then the upstream's socket
// ends its sending half.
asio::awaitable<void> page_to_upstream(std::shared_ptr<Bridge> bridge) {
  Running running(bridge);
  Copying copying(bridge);
  std::array<char, COPY_BUFFER> buffer;
  for (;;) {
    auto [read_error, read] = co_await bridge->page.async_read_some(asio::buffer(buffer), no_throw);
    bridge->moved = Clock::now();
    if (read > 0) {
      auto writing = write_tls(*bridge, std::string_view(buffer.data(), read));
      if (auto write_error = co_await std::move(writing)) co_return bridge->fail(write_error);
      bridge->moved = Clock::now();
    }
    if (read_error == asio::error::eof) {
      error_code ignored;
      bridge->upstream_socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) co_return bridge->fail(read_error);
  }
}

// The upstream's bytes to the page until the upstream ends sending, then the page's socket ends
// its sending half. Each socket read may bring several records: all that they hold goes to the
// page in one write, a buffer at a time.
asio::awaitable<void> upstream_to_page(std::shared_ptr<Bridge> bridge, std::string early, error_code ended) {
  Running running(bridge);
  Copying copying(bridge);
  if (!early.empty()) {
    auto writing = write_page(*bridge, early);
    if (auto write_error = co_await std::move(writing)) co_return bridge->fail(write_error);
  }
  std::array<char, COPY_BUFFER> received;
  std::array<char, COPY_BUFFER> plaintext;
  SSL* ssl = bridge->tls.ssl;
  for (;;) {
    // Plaintext for as long as the session has it; then the socket.
    std::size_t have = 0;
    bool again = false;
    ERR_clear_error();  // once per turn on the loop, as in write_tls
    while (!ended && have < plaintext.size()) {
      errno = 0;
      int read = SSL_read(ssl, plaintext.data() + have, static_cast<int>(plaintext.size() - have));
      if (read > 0) {
        have += static_cast<std::size_t>(read);
        continue;
      }
      int kind = SSL_get_error(ssl, read);
      if (kind == SSL_ERROR_WANT_READ) break;
      if (kind == SSL_ERROR_WANT_WRITE) {
        // The session has something of its own to send and the socket is full.
        auto [wait_error] = co_await bridge->upstream_socket().async_wait(tcp::socket::wait_write, no_throw);
        ended = wait_error;
        again = true;
        break;
      }
      ended = tls_error(ssl, read);
      break;
    }
    if (have > 0) {
      auto writing = write_page(*bridge, std::string_view(plaintext.data(), have));
      if (auto write_error = co_await std::move(writing)) co_return bridge->fail(write_error);
      bridge->moved = Clock::now();
    }
    if (ended == asio::error::eof || ended == asio::ssl::error::stream_truncated) {
      error_code ignored;
      bridge->page.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ended) co_return bridge->fail(ended);
    if (again || have == plaintext.size() || SSL_pending(ssl) > 0) continue;  // more there already
    auto [read_error, read] = co_await bridge->upstream_socket().async_read_some(asio::buffer(received), no_throw);
    bridge->moved = Clock::now();
    if (read > 0) BIO_write(bridge->tls.incoming, received.data(), static_cast<int>(read));
    if (read_error == asio::error::eof) {
      BIO_set_mem_eof_return(bridge->tls.incoming, 0);  // what is left, then the end
    } else if (read_error) {
      co_return bridge->fail(read_error);
    }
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
  error_code ended = take_tls(*bridge, upstream_early);
  if (ended == asio::error::no_memory) {
    log::warn(PROXY_TARGET, "ws copy_bidirectional: {} ({})", ended.message(), kind_name(ended));
    co_return bridge->close();
  }
  // Three tasks of their own rather than one awaiting all three: no operation of theirs then
  // carries a cancellation slot (which costs every read and write), and all stay on this loop.
  auto up = page_to_upstream(bridge);
  auto down = upstream_to_page(bridge, std::move(upstream_early), ended);
  auto watching = watch_idle(bridge, idle_limit);
  auto executor = co_await asio::this_coro::executor;
  spawn(executor, std::move(up), PROXY_TARGET, "WebSocket bridge");
  spawn(executor, std::move(down), PROXY_TARGET, "WebSocket bridge");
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
