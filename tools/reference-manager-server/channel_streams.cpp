// The channel's streams: each opens onto the server's own WebSocket handlers behind the login
// gate, with the session cookie taken from the stream's headers, and reaches them as a message
// port.

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "server_channel.hpp"
#include "sessions.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace core = shell_core;

// A stream of the channel as the WebSocket handlers see it.
class StreamPort final : public MessagePort {
 public:
  StreamPort(std::shared_ptr<Channel> channel, std::shared_ptr<ChannelStream> stream)
      : channel_(std::move(channel)), stream_(std::move(stream)) {}

  asio::awaitable<std::expected<Message, std::string>> receive() override {
    auto message = co_await channel_->receive(*stream_);
    if (!message) co_return std::unexpected("closed by the client");
    co_return std::move(*message);
  }

  // Waits while the stream's queue is full: its source goes no faster than the channel takes it.
  asio::awaitable<std::expected<void, std::string>> send(Message message) override {
    if (!channel_->has(stream_->id)) co_return std::unexpected("closed by the client");
    auto sending = channel_->send_frame(stream_, std::move(message));
    if (!co_await std::move(sending)) {
      co_return std::unexpected(stream_->gone ? "closed by the client" : "the channel failed");
    }
    co_return std::expected<void, std::string>{};
  }

  void abandon() override { stream_->inbound.close(); }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<ChannelStream> stream_;
};

asio::awaitable<void> run_stream(std::shared_ptr<Channel> channel, ServerState& server, std::uint64_t connection,
                                 WebSocketOpening opening, std::shared_ptr<ChannelStream> stream) {
  StreamPort port(channel, stream);
  co_await run_websocket(server, connection, opening, "channel", port);
  // Ended on this side: the client hears of it, after what the stream has queued.
  if (channel->has(stream->id)) {
    channel->forget(stream->id);
    core::StreamEnvelope closing{.id = stream->id, .ws = "close", .code = 1000};
    channel->send_envelope(stream, closing);
  }
}

// Sends the stream 64 KiB text frames until the client closes it (or 64 MiB have gone).
asio::awaitable<void> flood_stream(std::shared_ptr<Channel> channel, std::shared_ptr<ChannelStream> stream) {
  const std::string frame(64 * 1024, 'f');
  for (std::size_t sent = 0; sent < 64 * 1024 * 1024 && channel->has(stream->id); sent += frame.size()) {
    auto sending = channel->send_frame(stream, Message{true, frame});
    if (!co_await std::move(sending)) co_return;
  }
}

}  // namespace

// Opens a stream onto the server's own WebSocket handlers, behind the login gate.
asio::awaitable<void> Channel::open_stream(core::StreamEnvelope envelope) {
  auto refuse = [&](std::string reason, std::uint16_t status) {
    return core::StreamEnvelope{.id = envelope.id, .ws = "error", .reason = std::move(reason), .status = status};
  };
  std::string path = envelope.path.value_or("");
  std::string bare_path = path.substr(0, path.find('?'));
  std::vector<std::string_view> cookies;
  std::optional<std::string> protocol;
  if (envelope.headers) {
    for (const auto& [name, value] : *envelope.headers) {
      std::string lowered = shell_core::ascii_lower(name);
      if (lowered == "cookie") cookies.push_back(value);
      // The first subprotocol the client offers: the server speaks whichever it is.
      if (lowered == "sec-websocket-protocol") {
        auto first = shell_core::trim_blanks(std::string_view(value).substr(0, value.find(',')));
        if (!first.empty()) protocol = std::string(first);
      }
    }
  }
  if (server_.channel.fault == ChannelFault::bad_protocol) protocol = "chat\x01";
  std::optional<WebSocketKind> kind;
  if (bare_path == "/ws/echo") kind = WebSocketKind::echo;
  if (bare_path == "/console/ws") kind = WebSocketKind::console;
  auto key = server_.sessions.find(session_cookies(cookies));
  if (!key || !kind || streams_.contains(envelope.id)) {
    auto refusal = !key    ? refuse("sign-in required", 401)
                   : !kind ? refuse("no WebSocket at this path", 404)
                           : refuse("stream id in use", 409);
    note(fmt::format("stream {} refused: {}", bare_path, *refusal.reason));
    send_control(refusal);
    co_return;
  }
  auto stream = std::make_shared<ChannelStream>(envelope.id, strand_);
  streams_[envelope.id] = stream;
  core::StreamEnvelope opened{.id = envelope.id, .ws = "opened", .protocol = std::move(protocol)};
  if (!send_envelope(stream, opened)) co_return;

  if (server_.channel.fault == ChannelFault::bad_base64) {
    core::StreamEnvelope first{.id = envelope.id, .ws = "frame", .text = "before"};
    core::StreamEnvelope broken{.id = envelope.id, .ws = "frame", .data = "not base64!"};
    send_envelope(stream, first);
    send_envelope(stream, broken);
  }
  if (server_.channel.fault == ChannelFault::flood_streams) {
    asio::co_spawn(strand_, flood_stream(shared_from_this(), stream), asio::detached);
    co_return;
  }
  WebSocketOpening opening{*kind, bare_path, *key};
  asio::co_spawn(strand_, run_stream(shared_from_this(), server_, connection_.id, std::move(opening), stream),
                 server_.log.noting_failure(fmt::format("#{} channel stream failed", connection_.id)));
}

}  // namespace quillmore::manager_server
