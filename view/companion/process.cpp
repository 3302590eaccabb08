// The companion's process: the handle that owns it, the thread that starts it and waits for its
// end, the start with its announce awaited, and the closing request. How the process is started
// is in process_start.cpp; what it says on its standard streams in standard_streams.cpp.

#include "view/companion/process.hpp"

#include <fmt/core.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "process_start.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "standard_streams.hpp"

namespace quillmore::view {

namespace {

constexpr std::string_view TARGET = "quillmore_view::companion";

}  // namespace

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct CompanionChild::Watch {
  std::mutex mutex;
  bool collected = false;  // the pid may name another process now
  bool expected = false;   // killed, or told that the application closes
  bool announced = false;  // an end before the announce is a failed start, logged as that
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
};

CompanionChild::CompanionChild(pid_t pid, int stdin_fd, std::shared_ptr<Watch> watch)
    : pid_(pid), stdin_fd_(stdin_fd), watch_(std::move(watch)) {}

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

// How long an ended companion's last standard-error lines are waited for before its end is
// logged: the pipe closes as the process ends, unless a child of its own keeps it open.
constexpr auto LAST_WORDS_WAIT = std::chrono::milliseconds(500);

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
