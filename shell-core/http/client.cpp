#include "shell-core/http/client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <tuple>

#include "connection_pool.hpp"
#include "response_body.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A pooled connection idle for less than this is used without first checking that the server
// has not closed it: the check costs a system call per request.
constexpr auto TRUSTED_IDLE = std::chrono::seconds(1);
// A redirect's own body is read away (to keep its connection) only up to this size.
constexpr std::size_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

using BodyPointer = std::unique_ptr<HttpResponse::Body>;

// Sends a streamed body after its head: as it comes, in chunks when it has no length.
asio::awaitable<std::expected<void, std::string>> send_streamed_body(Connection& connection, const RequestBody& body,
                                                                     const ExchangeDeadline& time_limit) {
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
    if (time_limit.passed()) co_return std::unexpected(std::string("operation timed out"));
    auto [error, written] = co_await write(
        connection, std::array<asio::const_buffer, 3>{asio::buffer(framing), asio::buffer(data), asio::buffer(after)});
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
  // The answer's state from the start: its timer holds the whole exchange to the deadline,
  // whichever connection it ends up on. Named first (g++ 12: see shell-core/base/runtime.hpp).
  auto executor = co_await asio::this_coro::executor;
  const auto& loop = asio::query(executor, asio::execution::context);
  auto answer = std::make_unique<HttpResponse::Body>();
  answer->client = shared;
  answer->head_only = method == "HEAD";
  answer->deadline = deadline;
  auto& connection = answer->connection;
  answer->time_limit.arm(executor, deadline, connection);
  for (;;) {
    connection.reset();
    while (auto pooled = shared->take(loop, target.pool_key)) {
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
      // The exchange's timer keeps the time from here on, not one per operation.
      connection->tcp().expires_never();
    }
    bool reused = connection->reused;

    write_head(connection->head, method, target, headers, cookie, body);
    boost::system::error_code write_error = beast::error::timeout;
    if (!answer->time_limit.passed()) {
      std::tie(write_error, std::ignore) = co_await write(
          *connection, std::array<asio::const_buffer, 2>{asio::buffer(connection->head),
                                                         asio::buffer(body.bytes.data(), body.bytes.size())});
    }
    bool timed_out = write_error == beast::error::timeout || Clock::now() >= deadline;
    if (write_error && reused && !timed_out) continue;
    if (write_error)
      co_return std::unexpected(
          send_error(url, timed_out ? "operation timed out" : write_error.message(), false, timed_out));
    if (body.streamed()) {
      // From here on the body is spent: nothing below sends the request again.
      reused = false;
      auto streamed = co_await send_streamed_body(*connection, body, answer->time_limit);
      if (!streamed) {
        timed_out = Clock::now() >= deadline;
        co_return std::unexpected(
            send_error(url, timed_out ? "operation timed out" : streamed.error(), false, timed_out));
      }
    }

    answer->parser.emplace(answer->head_only);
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

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(options))) {}

const std::shared_ptr<CookieJar>& HttpClient::jar() const { return shared_->options.jar; }

namespace {

// The helpers below keep their locals out of send_request's coroutine frame: a frame small
// enough for Asio's recycling of frames costs no allocation per request.

std::optional<HttpError> invalid_request(const HttpRequest& request) {
  if (!is_token(request.method)) return send_error(request.url, "invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return send_error(request.url, fmt::format("invalid HTTP header {}", name));
    }
  }
  return std::nullopt;
}

std::string hop_cookie(const CookieJar* jar, const HttpRequest& request) {
  if (jar == nullptr) return {};
  std::string cookie = jar->cookie_header(request.url);
  if (!cookie.empty()) cookie = merge_cookies(cookie, request.headers);
  return cookie;
}

// Where a redirect sends the request next; none when the answer is the caller's.
struct Redirect {
  std::optional<std::string> next;
  bool to_get = false;
};

// Keeps the answer's cookies and tells whether it is a redirect to follow.
Redirect take_answer(CookieJar* jar, const HttpRequest& request, const ResponseParser& parser, int max_redirects) {
  if (jar != nullptr) {
    for (const auto& [name, value] : parser.lines) {
      if (name == "set-cookie") jar->set_cookie(request.url, value);
    }
  }
  unsigned status = parser.status;
  const auto& method = request.method;
  Redirect redirect;
  redirect.to_get =
      (status == 303 && method != "GET" && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  // A streamed body is gone once sent: a redirect that would send it again goes to the caller.
  bool repeats_body = request.body_source && !redirect.to_get;
  auto location = find_header(parser.lines, "location");
  if (is_redirect(status) && location && max_redirects > 0 && !repeats_body) {
    redirect.next = resolve_location(request.url, *location);
  }
  return redirect;
}

// The request as it goes to the redirect's URL from `from`.
void follow(HttpRequest& request, const Target& from, Redirect redirect) {
  if (redirect.to_get) {
    request.method = "GET";
    request.body.clear();
    request.body_source = nullptr;
    remove_headers(request.headers, {"content-type", "content-encoding", "content-language", "content-location"});
  }
  auto next_target = parse_target(*redirect.next);
  if (next_target && (next_target->port != from.port || !beast::iequals(next_target->host, from.host))) {
    remove_headers(request.headers, {"authorization", "proxy-authorization", "cookie"});
  }
  request.url = std::move(*redirect.next);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<HttpClient::Shared> shared,
                                                                     HttpRequest request) {
  const auto& limit = shared->options.request_timeout;
  const auto deadline = limit ? Clock::now() + *limit : NO_DEADLINE;
  CookieJar* jar = shared->options.jar.get();
  const int max_redirects = request.max_redirects.value_or(shared->options.max_redirects);
  if (auto invalid = invalid_request(request)) co_return std::unexpected(std::move(*invalid));

  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(request.url);
    if (!target) co_return std::unexpected(send_error(request.url, target.error()));
    std::string cookie = hop_cookie(jar, request);
    RequestBody request_body{.bytes = request.body, .source = &request.body_source, .length = request.body_length};
    auto answer = co_await exchange(shared, *target, request.method, request.headers, cookie, request_body, deadline,
                                    request.url);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto redirect = take_answer(jar, request, *(*answer)->parser, max_redirects);
    if (!redirect.next) {
      unsigned status = (*answer)->parser->status;
      co_return HttpResponse(status, std::move(request.url), std::move(*answer));
    }
    if (redirects >= max_redirects) {
      co_return std::unexpected(HttpError{
          fmt::format("error following redirect for url ({}): too many redirects", url_for_errors(request.url)), false,
          false});
    }

    (*answer)->url = request.url;
    co_await drain(**answer);
    answer->reset();
    follow(request, *target, std::move(redirect));
  }
}

}  // namespace

// Not a coroutine itself, so that the task it gives holds the client's state, not `this`.
asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return send_request(shared_, std::move(request));
}

}  // namespace quillmore::shell_core
