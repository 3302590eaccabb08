#include "view/companion/surface.hpp"

#include "view/companion/manifest.hpp"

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

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "desktop/app.hpp"
#include "shell-core/base/runtime.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fetch.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/page_request.hpp"
#include "support/spawned_companion.hpp"
#include "support/window_host.hpp"
#include "view/routing_state.hpp"
#include "view/stores/store_io.hpp"
#include "view/view_plugin.hpp"

namespace quillmore::view {
namespace {

using testing::eventually;
using testing::running;
using testing::spawn;

std::pair<int, std::string> stand_in_companion() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return {-1, ""};
  }
  return {listener, fmt::format("127.0.0.1:{}", ntohs(address.sin_port))};
}

TEST(Shutdown, SendsTheClosingRequestKillsTheCompanionAndClearsTheSurface) {
  testing::TempHome home;
  auto [listener, base] = stand_in_companion();
  ASSERT_GE(listener, 0);
  std::string received;
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[1024];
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
  pid_t pid = spawned->child->pid();
  CompanionState state;
  state.surface.child = std::move(spawned->child);
  state.surface.proxy_url = "http://127.0.0.1:1";
  state.surface.endpoint = {base, "tok"};
  state.surface.handoff = {{"http://127.0.0.1:2", "manager.example"}};
  shutdown(state);
  server.join();
  ::close(listener);
  EXPECT_EQ(received, fmt::format("POST /companion/app-closing HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer "
                                  "tok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                  base));
  EXPECT_TRUE(testing::ends(pid));
  EXPECT_FALSE(state.surface.child);
  EXPECT_FALSE(state.surface.proxy_url || state.surface.endpoint || state.surface.handoff);
  // Nothing recorded: nothing to do.
  shutdown(state);
}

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
    EXPECT_EQ(::poll(&peer, 1, 0), 0) << "the lock was held until the closing request gave up";
    EXPECT_FALSE(state.surface.child || state.surface.endpoint || state.surface.proxy_url);
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  closing.join();
  ::close(connection);
  ::close(listener);
  EXPECT_TRUE(testing::ends(pid));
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
  ASSERT_TRUE(status) << status.error();
}

std::expected<std::string, StartFailure> start_surface(platform::AppHandle& app) {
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
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(Surface, ARunningCompanionIsReusedAndADeadOneReplacedWithBothProxiesStopped) {
  testing::TempHome home;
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
                 shell_core::StartedProxy{
                     .url = "http://127.0.0.1:2/",
                     .key_cookie = "",
                     .abort_handle = shell_core::ProxyAbortHandle([&handoff_stopped] { handoff_stopped = true; })});
    {
      auto& state = app.state<CompanionState>();
      std::lock_guard lock(state.mutex);
      state.surface.handoff = {{"http://127.0.0.1:2", "manager.example:8443"}};
    }
    // The window may show the pages of both, and of no other proxy.
    auto origin = [](const std::string& url) { return url.substr(0, url.find('/', 7)); };
    auto& routing = app.state<AppState>();
    EXPECT_TRUE(is_proxy_origin(routing, origin(*first)));
    EXPECT_TRUE(is_proxy_origin(routing, "http://127.0.0.1:2"));
    EXPECT_FALSE(is_proxy_origin(routing, "http://127.0.0.1:3"));
    ::kill(pid, SIGKILL);
    auto replaced = start_surface(app);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_NE(*replaced, *first);
    EXPECT_NE(companion_pid(app), pid);
    EXPECT_TRUE(handoff_stopped);
    EXPECT_FALSE(is_proxy_origin(routing, origin(*first)));
    EXPECT_FALSE(is_proxy_origin(routing, "http://127.0.0.1:2"));
    EXPECT_TRUE(is_proxy_origin(routing, origin(*replaced)));
    EXPECT_TRUE(eventually([&] { return !accepting(*first); }));
    EXPECT_TRUE(accepting(*replaced));
    auto& state = app.state<CompanionState>();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.surface.handoff);
  });
  ::unsetenv("QUILLMORE_TEST_RECORD");
}

TEST(Surface, TheCompanionStartsWithTheAppAndTheFirstCallTakesItOver) {
  testing::TempHome home;
  auto record = home.path() / "requests.txt";
  ::setenv("QUILLMORE_TEST_RECORD", record.c_str(), 1);
  with_app(test_companion("serve"), [&](platform::AppHandle& app) {
    // Nobody has asked yet.
    ASSERT_TRUE(eventually([&] { return companion_pid(app) != -1; }));
    pid_t pid = companion_pid(app);
    auto first = start_surface(app);
    ASSERT_TRUE(first) << first.error();
    // The same process, behind a proxy that answers, and no probe of a companion just started.
    EXPECT_EQ(companion_pid(app), pid);
    EXPECT_TRUE(accepting(*first));
    EXPECT_EQ(testing::read_file(record).find("GET /api/status "), std::string::npos);
    // From then on the usual rules: the next call probes and reuses.
    auto again = start_surface(app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(companion_pid(app), pid);
    EXPECT_NE(testing::read_file(record).find("GET /api/status "), std::string::npos);
  });
  ::unsetenv("QUILLMORE_TEST_RECORD");
}

TEST(Surface, AnEarlyStartFailureGoesToTheFirstCallAndTheNextOneStartsAgain) {
  testing::TempHome home;
  with_app(test_companion("exit"), [&](platform::AppHandle& app) {
    auto text = "companion exited before announcing its port — companion said: companion exit starting";
    auto first = start_surface(app);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, text);
    auto second = start_surface(app);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, text);
    auto said = testing::read_file(home.path() / ".local/state/Quillmore/companion.log");
    std::size_t starts = 0;
    for (auto at = said.find("companion exit starting"); at != std::string::npos;
         at = said.find("companion exit starting", at + 1)) {
      ++starts;
    }
    EXPECT_EQ(starts, 2u) << said;
  });
}

TEST(Surface, ACompanionThatAnnouncesAfterTheAppClosedIsNotKept) {
  testing::TempHome home;
  std::optional<platform::AppHandle> kept;
  // The application ends at once, long before the companion announces.
  with_app(test_companion("slowserve"), [&](platform::AppHandle& app) { kept = app; });
  ASSERT_TRUE(kept);
  auto late = start_surface(*kept);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, StartFailure::Kind::closing);
  EXPECT_EQ(late.error().message, "the application is closing");
  EXPECT_EQ(companion_pid(*kept), -1);
}

TEST(Surface, AStatusOtherThan2xxOrLaterThan1500MsCountsAsDead) {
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

// How often `text` occurs in `in`.
std::size_t occurrences(const std::string& in, std::string_view text) {
  std::size_t count = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
  return count;
}

TEST(Surface, RequestsInFlightWhenTheCompanionDiesEndAndTryAgainStartsAFreshOne) {
  testing::TempHome home;
  auto record = home.path() / "requests.txt";
  ::setenv("QUILLMORE_TEST_RECORD", record.c_str(), 1);
  auto status = testing::run_with_driver(
      init_app(test_companion("hold")), testing::minimal_context(), [&](testing::Driver& page) {
        ASSERT_TRUE(page.wait_for("window.__QUILLMORE__ !== undefined"));
        ASSERT_TRUE(
            page.eval("window.downs = []; __QUILLMORE__.listen('proxy-upstream-down', (u) => downs.push(u)); 1"));
        auto first = start_surface(page.app());
        ASSERT_TRUE(first) << first.error();
        pid_t pid = companion_pid(page.app());
        std::string upstream;
        {
          auto& state = page.app().state<CompanionState>();
          std::lock_guard lock(state.mutex);
          upstream = "http://" + state.surface.endpoint->first;
        }

        // Requests at the companion when it dies: a page load and a script still waiting for the
        // head, and answers cut short: of a known length (a large one too, which the proxy moves
        // through a kernel pipe) and in chunks.
        struct InFlight {
          std::string path;
          std::string_view accept;
          std::size_t sent = 0;  // of the body, before the companion dies
          testing::PageAnswer answer{};
          std::atomic<bool> head{false};
          std::thread thread{};
        };
        InFlight requests[] = {{.path = "/hold", .accept = testing::PAGE_ACCEPT},
                               {.path = "/hold", .accept = testing::SCRIPT_ACCEPT},
                               {.path = "/half", .accept = testing::PAGE_ACCEPT, .sent = 500},
                               {.path = "/half-chunked", .accept = testing::SCRIPT_ACCEPT, .sent = 500},
                               {.path = "/half-large", .accept = testing::SCRIPT_ACCEPT, .sent = 262144}};
        for (auto& request : requests) {
          request.thread = std::thread([&request, url = *first] {
            request.answer =
                testing::page_request(url, request.path, request.accept, [&request] { request.head = true; });
          });
        }
        EXPECT_TRUE(eventually([&] {
          return occurrences(testing::read_file(record), "GET /hold ") == 2 &&
                 std::all_of(std::begin(requests) + 2, std::end(requests), [](auto& cut) { return cut.head.load(); });
        })) << testing::read_file(record);
        ::kill(pid, SIGKILL);
        for (auto& request : requests) request.thread.join();

        // Nothing hangs: the waiting ones get the proxy's answers for an upstream that went away,
        // the cut ones see their connection end rather than an answer passed off as whole.
        const auto& page_load = requests[0].answer;
        EXPECT_TRUE(page_load.complete);
        EXPECT_EQ(page_load.status, 502u);
        EXPECT_EQ(page_load.content_type, "text/html; charset=utf-8");
        EXPECT_NE(page_load.body.find("Connection lost"), std::string::npos) << page_load.body;
        const auto& script = requests[1].answer;
        EXPECT_TRUE(script.complete);
        EXPECT_EQ(script.status, 502u);
        EXPECT_TRUE(script.body.starts_with("Proxy error: ")) << script.body;
        for (auto cut = std::begin(requests) + 2; cut != std::end(requests); ++cut) {
          EXPECT_EQ(cut->answer.status, 200u) << cut->path;
          EXPECT_TRUE(cut->answer.ended && !cut->answer.complete && !cut->answer.waited) << cut->path;
          EXPECT_EQ(cut->answer.body, std::string(cut->sent, 'h')) << cut->path;
        }

        // Though no request followed, the page hears that the companion is gone (the boot page
        // then offers "Try again"), and the next start brings a fresh one behind a fresh proxy.
        ASSERT_TRUE(page.wait_for("downs.length > 0", std::chrono::seconds(5)));
        EXPECT_EQ(page.eval("downs[0]").value_or(nullptr), nlohmann::json(upstream));
        auto second = start_surface(page.app());
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(*second, *first);
        EXPECT_NE(companion_pid(page.app()), pid);
        auto answer = testing::page_request(*second, "/page", testing::PAGE_ACCEPT);
        EXPECT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "ok");
        EXPECT_TRUE(eventually([&] { return !accepting(*first); }));
      });
  ::unsetenv("QUILLMORE_TEST_RECORD");
  ASSERT_TRUE(status) << status.error();
}

TEST(Surface, AnEmptyTokenGivesNeitherTheProbeNorTheProxyAnAuthorization) {
  testing::TempHome home;
  auto record = home.path() / "requests.txt";
  ::setenv("QUILLMORE_TEST_RECORD", record.c_str(), 1);
  with_app(test_companion("serve-notoken"), [&](platform::AppHandle& app) {
    ASSERT_TRUE(start_surface(app));
    // The second start probes the running companion with the same empty token. On a machine
    // too busy to answer that probe in time it replaces the companion: ask the current proxy.
    auto url = start_surface(app);
    ASSERT_TRUE(url) << url.error();
    // A request through the proxy reaches the companion with the desktop token only.
    EXPECT_EQ(testing::fetch_status(testing::proxy_page(*url, "/page")), 200u);
  });
  ::unsetenv("QUILLMORE_TEST_RECORD");
  // (The closing request at the end carries the token it was given, empty or not.)
  auto heads = testing::read_file(record);
  heads = heads.substr(0, heads.find("POST /companion/app-closing"));
  EXPECT_NE(heads.find("GET /api/status HTTP/1.1\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("GET /page HTTP/1.1\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("x-quillmore-client: quillmore-desktop"), std::string::npos) << heads;
  EXPECT_EQ(heads.find("uthorization"), std::string::npos) << heads;
}

// Each failure has its kind and its own text, which the log gets at WARN with what the companion
// said last.
TEST(Surface, FailuresHaveTheirKindAndTextAndAreLogged) {
  testing::TempHome home;
  auto& log = testing::log_capture();
  ::setenv("PATH", home.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  using Kind = StartFailure::Kind;
  auto failed = [&log](const std::expected<std::string, StartFailure>& started, Kind kind, const std::string& text) {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, kind) << text;
    EXPECT_EQ(started.error().message, text);
    auto lines = log.lines_of("quillmore_view::companion");
    EXPECT_NE(std::ranges::find(lines, "WARN companion start failed: " + text), lines.end())
        << ::testing::PrintToString(lines);
  };
  auto shipped = parse_manifest(*parse_strict_json(desktop::companion_manifest_text()));
  ASSERT_TRUE(shipped);
  log.clear();
  with_app(*shipped, [&](platform::AppHandle& app) {
    failed(start_surface(app), Kind::not_found,
           "no companion executable found for Quillmore Manager — reinstall it (tried: "
           "${XDG_DATA_HOME}/Quillmore/Manager/quillmore-manager, ~/.local/share/Quillmore/Manager/quillmore-manager, "
           "/usr/local/lib/quillmore/manager/quillmore-manager, /usr/lib/quillmore/manager/quillmore-manager, "
           "/opt/quillmore/desktop/quillmore-manager, /opt/quillmore/manager/quillmore-manager, quillmore-manager)");
  });
  with_app(std::nullopt, [&](platform::AppHandle& app) {
    failed(start_surface(app), Kind::no_manifest, "no companion bundled with this app");
  });
  with_app(test_companion("exit"), [&](platform::AppHandle& app) {
    failed(start_surface(app), Kind::exited_early,
           "companion exited before announcing its port — companion said: companion exit starting");
  });
  // A file that is there but cannot be run.
  auto not_a_program = home.path() / "quillmore-manager";
  testing::write_file(not_a_program, "not a program");
  with_app(Manifest{.name = "Test Companion", .command = not_a_program.string(), .commands = {}, .args = {}},
           [&](platform::AppHandle& app) {
             failed(start_surface(app), Kind::cannot_start, "couldn't start companion: Permission denied");
           });
}

TEST(HelperEvents, LinesParseAsEventsOrNotAtAll) {
  auto route = parse_helper_event(R"({"event": "route", "url": "http://x/a", "other": [1]})");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->event, "route");
  EXPECT_EQ(route->url, "http://x/a");
  EXPECT_EQ(route->fingerprint, "");
  for (const char* line : {"not json", R"({"url": "u"})", R"({"event": 1})", R"(["event"])",
                           R"({"event": "handoff", "url": 5})", R"({"event": "a", "event": "b"})"}) {
    EXPECT_FALSE(parse_helper_event(line)) << line;
  }
}

TEST(Handoff, StartsAPinnedProxyRecordsItAndTellsThePage) {
  testing::TempHome home;
  auto& log = testing::log_capture();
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
    for (std::string url : {"http://127.0.0.1:12/", "HTTPS://127.0.0.1:13", "https://", "https://a@127.0.0.1:14",
                            "https://127.0.0.1:15/console"}) {
      handle_handoff(app, HelperEvent{.event = "handoff", .url = url, .fingerprint = ""});
    }
    EXPECT_TRUE(accepting(second));
    {
      auto& companion = app.state<CompanionState>();
      std::lock_guard lock(companion.mutex);
      EXPECT_EQ(companion.surface.handoff->first, second);
    }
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
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with("WARN companion handoff: pinned client: ")) << warnings[0];
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(Handoff, TheConsoleLoadsInTheWindowThroughItsKey) {
  testing::TempHome home;
  auto cert = testing::make_cert();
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
        EXPECT_TRUE(eventually([&] { return !remote.requests().empty(); }))
            << "the frame's request did not reach the console";
      });
  ASSERT_TRUE(status) << status.error();
  auto requests = remote.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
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
    watch_helper_events(app, std::move(spawned->output));
    ASSERT_TRUE(eventually([&] { return log.lines_of("quillmore_view::companion").size() >= 2; }));
    // Time for the lines after them to be read as well: they must leave no trace.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.lines_of("quillmore_view::companion"),
              (std::vector<std::string>{"INFO companion route: http://127.0.0.1:4242/activity",
                                        R"(INFO companion event "tick""tock" ignored)"}));
  });
}

}  // namespace
}  // namespace quillmore::view
