#include "view/companion/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/temp_home.hpp"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/open_files_limit.hpp"
#include "shell-core/base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/spawned_companion.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace {

using testing::eventually;

using testing::running;
using testing::spawn;
using testing::spawn_at;

TEST(Spawn, AnnounceIsReadAndTheChildLivesAsLongAsItsHandle) {
  testing::TempHome home;
  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_EQ(spawned->announce, (Announce{.host = "127.0.0.1", .port = 4242, .token = "secret"}));
  pid_t pid = spawned->child->pid();
  // Standard input stays open: the companion would end when it closed, and had a while to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running(pid));
  // What it says on standard error reaches the log through a reader of its own.
  auto log_file = home.path() / ".local/state/Quillmore/companion.log";
  EXPECT_TRUE(eventually([&] { return testing::read_file(log_file).ends_with("] companion announce starting\n"); }))
      << testing::read_file(log_file);
  auto log = testing::read_file(log_file);
  ASSERT_TRUE(log.starts_with("[")) << log;
  EXPECT_GT(std::stoll(log.substr(1)), 1'600'000'000);
  spawned->child.reset();
  EXPECT_TRUE(testing::ends(pid));
  // The closed pipe ends the standard-error reader, which says so in the log.
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(log_file).find("] companion stderr closed — the process has exited\n") !=
           std::string::npos;
  })) << testing::read_file(log_file);
}

// The desktop process ignores SIGPIPE (the web engine sets it so) and the runtime's threads,
// which start the companion, block it; the companion starts with SIGPIPE neither ignored nor
// blocked all the same, as from a shell.
TEST(Spawn, TheCompanionStartsWithSigpipeAtItsDefault) {
  testing::TempHome home;
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto spawned = spawn("announce");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(spawned) << spawned.error();
  auto status = testing::read_file(fmt::format("/proc/{}/status", spawned->child->pid()));
  for (std::string_view mask : {"\nSigBlk:\t", "\nSigIgn:\t"}) {
    auto at = status.find(mask);
    ASSERT_NE(at, std::string::npos) << status;
    auto bits = std::stoull(status.substr(at + mask.size(), 16), nullptr, 16);
    EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << status.substr(at + 1, 25);
  }
}

// A tracer that holds a process at its exit (PTRACE_O_TRACEEXIT): a killed process then ends,
// and can be collected, only once the tracer lets go, as one stuck in the kernel would. It is
// forked before the test starts a thread, and told the process to hold afterwards. It lets go
// when told, or after five seconds.
class ExitHolder {
 public:
  ExitHolder() {
    // A socket for the orders: telling a tracer that has gone already must not raise SIGPIPE.
    int orders[2], answers[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, orders) != 0 || ::pipe(answers) != 0) return;
    tracer_ = ::fork();
    if (tracer_ == 0) {
      ::close(orders[1]);
      ::close(answers[0]);
      hold(orders[0], answers[1]);
    }
    ::close(orders[0]);
    ::close(answers[1]);
    orders_ = orders[1];
    answers_ = answers[0];
  }
  ~ExitHolder() {
    release();
    if (tracer_ > 0) ::waitpid(tracer_, nullptr, 0);
    for (int fd : {orders_, answers_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Whether it holds `pid` from now on (tracing may be refused, to a user without privilege).
  bool hold(pid_t pid) {
    char answer = 0;
    return ::send(orders_, &pid, sizeof pid, MSG_NOSIGNAL) == sizeof pid && ::read(answers_, &answer, 1) == 1 &&
           answer == 'y';
  }
  void release() {
    if (orders_ >= 0) (void)::send(orders_, "r", 1, MSG_NOSIGNAL);
  }

 private:
  [[noreturn]] static void hold(int orders, int answers) {
    pid_t pid = 0;
    if (::read(orders, &pid, sizeof pid) != sizeof pid) ::_exit(1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes its options as a pointer
    bool traced = ::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0;
    (void)!::write(answers, traced ? "y" : "n", 1);
    if (!traced) ::_exit(1);
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) ::_exit(0);
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        pollfd told{.fd = orders, .events = POLLIN, .revents = 0};
        ::poll(&told, 1, 5000);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        ::_exit(0);
      }
      // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the signal to deliver as a pointer
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
  }

  pid_t tracer_ = -1;
  int orders_ = -1, answers_ = -1;
};

// The handle of a companion may be dropped on the runtime's only worker; a killed companion
// that takes long to end must not hold that worker for as long.
TEST(Spawn, ACompanionSlowToEndOnceKilledDoesNotHoldTheRuntime) {
  testing::TempHome home;
  ExitHolder holder;
  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  pid_t pid = spawned->child->pid();
  if (!holder.hold(pid)) GTEST_SKIP() << "the companion cannot be traced here";

  shell_core::Runtime runtime(1, 1);
  boost::asio::post(runtime.executor(), [child = std::move(spawned->child)]() mutable { child.reset(); });
  // Runs only once the handle has gone; the companion is still there while the tracer holds it.
  std::promise<bool> ran;
  boost::asio::post(runtime.executor(),
                    [&ran, pid] { ran.set_value(std::filesystem::exists(fmt::format("/proc/{}", pid))); });
  auto next_task = ran.get_future();
  ASSERT_EQ(next_task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(next_task.get()) << "the runtime's worker waited for the killed companion to end";

  holder.release();
  EXPECT_TRUE(testing::ends(pid));
}

// "Max open files" of /proc/{pid}/limits: the soft and the hard limit as printed.
std::string open_files_limit_of(pid_t pid) {
  auto limits = testing::read_file(fmt::format("/proc/{}/limits", pid));
  auto at = limits.find("Max open files");
  if (at == std::string::npos) return limits;
  std::istringstream fields(limits.substr(at + 14, limits.find('\n', at) - at - 14));
  std::string soft, hard;
  fields >> soft >> hard;
  return soft + " " + hard;
}

// The desktop raises its own soft limit on open files to the hard one; the companion starts
// with the soft limit the desktop was given.
TEST(Spawn, TheCompanionStartsWithTheOpenFilesLimitTheDesktopWasGiven) {
  testing::TempHome home;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "the hard limit on open files is not above 1024";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  platform::raise_open_files_limit();
  EXPECT_EQ(open_files_limit_of(::getpid()), fmt::format("{} {}", limit.rlim_max, limit.rlim_max));

  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_EQ(open_files_limit_of(spawned->child->pid()), fmt::format("1024 {}", limit.rlim_max));
}

// Its three standard streams are its own pipes, and no other descriptor of ours goes along,
// not even an inheritable one.
TEST(Spawn, NoDescriptorOfOursButTheThreeStreamsGoesAlong) {
  testing::TempHome home;
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);
  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  auto ours = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", inheritable[0]));
  std::set<int> theirs;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", spawned->child->pid()))) {
    auto target = std::filesystem::read_symlink(entry.path());
    EXPECT_NE(target, ours);
    int fd = std::stoi(entry.path().filename().string());
    if (fd < 3) {
      EXPECT_TRUE(target.string().starts_with("pipe:")) << fd << " " << target;
    }
    theirs.insert(fd);
  }
  EXPECT_TRUE(theirs.contains(0) && theirs.contains(1) && theirs.contains(2));
  ::close(inheritable[0]);
  ::close(inheritable[1]);
}

TEST(Spawn, FailuresQuoteWhatTheCompanionSaid) {
  testing::TempHome home;
  std::string last_2000;
  for (int i = 10; i < 30; ++i) last_2000 += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  last_2000.pop_back();
  using Kind = StartFailure::Kind;
  struct Case {
    std::string mode;
    Kind kind;
    std::string error;
  };
  std::vector<Case> cases = {
      {"exit", Kind::exited_early,
       "companion exited before announcing its port — companion said: companion exit starting"},
      {"stderr3000", Kind::exited_early, "companion exited before announcing its port — companion said: " + last_2000},
      {"word", Kind::bad_announce, "bad companion announce line \"hello\": "},
      {"port70000", Kind::bad_announce,
       R"(bad companion announce line "{""host"": ""127.0.0.1"", ""port"": 70000, ""token"": ""secret""}": )"},
  };
  auto& log = testing::log_capture();
  // Each failure is logged once at WARN, with what the companion said (a bad announce line's
  // error does not quote it; its log line does, as far as it has arrived).
  auto logged = [&log] {
    std::vector<std::string> lines;
    for (auto& line : log.lines_of("quillmore_view::companion")) {
      if (line.starts_with("WARN companion start failed: ")) lines.push_back(line.substr(29));
    }
    return lines;
  };
  for (const auto& c : cases) {
    log.clear();
    auto spawned = spawn(c.mode);
    ASSERT_FALSE(spawned) << c.mode;
    EXPECT_EQ(spawned.error().kind, c.kind) << c.mode;
    const std::string& message = spawned.error().message;
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.mode;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
      EXPECT_GT(message.size(), c.error.size()) << "the parser's message follows";
      EXPECT_TRUE(lines[0].starts_with(message)) << lines[0];
    } else {
      EXPECT_EQ(message, c.error) << c.mode;
      EXPECT_EQ(lines[0], c.error);
    }
  }
  log.clear();
  auto missing = spawn_at(home.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::cannot_start);
  EXPECT_EQ(missing.error().message, "couldn't start companion: No such file or directory");
  testing::write_file(home.path() / "not-executable", "#!/bin/sh\n");
  auto refused = spawn_at(home.path() / "not-executable", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::cannot_start);
  EXPECT_EQ(refused.error().message, "couldn't start companion: Permission denied");
  EXPECT_EQ(logged(), (std::vector<std::string>{missing.error().message, refused.error().message}));
}

// Whether the process `pid` has ended: it is gone, or a zombie nobody has collected yet (an
// orphan's new parent may not collect it soon).
bool ended(pid_t pid) {
  auto stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  auto state = stat.rfind(") ");
  return stat.empty() || (state != std::string::npos && stat.substr(state + 2, 1) == "Z");
}

// The companion leads a process group of its own, which a kill of ours reaches whole (its
// parent-death signal is not in /proc: the desktop's tests see it at work).
TEST(Spawn, TheCompanionLeadsAProcessGroupOfItsOwn) {
  testing::TempHome home;
  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  pid_t pid = spawned->child->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
}

// Every end that nobody asked for is logged at WARN with the companion's last words; a kill of
// ours, or an end after the companion was told the application closes, is not.
TEST(Spawn, AnEndNobodyAskedForIsLoggedWithTheCompanionsLastWords) {
  testing::TempHome home;
  auto& log = testing::log_capture();
  auto ends_of = [&log](pid_t pid) {
    std::vector<std::string> lines;
    for (auto& line : log.lines_of("quillmore_view::companion")) {
      if (line.starts_with(fmt::format("WARN companion (pid {}) ", pid))) lines.push_back(line.substr(5));
    }
    return lines;
  };
  struct Case {
    std::string mode;
    bool killed_from_outside;
    bool told;           // expect_exit, as the closing request does
    std::string logged;  // after "companion (pid N) "; empty for nothing
  };
  std::vector<Case> cases = {
      {"crash", false, false,
       "exited with status 3 — companion said: companion crash starting\ncompanion crash: giving up"},
      {"announce", true, false, "was killed by signal 9 (SIGKILL) — companion said: companion announce starting"},
      {"announce", false, false, ""},  // the handle dropped
      {"crash", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.killed_from_outside ? " killed" : "") + (c.told ? " told" : ""));
    auto spawned = spawn(c.mode);
    ASSERT_TRUE(spawned) << spawned.error();
    pid_t pid = spawned->child->pid();
    if (c.told) spawned->child->expect_exit();
    if (c.killed_from_outside) {
      // Its standard-error line has reached the reader before it is killed.
      ASSERT_TRUE(eventually([&] {
        return testing::read_file(home.path() / ".local/state/Quillmore/companion.log")
                   .find(fmt::format("companion {} starting", c.mode)) != std::string::npos;
      }));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    if (c.logged.empty() && !c.told) spawned->child.reset();
    ASSERT_TRUE(testing::ends(pid));
    if (c.logged.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_TRUE(ends_of(pid).empty()) << ends_of(pid).front();
    } else {
      EXPECT_TRUE(eventually([&] { return !ends_of(pid).empty(); }));
      EXPECT_EQ(ends_of(pid), (std::vector<std::string>{fmt::format("companion (pid {}) {}", pid, c.logged)}));
    }
  }
}

// The companion killed after the time-out takes its process group with it: here a child it
// started, which would otherwise sleep on for a minute.
TEST(Spawn, AnnounceLaterThanTenSecondsFailsAndTheCompanionsChildrenEndWithIt) {
  testing::TempHome home;
  auto child_file = home.path() / "child.pid";
  ::setenv("QUILLMORE_TEST_CHILD", child_file.c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  auto spawned = spawn("late");
  auto waited = std::chrono::steady_clock::now() - started;
  ::unsetenv("QUILLMORE_TEST_CHILD");
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, StartFailure::Kind::announce_timeout);
  EXPECT_EQ(spawned.error().message,
            "companion didn't announce its port within 10s — companion said: companion late starting");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(11));
  auto child = testing::read_file(child_file);
  ASSERT_FALSE(child.empty());
  pid_t child_pid = std::stoi(child);
  EXPECT_TRUE(eventually([&] { return ended(child_pid); }, std::chrono::seconds(5)))
      << "the companion's child outlived it: " << testing::read_file(fmt::format("/proc/{}/stat", child_pid));
}

TEST(Spawn, TailKeepsTheLast2000BytesAtACharacterBoundary) {
  std::string tail;
  append_stderr_tail(tail, std::string(1500, 'a'));
  EXPECT_EQ(tail.size(), 1501u);
  // "é" + 1998 bytes + "\n" is 2001 bytes: the cut would split the "é", so it goes past it.
  tail.clear();
  append_stderr_tail(tail, "\xc3\xa9" + std::string(1998, 'x'));
  EXPECT_EQ(tail, std::string(1998, 'x') + "\n");
  EXPECT_EQ(decorate("failed", " \n\t"), "failed");
  EXPECT_EQ(decorate("failed", "\n  it broke\n"), "failed — companion said: it broke");
}

// Its controls and backslashes are escaped where the error is logged.
TEST(Spawn, AnnounceLineIsQuotedInItsError) {
  auto bad = parse_announce("say \"hi\"\t\\\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad companion announce line \"say \"\"hi\"\"\t\\\x01\": ")) << bad.error();
  for (const char* line : {R"({"host": "h", "port": -1, "token": ""})", R"({"host": "h", "port": 80.5, "token": ""})",
                           R"({"host": "h", "port": 80})", R"({"port": 80, "token": ""})"}) {
    EXPECT_FALSE(parse_announce(line)) << line;
  }
  EXPECT_EQ(parse_announce(R"({"host": "::1", "port": 65535, "token": "", "extra": 1})"),
            (Announce{.host = "::1", .port = 65535, .token = ""}));
}

// A loopback listener standing in for the companion's HTTP surface: its descriptor (-1 when it
// could not listen) and its base address "127.0.0.1:{port}".
}  // namespace
}  // namespace quillmore::view
