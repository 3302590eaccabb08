#pragma once
// The companion's process: started with piped standard streams, its one-line announce
// awaited, its standard error kept in a log file of its own, and the closing request it gets
// when the application closes.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::view {

// Where the companion's HTTP surface listens: its first standard-output line.
struct Announce {
  std::string host;  // used exactly as announced
  std::uint16_t port;
  std::string token;  // bearer token, possibly empty

  bool operator==(const Announce&) const = default;
};

std::expected<Announce, std::string> parse_announce(std::string_view line);

// The running companion, the leader of a process group of its own. Dropping the handle kills
// the process and its group; its standard input stays open, unwritten, for as long as the handle
// lives. A thread of its own started it and waits for its end: the companion's parent-death signal
// (SIGKILL) fires when that thread ends, which is never before the companion has, and ends the
// companion with the desktop when the desktop is killed outright. An end that nobody asked for
// (a crash, a kill from outside) is logged at WARN with the companion's last standard-error lines.
class CompanionChild {
 public:
  // What the handle shares with the thread that waits for the process.
  struct Watch;
  CompanionChild(pid_t pid, int stdin_fd, std::shared_ptr<Watch> watch);
  ~CompanionChild();
  CompanionChild(const CompanionChild&) = delete;
  CompanionChild& operator=(const CompanionChild&) = delete;

  pid_t pid() const { return pid_; }
  // From now on the companion may end by itself (it has been told the application closes): its
  // end is not logged.
  void expect_exit();
  // Sends the kill signal to its process group (once), unless it has ended and been collected
  // already. The call does not wait for the process to end.
  std::expected<void, std::string> kill();

 private:
  pid_t pid_;
  int stdin_fd_;
  std::shared_ptr<Watch> watch_;
  bool killed_ = false;
};

// A line reader on the companion's standard output.
class CompanionOutput {
 public:
  struct Impl;
  explicit CompanionOutput(std::unique_ptr<Impl> impl);
  CompanionOutput(CompanionOutput&&) noexcept;
  CompanionOutput& operator=(CompanionOutput&&) noexcept;
  ~CompanionOutput();

  // The next line without its "\n" or "\r\n"; none at the end of the stream.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_line();

 private:
  std::unique_ptr<Impl> impl_;
};

// Why the companion did not start: its kind, for whoever tells the user what to do about it,
// and its text, for the log and for those who want the details.
struct StartFailure {
  enum class Kind {
    no_manifest,       // the build carries no companion manifest
    not_found,         // none of the manifest's candidates names an executable here
    cannot_start,      // the executable could not be run
    announce_timeout,  // it announced nothing within 10 seconds
    exited_early,      // its standard output ended before the announce
    bad_announce,      // its first line was no announce, or could not be read
    proxy_failed,      // the local proxy in front of it did not start
    closing,           // the application closes
  };
  Kind kind;
  std::string message;
};

struct SpawnedCompanion {
  std::unique_ptr<CompanionChild> child;
  Announce announce;
  CompanionOutput output;  // positioned after the announce line
};

// Starts the executable with piped standard streams and waits at most 10 seconds for its
// announce. Its standard error goes to the companion log and into the tail quoted by errors.
// Every failure is logged at WARN, with what the companion said on standard error.
boost::asio::awaitable<std::expected<SpawnedCompanion, StartFailure>> spawn_companion(std::filesystem::path path,
                                                                                      std::vector<std::string> args);

// The companion's standard error keeps its last 2000 bytes, cut at a character boundary.
inline constexpr std::size_t STDERR_TAIL_BYTES = 2000;
void append_stderr_tail(std::string& tail, std::string_view line);
// "{error} — companion said: {tail}" when the trimmed tail has something to say.
std::string decorate(std::string error, std::string_view tail);

// Appends "[{seconds since the epoch}] {line}\n" to companion.log in the log folder; every
// failure drops the line.
void companion_log(std::string_view line);

// "POST /companion/app-closing" to the companion at the base address "host:port", with
// 2-second time-outs; every failure is ignored.
void send_app_closing(const std::string& address, const std::string& token);

}  // namespace quillmore::view
