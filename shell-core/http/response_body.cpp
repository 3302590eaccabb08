#include "response_body.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>

#include "shell-core/base/splice_pipe.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

bool is_end_of_stream(const error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

std::optional<std::string_view> find_header(std::span<const HeaderLine> lines, std::string_view name) {
  for (const auto& [key, value] : lines) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

ExchangeDeadline::~ExchangeDeadline() { stop(); }

void ExchangeDeadline::stop() {
  if (watch_) watch_->slot = nullptr;
  timer_.reset();
}

void ExchangeDeadline::arm(const asio::any_io_executor& executor, Clock::time_point deadline,
                           std::unique_ptr<Connection>& slot) {
  if (deadline == NO_DEADLINE) return;
  watch_ = std::make_shared<Watch>(Watch{&slot});
  timer_.emplace(executor, deadline);
  timer_->async_wait([watch = watch_](error_code error) {
    if (error) return;
    watch->passed = true;
    if (watch->slot != nullptr && *watch->slot) {
      error_code ignored;
      (*watch->slot)->tcp().socket().cancel(ignored);
    }
  });
}

HttpError HttpResponse::Body::fail(std::string_view what, const error_code& error) {
  bool timed_out = error == beast::error::timeout || Clock::now() >= deadline;
  std::string detail = timed_out                 ? "operation timed out"
                       : is_end_of_stream(error) ? "connection closed before message completed"
                                                 : error.message();
  failure = HttpError{fmt::format("{} for url ({}): {}", what, url_for_errors(url), detail), false, timed_out};
  connection.reset();
  time_limit.stop();
  finished = true;
  return *failure;
}

void HttpResponse::Body::finish() {
  finished = true;
  time_limit.stop();
  bool reusable = parser->keep_alive() && parser->status != 101 && connection->buffer.size() == 0;
  if (reusable) {
    HttpClient::Shared::give_back(client, std::move(connection));
  } else {
    connection.reset();
  }
}

void HttpResponse::Body::finish_unparsed() {
  if (connection->has_unread_bytes()) {
    finished = true;
    connection.reset();
    time_limit.stop();
  } else {
    finish();
  }
}

asio::awaitable<error_code> HttpResponse::Body::read_head(bool& received) {
  auto& buffer = connection->buffer;
  for (;;) {
    while (buffer.size() > 0 && !parser->is_header_done()) {
      error_code error;
      std::size_t parsed = parser->put(buffer.data(), error);
      buffer.consume(parsed);
      if (error == http::error::need_more || (!error && parsed == 0)) break;
      if (error) co_return error;
    }
    if (parser->is_header_done()) {
      bool informational = parser->status >= 100 && parser->status < 200 && parser->status != 101;
      if (!informational) co_return error_code{};
      parser.emplace(head_only);
      continue;
    }
    if (time_limit.passed()) co_return beast::error::timeout;
    auto [error, size] = co_await shell_core::read_some(*connection, buffer.prepare(READ_SIZE));
    buffer.commit(size);
    if (size > 0) received = true;
    if (error) co_return error;
  }
}

asio::awaitable<std::expected<std::size_t, HttpError>> HttpResponse::Body::read_some(std::span<char> into) {
  if (failure) co_return std::unexpected(*failure);
  if (finished || into.empty()) co_return 0;
  if (Clock::now() >= deadline) co_return std::unexpected(fail("error reading response body", beast::error::timeout));
  // Once the connection's buffer is used up, the rest of a body of known length goes
  // straight from the socket to the caller: through the parser it would only be copied.
  unparsed_left = rest_in_socket();
  if (unparsed_left) co_return co_await read_unparsed(into);
  parser->out = into;
  parser->written = 0;
  auto& buffer = connection->buffer;
  for (;;) {
    while (buffer.size() > 0 && !parser->is_done() && parser->written < into.size()) {
      error_code error;
      std::size_t parsed = parser->put(buffer.data(), error);
      buffer.consume(parsed);
      if (error == http::error::need_more || (!error && parsed == 0)) break;
      if (error) co_return std::unexpected(fail("error decoding response body", error));
    }
    if (parser->is_done()) {
      finish();
      co_return parser->written;
    }
    if (parser->written > 0) co_return parser->written;

    if (time_limit.passed()) co_return std::unexpected(fail("error reading response body", beast::error::timeout));
    auto [error, size] = co_await shell_core::read_some(*connection, buffer.prepare(READ_SIZE));
    buffer.commit(size);
    if (error && is_end_of_stream(error) && buffer.size() == 0) {
      // The end of a body that runs until the connection closes; any other is cut short.
      error_code eof_error;
      parser->put_eof(eof_error);
      if (eof_error) co_return std::unexpected(fail("error reading response body", error));
      finished = true;
      connection.reset();
      time_limit.stop();
      co_return 0;
    }
    if (error) co_return std::unexpected(fail("error reading response body", error));
  }
}

std::optional<std::uint64_t> HttpResponse::Body::rest_in_socket() const {
  if (unparsed_left) return unparsed_left;
  if (connection->buffer.size() > 0 || !parser->is_header_done() || parser->is_done() || parser->chunked()) {
    return std::nullopt;
  }
  if (auto left = parser->content_length_remaining()) return *left;
  return std::nullopt;
}

asio::awaitable<std::expected<std::size_t, HttpError>> HttpResponse::Body::read_unparsed(std::span<char> into) {
  if (*unparsed_left == 0) {
    finish();
    co_return 0;
  }
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *unparsed_left));
  if (time_limit.passed()) co_return std::unexpected(fail("error reading response body", beast::error::timeout));
  auto [error, size] = co_await shell_core::read_some(*connection, asio::buffer(into.data(), wanted));
  *unparsed_left -= size;
  if (*unparsed_left == 0) finish_unparsed();
  if (size > 0) co_return size;
  co_return std::unexpected(fail("error reading response body", error ? error : asio::error::eof));
}

bool HttpResponse::Body::can_splice(std::uint64_t at_least) const {
  if (failure || finished || !connection || !std::holds_alternative<beast::tcp_stream>(connection->stream)) {
    return false;
  }
  auto left = rest_in_socket();
  return left && *left >= at_least;
}

asio::awaitable<std::expected<std::uint64_t, HttpError>> HttpResponse::Body::splice_to(asio::ip::tcp::socket& sink,
                                                                                       SplicePipe& pipe) {
  unparsed_left = rest_in_socket().value_or(0);
  auto& source = connection->tcp().socket();
  error_code ignored;
  source.native_non_blocking(true, ignored);
  sink.native_non_blocking(true, ignored);
  // The exchange's timer ends a wait on the upstream once the deadline has passed.
  // Either side failing ends the answer; what the pipe holds is dropped with it. Only the
  // upstream's side can run out of time: the sink's failure is never a time-out.
  auto stop = [&](error_code error, bool upstream_side) -> std::unexpected<HttpError> {
    pipe.close();
    if (upstream_side) return std::unexpected(fail("error reading response body", error));
    finished = true;
    connection.reset();
    time_limit.stop();
    return std::unexpected(HttpError{error.message(), false, false});
  };
  auto last_error = [] { return error_code(errno, boost::system::system_category()); };
  std::uint64_t moved = 0;
  while (*unparsed_left > 0) {
    if (Clock::now() >= deadline) co_return stop(beast::error::timeout, true);
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*unparsed_left, pipe.capacity()));
    ssize_t in =
        ::splice(source.native_handle(), nullptr, pipe.write_end(), nullptr, wanted, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto [error] = co_await source.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (error) co_return stop(Clock::now() >= deadline ? error_code(beast::error::timeout) : error, true);
      continue;
    }
    if (in <= 0) co_return stop(in == 0 ? error_code(asio::error::eof) : last_error(), true);
    *unparsed_left -= static_cast<std::uint64_t>(in);
    // The pipe is emptied into the sink before more is taken in.
    for (auto in_pipe = static_cast<std::size_t>(in); in_pipe > 0;) {
      unsigned more = *unparsed_left > 0 ? SPLICE_F_MORE : 0;
      ssize_t out = ::splice(pipe.read_end(), nullptr, sink.native_handle(), nullptr, in_pipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
      if (out < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [error] = co_await sink.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (error) co_return stop(error, false);
        continue;
      }
      if (out <= 0) co_return stop(out == 0 ? error_code(asio::error::broken_pipe) : last_error(), false);
      in_pipe -= static_cast<std::size_t>(out);
      moved += static_cast<std::uint64_t>(out);
    }
  }
  finish_unparsed();
  co_return moved;
}

// ---- HttpResponse ----

namespace {
asio::awaitable<std::expected<std::size_t, HttpError>> no_body() { co_return 0; }
}  // namespace

HttpResponse::HttpResponse(unsigned status, std::string final_url, HeaderList headers, std::unique_ptr<Body> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {
  (body_ ? body_->url : final_url_) = std::move(final_url);
  lines_.reserve(headers_->size());
  for (const auto& [name, value] : *headers_) lines_.push_back({name, value});
}
HttpResponse::HttpResponse(unsigned status, std::string final_url, std::unique_ptr<Body> body)
    : status_(status), lines_(std::move(body->parser->lines)), body_(std::move(body)) {
  body_->url = std::move(final_url);
}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() {
  body_.reset();
  ResponseParser::give_back_lines(std::move(lines_));
}

const std::string& HttpResponse::final_url() const { return body_ ? body_->url : final_url_; }

const HeaderList& HttpResponse::headers() const {
  if (!headers_) {
    headers_.emplace();
    headers_->reserve(lines_.size());
    for (const auto& [name, value] : lines_) headers_->emplace_back(name, value);
  }
  return *headers_;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(lines_, name); }

bool HttpResponse::body_ready() const {
  return !body_ || body_->finished || body_->failure || (body_->connection && body_->connection->buffer.size() > 0);
}

asio::awaitable<std::expected<std::size_t, HttpError>> HttpResponse::read_some(std::span<char> buffer) {
  // Handing on the body's own awaitable saves a coroutine frame per read.
  if (!body_) return no_body();
  return body_->read_some(buffer);
}

bool HttpResponse::can_splice(std::uint64_t at_least) const { return body_ && body_->can_splice(at_least); }

asio::awaitable<std::expected<std::uint64_t, HttpError>> HttpResponse::splice_to(asio::ip::tcp::socket& sink,
                                                                                 SplicePipe& pipe) {
  return body_->splice_to(sink, pipe);
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_all() {
  std::string whole;
  std::size_t used = 0;
  for (;;) {
    if (whole.size() - used < 4096) whole.resize(std::max<std::size_t>(whole.size() * 2, 16384));
    auto read = co_await read_some(std::span<char>(whole.data() + used, whole.size() - used));
    if (!read) co_return std::unexpected(read.error());
    if (*read == 0) break;
    used += *read;
  }
  whole.resize(used);
  co_return whole;
}

}  // namespace quillmore::shell_core
