#include "shell-core/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "shell-core/base/text.hpp"

namespace quillmore::shell_core::log {
namespace {

std::atomic<Logger*> LOGGER{nullptr};
std::atomic<Level> MAX_LEVEL{Level::off};

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void stderr_panic_hook(std::string_view location, std::string_view message) {
  write_stderr(fmt::format("panicked at {}: {}\n", escape_log_text(location), escape_log_text(message)));
}

std::atomic<PanicHook> PANIC_HOOK{&stderr_panic_hook};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!LOGGER.compare_exchange_strong(expected, logger.get())) return false;
  // Owned by the facade for the rest of the process.
  (void)logger.release();
  return true;
}

void set_max_level(Level level) { MAX_LEVEL.store(level); }
Level max_level() { return MAX_LEVEL.load(); }

bool enabled(Level level, std::string_view target) {
  if (level == Level::off || level > MAX_LEVEL.load(std::memory_order_relaxed)) return false;
  Logger* logger = LOGGER.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::string_view backtrace) {
  if (level == Level::off || level > MAX_LEVEL.load(std::memory_order_relaxed)) return;
  if (Logger* logger = LOGGER.load(std::memory_order_acquire)) logger->log({level, target, message, backtrace});
}

void flush() {
  if (Logger* logger = LOGGER.load(std::memory_order_acquire)) logger->flush();
}

PanicHook set_panic_hook(PanicHook hook) { return PANIC_HOOK.exchange(hook); }
PanicHook default_panic_hook() { return &stderr_panic_hook; }

void panic(std::string_view message, std::source_location where) {
  auto location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  PANIC_HOOK.load()(location, message);
  std::abort();
}

}  // namespace quillmore::shell_core::log
