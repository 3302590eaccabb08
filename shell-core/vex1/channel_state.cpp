#include "channel_state.hpp"

#include <fmt/core.h>

#include <variant>

#include "shell-core/base/log.hpp"

namespace quillmore::shell_core {
namespace {

// Takes the entry for `id` out of one of the channel's tables, under that table's lock.
template <typename Table, typename Key>
typename Table::mapped_type take_entry(std::mutex& mutex, Table& table, const Key& id) {
  std::scoped_lock lock(mutex);
  auto found = table.find(id);
  if (found == table.end()) return nullptr;
  auto entry = std::move(found->second);
  table.erase(found);
  return entry;
}

}  // namespace

std::optional<std::string> dead_reason_of(ChannelState& state) {
  std::scoped_lock lock(state.dead_mutex);
  return state.dead;
}

void mark_dead(ChannelState& state, std::string reason) {
  {
    std::scoped_lock lock(state.dead_mutex);
    if (state.dead) return;
    state.dead = reason;
  }
  log::emit(log::Level::debug, LOG_TARGET, "vex1: channel died — {}", reason);
  decltype(state.opening) opening;
  {
    std::scoped_lock lock(state.opening_mutex);
    opening.swap(state.opening);
  }
  for (auto& [id, slot] : opening) slot->close();
  decltype(state.streams) streams;
  {
    std::scoped_lock lock(state.streams_mutex);
    streams.swap(state.streams);
  }
  for (auto& [id, frames] : streams) {
    frames->push(CloseFrame{std::nullopt, reason});
    frames->close();
  }
  // What waits to be written, or for room to be queued, hears that the channel is closed; the
  // writer ends once it has no record left.
  SendSchedule::Dropped dropped;
  {
    std::scoped_lock lock(state.send_mutex);
    dropped = state.schedule.fail(reason);
  }
  std::string closed = fmt::format("vex1: channel is closed ({})", reason);
  for (auto& admit : dropped.admits) admit(closed);
  for (auto& written : dropped.writes) written(std::unexpected(closed));
  state.writer_wake.close();
}

void let_senders_go(ChannelState& state, const std::shared_ptr<SendQueue>& queue) {
  std::vector<Admit> admits;
  {
    std::scoped_lock lock(state.send_mutex);
    admits = state.schedule.unbound(queue);
  }
  for (auto& admit : admits) admit(std::nullopt);
}

std::shared_ptr<OpenSlot> take_opening(ChannelState& state, const std::string& id) {
  return take_entry(state.opening_mutex, state.opening, id);
}

std::shared_ptr<ChannelWebSocket::Frames> take_stream(ChannelState& state, std::string_view id) {
  return take_entry(state.streams_mutex, state.streams, id);
}

std::shared_ptr<ChannelWebSocket::Frames> find_stream(ChannelState& state, std::string_view id) {
  std::scoped_lock lock(state.streams_mutex);
  auto found = state.streams.find(id);
  return found == state.streams.end() ? nullptr : found->second;
}

// Takes the id out of both tables; its queue ends.
void forget_stream(ChannelState& state, const std::string& id) {
  take_opening(state, id);
  if (auto frames = take_stream(state, id)) frames->close();
}

void end_stream(ChannelState& state, const std::string& id, CloseFrame last) {
  if (auto frames = take_stream(state, id)) {
    frames->push(std::move(last));
    frames->close();
    let_senders_go(state, frames->sending);
  }
}

std::size_t payload_size(const WsFrame& frame) {
  if (const auto* text = std::get_if<TextFrame>(&frame)) return text->text.size();
  if (const auto* binary = std::get_if<BinaryFrame>(&frame)) return binary->bytes.size();
  return 0;
}

void heard_from(ChannelState& state) {
  std::scoped_lock lock(state.heard_mutex);
  state.last_heard = Clock::now();
}

Clock::time_point last_heard(ChannelState& state) {
  std::scoped_lock lock(state.heard_mutex);
  return state.last_heard;
}

std::optional<std::string> ChannelClient::dead_reason() const { return dead_reason_of(*inner_->state); }

}  // namespace quillmore::shell_core
