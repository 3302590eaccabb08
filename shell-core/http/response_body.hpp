#pragma once
// The body of one answer, after its head: read through the parser, straight from the socket
// once the parser has no more part in it, or spliced within the kernel; its connection goes
// back to the pool when the answer ended whole and nothing was left over. Its members come to
// about 200 lines (response_body.cpp): reading and splicing share the parser's state, the
// body's deadline and the answer's end, so they stay one class.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "connection_pool.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {

// The end of a connection, with or without the TLS layer's close.
bool is_end_of_stream(const boost::system::error_code& error);

// The first value of `name` in `headers`, compared without regard to case.
std::optional<std::string_view> find_header(std::span<const HeaderLine> lines, std::string_view name);

// Reads and writes on a connection. A plain one goes straight to its socket, past the stream's
// timeout machinery: the exchange's own deadline (below) keeps its time.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    Connection& connection, boost::asio::mutable_buffer into) {
  if (auto* plain = std::get_if<boost::beast::tcp_stream>(&connection.stream)) {
    return plain->socket().async_read_some(into, no_throw);
  }
  return connection.read_some(into);
}

template <typename Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(Connection& connection,
                                                                                 const Buffers& buffers) {
  if (auto* plain = std::get_if<boost::beast::tcp_stream>(&connection.stream)) {
    return boost::asio::async_write(plain->socket(), buffers, no_throw);
  }
  return connection.write(buffers);
}

// The request's time limit over the connection of one exchange, body included: one timer for
// the whole exchange in place of one per read and write. When time runs out it cancels what
// waits on the connection the slot then holds, and operations check passed() before they start.
// The timer runs on the exchange's executor, so it never races the exchange for the socket.
class ExchangeDeadline {
 public:
  ExchangeDeadline() = default;
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  ~ExchangeDeadline();

  // Starts the timer, unless `deadline` is none; `slot` must outlive this object.
  void arm(const boost::asio::any_io_executor& executor, Clock::time_point deadline, std::unique_ptr<Connection>& slot);
  bool passed() const { return watch_ && watch_->passed; }
  // The answer has let go of its connection: the timer goes, so that nothing waits for it.
  void stop();

 private:
  struct Watch {
    std::unique_ptr<Connection>* slot;
    bool passed = false;
  };
  std::shared_ptr<Watch> watch_;
  std::optional<boost::asio::steady_timer> timer_;
};

struct HttpResponse::Body {
  std::shared_ptr<HttpClient::Shared> client;
  std::unique_ptr<Connection> connection;
  std::optional<ResponseParser> parser;
  Clock::time_point deadline;
  std::string url;  // of this hop, for the errors of its body
  bool head_only = false;
  bool finished = false;
  std::optional<HttpError> failure;
  // Bytes of a body of known length that the parser no longer sees, read straight into the
  // caller's buffer; the answer ends when none are left.
  std::optional<std::uint64_t> unparsed_left;
  // Last, so that it lets go of `connection` first.
  ExchangeDeadline time_limit;

  // Ends the answer with `what` failed: the connection goes, and every later read gives this.
  HttpError fail(std::string_view what, const boost::system::error_code& error);
  // The whole answer has been parsed: its connection is pooled when keep-alive holds and
  // nothing was left over.
  void finish();

  // Reads and parses until the final head (1xx answers are skipped). `received` tells
  // whether the server sent anything at all.
  boost::asio::awaitable<boost::system::error_code> read_head(bool& received);
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_some(std::span<char> into);

  bool can_splice(std::uint64_t at_least) const;
  boost::asio::awaitable<std::expected<std::uint64_t, HttpError>> splice_to(boost::asio::ip::tcp::socket& sink,
                                                                            SplicePipe& pipe);

 private:
  // What is left of a body of known length whose remaining bytes are all still in the socket
  // (the connection's buffer holds none of them); none while the parser still has a part.
  std::optional<std::uint64_t> rest_in_socket() const;
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_unparsed(std::span<char> into);
  // After the last byte of a body read past the parser: bytes already there past the body's
  // end would be read as the next answer, so such a connection is not pooled.
  void finish_unparsed();
};

}  // namespace quillmore::shell_core
