// The order in which the channel's writer takes records from the streams' send queues, and the
// bound that makes a sender wait.

#include "channel_schedule.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillmore::shell_core {
namespace {

constexpr std::size_t BULK = 64 * 1024;

// A record named `name` (its plaintext) carrying `payload` message bytes.
Outgoing record(const std::string& name, std::size_t payload, bool control = false) {
  return Outgoing{.plaintext = Bytes(name.begin(), name.end()), .payload = payload, .control = control};
}

std::string name_of(const Outgoing& taken) { return std::string(taken.plaintext.begin(), taken.plaintext.end()); }

// Takes every record there is, by name.
std::vector<std::string> drain(SendSchedule& schedule) {
  std::vector<std::string> names;
  while (auto taken = schedule.next()) names.push_back(name_of(taken->record));
  return names;
}

struct Push {
  std::string queue;
  std::string name;
  std::size_t payload;
  bool control = false;
};

TEST(ChannelSchedule, StreamsTakeTurnsSmallRecordsFirstAndNothingOvertakesWithinAStream) {
  struct Case {
    std::string what;
    std::vector<Push> pushes;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"two bulk streams alternate",
       {{"a", "a1", BULK}, {"a", "a2", BULK}, {"a", "a3", BULK}, {"b", "b1", BULK}, {"b", "b2", BULK}},
       {"a1", "b1", "a2", "b2", "a3"}},
      {"a keystroke goes before the bulk queued ahead of it",
       {{"a", "a1", BULK}, {"a", "a2", BULK}, {"b", "b1", BULK}, {"k", "k1", 32}},
       {"k1", "a1", "b1", "a2"}},
      {"control envelopes and messages of 1 KiB are small, 1 KiB and one byte is bulk",
       {{"a", "a1", BULK}, {"b", "b-open", 0, true}, {"c", "c1", 1025}, {"d", "d1", 1024}},
       {"b-open", "d1", "a1", "c1"}},
      {"a stream's small record waits behind its own bulk",
       {{"a", "a1", BULK}, {"a", "a2", 32}, {"a", "a-close", 0, true}, {"b", "b1", BULK}, {"k", "k1", 32}},
       {"k1", "a1", "a2", "a-close", "b1"}},
      {"small streams take turns among themselves",
       {{"k", "k1", 10}, {"k", "k2", 10}, {"m", "m1", 10}, {"m", "m2", 10}},
       {"k1", "m1", "k2", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendSchedule schedule(1 << 20);
    std::map<std::string, std::shared_ptr<SendQueue>> queues;
    for (const auto& push : c.pushes) {
      auto& queue = queues[push.queue];
      if (!queue) queue = std::make_shared<SendQueue>();
      auto next = record(push.name, push.payload, push.control);
      EXPECT_EQ(schedule.push(queue, next), SendSchedule::Admission::admitted);
    }
    EXPECT_EQ(drain(schedule), c.order);
  }
}

TEST(ChannelSchedule, ARunOfSmallRecordsLetsOneBulkRecordThrough) {
  SendSchedule schedule(1 << 20);
  auto chatty = std::make_shared<SendQueue>();
  auto bulk = std::make_shared<SendQueue>();
  auto big = record("bulk", BULK);
  schedule.push(bulk, big);
  for (unsigned i = 0; i < SMALL_RUN + 4; ++i) {
    auto small = record(std::to_string(i), 8);
    schedule.push(chatty, small);
  }
  auto order = drain(schedule);
  ASSERT_EQ(order.size(), SMALL_RUN + 5);
  EXPECT_EQ(order[SMALL_RUN], "bulk");
  for (unsigned i = 0; i < SMALL_RUN + 4; ++i) EXPECT_EQ(order[i < SMALL_RUN ? i : i + 1], std::to_string(i));
}

// The records of one queue, and whether their senders were let go, as the writer takes them.
TEST(ChannelSchedule, AFullQueueHoldsItsSendersInTurnAndNoOtherQueue) {
  SendSchedule schedule(3 * BULK);
  auto bulk = std::make_shared<SendQueue>();
  auto other = std::make_shared<SendQueue>();
  std::vector<std::string> let_go;
  auto admit_for = [&let_go](std::string name) {
    return Admit(
        [&let_go, name](std::optional<std::string> refusal) { let_go.push_back(name + (refusal ? "!" : "")); });
  };

  // Three fit; the fourth does not, and is not taken without a sender to wait.
  for (int i = 1; i <= 3; ++i) {
    auto next = record(fmt::format("b{}", i), BULK);
    ASSERT_EQ(schedule.push(bulk, next), SendSchedule::Admission::admitted);
  }
  auto fourth = record("b4", BULK);
  EXPECT_EQ(schedule.push(bulk, fourth), SendSchedule::Admission::full);
  auto admit4 = admit_for("b4");
  EXPECT_EQ(schedule.push(bulk, fourth, &admit4), SendSchedule::Admission::waiting);
  auto fifth = record("b5", BULK);
  auto admit5 = admit_for("b5");
  EXPECT_EQ(schedule.push(bulk, fifth, &admit5), SendSchedule::Admission::waiting);
  // Another stream, and the stream's own close, are not held up.
  auto keystroke = record("k1", 32);
  EXPECT_EQ(schedule.push(other, keystroke), SendSchedule::Admission::admitted);
  auto closing = record("b-close", 0, true);
  EXPECT_EQ(schedule.push(bulk, closing), SendSchedule::Admission::admitted);

  auto taken = schedule.next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(name_of(taken->record), "k1");
  EXPECT_TRUE(taken->admitted.empty());
  // Each bulk record that goes makes room for one more, in the order they came.
  for (std::string expected : {"b4", "b5"}) {
    taken = schedule.next();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->admitted.size(), 1u);
    taken->admitted[0](std::nullopt);
    EXPECT_EQ(let_go.back(), expected);
  }
  EXPECT_EQ(drain(schedule), (std::vector<std::string>{"b3", "b4", "b5", "b-close"}));

  // A queue with nothing in it takes one message of any size.
  auto huge = record("huge", 16 * 1024 * 1024);
  EXPECT_EQ(schedule.push(bulk, huge), SendSchedule::Admission::admitted);
  auto after = record("after", 1);
  EXPECT_EQ(schedule.push(bulk, after), SendSchedule::Admission::full);
}

TEST(ChannelSchedule, AnEndedStreamLetsItsSendersGoAndAFailedScheduleRefusesAll) {
  SendSchedule schedule(BULK);
  auto queue = std::make_shared<SendQueue>();
  std::vector<std::string> heard;
  auto first = record("first", BULK);
  schedule.push(queue, first);
  auto second = record("second", BULK);
  Admit admit_second = [&heard](std::optional<std::string> refusal) { heard.push_back(refusal.value_or("admitted")); };
  ASSERT_EQ(schedule.push(queue, second, &admit_second), SendSchedule::Admission::waiting);

  // The stream ended: its waiting sender goes on, its record stays in turn, and no later one waits.
  auto admits = schedule.unbound(queue);
  ASSERT_EQ(admits.size(), 1u);
  admits[0](std::nullopt);
  EXPECT_EQ(heard, std::vector<std::string>{"admitted"});
  auto third = record("third", BULK);
  EXPECT_EQ(schedule.push(queue, third), SendSchedule::Admission::admitted);

  // Failing hands back every waiting sender and every write somebody waits for, once.
  auto waiting = std::make_shared<SendQueue>();
  auto fill = record("fill", BULK);
  schedule.push(waiting, fill);
  auto stuck = record("stuck", BULK);
  Admit admit_stuck = [&heard](std::optional<std::string> refusal) { heard.push_back(refusal.value_or("admitted")); };
  ASSERT_EQ(schedule.push(waiting, stuck, &admit_stuck), SendSchedule::Admission::waiting);
  auto watched = record("watched", 0, true);
  watched.written = [&heard](std::expected<void, std::string> outcome) { heard.push_back(outcome.error()); };
  schedule.push(waiting, watched);

  auto dropped = schedule.fail("socket ended");
  EXPECT_EQ(dropped.admits.size(), 1u);
  EXPECT_EQ(dropped.writes.size(), 1u);
  for (auto& admit : dropped.admits) admit("closed");
  for (auto& written : dropped.writes) written(std::unexpected("not written"));
  EXPECT_EQ(heard, (std::vector<std::string>{"admitted", "closed", "not written"}));
  EXPECT_FALSE(schedule.next());
  EXPECT_EQ(schedule.failed(), "socket ended");
  auto late = record("late", 1, true);
  EXPECT_EQ(schedule.push(queue, late), SendSchedule::Admission::refused);
  EXPECT_TRUE(schedule.fail("again").admits.empty());
  EXPECT_EQ(schedule.failed(), "socket ended");
}

}  // namespace
}  // namespace quillmore::shell_core
