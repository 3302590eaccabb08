#pragma once
// Waiting in a test for something that another thread, process or peer brings about: the
// condition is looked at every few milliseconds until it holds or the time is up.
//
//   ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }, 5s)) << "what did not happen";

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace quillmore::testing {

// Answers whether `condition` held within `limit`. It is looked at once at least, and once
// more when the limit has passed, so a zero limit is a single look.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  constexpr std::chrono::steady_clock::duration PAUSE = std::chrono::milliseconds(20);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(PAUSE, deadline - now));
  }
}

}  // namespace quillmore::testing
