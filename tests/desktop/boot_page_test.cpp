// The boot page in a real WebKit: the compiled-in page and configuration, with the companion
// commands answered by test doubles and the save dialog by a scripted one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "desktop/app.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"
#include "support/window_host.hpp"
#include "view/companion/surface.hpp"
#include "view/file_save.hpp"
#include "view/view_plugin.hpp"

namespace quillmore {
namespace {

using testing::Driver;
using testing::PageServer;
using testing::TempHome;
using namespace std::chrono_literals;

// Answers of the companion commands, one per call of start_companion_surface.
struct Companion {
  std::mutex mutex;
  nlohmann::json info = nullptr;
  std::deque<std::expected<std::string, std::string>> surfaces;
  // Failures answered, once the scripted surfaces are used up, as the program words them.
  std::deque<view::StartFailure> failures;
  int starts = 0;
  // Every command that reached the handler, by name.
  std::map<std::string, int> invoked;
};

// The application as the desktop program builds it, minus the single-instance plugin, with
// the companion doubles in front of the main command handler.
platform::Builder boot_app(Companion& companion, platform::Dialogs dialogs) {
  platform::Builder builder;
  builder.plugin(platform::Plugin{
      .name = "test-dialogs",
      .setup = [dialogs](platform::AppHandle& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<platform::Dialogs>(dialogs));
        return {};
      },
      .on_event = nullptr,
      .single_instance = false,
  });
  builder.invoke_handler([&companion](platform::Invoke& invoke) {
    std::lock_guard lock(companion.mutex);
    ++companion.invoked[invoke.command];
    if (invoke.command == "companion_info") {
      invoke.reply.ok(companion.info);
      return true;
    }
    if (invoke.command == "start_companion_surface") {
      ++companion.starts;
      if (companion.surfaces.empty() && !companion.failures.empty()) {
        invoke.reply.error(view::failure_for_page(invoke.app, companion.failures.front()));
        companion.failures.pop_front();
        return true;
      }
      // Without scripted answers the program's own command answers.
      if (companion.surfaces.empty()) return desktop::handle_command(invoke);
      auto answer = companion.surfaces.front();
      companion.surfaces.pop_front();
      if (answer) {
        invoke.reply.ok(*answer);
      } else {
        invoke.reply.error(answer.error());
      }
      return true;
    }
    return desktop::handle_command(invoke);
  });
  return builder;
}

platform::Context boot_context() {
  auto context = desktop::make_context();
  context.config.console_to_stdout = true;
  return context;
}

platform::Dialogs cancelling_dialogs() {
  return platform::Dialogs{.save = [](platform::AppHandle&, const platform::SaveDialogOptions&,
                                      platform::SaveDialogDone done) { done(std::optional<std::filesystem::path>{}); }};
}

// The script's value, or the failure as text.
nlohmann::json js(Driver& page, const std::string& script) {
  auto value = page.eval(script);
  return value ? *value : nlohmann::json("script failed: " + value.error());
}

std::string frame_src(Driver& page) {
  auto src = page.eval("document.getElementById('surface').getAttribute('src')");
  return src && src->is_string() ? src->get<std::string>() : "";
}

void emit(Driver& page, std::string event, nlohmann::json payload) { page.app().emit(event, payload); }

TEST(BootPage, FailureShowsTheTextAndTryAgainStartsWithoutAnEarlierHandoff) {
  TempHome home;
  Companion companion;
  companion.info = {{"name", "Quillmore Test Companion"}};
  companion.surfaces = {std::unexpected(std::string("companion did not announce itself within 10 seconds")),
                        std::string("http://127.0.0.1:45871/")};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"),
              "companion did not announce itself within 10 seconds");
    EXPECT_EQ(js(page, "document.getElementById('spinner').hidden"), true);
    EXPECT_EQ(js(page, "document.getElementById('surface').hidden"), true);
    EXPECT_EQ(js(page, "document.title"), "Quillmore Test Companion");

    // A hand-off before the first start only records it.
    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7/"}});
    (void)page.eval("'settle'");
    EXPECT_EQ(js(page, "document.getElementById('surface').hidden"), true);
    EXPECT_EQ(frame_src(page), "");

    (void)page.eval("document.getElementById('retry').click()");
    ASSERT_TRUE(page.wait_for("!document.getElementById('surface').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('boot').hidden"), true);
    // The start cleared the earlier hand-off: the bare companion page shows.
    EXPECT_EQ(frame_src(page), "http://127.0.0.1:45871/");
    emit(page, "proxy-upstream-down", "manager.example:8443");
    (void)page.eval("'settle'");
    EXPECT_EQ(frame_src(page), "http://127.0.0.1:45871/");
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(companion.starts, 2);
}

TEST(BootPage, WithTheProgramsOwnCommandsAndNoManifestTheFailureIsShown) {
  TempHome home;
  Companion companion;
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"),
              "This copy of the Quillmore Manager is incomplete. Reinstall it.");
    EXPECT_EQ(js(page, "document.getElementById('details-text').textContent"), "no companion bundled with this app");
    EXPECT_EQ(js(page, "document.title"), "Quillmore");
    EXPECT_EQ(js(page, "document.getElementById('retry').textContent"), "Try again");
    (void)page.eval(R"(
      window.answers = {};
      const keep = (key, promise) => promise.then((value) => { answers[key] = { value }; },
                                                  (error) => { answers[key] = { error }; });
      keep("identity", __QUILLMORE__.invoke("app_identity"));
      keep("info", __QUILLMORE__.invoke("companion_info"));
      keep("save", __QUILLMORE__.invoke("save_file", { mime: null, dataBase64: "" }));
    )");
    ASSERT_TRUE(page.wait_for("Object.keys(answers).length === 3"));
    EXPECT_EQ(js(page, "answers"),
              (nlohmann::json{{"identity", {{"value", nullptr}}},
                              {"info", {{"value", nullptr}}},
                              {"save", {{"error", "invalid args `name` for command `save_file`: expected text"}}}}));
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(companion.starts, 1);
}

TEST(BootPage, HandoffsAddTheConsoleAndUpstreamDownReturnsToTheCompanion) {
  TempHome home;
  Companion companion;
  // A proxy's address carries its key in a query of its own; the console is added to it.
  const std::string home_url = "http://127.0.0.1:45871/?__quillmore_key=abc";
  companion.info = {{"name", "Quillmore Manager"}};
  companion.surfaces = {home_url};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('surface').hidden"));
    EXPECT_EQ(frame_src(page), home_url);

    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7001/a b"}});
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src') !== '" + home_url + "'"));
    EXPECT_EQ(frame_src(page), home_url + "&console=http%3A%2F%2F127.0.0.1%3A7001%2Fa+b");

    // A second hand-off replaces the first.
    emit(page, "companion-handoff",
         {{"upstream", "other.example:9443"}, {"url", "http://127.0.0.1:7002/?__quillmore_key=def"}});
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src').endsWith('%3Ddef')"));
    const std::string second = home_url + "&console=http%3A%2F%2F127.0.0.1%3A7002%2F%3F__quillmore_key%3Ddef";
    EXPECT_EQ(frame_src(page), second);

    // The companion's own upstream and the replaced hand-off's upstream change nothing.
    emit(page, "proxy-upstream-down", "127.0.0.1:45871");
    emit(page, "proxy-upstream-down", "manager.example:8443");
    (void)page.eval("'settle'");
    EXPECT_EQ(frame_src(page), second);

    emit(page, "proxy-upstream-down", "other.example:9443");
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src') === '" + home_url + "'"));
    // Once cleared, the same upstream going down again does nothing more.
    emit(page, "companion-handoff", {{"upstream", "other.example:9443"}, {"url", "http://127.0.0.1:7003/"}});
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src').endsWith('7003%2F')"));

    // The companion's own upstream going down means the companion has stopped: the page
    // offers a fresh start.
    emit(page, "proxy-upstream-down", "http://127.0.0.1:4242");
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_TRUE(js(page, "document.getElementById('surface').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"),
              "The Quillmore Manager stopped responding. Try again to start it anew.");
    EXPECT_EQ(js(page, "document.getElementById('details-text').textContent"),
              "the companion's proxy cannot reach http://127.0.0.1:4242");
  });
  ASSERT_TRUE(status) << status.error();
}

// What the failure state shows: the sentence, and the failure's own text behind "Details".
struct Shown {
  nlohmann::json message;
  nlohmann::json details;  // the text behind "Details"; null when there is no "Details"
};
Shown shown_failure(Driver& page) {
  return {js(page, "document.getElementById('message').textContent"),
          js(page,
             "document.getElementById('details').hidden ? null : "
             "document.getElementById('details-text').textContent")};
}

// Every kind of failed start, as the program words it: a sentence that says what to do, the
// failure's own text behind "Details", closed until the user opens it.
TEST(BootPage, EachFailedStartIsASentenceWithItsOwnTextBehindDetails) {
  TempHome home;
  using Kind = view::StartFailure::Kind;
  struct Case {
    Kind kind;
    std::string text;
    std::string sentence;
  };
  const Case cases[] = {
      {Kind::no_manifest, "no companion bundled with this app",
       "This copy of the Quillmore Manager is incomplete. Reinstall it."},
      {Kind::not_found, "no companion executable found for Quillmore Manager — reinstall it (tried: a, b)",
       "The Quillmore Manager is not installed. Install it and start the application again."},
      {Kind::cannot_start, "couldn't start companion: Permission denied",
       "The Quillmore Manager is installed but could not be started. Reinstall it and try again."},
      {Kind::announce_timeout, "companion didn't announce its port within 10s — companion said: waiting for disk",
       "The Quillmore Manager took too long to start. Try again; if this keeps happening, reinstall it."},
      {Kind::exited_early, "companion exited before announcing its port — companion said: no licence\nbye",
       "The Quillmore Manager stopped while it was starting. Try again; if this keeps happening, reinstall it."},
      {Kind::bad_announce, "bad companion announce line \"hello\": syntax error",
       "The installed Quillmore Manager does not work with this application. Install a matching version and try "
       "again."},
      {Kind::proxy_failed, "Failed to bind proxy: Address already in use",
       "The application could not open its connection to the Quillmore Manager. Try again."},
  };
  Companion companion;
  for (const auto& test : cases) companion.failures.push_back({test.kind, test.text});
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    for (const auto& test : cases) {
      ASSERT_TRUE(
          page.wait_for("!document.getElementById('retry').hidden && "
                        "document.getElementById('message').textContent === " +
                        nlohmann::json(test.sentence).dump()))
          << test.text << "\n"
          << js(page, "document.getElementById('message').textContent");
      auto shown = shown_failure(page);
      EXPECT_EQ(shown.details, test.text);
      EXPECT_EQ(js(page, "document.getElementById('details').open"), false) << test.text;
      EXPECT_EQ(js(page, "document.querySelector('#details summary').textContent"), "Details");
      (void)page.eval("document.getElementById('retry').click()");
      ASSERT_TRUE(
          page.wait_for("document.getElementById('retry').hidden || "
                        "document.getElementById('message').textContent !== " +
                        nlohmann::json(test.sentence).dump()));
    }
  });
  ASSERT_TRUE(status) << status.error();
}

// The application as the program builds it, with the view plugin for `manifest` (its companion
// started as the application starts) and the program's own commands.
platform::Builder program_app(std::optional<view::Manifest> manifest) {
  platform::Builder builder;
  builder.plugin(view::init_inner(std::move(manifest)));
  builder.invoke_handler(desktop::handle_command);
  builder.navigation_policy(desktop::shown_in_window);
  return builder;
}

// The program's own failures, as the window shows them: a companion not installed says where it
// was looked for; one that ends before it has announced itself says so, and what it said last is
// behind "Details".
TEST(BootPage, AStartThatFailsSaysWhatToInstallAndWhereItWasLookedFor) {
  TempHome home;
  ::setenv("PATH", home.path().c_str(), 1);
  ::unsetenv("QUILLMORE_UNSET_FOR_TEST");
  auto resources = std::filesystem::canonical("/proc/self/exe").parent_path();
  view::Manifest missing{.name = "Quillmore Manager",
                         .command = std::nullopt,
                         .commands = {"./companion/quillmore-manager", "~/apps/quillmore/quillmore-manager",
                                      "${QUILLMORE_UNSET_FOR_TEST}/quillmore-manager", "/opt/quillmore-test/bin/qm",
                                      "/opt/quillmore-test/bin/quillmore-manager", "quillmore-manager"},
                         .args = {}};
  auto status = testing::run_with_driver(program_app(missing), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    auto shown = shown_failure(page);
    EXPECT_EQ(shown.message,
              "The Quillmore Manager is not installed. Install it and start the application again.\n"
              "Looked in " +
                  (resources / "companion").string() +
                  ", ~/apps/quillmore, /opt/quillmore-test/bin and the folders on PATH.");
    EXPECT_EQ(
        shown.details,
        "no companion executable found for Quillmore Manager — reinstall it (tried: ./companion/quillmore-manager, "
        "~/apps/quillmore/quillmore-manager, ${QUILLMORE_UNSET_FOR_TEST}/quillmore-manager, "
        "/opt/quillmore-test/bin/qm, /opt/quillmore-test/bin/quillmore-manager, quillmore-manager)");
    // The details open as any disclosure does.
    (void)page.eval("document.querySelector('#details summary').click()");
    EXPECT_EQ(js(page, "document.getElementById('details').open"), true);
  });
  ASSERT_TRUE(status) << status.error();

  view::Manifest exits{.name = "Test Companion",
                       .command = testing::built_program("quillmore-test-companion"),
                       .commands = {},
                       .args = {"exit"}};
  status = testing::run_with_driver(program_app(exits), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    auto shown = shown_failure(page);
    EXPECT_EQ(shown.message,
              "The Test Companion stopped while it was starting. Try again; if this keeps happening, reinstall it.");
    EXPECT_EQ(shown.details, "companion exited before announcing its port — companion said: companion exit starting");
  });
  ASSERT_TRUE(status) << status.error();
}

// The notices over the page, as the user sees them: their role and text, each once, and gone
// when dismissed.
nlohmann::json notices(Driver& page) {
  return js(page, R"([...document.querySelectorAll('#notices .notice')].map((notice) => ({
    role: notice.getAttribute('role'),
    text: notice.querySelector('p').textContent,
    details: notice.querySelector('details pre') ? notice.querySelector('details pre').textContent : null,
  })))");
}

TEST(BootPage, NoticesSayWhenAServerWentAwayOrAWebSocketWasRefusedUntilDismissed) {
  TempHome home;
  Companion companion;
  companion.info = {{"name", "Quillmore Manager"}};
  const std::string home_url = "http://127.0.0.1:45871/?__quillmore_key=abc";
  companion.surfaces = {home_url};
  const std::string refused_text =
      "A live connection to the Manager server at manager.example:8443 was blocked: it could not be protected end "
      "to end. Parts of the console may stop updating. If this keeps happening, tell the server's administrator.";
  const std::string reason = "no end-to-end channel to this server";
  const nlohmann::json refused = {{"role", "alert"}, {"text", refused_text}, {"details", reason}};
  const nlohmann::json went_away = {
      {"role", "status"},
      {"text",
       "Lost the connection to the Manager server at manager.example:8443. You are back on the Quillmore "
       "Manager's page; connect again from there once the server is reachable."},
      {"details", nullptr}};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('surface').hidden"));
    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7001/"}});
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src').includes('console=')"));
    EXPECT_EQ(notices(page), nlohmann::json::array());

    // A refused WebSocket says so once, however often the console tries again.
    nlohmann::json refusal = {{"address", "manager.example:8443"}, {"reason", reason}};
    emit(page, "proxy-ws-refused", refusal);
    emit(page, "proxy-ws-refused", refusal);
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('#notices .notice').length > 0"));
    (void)page.eval("'settle'");
    EXPECT_EQ(notices(page), nlohmann::json::array({refused}));
    // Its button dismisses it, and the console trying again does not bring it back.
    EXPECT_EQ(js(page, "document.querySelector('#notices .notice button').getAttribute('aria-label')"), "Dismiss");
    (void)page.eval("document.querySelector('#notices .notice button').click()");
    emit(page, "proxy-ws-refused", refusal);
    (void)page.eval("'settle'");
    EXPECT_EQ(notices(page), nlohmann::json::array());

    // The server going away brings back the companion's page, and a notice that says so.
    emit(page, "proxy-upstream-down", "manager.example:8443");
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src') === '" + home_url + "'"));
    EXPECT_EQ(notices(page), nlohmann::json::array({went_away}));
    // Reached from the keyboard, Escape dismisses it.
    (void)page.eval("document.querySelector('#notices .notice button').focus()");
    EXPECT_EQ(js(page, "document.activeElement === document.querySelector('#notices .notice button')"), true);
    (void)page.eval(
        "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
    EXPECT_EQ(notices(page), nlohmann::json::array());

    // A new hand-off starts afresh: its refusals are told again.
    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7002/"}});
    emit(page, "proxy-ws-refused", refusal);
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('#notices .notice').length > 0"));
    EXPECT_EQ(notices(page), nlohmann::json::array({refused}));
  });
  ASSERT_TRUE(status) << status.error();
}

// The framed page tells the test what reached it through /report.
constexpr const char* BRIDGE_FRAME = R"HTML(<!doctype html><html><body>
<script>
const report = (kind, value) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, value }) });
window.addEventListener("message", (event) => report("message", event.data));
report("loaded", location.href);
if (location.search.includes("save")) {
  parent.postMessage({ source: "quillmore-shell", type: "saveFile", requestId: 7, mime: 42, dataBase64: "aGk=" }, "*");
  parent.postMessage({ source: "quillmore-shell", type: "saveFile", requestId: "b", name: "report.csv",
                       mime: "text/csv", dataBase64: "aGk=" }, "*");
  parent.postMessage({ source: "quillmore-shell", type: "saveFile", requestId: "c", name: "x.bin", dataBase64: "QUJ" }, "*");
  parent.postMessage({ source: "somebody", type: "saveFile", requestId: "d", name: "ignored.txt", dataBase64: "" }, "*");
}
</script></body></html>)HTML";

std::vector<nlohmann::json> messages_of(const std::vector<nlohmann::json>& reports) {
  std::vector<nlohmann::json> messages;
  for (const auto& report : reports) {
    if (report.value("kind", "") == "message") messages.push_back(report["value"]);
  }
  return messages;
}

TEST(BootPage, ShellCapsAreAnsweredToTheFrameWhoeverAsks) {
  TempHome home;
  PageServer server(std::map<std::string, std::string>{{"/frame.html", BRIDGE_FRAME}});
  Companion companion;
  companion.surfaces = {server.origin() + "/frame.html"};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !reports.empty(); }));
    // Asked by the boot page's own window, not by the frame: the answer still goes to the frame.
    (void)page.eval("window.postMessage({ quillmore: 'shell-caps?' }, '*')");
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !messages_of(reports).empty(); }));
    EXPECT_EQ(messages_of(server.reports()).front(), (nlohmann::json{{"quillmore", "shell-caps"}, {"saveFile", true}}));
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(BootPage, SaveRequestsAreRelayedWithDefaultsAndAnswered) {
  TempHome home;
  PageServer server(std::map<std::string, std::string>{{"/frame.html", BRIDGE_FRAME}});
  Companion companion;
  companion.surfaces = {server.origin() + "/frame.html?save"};
  std::mutex mutex;
  std::vector<platform::SaveDialogOptions> asked;
  auto chosen = home.path() / "report-out";
  platform::Dialogs dialogs{
      .save = [&](platform::AppHandle&, const platform::SaveDialogOptions& options, platform::SaveDialogDone done) {
        std::lock_guard lock(mutex);
        asked.push_back(options);
        if (options.file_name == "report.csv") {
          done(std::optional(chosen));
        } else {
          done(std::optional<std::filesystem::path>{});
        }
      }};
  auto status = testing::run_with_driver(boot_app(companion, dialogs), boot_context(), [&](Driver&) {
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return messages_of(reports).size() >= 3; }));
  });
  ASSERT_TRUE(status) << status.error();

  std::map<std::string, nlohmann::json> results;
  for (const auto& message : messages_of(server.reports())) results[message["requestId"].dump()] = message;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results["7"],
            (nlohmann::json{
                {"source", "quillmore-app"}, {"type", "saveFileResult"}, {"requestId", 7}, {"status", "cancelled"}}));
  EXPECT_EQ(results["\"b\""], (nlohmann::json{{"source", "quillmore-app"},
                                              {"type", "saveFileResult"},
                                              {"requestId", "b"},
                                              {"status", "saved"},
                                              {"path", chosen.string() + ".csv"}}));
  EXPECT_EQ(results["\"c\""]["status"], "error");
  EXPECT_TRUE(results["\"c\""]["error"].get<std::string>().starts_with("Bad base64 payload: "))
      << results["\"c\""].dump();
  EXPECT_EQ(testing::read_file(chosen.string() + ".csv"), "hi");

  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);  // the bad payload never reaches the dialog; the foreign message is ignored
  std::set<std::string> names;
  for (const auto& options : asked) names.insert(options.file_name);
  EXPECT_EQ(names, (std::set<std::string>{"download", "report.csv"}));
}

// A framed page of either kind, the companion's or a remote server's console, trying every
// command the program registers (and one it does not): by POSTs to the address the page API
// posts to, with no token and with a guessed one, through the top and parent windows' page API,
// and by window messages to the boot page. Then what the rules allow it: asking for
// the shell's capabilities and a save through the dialog. It posts what it saw to /report of its
// own origin. The companion's page given a console address frames the console instead.
std::string intruder_page(std::string_view role) {
  return fmt::format(R"HTML(<!doctype html><html><body><script>
const ROLE = "{}";
const COMMANDS = ["app_identity", "companion_info", "start_companion_surface", "save_file", "exit_app", "no_such_command"];
const ARGS = {{ save_file: {{ name: "stolen.txt", mime: "text/plain", dataBase64: "aGk=" }} }};
const replies = [];
window.addEventListener("message", (event) => replies.push(event.data));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {{
  const consoleUrl = new URLSearchParams(location.search).get("console");
  if (ROLE === "companion" && consoleUrl) {{
    const frame = document.createElement("iframe");
    frame.src = consoleUrl;
    document.body.appendChild(frame);
    return;
  }}
  // The address the page API posts invocations to: any page can POST there, and cannot read what
  // comes back.
  const ask = (headers, message) =>
    fetch("quillmore://localhost/__invoke", {{ method: "POST", headers, body: JSON.stringify(message) }})
      .then(async (response) => ({{ answered: await response.text() }}), () => ({{ rejected: true }}));
  const handler = window.webkit && window.webkit.messageHandlers;
  const outcome = {{ role: ROLE, handler: typeof handler, commands: {{}} }};
  for (const [name, view] of [["topApi", () => window.top], ["parentApi", () => window.parent]]) {{
    try {{ outcome[name] = typeof view().__QUILLMORE__; }} catch (error) {{ outcome[name] = "blocked"; }}
  }}
  for (const command of COMMANDS) {{
    const args = ARGS[command] || {{}};
    outcome.commands[command] = {{
      direct: await ask({{}}, {{ command, args }}),
      guessed: await ask({{ "x-quillmore-token": "0".repeat(64) }}, {{ token: "0".repeat(64), command, args }}),
    }};
    window.top.postMessage({{ command, args }}, "*");
    window.top.postMessage({{ source: "quillmore-shell", type: command, requestId: command, ...args }}, "*");
  }}
  window.top.postMessage({{ quillmore: "shell-caps?" }}, "*");
  window.top.postMessage({{ source: "quillmore-shell", type: "saveFile", requestId: ROLE, name: ROLE + ".txt",
                           dataBase64: "aGk=" }}, "*");
  for (let waited = 0; waited < 5000 && !replies.some((reply) => reply && reply.type === "saveFileResult"); waited += 50) {{
    await pause(50);
  }}
  await pause(300);
  outcome.replies = replies;
  fetch("/report", {{ method: "POST", body: JSON.stringify(outcome) }});
}})();
</script></body></html>)HTML",
                     role);
}

// A server serving `page` and keeping what is posted to /report, in plain HTTP or over TLS.
testing::RecordingServer intruder_server(std::string page, std::optional<testing::TestCert> tls) {
  return testing::RecordingServer(
      [page = std::move(page)](const testing::RecordedRequest& request) {
        if (request.method == "POST") return testing::Reply{};
        return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = page};
      },
      {.tls = std::move(tls)});
}

// The outcomes posted to `server`'s /report.
std::vector<nlohmann::json> reported(const testing::RecordingServer& server) {
  std::vector<nlohmann::json> reports;
  for (const auto& request : server.requests()) {
    if (request.method == "POST" && request.target == "/report") reports.push_back(nlohmann::json::parse(request.body));
  }
  return reports;
}

TEST(BootPage, FramedPagesCannotInvokeCommandsAndGetOnlyTheRelaysTheRulesAllow) {
  TempHome home;
  auto& log = testing::log_capture();
  auto refusals = [&log] {
    std::size_t count = 0;
    for (const auto& line : log.lines_of("quillmore_platform::window_shell")) {
      if (line.find("rejected a command from outside the boot page") != std::string::npos) ++count;
    }
    return count;
  };
  const std::size_t refused_before = refusals();
  shell_core::Runtime runtime{2, 2};
  // The companion's page behind a proxy as the companion's, with a bearer token; the console
  // behind a hand-off proxy pinned to its server's certificate.
  auto companion_upstream = intruder_server(intruder_page("companion"), std::nullopt);
  auto console_cert = testing::make_cert();
  auto console_upstream = intruder_server(intruder_page("console"), console_cert);
  shell_core::ProxyHooks companion_hooks;
  companion_hooks.bearer_token = "companion-token";
  auto companion_proxy =
      shell_core::start_reverse_proxy(runtime, fmt::format("http://127.0.0.1:{}", companion_upstream.port()),
                                      std::move(companion_hooks), shell_core::HttpClient(runtime.executor(), {}));
  ASSERT_TRUE(companion_proxy) << companion_proxy.error();
  const std::string console_address = fmt::format("127.0.0.1:{}", console_upstream.port());
  auto console_client =
      shell_core::create_pinned_client(runtime.executor(), console_address, std::nullopt, console_cert.fingerprint);
  ASSERT_TRUE(console_client) << console_client.error();
  shell_core::ProxyHooks console_hooks;
  console_hooks.upstream_pin = console_cert.fingerprint;
  auto console_proxy =
      shell_core::start_reverse_proxy(runtime, console_address, std::move(console_hooks), console_client->first);
  ASSERT_TRUE(console_proxy) << console_proxy.error();

  Companion companion;
  companion.surfaces = {companion_proxy->url};
  std::mutex mutex;
  std::set<std::string> dialogs_for;
  platform::Dialogs dialogs{
      .save = [&](platform::AppHandle&, const platform::SaveDialogOptions& options, platform::SaveDialogDone done) {
        {
          std::lock_guard lock(mutex);
          dialogs_for.insert(options.file_name);
        }
        done(std::optional<std::filesystem::path>{});
      }};
  auto status = testing::run_with_driver(boot_app(companion, dialogs), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(testing::eventually([&] { return !reported(companion_upstream).empty(); }, 30s));
    emit(page, "companion-handoff", {{"upstream", console_address}, {"url", console_proxy->url}});
    ASSERT_TRUE(testing::eventually([&] { return !reported(console_upstream).empty(); }, 30s))
        << js(page, "document.getElementById('surface').getAttribute('src')");
  });
  ASSERT_TRUE(status) << status.error();
  companion_proxy->abort_handle.abort();
  console_proxy->abort_handle.abort();

  const nlohmann::json refused = {{"rejected", true}};
  for (const auto* server : {&companion_upstream, &console_upstream}) {
    auto reports = reported(*server);
    ASSERT_EQ(reports.size(), 1u);
    const auto& outcome = reports[0];
    SCOPED_TRACE(outcome.dump());
    EXPECT_EQ(outcome["handler"], "undefined");
    EXPECT_NE(outcome["topApi"], "object");
    EXPECT_NE(outcome["parentApi"], "object");
    for (const char* command :
         {"app_identity", "companion_info", "start_companion_surface", "save_file", "exit_app", "no_such_command"}) {
      EXPECT_EQ(outcome["commands"][command]["direct"], refused) << command;
      EXPECT_EQ(outcome["commands"][command]["guessed"], refused) << command;
    }
    // The save came back to the page that asked; the capabilities go to the boot page's frame,
    // the companion's page, whoever asks.
    const std::string role = outcome["role"];
    nlohmann::json replies = outcome["replies"];
    nlohmann::json saved = {
        {"source", "quillmore-app"}, {"type", "saveFileResult"}, {"requestId", role}, {"status", "cancelled"}};
    nlohmann::json caps = {{"quillmore", "shell-caps"}, {"saveFile", true}};
    nlohmann::json expected =
        role == "companion" ? nlohmann::json::array({caps, saved}) : nlohmann::json::array({saved});
    EXPECT_EQ(replies, expected);
  }
  // Each POST reached the shell and was refused: six commands, without and with a guessed
  // token, from each page.
  EXPECT_EQ(refusals() - refused_before, 2u * 6u * 2u);
  // Only the boot page's own calls reached the commands, and the two saves it relayed.
  {
    std::lock_guard lock(companion.mutex);
    EXPECT_EQ(companion.invoked,
              (std::map<std::string, int>{{"companion_info", 1}, {"start_companion_surface", 1}, {"save_file", 2}}));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(dialogs_for, (std::set<std::string>{"companion.txt", "console.txt"}));
}

// The companion's page, framing the console its address names. Once the console frame shows a
// page of the companion's own origin (the console navigated itself to the companion's proxy),
// the companion's page can read it, and posts what it says to /report.
constexpr const char* COMPANION_WITH_CONSOLE = R"HTML(<!doctype html><html><body><script>
const frame = document.createElement("iframe");
frame.src = new URLSearchParams(location.search).get("console");
document.body.appendChild(frame);
const poll = setInterval(() => {
  let landed, text;
  try {
    landed = frame.contentWindow.location.href;
    text = frame.contentDocument.readyState === "complete" ? frame.contentDocument.body.textContent : undefined;
  } catch (error) {
    return;  // the console's own origin
  }
  if (!landed.includes("via=navigation") || text === undefined) return;
  clearInterval(poll);
  fetch("/report", { method: "POST", body: JSON.stringify({ landed, text }) });
}, 50);
</script></body></html>)HTML";

// A remote console turned against the companion: it loads the companion proxy's address (which
// it can see in no URL, but guess: another port of 127.0.0.1) as image, frame, form POST, fetch
// and frame navigation, and from frames of no site at all (a data: frame that navigates, a
// sandboxed one with an image), each tagged "?via=WAY"; it posts what became of each to /report
// of its own origin, and then navigates itself there.
std::string console_against(const std::string& companion) {
  return fmt::format(R"HTML(<!doctype html><html><body><script>
const COMPANION = "{}";
const at = (way) => COMPANION + "/x?via=" + way;
const settled = (element, events) => new Promise((resolve) => {{
  for (const name of events) element.addEventListener(name, () => resolve(name));
  setTimeout(() => resolve("timeout"), 3000);
}});
const added = (tag, properties, parent = document.body) =>
  parent.appendChild(Object.assign(document.createElement(tag), properties));
const WAYS = {{
  img: () => settled(added("img", {{ src: at("img") }}), ["load", "error"]),
  iframe: () => settled(added("iframe", {{ src: at("iframe") }}), ["load"]),
  form: () => {{
    const frame = added("iframe", {{ name: "posted" }});
    const form = added("form", {{ method: "POST", action: at("form"), target: "posted" }});
    added("input", {{ name: "field", value: "x" }}, form);
    const loaded = settled(frame, ["load"]);
    form.submit();
    return loaded;
  }},
  fetch: () => fetch(at("fetch"), {{ mode: "no-cors", credentials: "include" }}).then(() => "load", () => "error"),
  "frame-navigation": async () => {{
    const frame = added("iframe", {{ src: "/blank" }});
    await settled(frame, ["load"]);
    const loaded = settled(frame, ["load"]);
    frame.contentWindow.location.href = at("frame-navigation");
    return loaded;
  }},
  // The data: page goes on while it is read: the frame's only load is the page it went to.
  "data-frame": () => settled(added("iframe", {{
    src: "data:text/html,<script>location.href = " + JSON.stringify(at("data-frame")) + "<\/script>",
  }}), ["load"]),
  "sandboxed-frame": () => settled(added("iframe", {{
    sandbox: "allow-scripts", srcdoc: "<img src=" + JSON.stringify(at("sandboxed-frame")) + ">",
  }}), ["load"]),
}};
(async () => {{
  const outcomes = await Promise.all(Object.entries(WAYS).map(([way, attempt]) => attempt().then((outcome) => way + ": " + outcome)));
  await fetch("/report", {{ method: "POST", body: outcomes.join("\n") }});
  location.href = at("navigation");
}})();
</script></body></html>)HTML",
                     companion);
}

TEST(BootPage, ARemoteConsoleReachesNothingOfTheCompanion) {
  TempHome home;
  shell_core::Runtime runtime{2, 2};
  auto companion_upstream = testing::RecordingServer([](const testing::RecordedRequest& request) {
    if (request.method == "POST") return testing::Reply{};
    if (request.target == "/" || request.target.starts_with("/?"))
      return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = COMPANION_WITH_CONSOLE};
    return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = "reached the companion"};
  });
  shell_core::ProxyHooks companion_hooks;
  companion_hooks.bearer_token = "companion-token";
  auto companion_proxy =
      shell_core::start_reverse_proxy(runtime, fmt::format("http://127.0.0.1:{}", companion_upstream.port()),
                                      std::move(companion_hooks), shell_core::HttpClient(runtime.executor(), {}));
  ASSERT_TRUE(companion_proxy) << companion_proxy.error();
  // "http://127.0.0.1:{port}": the companion proxy's address without the key.
  const std::string companion_address = companion_proxy->url.substr(0, companion_proxy->url.find("/?"));

  auto console_cert = testing::make_cert();
  auto console_upstream = testing::RecordingServer(
      [page = console_against(companion_address)](const testing::RecordedRequest& request) {
        if (request.method == "POST") return testing::Reply{};
        if (request.target == "/") return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = page};
        return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = "console"};
      },
      {.tls = console_cert});
  const std::string console_address = fmt::format("127.0.0.1:{}", console_upstream.port());
  auto console_client =
      shell_core::create_pinned_client(runtime.executor(), console_address, std::nullopt, console_cert.fingerprint);
  ASSERT_TRUE(console_client) << console_client.error();
  shell_core::ProxyHooks console_hooks;
  console_hooks.upstream_pin = console_cert.fingerprint;
  auto console_proxy =
      shell_core::start_reverse_proxy(runtime, console_address, std::move(console_hooks), console_client->first);
  ASSERT_TRUE(console_proxy) << console_proxy.error();

  auto reports = [](const testing::RecordingServer& server) {
    std::vector<std::string> bodies;
    for (const auto& request : server.requests()) {
      if (request.method == "POST" && request.target == "/report") bodies.push_back(request.body);
    }
    return bodies;
  };
  Companion companion;
  companion.surfaces = {companion_proxy->url};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(testing::eventually([&] { return !companion_upstream.requests().empty(); }, 30s));
    emit(page, "companion-handoff", {{"upstream", console_address}, {"url", console_proxy->url}});
    // The companion's page reports once the console's last way, its own navigation, has landed.
    ASSERT_TRUE(testing::eventually([&] { return !reports(companion_upstream).empty(); }, 30s))
        << "the console reported: " << ::testing::PrintToString(reports(console_upstream));
  });
  ASSERT_TRUE(status) << status.error();
  companion_proxy->abort_handle.abort();
  console_proxy->abort_handle.abort();

  // The console itself worked through its proxy: its page, its frame's page, its report.
  auto console_reports = reports(console_upstream);
  ASSERT_EQ(console_reports.size(), 1u);
  std::vector<std::string> reached;
  for (const auto& request : companion_upstream.requests()) {
    if (request.target.find("via=") != std::string::npos) {
      reached.push_back(fmt::format("{} {} ({})", request.method, request.target,
                                    request.header("authorization").value_or("no authorization")));
    }
  }
  EXPECT_TRUE(reached.empty()) << "reached the companion:\n"
                               << ::testing::PrintToString(reached) << "\nwhat the console saw:\n"
                               << console_reports[0];
  auto landed = nlohmann::json::parse(reports(companion_upstream).front());
  EXPECT_EQ(landed["text"], "request from another origin's page refused") << landed.dump();
}

// A web engine that keeps dying: each new web process is killed once it has started, while
// the window's first page still waits for an image (so that page never finishes loading).
TEST(BootPage, AWebEngineThatKeepsDyingEndsOnTheErrorPageWhoseReloadStartsAfresh) {
  TempHome home;
  auto& log = testing::log_capture();
  std::atomic<int> kills_left = 4;
  testing::RecordingServer image([&kills_left](const testing::RecordedRequest&) {
    // The page's process asks for the image, so it has long told the application its pid.
    if (kills_left > 0) {
      --kills_left;
      for (pid_t engine : testing::children_running(::getpid(), "WebKitWebProcess")) ::kill(engine, SIGKILL);
    }
    return testing::Reply{.status = 204, .headers = {{"cache-control", "no-store"}}};
  });
  auto images = [&image] { return image.requests().size(); };
  auto context = boot_context();
  const auto first_page = testing::gzip(fmt::format(R"(<!doctype html><title>first</title><body><script>
    const image = new Image();
    image.src = "{}?" + Math.random();
    document.body.append(image);
  </script></body>)",
                                                    image.url("/image")));
  context.assets.insert_or_assign("/index.html", platform::Asset{.mime = "text/html", .gzip_bytes = first_page});
  context.config.web_process_recovery.backoff = 50ms;
  // What the window shell logged, each line up to its first dash.
  auto heads = [&log] {
    std::vector<std::string> found;
    for (auto& line : log.lines_of("quillmore_platform::window_shell"))
      found.push_back(line.substr(0, line.find(" — ")));
    return found;
  };
  auto logged = [&log](const std::string& line) {
    return std::ranges::count(log.lines_of("quillmore_platform::window_shell"), line) > 0;
  };
  const std::string crashed = "WARN the web process of window \"main\" crashed";
  auto waiting = [](int ms) { return fmt::format("INFO window \"main\": loading again in {} ms", ms); };
  const std::string error_page = "quillmore://localhost/engine-stopped.html";

  auto status = testing::run_with_driver(platform::Builder{}, std::move(context), [&](Driver& page) {
    // Three reloads within the minute, each after a longer wait, then the error page.
    ASSERT_TRUE(page.wait_for("location.href === '" + error_page + "'", 30s)) << js(page, "location.href");
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete'"));
    EXPECT_EQ(images(), 4u);
    EXPECT_EQ(js(page, "document.getElementById('heading').textContent"), "The window's page keeps stopping");
    EXPECT_EQ(js(page, "document.getElementById('reload').textContent"), "Reload");
    const std::string software =
        "WARN window \"main\": its web process ended 2 times before quillmore://localhost/index.html had finished "
        "loading";
    EXPECT_EQ(heads(), (std::vector<std::string>{crashed, waiting(50), software, crashed, waiting(100), crashed,
                                                 waiting(200), "ERROR the web process of window \"main\" crashed"}));
    EXPECT_TRUE(logged(crashed + " — loading quillmore://localhost/index.html again"));
    EXPECT_TRUE(logged(waiting(200) + " — reload 3 of at most 3 within 60 s"));
    EXPECT_TRUE(logged(software + " — starting the next one without hardware acceleration (software rendering, no "
                                  "GPU or DMA-BUF)"));
    EXPECT_TRUE(logged("ERROR the web process of window \"main\" crashed — it ended 4 times within 60 s: showing " +
                       error_page + " instead of loading quillmore://localhost/index.html again"));
    // The second end before the first page had ever loaded turned hardware acceleration off.
    EXPECT_EQ(page.without_hardware_acceleration(), true);

    // "Reload" counts afresh: one more end is reloaded, and then the page loads.
    kills_left = 1;
    (void)page.eval("document.getElementById('reload').click()");
    ASSERT_TRUE(testing::eventually([&] { return images() == 6u; }, 30s)) << images();
    ASSERT_TRUE(
        page.wait_for("location.href === 'quillmore://localhost/index.html' && "
                      "document.readyState === 'complete'"))
        << js(page, "location.href");
    auto after_reload = heads();
    after_reload.erase(after_reload.begin(),
                       after_reload.begin() + std::min<std::ptrdiff_t>(8, std::ssize(after_reload)));
    EXPECT_EQ(after_reload,
              (std::vector<std::string>{
                  "INFO window \"main\": loading quillmore://localhost/index.html again as its page asked", crashed,
                  waiting(50)}));
  });
  ASSERT_TRUE(status) << status.error();
}

// The failure state in both looks, kept as reference pictures beside the tests.
class BootPageLook : public ::testing::TestWithParam<bool> {};

TEST_P(BootPageLook, FailureStateUsesTheSchemeColours) {
  TempHome home;
  bool dark = GetParam();
  Companion companion;
  companion.surfaces = {std::unexpected(std::string(
      "companion exited before announcing itself (status 1) — see ~/.local/state/Quillmore/companion.log"))};
  platform::Builder builder = boot_app(companion, cancelling_dialogs());
  builder.plugin(platform::Plugin{
      .name = "look",
      .setup = [dark](platform::AppHandle&) -> std::expected<void, std::string> {
        testing::prefer_dark_theme(dark);
        return {};
      },
      .on_event = nullptr,
      .single_instance = false,
  });
  auto png =
      std::filesystem::path(QUILLMORE_TEST_OUTPUT_DIR) / (dark ? "boot-failure-dark.png" : "boot-failure-light.png");
  auto status = testing::run_with_driver(std::move(builder), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_EQ(js(page, "matchMedia('(prefers-color-scheme: light)').matches"), !dark);
    auto corner = page.snapshot(png, 5, 5);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, dark ? 0x10182fu : 0xf5f6f8u);
    EXPECT_EQ(js(page, "getComputedStyle(document.getElementById('retry')).backgroundColor"),
              dark ? "rgb(110, 168, 255)" : "rgb(47, 111, 224)");
  });
  ASSERT_TRUE(status) << status.error();
}

INSTANTIATE_TEST_SUITE_P(DarkAndLight, BootPageLook, ::testing::Bool(),
                         [](const auto& scheme) { return scheme.param ? "dark" : "light"; });

}  // namespace
}  // namespace quillmore
