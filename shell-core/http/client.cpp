#include "shell-core/http/client.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

#include "connection_pool.hpp"
#include "shell-core/base/splice_pipe.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// A pooled connection idle for less than this is used without first checking that the server
// has not closed it: the check costs a system call per request.
constexpr auto TRUSTED_IDLE = std::chrono::seconds(1);
// A redirect's own body is read away (to keep its connection) only up to this size.
constexpr std::size_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

bool is_end_of_stream(const error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

struct HttpResponse::Body {
  std::shared_ptr<HttpClient::Shared> client;
  std::unique_ptr<Connection> connection;
  std::optional<ResponseParser> parser;
  Clock::time_point deadline;
  std::string url;
  bool head_only = false;
  bool finished = false;
  std::optional<HttpError> failure;

  HttpError fail(std::string_view what, const error_code& error) {
    bool timed_out = error == beast::error::timeout || Clock::now() >= deadline;
    std::string detail = timed_out                 ? "operation timed out"
                         : is_end_of_stream(error) ? "connection closed before message completed"
                                                   : error.message();
    failure = HttpError{fmt::format("{} for url ({}): {}", what, url_for_errors(url), detail), false, timed_out};
    connection.reset();
    finished = true;
    return *failure;
  }

  // The whole answer has been parsed: its connection is pooled when keep-alive holds and
  // nothing was left over.
  void finish() {
    finished = true;
    bool reusable = parser->keep_alive() && parser->status != 101 && connection->buffer.size() == 0;
    if (reusable) {
      HttpClient::Shared::give_back(client, std::move(connection));
    } else {
      connection.reset();
    }
  }

  // Reads and parses until the final head (1xx answers are skipped). `received` tells
  // whether the server sent anything at all.
  asio::awaitable<error_code> read_head(bool& received) {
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
      expire_at(connection->tcp(), deadline);
      auto [error, size] = co_await connection->read_some(buffer.prepare(READ_SIZE));
      buffer.commit(size);
      if (size > 0) received = true;
      if (error) co_return error;
    }
  }

  asio::awaitable<std::expected<std::size_t, HttpError>> read_some(std::span<char> into) {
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

      expire_at(connection->tcp(), deadline);
      auto [error, size] = co_await connection->read_some(buffer.prepare(READ_SIZE));
      buffer.commit(size);
      if (error && is_end_of_stream(error) && buffer.size() == 0) {
        // The end of a body that runs until the connection closes; any other is cut short.
        error_code eof_error;
        parser->put_eof(eof_error);
        if (eof_error) co_return std::unexpected(fail("error reading response body", error));
        finished = true;
        connection.reset();
        co_return 0;
      }
      if (error) co_return std::unexpected(fail("error reading response body", error));
    }
  }

  // Bytes of a body of known length that the parser no longer sees, read straight into the
  // caller's buffer; the answer ends when none are left.
  std::optional<std::uint64_t> unparsed_left;

  // What is left of a body of known length whose remaining bytes are all still in the socket
  // (the connection's buffer holds none of them); none while the parser still has a part.
  std::optional<std::uint64_t> rest_in_socket() const {
    if (unparsed_left) return unparsed_left;
    if (connection->buffer.size() > 0 || !parser->is_header_done() || parser->is_done() || parser->chunked()) {
      return std::nullopt;
    }
    if (auto left = parser->content_length_remaining()) return *left;
    return std::nullopt;
  }

  asio::awaitable<std::expected<std::size_t, HttpError>> read_unparsed(std::span<char> into) {
    if (*unparsed_left == 0) {
      finish();
      co_return 0;
    }
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *unparsed_left));
    expire_at(connection->tcp(), deadline);
    auto [error, size] = co_await connection->read_some(asio::buffer(into.data(), wanted));
    *unparsed_left -= size;
    if (*unparsed_left == 0) {
      // Bytes already there past the body's end would be read as the next answer: such a
      // connection is not pooled.
      if (connection->has_unread_bytes()) {
        finished = true;
        connection.reset();
      } else {
        finish();
      }
    }
    if (size > 0) co_return size;
    co_return std::unexpected(fail("error reading response body", error ? error : asio::error::eof));
  }

  bool can_splice(std::uint64_t at_least) const {
    if (failure || finished || !connection || !std::holds_alternative<beast::tcp_stream>(connection->stream)) {
      return false;
    }
    auto left = rest_in_socket();
    return left && *left >= at_least;
  }

  asio::awaitable<std::expected<std::uint64_t, std::string>> splice_to(asio::ip::tcp::socket& sink, SplicePipe& pipe) {
    unparsed_left = rest_in_socket().value_or(0);
    auto& source = connection->tcp().socket();
    error_code ignored;
    source.native_non_blocking(true, ignored);
    sink.native_non_blocking(true, ignored);
    // One timer for the whole body: once the deadline has passed it ends a wait on the upstream.
    // It runs on this task's executor, so it never races the task for the socket.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto watched = std::make_shared<asio::ip::tcp::socket*>(&source);
    if (deadline != NO_DEADLINE) {
      timer.expires_at(deadline);
      timer.async_wait([watched](error_code error) {
        error_code ignored_too;
        if (!error && *watched) (*watched)->cancel(ignored_too);
      });
    }
    // Either side failing ends the answer; what the pipe holds is dropped with it.
    auto stop = [&](error_code error, bool upstream_side) -> std::unexpected<std::string> {
      *watched = nullptr;
      timer.cancel();
      pipe.close();
      if (upstream_side) return std::unexpected(fail("error reading response body", error).message);
      finished = true;
      connection.reset();
      return std::unexpected(error.message());
    };
    auto last_error = [] { return error_code(errno, boost::system::system_category()); };
    std::uint64_t moved = 0;
    while (*unparsed_left > 0) {
      if (Clock::now() >= deadline) co_return stop(beast::error::timeout, true);
      auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*unparsed_left, pipe.capacity()));
      ssize_t in = ::splice(source.native_handle(), nullptr, pipe.write_end(), nullptr, wanted,
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    *watched = nullptr;
    timer.cancel();
    // Bytes already there past the body's end would be read as the next answer: such a
    // connection is not pooled.
    if (connection->has_unread_bytes()) {
      finished = true;
      connection.reset();
    } else {
      finish();
    }
    co_return moved;
  }
};

namespace {

using BodyPointer = std::unique_ptr<HttpResponse::Body>;

// Sends a streamed body after its head: as it comes, in chunks when it has no length.
asio::awaitable<std::expected<void, std::string>> send_streamed_body(Connection& connection, const RequestBody& body,
                                                                     Clock::time_point deadline) {
  auto piece = std::make_unique<char[]>(READ_SIZE);
  std::uint64_t sent = 0;
  for (;;) {
    auto got = co_await (*body.source)(std::span<char>(piece.get(), READ_SIZE));
    if (!got) co_return std::unexpected(fmt::format("request body: {}", got.error()));
    sent += *got;
    if (body.length && sent > *body.length)
      co_return std::unexpected(std::string("request body: longer than its length"));
    char size_line[20];
    std::string_view framing;
    if (!body.length) {
      framing = *got == 0 ? std::string_view("0\r\n\r\n")
                          : std::string_view(size_line, fmt::format_to(size_line, "{:x}\r\n", *got) - size_line);
    }
    std::string_view data(piece.get(), *got);
    std::string_view after = !body.length && *got > 0 ? "\r\n" : "";
    expire_at(connection.tcp(), deadline);
    auto [error, written] = co_await connection.write(
        std::array<asio::const_buffer, 3>{asio::buffer(framing), asio::buffer(data), asio::buffer(after)});
    if (error) co_return std::unexpected(error == beast::error::timeout ? "operation timed out" : error.message());
    if (*got == 0) {
      if (body.length && sent != *body.length) co_return std::unexpected(std::string("request body: cut short"));
      co_return std::expected<void, std::string>{};
    }
  }
}

// One hop: a pooled or new connection, the request, the answer's head. A pooled connection
// that fails before the answer starts (the server closed it meanwhile) is replaced.
asio::awaitable<std::expected<BodyPointer, HttpError>> exchange(const std::shared_ptr<HttpClient::Shared>& shared,
                                                                const Target& target, std::string_view method,
                                                                const HeaderList& headers, std::string_view cookie,
                                                                const RequestBody& body, Clock::time_point deadline,
                                                                const std::string& url) {
  for (;;) {
    std::unique_ptr<Connection> connection;
    while (auto pooled = shared->take(target.pool_key)) {
      // A connection idle only briefly is taken on trust (a failure before the answer starts
      // is retried below); one idle longer is checked first, as servers close those. A
      // streamed body cannot be sent twice, so its connection is always checked.
      bool trusted = !body.streamed() && Clock::now() - pooled->idle_since < TRUSTED_IDLE;
      if (trusted || pooled->still_open()) {
        connection = std::move(pooled);
        connection->reused = true;
        break;
      }
    }
    if (!connection) {
      auto fresh = co_await connect(*shared, target, deadline, url);
      if (!fresh) co_return std::unexpected(fresh.error());
      connection = std::move(*fresh);
    }
    bool reused = connection->reused;

    write_head(connection->head, method, target, headers, cookie, body);
    expire_at(connection->tcp(), deadline);
    auto [write_error, written] = co_await connection->write(std::array<asio::const_buffer, 2>{
        asio::buffer(connection->head), asio::buffer(body.bytes.data(), body.bytes.size())});
    bool timed_out = write_error == beast::error::timeout || Clock::now() >= deadline;
    if (write_error && reused && !timed_out) continue;
    if (write_error)
      co_return std::unexpected(
          send_error(url, timed_out ? "operation timed out" : write_error.message(), false, timed_out));
    if (body.streamed()) {
      // From here on the body is spent: nothing below sends the request again.
      reused = false;
      auto streamed = co_await send_streamed_body(*connection, body, deadline);
      if (!streamed) {
        timed_out = Clock::now() >= deadline;
        co_return std::unexpected(
            send_error(url, timed_out ? "operation timed out" : streamed.error(), false, timed_out));
      }
    }

    auto answer = std::make_unique<HttpResponse::Body>();
    answer->client = shared;
    answer->connection = std::move(connection);
    answer->head_only = method == "HEAD";
    answer->parser.emplace(answer->head_only);
    answer->deadline = deadline;
    answer->url = url;
    bool received = false;
    auto read_error = co_await answer->read_head(received);
    if (read_error) {
      timed_out = read_error == beast::error::timeout || Clock::now() >= deadline;
      if (reused && !received && !timed_out) continue;
      std::string detail = timed_out                      ? "operation timed out"
                           : is_end_of_stream(read_error) ? "connection closed before message completed"
                                                          : read_error.message();
      co_return std::unexpected(send_error(url, detail, false, timed_out));
    }
    if (answer->parser->is_done()) answer->finish();
    co_return answer;
  }
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&](auto name) { return beast::iequals(header.first, name); });
  });
}

// Reads a small redirect body away so that its connection can be pooled; a larger one is
// dropped with its connection.
asio::awaitable<void> drain(HttpResponse::Body& body) {
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (!body.finished && drained < REDIRECT_DRAIN_LIMIT) {
    auto read = co_await body.read_some(scratch);
    if (!read || *read == 0) co_return;
    drained += *read;
  }
}

}  // namespace

// ---- HttpResponse ----

namespace {
asio::awaitable<std::expected<std::size_t, HttpError>> no_body() { co_return 0; }
}  // namespace

HttpResponse::HttpResponse(unsigned status, std::string final_url, HeaderList headers, std::unique_ptr<Body> body)
    : status_(status), final_url_(std::move(final_url)), headers_(std::move(headers)), body_(std::move(body)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

bool HttpResponse::body_ready() const {
  return !body_ || body_->finished || body_->failure || (body_->connection && body_->connection->buffer.size() > 0);
}

asio::awaitable<std::expected<std::size_t, HttpError>> HttpResponse::read_some(std::span<char> buffer) {
  // Handing on the body's own awaitable saves a coroutine frame per read.
  if (!body_) return no_body();
  return body_->read_some(buffer);
}

bool HttpResponse::can_splice(std::uint64_t at_least) const { return body_ && body_->can_splice(at_least); }

asio::awaitable<std::expected<std::uint64_t, std::string>> HttpResponse::splice_to(asio::ip::tcp::socket& sink,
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

// ---- HttpClient ----

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(options))) {}

const std::shared_ptr<CookieJar>& HttpClient::jar() const { return shared_->options.jar; }

namespace {

asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<HttpClient::Shared> shared,
                                                                     HttpRequest request) {
  const auto& limit = shared->options.request_timeout;
  const auto deadline = limit ? Clock::now() + *limit : NO_DEADLINE;
  const auto& jar = shared->options.jar;
  std::string url = std::move(request.url);
  std::string method = std::move(request.method);
  HeaderList headers = std::move(request.headers);
  std::string body = std::move(request.body);
  auto source = std::move(request.body_source);
  const auto length = request.body_length;
  const int max_redirects = request.max_redirects.value_or(shared->options.max_redirects);

  if (!is_token(method)) co_return std::unexpected(send_error(url, "invalid HTTP method"));
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_field_value(value)) {
      co_return std::unexpected(send_error(url, fmt::format("invalid HTTP header {}", name)));
    }
  }

  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(send_error(url, target.error()));
    std::string cookie = jar ? jar->cookie_header(url) : std::string();
    if (!cookie.empty()) cookie = merge_cookies(cookie, headers);

    RequestBody request_body{.bytes = body, .source = &source, .length = length};
    auto answer = co_await exchange(shared, *target, method, headers, cookie, request_body, deadline, url);
    if (!answer) co_return std::unexpected(answer.error());
    auto& parser = *(*answer)->parser;
    if (jar) {
      for (const auto& [name, value] : parser.headers) {
        if (name == "set-cookie") jar->set_cookie(url, value);
      }
    }

    unsigned status = parser.status;
    auto location = find_header(parser.headers, "location");
    std::optional<std::string> next;
    bool to_get = (status == 303 && method != "GET" && method != "HEAD") ||
                  ((status == 301 || status == 302) && method == "POST");
    // A streamed body is gone once sent: a redirect that would send it again goes to the caller.
    bool repeats_body = source && !to_get;
    if (is_redirect(status) && location && max_redirects > 0 && !repeats_body) {
      next = resolve_location(url, *location);
    }
    if (!next) co_return HttpResponse(status, std::move(url), std::move(parser.headers), std::move(*answer));
    if (redirects >= max_redirects) {
      co_return std::unexpected(HttpError{
          fmt::format("error following redirect for url ({}): too many redirects", url_for_errors(url)), false, false});
    }

    co_await drain(**answer);
    answer->reset();
    if (to_get) {
      method = "GET";
      body.clear();
      source = nullptr;
      remove_headers(headers, {"content-type", "content-encoding", "content-language", "content-location"});
    }
    auto next_target = parse_target(*next);
    if (next_target && (next_target->port != target->port || !beast::iequals(next_target->host, target->host))) {
      remove_headers(headers, {"authorization", "proxy-authorization", "cookie"});
    }
    url = std::move(*next);
  }
}

}  // namespace

// Not a coroutine itself, so that the task it gives holds the client's state, not `this`.
asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return send_request(shared_, std::move(request));
}

}  // namespace quillmore::shell_core
