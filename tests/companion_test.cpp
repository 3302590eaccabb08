/*
 * Exercises the companion feature from its manifest to a live window: parsing the manifest,
 * resolving an executable, spawning it and reading its announce line, reusing or replacing it
 * behind a local proxy, and closing it down. The coroutine entry points are run on the shared
 * runtime while the test thread blocks on a future, so the tests read as straight-line code.
 * Processes come from a small test companion whose single argument selects its behaviour. Tests
 * that touch the recorded surface take the mutex of CompanionState, because the plugin works on
 * the same state from other threads. Files and logs go below a temporary home, and several tests
 * also change the process environment, so they depend on not running side by side in one process.
 */
#include "view/companion_manifest.hpp"
#include "view/companion_process.hpp"
#include "view/companion_surface.hpp"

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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "desktop/app.hpp"
#include "shell-core/runtime.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fetch.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/window_host.hpp"
#include "view/routing_state.hpp"
#include "view/store_io.hpp"
#include "view/view_plugin.hpp"

namespace quillmore::view {
namespace {

using testing::eventually;

TEST(Manifest, CompiledInManifestIsTheShippedList) {
  std::string_view text = desktop::companion_manifest_text();
  // The exact size and the closing bytes pin the embedded text itself, so a truncated copy or a
  // changed line ending fails here even when the JSON would still parse. Any edit to the manifest
  // has to update this number.
  EXPECT_EQ(text.size(), 678u);
  EXPECT_TRUE(text.ends_with("]\n}\n"));
  auto value = parse_strict_json(text);
  ASSERT_TRUE(value) << value.error();
  auto manifest = parse_manifest(*value);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->name, "Quillmore Manager");
  EXPECT_FALSE(manifest->command);
  EXPECT_EQ(manifest->args, (std::vector<std::string>{"companion", "--announce-json"}));
  ASSERT_EQ(manifest->commands.size(), 10u);
  EXPECT_EQ(manifest->commands.front(), "./quillmore-manager.exe");
  EXPECT_EQ(manifest->commands[3], "${LOCALAPPDATA}/Quillmore/Desktop/quillmore-manager.exe");
  EXPECT_EQ(manifest->commands.back(), "quillmore-manager");
  // Written back out, the members keep their documented order and "command" is null.
  std::string written = manifest_json(*manifest).dump();
  EXPECT_TRUE(
      written.starts_with(R"({"name":"Quillmore Manager","command":null,"commands":["./quillmore-manager.exe",)"))
      << written;
  // Together with the prefix above, this fixes the member order name, command, commands, args,
  // which a comparison of parsed values would not notice.
  EXPECT_TRUE(written.ends_with(R"("quillmore-manager"],"args":["companion","--announce-json"]})")) << written;
}

TEST(Manifest, ParsingTakesDefaultsAndRefusesWrongTypes) {
  auto minimal = parse_manifest(nlohmann::json::parse(R"({"name": "n", "command": null, "extra": 1})"));
  ASSERT_TRUE(minimal) << minimal.error();
  // A null command equals an absent one, missing lists become empty, and the unknown member
  // "extra" is ignored.
  EXPECT_EQ(*minimal, (Manifest{.name = "n", .command = {}, .commands = {}, .args = {}}));
  auto with_command = parse_manifest(nlohmann::json::parse(R"({"name": "n", "command": "a", "commands": ["b", "c"]})"));
  ASSERT_TRUE(with_command);
  // The single command goes ahead of the list: "a" with "b" and "c" gives a, b, c. Resolution
  // depends on this order, since the first candidate that exists wins.
  EXPECT_EQ(with_command->candidates(), (std::vector<std::string>{"a", "b", "c"}));
  // In turn: no name, a name that is a number, a command that is a number, commands given as a
  // bare string, an args element that is not a string, and a top level that is not an object.
  for (const char* bad : {R"({"commands": []})", R"({"name": 1})", R"({"name": "n", "command": 2})",
                          R"({"name": "n", "commands": "a"})", R"({"name": "n", "args": [1]})", "[]"}) {
    EXPECT_FALSE(parse_manifest(nlohmann::json::parse(bad))) << bad;
  }
}

// A temporary home with a resource folder, two PATH folders and a few executables:
//   home/resources/bin/quillmore-manager.exe, home/first/tool (a directory), home/second/tool,
//   home/apps/quillmore-manager, home/profile/apps/quillmore-manager, home/cwd/bin/quillmore-manager.exe
class Resolve : public ::testing::Test {
 protected:
  // The files are written before the environment is changed and the directory entered, because
  // chdir needs the cwd folder that writing the last but one file brings into being.
  void SetUp() override {
    for (const char* file : {"resources/bin/quillmore-manager.exe", "second/tool", "apps/quillmore-manager",
                             "profile/apps/quillmore-manager", "cwd/bin/quillmore-manager.exe", "apps/dir/keep"}) {
      testing::write_file(root() / file, "#!/bin/sh\n");
    }
    // This directory has the same name as the file in the second PATH folder and comes first in
    // PATH, so a search that checked for mere existence would stop at it.
    std::filesystem::create_directories(root() / "first/tool");
    ::setenv("PATH", fmt::format("{}:{}", (root() / "first").string(), (root() / "second").string()).c_str(), 1);
    ::setenv("QUILLMORE_TEST_ROOT", root().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("QUILLMORE_TEST_UNSET");
    // The working directory holds a bin/quillmore-manager.exe of its own as a decoy: a relative
    // command looked up against it would give a different path from the one in the resource
    // folder.
    ASSERT_EQ(::chdir((root() / "cwd").c_str()), 0);
  }
  // Leaves the temporary home before home_ is destroyed, so that the process is not left standing
  // in a deleted directory. The result is ignored because nothing here depends on it.
  void TearDown() override { (void)::chdir("/"); }

  const std::filesystem::path& root() const { return home_.path(); }
  std::filesystem::path resources() const { return root() / "resources"; }

 private:
  testing::TempHome home_;
};

TEST_F(Resolve, CommandsResolveToRegularFilesOnly) {
  // One command and the file it should resolve to; without an expected path the command must
  // resolve to nothing.
  struct Case {
    std::string command;
    std::optional<std::string> expected;  // below the temporary home
  };
  std::vector<Case> cases = {
      {"~/apps/quillmore-manager", "apps/quillmore-manager"},
      {"${QUILLMORE_TEST_ROOT}/apps/quillmore-manager", "apps/quillmore-manager"},
      {"${QUILLMORE_TEST_UNSET}/apps/quillmore-manager", std::nullopt},
      {"${QUILLMORE_TEST_ROOT/apps/quillmore-manager", std::nullopt},
      {"~/apps/dir", std::nullopt},  // a directory
      {"~/apps/missing", std::nullopt},
      // Two components: the resource folder, never the working directory.
      {"./bin/quillmore-manager.exe", "resources/bin/quillmore-manager.exe"},
      {"bin/quillmore-manager.exe", "resources/bin/quillmore-manager.exe"},
      {"./apps/quillmore-manager", std::nullopt},
      // A bare name: the first PATH folder holding a regular file of that name.
      {"tool", "second/tool"},
      {"quillmore-manager", std::nullopt},
      {"~", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_command(resources(), c.command);
    if (c.expected) {
      ASSERT_TRUE(resolved) << c.command;
      // Normalising is needed because a joined path may keep the "./" of the command:
      // resources/./bin/quillmore-manager.exe has to compare equal to
      // resources/bin/quillmore-manager.exe.
      EXPECT_EQ(resolved->lexically_normal(), root() / *c.expected) << c.command;
    } else {
      EXPECT_EQ(resolved, std::nullopt) << c.command;
    }
  }
  // An absolute path is taken as it stands, but the regular-file rule still holds, so the
  // directory first/tool is refused.
  EXPECT_EQ(resolve_command(resources(), (root() / "second/tool").string()), root() / "second/tool");
  EXPECT_EQ(resolve_command(resources(), (root() / "first/tool").string()), std::nullopt);
  // Without a resource folder a relative command has no base. The decoy in the working directory
  // exists under this very name, so any fallback to it would show up here.
  EXPECT_EQ(resolve_command(std::nullopt, "./bin/quillmore-manager.exe"), std::nullopt);
  ::unsetenv("PATH");
  // With PATH unset a bare name finds nothing, although the same name resolved to second/tool
  // while PATH was set.
  EXPECT_EQ(resolve_command(resources(), "tool"), std::nullopt);
}

TEST_F(Resolve, HomeFallsBackToUserProfileAndIsSkippedWithoutEither) {
  // The one manifest is resolved three times under different environments. Its command depends on
  // the home directory, the first list entry cannot expand because its variable is unset, and the
  // last is a bare name for PATH, so the result shows how far down the list the search went.
  Manifest manifest{.name = "n",
                    .command = "~/apps/quillmore-manager",
                    .commands = {"${QUILLMORE_TEST_UNSET}/x", "tool"},
                    .args = {}};
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "apps/quillmore-manager");
  ::setenv("USERPROFILE", (root() / "profile").c_str(), 1);
  ::unsetenv("HOME");
  // With HOME gone, "~" expands to the profile folder, which holds its own copy of the file; the
  // differing path proves which variable was used.
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "profile/apps/quillmore-manager");
  ::unsetenv("USERPROFILE");
  // Neither: the command is skipped and the list goes on to PATH.
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "second/tool");
  ::setenv("HOME", root().c_str(), 1);
  // When the last candidate fails too, the result is empty. HOME is back by now, so the cause is
  // the missing file x/y and not the environment.
  EXPECT_EQ(resolve_candidates(resources(), Manifest{.name = "n", .command = {}, .commands = {"x/y"}, .args = {}}),
            std::nullopt);
}

// Runs the spawn coroutine on the runtime and blocks until it is done. The coroutine uses path and
// args by reference, which holds because get() does not return before it has finished. Call this
// from a test thread and not from the runtime's own executor, since the calling thread is blocked
// meanwhile.
std::expected<SpawnedCompanion, std::string> spawn_at(std::filesystem::path path, std::vector<std::string> args) {
  std::optional<std::expected<SpawnedCompanion, std::string>> result;
  boost::asio::co_spawn(
      shell_core::Runtime::global().executor(),
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await spawn_companion(path, args)); },
      boost::asio::use_future)
      .get();
  // get() rethrows an exception from the coroutine, so this line is reached only after the result
  // was filled in.
  return std::move(*result);
}

// The mode is the test companion's only argument and decides what it prints, serves or withholds.
std::expected<SpawnedCompanion, std::string> spawn(const std::string& mode) {
  return spawn_at(testing::built_program("quillmore-test-companion"), {mode});
}

// Signal 0 delivers nothing and only checks that the process exists. A child that has exited but
// has not been waited for still counts as existing, so a false result for one of our children
// means that it was reaped as well.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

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
  // The log is filled by a reader running beside the test, so the line may turn up some time after
  // the spawn has returned; hence the polling.
  EXPECT_TRUE(eventually([&] { return testing::read_file(log_file).ends_with("] companion announce starting\n"); }))
      << testing::read_file(log_file);
  auto log = testing::read_file(log_file);
  ASSERT_TRUE(log.starts_with("[")) << log;
  // A log line starts with a number in square brackets. Dropping the bracket is enough, because
  // stoll stops at the first character that is not a digit.
  EXPECT_GT(std::stoll(log.substr(1)), 1'600'000'000);
  spawned->child.reset();
  // There is no polling here: releasing the handle has to kill the process and wait for it before
  // reset() returns.
  EXPECT_FALSE(running(pid));
  // The closed pipe ends the standard-error reader, which says so in the log.
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(log_file).find("] companion stderr closed — the process has exited\n") !=
           std::string::npos;
  })) << testing::read_file(log_file);
}

TEST(Spawn, FailuresQuoteWhatTheCompanionSaid) {
  testing::TempHome home;
  std::string last_2000;
  // Builds twenty lines of 99 letters and a newline, 2000 bytes in all, running from a line of 'k'
  // (i = 10) through 'z' (i = 25) and on from 'a' to 'd' (i = 29). The last newline is then
  // removed because the quoted text is trimmed, which leaves 1999 bytes.
  for (int i = 10; i < 30; ++i) last_2000 += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  last_2000.pop_back();
  struct Case {
    std::string mode;
    std::string error;
  };
  std::vector<Case> cases = {
      {"exit", "companion exited before announcing its port — companion said: companion exit starting"},
      {"stderr3000", "companion exited before announcing its port — companion said: " + last_2000},
      {"word", "bad companion announce line \"hello\": "},
      {"port70000",
       R"(bad companion announce line "{\"host\": \"127.0.0.1\", \"port\": 70000, \"token\": \"secret\"}": )"},
  };
  for (const auto& c : cases) {
    auto spawned = spawn(c.mode);
    ASSERT_FALSE(spawned) << c.mode;
    // An expected text ending in ": " is a prefix: the JSON parser's own wording follows it and is
    // not pinned, only required to be there. The other texts must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(spawned.error().starts_with(c.error)) << spawned.error();
      EXPECT_GT(spawned.error().size(), c.error.size()) << "the parser's message follows";
    } else {
      EXPECT_EQ(spawned.error(), c.error) << c.mode;
    }
  }
  // A program that cannot be started fails with the system's error text and without a "companion
  // said" part, as there was no process to say anything.
  auto missing = spawn_at(home.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "couldn't start companion: No such file or directory");
}

TEST(Spawn, AnnounceLaterThanTenSecondsFails) {
  testing::TempHome home;
  auto started = std::chrono::steady_clock::now();
  auto spawned = spawn("late");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "companion didn't announce its port within 10s — companion said: companion late starting");
  // The lower bound shows that the full limit was waited out, and the upper one leaves a second
  // for starting and stopping the process. The steady clock keeps a change of the system time out
  // of the measurement, and the test itself takes these ten seconds.
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(11));
}

TEST(Spawn, TailKeepsTheLast2000BytesAtACharacterBoundary) {
  std::string tail;
  // The text is stored with a newline of its own, so 1500 bytes become 1501, still below the limit
  // and therefore uncut.
  append_stderr_tail(tail, std::string(1500, 'a'));
  EXPECT_EQ(tail.size(), 1501u);
  // "é" + 1998 bytes + "\n" is 2001 bytes: the cut would split the "é", so it goes past it.
  tail.clear();
  append_stderr_tail(tail, "\xc3\xa9" + std::string(1998, 'x'));
  // Removing just one byte would reach 2000 but leave the second half of the two-byte character in
  // front. Both bytes go, so 1999 bytes remain.
  EXPECT_EQ(tail, std::string(1998, 'x') + "\n");
  // A tail of nothing but white space adds no suffix at all; otherwise the white space around the
  // text is trimmed before it is quoted.
  EXPECT_EQ(decorate("failed", " \n\t"), "failed");
  EXPECT_EQ(decorate("failed", "\n  it broke\n"), "failed — companion said: it broke");
}

TEST(Spawn, AnnounceLineIsQuotedAndEscapedInItsError) {
  auto bad = parse_announce("say \"hi\"\t\\\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with(R"(bad companion announce line "say \"hi\"\t\\\u{1}": )")) << bad.error();
  // A negative port, a fractional port, a missing token and a missing host each make the line
  // invalid; no member gets a default.
  for (const char* line : {R"({"host": "h", "port": -1, "token": ""})", R"({"host": "h", "port": 80.5, "token": ""})",
                           R"({"host": "h", "port": 80})", R"({"port": 80, "token": ""})"}) {
    EXPECT_FALSE(parse_announce(line)) << line;
  }
  // 65535 is the highest port accepted. An empty token is valid as long as the member is present,
  // and unknown members are ignored.
  EXPECT_EQ(parse_announce(R"({"host": "::1", "port": 65535, "token": "", "extra": 1})"),
            (Announce{.host = "::1", .port = 65535, .token = ""}));
}

// A loopback listener standing in for the companion's HTTP surface: its descriptor (-1 when it
// could not listen) and its base address "127.0.0.1:{port}".
std::pair<int, std::string> stand_in_companion() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
  // writes the chosen port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    // The descriptor is closed before a failure is reported. On success it stays open and belongs
    // to the caller, who has to close it.
    return {-1, ""};
  }
  return {listener, fmt::format("127.0.0.1:{}", ntohs(address.sin_port))};
}

TEST(Shutdown, SendsTheClosingRequestKillsTheCompanionAndClearsTheSurface) {
  testing::TempHome home;
  auto [listener, base] = stand_in_companion();
  ASSERT_GE(listener, 0);
  std::string received;
  // The answering side needs its own thread because shutdown blocks the test thread until its
  // request has been answered or given up.
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
    // The request may arrive in pieces, so reading goes on until the blank line that ends the
    // head. No body has to be read after it, as the expected request declares a length of 0.
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)::send(connection, answer.data(), answer.size(), 0);
    ::close(connection);
  });

  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  // The pid is noted before the handle moves into the state, because shutdown destroys the handle
  // and the check below still needs the number.
  pid_t pid = spawned->child->pid();
  CompanionState state;
  state.surface.child = std::move(spawned->child);
  // Nothing in this test serves the proxy and hand-off addresses. They are filled in so that the
  // checks below can see them being cleared.
  state.surface.proxy_url = "http://127.0.0.1:1";
  state.surface.endpoint = {base, "tok"};
  state.surface.handoff = {{"http://127.0.0.1:2", "manager.example"}};
  shutdown(state);
  // The thread writes to received without a lock, so it has to be joined before the text is
  // compared.
  server.join();
  ::close(listener);
  // The whole request is compared: the Host line is the announced address, the token goes out as a
  // bearer token, and "Connection: close" says that no further request follows.
  EXPECT_EQ(received, fmt::format("POST /companion/app-closing HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer "
                                  "tok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                  base));
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(state.surface.child);
  EXPECT_FALSE(state.surface.proxy_url || state.surface.endpoint || state.surface.handoff);
  // Nothing recorded: nothing to do.
  shutdown(state);
}

// Shutdown has to take the surface out of the state under the lock and do its slow work after
// releasing it; otherwise anything else that needs the state would stall for as long as the
// companion stays silent.
TEST(Shutdown, TheLockIsFreeWhileTheCompanionIsWaitedFor) {
  testing::TempHome home;
  auto [listener, base] = stand_in_companion();
  ASSERT_GE(listener, 0);

  auto spawned = spawn("announce");
  ASSERT_TRUE(spawned) << spawned.error();
  pid_t pid = spawned->child->pid();
  CompanionState state;
  state.surface.child = std::move(spawned->child);
  state.surface.endpoint = {base, "tok"};
  state.surface.proxy_url = "http://127.0.0.1:1";
  // Shutdown runs on a second thread so that this one can play the companion and choose when to
  // answer.
  std::thread closing([&] { shutdown(state); });

  // A companion that takes the closing request and stays silent.
  int connection = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(connection, 0);
  std::string received;
  char buffer[1024];
  while (received.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(state.mutex);
    // Taken while shutdown still waits for the answer: its end of the connection is open.
    pollfd peer{.fd = connection, .events = POLLIN | POLLRDHUP, .revents = 0};
    // A timeout of 0 makes poll report the present state only. A result of 0 means neither data
    // nor a hang-up, so shutdown has not closed its end. Had the lock been held until the request
    // timed out, the closed connection would be reported here.
    EXPECT_EQ(::poll(&peer, 1, 0), 0) << "the lock was held until the closing request gave up";
    // The request has arrived but is unanswered, and the surface is already empty: clearing it
    // must not wait for the answer.
    EXPECT_FALSE(state.surface.child || state.surface.endpoint || state.surface.proxy_url);
  }
  // The answer releases shutdown from its wait, and the join below then covers the killing of the
  // process too. MSG_NOSIGNAL keeps a connection that is already closed from ending the test
  // program with SIGPIPE.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  closing.join();
  ::close(connection);
  ::close(listener);
  EXPECT_FALSE(running(pid));
}

// ---- The surface ----

platform::Builder init_app(std::optional<Manifest> manifest) {
  platform::Builder builder;
  builder.plugin(init_inner(std::move(manifest)));
  return builder;
}

// A window-shell application with the view plugin for `manifest`; `steps` run on a driver thread.
void with_app(std::optional<Manifest> manifest, const std::function<void(platform::AppHandle&)>& steps) {
  platform::Context context = testing::minimal_context();
  auto status = testing::run_with_driver(init_app(std::move(manifest)), std::move(context),
                                         [&](testing::Driver& driver) { steps(driver.app()); });
  // A fatal assertion ends just the function it stands in. A failure here, or inside the steps, is
  // recorded, but the calling test goes on with its next statement.
  ASSERT_TRUE(status) << status.error();
}

// Gives the URL for the page or the error text shown in its place. Like spawn_at it blocks the
// caller until the coroutine has finished, so it belongs on the driver thread.
std::expected<std::string, std::string> start_surface(platform::AppHandle& app) {
  return boost::asio::co_spawn(shell_core::Runtime::global().executor(), start_companion_surface(app),
                               boost::asio::use_future)
      .get();
}

Manifest test_companion(const std::string& mode) {
  return Manifest{.name = "Test Companion",
                  .command = testing::built_program("quillmore-test-companion"),
                  .commands = {},
                  .args = {mode}};
}

// Gives -1 when no companion is recorded. The pid is read under the lock because starting and
// closing the surface replace the child.
pid_t companion_pid(platform::AppHandle& app) {
  auto& state = app.state<CompanionState>();
  std::lock_guard lock(state.mutex);
  return state.surface.child ? state.surface.child->pid() : -1;
}

// Whether something accepts connections at "http://127.0.0.1:{port}".
bool accepting(const std::string& url) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is what follows the last colon, and stoi stops at the first character that is not a
  // digit. A hand-off URL ending in ":4242/?__quillmore_key=k" therefore gives 4242 just as a bare
  // ":4242" does.
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(Surface, ARunningCompanionIsReusedAndADeadOneReplacedWithBothProxiesStopped) {
  testing::TempHome home;
  // The test companion writes the requests it receives to the file named by this variable. The
  // variable has to be set before the companion starts, since a child gets its environment when it
  // is created.
  auto record = home.path() / "requests.txt";
  ::setenv("QUILLMORE_TEST_RECORD", record.c_str(), 1);
  with_app(test_companion("serve"), [&](platform::AppHandle& app) {
    auto first = start_surface(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->starts_with("http://127.0.0.1:")) << *first;
    pid_t pid = companion_pid(app);

    // Alive: the same URL, the same process, and the probe carried the token.
    auto again = start_surface(app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(companion_pid(app), pid);
    auto probes = testing::read_file(record);
    EXPECT_NE(probes.find("GET /api/status HTTP/1.1\r\n"), std::string::npos) << probes;
    EXPECT_NE(probes.find("\r\nauthorization: Bearer secret\r\n"), std::string::npos) << probes;

    // Dead: a hand-off recorded next to it goes too, and both proxies stop accepting.
    bool handoff_stopped = false;
    insert_proxy(app.state<AppState>(), "companion-handoff",
                 shell_core::ProxyAbortHandle([&handoff_stopped] { handoff_stopped = true; }));
    {
      auto& state = app.state<CompanionState>();
      std::lock_guard lock(state.mutex);
      state.surface.handoff = {{"http://127.0.0.1:2", "manager.example:8443"}};
    }
    ::kill(pid, SIGKILL);
    auto replaced = start_surface(app);
    ASSERT_TRUE(replaced) << replaced.error();
    // A different URL shows that a new proxy was started for the new process, instead of the old
    // one being pointed at it.
    EXPECT_NE(*replaced, *first);
    EXPECT_NE(companion_pid(app), pid);
    EXPECT_TRUE(handoff_stopped);
    // The old listener may close a little after the call returns, so this is polled. The new proxy
    // has to accept at once, because its URL has already been handed out.
    EXPECT_TRUE(eventually([&] { return !accepting(*first); }));
    EXPECT_TRUE(accepting(*replaced));
    auto& state = app.state<CompanionState>();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.surface.handoff);
  });
  ::unsetenv("QUILLMORE_TEST_RECORD");
}

TEST(Surface, AStatusOtherThan2xxOrLaterThan1500MsCountsAsDead) {
  // One mode answers the status probe with an error, the other too late. Neither keeps the first
  // start from succeeding, as the announce line is enough for that; the second start is the one
  // that probes and finds the companion dead.
  for (const char* mode : {"status503", "slowstatus"}) {
    testing::TempHome home;
    with_app(test_companion(mode), [&](platform::AppHandle& app) {
      auto first = start_surface(app);
      ASSERT_TRUE(first) << first.error();
      pid_t pid = companion_pid(app);
      auto second = start_surface(app);
      ASSERT_TRUE(second) << second.error();
      EXPECT_NE(*second, *first) << mode;
      EXPECT_NE(companion_pid(app), pid) << mode;
    });
  }
}

TEST(Surface, ASlowAnswerIsWaitedForAndTheCompanionIsNotCalledDown) {
  testing::TempHome home;
  auto status = testing::run_with_driver(
      init_app(test_companion("serve")), testing::minimal_context(), [&](testing::Driver& page) {
        // The bridge object has to exist before a listener can be attached, and the listener is
        // attached before the surface starts so that no early event is missed. The script ends in
        // a plain 1 so that its value does not depend on what listen returns.
        ASSERT_TRUE(page.wait_for("window.__QUILLMORE__ !== undefined"));
        ASSERT_TRUE(
            page.eval("window.downs = []; __QUILLMORE__.listen('proxy-upstream-down', (u) => downs.push(u)); 1"));
        auto url = start_surface(page.app());
        ASSERT_TRUE(url) << url.error();
        // Longer than a client's usual 30 seconds: a long poll, a slow export.
        EXPECT_EQ(testing::fetch_status(testing::proxy_page(*url, "/slow")), 200u);
        // Time for a down event, were one sent, to reach the page.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(page.eval("JSON.stringify(downs)"), "[]");
      });
  ASSERT_TRUE(status) << status.error();
}

TEST(Surface, AnEmptyTokenGivesNeitherTheProbeNorTheProxyAnAuthorization) {
  testing::TempHome home;
  auto record = home.path() / "requests.txt";
  ::setenv("QUILLMORE_TEST_RECORD", record.c_str(), 1);
  with_app(test_companion("serve-notoken"), [&](platform::AppHandle& app) {
    auto url = start_surface(app);
    ASSERT_TRUE(url) << url.error();
    // The first start spawns the companion and the second finds it recorded and probes it, so
    // without this call there would be no status request to examine.
    ASSERT_TRUE(start_surface(app));
    // A request through the proxy reaches the companion with the desktop token only.
    EXPECT_EQ(testing::fetch_status(testing::proxy_page(*url, "/page")), 200u);
  });
  ::unsetenv("QUILLMORE_TEST_RECORD");
  // (The closing request at the end carries the token it was given, empty or not.)
  auto heads = testing::read_file(record);
  // The closing request is cut off because it does carry an Authorization line. If it is not in
  // the record, find gives npos and the whole text is kept.
  heads = heads.substr(0, heads.find("POST /companion/app-closing"));
  EXPECT_NE(heads.find("GET /api/status HTTP/1.1\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("GET /page HTTP/1.1\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("x-quillmore-client: quillmore-desktop"), std::string::npos) << heads;
  // Leaving out the first letter matches both "Authorization" and "authorization". The three
  // checks above first make sure that the record holds both requests, as an empty file would pass
  // this one.
  EXPECT_EQ(heads.find("uthorization"), std::string::npos) << heads;
}

TEST(Surface, FailuresAreTheTextsThePageShows) {
  testing::TempHome home;
  ::setenv("PATH", home.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  // The shipped manifest is made to fail on purpose: PATH names the temporary home, which holds no
  // such program, and LOCALAPPDATA is unset. The candidates with absolute paths are looked up for
  // real, so the test needs a machine without the manager installed.
  auto shipped = parse_manifest(*parse_strict_json(desktop::companion_manifest_text()));
  ASSERT_TRUE(shipped);
  with_app(*shipped, [&](platform::AppHandle& app) {
    auto missing = start_surface(app);
    ASSERT_FALSE(missing);
    // The message lists the candidates in manifest order and as written, with "~" and the variable
    // unexpanded, including those skipped because the variable is unset.
    EXPECT_EQ(missing.error(),
              "no companion executable found for Quillmore Manager — reinstall it (tried: ./quillmore-manager.exe, "
              "~/Library/Application Support/Quillmore/Desktop/quillmore-manager, /Library/Application "
              "Support/Quillmore/Desktop/quillmore-manager, ${LOCALAPPDATA}/Quillmore/Desktop/quillmore-manager.exe, "
              "/opt/quillmore/desktop/quillmore-manager, ~/Library/Application "
              "Support/Quillmore/Manager/quillmore-manager, /Library/Application "
              "Support/Quillmore/Manager/quillmore-manager, ${LOCALAPPDATA}/Quillmore/Manager/quillmore-manager.exe, "
              "/opt/quillmore/manager/quillmore-manager, quillmore-manager)");
  });
  with_app(std::nullopt, [&](platform::AppHandle& app) {
    auto none = start_surface(app);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no companion bundled with this app");
  });
  // An error from spawning reaches the page unchanged, including what the companion said.
  with_app(test_companion("exit"), [&](platform::AppHandle& app) {
    auto exited = start_surface(app);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error(), "companion exited before announcing its port — companion said: companion exit starting");
  });
}

TEST(HelperEvents, LinesParseAsEventsOrNotAtAll) {
  // A missing fingerprint becomes an empty string and the unknown member is ignored, whatever its
  // type.
  auto route = parse_helper_event(R"({"event": "route", "url": "http://x/a", "other": [1]})");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->event, "route");
  EXPECT_EQ(route->url, "http://x/a");
  EXPECT_EQ(route->fingerprint, "");
  // These fail for different reasons: text that is not JSON, no event, an event that is not a
  // string, an array at the top, a url of the wrong type, and a member given twice, which a
  // lenient parser would let through.
  for (const char* line : {"not json", R"({"url": "u"})", R"({"event": 1})", R"(["event"])",
                           R"({"event": "handoff", "url": 5})", R"({"event": "a", "event": "b"})"}) {
    EXPECT_FALSE(parse_helper_event(line)) << line;
  }
}

TEST(Handoff, StartsAPinnedProxyRecordsItAndTellsThePage) {
  testing::TempHome home;
  auto& log = testing::log_capture();
  // No manifest is given: a hand-off is handled without any companion having been started.
  auto status = testing::run_with_driver(init_app(std::nullopt), testing::minimal_context(), [&](testing::Driver& page) {
    auto& app = page.app();
    ASSERT_TRUE(page.wait_for("window.__QUILLMORE__ !== undefined"));
    ASSERT_TRUE(
        page.eval("window.handoffs = []; __QUILLMORE__.listen('companion-handoff', (p) => handoffs.push(p)); 1"));

    // A trailing slash goes, the port stays; no fingerprint means no pin.
    handle_handoff(app, HelperEvent{.event = "handoff", .url = "https://127.0.0.1:9/", .fingerprint = ""});
    std::string first;
    {
      auto& companion = app.state<CompanionState>();
      std::lock_guard lock(companion.mutex);
      ASSERT_TRUE(companion.surface.handoff);
      first = companion.surface.handoff->first;
      EXPECT_EQ(companion.surface.handoff->second, "127.0.0.1:9");
    }
    // The proxy accepts on its local port as soon as the hand-off is recorded. Whether the remote
    // server answers plays no part in this.
    EXPECT_TRUE(accepting(first));

    // A second hand-off replaces the first, whose port stops accepting.
    handle_handoff(app, HelperEvent{.event = "handoff", .url = "https://127.0.0.1:10", .fingerprint = ""});
    EXPECT_TRUE(eventually([&] { return !accepting(first); }));
    std::string second;
    {
      auto& companion = app.state<CompanionState>();
      std::lock_guard lock(companion.mutex);
      second = companion.surface.handoff->first;
    }
    EXPECT_TRUE(accepting(second));

    // A fingerprint that is not one: no client, no proxy, no event; the second proxy stays.
    // So it does for an address without TLS, or one that is not a server's.
    handle_handoff(app, HelperEvent{.event = "handoff", .url = "https://127.0.0.1:11", .fingerprint = "zz"});
    // One address for each refusal: a scheme without TLS, a scheme in capitals (the comparison is
    // case-sensitive), no host, a user name before the host, and a path after the port. The single
    // trailing slash accepted above is the one exception to the last.
    for (std::string url : {"http://127.0.0.1:12/", "HTTPS://127.0.0.1:13", "https://", "https://a@127.0.0.1:14",
                            "https://127.0.0.1:15/console"}) {
      handle_handoff(app, HelperEvent{.event = "handoff", .url = url, .fingerprint = ""});
    }
    EXPECT_TRUE(accepting(second));
    {
      auto& companion = app.state<CompanionState>();
      std::lock_guard lock(companion.mutex);
      // Refused hand-offs must leave the record as it was, so the page can go on using the URL it
      // was given.
      EXPECT_EQ(companion.surface.handoff->first, second);
    }
    // Waits for both accepted hand-offs; events reach the page asynchronously, so reading the
    // array straight away could come too early.
    ASSERT_TRUE(page.wait_for("handoffs.length === 2"));
    // Time for a third event, were one sent, to reach the page.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(page.eval("JSON.stringify(handoffs)"),
              nlohmann::json(nlohmann::json::array({{{"upstream", "127.0.0.1:9"}, {"url", first}},
                                                    {{"upstream", "127.0.0.1:10"}, {"url", second}}})
                                 .dump()));
    // The hand-off's URL carries the proxy's key.
    EXPECT_TRUE(second.starts_with("http://127.0.0.1:") && second.find("/?__quillmore_key=") != std::string::npos)
        << second;
    auto warnings = log.lines_of("quillmore_view::companion");
    // The first warning is compared with itself because it ends in the client's own error text;
    // its fixed beginning is checked below. The comparison still pins the number and order of the
    // warnings, so the two accepted hand-offs must have logged none.
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            warnings.empty() ? "" : warnings[0],
            R"(WARN companion handoff: refused "http://127.0.0.1:12/" — not an https address)",
            R"(WARN companion handoff: refused "HTTPS://127.0.0.1:13" — not an https address)",
            R"(WARN companion handoff: refused "https://" — not a server address (host and port))",
            R"(WARN companion handoff: refused "https://a@127.0.0.1:14" — not a server address (host and port))",
            R"(WARN companion handoff: refused "https://127.0.0.1:15/console" — not a server address (host and port))",
        }));
    // Stops before the index below when nothing was logged.
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with("WARN companion handoff: pinned client: ")) << warnings[0];
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(Handoff, TheConsoleLoadsInTheWindowThroughItsKey) {
  testing::TempHome home;
  auto cert = testing::make_cert();
  // The server lives outside the application's run, so its recorded requests can still be read
  // after the window has closed. Its certificate is made for this test, and the hand-off passes on
  // the matching fingerprint for the proxy to pin.
  testing::RecordingServer remote(
      [](const testing::RecordedRequest&) {
        return testing::Reply{.status = 200,
                              .headers = {{"content-type", "text/html"}},
                              .body = "<!doctype html><title>console</title><p>remote console</p>"};
      },
      testing::RecordingServer::Options{.tls = cert});
  auto status =
      testing::run_with_driver(init_app(std::nullopt), testing::minimal_context(), [&](testing::Driver& page) {
        auto& app = page.app();
        ASSERT_TRUE(page.wait_for("window.__QUILLMORE__ !== undefined"));
        handle_handoff(app, HelperEvent{.event = "handoff",
                                        .url = fmt::format("https://127.0.0.1:{}/", remote.port()),
                                        .fingerprint = cert.fingerprint});
        std::string url;
        {
          auto& companion = app.state<CompanionState>();
          std::lock_guard lock(companion.mutex);
          ASSERT_TRUE(companion.surface.handoff);
          url = companion.surface.handoff->first;
        }
        // As the companion's page embeds it: a frame on the URL the hand-off handed out.
        ASSERT_TRUE(page.eval(fmt::format(
            "const frame = document.createElement('iframe'); frame.src = {}; document.body.appendChild(frame); 1",
            nlohmann::json(url).dump())));
        // Checks the whole path: the frame's request goes to the local proxy with the key in its
        // URL and from there over TLS to the server.
        EXPECT_TRUE(eventually([&] { return !remote.requests().empty(); }))
            << "the frame's request did not reach the console";
      });
  ASSERT_TRUE(status) << status.error();
  auto requests = remote.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  // The frame's URL ended in "/?__quillmore_key=" and the key, yet the server sees a plain "/":
  // the proxy takes the key out before it forwards the request.
  EXPECT_EQ(requests[0].target, "/");
  // The proxies' key cookies stay on this machine.
  EXPECT_EQ(requests[0].header("cookie").value_or("").find("quillmore_proxy_"), std::string::npos);
}

TEST(HelperEvents, RoutesAreLoggedOtherKindsNamedAndBadLinesSkipped) {
  testing::TempHome home;
  auto& log = testing::log_capture();
  with_app(std::nullopt, [&](platform::AppHandle& app) {
    auto spawned = spawn("events");
    ASSERT_TRUE(spawned) << spawned.error();
    // The spawn has already consumed the announce line, so the watcher gets the remaining output.
    // Only the output is moved; the child handle stays in spawned and keeps the process alive
    // until the steps end.
    watch_helper_events(app, std::move(spawned->output));
    ASSERT_TRUE(eventually([&] { return log.lines_of("quillmore_view::companion").size() >= 2; }));
    // Time for the lines after them to be read as well: they must leave no trace.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A route is logged with its URL, while another kind is only named, with the quote inside its
    // name escaped. Since the whole list is compared, a line that does not parse must not add an
    // entry.
    EXPECT_EQ(log.lines_of("quillmore_view::companion"),
              (std::vector<std::string>{"INFO companion route: http://127.0.0.1:4242/activity",
                                        R"(INFO companion event "tick\"tock" ignored)"}));
  });
}

}  // namespace
}  // namespace quillmore::view
