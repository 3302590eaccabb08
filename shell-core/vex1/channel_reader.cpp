#include "channel_reader.hpp"

#include <fmt/core.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "channel_writer.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::shell_core {
namespace {

// Queues a frame for its stream. A stream whose reader lets more than the budget pile up is
// closed both ways: its queue gives the reader the close alone, and the server is told.
void deliver(const std::shared_ptr<ChannelState>& state, std::string_view id, WsFrame frame) {
  auto frames = find_stream(*state, id);
  if (!frames) return;
  std::size_t size = payload_size(frame);
  std::size_t budget = state->timings.stream_budget;
  if (frames->held.fetch_add(size) + size <= budget) {
    frames->push(std::move(frame));
    return;
  }
  auto taken = take_stream(*state, id);
  if (!taken) return;
  let_senders_go(*state, taken->sending);
  double mib = static_cast<double>(budget) / (1024 * 1024);
  log::warn(LOG_TARGET, "vex1: stream {} has more than {:g} MiB its page has not read — closing it with 1008", id, mib);
  std::string reason = fmt::format("more than {:g} MiB the page has not read", mib);
  frames->close_with(CloseFrame{1008, reason});
  send_close(*state, state->own, id, 1008, std::move(reason));
}

// Hands one opened record to whoever waits for it; what nobody can use is dropped.
void route(const std::shared_ptr<ChannelState>& shared, std::string_view plaintext) {
  auto& state = *shared;
  // A frame, by far the most records, is read straight into the frame its stream is given.
  if (auto quick = read_frame_envelope(plaintext)) {
    deliver(shared, quick->id, std::move(quick->frame));
    return;
  }
  // What does not read as a stream envelope is dropped: broken JSON, and answers to requests
  // (objects without "ws"), which nobody waits for since the channel carries streams only.
  auto envelope = read_envelope(plaintext);
  if (!envelope) return;
  if (envelope->ws == "opened") {
    if (auto slot = take_opening(state, envelope->id)) slot->push(OpenOutcome(envelope->protocol));
  } else if (envelope->ws == "frame") {
    std::optional<WsFrame> frame;
    if (envelope->text) {
      frame = TextFrame{std::move(*envelope->text)};
    } else if (envelope->data) {
      auto bytes = base64_decode(*envelope->data);
      if (!bytes) {
        // The frames before it still reach the reader; the stream ends after them.
        if (!find_stream(state, envelope->id)) return;
        log::warn(LOG_TARGET, "vex1: stream {} got a frame whose data is not base64 — closing it with 1007",
                  envelope->id);
        std::string reason = "a frame's data is not valid base64";
        end_stream(state, envelope->id, CloseFrame{1007, reason});
        send_close(state, state.own, envelope->id, 1007, std::move(reason));
        return;
      }
      frame = BinaryFrame{std::move(*bytes)};
    }
    if (!frame) return;
    deliver(shared, envelope->id, std::move(*frame));
  } else if (envelope->ws == "close") {
    end_stream(state, envelope->id, CloseFrame{envelope->code, std::move(envelope->reason)});
  } else if (envelope->ws == "error") {
    std::string message = envelope->reason ? shell_core::quoted(*envelope->reason) : std::string("stream refused");
    if (envelope->status) message = fmt::format("{} (status {})", message, *envelope->status);
    if (auto slot = take_opening(state, envelope->id)) slot->push(std::unexpected(ChannelOpenError{message, false}));
    end_stream(state, envelope->id, CloseFrame{std::nullopt, message});
  }
}

// Why a read ended, as the channel's death reason.
std::string read_ending(const boost::system::error_code& error, const websocket::close_reason& close) {
  if (error == websocket::error::closed) {
    if (close.code == websocket::close_code::none) return "server closed the channel";
    return fmt::format("server closed the channel: {} {}", static_cast<unsigned>(close.code),
                       shell_core::quoted(close.reason.c_str()));
  }
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return "socket ended";
  return fmt::format("socket error: {}", error.message());
}

}  // namespace

asio::awaitable<void> read_loop(std::shared_ptr<ChannelState> state, Opener opener) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await state->socket.async_read(buffer, no_throw);
    if (error) {
      mark_dead(*state, read_ending(error, state->socket.reason()));
      co_return;
    }
    heard_from(*state);
    // Opened where it lies in the read buffer, and routed from there before the next read.
    auto data = buffer.data();
    auto plaintext = opener.open_in_place({static_cast<std::uint8_t*>(data.data()), data.size()});
    if (!plaintext) {
      mark_dead(*state, plaintext.error());
      co_return;
    }
    route(state, {reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
    buffer.consume(size);
  }
}

}  // namespace quillmore::shell_core
