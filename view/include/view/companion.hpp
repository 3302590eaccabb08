#pragma once
// The companion: the executable that serves the whole user interface. The compiled-in
// manifest says which executable to look for and how to call it; this module finds it,
// starts it with piped standard streams, waits for its one-line announce, keeps its
// standard error in a log file of its own and tells it when the application closes.

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_shell.hpp"

namespace quillmore::view {

// Which executable to look for and how to call it. Unknown members are ignored.
struct Manifest {
  std::string name;
  std::optional<std::string> command;  // tried before the list
  std::vector<std::string> commands;   // tried in order
  std::vector<std::string> args;

  // "command" (when present) followed by "commands": the order in which they are tried.
  std::vector<std::string> candidates() const;

  bool operator==(const Manifest&) const = default;
};

std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& value);
// Members in the order "name", "command" (null when absent), "commands", "args".
nlohmann::ordered_json manifest_json(const Manifest& manifest);

// A copy of the manifest registered at start-up; none when none is registered.
std::optional<Manifest> load_manifest(const platform::AppHandle& app);
// The command's answer: the manifest as a JSON object, or null.
nlohmann::ordered_json companion_info(const platform::AppHandle& app);

// The executable a manifest command names, or none:
// - "~/rest" becomes "{home}/rest" (HOME, else USERPROFILE); "${VAR}rest" becomes the
//   variable's value followed by the rest; without the home, the variable or the closing
//   brace the command names nothing;
// - an absolute path names itself; a relative path of two or more components is looked up
//   in the resource directory only (never the working directory); a bare name is looked up
//   in the directories of PATH, in order.
// Only existing regular files count.
std::optional<std::filesystem::path> resolve_command(const platform::AppHandle& app, std::string_view command);
std::optional<std::filesystem::path> resolve_command(const std::optional<std::filesystem::path>& resource_dir,
                                                     std::string_view command);

// The first of the manifest's candidates that resolves.
std::optional<std::filesystem::path> resolve_candidates(const platform::AppHandle& app, const Manifest& manifest);
std::optional<std::filesystem::path> resolve_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                        const Manifest& manifest);

// Where the companion's HTTP surface listens: its first standard-output line.
struct Announce {
  std::string host;  // used exactly as announced
  std::uint16_t port;
  std::string token;  // bearer token, possibly empty

  bool operator==(const Announce&) const = default;
};

std::expected<Announce, std::string> parse_announce(std::string_view line);

// The running companion. Dropping the handle kills the process; its standard input stays
// open, unwritten, for as long as the handle lives.
class CompanionChild {
 public:
  CompanionChild(pid_t pid, int stdin_fd);
  ~CompanionChild();
  CompanionChild(const CompanionChild&) = delete;
  CompanionChild& operator=(const CompanionChild&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the kill signal (once) and collects the exit status.
  std::expected<void, std::string> kill();

 private:
  pid_t pid_;
  int stdin_fd_;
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

struct SpawnedCompanion {
  std::unique_ptr<CompanionChild> child;
  Announce announce;
  CompanionOutput output;  // positioned after the announce line
};

// Starts the executable with piped standard streams and waits at most 10 seconds for its
// announce. Its standard error goes to the companion log and into the tail quoted by errors.
boost::asio::awaitable<std::expected<SpawnedCompanion, std::string>> spawn_companion(std::filesystem::path path,
                                                                                     std::vector<std::string> args);

// The companion's standard error keeps its last 2000 bytes, cut at a character boundary.
inline constexpr std::size_t STDERR_TAIL_BYTES = 2000;
void append_stderr_tail(std::string& tail, std::string_view line);
// "{error} — companion said: {tail}" when the trimmed tail has something to say.
std::string decorate(std::string error, std::string_view tail);

// Appends "[{seconds since the epoch}] {line}\n" to companion.log in the log folder; every
// failure drops the line.
void companion_log(std::string_view line);

struct CompanionSurface {
  std::unique_ptr<CompanionChild> child;
  std::optional<std::string> proxy_url;                         // "http://127.0.0.1:{port}"
  std::optional<std::pair<std::string, std::string>> endpoint;  // base address "host:port", token
  std::optional<std::pair<std::string, std::string>> handoff;   // proxy URL, remote host
};

struct CompanionState {
  std::mutex mutex;  // held for one lookup or update, never across a wait
  CompanionSurface surface;
};

// Whether the companion at the base address "host:port" answers "GET /api/status" with a
// 2xx status within 1.5 seconds (with "Authorization: Bearer {token}" unless the token is empty).
boost::asio::awaitable<bool> surface_alive(std::string base, std::string token);

// The URL of the local proxy in front of a running companion: the running one when it still
// answers, otherwise a fresh companion behind a fresh proxy. Fails with a text for the page.
boost::asio::awaitable<std::expected<std::string, std::string>> start_companion_surface(platform::AppHandle app);

// One line of the companion's standard output after the announce. Unknown members are ignored.
struct HelperEvent {
  std::string event;
  std::string url;
  std::string fingerprint;
};
// None for a line that is not a JSON object with a text "event".
std::optional<HelperEvent> parse_helper_event(std::string_view line);

// Reads the companion's events in the background until its standard output closes: "route"
// is logged, "handoff" hands the user over to a remote server, anything else is logged as ignored.
void watch_helper_events(platform::AppHandle app, CompanionOutput output);
// Starts a pinned proxy in front of the server the event names and tells the page about it;
// failures are only logged.
void handle_handoff(const platform::AppHandle& app, const HelperEvent& event);

// Tells the companion that the application closes (2-second time-outs, failures ignored),
// kills it and clears the surface.
void shutdown(CompanionState& state);

}  // namespace quillmore::view
