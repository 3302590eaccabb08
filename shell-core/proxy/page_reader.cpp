#include "page_reader.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// The connection's buffer reads no more than it can hold: room for large pieces of a body.
constexpr std::size_t BODY_BUFFER_BYTES = 64 * 1024;
constexpr std::size_t HEAD_LIMIT_BYTES = 64 * 1024;

}  // namespace

PageReader::PageReader(asio::ip::tcp::socket& socket, asio::any_io_executor executor, const ProxyLimits& limits)
    : socket_(socket), watchdog_(executor), limits_(limits) {}

asio::awaitable<boost::system::error_code> PageReader::read_head(RequestHeadParser& parser) {
  parser.header_limit(HEAD_LIMIT_BYTES);
  // Any length is welcome: bodies stream through (the head parser checks the length too).
  parser.body_limit(boost::none);
  wait_for_page(limits_.request_head);
  auto [error, size] = co_await http::async_read_header(socket_, buffer_, parser, no_throw);
  page_answered();
  co_return error;
}

void PageReader::start_body(RequestHeadParser&& parser) {
  body_parser_.emplace(std::move(parser));
  body_parser_->body_limit(boost::none);
  buffer_.reserve(BODY_BUFFER_BYTES);
}

asio::awaitable<std::expected<std::size_t, std::string>> PageReader::read_body_piece(std::span<char> into) {
  auto& parser = *body_parser_;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = into.data();
    body.size = into.size();
    wait_for_page(limits_.body_pause);
    auto [error, read] = co_await http::async_read_some(socket_, buffer_, parser, no_throw);
    page_answered();
    if (error == http::error::need_buffer) error = {};
    if (error) {
      if (timed_out_) co_return std::unexpected(std::string("the page stopped sending its request body"));
      co_return std::unexpected(error.message());
    }
    std::size_t got = into.size() - parser.get().body().size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> PageReader::read_whole_body(std::size_t limit) {
  std::string body;
  std::array<char, 16384> piece;
  for (;;) {
    auto got = co_await read_body_piece(piece);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::optional<std::string>(std::move(body));
    if (body.size() + *got > limit) co_return std::optional<std::string>{};
    body.append(piece.data(), *got);
  }
}

// The watchdog sleeps until the pending read's deadline (or, with none pending, for a while)
// and cancels the read once it has passed.
asio::awaitable<void> PageReader::watch() {
  while (!finished_) {
    auto now = Clock::now();
    if (read_deadline_ <= now) {
      // The pending read ends, and so does every read after it: a cancel alone is lost when it
      // falls between two reads of a composed read (a head that trickles in), which would then
      // wait on with no deadline. The socket stays open for an answer that says why.
      timed_out_ = true;
      boost::system::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
      socket_.cancel(ignored);
      co_return;
    }
    watchdog_.expires_at(read_deadline_ == Clock::time_point::max() ? now + limits_.request_head : read_deadline_);
    co_await watchdog_.async_wait(no_throw);
  }
}

void PageReader::stop() {
  finished_ = true;
  watchdog_.cancel();
}

}  // namespace quillmore::shell_core
