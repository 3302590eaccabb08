#include "shell-core/http_client.hpp"

#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "close_on_exec.hpp"
#include "shell-core/text.hpp"
#include "shell-core/tls_stream.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read: large enough for bulk bodies, small enough per connection.
constexpr std::size_t READ_SIZE = 64 * 1024;
// An answer head larger than this is refused.
constexpr std::uint32_t HEADER_LIMIT = 256 * 1024;
// A pooled connection idle for less than this is used without first checking that the server
// has not closed it: the check costs a system call per request.
constexpr auto TRUSTED_IDLE = std::chrono::seconds(1);
// A redirect's own body is read away (to keep its connection) only up to this size.
constexpr std::size_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view text) {
  constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           EXTRA.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Where one request goes, taken apart once per hop.
struct Target {
  bool https = false;
  std::string host;  // for resolving: decoded, IPv6 without brackets
  std::uint16_t port = 0;
  std::string authority;  // the Host header: host and port as the URL writes them
  std::string target;     // path and query
  std::string pool_key;   // scheme, host and port
};

// The port a URL names, 0 for none; none when it is not a number from 1 to 65535.
std::optional<std::uint16_t> port_of(const urls::url_view& url) {
  std::string_view port = url.port();
  if (port.empty()) return 0;
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Why a URL that parsed still names no server to connect to; none when it does.
std::optional<std::string> authority_problem(const urls::url_view& url) {
  if (url.host_address().empty()) return "empty host";
  if (!port_of(url)) return "invalid port number";
  return std::nullopt;
}

// The path and query of a request target, as the request line carries them.
std::string request_target(std::string_view encoded_target) {
  std::string target(encoded_target);
  if (target.empty() || target.front() != '/') target.insert(0, 1, '/');
  return target;
}

// The scheme and authority that begin `url` ("https://host:8443"), as written; empty when it
// has no "://". The authority ends where RFC 3986 ends it: at the first '/', '?' or '#'.
std::string_view origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

std::expected<Target, std::string> parse_whole_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
  Target target;
  if (parsed->scheme_id() == urls::scheme::https) {
    target.https = true;
  } else if (parsed->scheme_id() != urls::scheme::http) {
    return std::unexpected("URL scheme is not allowed");
  }
  if (auto problem = authority_problem(*parsed)) return std::unexpected(fmt::format("invalid URL: {}", *problem));
  target.host = parsed->host_address();
  target.authority = parsed->encoded_host();
  target.port = *port_of(*parsed);
  if (target.port != 0) {
    target.authority += ':';
    target.authority += parsed->port();
  } else {
    target.port = target.https ? 443 : 80;
  }
  target.target = request_target(parsed->encoded_target());
  target.pool_key = fmt::format("{}://{}:{}", target.https ? "https" : "http", target.authority, target.port);
  return target;
}

std::expected<Target, std::string> parse_target(std::string_view url) {
  // A client sends most requests to one server: what the last origin parsed on this thread
  // gave is kept, and a URL with the same origin only has its path and query parsed. Past
  // the origin, a valid URL is exactly a valid relative reference that does not begin with
  // "//" (which would read as an authority); anything else takes the whole parse.
  thread_local std::string last_origin;
  thread_local Target last;
  std::string_view origin = origin_of(url);
  std::string_view rest = url.substr(origin.size());
  if (!origin.empty() && origin == last_origin && !rest.starts_with("//")) {
    if (auto reference = urls::parse_relative_ref(rest)) {
      Target target = last;
      target.target = request_target(reference->encoded_target());
      return target;
    }
  }
  auto target = parse_whole_target(url);
  if (target && !origin.empty()) {
    last_origin = origin;
    last = *target;
  }
  return target;
}

// `location` taken relative to `base`; none when either does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto base_url = urls::parse_uri(base);
  auto reference = urls::parse_uri_reference(trim_blanks(location));
  if (!base_url || !reference) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

// The Cookie header of one hop: every pair from the jar, then the caller's own pairs whose
// names the jar does not have.
std::string merge_cookies(const std::string& jar_pairs, const HeaderList& headers) {
  auto names_in_jar = [&jar_pairs](std::string_view name) {
    std::string_view rest = jar_pairs;
    while (!rest.empty()) {
      auto end = rest.find(';');
      auto pair = trim_blanks(rest.substr(0, end));
      if (pair.substr(0, pair.find('=')) == name) return true;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
  };
  std::string merged = jar_pairs;
  for (const auto& [name, value] : headers) {
    if (!beast::iequals(name, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      auto pair = trim_blanks(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (pair.empty() || names_in_jar(trim_blanks(pair.substr(0, pair.find('='))))) continue;
      if (!merged.empty()) merged += "; ";
      merged += pair;
    }
  }
  return merged;
}

// The answer parser: the head goes into `headers` (names lower-cased, order and repeats
// kept), the body straight into the caller's buffer.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(bool head_only) {
    header_limit(HEADER_LIMIT);
    body_limit(boost::none);
    if (head_only) skip(true);
    headers.reserve(16);  // room for a usual answer's head without regrowing
  }

  unsigned status = 0;
  HeaderList headers;
  std::span<char> out;
  std::size_t written = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.emplace_back(ascii_lower(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& error) override { return take(body, error); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& error) override {
    return take(body, error);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& error) {
    std::size_t size = std::min(body.size(), out.size() - written);
    if (size == 0 && !body.empty()) {
      error = http::error::need_buffer;
      return 0;
    }
    std::memcpy(out.data() + written, body.data(), size);
    written += size;
    return size;
  }
};

// A client without a time limit: its exchanges run until they end.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

void expire_at(beast::tcp_stream& stream, Clock::time_point deadline) {
  if (deadline != NO_DEADLINE) stream.expires_at(deadline);
}

bool is_end_of_stream(const error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

// One upstream connection, plain or TLS, with the bytes read past what was parsed.
struct Connection {
  template <typename Stream>
  Connection(Stream connected, std::string key) : stream(std::move(connected)), pool_key(std::move(key)) {}

  std::variant<beast::tcp_stream, TlsStream> stream;
  std::string pool_key;
  beast::flat_buffer buffer;
  std::string head;  // the request head being sent, kept for its capacity
  Clock::time_point idle_since;
  bool reused = false;

  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    return std::visit([into](auto& s) { return s.async_read_some(into, no_throw); }, stream);
  }

  template <typename Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> write(Buffers buffers) {
    return std::visit([buffers](auto& s) { return asio::async_write(s, buffers, no_throw); }, stream);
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
  Shared(asio::any_io_executor executor, HttpClientOptions given)
      : options(std::move(given)), sweep_timer(std::move(executor)) {}

  HttpClientOptions options;
  std::once_flag default_tls_once;
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  bool sweeping = false;
  // Last, so that it goes first: its pending wait ends before the connections close.
  asio::steady_timer sweep_timer;

  const TlsConfig& tls() {
    std::call_once(default_tls_once, [this] {
      if (!options.tls) options.tls = ca_verified_tls_config();
    });
    return *options.tls;
  }

  // The most recently used idle connection for `key` that is not past the idle limit.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> expired;  // closed once the lock is released
    std::unique_ptr<Connection> found;
    auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto connection = std::move(list.back());
        list.pop_back();
        if (now - connection->idle_since < options.idle_timeout) {
          found = std::move(connection);
        } else {
          expired.push_back(std::move(connection));
        }
      }
    }
    return found;
  }

  static void give_back(const std::shared_ptr<Shared>& self, std::unique_ptr<Connection> connection) {
    if (self->options.idle_timeout <= Clock::duration::zero()) return;
    connection->tcp().expires_never();
    connection->idle_since = Clock::now();
    bool arm = false;
    {
      std::lock_guard lock(self->mutex);
      const std::string& key = connection->pool_key;
      self->idle[key].push_back(std::move(connection));
      arm = !std::exchange(self->sweeping, true);
    }
    if (arm) arm_sweep(self, self->options.idle_timeout);
  }

  // One timer per client closes idle connections when their time is up. Only the holder of
  // `sweeping` arms it, always while holding the client alive, so the client's end (which
  // destroys the timer) cancels any wait.
  static void arm_sweep(const std::shared_ptr<Shared>& self, Clock::duration after) {
    self->sweep_timer.expires_after(after);
    self->sweep_timer.async_wait([weak = std::weak_ptr<Shared>(self)](error_code error) {
      if (error) return;
      if (auto alive = weak.lock()) sweep(alive);
    });
  }

  static void sweep(const std::shared_ptr<Shared>& self) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::optional<Clock::duration> next;
    {
      std::lock_guard lock(self->mutex);
      auto now = Clock::now();
      for (auto& [key, list] : self->idle) {
        // Oldest first: connections are appended as they come back.
        auto kept = std::find_if(list.begin(), list.end(), [&](const auto& connection) {
          return now - connection->idle_since < self->options.idle_timeout;
        });
        std::move(list.begin(), kept, std::back_inserter(expired));
        list.erase(list.begin(), kept);
        if (!list.empty()) {
          auto wait = list.front()->idle_since + self->options.idle_timeout - now;
          next = next ? std::min(*next, wait) : wait;
        }
      }
      self->sweeping = next.has_value();
    }
    if (next) arm_sweep(self, *next);
  }
};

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
    failure = HttpError{fmt::format("{} for url ({}): {}", what, url, detail), false, timed_out};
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

      connection->tcp().expires_at(deadline);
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
};

namespace {

using BodyPointer = std::unique_ptr<HttpResponse::Body>;

HttpError send_error(std::string_view url, std::string_view detail, bool connect = false, bool timeout = false) {
  return HttpError{fmt::format("error sending request for url ({}): {}", url, detail), connect, timeout};
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(HttpClient::Shared& shared,
                                                                               const Target& target,
                                                                               Clock::time_point deadline,
                                                                               std::string_view url) {
  auto connect_error = [&](std::string_view detail) {
    bool timed_out = Clock::now() >= deadline;
    return send_error(url, fmt::format("connect: {}", timed_out ? "operation timed out" : detail), true, timed_out);
  };
  if (Clock::now() >= deadline) co_return std::unexpected(connect_error(""));
  if (target.https) {
    // Without a limit on the exchange, connecting still ends when the system gives up.
    auto limit = deadline == NO_DEADLINE ? Clock::duration(std::chrono::hours(24)) : deadline - Clock::now();
    auto stream = co_await connect_tls(target.host, target.port, shared.tls(), limit);
    if (!stream) co_return std::unexpected(connect_error(stream.error()));
    error_code ignored;
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::make_unique<Connection>(std::move(*stream), target.pool_key);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, std::to_string(target.port), no_throw);
  if (resolve_error) {
    co_return std::unexpected(connect_error(fmt::format("resolve {}: {}", target.host, resolve_error.message())));
  }
  beast::tcp_stream stream(executor);
  expire_at(stream, deadline);
  auto [error, endpoint] = co_await stream.async_connect(endpoints, no_throw);
  if (error) co_return std::unexpected(connect_error(error.message()));
  keep_from_children(stream.socket().native_handle());
  error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::make_unique<Connection>(std::move(stream), target.pool_key);
}

// What a request carries: bytes at hand, or a stream.
struct RequestBody {
  std::string_view bytes;
  const std::function<asio::awaitable<std::expected<std::size_t, std::string>>(std::span<char>)>* source = nullptr;
  std::optional<std::uint64_t> length;  // of the stream; none sends it in chunks

  bool streamed() const { return source != nullptr && *source; }
};

// The request head: exactly the caller's headers, the Host of the URL, the jar's cookie of
// this hop (when it has one) in place of the caller's, and the body's length.
void write_head(std::string& out, std::string_view method, const Target& target, const HeaderList& headers,
                std::string_view cookie, const RequestBody& body) {
  out.clear();
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  out += method;
  out += ' ';
  out += target.target;
  out += " HTTP/1.1\r\n";
  line("host", target.authority);
  bool cookie_sent = cookie.empty();
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
        beast::iequals(name, "transfer-encoding")) {
      continue;
    }
    if (!cookie.empty() && beast::iequals(name, "cookie")) {
      if (!cookie_sent) line("cookie", cookie);
      cookie_sent = true;
      continue;
    }
    line(name, value);
  }
  if (!cookie_sent) line("cookie", cookie);
  if (body.streamed()) {
    if (body.length) {
      out += "content-length: ";
      out += std::to_string(*body.length);
      out += "\r\n";
    } else {
      out += "transfer-encoding: chunked\r\n";
    }
  } else if (!body.bytes.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // Servers want a length on requests that usually carry a body, even an empty one.
    out += "content-length: ";
    out += std::to_string(body.bytes.size());
    out += "\r\n";
  }
  out += "\r\n";
}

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
    if (is_redirect(status) && location && shared->options.max_redirects > 0 && !repeats_body) {
      next = resolve_location(url, *location);
    }
    if (!next) co_return HttpResponse(status, std::move(url), std::move(parser.headers), std::move(*answer));
    if (redirects >= shared->options.max_redirects) {
      co_return std::unexpected(
          HttpError{fmt::format("error following redirect for url ({}): too many redirects", url), false, false});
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

// ---- the client of one remote server ----

std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client_with_identity(
    asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint, std::optional<std::pair<std::string, std::string>> identity,
    std::optional<std::chrono::steady_clock::duration> request_timeout) {
  auto jar = std::make_shared<CookieJar>();
  if (session_cookie) {
    std::string url = fmt::format("https://{}", host);
    auto parsed = urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
    if (auto problem = authority_problem(*parsed)) return std::unexpected(fmt::format("Invalid URL: {}", *problem));
    std::string cookie(*session_cookie);
    if (cookie.find(';') == std::string::npos) cookie += "; Path=/";
    jar->set_cookie(url, cookie);
  }

  HttpClientOptions options;
  options.jar = jar;
  options.idle_timeout = std::chrono::seconds(15);
  options.request_timeout = request_timeout;
  if (fingerprint && identity) {
    auto config = pinned_tls_config_with_identity(*fingerprint, identity->first, identity->second);
    if (!config) return std::unexpected(config.error());
    options.tls = std::move(*config);
  } else if (fingerprint) {
    auto config = pinned_tls_config(*fingerprint);
    if (!config) return std::unexpected(config.error());
    options.tls = std::move(*config);
  } else if (identity) {
    // Public CAs check the server; an identity that does not load is left out.
    if (auto config = ca_verified_tls_config_with_identity(identity->first, identity->second)) {
      options.tls = std::move(*config);
    }
  }
  return std::pair{HttpClient(std::move(executor), std::move(options)), std::move(jar)};
}

std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client(
    asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint) {
  return create_pinned_client_with_identity(std::move(executor), host, session_cookie, fingerprint, std::nullopt);
}

}  // namespace quillmore::shell_core
