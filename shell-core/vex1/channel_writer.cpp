#include "channel_writer.hpp"

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {

std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g}s", std::chrono::duration<double>(limit).count());
}

WriteDeadline::WriteDeadline(const std::shared_ptr<ChannelState>& state, std::string reason)
    : timer_(state->strand, state->timings.write_limit), fired_(std::make_shared<bool>(false)) {
  timer_.async_wait([state, reason = std::move(reason), fired = fired_](const boost::system::error_code& error) {
    if (error) return;
    *fired = true;
    mark_dead(*state, reason);
    boost::system::error_code ignored;
    beast::get_lowest_layer(state->socket).socket().close(ignored);
  });
}

asio::awaitable<std::expected<void, std::string>> send_on_strand(std::shared_ptr<ChannelState> state,
                                                                 std::string plaintext) {
  if (auto reason = dead_reason_of(*state)) {
    co_return std::unexpected(fmt::format("vex1: channel is closed ({})", *reason));
  }
  auto guard = co_await state->writer.lock();
  // The channel may have died while this record waited its turn.
  if (auto reason = dead_reason_of(*state)) {
    co_return std::unexpected(fmt::format("vex1: channel is closed ({})", *reason));
  }
  auto record = state->sealer.seal({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
  if (!record) co_return std::unexpected(record.error());
  std::string late = fmt::format("not written within {}", seconds(state->timings.write_limit));
  WriteDeadline deadline(state, fmt::format("send failed: {}", late));
  auto [error, written] = co_await state->socket.async_write(asio::buffer(*record), no_throw);
  if (deadline.fired()) co_return std::unexpected(fmt::format("vex1: send record: {}", late));
  if (error) {
    mark_dead(*state, fmt::format("send failed: {}", error.message()));
    co_return std::unexpected(fmt::format("vex1: send record: {}", error.message()));
  }
  co_return std::expected<void, std::string>{};
}

void send_close(const std::shared_ptr<ChannelState>& state, const std::string& id, std::uint16_t code,
                std::string reason) {
  StreamEnvelope closing{.id = id, .ws = "close", .code = code, .reason = std::move(reason)};
  spawn(
      state->strand,
      [state, text = write_envelope(closing)]() -> asio::awaitable<void> {
        auto sending = send_on_strand(state, text);
        co_await std::move(sending);
      },
      LOG_TARGET, "vex1 stream close");
}

asio::awaitable<std::expected<void, std::string>> ChannelClient::send_record(std::string plaintext) const {
  auto sending =
      asio::co_spawn(inner_->state->strand, send_on_strand(inner_->state, std::move(plaintext)), asio::use_awaitable);
  co_return co_await std::move(sending);
}

}  // namespace quillmore::shell_core
