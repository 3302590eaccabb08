#include "channel_bridge.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/vex1/channel_client.hpp"
#include "websocket.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// What a close frame has room for after its code.
constexpr std::size_t MAX_CLOSE_REASON = 123;

// The page's connection under its WebSocket. Reads give first the bytes the page sent right after
// its upgrade request (they arrived with the request's head), then the socket's. While `mute` is
// set, writes are taken and dropped (see `open_page_websocket`). A type of our own rather than
// Beast's buffered_read_stream: the WebSocket's teardown hook for a layer is found beside the
// layer's type, and this one's belongs here, not in Beast's namespace.
class PageStream {
 public:
  using executor_type = tcp::socket::executor_type;

  PageStream(tcp::socket socket, std::string early) : socket_(std::move(socket)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // The socket itself: the WebSocket closes it through here, and so does the bridge.
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          if (early_.empty()) {
            socket_.async_read_some(into, std::move(handler));
            return;
          }
          std::size_t copied = asio::buffer_copy(into, asio::buffer(early_));
          early_.erase(0, copied);
          asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, copied));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          if (!mute) {
            socket_.async_write_some(from, std::move(handler));
            return;
          }
          std::size_t dropped = asio::buffer_size(from);
          asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, dropped));
        },
        token, buffers);
  }

  bool mute = false;

 private:
  tcp::socket socket_;
  std::string early_;
};

// The end of the WebSocket's closing handshake is the socket's. (Only asynchronous operations
// are used on the page's WebSocket.)
template <typename Handler>
void async_teardown(beast::role_type role, PageStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PageWebSocket = websocket::stream<PageStream>;

// Beast opens a WebSocket only by a handshake, and the page has had its 101 already. So the
// server side is entered by accepting a fixed upgrade request while the stream drops what is
// written: the library's own answer never reaches the page, nothing is read, and the WebSocket
// is open in the server role. Its time limits are the library's suggestions for a server: a
// quiet page is pinged halfway through the idle limit and let go at its end, and a closing
// handshake that the page does not answer ends with its connection.
asio::awaitable<error_code> open_page_websocket(PageWebSocket& page, const ProxyLimits& limits) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = limits.websocket_idle;
  timeouts.handshake_timeout = limits.websocket_close;
  page.set_option(timeouts);
  http::request<http::empty_body> upgrade{http::verb::get, "/", 11};
  upgrade.set(http::field::host, "localhost");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");
  page.next_layer().mute = true;
  auto [error] = co_await page.async_accept(upgrade, no_throw);
  page.next_layer().mute = false;
  co_return error;
}

// The 101 for the page, or why there is none: a protocol that cannot be a header value.
std::expected<std::string, std::string> switching_answer(std::string_view key,
                                                         const std::optional<std::string>& protocol) {
  if (protocol && !is_valid_header_value(*protocol)) {
    return std::unexpected(fmt::format("no 101 for the page: protocol {} is not a header value", quoted(*protocol)));
  }
  std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: {}\r\n",
      websocket_accept(key));
  // An empty protocol is none: a page offered no such thing and would refuse the answer.
  if (protocol && !protocol->empty()) answer += fmt::format("sec-websocket-protocol: {}\r\n", *protocol);
  answer += "\r\n";
  return answer;
}

// A reason cut to what a close frame holds, at a character boundary.
std::string_view fitting_reason(std::string_view reason) {
  if (reason.size() <= MAX_CLOSE_REASON) return reason;
  std::size_t end = MAX_CLOSE_REASON;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

// Whether a close frame may carry `code` (RFC 6455 section 7.4, and the registered 1012 and 1013,
// which browsers take too).
bool sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The page's close for the server's (no code: 1000): 1005, which says a close had no code, goes
// as a close without one; any other code that a close frame must not carry (1006, 1015, …) as
// 1011. A page's engine fails the connection instead of closing it on either, and on a reason
// that is not UTF-8, which is made so.
websocket::close_reason close_for_page(std::optional<std::uint16_t> code, std::string_view reason) {
  websocket::close_reason why;
  std::uint16_t given = code.value_or(1000);
  if (given == 1005) return why;
  why.code = sendable_close_code(given) ? given : 1011;
  std::string text = lossy_utf8(reason);
  std::string_view fitting = fitting_reason(text);
  why.reason.assign(fitting.data(), fitting.size());
  return why;
}

// One bridged WebSocket. Both directions run on the task's executor, one step at a time.
struct ChannelBridge {
  ChannelBridge(tcp::socket socket, std::string early, std::shared_ptr<ChannelWebSocket> stream_)
      : page(std::move(socket), std::move(early)), stream(std::move(stream_)) {}

  PageWebSocket page;
  std::shared_ptr<ChannelWebSocket> stream;
  // Set by the direction that ends the bridge, before its last word to either side; the other
  // direction then ends without a word of its own.
  bool ended = false;

  // After the last word. The page's connection goes, which ends a wait for the page's next
  // message. A wait for the stream's next frame ends by itself: the stream has ended already, or
  // the page's close took it out of the channel's table. Only after a send into the channel
  // failed on a channel that lives on does that wait last until the server's next frame for
  // the stream (which then fails to reach the page) or the channel's end.
  void finish() {
    ended = true;
    error_code ignored;
    page.next_layer().next_layer().close(ignored);
  }
};

// Every message of the page into the stream, until the page's side ends.
asio::awaitable<void> page_to_stream(std::shared_ptr<ChannelBridge> bridge) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await bridge->page.async_read(buffer, no_throw);
    if (bridge->ended) co_return;
    if (error) {
      bridge->ended = true;
      // The page's close goes on as it came (one without a code has no reason either); any
      // other end means the page went away.
      std::optional<std::uint16_t> code = 1001;
      std::optional<std::string> reason = "view went away";
      if (error == websocket::error::closed) {
        const auto& close = bridge->page.reason();
        code.reset();
        reason.reset();
        if (close.code != websocket::close_code::none) {
          code = close.code;
          reason = std::string(close.reason.data(), close.reason.size());
        }
      }
      auto closing = bridge->stream->close(code, std::move(reason));
      co_await std::move(closing);
      co_return bridge->finish();
    }
    // The message goes from the page's buffer into its record, and the buffer is read into again
    // once the record is queued: a stream whose queue is full stops reading its page.
    auto data = buffer.cdata();
    std::span message(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto sending = bridge->stream->send_message(bridge->page.got_text(), message);
    auto sent = co_await std::move(sending);
    buffer.consume(size);
    if (bridge->ended) co_return;
    if (!sent) {
      // A channel that died has queued the stream's close with its reason: the other direction
      // gives it to the page. Any other failed send ends the bridge at once.
      if (bridge->stream->channel_dead_reason()) co_return;
      co_return bridge->finish();
    }
  }
}

// Every frame of the stream to the page, until the stream's side ends.
asio::awaitable<void> stream_to_page(std::shared_ptr<ChannelBridge> bridge) {
  for (;;) {
    auto receiving = bridge->stream->receive();
    auto frame = co_await std::move(receiving);
    if (bridge->ended) co_return;
    if (!frame || std::holds_alternative<CloseFrame>(*frame)) {
      bridge->ended = true;
      std::optional<std::uint16_t> code = 1001;
      std::string reason = "channel closed";
      if (frame) {
        auto& close = std::get<CloseFrame>(*frame);
        code = close.code;
        reason = close.reason.value_or("");
      }
      auto closing = bridge->page.async_close(close_for_page(code, reason), no_throw);
      co_await std::move(closing);
      co_return bridge->finish();
    }
    error_code error;
    if (auto* text = std::get_if<TextFrame>(&*frame)) {
      bridge->page.text(true);
      auto writing = bridge->page.async_write(asio::buffer(text->text), no_throw);
      auto [write_error, written] = co_await std::move(writing);
      error = write_error;
    } else {
      auto& binary = std::get<BinaryFrame>(*frame);
      bridge->page.binary(true);
      auto writing = bridge->page.async_write(asio::buffer(binary.bytes), no_throw);
      auto [write_error, written] = co_await std::move(writing);
      error = write_error;
    }
    if (bridge->ended) co_return;
    if (error) co_return bridge->finish();
  }
}

// The page's connection once its 101 is written, with what it sent after its request's head.
struct UpgradedPage {
  tcp::socket socket;
  std::string early;
};

// The same connection as a socket of `executor`'s loop; nothing may wait on `socket`.
std::expected<tcp::socket, std::string> move_to(tcp::socket& socket, const asio::any_io_executor& executor) {
  error_code error;
  auto protocol = socket.local_endpoint(error).protocol();
  if (error) return std::unexpected(fmt::format("page connection: {}", error.message()));
  int descriptor = socket.release(error);
  if (error) return std::unexpected(fmt::format("page connection: {}", error.message()));
  tcp::socket moved(executor);
  moved.assign(protocol, descriptor, error);
  if (error) {
    ::close(descriptor);
    return std::unexpected(fmt::format("page connection: {}", error.message()));
  }
  return moved;
}

// The bridge's task: joins the two sides until either ends. The two directions wait each on its
// own side, so nothing waits for a message with a wait that could be abandoned half way; pings
// from the page are answered by the WebSocket while its side waits for a message.
asio::awaitable<void> run_channel_bridge(std::expected<UpgradedPage, std::string> upgraded,
                                         std::shared_ptr<ChannelWebSocket> stream, ProxyLimits limits) {
  if (upgraded) {
    auto bridge = std::make_shared<ChannelBridge>(std::move(upgraded->socket), std::move(upgraded->early), stream);
    auto opening = open_page_websocket(bridge->page, limits);
    auto opened = co_await std::move(opening);
    if (!opened) {
      stream.reset();  // the bridge's own is the last: the stream leaves the channel's table with it
      auto both = page_to_stream(bridge) && stream_to_page(bridge);
      co_await std::move(both);
      co_return;
    }
    upgraded = std::unexpected(fmt::format("server side: {}", opened.message()));
  }
  log::warn(PROXY_TARGET, "ws upgrade::on failed: {}", upgraded.error());
  auto closing = stream->close(1011, "local upgrade failed");
  co_await std::move(closing);
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string input = fmt::format("{}{}", key, ACCEPT_GUID);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) length = 0;
  return base64_encode(std::span(digest.data(), length));
}

HeaderList channel_stream_headers(const RequestHead& head, const std::optional<std::string>& cookie) {
  HeaderList headers;
  HeaderListSink sink(headers, HeaderNames::lower_case);
  copy_headers(header_lines(head), HeaderCopy::channel_request, sink);
  if (cookie) headers.emplace_back("cookie", *cookie);
  headers.emplace_back(std::string(DESKTOP_TOKEN_HEADER), std::string(DESKTOP_TOKEN));
  return headers;
}

asio::awaitable<std::optional<std::string>> bridge_channel_websocket(std::string key,
                                                                     std::shared_ptr<ChannelWebSocket> stream,
                                                                     tcp::socket& page, beast::flat_buffer& page_buffer,
                                                                     const ProxyLimits& limits) {
  auto switching = switching_answer(key, stream->protocol());
  std::string answer = switching ? std::move(*switching) : plain_answer(502, "upgrade failed");
  auto [error, written] = co_await asio::async_write(page, asio::buffer(answer), no_throw);

  // The page's WebSocket exists once its 101 is out; the bridge's task takes it from here.
  std::expected<UpgradedPage, std::string> upgraded = std::unexpected(std::string());
  if (!switching) {
    upgraded = std::unexpected(std::move(switching.error()));
  } else if (error) {
    upgraded = std::unexpected(fmt::format("101 not written: {}", error.message()));
  } else {
    std::string early(static_cast<const char*>(page_buffer.data().data()), page_buffer.size());
    page_buffer.consume(page_buffer.size());
    // The page's connection moves to the channel's loop, where the stream's frames arrive and
    // its records go out: the bridge then hands nothing to another thread.
    auto moved = move_to(page, stream->executor());
    if (moved) {
      upgraded = UpgradedPage{std::move(*moved), std::move(early)};
    } else {
      upgraded = std::unexpected(std::move(moved.error()));
    }
  }
  auto executor = upgraded ? upgraded->socket.get_executor() : stream->executor();
  spawn(executor, run_channel_bridge(std::move(upgraded), std::move(stream), limits), PROXY_TARGET,
        "channel WebSocket bridge");
  if (error) co_return error.message();
  co_return std::nullopt;
}

}  // namespace quillmore::shell_core
