#include "view/companion_process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/temp_home.hpp"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "shell-core/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/spawned_companion.hpp"
#include "view/store_io.hpp"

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
  EXPECT_FALSE(running(pid));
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
  for (const auto& c : cases) {
    auto spawned = spawn(c.mode);
    ASSERT_FALSE(spawned) << c.mode;
    EXPECT_EQ(spawned.error().kind, c.kind) << c.mode;
    const std::string& message = spawned.error().message;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
      EXPECT_GT(message.size(), c.error.size()) << "the parser's message follows";
    } else {
      EXPECT_EQ(message, c.error) << c.mode;
    }
  }
  auto missing = spawn_at(home.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::cannot_start);
  EXPECT_EQ(missing.error().message, "couldn't start companion: No such file or directory");
}

TEST(Spawn, AnnounceLaterThanTenSecondsFails) {
  testing::TempHome home;
  auto started = std::chrono::steady_clock::now();
  auto spawned = spawn("late");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, StartFailure::Kind::announce_timeout);
  EXPECT_EQ(spawned.error().message,
            "companion didn't announce its port within 10s — companion said: companion late starting");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(11));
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
