#include "channel_writer.hpp"

#include <fmt/core.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell-core/base/runtime.hpp"

namespace quillmore::shell_core {
namespace {

using WriteOutcome = std::expected<void, std::string>;

struct Pushed {
  SendSchedule::Admission admission;
  std::optional<std::string> refusal;  // the text for a sender when the channel is dead
};

// Puts `record` in its queue (see SendSchedule::push), and wakes the writer, with the send lock
// released, when the record went in while the writer waited for work.
Pushed push_record(ChannelState& state, const std::shared_ptr<SendQueue>& queue, Outgoing& record,
                   Admit* admit = nullptr) {
  Pushed pushed;
  bool idle = false;
  {
    std::scoped_lock lock(state.send_mutex);
    pushed.admission = state.schedule.push(queue, record, admit);
    if (pushed.admission == SendSchedule::Admission::refused) {
      pushed.refusal = channel_closed(state.schedule.failed().value_or(""));
    } else if (pushed.admission != SendSchedule::Admission::full) {
      idle = std::exchange(state.writer_idle, false);
    }
  }
  if (idle) state.writer_wake.push(true);
  return pushed;
}

// Puts a record on the socket: a ping, or the record sealed in place.
asio::awaitable<WriteOutcome> write_one(const std::shared_ptr<ChannelState>& state, Outgoing& record) {
  // The channel may have died since the record was taken from its queue.
  if (auto reason = dead_reason_of(*state)) co_return std::unexpected(channel_closed(*reason));
  std::string late = fmt::format("not written within {}", seconds(state->timings.write_limit));
  if (record.ping) {
    WriteDeadline deadline(state, fmt::format("keepalive ping failed: {}", late));
    auto [error] = co_await state->socket.async_ping({}, no_throw);
    // After the deadline the first reason, the deadline's, stays.
    if (error) {
      mark_dead(*state, fmt::format("keepalive ping failed: {}", error.message()));
      co_return std::unexpected(error.message());
    }
    co_return WriteOutcome{};
  }
  auto sealed = state->sealer.seal_in_place(record.plaintext);
  if (!sealed) {
    // Records after it would leave out of their order: nothing more goes.
    mark_dead(*state, sealed.error());
    co_return std::unexpected(sealed.error());
  }
  WriteDeadline deadline(state, fmt::format("send failed: {}", late));
  auto [error, written] = co_await state->socket.async_write(asio::buffer(record.plaintext), no_throw);
  if (deadline.fired()) co_return std::unexpected(fmt::format("vex1: send record: {}", late));
  if (error) {
    mark_dead(*state, fmt::format("send failed: {}", error.message()));
    co_return std::unexpected(fmt::format("vex1: send record: {}", error.message()));
  }
  co_return WriteOutcome{};
}

}  // namespace

std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g}s", std::chrono::duration<double>(limit).count());
}

std::string channel_closed(std::string_view reason) { return fmt::format("vex1: channel is closed ({})", reason); }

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

asio::awaitable<void> write_loop(std::shared_ptr<ChannelState> state) {
  for (;;) {
    std::optional<SendSchedule::Taken> taken;
    {
      std::scoped_lock lock(state->send_mutex);
      taken = state->schedule.next();
      state->writer_idle = !taken;
    }
    if (!taken) {
      // Closed when the channel dies. The wait holds the state weakly: the waiting task is kept
      // by the state's own queue, and a strong hold would keep both alive for ever once the
      // channel's handles and its reader are gone (the loop's end destroys what waits on
      // sockets and timers, not what waits in a queue of ours). With the state gone, the wait
      // goes with it.
      std::weak_ptr<ChannelState> weak = state;
      auto& wake = state->writer_wake;
      state.reset();
      auto woken = co_await wake.async_receive(asio::use_awaitable);
      state = weak.lock();
      if (!woken || !state) co_return;
      continue;
    }
    for (auto& admit : taken->admitted) admit(std::nullopt);
    auto writing = write_one(state, taken->record);
    auto outcome = co_await std::move(writing);
    if (taken->record.written) taken->record.written(std::move(outcome));
  }
}

asio::awaitable<std::expected<void, std::string>> queue_record(std::shared_ptr<ChannelState> state,
                                                               std::shared_ptr<SendQueue> queue, Outgoing record) {
  if (auto reason = dead_reason_of(*state)) co_return std::unexpected(channel_closed(*reason));
  auto pushed = push_record(*state, queue, record);
  if (pushed.admission == SendSchedule::Admission::admitted) co_return WriteOutcome{};
  if (pushed.refusal) co_return std::unexpected(std::move(*pushed.refusal));

  // No room: the record waits in the queue with its sender, until the records ahead of it go.
  auto initiation = [&state, &queue, &record](auto handler) {
    Admit admit = [handler = std::move(handler)](std::optional<std::string> refusal) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, asio::append(std::move(handler), std::move(refusal)));
    };
    auto waited = push_record(*state, queue, record, &admit);
    if (waited.admission != SendSchedule::Admission::waiting) admit(std::move(waited.refusal));
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      std::move(initiation), asio::use_awaitable);
  auto refusal = co_await std::move(waiting);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return WriteOutcome{};
}

void queue_now(ChannelState& state, const std::shared_ptr<SendQueue>& queue, Outgoing record) {
  auto pushed = push_record(state, queue, record);
  if (pushed.refusal && record.written) record.written(std::unexpected(std::move(*pushed.refusal)));
}

asio::awaitable<std::expected<void, std::string>> send_and_wait(std::shared_ptr<ChannelState> state,
                                                                std::shared_ptr<SendQueue> queue, Outgoing record) {
  if (auto reason = dead_reason_of(*state)) co_return std::unexpected(channel_closed(*reason));
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<AsyncQueue<WriteOutcome>>(executor);
  record.written = [done](WriteOutcome outcome) { done->push(std::move(outcome)); };
  queue_now(*state, queue, std::move(record));
  auto outcome = co_await done->async_receive(asio::use_awaitable);
  if (!outcome) co_return std::unexpected(channel_closed(dead_reason_of(*state).value_or("no reason recorded")));
  co_return std::move(*outcome);
}

Outgoing envelope_record(const StreamEnvelope& envelope) {
  Outgoing record;
  append_envelope(record.plaintext, envelope);
  record.plaintext.reserve(record.plaintext.size() + RECORD_OVERHEAD);
  if (envelope.ws == "frame") {
    record.payload = envelope.text ? envelope.text->size() : envelope.data ? envelope.data->size() : 0;
  } else {
    record.control = true;
  }
  return record;
}

void send_close(ChannelState& state, const std::shared_ptr<SendQueue>& queue, std::string_view id, std::uint16_t code,
                std::string reason) {
  StreamEnvelope closing{.id = std::string(id), .ws = "close", .code = code, .reason = std::move(reason)};
  queue_now(state, queue, envelope_record(closing));
}

asio::awaitable<std::expected<void, std::string>> ChannelClient::send_record(std::string plaintext) const {
  Outgoing record{.control = true};
  record.plaintext.reserve(plaintext.size() + RECORD_OVERHEAD);
  record.plaintext.assign(plaintext.begin(), plaintext.end());
  auto sending = send_and_wait(inner_->state, inner_->state->own, std::move(record));
  co_return co_await std::move(sending);
}

}  // namespace quillmore::shell_core
