#pragma once
// The channel's keepalive task: pings the server and declares the channel dead when it stops
// answering.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "channel_state.hpp"

namespace quillmore::shell_core {

// Pings every `ping_interval`; a channel from which nothing (a record, a pong) has come since
// the previous check, `ping_interval` and `pong_wait` ago, is dead. The ping waits in the
// writer's queue, so that a record stuck on the socket does not hold the check up.
// Holds the channel only while it works, so that a channel nobody uses any more can go.
asio::awaitable<void> keepalive(std::weak_ptr<ChannelState> weak, ChannelTimings timings);

}  // namespace quillmore::shell_core
