// Starts the machine identity as the desktop does, in a process of its own, and reports on
// standard output: every log record as "LEVEL target: message", then "ok FINGERPRINT" or
// "error MESSAGE". With an argument, says "waiting" and waits until that path exists first,
// so that several probes can be let go at the same moment.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "shell-core/base/log.hpp"
#include "view/identity/identity.hpp"

namespace {

namespace log = quillmore::shell_core::log;

class StdoutLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    fmt::print("{} {}: {}\n", log::level_name(record.level), record.target, record.message);
  }
  void flush() override { std::fflush(stdout); }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fmt::print("waiting\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(argv[1])) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  log::set_logger(std::make_unique<StdoutLogger>());
  log::set_max_level(log::Level::trace);
  auto started = quillmore::view::identity::init();
  if (started) {
    fmt::print("ok {}\n", quillmore::view::identity::get()->fingerprint);
  } else {
    fmt::print("error {}\n", started.error());
  }
  std::fflush(stdout);
  return 0;
}
