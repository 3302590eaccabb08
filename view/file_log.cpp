#include "view/file_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.hpp"
#include "shell-core/base/text.hpp"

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

}  // namespace quillmore::view
