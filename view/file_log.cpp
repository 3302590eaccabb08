#include "view/file_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <vector>

#include "platform/paths.hpp"
#include "shell-core/text.hpp"

namespace quillmore::view {
namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_view::logging";
constexpr std::string_view OWN_TARGET_PREFIX = "quillmore";

std::atomic<const std::filesystem::path*> LOG_PATH{nullptr};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// "desktop.log.1" for "desktop.log".
std::filesystem::path predecessor_of(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("log.1");
}

}  // namespace

int open_log_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A file left by an earlier run kept the mode it was made with.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

std::optional<std::filesystem::path> log_dir() { return platform::log_dir(); }

const std::filesystem::path* log_path() { return LOG_PATH.load(std::memory_order_acquire); }

bool passes_target_rule(log::Level level, std::string_view target) {
  if (level == log::Level::off) return false;
  bool own = target.substr(0, OWN_TARGET_PREFIX.size()) == OWN_TARGET_PREFIX;
  return level <= (own ? log::Level::debug : log::Level::warn);
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  if (since_epoch < milliseconds::zero()) since_epoch = milliseconds::zero();
  auto day = floor<days>(since_epoch);
  year_month_day date{sys_days{day}};
  hh_mm_ss time{since_epoch - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string format_line(std::string_view timestamp, log::Level level, std::string_view target, std::string_view message,
                        std::string_view backtrace) {
  std::string line =
      fmt::format("{} {:5} {}: {}\n", timestamp, log::level_name(level), target, shell_core::escape_log_text(message));
  while (!backtrace.empty()) {
    auto end = backtrace.find('\n');
    line += shell_core::escape_log_text(backtrace.substr(0, end));
    line += '\n';
    backtrace.remove_prefix(end == std::string_view::npos ? backtrace.size() : end + 1);
  }
  return line;
}

FileLogger::FileLogger(std::filesystem::path path, int fd, std::chrono::steady_clock::duration reopen_interval)
    : path_(std::move(path)), reopen_interval_(reopen_interval) {
  take(fd);
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileLogger> FileLogger::open(std::filesystem::path path) {
  int fd = open_log_file(path);
  return std::make_unique<FileLogger>(std::move(path), fd);
}

bool FileLogger::enabled(log::Level level, std::string_view target) const { return passes_target_rule(level, target); }

void FileLogger::log(const log::Record& record) {
  if (!passes_target_rule(record.level, record.target)) return;
  auto line = format_line(timestamp(), record.level, record.target, record.message, record.backtrace);
  write_all(STDERR_FILENO, line);
  if (writer_.load() == std::this_thread::get_id()) return;
  write_file(line);
}

void FileLogger::write_file(std::string_view line) {
  std::lock_guard lock(mutex_);
  writer_.store(std::this_thread::get_id());
  keep_file_current();
  if (fd_ >= 0) write_all(fd_, line);
  writer_.store(std::thread::id{});
}

void FileLogger::take(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  struct stat status {};
  if (fd_ >= 0 && ::fstat(fd_, &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
}

void FileLogger::keep_file_current() {
  if (path_.empty()) return;
  // One look at the path per line: its size, and whether it is still the file held.
  struct stat at_path {};
  bool current =
      fd_ >= 0 && ::stat(path_.c_str(), &at_path) == 0 && at_path.st_dev == device_ && at_path.st_ino == inode_;
  if (current && static_cast<std::uintmax_t>(at_path.st_size) <= ROTATE_ABOVE_BYTES) return;
  auto now = std::chrono::steady_clock::now();
  if (now < retry_at_) return;
  if (current) {
    auto predecessor = predecessor_of(path_);
    ::unlink(predecessor.c_str());
    // A folder that cannot be changed (read-only) leaves the lines going on into the file.
    if (::rename(path_.c_str(), predecessor.c_str()) != 0) {
      retry_at_ = now + reopen_interval_;
      return;
    }
  }
  reopen(now);
}

void FileLogger::reopen(std::chrono::steady_clock::time_point now) {
  // The folder may have been deleted with the file: it is made again as at start.
  (void)platform::create_private_dirs(path_.parent_path());
  int fd = open_log_file(path_);
  if (fd < 0) {
    int code = errno;
    retry_at_ = now + reopen_interval_;
    // A file still linked somewhere (rotated away, under a mount, in a folder that cannot be
    // searched) keeps the lines written to it; a removed one would take them with it.
    struct stat held {};
    if (fd_ >= 0 && ::fstat(fd_, &held) == 0 && held.st_nlink > 0) return;
    take(-1);
    if (!lost_) {
      lost_ = true;
      write_all(
          STDERR_FILENO,
          format_line(timestamp(), log::Level::warn, TARGET,
                      fmt::format("log file {} cannot be written ({}) — logging to standard error only until it can",
                                  path_.string(), std::strerror(code))));
    }
    return;
  }
  take(fd);
  retry_at_ = {};
  if (lost_) {
    lost_ = false;
    auto line = format_line(
        timestamp(), log::Level::warn, TARGET,
        fmt::format("log file {} reopened — what was logged while it could not be written went to standard error only",
                    path_.string()));
    write_all(STDERR_FILENO, line);
    write_all(fd_, line);
  }
}

void FileLogger::flush() {
  // Every line is written through when it is logged; taking the lock waits for one in flight.
  std::lock_guard lock(mutex_);
}

void init_with_dir(std::string_view name, const std::optional<std::filesystem::path>& dir) {
  std::optional<std::filesystem::path> path;
  int fd = -1;
  if (dir) {
    // A folder that cannot be made shows as a file that does not open.
    (void)platform::create_private_dirs(*dir);
    path = *dir / fmt::format("{}.log", name);
    fd = open_log_file(*path);
    // The file an earlier run rotated away as well.
    ::chmod(predecessor_of(*path).c_str(), 0600);
  }
  if (!log::set_logger(std::make_unique<FileLogger>(path.value_or(std::filesystem::path{}), fd))) return;
  log::set_max_level(log::Level::debug);
  if (path) {
    const std::filesystem::path* expected = nullptr;
    auto* kept = new std::filesystem::path(*path);
    if (!LOG_PATH.compare_exchange_strong(expected, kept)) delete kept;
  }
  const auto* logged = log_path();
  log::info(TARGET, "quillmore {} starting — log at {}", name, logged ? logged->string() : "(stderr only)");
}

// ---------------------------------------------------------------------------------------
// Fatal failures

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set by the first fatal failure that is reported; any later one (the abort that follows a
// terminate, a second failing thread) goes straight to the previous handler.
std::atomic<bool> PANICKING{false};
log::PanicHook PREVIOUS_PANIC_HOOK = nullptr;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;
struct sigaction PREVIOUS_ACTIONS[NSIG];

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string text(readable);
  std::free(readable);
  return text;
}

// One frame per line; "binary(mangled+0x1f) [0x...]" becomes "binary(readable+0x1f) [0x...]".
std::string backtrace_text() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      auto name = frame.substr(open + 1, plus - open - 1);
      frame.replace(open + 1, name.size(), demangle(name.c_str()));
    }
    text += fmt::format("{:4}: {}\n", i, frame);
  }
  std::free(static_cast<void*>(symbols));
  if (!text.empty()) text.pop_back();
  return text;
}

void report(std::string_view location, std::string_view message) {
  // The message may be anyone's text and is escaped at the sink; the backtrace keeps its lines.
  log::write(log::Level::error, TARGET, fmt::format("PANIC at {}: {}", location, message), backtrace_text());
  log::flush();
}

void on_panic(std::string_view location, std::string_view message) {
  if (!PANICKING.exchange(true)) report(location, message);
  if (PREVIOUS_PANIC_HOOK) PREVIOUS_PANIC_HOOK(location, message);
}

void on_terminate() {
  if (!PANICKING.exchange(true)) {
    std::string location = "std::terminate";
    std::string message = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      location = fmt::format("uncaught exception of type {}", type ? demangle(type->name()) : "(unknown)");
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& failure) {
        message = failure.what();
      } catch (const std::string& text) {
        message = text;
      } catch (const char* text) {
        message = text;
      } catch (...) {
        message = "(non-string panic payload)";
      }
    }
    report(location, message);
  }
  if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
  std::abort();
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (!PANICKING.exchange(true)) {
    const char* name = sigabbrev_np(signal);
    auto location = info != nullptr && signal != SIGABRT
                        ? fmt::format("signal SIG{} at address {}", name ? name : "?", info->si_addr)
                        : fmt::format("signal SIG{}", name ? name : "?");
    const char* description = sigdescr_np(signal);
    report(location, description ? description : "fatal signal");
  }
  // The previous disposition takes the signal again as soon as this handler returns.
  ::sigaction(signal, &PREVIOUS_ACTIONS[signal], nullptr);
  ::raise(signal);
}

}  // namespace

void install_panic_hook() {
  // Installing twice would chain the hook to itself.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  PREVIOUS_PANIC_HOOK = log::set_panic_hook(&on_panic);
  PREVIOUS_TERMINATE = std::set_terminate(&on_terminate);

  // A stack overflow has no stack left to report on: the main thread gets a spare one.
  static std::vector<char> alternate_stack(1 << 16);
  stack_t spare{};
  spare.ss_sp = alternate_stack.data();
  spare.ss_size = alternate_stack.size();
  ::sigaltstack(&spare, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) ::sigaction(signal, &action, &PREVIOUS_ACTIONS[signal]);

  log::info(TARGET, "panic hook installed");
}

}  // namespace quillmore::view
