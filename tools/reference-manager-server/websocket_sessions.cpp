#include "websocket_sessions.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WebSocket = websocket::stream<ServerStream>;
using Lines = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t MAX_ECHO_MESSAGE = 16 * 1024 * 1024;
constexpr std::size_t MAX_CONSOLE_MESSAGE = 64 * 1024;
// Log lines waiting for a slow console; beyond them new lines pass it by.
constexpr std::size_t CONSOLE_BACKLOG = 256;
constexpr std::string_view ECHO_PREFIX = "echo: ";

// Why a WebSocket ended, for the log and the record.
std::string ending(const boost::system::error_code& error) {
  if (error == websocket::error::closed) return "closed by the client";
  if (error == websocket::error::message_too_big) return "message too big";
  if (error == beast::error::timeout) return "no answer to pings";
  return error.message();
}

class WebSocketPort final : public MessagePort {
 public:
  explicit WebSocketPort(WebSocket& socket) : socket_(socket) { buffer_.reserve(64 * 1024); }

  asio::awaitable<std::expected<Message, std::string>> receive() override {
    auto [error, size] = co_await socket_.async_read(buffer_, no_throw);
    if (error) co_return std::unexpected(ending(error));
    Message message{socket_.got_text(), beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    co_return message;
  }

  asio::awaitable<std::expected<void, std::string>> send(Message message) override {
    socket_.text(message.text);
    auto payload = message.bytes();
    auto [error, written] = co_await socket_.async_write(asio::buffer(payload.data(), payload.size()), no_throw);
    if (error) co_return std::unexpected(ending(error));
    co_return std::expected<void, std::string>{};
  }

  void abandon() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

 private:
  WebSocket& socket_;
  beast::flat_buffer buffer_;
};

asio::awaitable<std::string> echo(MessagePort& port) {
  for (;;) {
    auto message = co_await port.receive();
    if (!message) co_return message.error();
    // Named first (g++ 12: see shell-core/base/runtime.hpp).
    auto sending = port.send(std::move(*message));
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent.error();
  }
}

// The console's reading half: what the page sends comes back after ECHO_PREFIX, in turn with
// the log lines.
asio::awaitable<std::string> read_console(MessagePort& port, Lines& lines) {
  std::string reason;
  for (;;) {
    auto message = co_await port.receive();
    if (!message) {
      reason = message.error();
      break;
    }
    if (!message->text && message->size() > MAX_CONSOLE_MESSAGE) {
      reason = "message too big";
      break;
    }
    std::string echoed = message->text ? fmt::format("{}{}", ECHO_PREFIX, message->view())
                                       : fmt::format("{}({} bytes, binary)", ECHO_PREFIX, message->size());
    auto [send_error] = co_await lines.async_send(boost::system::error_code{}, std::move(echoed), no_throw);
    if (send_error) break;
  }
  lines.close();  // the writing half ends with it
  co_return reason;
}

// The console's writing half: one message at a time, log lines and echoes alike.
asio::awaitable<std::string> write_console(MessagePort& port, Lines& lines) {
  for (;;) {
    auto [receive_error, line] = co_await lines.async_receive(no_throw);
    if (receive_error) co_return std::string();
    auto sending = port.send(Message{true, std::move(line)});
    auto sent = co_await std::move(sending);
    if (!sent) {
      port.abandon();  // the reading half learns it from its next read
      co_return sent.error();
    }
  }
}

asio::awaitable<std::string> console(ServerState& server, MessagePort& port) {
  auto executor = co_await asio::this_coro::executor;
  Lines lines(executor, CONSOLE_BACKLOG);
  lines.try_send(boost::system::error_code{}, fmt::format("console of the server {}", server.fingerprint));
  // Declared after the channel: it is dropped first, and no line arrives once it has gone.
  auto subscription =
      server.log.subscribe([&lines](const std::string& line) { lines.try_send(boost::system::error_code{}, line); });
  using namespace asio::experimental::awaitable_operators;
  auto both = read_console(port, lines) && write_console(port, lines);
  auto [read_reason, write_reason] = co_await std::move(both);
  co_return write_reason.empty() ? read_reason : write_reason;
}

}  // namespace

asio::awaitable<void> run_websocket(ServerState& server, std::uint64_t connection, const WebSocketOpening& opening,
                                    std::string_view route, MessagePort& port) {
  auto entry = [&](std::string_view event) {
    return nlohmann::ordered_json{{"kind", "websocket"},  {"connection", connection},
                                  {"path", opening.path}, {"event", event},
                                  {"route", route},       {"fingerprint", opening.key_fingerprint}};
  };
  server.log.record(entry("opened"));
  server.log.note(fmt::format("#{} WebSocket {} opened over the {} (key {})", connection, opening.path,
                              route == "channel" ? "channel" : "connection",
                              short_fingerprint(opening.key_fingerprint)));
  // Not a conditional expression (g++ 12: see shell-core/base/runtime.hpp).
  std::string reason;
  if (opening.kind == WebSocketKind::echo) {
    reason = co_await echo(port);
  } else {
    reason = co_await console(server, port);
  }
  auto closed = entry("closed");
  closed["reason"] = reason;
  server.log.record(std::move(closed));
  server.log.note(fmt::format("#{} WebSocket {} closed: {}", connection, opening.path, reason));
}

asio::awaitable<void> serve_websocket(ServerState& server, ConnectionInfo connection, WebSocketOpening opening,
                                      ServerStream stream, Request upgrade) {
  using namespace std::chrono_literals;
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  WebSocket socket(std::move(stream));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = 30s;
  // A quiet peer is pinged halfway through; one that does not answer is let go.
  limits.idle_timeout = 120s;
  limits.keep_alive_pings = true;
  socket.set_option(limits);
  socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "quillmore-manager-server");
  }));
  socket.read_message_max(opening.kind == WebSocketKind::console ? MAX_CONSOLE_MESSAGE : MAX_ECHO_MESSAGE);
  socket.auto_fragment(false);
  auto [accept_error] = co_await socket.async_accept(upgrade, no_throw);
  if (accept_error) {
    server.log.note(
        fmt::format("#{} WebSocket {} not opened: {}", connection.id, opening.path, accept_error.message()));
    co_return;
  }
  WebSocketPort port(socket);
  co_await run_websocket(server, connection.id, opening, "websocket", port);
}

}  // namespace quillmore::manager_server
