#include "support/log_capture.hpp"

#include <cstdlib>
#include <memory>

#include "shell-core/base/log.hpp"

namespace quillmore::testing {
namespace log = shell_core::log;

namespace {

class CapturingLogger : public log::Logger {
 public:
  explicit CapturingLogger(LogCapture& capture) : capture_(capture) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::string line = fmt::format("{} {}: {}", log::level_name(record.level), record.target, record.message);
    if (!record.backtrace.empty()) line += fmt::format("\n{}", record.backtrace);
    capture_.add(std::move(line));
  }
  void flush() override {}

 private:
  LogCapture& capture_;
};

}  // namespace

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// For target "net", "INFO net: up" gives "INFO up".
std::vector<std::string> LogCapture::lines_of(std::string_view target) const {
  std::string prefix = fmt::format(" {}: ", target);
  std::vector<std::string> found;
  for (const auto& line : lines()) {
    auto at = line.find(prefix);
    // The match must start at the line's first space, right after the level. "INFO a: x net: y"
    // has " net: " at 9 but its first space at 4, so it is skipped.
    if (at == std::string::npos || line.find(' ') != at) continue;
    found.push_back(line.substr(0, at) + " " + line.substr(at + prefix.size()));
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void LogCapture::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

LogCapture& log_capture() {
  // Never freed, because the installed logger keeps a reference to it until the process ends.
  static LogCapture* installed = [] {
    auto capture = new LogCapture;
    if (!log::set_logger(std::make_unique<CapturingLogger>(*capture))) std::abort();
    log::set_max_level(log::Level::trace);
    return capture;
  }();
  return *installed;
}

}  // namespace quillmore::testing
