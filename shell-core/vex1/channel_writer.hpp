#pragma once
// Everything that goes onto the channel's socket waits for the writer, one record or ping at a
// time, and has the channel's write limit.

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

// Seals and sends one record. Runs on the strand.
asio::awaitable<std::expected<void, std::string>> send_on_strand(std::shared_ptr<ChannelState> state,
                                                                 std::string plaintext);

// Tells the server that a stream is over, on a task of its own: the reader does not wait for the
// writer.
void send_close(const std::shared_ptr<ChannelState>& state, const std::string& id, std::uint16_t code,
                std::string reason);

}  // namespace quillmore::shell_core
