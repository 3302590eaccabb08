// The streams of a channel: opening one, and the handle a stream's user exchanges frames
// through.

#include <fmt/core.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel_state.hpp"
#include "channel_writer.hpp"
#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {
namespace {

// What a frame envelope has besides its id and payload: {"id":"","ws":"frame","data":""}.
constexpr std::size_t FRAME_ENVELOPE_ROOM = 32;

}  // namespace

asio::awaitable<std::expected<ChannelWebSocket, ChannelOpenError>> ChannelClient::open_websocket(
    std::string path, std::map<std::string, std::string> headers) const {
  auto executor = co_await asio::this_coro::executor;
  auto& state = *inner_->state;
  std::string id = new_id();
  auto slot = std::make_shared<OpenSlot>(executor);
  auto sending = std::make_shared<SendQueue>();
  auto frames = std::make_shared<ChannelWebSocket::Frames>(state.strand, sending);
  {
    std::scoped_lock lock(state.opening_mutex);
    state.opening[id] = slot;
  }
  {
    std::scoped_lock lock(state.streams_mutex);
    state.streams[id] = frames;
  }
  // The wait starts before the "open" goes out: a record ahead of it on the socket counts too.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, state.timings.open_wait);
  // The "open" is the first record of the stream's queue, and no time-out takes it back half
  // way. Its failure comes through the slot, or, when the channel's death has closed the slot,
  // through `sent`.
  auto sent = std::make_shared<AsyncQueue<std::expected<void, std::string>>>(executor);
  StreamEnvelope open{.id = id, .ws = "open", .path = std::move(path), .headers = std::move(headers)};
  Outgoing record = envelope_record(open);
  record.written = [slot, sent](std::expected<void, std::string> result) {
    if (!result) slot->push(std::unexpected(ChannelOpenError{result.error(), true}));
    sent->push(std::move(result));
  };
  queue_now(state, sending, std::move(record));

  auto waiting = slot->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(waiting);
  if (outcome.index() == 1) {
    forget_stream(state, id);
    // The server may open the stream still: it is told that nobody waits for it any more.
    send_close(state, sending, id, 1001, "the stream did not open in time");
    co_return std::unexpected(ChannelOpenError{"vex1: the server did not open the stream in time", true});
  }
  auto& received = std::get<0>(outcome);
  if (!received) {
    forget_stream(state, id);
    // The channel died: of the failed "open" itself, if it failed, whose text then says so.
    auto hearing = sent->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
    auto send_outcome = co_await std::move(hearing);
    if (send_outcome.index() == 0) {
      auto& result = std::get<0>(send_outcome);
      if (result && !*result) co_return std::unexpected(ChannelOpenError{result->error(), true});
    }
    co_return std::unexpected(ChannelOpenError{fmt::format("vex1: channel ended before the stream opened ({})",
                                                           dead_reason_of(state).value_or("no reason recorded")),
                                               true});
  }
  if (!*received) {
    forget_stream(state, id);
    co_return std::unexpected(std::move(received->error()));
  }
  co_return ChannelWebSocket(*this, std::move(id), std::move(frames), std::move(**received));
}

ChannelWebSocket::ChannelWebSocket(ChannelClient client, std::string id, std::shared_ptr<Frames> frames,
                                   std::optional<std::string> protocol)
    : client_(std::move(client)), id_(std::move(id)), frames_(std::move(frames)), protocol_(std::move(protocol)) {}

ChannelWebSocket::ChannelWebSocket(ChannelWebSocket&& other) noexcept
    : client_(std::exchange(other.client_, std::nullopt)),
      id_(std::move(other.id_)),
      frames_(std::move(other.frames_)),
      protocol_(std::move(other.protocol_)),
      closed_(other.closed_) {}

ChannelWebSocket& ChannelWebSocket::operator=(ChannelWebSocket&& other) noexcept {
  if (this != &other) {
    ChannelWebSocket gone(std::move(*this));
    client_ = std::exchange(other.client_, std::nullopt);
    id_ = std::move(other.id_);
    frames_ = std::move(other.frames_);
    protocol_ = std::move(other.protocol_);
    closed_ = other.closed_;
  }
  return *this;
}

ChannelWebSocket::~ChannelWebSocket() {
  if (client_ && frames_) {
    if (auto frames = take_stream(*client_->inner_->state, id_)) frames->close();
  }
}

std::optional<std::string> ChannelWebSocket::channel_dead_reason() const {
  if (!client_) return std::nullopt;
  return client_->dead_reason();
}

asio::any_io_executor ChannelWebSocket::executor() const { return client_->inner_->state->strand; }

StreamEnvelope ChannelWebSocket::envelope(std::string ws) const {
  return StreamEnvelope{.id = id_, .ws = std::move(ws)};
}

asio::awaitable<std::expected<void, std::string>> ChannelWebSocket::send_stream(const StreamEnvelope& envelope) const {
  auto sending = queue_record(client_->inner_->state, frames_->sending, envelope_record(envelope));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, std::string>> ChannelWebSocket::send_message(
    bool text, std::span<const std::uint8_t> payload) const {
  // The envelope is written into the record's own buffer, with room for the tag: the message is
  // copied once (escaped or in base64) and sealed where it lies.
  Outgoing record{.payload = payload.size()};
  std::size_t encoded = text ? payload.size() : (payload.size() + 2) / 3 * 4;
  record.plaintext.reserve(id_.size() + encoded + FRAME_ENVELOPE_ROOM + RECORD_OVERHEAD);
  append_frame_envelope(record.plaintext, id_, text, payload);
  auto sending = queue_record(client_->inner_->state, frames_->sending, std::move(record));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, std::string>> ChannelWebSocket::close(std::optional<std::uint16_t> code,
                                                                          std::optional<std::string> reason) {
  if (closed_) co_return std::expected<void, std::string>{};
  closed_ = true;
  StreamEnvelope closing = envelope("close");
  closing.code = code;
  closing.reason = std::move(reason);
  auto& state = client_->inner_->state;
  // The close goes behind what the stream has queued; a sender waiting for room goes on.
  let_senders_go(*state, frames_->sending);
  auto sending = send_and_wait(state, frames_->sending, envelope_record(closing));
  auto sent = co_await std::move(sending);
  if (auto frames = take_stream(*state, id_)) frames->close();
  co_return sent;
}

asio::awaitable<std::optional<WsFrame>> ChannelWebSocket::receive() {
  auto frame = co_await frames_->async_receive(asio::use_awaitable);
  if (frame) frames_->held -= payload_size(*frame);
  co_return frame;
}

}  // namespace quillmore::shell_core
