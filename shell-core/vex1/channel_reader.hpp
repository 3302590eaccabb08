#pragma once
// The channel's reader task: opens every record the server sends and routes it to the stream or
// the opening that waits for it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "channel_state.hpp"

namespace quillmore::shell_core {

// Reads until the socket fails or a record fails to open; either kills the channel.
asio::awaitable<void> read_loop(std::shared_ptr<ChannelState> state, Opener opener);

}  // namespace quillmore::shell_core
