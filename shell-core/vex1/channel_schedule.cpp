#include "channel_schedule.hpp"

#include <algorithm>
#include <utility>

namespace quillmore::shell_core {
namespace {

// Whether a message of `payload` bytes fits behind `ahead` bytes: a queue with nothing ahead
// takes one of any size.
bool fits(std::size_t ahead, std::size_t payload, std::size_t bound) { return ahead == 0 || ahead + payload <= bound; }

}  // namespace

SendSchedule::Admission SendSchedule::push(const std::shared_ptr<SendQueue>& queue, Outgoing& record, Admit* admit) {
  if (failed_) return Admission::refused;
  bool room = record.control || record.ping || queue->unbounded || fits(queue->held, record.payload, bound_);
  if (!room && !admit) return Admission::full;
  queue->held += record.payload;
  queue->entries.push_back({std::move(record), room ? Admit() : std::move(*admit)});
  if (!queue->in_turn) {
    queue->in_turn = true;
    turn_.push_back(queue);
  }
  return room ? Admission::admitted : Admission::waiting;
}

std::optional<SendSchedule::Taken> SendSchedule::next() {
  if (turn_.empty()) return std::nullopt;
  auto head_is_small = [](const std::shared_ptr<SendQueue>& queue) { return queue->entries.front().record.small(); };
  auto small = std::find_if(turn_.begin(), turn_.end(), head_is_small);
  auto bulk = std::find_if_not(turn_.begin(), turn_.end(), head_is_small);
  auto chosen = small;
  if (small == turn_.end() || (bulk != turn_.end() && small_run_ >= SMALL_RUN)) {
    chosen = bulk;
    small_run_ = 0;
  } else {
    ++small_run_;
  }
  std::shared_ptr<SendQueue> queue = std::move(*chosen);
  turn_.erase(chosen);

  Taken taken{std::move(queue->entries.front().record), {}};
  // A sender still waiting for room when its record goes has the room it waited for.
  if (queue->entries.front().admit) taken.admitted.push_back(std::move(queue->entries.front().admit));
  queue->entries.pop_front();
  queue->held -= taken.record.payload;
  if (queue->entries.empty()) {
    queue->in_turn = false;
  } else {
    turn_.push_back(queue);
  }
  std::size_t ahead = 0;
  for (auto& entry : queue->entries) {
    if (entry.admit) {
      if (!queue->unbounded && !fits(ahead, entry.record.payload, bound_)) break;
      taken.admitted.push_back(std::move(entry.admit));
      entry.admit = nullptr;
    }
    ahead += entry.record.payload;
  }
  return taken;
}

std::vector<Admit> SendSchedule::unbound(const std::shared_ptr<SendQueue>& queue) {
  queue->unbounded = true;
  std::vector<Admit> admits;
  for (auto& entry : queue->entries) {
    if (entry.admit) admits.push_back(std::exchange(entry.admit, nullptr));
  }
  return admits;
}

SendSchedule::Dropped SendSchedule::fail(std::string reason) {
  Dropped dropped;
  if (failed_) return dropped;
  failed_ = std::move(reason);
  for (auto& queue : turn_) {
    for (auto& entry : queue->entries) {
      if (entry.admit) dropped.admits.push_back(std::move(entry.admit));
      if (entry.record.written) dropped.writes.push_back(std::move(entry.record.written));
    }
    queue->entries.clear();
    queue->held = 0;
    queue->in_turn = false;
  }
  turn_.clear();
  return dropped;
}

}  // namespace quillmore::shell_core
