#pragma once
// The process-wide logging facade: records with a level, a target and a message go to the
// one installed logger. Until a logger is installed, records are dropped. A message may carry
// anyone's text: a logger that writes lines escapes it (escape_log_text in text.hpp), so that
// one record stays one line.

#include <fmt/core.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace quillmore::shell_core::log {

enum class Level { off = 0, error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // Lines of the program's own that follow the message, each on a line of its own: the
  // backtrace of a fatal failure. Empty for every other record.
  std::string_view backtrace = {};
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the logger for the rest of the process. When one is installed already the new
// one is dropped and the answer is false.
bool set_logger(std::unique_ptr<Logger> logger);
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::string_view backtrace = {});
void flush();

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::debug, target, format, std::forward<Args>(args)...);
}

// The report of a fatal failure: where it happened ("file:line:column" when known) and what.
using PanicHook = void (*)(std::string_view location, std::string_view message);

// Replaces the process's panic hook and gives back the previous one. The default hook writes
// "panicked at {location}: {message}" to standard error, escaped as a log line is.
PanicHook set_panic_hook(PanicHook hook);
PanicHook default_panic_hook();

// Reports an unrecoverable failure through the panic hook, then aborts the process.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace quillmore::shell_core::log
