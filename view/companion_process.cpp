#include "view/companion_process.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/paths.hpp"
#include "shell-core/runtime.hpp"
#include "shell-core/text.hpp"
#include "view/file_log.hpp"
#include "view/store_io.hpp"

extern char** environ;

namespace quillmore::view {

namespace {

constexpr std::string_view TARGET = "quillmore_view::companion";

}  // namespace

namespace {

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
    return std::unexpected(
        fmt::format("bad companion announce line {}: {}", shell_core::quoted(line), announce.error()));
  return announce;
}

CompanionChild::CompanionChild(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}

CompanionChild::~CompanionChild() {
  (void)kill();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::expected<void, std::string> CompanionChild::kill() {
  if (killed_) return {};
  killed_ = true;
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A killed process ends at once; collecting it leaves no zombie behind.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {};
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct CompanionOutput::Impl {
  explicit Impl(asio::posix::stream_descriptor descriptor) : stream(std::move(descriptor)) {}
  asio::posix::stream_descriptor stream;
  std::string buffer;
  bool ended = false;
};

CompanionOutput::CompanionOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompanionOutput::CompanionOutput(CompanionOutput&&) noexcept = default;
CompanionOutput& CompanionOutput::operator=(CompanionOutput&&) noexcept = default;
CompanionOutput::~CompanionOutput() = default;

namespace {

// Reads one line from `stream` into `buffer`: the line without "\n" or "\r\n"; none at the
// end of the stream (a last line without a line feed still counts as a line).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line(
    asio::posix::stream_descriptor& stream, std::string& buffer, bool& ended) {
  std::size_t end = buffer.find('\n');
  if (end == std::string::npos && !ended) {
    boost::system::error_code error;
    // A line may be long, but not endless: 8 MiB without a line feed is a read error.
    co_await asio::async_read_until(stream, asio::dynamic_string_buffer(buffer, 8192 * 1024), '\n',
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      ended = true;
    } else if (error) {
      co_return std::unexpected(error.message());
    }
    end = buffer.find('\n');
  }
  if (end == std::string::npos) {
    if (buffer.empty()) co_return std::optional<std::string>{};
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

void append_stderr_tail(std::string& tail, std::string_view line) {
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
  if (trimmed.empty()) return error;
  return fmt::format("{} — companion said: {}", error, trimmed);
}

void companion_log(std::string_view line) {
  auto dir = log_dir();
  if (!dir) return;
  if (!platform::create_private_dirs(*dir)) return;
  int fd = open_log_file(*dir / "companion.log");
  if (fd < 0) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string text = fmt::format("[{}] {}\n", seconds, line);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

namespace {

struct StderrTail {
  std::mutex mutex;
  std::string text;
};

std::string tail_text(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.text;
}

asio::awaitable<void> read_stderr(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
  std::string buffer;
  bool ended = false;
  while (true) {
    auto line = co_await next_line(stream, buffer, ended);
    if (!line || !*line) break;
    companion_log(**line);
    std::lock_guard lock(tail->mutex);
    append_stderr_tail(tail->text, **line);
  }
  companion_log("companion stderr closed — the process has exited");
}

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return {};
}

}  // namespace

asio::awaitable<std::expected<SpawnedCompanion, StartFailure>> spawn_companion(std::filesystem::path path,
                                                                               std::vector<std::string> args) {
  using Kind = StartFailure::Kind;
  auto executor = co_await asio::this_coro::executor;
  // 1. Start it with three new pipes.
  Pipe in, out, err;
  for (Pipe* pipe : {&in, &out, &err}) {
    if (auto opened = open_pipe(*pipe); !opened) {
      co_return std::unexpected(
          StartFailure{Kind::cannot_start, fmt::format("couldn't start companion: {}", opened.error())});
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
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The companion starts with no signal blocked and SIGPIPE at its default, as from a shell:
  // this process ignores SIGPIPE (the web engine sets it so) and an ignored signal stays ignored
  // across exec, and the runtime's threads, which start it, block SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    co_return std::unexpected(
        StartFailure{Kind::cannot_start, fmt::format("couldn't start companion: {}", std::strerror(spawned))});
  }
  auto child = std::make_unique<CompanionChild>(pid, in.take_write());
  ::close(in.take_read());
  ::close(out.take_write());
  ::close(err.take_write());
  // 2. (The standard-output pipe always exists here: it was created above.)
  CompanionOutput output(
      std::make_unique<CompanionOutput::Impl>(asio::posix::stream_descriptor(executor, out.take_read())));

  // 3. The standard-error reader, concurrent with the announce wait.
  auto tail = std::make_shared<StderrTail>();
  shell_core::spawn(executor, read_stderr(asio::posix::stream_descriptor(executor, err.take_read()), tail), TARGET,
                    "companion standard-error reader");

  // 4. At most 10 seconds for the first line.
  asio::steady_timer deadline(executor, std::chrono::seconds(10));
  auto first = co_await (output.read_line() || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return std::unexpected(StartFailure{
        Kind::announce_timeout, decorate("companion didn't announce its port within 10s", tail_text(*tail))});
  }
  auto line = std::get<0>(std::move(first));
  if (!line) {
    co_return std::unexpected(
        StartFailure{Kind::bad_announce, fmt::format("reading companion announce: {}", line.error())});
  }
  if (!*line) {
    // Give the standard-error reader a moment to collect what the process said on its way out.
    asio::steady_timer pause(executor, std::chrono::milliseconds(150));
    co_await pause.async_wait(asio::use_awaitable);
    co_return std::unexpected(
        StartFailure{Kind::exited_early, decorate("companion exited before announcing its port", tail_text(*tail))});
  }
  auto announce = parse_announce(**line);
  if (!announce) co_return std::unexpected(StartFailure{Kind::bad_announce, announce.error()});
  co_return SpawnedCompanion{.child = std::move(child), .announce = std::move(*announce), .output = std::move(output)};
}

void send_app_closing(const std::string& address, const std::string& token) {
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
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return;
  timeval two_seconds{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
  std::string request = fmt::format(
      "POST /companion/app-closing HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      address, token);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char answer[512];
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  ::close(fd);
}

}  // namespace quillmore::view
