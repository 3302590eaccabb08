// The server's end of the channel: the upgrade accepted, the Ready record after the handshake,
// then the records the client sends, each an envelope for one of its streams, until either side
// ends it. The reader takes one record at a time; a stream's frames wait for its handler only
// past the stream's bound of unread bytes.

#include "channel_endpoint.hpp"

#include <fmt/core.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "server_channel.hpp"
#include "shell-core/base/base64.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = shell_core;
using namespace std::chrono_literals;

}  // namespace

// The fingerprint written here is the one of the connection, null when it has none. The key proved
// inside the channel's handshake is separate and appears as the detail of the "opened" event.
void Channel::record(std::string_view event, std::string_view detail) {
  server_.log.record(
      {{"kind", "channel"},
       {"connection", connection_.id},
       {"event", event},
       {"detail", detail},
       {"clientFingerprint", connection_.client_fingerprint ? nlohmann::ordered_json(*connection_.client_fingerprint)
                                                            : nlohmann::ordered_json(nullptr)}});
}

// Before the writer starts: the handshake's own messages.
asio::awaitable<bool> Channel::send_bytes(std::span<const std::uint8_t> bytes) {
  auto [error, written] = co_await socket_.async_write(asio::buffer(bytes.data(), bytes.size()), no_throw);
  co_return !error;
}

asio::awaitable<void> Channel::serve() {
  auto agreed = co_await handshake();
  if (!agreed) {
    note(fmt::format("refused: {}", agreed.error()));
    record("refused", agreed.error());
    if (socket_.is_open()) co_await close_with(websocket::close_code::policy_error, agreed.error());
    co_return;
  }
  sealer_.emplace(agreed->keys.server_to_client);
  opener_.emplace(agreed->keys.client_to_server);

  nlohmann::ordered_json ready{{"ready", true}};
  if (server_.channel.fault != ChannelFault::bad_ready) {
    auto binding = agreed->keys.binding.bytes();
    ready["binding"] = core::base64_encode(binding);
  }
  ready["peer"] = agreed->peer ? nlohmann::ordered_json(*agreed->peer) : nlohmann::ordered_json(nullptr);
  ready["setup"] = {{"server_id", server_.fingerprint.substr(0, 16)}, {"mode", "reference"}, {"version", "1"}};
  {
    std::string text = ready.dump();
    auto sealed = sealer_->seal(bytes_of(text));
    if (server_.channel.fault == ChannelFault::tampered_ready) sealed->back() ^= 0x01;
    auto [error, written] = co_await socket_.async_write(asio::buffer(*sealed), no_throw);
    if (error) co_return;
  }
  start_writer();
  note(fmt::format("opened (client key {})", short_fingerprint(agreed->peer)));
  record("opened", agreed->peer.value_or(""));

  if (server_.channel.fault == ChannelFault::no_pong) {
    // Pings are answered by reads; without reads the client hears nothing back.
    asio::steady_timer silence(strand_, 10min);
    co_await silence.async_wait(no_throw);
    co_return;
  }

  beast::flat_buffer buffer;
  int opens = 0;
  std::string ending;
  for (;;) {
    auto [error, size] = co_await socket_.async_read(buffer, no_throw);
    if (error) {
      ending = error == websocket::error::closed ? "closed by the client" : error.message();
      break;
    }
    // Opened where it lies; a frame's payload read straight out of it.
    auto data = buffer.data();
    auto plaintext = opener_->open_in_place({static_cast<std::uint8_t*>(data.data()), data.size()});
    if (!plaintext) {
      buffer.consume(size);
      ending = plaintext.error();
      co_await close_with(websocket::close_code::policy_error, "record failed authentication");
      break;
    }
    std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
    if (auto quick = core::read_frame_envelope(text)) {
      Message message;
      if (auto* frame = std::get_if<core::TextFrame>(&quick->frame)) {
        message = Message{true, std::move(frame->text)};
      } else {
        message = Message{false, std::move(std::get<core::BinaryFrame>(quick->frame).bytes)};
      }
      co_await on_frame(quick->id, std::move(message));
      buffer.consume(size);
    } else {
      auto envelope = core::read_envelope(text);
      buffer.consume(size);
      if (!envelope) continue;
      co_await on_envelope(std::move(*envelope), opens);
    }
    if (!socket_.is_open()) {
      ending = "closed by the server";
      break;
    }
  }
  for (auto& [id, stream] : streams_) stream->inbound.close();
  streams_.clear();
  failed_ = true;  // the writer stops
  work_.notify();
  note(fmt::format("closed: {}", ending));
  record("closed", ending);
}

asio::awaitable<void> Channel::on_envelope(core::StreamEnvelope envelope, int& opens) {
  if (envelope.ws == "open") {
    bool second = ++opens == 2;
    switch (server_.channel.fault) {
      case ChannelFault::refuse_streams: {
        core::StreamEnvelope refusal{.id = envelope.id, .ws = "error", .reason = "nope", .status = 403};
        send_control(refusal);
        co_return;
      }
      case ChannelFault::ignore_opens:
        co_return;
      case ChannelFault::close_on_open:
        if (second) {
          co_await close_with(websocket::close_code::going_away, "closing the channel, as told");
          co_return;
        }
        break;
      case ChannelFault::tamper_on_open:
      case ChannelFault::tag_on_open:
      case ChannelFault::truncate_on_open:
      case ChannelFault::replay_on_open:
      case ChannelFault::reorder_on_open:
      case ChannelFault::skip_on_open:
        if (second) {
          controls_.push_back(Control{.kind = Control::Kind::bad_records, .text = envelope.id});
          work_.notify();
          co_return;
        }
        break;
      default:
        break;
    }
    co_await open_stream(std::move(envelope));
  } else if (envelope.ws == "frame") {
    Message message;
    if (envelope.text) {
      message = Message{true, std::move(*envelope.text)};
    } else if (envelope.data) {
      message = Message{false, core::base64_decode(*envelope.data).value_or(core::Bytes{})};
    } else {
      co_return;
    }
    co_await on_frame(envelope.id, std::move(message));
  } else if (envelope.ws == "close") {
    // The code and reason as the client sent them: the stream's own record only says it ended.
    auto given = [](const auto& value) {
      return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    server_.log.record({{"kind", "stream"},
                        {"connection", connection_.id},
                        {"id", envelope.id},
                        {"event", "close"},
                        {"code", given(envelope.code)},
                        {"reason", given(envelope.reason)}});
    if (auto found = streams_.find(envelope.id); found != streams_.end()) {
      auto& stream = *found->second;
      // What it had queued is not sent: the client has let the stream go.
      stream.gone = stream.ended = true;
      stream.outgoing.clear();
      stream.queued = 0;
      stream.inbound.close();
      stream.send_room.notify();
      streams_.erase(found);
    }
  }
}

asio::awaitable<void> Channel::on_frame(std::string_view id, Message message) {
  auto found = streams_.find(id);
  if (found == streams_.end()) co_return;
  if (server_.channel.fault == ChannelFault::close_as_told && message.text && message.view().starts_with("close ")) {
    // "close {code} {reason}": the code as given, whatever it is, and the rest as the reason.
    std::string_view told = message.view().substr(6);
    auto space = told.find(' ');
    std::uint16_t code = 0;
    std::from_chars(told.data(), told.data() + std::min(space, told.size()), code);
    core::StreamEnvelope closing{.id = std::string(id), .ws = "close", .code = code};
    if (space != std::string_view::npos) closing.reason = std::string(told.substr(space + 1));
    auto stream = found->second;
    stream->inbound.close();
    streams_.erase(found);
    send_envelope(stream, closing);
    co_return;
  }
  co_await deliver(found->second, std::move(message));
}

// Hands a message to its stream's handler; past the stream's bound the reader waits for the
// handler to take what it holds (the envelope has no window of its own to hold the client back).
asio::awaitable<void> Channel::deliver(std::shared_ptr<ChannelStream> stream, Message message) {
  while (stream->unread >= UNREAD_BOUND && has(stream->id) && streams_.at(stream->id) == stream) {
    co_await stream->read_room.wait();
  }
  if (!has(stream->id) || streams_.at(stream->id) != stream) co_return;  // ended meanwhile
  std::size_t size = message.size();
  if (stream->inbound.push(std::move(message))) stream->unread += size;
}

asio::awaitable<void> serve_channel(ServerState& server, ConnectionInfo connection, ServerStream stream,
                                    Request upgrade) {
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  WebSocket socket(std::move(stream));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = 30s;
  // Without pings of its own, Beast counts the limit from the last message read: the desktop's
  // pings do not count, and a channel that only they keep alive would close after the limit.
  // With them, any frame, a ping or pong included, counts, and only a peer silent for a whole
  // half of the limit after the server's ping is dropped.
  limits.idle_timeout = server.channel.idle_limit;
  limits.keep_alive_pings = true;
  socket.set_option(limits);
  socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "quillmore-manager-server");
  }));
  socket.binary(true);
  socket.auto_fragment(false);
  auto [accept_error] = co_await socket.async_accept(upgrade, no_throw);
  if (accept_error) {
    server.log.note(fmt::format("#{} channel not opened: {}", connection.id, accept_error.message()));
    co_return;
  }
  auto strand = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(server, std::move(connection), std::move(socket), strand);
  co_await channel->serve();
}

}  // namespace quillmore::manager_server
