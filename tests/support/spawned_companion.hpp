#pragma once
// The test companion (quillmore-test-companion) started as the desktop starts a companion,
// from a test's own thread.

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shell-core/base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "view/companion/process.hpp"

namespace quillmore::view {

// For test messages: a failed start as its text.
inline std::ostream& operator<<(std::ostream& out, const StartFailure& failure) { return out << failure.message; }

}  // namespace quillmore::view

namespace quillmore::testing {

inline std::expected<view::SpawnedCompanion, view::StartFailure> spawn_at(std::filesystem::path path,
                                                                          std::vector<std::string> args) {
  std::optional<std::expected<view::SpawnedCompanion, view::StartFailure>> result;
  boost::asio::co_spawn(
      shell_core::Runtime::global().executor(),
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await view::spawn_companion(path, args)); },
      boost::asio::use_future)
      .get();
  return std::move(*result);
}

// The test companion in one of its modes ("announce", "silent", …).
inline std::expected<view::SpawnedCompanion, view::StartFailure> spawn(const std::string& mode) {
  return spawn_at(built_program("quillmore-test-companion"), {mode});
}

inline bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether the process ends, and is collected, within ten seconds: a killed companion is collected
// on a thread of its own, a moment after its handle has gone.
inline bool ends(pid_t pid) {
  return eventually([pid] { return !running(pid); }, std::chrono::seconds(10));
}

}  // namespace quillmore::testing
