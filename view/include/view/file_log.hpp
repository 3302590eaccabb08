#pragma once
// The file log behind the logging facade: every accepted record goes to standard error and
// to a log file that rotates at 5 MiB, and fatal failures are logged with a backtrace
// before the process ends as it would have.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell-core/base/log.hpp"

namespace quillmore::view {

// A file at or below this size is written to; a larger one is rotated first.
inline constexpr std::uintmax_t ROTATE_ABOVE_BYTES = 5'242'880;

// How long a log file that could not be made again, or rotated, is left alone before the
// next line tries again.
inline constexpr std::chrono::steady_clock::duration REOPEN_INTERVAL = std::chrono::seconds(1);

// The log folder: $XDG_STATE_HOME/Quillmore (or ~/.local/state/Quillmore); none without a home.
std::optional<std::filesystem::path> log_dir();

// Opens the log file `path` for appending, created with mode 0600 (or narrowed to it): a
// descriptor, or -1 when it cannot be opened.
int open_log_file(const std::filesystem::path& path);

// The log file's path, set once when the sink is installed with a folder; null otherwise.
const std::filesystem::path* log_path();

// The level filter: the program's own targets (first nine bytes "quillmore") pass down to
// DEBUG, every other target at WARN and ERROR only.
bool passes_target_rule(shell_core::log::Level level, std::string_view target);

// "2024-02-29 12:00:00.500Z": UTC with milliseconds; a clock before 1970 counts as 1970.
std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string timestamp();

// "{timestamp} {level:5} {target}: {message}\n" with the message escaped (escape_log_text), so
// that whatever it carries stays on its one line; then each line of `backtrace`, escaped in turn,
// on a line of its own.
std::string format_line(std::string_view timestamp, shell_core::log::Level level, std::string_view target,
                        std::string_view message, std::string_view backtrace = {});

// Lines go to the file that is at the log path now: a file removed or replaced under the
// logger (its folder deleted, say) is opened again, its folder made again, on the next line;
// one that cannot be is reported once on standard error and tried again every
// `reopen_interval` meanwhile. A folder that turned read-only keeps the lines in the open file.
class FileLogger final : public shell_core::log::Logger {
 public:
  // `fd` is an open, appending descriptor of `path` (owned from now on), or -1 for no file.
  FileLogger(std::filesystem::path path, int fd, std::chrono::steady_clock::duration reopen_interval = REOPEN_INTERVAL);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Opens `path` for appending, creating it; the logger has no file when that fails.
  static std::unique_ptr<FileLogger> open(std::filesystem::path path);

  bool enabled(shell_core::log::Level level, std::string_view target) const override;
  void log(const shell_core::log::Record& record) override;
  void flush() override;

 private:
  void write_file(std::string_view line);
  // Rotates the file, or opens the one at the log path when it is no longer the one held.
  void keep_file_current();
  void reopen(std::chrono::steady_clock::time_point now);
  void take(int fd);

  std::filesystem::path path_;
  std::chrono::steady_clock::duration reopen_interval_;
  std::mutex mutex_;
  int fd_ = -1;
  // Which file fd_ is, to tell whether the log path still names it.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // No reopening or rotation is tried before this.
  std::chrono::steady_clock::time_point retry_at_{};
  // Whether standard error was told that the file is lost.
  bool lost_ = false;
  // The thread inside write_file. A fatal signal taken there logs again on the same thread;
  // that line skips the file instead of waiting for a lock its own thread holds.
  std::atomic<std::thread::id> writer_{};
};

// Installs the file log as the facade's logger ("{name}.log" in `dir`), sets the maximum
// level to DEBUG and logs the start line. A second installation changes nothing.
void init_with_dir(std::string_view name, const std::optional<std::filesystem::path>& dir);

// Logs every fatal failure ("PANIC at {location}: {message}\n{backtrace}") and hands over
// to the handler that was there before: uncaught exceptions and std::terminate in any
// thread, panic(), and the signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
void install_panic_hook();

}  // namespace quillmore::view
