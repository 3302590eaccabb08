/*
 * Finds, starts and supervises a local companion process and puts a reverse proxy in front of it.
 * A registered manifest names candidate commands; the first that resolves to a file is spawned
 * with piped standard streams, and its first output line must be a JSON announcement of host, port
 * and token. Later output lines are events, one of which opens a second proxy to a remote server.
 * CompanionState holds the child, its endpoint and the proxy addresses under one mutex, which is
 * released before anything that waits on the process or the network.
 */
#include "view/companion.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/format.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shell-core/http_client.hpp"
#include "shell-core/log.hpp"
#include "shell-core/runtime.hpp"
#include "shell-core/text.hpp"
#include "view/file_log.hpp"
#include "view/identity.hpp"
#include "view/proxy_hooks.hpp"
#include "view/routing_state.hpp"
#include "view/store_io.hpp"
#include "view/view_plugin.hpp"

extern char** environ;

namespace quillmore::view {

namespace {

constexpr std::string_view TARGET = "quillmore_view::companion";

// An environment variable as text, invalid UTF-8 replaced; none when unset.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return shell_core::lossy_utf8(value);
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code form makes a missing or unreadable path a plain "no" instead of an exception.
  // Symbolic links are followed.
  return std::filesystem::is_regular_file(path, ignored);
}

// The command with "~/" and "${VAR}" expanded; none when that is impossible.
std::optional<std::string> expand(std::string_view command) {
  if (command.size() < 2) return std::string(command);
  if (command.starts_with("~/")) {
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) return std::nullopt;
    return fmt::format("{}/{}", *home, command.substr(2));
  }
  if (command.starts_with("${")) {
    auto close = command.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    // Only a variable at the very start is expanded: with DIR=/opt, "${DIR}/bin/tool" becomes
    // "/opt/bin/tool", while a "${" further on stays as text. An unset variable makes the whole
    // command unusable, not a path with a gap in it.
    auto value = env_text(std::string(command.substr(2, close - 2)));
    if (!value) return std::nullopt;
    return fmt::format("{}{}", *value, command.substr(close + 1));
  }
  return std::string(command);
}

// An absent member counts as an empty list, but null or any other type is an error, and a single
// item that is not text rejects the whole array.
std::expected<std::vector<std::string>, std::string> text_array(const nlohmann::json& value, const char* member) {
  auto it = value.find(member);
  if (it == value.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::unexpected(fmt::format("\"{}\": expected an array of text", member));
  std::vector<std::string> texts;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(fmt::format("\"{}\": expected an array of text", member));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

// The order is the order of preference: the single command first, then the list. Duplicates are
// kept and simply tried again.
std::vector<std::string> Manifest::candidates() const {
  std::vector<std::string> all;
  if (command) all.push_back(*command);
  all.insert(all.end(), commands.begin(), commands.end());
  return all;
}

// Only "name" is required. "command" may be absent or null, both meaning none, and unknown members
// are ignored. The first problem found ends the parse, so a caller never gets a half-filled
// manifest.
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  Manifest manifest;
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected(std::string("missing member \"name\""));
  if (!name->is_string()) return std::unexpected(std::string("\"name\": expected text"));
  manifest.name = name->get<std::string>();
  if (auto command = value.find("command"); command != value.end() && !command->is_null()) {
    if (!command->is_string()) return std::unexpected(std::string("\"command\": expected text or null"));
    manifest.command = command->get<std::string>();
  }
  auto commands = text_array(value, "commands");
  if (!commands) return std::unexpected(commands.error());
  manifest.commands = std::move(*commands);
  auto args = text_array(value, "args");
  if (!args) return std::unexpected(args.error());
  manifest.args = std::move(*args);
  return manifest;
}

nlohmann::ordered_json manifest_json(const Manifest& manifest) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["name"] = manifest.name;
  // The member is written as null when there is no command, so the object has the same four
  // members in the same order each time, and parse_manifest accepts it back.
  value["command"] = manifest.command ? nlohmann::ordered_json(*manifest.command) : nlohmann::ordered_json(nullptr);
  value["commands"] = manifest.commands;
  value["args"] = manifest.args;
  return value;
}

std::optional<Manifest> load_manifest(const platform::AppHandle& app) {
  auto registered = app.try_state<RegisteredManifest>();
  if (!registered) return std::nullopt;
  return registered->manifest;
}

nlohmann::ordered_json companion_info(const platform::AppHandle& app) {
  auto manifest = load_manifest(app);
  return manifest ? manifest_json(*manifest) : nlohmann::ordered_json(nullptr);
}

// After expansion the shape of the command decides where it is looked for: "/opt/tool" is taken as
// it is, "bin/tool" is looked up under the resource directory only, and a bare "tool" in the PATH
// directories. A miss in one place does not lead to a search in the next.
std::optional<std::filesystem::path> resolve_command(const std::optional<std::filesystem::path>& resource_dir,
                                                     std::string_view command) {
  auto expanded = expand(command);
  if (!expanded) return std::nullopt;
  std::filesystem::path path(*expanded);
  if (path.is_absolute()) {
    if (names_regular_file(path)) return path;
    return std::nullopt;
  }
  // Counts path elements, not characters: "tool" has one, while "bin/tool" and "./tool" have two
  // and so belong to the resource directory.
  if (std::distance(path.begin(), path.end()) >= 2) {
    if (!resource_dir) return std::nullopt;
    auto joined = *resource_dir / path;
    if (names_regular_file(joined)) return joined;
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  auto search = env_text("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path dir(rest.substr(0, colon));
    auto candidate = dir / path;
    if (names_regular_file(candidate)) return candidate;
    // Tested after the candidate, because the last directory has no colon behind it and must still
    // be tried: "/usr/bin:/bin" takes two rounds, and the second one ends here.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> resolve_command(const platform::AppHandle& app, std::string_view command) {
  return resolve_command(app.resource_dir(), command);
}

std::optional<std::filesystem::path> resolve_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                        const Manifest& manifest) {
  for (const auto& command : manifest.candidates()) {
    if (auto path = resolve_command(resource_dir, command)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_candidates(const platform::AppHandle& app, const Manifest& manifest) {
  return resolve_candidates(app.resource_dir(), manifest);
}

// ---- Announce ----

namespace {

// The line as a quoted literal: surrounding double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The characters are taken as unsigned so that UTF-8 bytes from 0x80 up are not negative; as
  // signed values they would pass for control characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<Announce, std::string> announce_from(std::string_view line) {
  auto value = parse_strict_json(line);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected a JSON object"));
  Announce announce{};
  auto host = value->find("host");
  if (host == value->end()) return std::unexpected(std::string("missing member \"host\""));
  if (!host->is_string()) return std::unexpected(std::string("\"host\": expected text"));
  announce.host = host->get<std::string>();
  auto port = value->find("port");
  if (port == value->end()) return std::unexpected(std::string("missing member \"port\""));
  // Non-negative numbers are stored unsigned and negative ones signed, so each is compared in its
  // own type. 65535 passes; 65536, -1 and 80.0 are refused, the last because it is not an integer.
  // The narrowing cast below therefore loses nothing.
  if (!port->is_number_integer() ||
      (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                  : port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535)) {
    return std::unexpected(fmt::format("\"port\": expected an integer 0..65535, found {}", port->dump()));
  }
  announce.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  auto token = value->find("token");
  if (token == value->end()) return std::unexpected(std::string("missing member \"token\""));
  if (!token->is_string()) return std::unexpected(std::string("\"token\": expected text"));
  announce.token = token->get<std::string>();
  return announce;
}

}  // namespace

std::expected<Announce, std::string> parse_announce(std::string_view line) {
  auto announce = announce_from(line);
  if (!announce)
    return std::unexpected(fmt::format("bad companion announce line {}: {}", quoted(line), announce.error()));
  return announce;
}

// ---- The child ----

CompanionChild::CompanionChild(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}

// Dropping the object is enough to end the process, and the failing returns of spawn_companion
// rely on this.
CompanionChild::~CompanionChild() {
  (void)kill();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::expected<void, std::string> CompanionChild::kill() {
  if (killed_) return {};
  // Set before the signal, so the process is signalled and collected at most once. After waitpid
  // the system may give the same pid to another process, which a second SIGKILL would hit.
  killed_ = true;
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A killed process ends at once; collecting it leaves no zombie behind.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// ---- Line reader ----

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct CompanionOutput::Impl {
  explicit Impl(asio::posix::stream_descriptor descriptor) : stream(std::move(descriptor)) {}
  asio::posix::stream_descriptor stream;
  // Bytes read past the current line feed stay here for the next call, so buffer and stream have
  // to stay together.
  std::string buffer;
  bool ended = false;
};

CompanionOutput::CompanionOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because the unique_ptr needs the complete Impl to destroy
// it.
CompanionOutput::CompanionOutput(CompanionOutput&&) noexcept = default;
CompanionOutput& CompanionOutput::operator=(CompanionOutput&&) noexcept = default;
CompanionOutput::~CompanionOutput() = default;

namespace {

// Reads one line from `stream` into `buffer`: the line without "\n" or "\r\n"; none at the
// end of the stream (a last line without a line feed still counts as a line).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line(
    asio::posix::stream_descriptor& stream, std::string& buffer, bool& ended) {
  // One read can bring several lines; those already buffered are handed out before the stream is
  // touched again, and after its end the stream is not read any more. Input "a\r\nb" gives "a",
  // then "b", then none.
  std::size_t end = buffer.find('\n');
  if (end == std::string::npos && !ended) {
    boost::system::error_code error;
    // A line may be long, but not endless: 8 MiB without a line feed is a read error.
    co_await asio::async_read_until(stream, asio::dynamic_string_buffer(buffer, 8192 * 1024), '\n',
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      // The end of the stream is not an error: what is buffered still counts, and the flag makes
      // later calls work from the buffer alone.
      ended = true;
    } else if (error) {
      co_return std::unexpected(error.message());
    }
    end = buffer.find('\n');
  }
  if (end == std::string::npos) {
    if (buffer.empty()) co_return std::optional<std::string>{};
    // The exchange empties the buffer, so the call after this one reports the end instead of the
    // same line again.
    co_return std::optional<std::string>(std::exchange(buffer, {}));
  }
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  if (line.ends_with('\r')) line.pop_back();
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, std::string>> CompanionOutput::read_line() {
  co_return co_await next_line(impl_->stream, impl_->buffer, impl_->ended);
}

// ---- Standard error ----

void append_stderr_tail(std::string& tail, std::string_view line) {
  // The line feed counts towards the limit. When the text is too long its beginning is cut, as the
  // latest lines best explain an exit; the skip past continuation bytes can leave it slightly
  // shorter than the limit.
  tail += line;
  tail += '\n';
  if (tail.size() <= STDERR_TAIL_BYTES) return;
  std::size_t start = tail.size() - STDERR_TAIL_BYTES;
  // Never begin inside a multi-byte character: skip its continuation bytes.
  while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  tail.erase(0, start);
}

std::string decorate(std::string error, std::string_view tail) {
  auto trimmed = shell_core::trim_white_space(tail);
  // A tail of nothing but white space adds nothing, and the error is returned unchanged.
  if (trimmed.empty()) return error;
  return fmt::format("{} — companion said: {}", error, trimmed);
}

// Adds one line to the log file, stamped with seconds since the epoch. Failures are swallowed,
// because logging must not disturb the companion's readers. The file is opened anew for each line,
// so it may be moved or deleted while the program runs.
void companion_log(std::string_view line) {
  auto dir = log_dir();
  if (!dir) return;
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return;
  int fd = ::open((*dir / "companion.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is logged as 0, not as a negative number.
  long long seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string text = fmt::format("[{}] {}\n", seconds, line);
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with what is left. An interrupted
  // call is repeated; any other failure drops the remainder.
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

namespace {

// Shared by the standard-error reader, which appends for as long as the companion runs, and
// spawn_companion, which reads it for error messages. Shared ownership lets the reader go on after
// spawn_companion has returned.
struct StderrTail {
  std::mutex mutex;
  std::string text;
};

std::string tail_text(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.text;
}

// Runs until the pipe ends or a read fails. Reading on for the whole life of the companion also
// keeps the pipe from filling up, which would block the process in its next write.
asio::awaitable<void> read_stderr(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
  std::string buffer;
  bool ended = false;
  while (true) {
    auto line = co_await next_line(stream, buffer, ended);
    if (!line || !*line) break;
    companion_log(**line);
    // Taken after the file has been written and released at the end of each round, so the mutex is
    // never held across the co_await.
    std::lock_guard lock(tail->mutex);
    append_stderr_tail(tail->text, **line);
  }
  companion_log("companion stderr closed — the process has exited");
}

// Owns both ends until one is taken. A take leaves -1 behind, so the destructor closes just the
// ends still held, and an early return leaks no descriptor.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other processes started meanwhile. The copies
  // that dup2 makes for the companion do not carry the flag and stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return {};
}

}  // namespace

// Resolves only once the companion has announced itself. In the result the caller gets the child,
// the announcement and the output, which may already have further lines buffered.
asio::awaitable<std::expected<SpawnedCompanion, std::string>> spawn_companion(std::filesystem::path path,
                                                                              std::vector<std::string> args) {
  auto executor = co_await asio::this_coro::executor;
  // 1. Start it with three new pipes.
  Pipe in, out, err;
  for (Pipe* pipe : {&in, &out, &err}) {
    if (auto opened = open_pipe(*pipe); !opened) {
      co_return std::unexpected(fmt::format("couldn't start companion: {}", opened.error()));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // Nothing else of ours goes along: sockets made by the network library are inheritable, and
  // a companion holding a proxy's listener would keep that proxy's port open after its end.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = path.string();
  // The entries point into program and args, which must stay unchanged until posix_spawn returns.
  // The path itself serves as the first argument, and the closing null pointer ends the list.
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) co_return std::unexpected(fmt::format("couldn't start companion: {}", std::strerror(spawned)));
  // From here on each failing return destroys child and so ends the process. The child object
  // keeps the write end of standard input open. Our copies of the companion's own ends are closed
  // next: as long as we held a write end, its output would never reach an end, even after it
  // exited.
  auto child = std::make_unique<CompanionChild>(pid, in.take_write());
  ::close(in.take_read());
  ::close(out.take_write());
  ::close(err.take_write());
  // 2. (The standard-output pipe always exists here: it was created above.)
  CompanionOutput output(
      std::make_unique<CompanionOutput::Impl>(asio::posix::stream_descriptor(executor, out.take_read())));

  // 3. The standard-error reader, concurrent with the announce wait.
  auto tail = std::make_shared<StderrTail>();
  // Started before the wait so that the tail already has the companion's messages when a time-out
  // or an early exit is reported.
  shell_core::spawn(executor, read_stderr(asio::posix::stream_descriptor(executor, err.take_read()), tail), TARGET,
                    "companion standard-error reader");

  // 4. At most 10 seconds for the first line.
  asio::steady_timer deadline(executor, std::chrono::seconds(10));
  // The first to finish cancels the other. A read error or an end of output also counts as
  // finished, as it is a value and not an exception, so index 1 means only that the time ran out.
  auto first = co_await (output.read_line() || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return std::unexpected(decorate("companion didn't announce its port within 10s", tail_text(*tail)));
  }
  auto line = std::get<0>(std::move(first));
  if (!line) co_return std::unexpected(fmt::format("reading companion announce: {}", line.error()));
  if (!*line) {
    // Give the standard-error reader a moment to collect what the process said on its way out.
    asio::steady_timer pause(executor, std::chrono::milliseconds(150));
    co_await pause.async_wait(asio::use_awaitable);
    co_return std::unexpected(decorate("companion exited before announcing its port", tail_text(*tail)));
  }
  auto announce = parse_announce(**line);
  if (!announce) co_return std::unexpected(announce.error());
  co_return SpawnedCompanion{.child = std::move(child), .announce = std::move(*announce), .output = std::move(output)};
}

// ---- The surface ----

asio::awaitable<bool> surface_alive(std::string base, std::string token) {
  shell_core::HttpClientOptions options;
  options.request_timeout = std::chrono::milliseconds(1500);
  shell_core::HttpClient client(co_await asio::this_coro::executor, std::move(options));
  shell_core::HttpRequest request;
  request.url = fmt::format("http://{}/api/status", base);
  if (!token.empty()) request.headers.emplace_back("authorization", fmt::format("Bearer {}", token));
  auto response = co_await client.send(std::move(request));
  co_return response && response->status() >= 200 && response->status() <= 299;
}

namespace {

// Empties the surface and stops both proxies; the companion it held is killed.
void clear_surface(CompanionState& companion, AppState& routing) {
  std::unique_ptr<CompanionChild> child;
  std::vector<shell_core::ProxyAbortHandle> proxies;
  {
    std::lock_guard surface_lock(companion.mutex);
    CompanionSurface& surface = companion.surface;
    surface.proxy_url.reset();
    surface.endpoint.reset();
    surface.handoff.reset();
    // Moved out so that the kill, which waits for the process, happens after both mutexes are
    // released.
    child = std::move(surface.child);
    // Taken while the surface mutex is held; code that needs both must use the same order, or two
    // threads could wait for each other.
    std::lock_guard proxies_lock(routing.proxies_mutex);
    // These are the names given to insert_proxy below. A name that is not in the map yields an
    // empty node and is skipped.
    for (const char* name : {"companion", "companion-handoff"}) {
      if (auto node = routing.proxies.extract(name)) proxies.push_back(std::move(node.mapped()));
    }
  }
  if (child) (void)child->kill();
  for (auto& proxy : proxies) proxy.abort();
}

}  // namespace

// Returns the address of the proxy in front of the companion, starting both if needed. A companion
// that still answers is reused, so repeated calls get the same address.
asio::awaitable<std::expected<std::string, std::string>> start_companion_surface(platform::AppHandle app) {
  // 1. What to start.
  auto manifest = load_manifest(app);
  if (!manifest) co_return std::unexpected(std::string("no companion bundled with this app"));
  auto& companion = app.state<CompanionState>();
  auto& routing = app.state<AppState>();

  // 2–3. Reuse the running companion while it answers; otherwise clear it away.
  std::optional<std::string> proxy_url;
  std::optional<std::pair<std::string, std::string>> endpoint;
  {
    std::lock_guard lock(companion.mutex);
    // Copied out because the liveness check below awaits the network, and the mutex must not be
    // held across it.
    proxy_url = companion.surface.proxy_url;
    endpoint = companion.surface.endpoint;
  }
  if (proxy_url && endpoint) {
    // The endpoint is the pair of "host:port" and token recorded at the end of an earlier start.
    if (co_await surface_alive(endpoint->first, endpoint->second)) co_return *proxy_url;
    clear_surface(companion, routing);
  }

  // 4–5. Find and start a new one.
  auto path = resolve_candidates(app, *manifest);
  if (!path) {
    co_return std::unexpected(fmt::format("no companion executable found for {} — reinstall it (tried: {})",
                                          manifest->name, fmt::join(manifest->candidates(), ", ")));
  }
  auto spawned = co_await spawn_companion(*path, manifest->args);
  if (!spawned) co_return std::unexpected(spawned.error());

  // 6. Record the child; one recorded meanwhile by an overlapping call is killed.
  std::unique_ptr<CompanionChild> replaced;
  {
    std::lock_guard lock(companion.mutex);
    replaced = std::exchange(companion.surface.child, std::move(spawned->child));
  }
  // Destroying the old child kills it and waits for it, so this stands outside the lock.
  replaced.reset();

  // 7. Its events.
  const Announce& announce = spawned->announce;
  watch_helper_events(app, std::move(spawned->output));

  // 8–9. The proxy in front of it.
  std::string base = fmt::format("{}:{}", announce.host, announce.port);
  std::optional<std::string> token;
  // An empty token means the companion wants none, and the proxy is then given no token at all.
  if (!announce.token.empty()) token = announce.token;
  // No limit on an exchange: a long poll or a slow export is not a companion that died.
  shell_core::HttpClient client(shell_core::Runtime::global().executor(),
                                shell_core::HttpClientOptions{.request_timeout = std::nullopt});
  auto proxy = start_reverse_proxy(app, fmt::format("http://{}", base), std::move(token), std::nullopt,
                                   std::move(client), boot_page_url(), false);
  // The child stays recorded when the proxy cannot be started. It is ended when a later start
  // replaces it, or by shutdown.
  if (!proxy) co_return std::unexpected(proxy.error());

  // 10–12. Record and answer.
  {
    std::lock_guard lock(companion.mutex);
    // Set together under one lock, so a call that looks meanwhile sees both values or neither,
    // which is what the reuse test needs.
    companion.surface.proxy_url = proxy->url;
    companion.surface.endpoint = std::pair(base, announce.token);
  }
  insert_proxy(routing, "companion", proxy->abort_handle);
  co_return proxy->url;
}

// ---- Events and the hand-off ----

namespace {

// Takes over the output after the announcement and handles one event per line, until the stream
// ends or fails. The output is held by value, so it lives as long as this coroutine.
asio::awaitable<void> read_helper_events(platform::AppHandle app, CompanionOutput output) {
  for (;;) {
    auto line = co_await output.read_line();
    if (!line || !*line) co_return;
    auto event = parse_helper_event(**line);
    // A line that is not a valid event is passed over without ending the reader, so stray output
    // from the companion does no harm to later events.
    if (!event) continue;
    if (event->event == "route") {
      shell_core::log::info(TARGET, "companion route: {}", event->url);
    } else if (event->event == "handoff") {
      handle_handoff(app, *event);
    } else {
      shell_core::log::info(TARGET, "companion event {} ignored", view::quoted(event->event));
    }
  }
}

}  // namespace

std::optional<HelperEvent> parse_helper_event(std::string_view line) {
  auto value = parse_strict_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  // Tells absent from wrong: a missing member gives empty text, while one of another type gives
  // none and rejects the event. So {"event":"route"} is accepted with an empty url, and
  // {"event":"route","url":5} is not.
  auto text = [&value](const char* member) -> std::optional<std::string> {
    auto it = value->find(member);
    if (it == value->end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto event = value->find("event");
  auto url = text("url");
  auto fingerprint = text("fingerprint");
  if (event == value->end() || !event->is_string() || !url || !fingerprint) return std::nullopt;
  return HelperEvent{
      .event = event->get<std::string>(), .url = std::move(*url), .fingerprint = std::move(*fingerprint)};
}

void watch_helper_events(platform::AppHandle app, CompanionOutput output) {
  // Spawned on the global runtime, so the reader is not tied to the call that started the
  // companion.
  shell_core::spawn(shell_core::Runtime::global().executor(), read_helper_events(std::move(app), std::move(output)),
                    TARGET, "companion event reader");
}

void handle_handoff(const platform::AppHandle& app, const HelperEvent& event) {
  // Only a server behind TLS pinned to its certificate: a plain "http://" hand-off would send
  // the machine's sign-in and the user's session in the clear.
  std::string_view host = event.url;
  if (!host.starts_with("https://")) {
    shell_core::log::warn(TARGET, "companion handoff: refused {} — not an https address", view::quoted(event.url));
    return;
  }
  host.remove_prefix(8);
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) {
    shell_core::log::warn(TARGET, "companion handoff: refused {} — not a server address (host and port)",
                          view::quoted(event.url));
    return;
  }
  std::string remote(host);
  std::optional<std::string> fingerprint;
  if (!event.fingerprint.empty()) fingerprint = event.fingerprint;
  std::optional<std::pair<std::string, std::string>> identity;
  // The certificate and key are copied into the pair. Without a loaded identity the hand-off goes
  // on and the client is created with none.
  if (const Identity* loaded = identity::get()) identity = std::pair(loaded->cert_pem, loaded->key_pem);

  auto client = shell_core::create_pinned_client_with_identity(shell_core::Runtime::global().executor(), remote,
                                                               std::nullopt, fingerprint, std::move(identity));
  if (!client) {
    shell_core::log::warn(TARGET, "companion handoff: pinned client: {}", client.error());
    return;
  }
  auto proxy =
      start_reverse_proxy(app, remote, std::nullopt, fingerprint, std::move(client->first), boot_page_url(), false);
  if (!proxy) {
    shell_core::log::warn(TARGET, "companion handoff: proxy: {}", proxy.error());
    return;
  }
  // The states are looked up with try_state, so the hand-off still works and is still announced to
  // the page when one of them is not registered.
  if (auto routing = app.try_state<AppState>()) insert_proxy(*routing, "companion-handoff", proxy->abort_handle);
  if (auto companion = app.try_state<CompanionState>()) {
    std::lock_guard lock(companion->mutex);
    // The page's proxy address comes first and the remote server second; a newer hand-off replaces
    // the pair.
    companion->surface.handoff = std::pair(proxy->url, remote);
  }
  // Members are serialised in name order, which is the order the page expects.
  app.emit("companion-handoff", nlohmann::json{{"upstream", remote}, {"url", proxy->url}});
}

// ---- Shutdown ----

namespace {

// "POST /companion/app-closing" to the companion's base address; every failure is ignored.
void send_app_closing(const std::string& address, const std::string& token) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080". The brackets are then removed, because getaddrinfo does not take them.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return;
  int fd = -1;
  // Tries the addresses in turn and keeps the first that connects. A failed socket is closed and
  // fd goes back to -1, which after the loop means that none did.
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return;
  // Bounds the send and the wait for the answer, so an unresponsive companion cannot hold up the
  // exit for long at either step.
  timeval two_seconds{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
  std::string request = fmt::format(
      "POST /companion/app-closing HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      address, token);
  // MSG_NOSIGNAL turns a companion that has already gone into an error instead of a SIGPIPE, which
  // would end the application.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The content does not matter. Waiting for the first bytes gives the companion time to handle
    // the request before it is killed.
    char answer[512];
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  ::close(fd);
}

}  // namespace

// Tells the companion that the application is closing, then kills it. The surface is emptied
// first, under the lock, so a second call finds no child and does nothing.
void shutdown(CompanionState& state) {
  std::unique_ptr<CompanionChild> child;
  std::optional<std::pair<std::string, std::string>> endpoint;
  {
    std::lock_guard lock(state.mutex);
    CompanionSurface& surface = state.surface;
    child = std::move(surface.child);
    endpoint = std::move(surface.endpoint);
    surface.proxy_url.reset();
    surface.endpoint.reset();
    surface.handoff.reset();
  }
  // The closing request may wait seconds on the companion and kill() waits for the process:
  // neither holds the lock.
  if (child) {
    // Has to come before the kill. A child without an endpoint, recorded before its proxy was
    // ready, is killed without notice.
    if (endpoint) send_app_closing(endpoint->first, endpoint->second);
    (void)child->kill();
  }
}

}  // namespace quillmore::view
