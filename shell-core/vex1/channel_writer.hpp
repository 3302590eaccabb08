#pragma once
// The channel's writer task, the only code that seals records and writes to the channel's
// socket: it takes the records from the send queues in the schedule's order (round robin, small
// ones first), one at a time, each with the channel's write limit. Its order is the records'
// order, so no lock is held across a write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "channel_state.hpp"

namespace quillmore::shell_core {

// "20s", "0.5s".
std::string seconds(std::chrono::milliseconds limit);

// Ends a write that takes longer than the channel's write limit: the channel dies with `reason`
// and its socket is closed, which fails the write. Runs on the strand; cancelled when it goes.
class WriteDeadline {
 public:
  WriteDeadline(const std::shared_ptr<ChannelState>& state, std::string reason);
  ~WriteDeadline() { timer_.cancel(); }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// Takes records from the send queues and writes them until the channel dies. Runs on the strand.
asio::awaitable<void> write_loop(std::shared_ptr<ChannelState> state);

// "vex1: channel is closed ({reason})".
std::string channel_closed(std::string_view reason);

// Queues a message's record at the end of `queue`, waiting while the queue has no room for it.
// Done once the record is queued: a write that fails later kills the channel, and the next send
// says so. Fails with "vex1: channel is closed ({})" when the channel is dead or dies meanwhile.
// The wait cannot be cancelled: room, the stream's end or the channel's death ends it.
asio::awaitable<std::expected<void, std::string>> queue_record(std::shared_ptr<ChannelState> state,
                                                               std::shared_ptr<SendQueue> queue, Outgoing record);

// Queues a control record (or a ping) at the end of `queue` without waiting; its `written` hears
// the outcome, "vex1: channel is closed ({})" at once when the channel is dead.
void queue_now(ChannelState& state, const std::shared_ptr<SendQueue>& queue, Outgoing record);

// Queues a control record and waits for its write: the write's outcome.
asio::awaitable<std::expected<void, std::string>> send_and_wait(std::shared_ptr<ChannelState> state,
                                                                std::shared_ptr<SendQueue> queue, Outgoing record);

// The record of one envelope, as the writer takes it: a "frame" counts its payload against the
// stream's bound, any other kind is control.
Outgoing envelope_record(const StreamEnvelope& envelope);

// Tells the server that a stream is over, behind what `queue` holds; nothing waits for it.
void send_close(ChannelState& state, const std::shared_ptr<SendQueue>& queue, std::string_view id, std::uint16_t code,
                std::string reason);

}  // namespace quillmore::shell_core
