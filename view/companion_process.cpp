#include "view/companion_process.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/open_files_limit.hpp"
#include "platform/paths.hpp"
#include "shell-core/log.hpp"
#include "shell-core/runtime.hpp"
#include "shell-core/text.hpp"
#include "view/file_log.hpp"
#include "view/store_io.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the companion gets
// this process's environment.
extern char** environ;

namespace quillmore::view {

namespace {

constexpr std::string_view TARGET = "quillmore_view::companion";

}  // namespace

namespace {

// All three members are required and checked in the order host, port, token; the first wrong one
// decides the message. Other members are ignored.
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
  // The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
  // so each is compared in its own type. 65536 and -1 are refused, and so is 80.0, which is a
  // float. Without the range test the cast below would turn 65536 into 0.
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

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct CompanionOutput::Impl {
  explicit Impl(asio::posix::stream_descriptor descriptor) : stream(std::move(descriptor)) {}
  asio::posix::stream_descriptor stream;
  // Bytes read but not yet handed out. One read can bring several lines, so this must stay with
  // its stream or lines get lost.
  std::string buffer;
  // Set at end of file, so that the stream isn't read again.
  bool ended = false;
};

// The special members are defined here because the unique_ptr needs the complete Impl to destroy
// it.
CompanionOutput::CompanionOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompanionOutput::CompanionOutput(CompanionOutput&&) noexcept = default;
CompanionOutput& CompanionOutput::operator=(CompanionOutput&&) noexcept = default;
CompanionOutput::~CompanionOutput() = default;

namespace {

// Reads one line from `stream` into `buffer`: the line without "\n" or "\r\n"; none at the
// end of the stream (a last line without a line feed still counts as a line).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line(
    asio::posix::stream_descriptor& stream, std::string& buffer, bool& ended) {
  // The buffer is searched before the stream is read: if "a\nb\n" came in one read, the second
  // call returns "b" without waiting for more output.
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
    // Emptying the buffer along with returning the last piece makes the next call report the end.
    if (buffer.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::exchange(buffer, {}));
  }
  // For "ok\r\nx" the line feed is at 3: the line is "ok\r", four bytes are erased and "x" stays
  // for the next call, then the carriage return is dropped.
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  if (line.ends_with('\r')) line.pop_back();
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace

// The coroutine works on this object's buffer, so the object must stay in place until it finishes,
// and only one read may run at a time.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> CompanionOutput::read_line() {
  co_return co_await next_line(impl_->stream, impl_->buffer, impl_->ended);
}

void append_stderr_tail(std::string& tail, std::string_view line) {
  tail += line;
  tail += '\n';
  if (tail.size() <= STDERR_TAIL_BYTES) return;
  // Keeps the end of the text, as the newest lines say most about a failure. If the cut falls
  // between the two bytes of "é" (C3 A9), A9 & C0 is 80 and is skipped, so the tail may end up
  // slightly under the limit.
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

// Logging is best effort: each failure just drops the line, and callers aren't told. The file is
// opened and closed for every line.
void companion_log(std::string_view line) {
  auto dir = log_dir();
  if (!dir) return;
  if (!platform::create_private_dirs(*dir)) return;
  int fd = open_log_file(*dir / "companion.log");
  if (fd < 0) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is written as 0.
  long long seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string text = fmt::format("[{}] {}\n", seconds, line);
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take only part of the text, so the loop goes on with the remainder; an interrupted
    // call is simply repeated.
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

namespace {

// What the companion said on standard error lately, and whether its standard error has closed.
struct StderrTail {
  std::mutex mutex;
  std::condition_variable closed_changed;
  std::string text;
  bool closed = false;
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
  {
    std::lock_guard lock(tail->mutex);
    tail->closed = true;
  }
  tail->closed_changed.notify_all();
}

// How long an ended companion's last standard-error lines are waited for before its end is
// logged: the pipe closes as the process ends, unless a child of its own keeps it open.
constexpr auto LAST_WORDS_WAIT = std::chrono::milliseconds(500);

}  // namespace

struct CompanionChild::Watch {
  std::mutex mutex;
  bool collected = false;  // the pid may name another process now
  bool expected = false;   // killed, or told that the application closes
  bool announced = false;  // an end before the announce is a failed start, logged as that
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
};

CompanionChild::CompanionChild(pid_t pid, int stdin_fd, std::shared_ptr<Watch> watch)
    : pid_(pid), stdin_fd_(stdin_fd), watch_(std::move(watch)) {}

// The child is killed before its standard input closes, so it gets no chance to react to the end
// of input. A failed kill can't be reported from here.
CompanionChild::~CompanionChild() {
  (void)kill();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void CompanionChild::expect_exit() {
  std::lock_guard lock(watch_->mutex);
  watch_->expected = true;
}

std::expected<void, std::string> CompanionChild::kill() {
  std::lock_guard lock(watch_->mutex);
  watch_->expected = true;
  if (killed_ || watch_->collected) return {};
  killed_ = true;
  // The whole group: helpers the companion started go with it. A companion whose group could not
  // be made (there is no group of that number) is killed alone.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

namespace {

// "exited with status 3", "was killed by signal 9 (SIGKILL)".
std::string describe_end(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  std::string text =
      fmt::format("was killed by signal {}{}", info.si_status, name != nullptr ? fmt::format(" (SIG{})", name) : "");
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return text;
}

// Waits for the companion to end and collects it, so that it leaves no zombie behind and nothing
// else waits for it (one stuck in the kernel, on a file system that stopped answering, say, or
// held by a debugger, ends only when that lets go). Its end is only looked at (WNOWAIT) until
// the handle's lock is held: until it is collected the zombie keeps its number, so that a kill
// made meanwhile cannot reach another process that was given it.
void wait_for_end(pid_t pid, const std::shared_ptr<CompanionChild::Watch>& watch) {
  siginfo_t info{};
  int waited;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  bool news = false;
  {
    std::lock_guard lock(watch->mutex);
    if (waited == 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    watch->collected = true;
    news = waited == 0 && watch->announced && !watch->expected;
  }
  if (!news) return;
  auto& tail = *watch->tail;
  std::string said;
  {
    std::unique_lock lock(tail.mutex);
    tail.closed_changed.wait_for(lock, LAST_WORDS_WAIT, [&tail] { return tail.closed; });
    said = tail.text;
  }
  shell_core::log::warn(TARGET, "{}", decorate(fmt::format("companion (pid {}) {}", pid, describe_end(info)), said));
}

// Closes whatever ends it still owns; -1 marks an end that was never opened or was handed on. The
// take functions pass ownership to the caller, who must close the descriptor.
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
  // Close-on-exec is set as the pipe is made, so a process started meanwhile by another thread
  // doesn't inherit these ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return {};
}

// Starts `program` with the three descriptors as its standard input, output and error and
// nothing else of ours: sockets made by the network library are inheritable, and a companion
// holding a proxy's listener would keep that proxy's port open after its end. It starts with no
// signal blocked and every signal at its default but those this process ignores (SIGPIPE
// excepted), as from a shell: this process ignores SIGPIPE (the web engine sets it so), an
// ignored signal stays ignored across exec, and the thread that starts it may block SIGPIPE (the
// runtime's threads do, and pass their mask on). Its limit on open files is the one the desktop
// was given (child_open_files_limit). It leads a process group of its own, so that a kill
// reaches the helpers it starts, and its parent-death signal is SIGKILL, so that it ends when
// the calling thread does, the desktop killed outright among the ways: the caller is a thread
// that outlives the companion.
//
// posix_spawn can set neither the limit nor the parent-death signal, and setting them after the
// start would race with the program, so the start is made as posix_spawn makes it: vfork with
// every signal blocked, then nothing but system calls in the child until execve. An exec that
// fails sends its errno back through a close-on-exec pipe.
std::expected<pid_t, int> start_process(const char* program, char* const argv[], std::array<int, 3> streams) {
  // Everything the child needs is ready before it exists.
  auto limit = platform::child_open_files_limit();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  sigset_t all, previous, none;
  sigfillset(&all);
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // NOLINTNEXTLINE(bugprone-unsafe-functions): the child only makes system calls until execve, as above
  pid_t pid = ::vfork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The desktop was killed before the signal was set: nothing would end this one.
    if (::getppid() != parent) ::_exit(127);
    // A handler of ours must not run in the child: every caught signal goes to its default.
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
      if (action.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal, &action, nullptr);
    }
    if (limit) ::setrlimit(RLIMIT_NOFILE, &*limit);
    for (int target = 0; target < 3; ++target) {
      // dup2 onto itself would leave the descriptor close-on-exec.
      if (streams[target] == target) {
        ::fcntl(target, F_SETFD, 0);
      } else {
        ::dup2(streams[target], target);
      }
    }
    // The report pipe must stay open until the exec: everything above 2 closes there instead.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (rlim_t fd = 3; fd < own.rlim_cur; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  int error = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid > 0) {
    ssize_t got;
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof error) error = 0;
    if (error != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  if (error != 0) return std::unexpected(error);
  return pid;
}

// The answer of the thread that starts a companion: its pid, or the errno of the failed start.
using StartAnswer = asio::experimental::concurrent_channel<void(boost::system::error_code, std::expected<pid_t, int>)>;

// Starts the companion on a thread of its own, which then waits for its end (wait_for_end): the
// companion's parent-death signal is bound to that thread, which ends only after the companion.
// Answers through `answer`; fails when no thread could be had.
std::expected<void, std::string> start_watched(std::string program, std::vector<std::string> args,
                                               std::array<int, 3> streams, std::shared_ptr<CompanionChild::Watch> watch,
                                               std::shared_ptr<StartAnswer> answer) {
  try {
    std::thread([program = std::move(program), args = std::move(args), streams, watch = std::move(watch),
                 answer = std::move(answer)]() mutable {
      std::vector<char*> argv{program.data()};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      auto started = start_process(program.c_str(), argv.data(), streams);
      // Room for one: the send never waits.
      answer->try_send(boost::system::error_code{}, started);
      if (started) wait_for_end(*started, watch);
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

// Logs a start that failed, with what the companion said on standard error, and answers the
// caller's error: of `kind`, with the same text when `quote_tail`, otherwise `error` alone.
StartFailure failed_start(StartFailure::Kind kind, std::string error, std::string_view said, bool quote_tail) {
  std::string logged = decorate(error, said);
  shell_core::log::warn(TARGET, "companion start failed: {}", logged);
  return StartFailure{kind, quote_tail ? std::move(logged) : std::move(error)};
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
          failed_start(Kind::cannot_start, fmt::format("couldn't start companion: {}", opened.error()), "", false));
    }
  }
  auto watch = std::make_shared<CompanionChild::Watch>();
  auto answer = std::make_shared<StartAnswer>(executor, 1);
  if (auto thread = start_watched(path.string(), std::move(args), {in.read, out.write, err.write}, watch, answer);
      !thread) {
    co_return std::unexpected(
        failed_start(Kind::cannot_start, fmt::format("couldn't start companion: {}", thread.error()), "", false));
  }
  auto receiving = answer->async_receive(asio::use_awaitable);
  auto started = co_await std::move(receiving);
  if (!started) {
    co_return std::unexpected(failed_start(
        Kind::cannot_start, fmt::format("couldn't start companion: {}", std::strerror(started.error())), "", false));
  }
  pid_t pid = *started;
  auto child = std::make_unique<CompanionChild>(pid, in.take_write(), watch);
  ::close(in.take_read());
  ::close(out.take_write());
  ::close(err.take_write());
  // 2. (The standard-output pipe always exists here: it was created above.)
  CompanionOutput output(
      std::make_unique<CompanionOutput::Impl>(asio::posix::stream_descriptor(executor, out.take_read())));

  // 3. The standard-error reader, concurrent with the announce wait.
  auto tail = watch->tail;
  shell_core::spawn(executor, read_stderr(asio::posix::stream_descriptor(executor, err.take_read()), tail), TARGET,
                    "companion standard-error reader");

  // 4. At most 10 seconds for the first line.
  asio::steady_timer deadline(executor, std::chrono::seconds(10));
  auto first = co_await (output.read_line() || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return std::unexpected(
        failed_start(Kind::announce_timeout, "companion didn't announce its port within 10s", tail_text(*tail), true));
  }
  auto line = std::get<0>(std::move(first));
  if (!line) {
    co_return std::unexpected(failed_start(
        Kind::bad_announce, fmt::format("reading companion announce: {}", line.error()), tail_text(*tail), false));
  }
  if (!*line) {
    // Give the standard-error reader a moment to collect what the process said on its way out.
    asio::steady_timer pause(executor, std::chrono::milliseconds(150));
    co_await pause.async_wait(asio::use_awaitable);
    co_return std::unexpected(
        failed_start(Kind::exited_early, "companion exited before announcing its port", tail_text(*tail), true));
  }
  auto announce = parse_announce(**line);
  if (!announce) co_return std::unexpected(failed_start(Kind::bad_announce, announce.error(), tail_text(*tail), false));
  {
    std::lock_guard lock(watch->mutex);
    watch->announced = true;
  }
  co_return SpawnedCompanion{.child = std::move(child), .announce = std::move(*announce), .output = std::move(output)};
}

// Blocks the calling thread, and gives up silently on failure.
void send_app_closing(const std::string& address, const std::string& token) {
  // The last colon separates the port, as an IPv6 host has colons of its own. "[::1]:8080" splits
  // at 5 into "[::1]" and "8080", and the brackets are removed because getaddrinfo takes the bare
  // "::1".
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
  // Limits how long the send and the receive below may each block.
  timeval two_seconds{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
  // The Host header takes the address as given, with port and brackets.
  std::string request = fmt::format(
      "POST /companion/app-closing HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      address, token);
  // MSG_NOSIGNAL turns a connection closed by the companion into an error instead of a SIGPIPE. An
  // answer is awaited only if the whole request went out.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The content of the answer isn't used; waiting for it keeps the connection open while the
    // companion handles the request.
    char answer[512];
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  ::close(fd);
}

}  // namespace quillmore::view
