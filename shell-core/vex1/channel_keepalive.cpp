#include "channel_keepalive.hpp"

#include <fmt/core.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "channel_writer.hpp"

namespace quillmore::shell_core {
namespace {

// One keepalive ping, behind what the channel's own queue holds; small, so it goes before bulk.
void queue_ping(ChannelState& state) {
  if (state.ping_pending.exchange(true)) return;
  // The record lives in the state, which outlives it.
  Outgoing ping{.ping = true,
                .written = [raw = &state](std::expected<void, std::string>) { raw->ping_pending = false; }};
  queue_now(state, state.own, std::move(ping));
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
      queue_ping(*state);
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
