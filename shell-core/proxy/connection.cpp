#include "connection.hpp"

#include <fmt/core.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <tuple>

#include "key.hpp"
#include "request.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/splice_pipe.hpp"
#include "shell-core/http/header_policy.hpp"
#include "shell-core/proxy/peer.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "websocket.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t RELAY_BUFFER_BYTES = 64 * 1024;
// A body of at least this much still to come from a plain upstream moves socket to socket
// inside the kernel; a smaller one is cheaper to copy than to pass through a pipe.
constexpr std::uint64_t SPLICE_AT_LEAST = 64 * 1024;
// A request that a sign-in may send twice keeps its body in memory, up to this size; every
// other body streams through.
constexpr std::size_t MAX_REPEATABLE_BODY = 1024 * 1024;
constexpr std::string_view SIGN_OUT_PATH = "/__quillmore_logout";
constexpr std::string_view SESSION_EXPIRED_PAGE =
    "<html><body>Session expired. Returning to server list...</body></html>";

// How long the check of an upstream that went away in the middle of an exchange waits for a
// connection.
constexpr auto REACH_LIMIT = std::chrono::seconds(5);

// An exchange that failed after its connection was made (the upstream closed or reset it
// before the answer was whole) may have lost its upstream with it: a companion that died with
// requests in flight. The upstream is reported down when a new connection is refused as well;
// otherwise only the page's next request would tell, and a page that makes none would show
// its failure for good.
asio::awaitable<void> report_if_gone(std::shared_ptr<const ProxyState> state) {
  if (!state->hooks.on_upstream_down) co_return;
  std::string host = state->upstream_host;
  std::string port = state->plain_http ? "80" : "443";
  if (auto address = split_host_port(state->upstream_host)) {
    host = std::move(address->first);
    port = std::move(address->second);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!state->plain_http) {
    // A remote server is asked the way its connections go: through the system's proxy, if any.
    unsigned number = 0;
    auto [end, invalid] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || invalid != std::errc() || end != port.data() + port.size() || number > 65535) {
      co_return fire(state->hooks.on_upstream_down);
    }
    auto connecting = connect_remote(host, static_cast<std::uint16_t>(number), REACH_LIMIT);
    auto reached = co_await std::move(connecting);
    if (!reached && reached.error().kind != TlsConnectError::Kind::timeout) fire(state->hooks.on_upstream_down);
    co_return;
  }
  // The companion, on loopback: always straight to it.
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, no_throw);
  if (resolve_error) co_return fire(state->hooks.on_upstream_down);
  beast::tcp_stream probe(executor);
  probe.expires_after(REACH_LIMIT);
  auto [error, reached] = co_await probe.async_connect(endpoints, no_throw);
  // A connection that takes longer than that says nothing either way.
  if (error && error != beast::error::timeout) fire(state->hooks.on_upstream_down);
}

// The upstream's answer head as the page gets it: a redirect's Location at the upstream's own
// address names the proxy instead.
class AnswerHeadSink final : public HeadSink {
 public:
  AnswerHeadSink(std::string& head, std::string_view upstream_base, std::string_view own_authority)
      : HeadSink(head, HeaderNames::as_given), upstream_base_(upstream_base), own_authority_(own_authority) {}

  void add(std::string_view name, std::string_view value) override {
    if (beast::iequals(name, "location"))
      return HeadSink::add(name, page_location(value, upstream_base_, own_authority_));
    HeadSink::add(name, value);
  }

 private:
  std::string_view upstream_base_;
  std::string_view own_authority_;
};

// What became of one exchange on the page's connection.
struct Outcome {
  bool keep_alive = false;
  std::optional<std::string> error;  // the connection broke
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `strand` is where the connection's task and its watchdog run, one after the other.
  Connection(tcp::socket socket, std::shared_ptr<const ProxyState> state, asio::any_io_executor strand)
      : socket_(std::move(socket)), watchdog_(strand), state_(std::move(state)), own_(state_->port) {}

  // The peer check on `peer_checks`, then the page's requests.
  asio::awaitable<void> serve(asio::thread_pool& peer_checks) {
    boost::system::error_code ignored;
    auto peer = socket_.remote_endpoint(ignored);
    // The socket table is asked about 127.0.0.1 peers; any other loopback address (all of
    // 127/8 reaches this listener) could not be told apart, so it is not served at all.
    bool allowed = false;
    if (!ignored && peer.address() == asio::ip::make_address_v4("127.0.0.1")) {
      try {
        allowed = co_await run_blocking(
            peer_checks, [peer_port = peer.port(), port = state_->port] { return peer::same_user(peer_port, port); });
      } catch (const std::exception& error) {
        say(fmt::format("Proxy peer check failed: {}\n", error.what()));
      }
    }
    if (!allowed) {
      socket_.close(ignored);
      co_return;
    }
    co_await serve_requests();
  }

  // One request after another until the connection ends.
  asio::awaitable<void> serve_requests() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // The executor is named first: g++ 12 copies temporaries that share a full expression with
    // a co_await bit by bit, and the watchdog's reference would be released twice.
    auto strand = co_await asio::this_coro::executor;
    spawn(
        strand, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->watch(); }, PROXY_TARGET,
        "proxy connection watchdog");

    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(64 * 1024);
      // Any length is welcome: bodies stream through (the head parser checks the length too).
      parser.body_limit(boost::none);
      wait_for_page(state_->limits.request_head);
      auto [error, size] = co_await http::async_read_header(socket_, buffer_, parser, no_throw);
      page_answered();
      head_request_ = parser.get().method() == http::verb::head;
      // A body whose end is in doubt could be read as the start of another request: the page
      // is told why, and its connection ends.
      if (auto refused = refused_framing(parser.get(), error)) {
        say(fmt::format("Proxy refused a request: {}\n", refused->reason));
        co_await respond(refused->status, "text/plain", refused->reason, false);
        break;
      }
      if (error) {
        if (timed_out_) {
          // An idle connection closes quietly; a head that never completed is worth a line.
          if (parser.got_some() || buffer_.size() > 0) {
            say(fmt::format("Proxy connection error: the request head took longer than {:g} s\n",
                            std::chrono::duration<double>(state_->limits.request_head).count()));
          }
        } else if (error != http::error::end_of_stream && error != asio::error::eof &&
                   error != asio::error::connection_reset) {
          say(fmt::format("Proxy connection error: {}\n", error.message()));
        }
        break;
      }
      Outcome outcome = co_await handle_request(parser);
      body_parser_.reset();
      if (outcome.error) {
        say(fmt::format("Proxy connection error: {}\n", *outcome.error));
        break;
      }
      if (!outcome.keep_alive) break;
    }
    finished_ = true;
    watchdog_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // Every read from the page has a deadline. The watchdog sleeps until the pending read's
  // deadline (or, with none pending, for a while) and cancels the read once it has passed;
  // setting a deadline is a plain store, so a request costs no timer of its own.
  void wait_for_page(Clock::duration limit) { read_deadline_ = Clock::now() + limit; }
  void page_answered() { read_deadline_ = Clock::time_point::max(); }

  asio::awaitable<void> watch() {
    while (!finished_) {
      auto now = Clock::now();
      if (read_deadline_ <= now) {
        // The pending read ends, and so does every read after it: a cancel alone is lost when it
        // falls between two reads of a composed read (a head that trickles in), which would then
        // wait on with no deadline. The socket stays open for an answer that says why.
        timed_out_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_receive, ignored);
        socket_.cancel(ignored);
        co_return;
      }
      watchdog_.expires_at(read_deadline_ == Clock::time_point::max() ? now + state_->limits.request_head
                                                                      : read_deadline_);
      co_await watchdog_.async_wait(no_throw);
    }
  }

  asio::awaitable<Outcome> handle_request(http::request_parser<http::empty_body>& parser) {
    const RequestHead& head = parser.get();
    if (auto reason = foreign_request(head, own_)) {
      co_return co_await answer(parser, http::status::forbidden, "text/plain", *reason);
    }
    auto target = origin_target(head.target(), own_);
    if (!target) {
      co_return co_await answer(parser, http::status::bad_request, "text/plain", "request target must be a path");
    }
    if (auto entry = entry_location(*target, state_->key)) co_return co_await enter(parser, *entry);
    bool admitted = false;
    for (const auto& field : head) {
      if (field.name() == http::field::cookie)
        admitted = admitted || has_key_cookie(field.value(), state_->key_cookie_name, state_->key);
    }
    if (!admitted) {
      co_return co_await answer(parser, http::status::forbidden, "text/plain", "missing or invalid proxy key");
    }
    // Every page in the window sends the cookie, another proxy's page too: only this proxy's
    // own pages are let in by it.
    if (from_another_origin(head)) {
      co_return co_await answer(parser, http::status::forbidden, "text/plain",
                                "request from another origin's page refused");
    }
    if (is_websocket_upgrade(head)) {
      // Whatever follows the head goes to the upstream as WebSocket data: a body would arrive
      // there as bytes of a WebSocket it never opened.
      if (!parser.is_done()) {
        co_return co_await answer(parser, http::status::bad_request, "text/plain",
                                  "a WebSocket upgrade carries no body");
      }
      // The page's connection ends with the upgrade: it belongs to the bridge, or is closed.
      auto failed = co_await handle_ws_upgrade(head, std::move(*target), *state_, socket_, buffer_);
      co_return Outcome{false, std::move(failed)};
    }
    co_return co_await handle_http_request(parser, std::move(*target));
  }

  // The key came in the URL: the same address without it, and the key as this proxy's cookie.
  // A browser that says where its requests come from gets a page that goes there by itself: the
  // page's navigation is then its own origin's, which the cookie alone does not let in otherwise
  // (a redirect's next request is still the framing page's, another site's). Nothing after the
  // entry carries it in a Referer.
  asio::awaitable<Outcome> enter(http::request_parser<http::empty_body>& parser, const std::string& location) {
    bool browser = tells_fetch_site(parser.get());
    http::response<http::string_body> response{browser ? http::status::ok : http::status::see_other, 11};
    if (browser) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.set("Referrer-Policy", "no-referrer");
      response.body() = entry_page(location);
    } else {
      response.set(http::field::location, location);
    }
    response.set(http::field::set_cookie,
                 fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", state_->key_cookie_name, state_->key));
    response.set(http::field::cache_control, "no-store");
    co_return co_await write_own_answer(response, parser.get().keep_alive() && parser.is_done());
  }

  // An answer of the proxy's own before the request body was read: a body left unread
  // ends the connection after it.
  asio::awaitable<Outcome> answer(http::request_parser<http::empty_body>& parser, http::status status,
                                  std::string_view content_type, std::string_view body) {
    co_return co_await respond(status, content_type, body, parser.get().keep_alive() && parser.is_done());
  }

  // The next piece of the page's request body into `into`: how many bytes, 0 at its end.
  asio::awaitable<std::expected<std::size_t, std::string>> read_body_piece(std::span<char> into) {
    auto& parser = *body_parser_;
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = into.data();
      body.size = into.size();
      wait_for_page(state_->limits.body_pause);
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

  // The whole body, for a request that may be sent twice; none when it is larger than that allows.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_repeatable_body() {
    std::string body;
    std::array<char, 16384> piece;
    for (;;) {
      auto got = co_await read_body_piece(piece);
      if (!got) co_return std::unexpected(got.error());
      if (*got == 0) co_return std::optional<std::string>(std::move(body));
      if (body.size() + *got > MAX_REPEATABLE_BODY) co_return std::optional<std::string>{};
      body.append(piece.data(), *got);
    }
  }

  asio::awaitable<Outcome> handle_http_request(http::request_parser<http::empty_body>& parser, std::string target) {
    const ProxyState& state = *state_;
    const auto& head = parser.get();

    if (target == SIGN_OUT_PATH) {
      fire(state.hooks.on_session_cleared);
      fire(state.hooks.on_session_expired);
      co_return co_await answer(parser, http::status::ok, "application/json", R"({"ok":true})");
    }

    HttpRequest request;
    request.url = state.upstream_base + target;
    // The page follows redirects itself: it sees the answer's Location and cookies, resolves
    // against the right URL, and a Location naming another server is not fetched by the proxy
    // and shown under its origin.
    request.max_redirects = 0;
    std::string accept(visible_header(head, "accept").value_or(""));
    bool continue_expected = false;
    for (const auto& field : head) {
      // The proxy itself answers a page that waits for "100 Continue".
      if (field.name() == http::field::expect) continue_expected = beast::iequals(field.value(), "100-continue");
    }
    header_lines(head, header_lines_);
    request.headers.reserve(header_lines_.size() + 2);
    HeaderListSink forwarded(request.headers, HeaderNames::lower_case);
    copy_headers(header_lines_, HeaderCopy::request, forwarded);
    request.headers.emplace_back(DESKTOP_TOKEN_HEADER, DESKTOP_TOKEN);
    if (state.hooks.bearer_token && !has_header(request.headers, "authorization")) {
      std::string bearer = fmt::format("Bearer {}", *state.hooks.bearer_token);
      if (is_valid_header_value(bearer)) set_header(request.headers, "authorization", bearer);
    }

    // The proxy as the page named it; the gate has made sure that it is one of its own names
    // (short enough to need no allocation). A copy: the head moves with its body's parser.
    const std::string own_authority(trim_blanks(visible_header(head, "host").value_or("")));
    bool request_keep_alive = head.keep_alive();
    bool http10_client = head.version() < 11;
    std::string method_text(head.method_string());
    request.method = std::string(forwarded_method(head.method(), method_text));
    const bool page_load = is_page_navigation(request.method, accept);
    const bool head_request = request.method == "HEAD";
    // Only a page load on a proxy that signs in may be sent a second time.
    const bool repeatable = page_load && state.hooks.key_sign_in;

    if (!parser.is_done()) {
      if (continue_expected) {
        constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [error, written] = co_await asio::async_write(socket_, asio::buffer(CONTINUE), no_throw);
        if (error) co_return Outcome{false, error.message()};
      }
      auto length = parser.content_length();
      body_parser_.emplace(std::move(parser));
      body_parser_->body_limit(boost::none);
      // The connection's buffer reads no more than it can hold: room for large pieces.
      buffer_.reserve(RELAY_BUFFER_BYTES);
      if (repeatable) {
        auto body = co_await read_repeatable_body();
        if (!body)
          co_return co_await respond(http::status::bad_gateway, "text/plain",
                                     fmt::format("Proxy error: request body: {}", body.error()), false);
        if (!*body)
          co_return co_await respond(http::status::payload_too_large, "text/plain", "request body too large", false);
        request.body = std::move(**body);
      } else {
        request.body_source = [this](std::span<char> into) { return read_body_piece(into); };
        if (length) request.body_length = *length;
      }
    }
    // The page's connection serves another request only once its body was read to the end.
    auto keep_alive = [&] { return request_keep_alive && (!body_parser_ || body_parser_->is_done()); };

    bool signed_in_once = false;
    for (;;) {
      // The request is kept only while a sign-in may still send it again.
      bool may_repeat = !signed_in_once && repeatable;
      // NOLINTNEXTLINE(bugprone-use-after-move): moved on the last pass only; a pass that repeats sent a copy
      HttpRequest sending = may_repeat ? request : std::move(request);
      auto sent = co_await state.client.send(std::move(sending));
      if (!sent) {
        const HttpError& failure = sent.error();
        // Only an upstream that cannot be reached is down; a slow one just failed this request.
        if (failure.connect) {
          fire(state.hooks.on_upstream_down);
        } else if (!failure.timeout) {
          check_upstream();
        }
        say(fmt::format("proxy: upstream request failed: {}\n", failure.message));
        if (page_load) {
          co_return co_await respond(http::status::bad_gateway, "text/html; charset=utf-8",
                                     connection_lost_page(failure.message), keep_alive(), "no-store");
        }
        co_return co_await respond(http::status::bad_gateway, "text/plain",
                                   fmt::format("Proxy error: {}", failure.message), keep_alive());
      }
      HttpResponse response = std::move(*sent);

      if (may_repeat && is_login_gate(response.status(), response.final_url(), response.header("location"))) {
        bool signed_in = false;
        try {
          signed_in = co_await state.hooks.key_sign_in();
        } catch (const std::exception& error) {
          say(fmt::format("proxy: key sign-in failed: {}\n", error.what()));
        }
        if (signed_in) {
          signed_in_once = true;
          continue;
        }
      }

      if (is_session_cleared(response.headers())) {
        fire(state.hooks.on_session_cleared);
        fire(state.hooks.on_session_expired);
      }
      if (response.status() == 401 && page_load) {
        fire(state.hooks.on_session_expired);
        co_return co_await respond(http::status::ok, "text/html", SESSION_EXPIRED_PAGE, keep_alive());
      }
      co_return co_await pass_through(response, head_request, keep_alive(), http10_client, own_authority);
    }
  }

  // Whether the upstream still takes connections, in the background: the page's answer does
  // not wait for it.
  void check_upstream() { spawn(watchdog_.get_executor(), report_if_gone(state_), PROXY_TARGET, "upstream check"); }

  asio::awaitable<Outcome> respond(http::status status, std::string_view content_type, std::string_view body,
                                   bool keep_alive, std::optional<std::string_view> cache_control = std::nullopt) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, content_type);
    if (cache_control) response.set(http::field::cache_control, *cache_control);
    response.body() = body;
    co_return co_await write_own_answer(response, keep_alive);
  }

  // Writes an answer of the proxy's own. The answer to HEAD tells the body's length without the
  // body (RFC 9110, 9.3.2): the page would read it as the start of the next answer.
  asio::awaitable<Outcome> write_own_answer(http::response<http::string_body>& response, bool keep_alive) {
    response.keep_alive(keep_alive);
    response.prepare_payload();
    http::response_serializer<http::string_body> serializer(response);
    boost::system::error_code error;
    if (head_request_) {
      std::tie(error, std::ignore) = co_await http::async_write_header(socket_, serializer, no_throw);
    } else {
      std::tie(error, std::ignore) = co_await http::async_write(socket_, serializer, no_throw);
    }
    if (error) co_return Outcome{false, error.message()};
    co_return Outcome{keep_alive, std::nullopt};
  }

  // The upstream's answer, its body streamed through as it arrives. The head is written by
  // hand into a buffer kept for the connection: no allocation per header on this hot path.
  // A redirect's Location at the upstream's own address moves to the proxy at `own_authority`.
  asio::awaitable<Outcome> pass_through(HttpResponse& upstream, bool head_request, bool keep_alive, bool http10_client,
                                        std::string_view own_authority) {
    unsigned status = upstream.status();
    bool no_body = head_request || status / 100 == 1 || status == 204 || status == 304;
    std::optional<std::uint64_t> length;
    head_.clear();
    char status_digits[10];
    char* status_end = std::to_chars(std::begin(status_digits), std::end(status_digits), status).ptr;
    head_.append("HTTP/1.1 ")
        .append(status_digits, status_end)
        .append(" ")
        .append(std::string_view(http::obsolete_reason(static_cast<http::status>(status))))
        .append("\r\n");
    if (auto given = upstream.header("content-length")) {
      std::uint64_t value_number = 0;
      auto [end, problem] = std::from_chars(given->data(), given->data() + given->size(), value_number);
      if (problem == std::errc{} && end == given->data() + given->size()) length = value_number;
    }
    AnswerHeadSink sink(head_, state_->upstream_base, own_authority);
    copy_headers(upstream.headers(), HeaderCopy::answer, sink);
    if (length) {
      char length_digits[20];
      char* length_end = std::to_chars(std::begin(length_digits), std::end(length_digits), *length).ptr;
      head_.append("content-length: ").append(length_digits, length_end).append("\r\n");
    }
    // An HTTP/1.0 page cannot take chunks: its body runs until the connection closes.
    bool chunked = !no_body && !length && !http10_client;
    if (http10_client && !no_body && !length) keep_alive = false;
    if (chunked) head_.append("transfer-encoding: chunked\r\n");
    if (!keep_alive) head_.append("connection: close\r\n");
    head_.append("\r\n");

    if (no_body) {
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(head_), no_throw);
      if (error) co_return Outcome{false, error.message()};
      co_return Outcome{keep_alive, std::nullopt};
    }

    // The head goes out with the first piece of the body when that is already in, and a body
    // whose length is known ends with its last piece: a small answer leaves in one write. A
    // body still to come (a slow or long-polled answer) does not hold the head back.
    bool head_sent = false;
    if (!upstream.body_ready()) {
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(head_), no_throw);
      if (error) co_return Outcome{false, error.message()};
      head_sent = true;
    }
    if (!relay_) relay_ = std::make_unique<char[]>(RELAY_BUFFER_BYTES);
    std::uint64_t relayed = 0;
    for (;;) {
      if (head_sent && !chunked && upstream.can_splice(SPLICE_AT_LEAST) && splice_pipe_.open()) {
        auto moved = co_await upstream.splice_to(socket_, splice_pipe_);
        if (!moved) {
          // Either side may have failed; a page that went away leaves a live upstream, which
          // the check finds taking connections. A body past its time limit says nothing of it.
          if (!moved.error().timeout) check_upstream();
          co_return Outcome{false, moved.error().message};
        }
        relayed += *moved;
        break;
      }
      auto got = co_await upstream.read_some({relay_.get(), RELAY_BUFFER_BYTES});
      if (!got) {
        if (!got.error().timeout) check_upstream();
        co_return Outcome{false, got.error().message};
      }
      relayed += *got;
      bool last = *got == 0 || (length && relayed >= *length);
      char chunk_size[20];
      std::size_t chunk_size_length = 0;
      if (chunked && *got > 0) {
        chunk_size_length = static_cast<std::size_t>(fmt::format_to(chunk_size, "{:x}\r\n", *got) - chunk_size);
      }
      constexpr std::string_view CRLF = "\r\n";
      constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
      std::array<asio::const_buffer, 5> pieces{
          asio::buffer(head_sent ? std::string_view{} : std::string_view(head_)),
          asio::buffer(chunk_size, chunk_size_length),
          asio::buffer(relay_.get(), *got),
          asio::buffer(chunked && *got > 0 ? CRLF : std::string_view{}),
          asio::buffer(chunked && last ? LAST_CHUNK : std::string_view{}),
      };
      head_sent = true;
      auto [error, written] = co_await asio::async_write(socket_, pieces, no_throw);
      if (error) co_return Outcome{false, error.message()};
      if (last) break;
    }
    // A body cut short of its length, or run to its close, leaves nothing to reuse.
    bool complete = length ? relayed == *length : chunked;
    co_return Outcome{keep_alive && complete, std::nullopt};
  }

  tcp::socket socket_;
  asio::steady_timer watchdog_;
  std::shared_ptr<const ProxyState> state_;
  OwnAuthorities own_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> body_parser_;  // while a body streams
  Clock::time_point read_deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool finished_ = false;
  bool head_request_ = false;  // the request being answered is a HEAD
  std::unique_ptr<char[]> relay_;
  SplicePipe splice_pipe_;
  std::string head_;
  std::vector<HeaderLine> header_lines_;  // the request's, while it is copied upstream
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<const ProxyState> state, asio::any_io_executor strand,
                      asio::thread_pool& peer_checks) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), strand);
  spawn(
      strand, [connection, pool = &peer_checks]() -> asio::awaitable<void> { co_await connection->serve(*pool); },
      PROXY_TARGET, "proxy connection");
}

void serve_checked_connection(tcp::socket socket, std::shared_ptr<const ProxyState> state,
                              asio::any_io_executor strand) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), strand);
  spawn(
      strand, [connection]() -> asio::awaitable<void> { co_await connection->serve_requests(); }, PROXY_TARGET,
      "proxy connection");
}

}  // namespace quillmore::shell_core
