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
#include "shell-core/base/base64.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace core = shell_core;

// A stream of the channel as the WebSocket handlers see it.
class StreamPort final : public MessagePort {
 public:
  StreamPort(std::shared_ptr<Channel> channel, std::string id, std::shared_ptr<Inbound> inbound)
      : channel_(std::move(channel)), id_(std::move(id)), inbound_(std::move(inbound)) {}

  asio::awaitable<std::expected<Message, std::string>> receive() override {
    auto message = co_await inbound_->async_receive(asio::use_awaitable);
    if (!message) co_return std::unexpected("closed by the client");
    co_return std::move(*message);
  }

  asio::awaitable<std::expected<void, std::string>> send(Message message) override {
    core::StreamEnvelope frame{.id = id_, .ws = "frame"};
    if (message.text) {
      frame.text = std::move(message.payload);
    } else {
      frame.data = core::base64_encode(bytes_of(message.payload));
    }
    if (!channel_->has(id_)) co_return std::unexpected("closed by the client");
    if (!co_await channel_->send(frame)) co_return std::unexpected("the channel failed");
    co_return std::expected<void, std::string>{};
  }

  void abandon() override { inbound_->close(); }

 private:
  std::shared_ptr<Channel> channel_;
  std::string id_;
  std::shared_ptr<Inbound> inbound_;
};

asio::awaitable<void> run_stream(std::shared_ptr<Channel> channel, ServerState& server, std::uint64_t connection,
                                 WebSocketOpening opening, std::string id, std::shared_ptr<Inbound> inbound) {
  StreamPort port(channel, id, std::move(inbound));
  co_await run_websocket(server, connection, opening, "channel", port);
  // Ended on this side: the client hears of it.
  if (channel->has(id)) {
    channel->forget(id);
    core::StreamEnvelope closing{.id = id, .ws = "close", .code = 1000};
    co_await channel->send(closing);
  }
}

// Sends the stream 64 KiB text frames until the client closes it (or 64 MiB have gone).
asio::awaitable<void> flood_stream(std::shared_ptr<Channel> channel, std::string id) {
  core::StreamEnvelope frame{.id = id, .ws = "frame", .text = std::string(64 * 1024, 'f')};
  for (std::size_t sent = 0; sent < 64 * 1024 * 1024 && channel->has(id); sent += frame.text->size()) {
    if (!co_await channel->send(frame)) co_return;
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
    co_await send(refusal);
    co_return;
  }
  auto inbound = std::make_shared<Inbound>(strand_);
  streams_[envelope.id] = inbound;
  core::StreamEnvelope opened{.id = envelope.id, .ws = "opened", .protocol = std::move(protocol)};
  if (!co_await send(opened)) co_return;

  if (server_.channel.fault == ChannelFault::bad_base64) {
    core::StreamEnvelope first{.id = envelope.id, .ws = "frame", .text = "before"};
    core::StreamEnvelope broken{.id = envelope.id, .ws = "frame", .data = "not base64!"};
    if (co_await send(first)) co_await send(broken);
  }
  if (server_.channel.fault == ChannelFault::flood_streams) {
    asio::co_spawn(strand_, flood_stream(shared_from_this(), envelope.id), asio::detached);
    co_return;
  }
  WebSocketOpening opening{*kind, bare_path, *key};
  asio::co_spawn(strand_,
                 run_stream(shared_from_this(), server_, connection_.id, std::move(opening), envelope.id, inbound),
                 [&server = server_, id = connection_.id](std::exception_ptr escaped) {
                   if (!escaped) return;
                   try {
                     std::rethrow_exception(escaped);
                   } catch (const std::exception& failure) {
                     server.log.note(fmt::format("#{} channel stream failed: {}", id, failure.what()));
                   }
                 });
}

}  // namespace quillmore::manager_server
