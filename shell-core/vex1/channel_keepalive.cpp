#include "channel_keepalive.hpp"

#include <fmt/core.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "channel_writer.hpp"
#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {
namespace {

// One keepalive ping, on the strand, once the writer is free.
asio::awaitable<void> ping_on_strand(std::shared_ptr<ChannelState> state) {
  auto guard = co_await state->writer.lock();
  if (!dead_reason_of(*state)) {
    WriteDeadline deadline(
        state, fmt::format("keepalive ping failed: not written within {}", seconds(state->timings.write_limit)));
    auto [error] = co_await state->socket.async_ping({}, no_throw);
    // After the deadline the first reason, the deadline's, stays.
    if (error) mark_dead(*state, fmt::format("keepalive ping failed: {}", error.message()));
  }
  state->ping_pending = false;
}

}  // namespace

asio::awaitable<void> keepalive(std::weak_ptr<ChannelState> weak, ChannelTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto since = Clock::now();
  for (;;) {
    timer.expires_after(timings.ping_interval);
    co_await timer.async_wait(no_throw);
    {
      auto state = weak.lock();
      if (!state || dead_reason_of(*state)) co_return;
      if (!state->ping_pending) {
        state->ping_pending = true;
        spawn(state->strand, ping_on_strand(state), LOG_TARGET, "vex1 keepalive ping");
      }
    }
    timer.expires_after(timings.pong_wait);
    co_await timer.async_wait(no_throw);
    auto state = weak.lock();
    if (!state || dead_reason_of(*state)) co_return;
    if (last_heard(*state) < since) {
      mark_dead(*state, fmt::format("keepalive: no pong within {:g}s",
                                    std::chrono::duration<double>(timings.pong_wait).count()));
      co_return;
    }
    since = Clock::now();
  }
}

}  // namespace quillmore::shell_core
