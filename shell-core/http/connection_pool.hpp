#pragma once
// The client's connections: one upstream connection, plain or TLS, and the pool that keeps
// idle ones per event loop, scheme, host and port until they have been idle too long. A
// connection is only ever taken on the loop its socket belongs to: a request on one loop never
// waits for another loop's thread.

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shell-core/http/client.hpp"
#include "shell-core/http/message.hpp"
#include "shell-core/tls/tls_stream.hpp"

namespace quillmore::shell_core {

using Clock = std::chrono::steady_clock;
inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
// Bytes asked of the socket per read: large enough for bulk bodies, small enough per connection.
inline constexpr std::size_t READ_SIZE = 64 * 1024;
// A client without a time limit: its exchanges run until they end.
inline constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

inline void expire_at(boost::beast::tcp_stream& stream, Clock::time_point deadline) {
  if (deadline != NO_DEADLINE) stream.expires_at(deadline);
}

// One upstream connection, plain or TLS, with the bytes read past what was parsed.
struct Connection {
  template <typename Stream>
  Connection(Stream connected, std::string key) : stream(std::move(connected)), pool_key(std::move(key)) {}

  std::variant<boost::beast::tcp_stream, TlsStream> stream;
  std::string pool_key;
  boost::beast::flat_buffer buffer;
  std::string head;  // the request head being sent, kept for its capacity
  Clock::time_point idle_since;
  bool reused = false;

  boost::beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> boost::beast::tcp_stream& { return boost::beast::get_lowest_layer(s); }, stream);
  }

  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into) {
    return std::visit([into](auto& s) { return s.async_read_some(into, no_throw); }, stream);
  }

  template <typename Buffers>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(Buffers buffers) {
    return std::visit([buffers](auto& s) { return boost::asio::async_write(s, buffers, no_throw); }, stream);
  }

  // Bytes that have arrived and that nobody has read: in the socket, or decrypted already and
  // waiting in the TLS layer.
  bool has_unread_bytes() {
    boost::system::error_code ignored;
    if (tcp().socket().available(ignored) > 0) return true;
    auto* tls = std::get_if<TlsStream>(&stream);
    return tls != nullptr && SSL_pending(tls->native_handle()) > 0;
  }

  // An idle connection that the server closed, or that holds bytes nobody asked for, is
  // not worth a request.
  bool still_open() {
    char byte;
    ssize_t peeked = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct HttpClient::Shared {
  Shared(boost::asio::any_io_executor executor, HttpClientOptions given)
      : options(std::move(given)), sweep_timer(executor) {}

  HttpClientOptions options;
  std::once_flag default_tls_once;
  std::mutex mutex;
  using Idle = std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>>;
  std::unordered_map<const boost::asio::execution_context*, Idle> idle;  // per loop
  bool sweeping = false;
  // Last, so that it goes first: its pending wait ends before the connections close.
  boost::asio::steady_timer sweep_timer;

  const TlsConfig& tls() {
    std::call_once(default_tls_once, [this] {
      if (!options.tls) options.tls = ca_verified_tls_config();
    });
    return *options.tls;
  }

  // The most recently used idle connection of `loop` for `key` that is not past the idle limit.
  std::unique_ptr<Connection> take(const boost::asio::execution_context& loop, const std::string& key);
  // Back into the pool, unless the client keeps no idle connections.
  static void give_back(const std::shared_ptr<Shared>& self, std::unique_ptr<Connection> connection);

 private:
  // One timer per client closes idle connections when their time is up. Only the holder of
  // `sweeping` arms it, always while holding the client alive, so the client's end (which
  // destroys the timer) cancels any wait.
  static void arm_sweep(const std::shared_ptr<Shared>& self, Clock::duration after);
  static void sweep(const std::shared_ptr<Shared>& self);
};

// A new connection to the target, TLS for https, within the deadline.
boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(HttpClient::Shared& shared,
                                                                                      const Target& target,
                                                                                      Clock::time_point deadline,
                                                                                      std::string_view url);

}  // namespace quillmore::shell_core
