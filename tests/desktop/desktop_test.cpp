// The desktop program itself, as a user starts it, on the virtual display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shell-core/tls/tls.hpp"
#include "support/child_process.hpp"
#include "support/default_browser.hpp"
#include "support/desktop_process.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/record_file.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_home.hpp"
#include "support/tinyproxy.hpp"
#include "support/tls_front.hpp"
// After desktop_process.hpp, which brings Xlib in after GoogleTest.
#include <X11/extensions/XTest.h>

namespace quillmore {
namespace {

using namespace std::chrono_literals;
using testing::children_running;
using testing::Display;
using testing::Process;
using testing::records;
using testing::TempHome;
using testing::wait_for_record;

TEST(Desktop, MainWindowHasItsTitleAndSize) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  Process app(QUILLMORE_DESKTOP, home.path() / "app.out");
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window) << "no window titled Quillmore Manager";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display.get(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1100);
  EXPECT_EQ(attributes.height, 800);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display.get(), *window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 700);
  EXPECT_EQ(hints.min_height, 500);
  // The window class is the application identifier, which the launcher entry is named for and
  // gives as StartupWMClass: docks and task switchers match the window with the entry by it.
  XClassHint names{};
  ASSERT_TRUE(XGetClassHint(display.get(), *window, &names));
  EXPECT_STREQ(names.res_name, "app.quillmore.manager.desktop");
  EXPECT_STREQ(names.res_class, "app.quillmore.manager.desktop");
  XFree(names.res_name);
  XFree(names.res_class);
  EXPECT_TRUE(app.running());
}

// Standard error is a pipe whose reader has gone (the end of a shell pipeline quit): the log
// lines written there fail, and the application goes on, its file log among them.
TEST(Desktop, AStandardErrorThatNobodyReadsDoesNotEndTheApplication) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  Process app(QUILLMORE_DESKTOP, ends[1]);
  ::close(ends[1]);
  EXPECT_TRUE(display.wait_for_window("Quillmore Manager", app.pid())) << "no window";
  EXPECT_TRUE(app.running());
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  EXPECT_NE(log.find("panic hook installed"), std::string::npos) << log;
}

// The reasons of the log's stop lines ("INFO  quillmore_platform::window_shell: stopping — …").
std::vector<std::string> stop_lines(const std::string& log) {
  const std::string said = " INFO  quillmore_platform::window_shell: stopping — ";
  std::vector<std::string> reasons;
  for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
    auto from = at + said.size();
    reasons.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return reasons;
}

std::string desktop_log(const TempHome& home) {
  return testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
}

TEST(Desktop, ExitAppEndsWithStatusZero) {
  TempHome home;
  Process app(QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
              {{"QUILLMORE_DEV_SCRIPT", "window.__QUILLMORE__.invoke('exit_app')"}});
  EXPECT_EQ(app.wait(30s), 0);
  // The file log was up first thing.
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  auto first_newline = log.find('\n');
  ASSERT_NE(first_newline, std::string::npos) << log;
  EXPECT_NE(log.substr(0, first_newline).find("quillmore desktop starting"), std::string::npos) << log;
  EXPECT_NE(log.find("panic hook installed", first_newline), std::string::npos) << log;
  EXPECT_EQ(stop_lines(log), (std::vector<std::string>{"the page's exit_app"})) << log;
}

TEST(Desktop, SecondLaunchEndsAndBringsTheFirstWindowForward) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  Process first(QUILLMORE_DESKTOP, home.path() / "first.out");
  auto window = display.wait_for_window("Quillmore Manager", first.pid());
  ASSERT_TRUE(window);
  // Take the window off the screen behind the program's back, as hiding or minimising would.
  XUnmapWindow(display.get(), *window);
  XSync(display.get(), False);
  ASSERT_TRUE(testing::eventually([&] { return !display.viewable(*window); })) << "the window stayed on the screen";

  Process second(QUILLMORE_DESKTOP, home.path() / "second.out");
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(display.wait_for_window("Quillmore Manager", first.pid(), 10s)) << "the first window did not come back";
  EXPECT_EQ(display.windows_titled("Quillmore Manager", first.pid()).size(), 1u);
  EXPECT_TRUE(display.windows_titled("Quillmore Manager", second.pid()).empty());
}

// Whether the process `pid` has ended within `limit`: it is gone, or a zombie that its new parent
// has not collected yet.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  return testing::eventually(
      [pid] {
        auto stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
        auto state = stat.rfind(") ");
        return stat.empty() || (state != std::string::npos && stat.substr(state + 2, 1) == "Z");
      },
      limit);
}

// The boot page clicks "Try again" whenever it offers it.
constexpr const char* CLICK_TRY_AGAIN = R"(
  setInterval(() => {
    const retry = document.getElementById("retry");
    if (!retry.hidden) retry.click();
  }, 200);
)";

TEST(Desktop, TheCompanionsPageIsShownThroughTheProxyAndReplacedAfterItDies) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  // A folder of the user's that the application's folders go into.
  std::filesystem::create_directory(home.path() / ".local");
  std::filesystem::permissions(home.path() / ".local", std::filesystem::perms(0755));
  auto record = home.path() / "companion-record.jsonl";
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  Process app(
      QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
      {{"PATH", path}, {"QUILLMORE_COMPANION_RECORD", record.string()}, {"QUILLMORE_DEV_SCRIPT", CLICK_TRY_AGAIN}});
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window);

  // The framed page came through the proxy with the desktop token and the bearer token, and
  // the boot page answered its question for the shell's capabilities.
  auto page = wait_for_record(record, [](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/" && entry["method"] == "GET";
  });
  ASSERT_TRUE(page) << testing::read_file(record);
  EXPECT_EQ((*page)["client"], "quillmore-desktop");
  EXPECT_EQ((*page)["bearer"], true);
  auto caps = wait_for_record(record, [](const nlohmann::json& entry) { return entry["kind"] == "page"; });
  ASSERT_TRUE(caps) << testing::read_file(record);
  EXPECT_EQ((*caps)["report"],
            (nlohmann::json{{"kind", "caps"}, {"caps", {{"quillmore", "shell-caps"}, {"saveFile", true}}}}));
  pid_t first = (*page)["pid"].get<pid_t>();
  std::string first_address = (*page)["address"];
  // Nothing tells when the page has painted: give it a moment, then keep a picture of it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(display.save_png(*window, std::filesystem::path(QUILLMORE_TEST_OUTPUT_DIR) / "companion-page.png"));

  // A companion that dies is noticed by the page's next request; "Try again" starts a new one.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto second = wait_for_record(record, [first](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/" && entry["pid"] != first;
  });
  ASSERT_TRUE(second) << testing::read_file(record);
  EXPECT_NE((*second)["address"], first_address);
  EXPECT_EQ((*second)["bearer"], true);

  // Closing the window ends the application, which tells the companion first.
  display.close(*window);
  EXPECT_EQ(app.wait(20s), 0);
  pid_t second_pid = (*second)["pid"].get<pid_t>();
  EXPECT_TRUE(wait_for_record(
      record,
      [second_pid](const nlohmann::json& entry) { return entry["kind"] == "closing" && entry["pid"] == second_pid; },
      2s))
      << testing::read_file(record);
  // It ends with the application (a zombie until whoever inherits it collects it).
  EXPECT_TRUE(ends_within(second_pid, 5s)) << "the companion outlived the application";
  EXPECT_EQ(stop_lines(desktop_log(home)), (std::vector<std::string>{"the window \"main\" was closed"}));

  // What the run left behind is for the user alone; the user's own folder keeps its mode.
  using testing::mode_of;
  EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
  for (const char* folder :
       {".local/state", ".local/state/Quillmore", ".config", ".config/app.quillmore.manager.desktop", ".local/share",
        ".local/share/Quillmore", ".local/share/app.quillmore.manager.desktop", ".cache",
        ".cache/app.quillmore.manager.desktop"}) {
    EXPECT_EQ(mode_of(home.path() / folder), 0700u) << folder;
  }
  // The web engine's folders are named for the application, whatever the program is called.
  for (const char* folder : {".local/share/quillmore-manager-desktop-dev", ".cache/quillmore-manager-desktop-dev"}) {
    EXPECT_FALSE(std::filesystem::exists(home.path() / folder)) << folder;
  }
  for (const char* file : {".local/state/Quillmore/desktop.log", ".local/state/Quillmore/companion.log",
                           ".local/share/Quillmore/manager-cert.pem", ".local/share/Quillmore/manager-key.pem"}) {
    EXPECT_EQ(mode_of(home.path() / file), 0600u) << file;
  }
}

// An earlier version's web engine kept its folders under the program's name, readable by
// everyone. A start moves them to the folders named for the application identifier, once, and
// makes those private; the user's own folders above them keep their mode.
TEST(Desktop, TheWebEnginesFormerFoldersMoveOnceAndItsFoldersArePrivate) {
  using testing::mode_of;
  for (bool new_ones_there : {false, true}) {
    SCOPED_TRACE(new_ones_there ? "the new folders are there already" : "only the former folders are there");
    TempHome home;
    const std::filesystem::path bases[] = {home.path() / ".local/share", home.path() / ".cache"};
    auto make_folder = [](const std::filesystem::path& folder, const std::string& content) {
      testing::write_file(folder / "kept", content);
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
      std::filesystem::permissions(folder / "kept", std::filesystem::perms(0644));
    };
    for (const auto& base : bases) {
      make_folder(base / "quillmore-manager-desktop", "former " + base.string());
      if (new_ones_there) make_folder(base / "app.quillmore.manager.desktop", "new " + base.string());
      std::filesystem::permissions(base, std::filesystem::perms(0755));
    }
    Process app(QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
                {{"QUILLMORE_DEV_SCRIPT", "window.__QUILLMORE__.invoke('exit_app')"}});
    ASSERT_EQ(app.wait(30s), 0) << testing::read_file(home.path() / "app.out");

    auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
    const std::string said = "INFO  quillmore_platform::window_shell: web engine: ";
    for (const auto& base : bases) {
      auto former = base / "quillmore-manager-desktop";
      auto folder = base / "app.quillmore.manager.desktop";
      EXPECT_EQ(mode_of(base), 0755u) << base;
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
      if (new_ones_there) {
        EXPECT_EQ(testing::read_file(folder / "kept"), "new " + base.string());
        EXPECT_EQ(testing::read_file(former / "kept"), "former " + base.string()) << "the former folder was touched";
        EXPECT_EQ(mode_of(former), 0755u);
        EXPECT_NE(log.find(said + "narrowed " + folder.string() + " from 0755 to 0700\n"), std::string::npos) << log;
      } else {
        EXPECT_EQ(testing::read_file(folder / "kept"), "former " + base.string());
        EXPECT_FALSE(std::filesystem::exists(former)) << former;
        EXPECT_NE(log.find(said + "moved " + former.string() + " to " + folder.string() + "\n"), std::string::npos)
            << log;
      }
    }
  }
}

// In the companion's page: "Connect to a Manager server" once it shows, once per window. In the
// server's console: a message sent over its WebSocket and, once its echo is in the log, a
// request that tells the server the echo came back; then, with SIGN_OUT, "Sign out".
constexpr const char* HANDOFF_FRAMES = R"(
  if (location.pathname === "/" && document.getElementById("connect") && !sessionStorage.getItem("connected")) {
    const timer = setInterval(() => {
      const connect = document.getElementById("connect");
      if (connect.hidden) return;
      clearInterval(timer);
      sessionStorage.setItem("connected", "yes");
      connect.click();
    }, 200);
  }
  if (document.getElementById("send") && document.getElementById("log")) {
    const timer = setInterval(() => {
      if (!document.getElementById("link").classList.contains("live")) return;
      clearInterval(timer);
      document.getElementById("message").value = "hello through the proxy";
      document.getElementById("send").requestSubmit();
      const seen = setInterval(() => {
        if (!document.getElementById("log").textContent.includes("echo: hello through the proxy")) return;
        clearInterval(seen);
        fetch("/e2e/echo-came-back").then(() => {
          if (SIGN_OUT) document.getElementById("sign-out").click();
        });
      }, 200);
    }, 200);
  }
)";

// The session cookie the keyring holds for the trusted server "reference"; empty for none.
std::string stored_session() {
  std::string cookie;
  if (FILE* lookup = ::popen("secret-tool lookup service app.quillmore.client account reference 2>/dev/null", "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, lookup) != nullptr) cookie += buffer;
    ::pclose(lookup);
  }
  return cookie;
}

// A reference Manager server keeping its certificate in `data`, with its address and the
// fingerprint of its certificate from its first line.
struct StartedServer {
  std::unique_ptr<testing::ChildProcess> process;
  std::string address{};
  std::string fingerprint{};
};

StartedServer start_manager_server(const std::filesystem::path& data) {
  StartedServer started{.process = std::make_unique<testing::ChildProcess>(
                            std::vector<std::string>{QUILLMORE_MANAGER_SERVER, "--data-dir", data.string()})};
  auto first = started.process->read_line().value_or("(nothing)");
  EXPECT_TRUE(first.starts_with("listening ")) << first;
  if (!first.starts_with("listening ")) return started;
  started.address = first.substr(10, first.find(' ', 10) - 10);
  started.fingerprint = first.substr(first.rfind(' ') + 1);
  return started;
}

// The development build of the desktop with the reference companion, which hands the user over
// to `address` pinned to `fingerprint`, HANDOFF_FRAMES in every frame and `boot_script` in the
// boot page.
std::unique_ptr<Process> launch_handoff(const TempHome& home, const std::string& address,
                                        const std::string& fingerprint, bool sign_out,
                                        const std::string& boot_script = "",
                                        std::vector<std::pair<std::string, std::string>> more_environment = {}) {
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  std::vector<std::pair<std::string, std::string>> environment{
      {"PATH", path},
      {"QUILLMORE_COMPANION_RECORD", (home.path() / "companion-record.jsonl").string()},
      {"QUILLMORE_MANAGER_SERVER", address},
      {"QUILLMORE_MANAGER_FINGERPRINT", fingerprint},
      {"QUILLMORE_DEV_SCRIPT", boot_script},
      {"QUILLMORE_DEV_FRAME_SCRIPT", fmt::format("const SIGN_OUT = {};\n{}", sign_out, HANDOFF_FRAMES)}};
  environment.insert(environment.end(), more_environment.begin(), more_environment.end());
  return std::make_unique<Process>(QUILLMORE_DESKTOP_DEV, home.path() / "app.out", std::move(environment));
}

// How many times the console's echo came back to the server.
int echoes_seen(const std::filesystem::path& server_record) {
  int count = 0;
  for (const auto& entry : records(server_record)) count += entry.value("path", "") == "/e2e/echo-came-back";
  return count;
}

// In the boot page: every address the frame is given (the proxies' addresses carry their keys)
// goes to the test's server at `port`, in the query of a request of its own.
std::string report_frame_addresses(std::uint16_t port) {
  return fmt::format(R"(
    const reported = new Set();
    setInterval(() => {{
      const src = document.getElementById("surface").getAttribute("src");
      if (!src || reported.has(src)) return;
      reported.add(src);
      fetch("http://127.0.0.1:{}/frame?" + encodeURIComponent(src), {{ mode: "no-cors" }}).catch(() => {{}});
    }}, 100);
  )",
                     port);
}

// In the boot page: every notice shown over the page goes to the test's server at `port` once, as
// JSON in the query of a request of its own: its role, its text and what is behind its "Details".
std::string report_notices(std::uint16_t port) {
  return fmt::format(R"(
    const noticed = new Set();
    setInterval(() => {{
      for (const notice of document.querySelectorAll("#notices .notice")) {{
        const pre = notice.querySelector("details pre");
        const seen = JSON.stringify({{ role: notice.getAttribute("role"), text: notice.querySelector("p").textContent,
                                       details: pre ? pre.textContent : null }});
        if (noticed.has(seen)) continue;
        noticed.add(seen);
        fetch("http://127.0.0.1:{}/notice?" + encodeURIComponent(seen), {{ mode: "no-cors" }}).catch(() => {{}});
      }}
    }}, 100);
  )",
                     port);
}

// The notices reported to `server` so far.
std::vector<nlohmann::json> notices_reported(const testing::RecordingServer& server) {
  std::vector<nlohmann::json> notices;
  for (const auto& request : server.requests()) {
    if (!request.target.starts_with("/notice?")) continue;
    std::string query = request.target.substr(8), decoded;
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (query[i] == '%' && i + 2 < query.size()) {
        decoded += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += query[i];
      }
    }
    notices.push_back(nlohmann::json::parse(decoded));
  }
  return notices;
}

// The secrets of the runs so far, each named for the report: the companions' tokens (from their
// records), the proxies' keys (from the frame addresses reported to `frames`) and what each
// sign-in sent and was given (from the server's secrets file).
std::vector<std::pair<std::string, std::string>> secrets_so_far(const TempHome& home,
                                                                const testing::RecordingServer& frames) {
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& entry : records(home.path() / "companion-record.jsonl")) {
    if (entry.is_object() && entry["kind"] == "announce")
      secrets.emplace_back("a companion's token", entry["token"].get<std::string>());
  }
  // The key in a frame's address, or in the console address inside it, encoded once more by the
  // report.
  static const std::regex KEY("__quillmore_key(?:%3D|%253D)([0-9a-f]{64})", std::regex::icase);
  for (const auto& request : frames.requests()) {
    for (std::sregex_iterator key(request.target.begin(), request.target.end(), KEY), end; key != end; ++key) {
      secrets.emplace_back("a proxy's key", (*key)[1]);
    }
  }
  for (const auto& entry : records(home.path() / "server-secrets.jsonl")) {
    for (const char* member : {"challenge", "signature", "session"}) {
      if (entry.is_object() && entry.contains(member)) {
        secrets.emplace_back(std::string("a sign-in's ") + member, entry[member].get<std::string>());
      }
    }
  }
  return secrets;
}

// What the program and its companion wrote: both logs, and the program's standard output and
// error.
std::string logs_of(const TempHome& home) {
  return testing::read_file(home.path() / ".local/state/Quillmore/desktop.log") +
         testing::read_file(home.path() / ".local/state/Quillmore/companion.log") +
         testing::read_file(home.path() / "app.out");
}

// Expects none of the secrets so far in the logs, and secrets of `kinds` kinds to look for.
void expect_no_secret_in_logs(const TempHome& home, const testing::RecordingServer& frames, std::size_t kinds) {
  auto secrets = secrets_so_far(home, frames);
  std::set<std::string> found;
  std::string logs = logs_of(home);
  for (const auto& [what, secret] : secrets) {
    found.insert(what);
    ASSERT_GE(secret.size(), 16u) << what;
    EXPECT_EQ(logs.find(secret), std::string::npos) << what << " is in the logs: " << secret;
  }
  EXPECT_EQ(found.size(), kinds) << ::testing::PrintToString(found);
}

TEST(Desktop, TheCompanionHandsTheUserOverToAManagerServerWhoseConsoleLivesInThePage) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto server_record = home.path() / "server-record.jsonl";
  auto companion_record = home.path() / "companion-record.jsonl";
  ::setenv("QUILLMORE_SERVER_RECORD", server_record.c_str(), 1);
  ::setenv("QUILLMORE_SERVER_SECRETS", (home.path() / "server-secrets.jsonl").c_str(), 1);
  auto server = start_manager_server(home.path() / "server");
  ::unsetenv("QUILLMORE_SERVER_SECRETS");
  const std::string server_address = server.address;
  testing::RecordingServer frames([](const testing::RecordedRequest&) { return testing::Reply{}; });
  auto trust_server = [&] {
    nlohmann::json trusted{
        {"server_id", "reference"}, {"fingerprint", server.fingerprint}, {"last_address", server.address}};
    testing::write_file(home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json",
                        nlohmann::json{{"servers", {{"reference", trusted}}}}.dump());
  };
  trust_server();
  auto launch = [&](bool sign_out) {
    return launch_handoff(home, server.address, server.fingerprint, sign_out,
                          report_frame_addresses(frames.port()) + report_notices(frames.port()));
  };
  auto echoes = [&] { return echoes_seen(server_record); };
  auto sign_ins = [&] {
    int count = 0;
    for (const auto& entry : records(server_record)) count += entry["kind"] == "sign-in";
    return count;
  };
  auto companion_pages = [&] {
    int count = 0;
    for (const auto& entry : records(companion_record)) count += entry["kind"] == "request" && entry["path"] == "/";
    return count;
  };

  auto app = launch(false);
  auto window = display.wait_for_window("Quillmore Manager", app->pid());
  ASSERT_TRUE(window);
  // The console's own WebSocket carried a message there and its echo back, through the
  // hand-off proxy.
  ASSERT_TRUE(testing::eventually([&] { return echoes() == 1; }, 60s))
      << testing::read_file(server_record) << testing::read_file(home.path() / "app.out");

  // The server saw the machine identity as client certificate, and one sign-in with it; the
  // session cookie went to the keyring.
  auto der = shell_core::pem_to_der(testing::read_file(home.path() / ".local/share/Quillmore/manager-cert.pem"));
  ASSERT_TRUE(der);
  std::string identity = shell_core::cert_fingerprint(*der);
  for (const auto& entry : records(server_record)) {
    if (entry["kind"] == "sign-in") {
      EXPECT_EQ(entry["accepted"], true) << entry.dump();
      EXPECT_EQ(entry["fingerprint"], identity);
      EXPECT_EQ(entry["clientFingerprint"], identity);
    }
    // The console's WebSocket travels end to end, as a stream of the channel.
    if (entry["kind"] == "websocket" && entry["event"] == "opened") {
      EXPECT_EQ(entry["path"], "/console/ws");
      EXPECT_EQ(entry["route"], "channel");
    }
  }
  EXPECT_EQ(sign_ins(), 1) << testing::read_file(server_record);
  EXPECT_TRUE(stored_session().starts_with("gatekeeperSession=")) << stored_session();
  // No secret reaches the logs: neither the session nor a line of the identity's private key.
  std::string session_value = stored_session().substr(std::string_view("gatekeeperSession=").size());
  while (!session_value.empty() && std::isspace(static_cast<unsigned char>(session_value.back()))) {
    session_value.pop_back();
  }
  ASSERT_GE(session_value.size(), 32u);
  std::string logs = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log") +
                     testing::read_file(home.path() / ".local/state/Quillmore/companion.log") +
                     testing::read_file(home.path() / "app.out");
  EXPECT_EQ(logs.find(session_value), std::string::npos) << "the session cookie is in the logs";
  std::istringstream key(testing::read_file(home.path() / ".local/share/Quillmore/manager-key.pem"));
  int key_lines = 0;
  for (std::string line; std::getline(key, line);) {
    if (line.empty() || line.starts_with("-----")) continue;
    ++key_lines;
    EXPECT_EQ(logs.find(line), std::string::npos) << "a line of the private key is in the logs";
  }
  EXPECT_GT(key_lines, 0);
  // Nor the companion's token, the proxies' keys, or what the sign-in sent and was given.
  expect_no_secret_in_logs(home, frames, 5);
  std::this_thread::sleep_for(1000ms);  // nothing tells when the console has painted
  EXPECT_TRUE(display.save_png(*window, std::filesystem::path(QUILLMORE_TEST_OUTPUT_DIR) / "handoff-console.png"));
  // A server that goes away gives the window the bare companion page back, and a notice says so.
  int pages = companion_pages();
  EXPECT_TRUE(notices_reported(frames).empty()) << ::testing::PrintToString(notices_reported(frames));
  server.process.reset();
  EXPECT_TRUE(testing::eventually([&] { return companion_pages() > pages; }, 30s))
      << testing::read_file(companion_record);
  EXPECT_TRUE(testing::eventually([&] { return !notices_reported(frames).empty(); }, 10s));
  EXPECT_EQ(notices_reported(frames),
            (std::vector<nlohmann::json>{{{"role", "status"},
                                          {"text", fmt::format("Lost the connection to the Manager server at {}. You "
                                                               "are back on the Quillmore Manager's page; connect "
                                                               "again from there once the server is reachable.",
                                                               server_address)},
                                          {"details", nullptr}}}));
  display.close(*window);
  EXPECT_EQ(app->wait(20s), 0);

  // The server again (same certificate, another port): a restarted desktop starts the hand-off
  // with an empty jar and signs in again by itself.
  ::setenv("QUILLMORE_SERVER_SECRETS", (home.path() / "server-secrets.jsonl").c_str(), 1);
  server = start_manager_server(home.path() / "server");
  ::unsetenv("QUILLMORE_SERVER_SECRETS");
  trust_server();
  app = launch(true);
  window = display.wait_for_window("Quillmore Manager", app->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(testing::eventually([&] { return echoes() == 2; }, 60s)) << testing::read_file(server_record);
  EXPECT_EQ(sign_ins(), 2) << testing::read_file(server_record);

  // Signing out in the console clears the stored session and sends the window back to the boot
  // page, which shows the companion's page again.
  auto logout = wait_for_record(server_record, [](const nlohmann::json& entry) { return entry["kind"] == "logout"; });
  ASSERT_TRUE(logout) << testing::read_file(server_record);
  auto after_logout = (*logout)["atMs"].get<long long>();
  EXPECT_TRUE(testing::eventually([&] { return stored_session().empty(); }, 30s)) << stored_session();
  EXPECT_TRUE(wait_for_record(companion_record, [after_logout](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/" && entry["atMs"].get<long long>() >= after_logout;
  })) << testing::read_file(companion_record);
  EXPECT_EQ(sign_ins(), 2) << testing::read_file(server_record);
  display.close(*window);
  EXPECT_EQ(app->wait(20s), 0);
  // The second run, its sign-out and the application's end left no secret in the logs either.
  expect_no_secret_in_logs(home, frames, 5);
}

// A gateway with a certificate of its own ends TLS in front of the server. The hand-off pins the
// gateway's certificate; the console's WebSocket still rides the channel, which proves the
// server's own key end to end over a transport it cannot pin; the key sign-in rests on the
// certificate in its body, since no client certificate crosses the gateway.
TEST(Desktop, BehindAGatewayTheConsoleRidesTheChannelAndSignsInWithTheCertificateInItsBody) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto server_record = home.path() / "server-record.jsonl";
  ::setenv("QUILLMORE_SERVER_RECORD", server_record.c_str(), 1);
  auto server = start_manager_server(home.path() / "server");
  auto gateway_cert = testing::make_cert();
  testing::TlsFront gateway(
      gateway_cert, static_cast<std::uint16_t>(std::stoi(server.address.substr(server.address.rfind(':') + 1))));
  std::string gateway_address = fmt::format("127.0.0.1:{}", gateway.port());
  // The server is known by its own address and by its public name, which leads to the gateway.
  nlohmann::json trusted{{"server_id", "reference"},
                         {"fingerprint", server.fingerprint},
                         {"last_address", server.address},
                         {"public_url", "https://" + gateway_address}};
  testing::write_file(home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json",
                      nlohmann::json{{"servers", {{"reference", trusted}}}}.dump());

  auto app = launch_handoff(home, gateway_address, gateway_cert.fingerprint, false);
  auto window = display.wait_for_window("Quillmore Manager", app->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(testing::eventually([&] { return echoes_seen(server_record) == 1; }, 60s))
      << testing::read_file(server_record) << testing::read_file(home.path() / "app.out");

  auto der = shell_core::pem_to_der(testing::read_file(home.path() / ".local/share/Quillmore/manager-cert.pem"));
  ASSERT_TRUE(der);
  std::string identity = shell_core::cert_fingerprint(*der);
  int sign_ins = 0, channel_websockets = 0;
  for (const auto& entry : records(server_record)) {
    if (entry["kind"] == "sign-in") {
      ++sign_ins;
      EXPECT_EQ(entry["accepted"], true) << entry.dump();
      EXPECT_EQ(entry["fingerprint"], identity);
      EXPECT_TRUE(entry["clientFingerprint"].is_null()) << entry.dump();
    }
    if (entry["kind"] == "websocket" && entry["event"] == "opened") {
      EXPECT_EQ(entry["path"], "/console/ws");
      channel_websockets += entry["route"] == "channel";
    }
  }
  EXPECT_EQ(sign_ins, 1) << testing::read_file(server_record);
  EXPECT_GE(channel_websockets, 1) << testing::read_file(server_record);
  std::string log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  EXPECT_NE(log.find(fmt::format("route: {} is fronted", gateway_address)), std::string::npos) << log;
  EXPECT_NE(log.find("over the end-to-end channel"), std::string::npos) << log;
  EXPECT_GT(gateway.connections(), 0u);
  display.close(*window);
  EXPECT_EQ(app->wait(20s), 0);
}

// A gateway in front of a server that shows another identity key than the trusted one: the
// console's page loads through the gateway, but its WebSocket is refused, and the window says so.
TEST(Desktop, AWebSocketRefusedBehindAGatewayIsToldInANotice) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto server_record = home.path() / "server-record.jsonl";
  ::setenv("QUILLMORE_SERVER_RECORD", server_record.c_str(), 1);
  auto impostor = start_manager_server(home.path() / "impostor");
  auto gateway_cert = testing::make_cert();
  testing::TlsFront gateway(
      gateway_cert, static_cast<std::uint16_t>(std::stoi(impostor.address.substr(impostor.address.rfind(':') + 1))));
  std::string gateway_address = fmt::format("127.0.0.1:{}", gateway.port());
  // The trusted server is published behind the gateway, and its identity is not the impostor's.
  nlohmann::json trusted{{"server_id", "reference"},
                         {"fingerprint", testing::make_cert().fingerprint},
                         {"last_address", fmt::format("127.0.0.1:{}", testing::closed_port())},
                         {"public_url", "https://" + gateway_address}};
  testing::write_file(home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json",
                      nlohmann::json{{"servers", {{"reference", trusted}}}}.dump());
  testing::RecordingServer reports([](const testing::RecordedRequest&) { return testing::Reply{}; });

  auto app = launch_handoff(home, gateway_address, gateway_cert.fingerprint, false, report_notices(reports.port()));
  auto window = display.wait_for_window("Quillmore Manager", app->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(testing::eventually([&] { return !notices_reported(reports).empty(); }, 60s))
      << testing::read_file(server_record) << testing::read_file(home.path() / "app.out");
  EXPECT_EQ(notices_reported(reports).front(),
            (nlohmann::json{{"role", "alert"},
                            {"text", fmt::format("A live connection to the Manager server at {} was blocked: it could "
                                                 "not be protected end to end. Parts of the console may stop "
                                                 "updating. If this keeps happening, tell the server's "
                                                 "administrator.",
                                                 gateway_address)},
                            {"details", "no end-to-end channel to this server"}}));
  // The console tries again and again; the window says it once.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(notices_reported(reports).size(), 1u) << ::testing::PrintToString(notices_reported(reports));
  for (const auto& entry : records(server_record)) {
    EXPECT_FALSE(entry["kind"] == "websocket" && entry["event"] == "opened") << entry.dump();
  }
  display.close(*window);
  EXPECT_EQ(app->wait(20s), 0);
}

// An environment that names an HTTP proxy for everything and excludes nothing (XDG_CURRENT_DESKTOP
// cleared, so the environment decides): the hand-off reaches the server only through the proxy
// (sign-in, console page, the console's WebSocket on the channel), while the window's own pages,
// the companion's among them, never go there.
TEST(Desktop, BehindTheEnvironmentsProxyTheHandOffGoesThroughItAndTheWindowsOwnPagesNever) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto server_record = home.path() / "server-record.jsonl";
  auto companion_record = home.path() / "companion-record.jsonl";
  ::setenv("QUILLMORE_SERVER_RECORD", server_record.c_str(), 1);
  auto server = start_manager_server(home.path() / "server");
  nlohmann::json trusted{
      {"server_id", "reference"}, {"fingerprint", server.fingerprint}, {"last_address", server.address}};
  testing::write_file(home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json",
                      nlohmann::json{{"servers", {{"reference", trusted}}}}.dump());
  testing::Tinyproxy proxy;
  auto app = launch_handoff(home, server.address, server.fingerprint, false, "",
                            {{"http_proxy", proxy.url()},
                             {"https_proxy", proxy.url()},
                             {"no_proxy", ""},
                             {"HTTP_PROXY", ""},
                             {"HTTPS_PROXY", ""},
                             {"NO_PROXY", ""},
                             {"XDG_CURRENT_DESKTOP", ""}});
  auto window = display.wait_for_window("Quillmore Manager", app->pid());
  ASSERT_TRUE(window);
  // Well within the case's own limit, so that the proxy's log shows what it was asked.
  ASSERT_TRUE(testing::eventually([&] { return echoes_seen(server_record) == 1; }, 40s))
      << testing::read_file(server_record) << testing::read_file(home.path() / "app.out") << proxy.log();

  int sign_ins = 0, channel_websockets = 0, companion_pages = 0;
  for (const auto& entry : records(server_record)) {
    // With the machine's client certificate, which crossed the proxy inside TLS.
    if (entry["kind"] == "sign-in") sign_ins += entry["accepted"] == true && entry["clientFingerprint"].is_string();
    if (entry["kind"] == "websocket" && entry["event"] == "opened") channel_websockets += entry["route"] == "channel";
  }
  for (const auto& entry : records(companion_record))
    companion_pages += entry["kind"] == "request" && entry["path"] == "/";
  EXPECT_EQ(sign_ins, 1) << testing::read_file(server_record);
  EXPECT_GE(channel_websockets, 1) << testing::read_file(server_record);
  EXPECT_GE(companion_pages, 1) << testing::read_file(companion_record);
  // Each of the server's connections came through the proxy, which was asked for nothing else:
  // not one of the window's loads of the companion's page, the hand-off proxy's or its own.
  std::size_t connections = 0;
  EXPECT_TRUE(testing::eventually([&] {
    connections = 0;
    for (const auto& entry : records(server_record)) connections += entry["kind"] == "connection";
    return connections == proxy.connects_to(server.address);
  })) << connections
      << " connections\n"
      << proxy.log();
  EXPECT_GE(connections, 2u);
  EXPECT_EQ(proxy.requests().size(), proxy.connects_to(server.address)) << proxy.log();
  display.close(*window);
  EXPECT_EQ(app->wait(20s), 0);
}

// In the companion's page, once it shows: its frame is sent to `outside`, then to an address of
// another kind, then the page asks its companion for "/still-here".
std::string leave_the_proxies_for(const std::string& outside) {
  return fmt::format(R"(
    if (location.protocol === "http:" && location.pathname === "/" && document.getElementById("connect")) {{
      setTimeout(() => {{ location.href = "{}"; }}, 300);
      setTimeout(() => {{ location.href = "data:text/plain,not-ours"; }}, 1300);
      setTimeout(() => fetch("/still-here"), 2300);
    }}
  )",
                     outside);
}

TEST(Desktop, FramesNeverLeaveTheProxiesAndOutsideAddressesOpenInTheDefaultBrowser) {
  TempHome home;
  testing::DefaultBrowser browser(home.path());
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  testing::RecordingServer outside([](const testing::RecordedRequest&) {
    return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = "<p>not ours</p>"};
  });
  const std::string outside_page = outside.url("/elsewhere?key=secret");
  auto record = home.path() / "companion-record.jsonl";
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  Process app(QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
              {{"PATH", path},
               {"QUILLMORE_COMPANION_RECORD", record.string()},
               {"QUILLMORE_DEV_SCRIPT", ""},
               {"QUILLMORE_DEV_FRAME_SCRIPT", leave_the_proxies_for(outside_page)}});
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window);

  // The companion's page came through its proxy (the key's redirect included) and stayed.
  EXPECT_TRUE(wait_for_record(record, [](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/still-here";
  })) << testing::read_file(record);
  EXPECT_TRUE(testing::eventually([&] { return !browser.opened().empty(); })) << "nothing reached the default browser";
  EXPECT_EQ(browser.opened(), std::vector<std::string>{outside_page});
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front().target;
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  const std::string refused = "WARN  quillmore_platform::window_shell: window \"main\": refused loading ";
  const std::string because = " — neither the application's own page nor one of its proxies";
  EXPECT_NE(log.find(refused + outside.url("/elsewhere") + because + "; opening it in the default browser\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(refused + "data:text/plain,not-ours" + because + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("key=secret"), std::string::npos) << log;

  display.close(*window);
  EXPECT_EQ(app.wait(20s), 0);
}

TEST(Desktop, AWebProcessThatDiesIsReplacedAndTheBootPageFindsTheRunningCompanion) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto record = home.path() / "companion-record.jsonl";
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  Process app(QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
              {{"PATH", path}, {"QUILLMORE_COMPANION_RECORD", record.string()}});
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window);
  auto count = [&record](std::string_view kind) {
    int found = 0;
    for (const auto& entry : records(record)) {
      found += entry.is_object() && entry["kind"] == kind && (kind != "request" || entry["path"] == "/");
    }
    return found;
  };
  // The companion's page is up, and has asked the boot page for the shell's capabilities.
  ASSERT_TRUE(testing::eventually([&] { return count("request") == 1 && count("page") == 1; }, 30s))
      << testing::read_file(record);
  auto companions = children_running(app.pid(), "quillmore-manager");
  ASSERT_EQ(companions.size(), 1u);
  auto engines = children_running(app.pid(), "WebKitWebProcess");
  ASSERT_FALSE(engines.empty()) << "no web process below the application";

  for (pid_t engine : engines) ASSERT_EQ(::kill(engine, SIGKILL), 0);

  // The boot page comes back in a new web process and frames the companion that was running.
  EXPECT_TRUE(testing::eventually([&] { return count("request") == 2 && count("page") == 2; }, 30s))
      << testing::read_file(record);
  for (const auto& entry : records(record)) {
    if (entry.is_object() && entry["kind"] == "request") {
      EXPECT_EQ(entry["pid"], companions[0]) << entry.dump();
    }
  }
  EXPECT_EQ(children_running(app.pid(), "quillmore-manager"), companions);
  for (pid_t engine : children_running(app.pid(), "WebKitWebProcess")) {
    EXPECT_EQ(std::count(engines.begin(), engines.end(), engine), 0) << "a killed web process is still there";
  }
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  EXPECT_NE(log.find("WARN  quillmore_platform::window_shell: the web process of window \"main\" crashed — loading "
                     "quillmore://localhost/index.html again\n"),
            std::string::npos)
      << log;

  display.close(*window);
  EXPECT_EQ(app.wait(20s), 0);
}

// "Max open files" of /proc/{pid}/limits: the soft and the hard limit as printed.
std::string open_files_limit_of(pid_t pid) {
  auto limits = testing::read_file(fmt::format("/proc/{}/limits", pid));
  auto at = limits.find("Max open files");
  if (at == std::string::npos) return "(no limits)";
  std::istringstream fields(limits.substr(at + 14, limits.find('\n', at) - at - 14));
  std::string soft, hard;
  fields >> soft >> hard;
  return soft + " " + hard;
}

// A session's usual soft limit on open files is 1024: the program raises its own to the hard
// limit, and the programs it starts (the companion, the web engine's processes) get 1024 back.
TEST(Desktop, RaisesItsOwnLimitOnOpenFilesAndGivesItsChildrenTheOneItWasGiven) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "the hard limit on open files is not above 1024";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  Process app(QUILLMORE_DESKTOP, home.path() / "app.out", {{"PATH", path}});
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window) << testing::read_file(home.path() / "app.out");
  EXPECT_EQ(open_files_limit_of(app.pid()), fmt::format("{} {}", limit.rlim_max, limit.rlim_max));
  std::string given = fmt::format("1024 {}", limit.rlim_max);
  for (const char* child : {"quillmore-manager", "WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::vector<pid_t> started;
    EXPECT_TRUE(testing::eventually([&] { return !(started = children_running(app.pid(), child)).empty(); }, 30s))
        << "no " << child << " below the application";
    for (pid_t pid : started) EXPECT_EQ(open_files_limit_of(pid), given) << child;
  }
  display.close(*window);
  EXPECT_EQ(app.wait(20s), 0);
}

// The program with the reference companion on PATH, once the companion's page has come through
// its proxy (so that the companion has an address to be told at): its window, and the
// companion's pid (-1 when the page never came).
struct WithCompanion {
  std::unique_ptr<Process> app;
  std::filesystem::path record;
  pid_t companion = -1;
  std::optional<Window> window;
};

WithCompanion start_with_companion(const TempHome& home, Display& display) {
  WithCompanion started;
  started.record = home.path() / "companion-record.jsonl";
  std::string path = std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH");
  started.app = std::make_unique<Process>(QUILLMORE_DESKTOP, home.path() / "app.out",
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"PATH", path}, {"QUILLMORE_COMPANION_RECORD", started.record.string()}});
  started.window = display.wait_for_window("Quillmore Manager", started.app->pid());
  auto page = wait_for_record(started.record, [](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/" && entry["method"] == "GET";
  });
  if (page) started.companion = (*page)["pid"].get<pid_t>();
  return started;
}

// Whether the companion `pid` was told that the application closes.
bool told_closing(const std::filesystem::path& record, pid_t pid) {
  return wait_for_record(
             record, [pid](const nlohmann::json& entry) { return entry["kind"] == "closing" && entry["pid"] == pid; },
             2s)
      .has_value();
}

// A session's end (SIGHUP), `kill` (SIGTERM) and Ctrl+C in a terminal (SIGINT) stop the program as
// its window's close button does: the companion is told, the log says why, the status is 0.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheProgramAsAWindowCloseDoes) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto started = start_with_companion(home, display);
  ASSERT_TRUE(started.window);
  ASSERT_GT(started.companion, 0) << testing::read_file(started.record);
  ASSERT_EQ(::kill(started.app->pid(), GetParam()), 0);
  EXPECT_EQ(started.app->wait(20s), 0) << testing::read_file(home.path() / "app.out");
  EXPECT_TRUE(told_closing(started.record, started.companion)) << testing::read_file(started.record);
  EXPECT_TRUE(ends_within(started.companion, 5s)) << "the companion outlived the application";
  EXPECT_EQ(stop_lines(desktop_log(home)), (std::vector<std::string>{std::string("SIG") + ::sigabbrev_np(GetParam())}))
      << desktop_log(home);
}

INSTANTIATE_TEST_SUITE_P(Desktop, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return std::string("SIG") + ::sigabbrev_np(signal.param);
                         });

// Started with SIGHUP ignored (by nohup, say), the program keeps it so.
TEST(Desktop, ASignalItWasStartedWithIgnoredStaysIgnored) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  Process app(QUILLMORE_DESKTOP, home.path() / "app.out");
  ::sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(display.wait_for_window("Quillmore Manager", app.pid()));
  ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
  EXPECT_FALSE(app.wait(1500ms));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(20s), 0);
  EXPECT_EQ(stop_lines(desktop_log(home)), (std::vector<std::string>{"SIGTERM"})) << desktop_log(home);
}

// Presses `key` with `modifiers` held on the real (virtual) keyboard, the keyboard's focus given
// to `window` first.
void press_keys(Display& display, Window window, const std::vector<KeySym>& modifiers, KeySym key) {
  ::Display* x = display.get();
  XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
  for (KeySym modifier : modifiers) XTestFakeKeyEvent(x, XKeysymToKeycode(x, modifier), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
  for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, *modifier), False, CurrentTime);
  }
  XFlush(x);
}

// Ctrl+Q quits, as in other GNOME applications: the companion is told, the log says why.
TEST(Desktop, CtrlQQuits) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto started = start_with_companion(home, display);
  ASSERT_TRUE(started.window);
  ASSERT_GT(started.companion, 0) << testing::read_file(started.record);
  // Another test's window may take the keyboard's focus for a moment: press again then.
  std::optional<int> status;
  for (int attempt = 0; attempt < 3 && !status; ++attempt) {
    press_keys(display, *started.window, {XK_Control_L}, XK_q);
    status = started.app->wait(5s);
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(told_closing(started.record, started.companion)) << testing::read_file(started.record);
  EXPECT_EQ(stop_lines(desktop_log(home)), (std::vector<std::string>{"the quit action (Ctrl+Q)"})) << desktop_log(home);
}

// Keys that a page may want for itself (a web terminal's Ctrl+W deletes a word) reach the page:
// no accelerator of the application, GTK or the web engine takes them first.
TEST(Desktop, KeysThePageMayWantReachThePage) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  testing::RecordingServer keys([](const testing::RecordedRequest&) { return testing::Reply{}; });
  // No companion on PATH: the boot page shows its failure and has the keyboard itself.
  Process app(QUILLMORE_DESKTOP_DEV, home.path() / "app.out",
              {{"QUILLMORE_DEV_SCRIPT", fmt::format(R"(
                 let sent = 0;
                 addEventListener("keydown", (event) => {{
                   if (["Control", "Shift", "Alt", "Meta"].includes(event.key)) return;
                   const name = (event.ctrlKey ? "Ctrl+" : "") + (event.shiftKey ? "Shift+" : "") + event.key;
                   fetch("http://127.0.0.1:{}/key/" + (++sent) + "?" + encodeURIComponent(name),
                         {{ mode: "no-cors" }}).catch(() => {{}});
                 }}, true);
               )",
                                                    keys.port())}});
  auto window = display.wait_for_window("Quillmore Manager", app.pid());
  ASSERT_TRUE(window);
  auto seen = [&keys](const std::string& name) {
    std::string query = "?" + std::regex_replace(name, std::regex("\\+"), "%2B");
    for (const auto& request : keys.requests()) {
      if (request.target.ends_with(query)) return true;
    }
    return false;
  };
  struct Key {
    std::vector<KeySym> modifiers;
    KeySym key;
    std::string name;
  };
  const std::vector<Key> table = {
      {{XK_Control_L}, XK_w, "Ctrl+w"},
      {{XK_Control_L}, XK_t, "Ctrl+t"},
      {{XK_Control_L}, XK_n, "Ctrl+n"},
      {{XK_Control_L}, XK_r, "Ctrl+r"},
      {{XK_Control_L}, XK_l, "Ctrl+l"},
      {{XK_Control_L}, XK_d, "Ctrl+d"},
      {{XK_Control_L, XK_Shift_L}, XK_i, "Ctrl+Shift+I"},
      {{}, XK_F5, "F5"},
      {{}, XK_F10, "F10"},
  };
  for (const auto& key : table) {
    bool reached = false;
    // Another test's window may take the keyboard's focus for a moment: press again then.
    for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
      press_keys(display, *window, key.modifiers, key.key);
      reached = testing::eventually([&] { return seen(key.name); }, 3s);
    }
    EXPECT_TRUE(reached) << key.name << " did not reach the page";
  }
  EXPECT_TRUE(app.running());
  display.close(*window);
  EXPECT_EQ(app.wait(20s), 0);
}

// Killed outright (SIGKILL), the program cannot tell its companion anything: the companion ends
// with it all the same, even one that would outlive its standard input closing.
TEST(Desktop, ACompanionEndsWithTheProgramKilledOutright) {
  TempHome home;
  Display display;
  ASSERT_NE(display.get(), nullptr) << "no X display";
  auto bin = home.path() / "bin";
  testing::write_file(bin / "quillmore-manager", fmt::format("#!/bin/sh\nexec {} linger\n", QUILLMORE_TEST_COMPANION));
  std::filesystem::permissions(bin / "quillmore-manager", std::filesystem::perms(0755));
  Process app(QUILLMORE_DESKTOP, home.path() / "app.out", {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  std::vector<pid_t> companions;
  ASSERT_TRUE(testing::eventually(
      [&] { return !(companions = children_running(app.pid(), "quillmore-test-companion")).empty(); }, 30s))
      << testing::read_file(home.path() / "app.out");
  ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
  EXPECT_EQ(app.wait(10s), -1);
  for (pid_t companion : companions) EXPECT_TRUE(ends_within(companion, 5s)) << "the companion outlived the program";
}

}  // namespace
}  // namespace quillmore
