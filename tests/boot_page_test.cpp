// The boot page in a real WebKit: the compiled-in page and configuration, with the companion
// commands answered by test doubles and the save dialog by a scripted one.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>

#include "desktop/app.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"
#include "support/window_host.hpp"
#include "view/file_save.hpp"

namespace quillmore {
namespace {

using testing::Driver;
using testing::PageServer;
using testing::TempHome;

// Answers of the companion commands, one per call of start_companion_surface.
struct Companion {
  std::mutex mutex;
  nlohmann::json info = nullptr;
  std::deque<std::expected<std::string, std::string>> surfaces;
  int starts = 0;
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
    if (invoke.command == "companion_info") {
      invoke.reply.ok(companion.info);
      return true;
    }
    if (invoke.command == "start_companion_surface") {
      ++companion.starts;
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
  // Calls `done` at once with an empty optional, which stands for a dialog closed without a
  // choice; the page is told "cancelled".
  return platform::Dialogs{.save = [](platform::AppHandle&, const platform::SaveDialogOptions&,
                                      platform::SaveDialogDone done) { done(std::optional<std::filesystem::path>{}); }};
}

// The script's value, or the failure as text.
nlohmann::json js(Driver& page, const std::string& script) {
  // Turning a failed script into a JSON string lets callers compare the result directly: the
  // mismatch then prints the script's error instead of dereferencing a missing value.
  auto value = page.eval(script);
  return value ? *value : nlohmann::json("script failed: " + value.error());
}

std::string frame_src(Driver& page) {
  // Reads the attribute rather than the `src` property, which would give the URL after the browser
  // has resolved and normalised it. A missing attribute comes back as null, fails `is_string` and
  // yields "", as does a failed script.
  auto src = page.eval("document.getElementById('surface').getAttribute('src')");
  return src && src->is_string() ? src->get<std::string>() : "";
}

void emit(Driver& page, std::string event, nlohmann::json payload) { page.app().emit(std::move(event), payload); }

// The two scripted answers drive the whole test: the error is taken by the start the page makes on
// loading, the address by the start that the click on the retry button makes.
TEST(BootPage, FailureShowsTheTextAndTryAgainStartsWithoutAnEarlierHandoff) {
  TempHome home;
  Companion companion;
  companion.info = {{"name", "Quillmore Test Companion"}};
  companion.surfaces = {std::unexpected(std::string("companion did not announce itself within 10 seconds")),
                        std::string("http://127.0.0.1:45871/")};
  // The ASSERT macros return from the function they stand in, here just the lambda. A failed one
  // ends the page's script early, and the checks after the run still execute.
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"),
              "companion did not announce itself within 10 seconds");
    EXPECT_EQ(js(page, "document.getElementById('spinner').hidden"), true);
    EXPECT_EQ(js(page, "document.getElementById('surface').hidden"), true);
    EXPECT_EQ(js(page, "document.title"), "Quillmore Test Companion");

    // A hand-off before the first start only records it.
    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7/"}});
    // The event is expected to change nothing, so there is no condition to wait for. A round trip
    // through the page gives it time to arrive before the checks that follow.
    page.eval("'settle'");
    EXPECT_EQ(js(page, "document.getElementById('surface').hidden"), true);
    EXPECT_EQ(frame_src(page), "");

    page.eval("document.getElementById('retry').click()");
    ASSERT_TRUE(page.wait_for("!document.getElementById('surface').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('boot').hidden"), true);
    // The start cleared the earlier hand-off: the bare companion page shows.
    EXPECT_EQ(frame_src(page), "http://127.0.0.1:45871/");
    // Names the upstream of the hand-off recorded before the start. Had that record survived, the
    // page could react to it; the unchanged address below shows that it is gone.
    emit(page, "proxy-upstream-down", "manager.example:8443");
    page.eval("'settle'");
    EXPECT_EQ(frame_src(page), "http://127.0.0.1:45871/");
  });
  ASSERT_TRUE(status) << status.error();
  // One start on loading and one for the click. The hand-off and the upstream event must not have
  // caused another.
  EXPECT_EQ(companion.starts, 2);
}

// `surfaces` stays empty, so the start reaches the program's own command, and the message checked
// is the real one rather than scripted text.
TEST(BootPage, WithTheProgramsOwnCommandsAndNoManifestTheFailureIsShown) {
  TempHome home;
  Companion companion;
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"), "no companion bundled with this app");
    EXPECT_EQ(js(page, "document.title"), "Quillmore");
    EXPECT_EQ(js(page, "document.getElementById('retry').textContent"), "Try again");
    // Each promise stores its result under its own key, whether it is fulfilled or rejected, so
    // the count of keys reaches three even though the save is bound to fail. The save leaves out
    // `name` on purpose, to show the argument error that the page receives.
    page.eval(R"(
      window.answers = {};
      const keep = (key, promise) => promise.then((value) => { answers[key] = { value }; },
                                                  (error) => { answers[key] = { error }; });
      keep("identity", __QUILLMORE__.invoke("app_identity"));
      keep("info", __QUILLMORE__.invoke("companion_info"));
      keep("save", __QUILLMORE__.invoke("save_file", { mime: null, dataBase64: "" }));
    )");
    ASSERT_TRUE(page.wait_for("Object.keys(answers).length === 3"));
    // Comparing the whole object also pins down which calls succeeded: an entry holds either
    // `value` or `error`, so a null answer cannot be mistaken for a failure.
    EXPECT_EQ(js(page, "answers"),
              (nlohmann::json{{"identity", {{"value", nullptr}}},
                              {"info", {{"value", nullptr}}},
                              {"save", {{"error", "invalid args `name` for command `save_file`: expected text"}}}}));
  });
  ASSERT_TRUE(status) << status.error();
  // The retry button is looked at but not clicked, so the start on loading remains the only one.
  EXPECT_EQ(companion.starts, 1);
}

TEST(BootPage, HandoffsAddTheConsoleAndUpstreamDownReturnsToTheCompanion) {
  TempHome home;
  Companion companion;
  // A proxy's address carries its key in a query of its own; the console is added to it.
  const std::string home_url = "http://127.0.0.1:45871/?__quillmore_key=abc";
  companion.surfaces = {home_url};
  auto status = testing::run_with_driver(boot_app(companion, cancelling_dialogs()), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('surface').hidden"));
    EXPECT_EQ(frame_src(page), home_url);

    emit(page, "companion-handoff", {{"upstream", "manager.example:8443"}, {"url", "http://127.0.0.1:7001/a b"}});
    // The frame is already visible at this point, so a change of its address is the one signal
    // that the hand-off has been handled.
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src') !== '" + home_url + "'"));
    // The console's address is form-encoded into a single parameter: ":" becomes %3A, "/" becomes
    // %2F and the space in "a b" becomes "+". It is joined with "&" because the companion's
    // address already has a query.
    EXPECT_EQ(frame_src(page), home_url + "&console=http%3A%2F%2F127.0.0.1%3A7001%2Fa+b");

    // A second hand-off replaces the first.
    emit(page, "companion-handoff",
         {{"upstream", "other.example:9443"}, {"url", "http://127.0.0.1:7002/?__quillmore_key=def"}});
    // The "=" inside the second console's own query is encoded as %3D, so the address ends in
    // "%3Ddef" once the new hand-off is in place; the first one ended in "a+b".
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src').endsWith('%3Ddef')"));
    const std::string second = home_url + "&console=http%3A%2F%2F127.0.0.1%3A7002%2F%3F__quillmore_key%3Ddef";
    // An exact comparison, so a second `console` parameter appended after the first would fail
    // here. The new address has to be built from the companion's, not from the one currently
    // shown.
    EXPECT_EQ(frame_src(page), second);

    // The companion's own upstream and the replaced hand-off's upstream change nothing.
    emit(page, "proxy-upstream-down", "127.0.0.1:45871");
    emit(page, "proxy-upstream-down", "manager.example:8443");
    page.eval("'settle'");
    EXPECT_EQ(frame_src(page), second);

    emit(page, "proxy-upstream-down", "other.example:9443");
    // The address must equal the original one again, with the `console` parameter gone and the
    // companion's own key still in its query.
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src') === '" + home_url + "'"));
    // Once cleared, the same upstream going down again does nothing more.
    emit(page, "companion-handoff", {{"upstream", "other.example:9443"}, {"url", "http://127.0.0.1:7003/"}});
    // An upstream that went down before can hand over again. The new address ends in "7003%2F",
    // the encoded form of "7003/".
    ASSERT_TRUE(page.wait_for("document.getElementById('surface').getAttribute('src').endsWith('7003%2F')"));

    // The companion's own upstream going down means the companion has stopped: the page
    // offers a fresh start.
    emit(page, "proxy-upstream-down", "http://127.0.0.1:4242");
    // This address is not the upstream of the hand-off now showing, yet the page leaves the
    // surface altogether: with the companion gone, the console framed by its page has nothing to
    // live in.
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    EXPECT_TRUE(js(page, "document.getElementById('surface').hidden"));
    EXPECT_EQ(js(page, "document.getElementById('message').textContent"), "The Quillmore Manager stopped responding.");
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

// Keeps the order of arrival and drops the frame's "loaded" reports. A report without a `kind` is
// skipped through the default, but one of kind "message" must carry a `value`, since indexing a
// const object requires the key to exist.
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
    // The frame registers its message listener before it reports "loaded", so after this wait an
    // answer sent to the frame cannot be missed.
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !reports.empty(); }));
    // Asked by the boot page's own window, not by the frame: the answer still goes to the frame.
    page.eval("window.postMessage({ quillmore: 'shell-caps?' }, '*')");
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !messages_of(reports).empty(); }));
    EXPECT_EQ(messages_of(server.reports()).front(), (nlohmann::json{{"quillmore", "shell-caps"}, {"saveFile", true}}));
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(BootPage, SaveRequestsAreRelayedWithDefaultsAndAnswered) {
  TempHome home;
  PageServer server(std::map<std::string, std::string>{{"/frame.html", BRIDGE_FRAME}});
  Companion companion;
  // The `save` in the query makes the frame post its four requests on loading; without it, the
  // same page only listens and reports.
  companion.surfaces = {server.origin() + "/frame.html?save"};
  std::mutex mutex;
  std::vector<platform::SaveDialogOptions> asked;
  // Chosen without an extension on purpose: the answer and the file on disk must both be named
  // "report-out.csv".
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
    // Four requests are posted and the one from another `source` gets no answer, so three messages
    // are all there is to wait for.
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return messages_of(reports).size() >= 3; }));
  });
  ASSERT_TRUE(status) << status.error();

  std::map<std::string, nlohmann::json> results;
  // Keyed by the JSON text of the id, which keeps its type: the number 7 gives the key 7 without
  // quotes, the text "b" gives a key with quotes. The answers may therefore arrive in any order.
  for (const auto& message : messages_of(server.reports())) results[message["requestId"].dump()] = message;
  ASSERT_EQ(results.size(), 3u);
  // The request had no name and a number for its `mime`, and still reached the dialog instead of
  // being refused. Its id has to come back as a number, not as text.
  EXPECT_EQ(results["7"],
            (nlohmann::json{
                {"source", "quillmore-app"}, {"type", "saveFileResult"}, {"requestId", 7}, {"status", "cancelled"}}));
  EXPECT_EQ(results["\"b\""], (nlohmann::json{{"source", "quillmore-app"},
                                              {"type", "saveFileResult"},
                                              {"requestId", "b"},
                                              {"status", "saved"},
                                              {"path", chosen.string() + ".csv"}}));
  // The payload "QUJ" has three characters and no padding, so it is not a whole group of four.
  // Only the start of the error is compared, leaving the decoder's own wording free to change.
  EXPECT_EQ(results["\"c\""]["status"], "error");
  EXPECT_TRUE(results["\"c\""]["error"].get<std::string>().starts_with("Bad base64 payload: "))
      << results["\"c\""].dump();
  EXPECT_EQ(testing::read_file(chosen.string() + ".csv"), "hi");

  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);  // the bad payload never reaches the dialog; the foreign message is ignored
  std::set<std::string> names;
  for (const auto& options : asked) names.insert(options.file_name);
  // "download" is the name offered for the request that gave none. A set is compared because the
  // order of the two dialogs does not matter.
  EXPECT_EQ(names, (std::set<std::string>{"download", "report.csv"}));
}

// The failure state in both looks, kept as reference pictures beside the tests.
class BootPageLook : public ::testing::TestWithParam<bool> {};

TEST_P(BootPageLook, FailureStateUsesTheSchemeColours) {
  TempHome home;
  // Selects the theme, the picture's name and the expected colours together; true stands for dark.
  bool dark = GetParam();
  Companion companion;
  companion.surfaces = {std::unexpected(std::string(
      "companion exited before announcing itself (status 1) — see ~/.local/state/Quillmore/companion.log"))};
  // Kept in a variable so that a second plugin, which sets the theme during setup, can be added to
  // the usual test application.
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
  // Each look has its own file name, so the two runs do not overwrite each other's picture.
  auto png =
      std::filesystem::path(QUILLMORE_TEST_OUTPUT_DIR) / (dark ? "boot-failure-dark.png" : "boot-failure-light.png");
  auto status = testing::run_with_driver(std::move(builder), boot_context(), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("!document.getElementById('retry').hidden"));
    // Checks that the page itself sees the chosen theme, so a theme that was not applied is told
    // apart from a wrong colour in the styles.
    EXPECT_EQ(js(page, "matchMedia('(prefers-color-scheme: light)').matches"), !dark);
    // One call writes the picture and returns the colour at a point near the corner, which is
    // compared with the expected background for the scheme.
    auto corner = page.snapshot(png, 5, 5);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, dark ? 0x10182fu : 0xf5f6f8u);
    EXPECT_EQ(js(page, "getComputedStyle(document.getElementById('retry')).backgroundColor"),
              dark ? "rgb(110, 168, 255)" : "rgb(47, 111, 224)");
  });
  ASSERT_TRUE(status) << status.error();
}

// `Bool()` runs the test with false and with true, and the function turns the value into the
// suffix of the test's name, which has to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(DarkAndLight, BootPageLook, ::testing::Bool(),
                         [](const auto& scheme) { return scheme.param ? "dark" : "light"; });

}  // namespace
}  // namespace quillmore
