#pragma once
// Reading a page's requests from its connection: each head within its limit, each body piece
// within its pause, the whole body of a request that may be sent twice, and the watchdog that
// holds every read to its deadline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "head_arena.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {

using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body, HeadAllocator<char>>;

class PageReader {
 public:
  // `executor` is where the reads and the watchdog run, one after the other.
  PageReader(boost::asio::ip::tcp::socket& socket, boost::asio::any_io_executor executor, const ProxyLimits& limits);

  // Reads the next request head into `parser`, within the head limit; the error it ended with.
  boost::asio::awaitable<boost::system::error_code> read_head(RequestHeadParser& parser);

  // Whether a read ended because its deadline passed. Every read after it ends at once.
  bool timed_out() const { return timed_out_; }

  // The bytes read from the page and not yet parsed: what follows a WebSocket upgrade's head.
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Takes the request's parser over for reading its body.
  void start_body(RequestHeadParser&& parser);
  // Whether the request's body is read to its end (or it has none): only then does its
  // connection serve another request.
  bool body_done() const { return !body_parser_ || body_parser_->is_done(); }
  // The request is answered; its body parser goes.
  void end_request() { body_parser_.reset(); }

  // The next piece of the body into `into`: how many bytes, 0 at its end.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_body_piece(std::span<char> into);
  // The whole body; none when it is larger than `limit`.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_whole_body(std::size_t limit);

  // Runs until stop(), ending the pending read once its deadline has passed.
  boost::asio::awaitable<void> watch();
  void stop();

  boost::asio::any_io_executor executor() { return watchdog_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Setting a deadline is a plain store, so a request costs no timer of its own.
  void wait_for_page(Clock::duration limit) { read_deadline_ = Clock::now() + limit; }
  void page_answered() { read_deadline_ = Clock::time_point::max(); }

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer watchdog_;
  ProxyLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body, HeadAllocator<char>>> body_parser_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace quillmore::shell_core
