#include "connection.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>
#include <utility>

#include "answer_writer.hpp"
#include "key.hpp"
#include "key_sign_in_resend.hpp"
#include "page_reader.hpp"
#include "request.hpp"
#include "request_builder.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/proxy/peer.hpp"
#include "upstream_check.hpp"
#include "websocket.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view SIGN_OUT_PATH = "/__quillmore_logout";
constexpr std::string_view SESSION_EXPIRED_PAGE =
    "<html><body>Session expired. Returning to server list...</body></html>";

// Whether the page at the other end of `socket` is the user's own; one that is not is closed on.
asio::awaitable<bool> is_users_own(tcp::socket& socket, std::uint16_t port, asio::thread_pool& peer_checks) {
  boost::system::error_code ignored;
  auto peer = socket.remote_endpoint(ignored);
  // The socket table is asked about 127.0.0.1 peers; any other loopback address (all of 127/8
  // reaches this listener) could not be told apart, so it is not served at all.
  bool allowed = false;
  if (!ignored && peer.address() == asio::ip::make_address_v4("127.0.0.1")) {
    try {
      allowed = co_await run_blocking(peer_checks,
                                      [peer_port = peer.port(), port] { return peer::same_user(peer_port, port); });
    } catch (const std::exception& error) {
      log::warn(PROXY_TARGET, "Proxy peer check failed: {}", error.what());
    }
  }
  if (!allowed) socket.close(ignored);
  co_return allowed;
}

// One page's connection: the request loop, the proxy's own answers and the way of a request
// upstream and back. These share the connection's socket, its reader and its writer, which is
// why they stay together (about 200 lines); the parts they use are files of their own.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const ProxyState> state, asio::any_io_executor executor)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        own_(state_->port),
        reader_(socket_, std::move(executor), state_->limits),
        writer_(socket_) {}

  // The peer check on `peer_checks`, then the page's requests.
  asio::awaitable<void> serve(asio::thread_pool& peer_checks) {
    // Named first (g++ 12: see shell-core/base/runtime.hpp).
    auto checking = is_users_own(socket_, state_->port, peer_checks);
    if (co_await std::move(checking)) co_await serve_requests();
  }

  // One request after another until the connection ends.
  asio::awaitable<void> serve_requests() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // The executor is named first, or the watchdog's reference would be released twice (g++ 12:
    // see shell-core/base/runtime.hpp).
    auto executor = co_await asio::this_coro::executor;
    spawn(
        executor, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->reader_.watch(); },
        PROXY_TARGET, "proxy connection watchdog");

    for (;;) {
      RequestHeadParser parser(std::piecewise_construct, std::make_tuple(),
                               std::make_tuple(HeadAllocator<char>(&head_arena_)));
      auto error = co_await reader_.read_head(parser);
      writer_.answering_head(parser.get().method() == http::verb::head);
      // A body whose end is in doubt could be read as the start of another request: the page
      // is told why, and its connection ends.
      if (auto refused = refused_framing(parser.get(), error)) {
        log::warn(PROXY_TARGET, "Proxy refused a request: {}", refused->reason);
        co_await writer_.write_text_answer(refused->status, "text/plain", refused->reason, false);
        break;
      }
      if (error) {
        if (reader_.timed_out()) {
          // An idle connection closes quietly; a head that never completed is worth a line.
          if (parser.got_some() || reader_.buffer().size() > 0) {
            log::warn(PROXY_TARGET, "Proxy connection error: the request head took longer than {:g} s",
                      std::chrono::duration<double>(state_->limits.request_head).count());
          }
        } else if (error != http::error::end_of_stream && error != asio::error::eof &&
                   error != asio::error::connection_reset) {
          log::warn(PROXY_TARGET, "Proxy connection error: {}", error.message());
        }
        break;
      }
      ExchangeResult result = co_await handle_request(parser);
      reader_.end_request();
      if (result.upstream_in_doubt) check_upstream();
      if (result.error) {
        log::warn(PROXY_TARGET, "Proxy connection error: {}", *result.error);
        break;
      }
      if (!result.keep_alive) break;
    }
    reader_.stop();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // The gate, then the request's way: the key's entry, a WebSocket upgrade or a request upstream.
  // No coroutine itself: it hands on the way's own task, which spares every request a frame and
  // an await. The ways take what they need of the verdict by value.
  asio::awaitable<ExchangeResult> handle_request(RequestHeadParser& parser) {
    const RequestHead& head = parser.get();
    GateVerdict gate = check_gate(head, own_, state_->key, state_->key_cookie_name);
    if (gate.refused) return answer_before_body(parser, gate.refused->status, "text/plain", gate.refused->reason);
    if (gate.entry) return exchange_key_for_cookie(parser, std::move(*gate.entry));
    if (is_websocket_upgrade(head)) return upgrade(parser, std::move(gate.target));
    return forward_request(parser, std::move(gate.target));
  }

  asio::awaitable<ExchangeResult> upgrade(RequestHeadParser& parser, std::string target) {
    // Whatever follows the head goes to the upstream as WebSocket data: a body would arrive
    // there as bytes of a WebSocket it never opened.
    if (!parser.is_done()) {
      co_return co_await answer_before_body(parser, http::status::bad_request, "text/plain",
                                            "a WebSocket upgrade carries no body");
    }
    // The page's connection ends with the upgrade: it belongs to the bridge, or is closed.
    auto failed = co_await handle_ws_upgrade(parser.get(), std::move(target), *state_, socket_, reader_.buffer());
    co_return ExchangeResult{false, std::move(failed)};
  }

  // The key came in the URL: the same address without it, and the key as this proxy's cookie.
  // A browser that says where its requests come from gets a page that goes there by itself: the
  // page's navigation is then its own origin's, which the cookie alone does not let in otherwise
  // (a redirect's next request is still the framing page's, another site's). Nothing after the
  // entry carries it in a Referer.
  asio::awaitable<ExchangeResult> exchange_key_for_cookie(RequestHeadParser& parser, std::string location) {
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
    co_return co_await writer_.write_own_answer(response, parser.get().keep_alive() && parser.is_done());
  }

  // An answer of the proxy's own before the request body was read: a body left unread
  // ends the connection after it.
  asio::awaitable<ExchangeResult> answer_before_body(RequestHeadParser& parser, http::status status,
                                                     std::string_view content_type, std::string_view body) {
    co_return co_await writer_.write_text_answer(status, content_type, body,
                                                 parser.get().keep_alive() && parser.is_done());
  }

  // The request upstream, and its answer to the page. The paths off the usual one are
  // coroutines of their own: their awaits would otherwise make this frame, taken for every
  // request, too large for the event loop's recycled frames.
  asio::awaitable<ExchangeResult> forward_request(RequestHeadParser& parser, std::string target) {
    const ProxyState& state = *state_;
    const auto& head = parser.get();
    if (target == SIGN_OUT_PATH) co_return co_await sign_out(parser);

    UpstreamRequest upstream =
        build_upstream_request(head, target, state.upstream_base, state.hooks.bearer_token, header_lines_);
    // The proxy as the page named it; the gate has made sure that it is one of its own names.
    // A copy: the head moves with its body's parser.
    own_authority_ = trim_blanks(visible_header(head, http::field::host).value_or(""));
    const bool request_keep_alive = head.keep_alive();
    const bool http10_client = head.version() < 11;
    const bool resendable = may_resend_after_sign_in(state, upstream.page_load);

    if (!parser.is_done()) {
      if (auto refused = co_await start_body(parser, upstream, resendable)) co_return std::move(*refused);
    }
    // The page's connection serves another request only once its body was read to the end.
    auto keep_alive = [&] { return request_keep_alive && reader_.body_done(); };

    auto sent = co_await send_with_key_sign_in(state, std::move(upstream.http), resendable);
    if (!sent) co_return co_await answer_failed_send(sent.error(), upstream.page_load, keep_alive());
    HttpResponse& response = *sent;
    // Only an answer that sets cookies can clear the session; any other keeps its head uncopied.
    if (response.header("set-cookie") && is_session_cleared(response.headers())) {
      fire(state.hooks.on_session_cleared);
      fire(state.hooks.on_session_expired);
    }
    if (response.status() == 401 && upstream.page_load) co_return co_await answer_session_expired(keep_alive());
    const PassThrough how{.keep_alive = keep_alive(),
                          .http10_client = http10_client,
                          .upstream_base = state.upstream_base,
                          .own_authority = own_authority_};
    co_return co_await writer_.pass_through(response, how);
  }

  asio::awaitable<ExchangeResult> sign_out(RequestHeadParser& parser) {
    fire(state_->hooks.on_session_cleared);
    fire(state_->hooks.on_session_expired);
    co_return co_await answer_before_body(parser, http::status::ok, "application/json", R"({"ok":true})");
  }

  // The request's body on its way: read whole for a request that may be sent twice, streamed
  // otherwise. The answer to the page when it cannot go; none when it can.
  asio::awaitable<std::optional<ExchangeResult>> start_body(RequestHeadParser& parser, UpstreamRequest& upstream,
                                                            bool resendable) {
    if (upstream.continue_expected) {
      constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(CONTINUE), no_throw);
      if (error) co_return ExchangeResult{false, error.message()};
    }
    auto length = parser.content_length();
    reader_.start_body(std::move(parser));
    if (resendable) {
      auto body = co_await reader_.read_whole_body(MAX_RESENDABLE_BODY);
      if (!body)
        co_return co_await writer_.write_text_answer(http::status::bad_gateway, "text/plain",
                                                     fmt::format("Proxy error: request body: {}", body.error()), false);
      if (!*body)
        co_return co_await writer_.write_text_answer(http::status::payload_too_large, "text/plain",
                                                     "request body too large", false);
      upstream.http.body = std::move(**body);
    } else {
      upstream.http.body_source = [this](std::span<char> into) { return reader_.read_body_piece(into); };
      if (length) upstream.http.body_length = *length;
    }
    co_return std::nullopt;
  }

  asio::awaitable<ExchangeResult> answer_failed_send(const HttpError& failure, bool page_load, bool keep_alive) {
    const ProxyState& state = *state_;
    // Only an upstream that cannot be reached is down; a slow one just failed this request.
    if (failure.connect) {
      fire(state.hooks.on_upstream_down);
    } else if (!failure.timeout) {
      check_upstream();
    }
    log::warn(PROXY_TARGET, "proxy: upstream request failed: {}", failure.message);
    if (page_load) {
      co_return co_await writer_.write_text_answer(http::status::bad_gateway, "text/html; charset=utf-8",
                                                   connection_lost_page(failure.message), keep_alive, "no-store");
    }
    co_return co_await writer_.write_text_answer(http::status::bad_gateway, "text/plain",
                                                 fmt::format("Proxy error: {}", failure.message), keep_alive);
  }

  asio::awaitable<ExchangeResult> answer_session_expired(bool keep_alive) {
    fire(state_->hooks.on_session_expired);
    co_return co_await writer_.write_text_answer(http::status::ok, "text/html", SESSION_EXPIRED_PAGE, keep_alive);
  }

  void check_upstream() { check_upstream_in_background(reader_.executor(), state_); }

  // Declared first: the heads that take from it go before it.
  HeadArena head_arena_;
  tcp::socket socket_;
  std::shared_ptr<const ProxyState> state_;
  OwnAuthorities own_;
  PageReader reader_;
  AnswerWriter writer_;
  std::vector<HeaderLine> header_lines_;  // the request's, while it is copied upstream
  std::string own_authority_;             // the request's Host, while its answer is written
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<const ProxyState> state, asio::any_io_executor executor,
                      asio::thread_pool& peer_checks) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), executor);
  spawn(
      executor, [connection, pool = &peer_checks]() -> asio::awaitable<void> { co_await connection->serve(*pool); },
      PROXY_TARGET, "proxy connection");
}

void serve_checked_connection(tcp::socket socket, std::shared_ptr<const ProxyState> state,
                              asio::any_io_executor executor) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(state), executor);
  spawn(
      executor, [connection]() -> asio::awaitable<void> { co_await connection->serve_requests(); }, PROXY_TARGET,
      "proxy connection");
}

}  // namespace quillmore::shell_core
