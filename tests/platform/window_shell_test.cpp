#include "platform/window_shell.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/default_browser.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"
#include "support/window_host.hpp"

namespace quillmore::platform {
namespace {

using testing::Driver;
using testing::PageServer;
using testing::TempHome;

// An application with one window "main" showing our own page `page`; the compressed bytes
// live in `storage`, which must outlive the run.
Context context_with(const std::string& page, std::vector<unsigned char>& storage) {
  storage = testing::gzip(page);
  Context context;
  context.config = AppConfig{
      .product_name = "Shell Test",
      .version = "1",
      .identifier = "app.quillmore.shell.test",
      .windows = {WindowConfig{.label = "main",
                               .title = "Shell Test",
                               .url = asset_url("/index.html"),
                               .width = 640,
                               .height = 480,
                               .min_width = 0,
                               .min_height = 0}},
      .icon_png = {},
      .console_to_stdout = true,
  };
  context.assets.emplace("/index.html", Asset{.mime = "text/html; charset=utf-8", .gzip_bytes = storage});
  return context;
}

nlohmann::json js(Driver& page, const std::string& script) {
  auto value = page.eval(script);
  return value ? *value : nlohmann::json("script failed: " + value.error());
}

// Commands of the test: "echo" answers its arguments, "fail" rejects, "later" answers from
// another thread after a while; anything else is left to the shell.
bool test_commands(Invoke& invoke) {
  if (invoke.command == "echo") {
    invoke.reply.ok(invoke.args);
  } else if (invoke.command == "fail") {
    invoke.reply.error("it failed — as asked");
  } else if (invoke.command == "later") {
    std::thread([reply = std::move(invoke.reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply.ok("from another thread");
    }).detach();
  } else if (invoke.command == "drop") {
    // The reply is dropped unanswered.
  } else {
    return false;
  }
  return true;
}

TEST(WindowShell, OwnPageInvokesCommandsAndHearsEvents) {
  TempHome home;
  std::vector<unsigned char> storage;
  Builder builder;
  builder.invoke_handler(test_commands);
  const std::string html = "<!doctype html><title>t</title><p id=p>served from the asset table é</p>";
  auto status = testing::run_with_driver(std::move(builder), context_with(html, storage), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("document.getElementById('p')"));
    EXPECT_EQ(js(page, "location.href"), "quillmore://localhost/index.html");
    EXPECT_EQ(js(page, "document.getElementById('p').textContent"), "served from the asset table é");
    (void)page.eval(R"(
      window.results = {};
      const record = (key, promise) => promise.then((value) => { results[key] = { value }; },
                                                    (error) => { results[key] = { error }; });
      const api = window.__QUILLMORE__;
      record("echo", api.invoke("echo", { a: [1, "two", null], b: { c: true } }));
      record("noArgs", api.invoke("echo"));
      record("fail", api.invoke("fail", {}));
      record("later", api.invoke("later", {}));
      record("drop", api.invoke("drop", {}));
      record("unknown", api.invoke("no_such_command", {}));
      record("missing", fetch("/missing.html").then((response) => response.status));
      window.heard = [];
      const stop = api.listen("ping", (payload) => heard.push(payload));
      api.listen("ping", (payload) => heard.push("second listener"));
      api.listen("other", (payload) => heard.push("wrong event"));
      window.stopListening = stop;
    )");
    ASSERT_TRUE(page.wait_for("Object.keys(results).length === 7"));
    EXPECT_EQ(js(page, "results.echo"),
              (nlohmann::json{{"value", {{"a", {1, "two", nullptr}}, {"b", {{"c", true}}}}}}));
    EXPECT_EQ(js(page, "results.noArgs"), (nlohmann::json{{"value", nlohmann::json::object()}}));
    EXPECT_EQ(js(page, "results.fail"), (nlohmann::json{{"error", "it failed — as asked"}}));
    EXPECT_EQ(js(page, "results.later"), (nlohmann::json{{"value", "from another thread"}}));
    EXPECT_EQ(js(page, "results.drop"), (nlohmann::json{{"error", "the command ended without an answer"}}));
    EXPECT_EQ(js(page, "results.unknown"), (nlohmann::json{{"error", "command no_such_command not found"}}));
    EXPECT_TRUE(js(page, "results.missing").contains("error")) << js(page, "results.missing");

    page.app().emit("ping", {{"n", 1}});
    ASSERT_TRUE(page.wait_for("heard.length === 2"));
    (void)page.eval("stopListening()");
    page.app().emit("ping", "again");
    ASSERT_TRUE(page.wait_for("heard.length === 3"));
    EXPECT_EQ(js(page, "heard"), (nlohmann::json{{{"n", 1}}, "second listener", "second listener"}));
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
}

// What a page on another origin tries: the page API, the top window's API, and the address the
// page API posts its invocations to, which any page can POST to: by fetch without a token, with a
// guessed one in the header or in the body, without CORS, as a beacon (which WebKit sends over
// HTTP(S) only), as a form posted into a frame and as a frame's address. Every outcome goes to /report. A button fills
// the page; a click on it posts the form to the top window: a navigation of the window itself, with the user's gesture.
constexpr const char* INTRUDER = R"HTML(<!doctype html><body style="margin:0">
<button id="go" style="display:block;width:300px;height:200px">go</button>
<script>
const report = (kind, value) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, value }) });
const INVOKE = "quillmore://localhost/__invoke";
const GUESS = "0".repeat(64);
const COMMAND = JSON.stringify({ command: "record", args: {} });
const attempt = (init) => fetch(INVOKE, { method: "POST", body: COMMAND, ...init })
  .then(async (response) => response.type === "opaque" ? { opaque: true } : { answered: await response.text() },
        () => ({ rejected: true }));
const form = (target, parent = document.body) => {
  const element = parent.appendChild(Object.assign(document.createElement("form"),
                                                   { method: "POST", action: INVOKE, target }));
  element.appendChild(Object.assign(document.createElement("input"), { name: "command", value: "record" }));
  return element;
};
const loaded = (frame) => new Promise((resolve) => {
  frame.addEventListener("load", () => resolve("load"));
  setTimeout(() => resolve("timeout"), 3000);
});
document.getElementById("go").addEventListener("click", () => form("_top").submit());
(async () => {
  const outcomes = { api: typeof window.__QUILLMORE__, handler: typeof (window.webkit && window.webkit.messageHandlers) };
  try { outcomes.topApi = typeof window.top.__QUILLMORE__; } catch (error) { outcomes.topApi = "blocked"; }
  outcomes.plain = await attempt({});
  outcomes.guessedHeader = await attempt({ headers: { "x-quillmore-token": GUESS } });
  outcomes.guessedBody = await attempt({ body: JSON.stringify({ token: GUESS, command: "record", args: {} }) });
  outcomes.noCors = await attempt({ mode: "no-cors", headers: { "x-quillmore-token": GUESS } });
  try { outcomes.beacon = navigator.sendBeacon(INVOKE, COMMAND); } catch (error) { outcomes.beacon = String(error); }
  const posted = document.body.appendChild(Object.assign(document.createElement("iframe"), { name: "posted" }));
  const formLoaded = loaded(posted);
  form("posted").submit();
  outcomes.form = await formLoaded;
  const framed = Object.assign(document.createElement("iframe"), { src: INVOKE + "?command=record" });
  const frameLoaded = loaded(framed);
  document.body.appendChild(framed);
  outcomes.frame = await frameLoaded;
  report(location.search.includes("top") ? "top" : "framed", outcomes);
})();
</script></body></html>)HTML";

// The refusals of commands the log has given so far.
std::size_t refused_commands() {
  std::size_t count = 0;
  for (const auto& line : testing::log_capture().lines_of("quillmore_platform::window_shell")) {
    if (line.find("rejected a command from outside the boot page") != std::string::npos) ++count;
  }
  return count;
}

TEST(WindowShell, PagesOnOtherOriginsCannotInvokeCommands) {
  TempHome home;
  (void)testing::log_capture();
  PageServer server(std::map<std::string, std::string>{{"/intruder.html", INTRUDER}});
  std::atomic<int> recorded = 0;
  Builder builder;
  builder.invoke_handler([&recorded](Invoke& invoke) {
    if (invoke.command != "record") return false;
    ++recorded;
    invoke.reply.ok(true);
    return true;
  });
  std::vector<unsigned char> storage;
  const std::string html = "<!doctype html><body style=\"margin:0\"><iframe src=\"" + server.origin() +
                           "/intruder.html\" style=\"border:0;width:600px;height:400px\"></iframe>";
  // Each page's six ways that reach the scheme: four fetches, the form, the frame.
  constexpr std::size_t WAYS = 6;
  std::size_t before = refused_commands();
  std::string landed;
  auto status = testing::run_with_driver(std::move(builder), context_with(html, storage), [&](Driver& page) {
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !reports.empty(); }));
    ASSERT_TRUE(testing::eventually([&] { return refused_commands() - before >= WAYS; }));
    // Our own page still can.
    (void)page.eval("window.__QUILLMORE__.invoke('record').then((v) => { window.own = v; })");
    ASSERT_TRUE(page.wait_for("window.own === true"));

    // The framed page's form, posted to the window by a click on the frame: refused as well,
    // and the window shows the refusal's text.
    ASSERT_TRUE(page.click(50, 50));
    ASSERT_TRUE(testing::eventually([&] { return refused_commands() - before == WAYS + 1; }));
    ASSERT_TRUE(page.wait_for("location.pathname === '/__invoke' && document.readyState === 'complete'"));
    landed = js(page, "document.body.textContent").get<std::string>();

    // A page of another origin shown at the top of the window cannot either.
    ASSERT_TRUE(page.app().get_window("main")->navigate(server.origin() + "/intruder.html?top"));
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return reports.size() >= 2; }));
    ASSERT_TRUE(testing::eventually([&] { return refused_commands() - before >= 2 * WAYS + 1; }));
  });
  ASSERT_TRUE(status) << status.error();

  EXPECT_EQ(recorded, 1);  // our own page's call only
  EXPECT_EQ(landed, "commands are only available to the application's own page");
  EXPECT_EQ(refused_commands() - before, 2 * WAYS + 1);
  auto reports = server.reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    SCOPED_TRACE(report.dump());
    const auto& outcomes = report["value"];
    EXPECT_EQ(outcomes["api"], "undefined");
    EXPECT_EQ(outcomes["handler"], "undefined");
    EXPECT_NE(outcomes["topApi"], "object");
    // Nothing of the answers can be read: the scheme allows no other origin.
    const nlohmann::json rejected = {{"rejected", true}};
    EXPECT_EQ(outcomes["plain"], rejected);
    EXPECT_EQ(outcomes["guessedHeader"], rejected);
    EXPECT_EQ(outcomes["guessedBody"], rejected);
    EXPECT_EQ(outcomes["noCors"], (nlohmann::json{{"opaque", true}}));
    EXPECT_EQ(outcomes["beacon"], "TypeError: Beacons can only be sent over HTTP(S)");
    EXPECT_EQ(outcomes["form"], "load");
    EXPECT_EQ(outcomes["frame"], "load");
  }
}

// A framed page of the navigation test: it tells the top page what it shows, goes where the top
// page sends it, and points its link, which opens a new window, where it is told.
constexpr const char* NAVIGATING_FRAME = R"HTML(<!doctype html><body style="margin:0">
<a id="link" target="_blank" style="display:block;width:200px;height:150px">a new window</a>
<script>
parent.postMessage({ shown: location.href }, "*");
addEventListener("message", (event) => {
  if (event.data.go) location.href = event.data.go;
  if (event.data.link) {
    document.getElementById("link").href = event.data.link;
    parent.postMessage({ linked: event.data.link }, "*");
  }
});
</script></body></html>)HTML";

TEST(WindowShell, FramesLoadOnlyWhatThePolicyAllowsAndOutsideAddressesOpenInTheDefaultBrowser) {
  TempHome home;
  testing::DefaultBrowser browser(home.path());
  auto& log = testing::log_capture();
  testing::RecordingServer outside([](const testing::RecordedRequest&) {
    return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = "<p>not ours</p>"};
  });
  const std::string outside_page = outside.url("/page?key=secret#part");
  const std::string bounced = outside.url("/bounced?key=secret");
  const std::string new_window = outside.url("/new-window?key=secret");
  testing::RecordingServer allowed([&bounced](const testing::RecordedRequest& request) {
    if (request.target == "/bounce-in") return testing::redirect(302, "/page?landed");
    if (request.target == "/bounce-out") return testing::redirect(302, bounced);
    return testing::Reply{.headers = {{"content-type", "text/html"}}, .body = NAVIGATING_FRAME};
  });
  const std::string allowed_origin = fmt::format("http://127.0.0.1:{}", allowed.port());
  Builder builder;
  builder.navigation_policy([allowed_origin](AppHandle&, std::string_view origin) { return origin == allowed_origin; });
  std::vector<unsigned char> storage;
  const std::string html = R"(<!doctype html><body style="margin:0"><iframe id="frame" src=")" + allowed.url("/page") +
                           R"(" style="border:0;width:400px;height:300px"></iframe>
    <script>window.heard = []; addEventListener("message", (event) => heard.push(event.data));</script>)";
  auto refusals = [&log] {
    std::vector<std::string> found;
    for (auto& line : log.lines_of("quillmore_platform::window_shell")) {
      if (line.find(" refused ") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  auto status = testing::run_with_driver(std::move(builder), context_with(html, storage), [&](Driver& page) {
    auto tell_frame = [&page](const nlohmann::json& message) {
      (void)page.eval("document.getElementById('frame').contentWindow.postMessage(" + message.dump() + ", '*')");
    };
    auto shown = [&page] { return js(page, "heard.filter((m) => m.shown).map((m) => m.shown)"); };
    ASSERT_TRUE(page.wait_for("heard.length === 1"));

    // The frame is sent, in turn, to an outside page, through a redirect to an outside page,
    // and to an address of another kind: each is refused.
    for (const std::string& target :
         {outside_page, allowed.url("/bounce-out"), std::string("data:text/plain,not-ours")}) {
      auto before = refusals().size();
      tell_frame({{"go", target}});
      ASSERT_TRUE(testing::eventually([&] { return refusals().size() > before; })) << target;
    }
    // A redirect within what is allowed goes through.
    tell_frame({{"go", allowed.url("/bounce-in")}});
    ASSERT_TRUE(page.wait_for("heard.filter((m) => m.shown).length === 2"));
    EXPECT_EQ(shown(), nlohmann::json::array({allowed.url("/page"), allowed.url("/page?landed")}));

    // A new window the user asks for with a click on the frame's link.
    tell_frame({{"link", new_window}});
    ASSERT_TRUE(page.wait_for("heard.some((m) => m.linked)"));
    ASSERT_TRUE(page.click(50, 50));
    ASSERT_TRUE(testing::eventually([&] { return browser.opened().size() == 3; }))
        << ::testing::PrintToString(browser.opened());
    // The frame still shows the page it was on.
    (void)page.eval("'settle'");
    EXPECT_EQ(shown().size(), 2u);
  });
  ASSERT_TRUE(status) << status.error();

  // The outside pages reached the default browser, never the window; the other kind went nowhere.
  EXPECT_EQ(browser.opened(), (std::vector<std::string>{outside_page, bounced, new_window}));
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front().target;
  const std::string because = " — neither the application's own page nor one of its proxies";
  const std::string opening = because + "; opening it in the default browser";
  EXPECT_EQ(refusals(), (std::vector<std::string>{
                            "WARN window \"main\": refused loading " + outside.url("/page") + opening,
                            "WARN window \"main\": refused loading " + outside.url("/bounced") + opening,
                            "WARN window \"main\": refused loading data:text/plain,not-ours" + because,
                            "WARN window \"main\": refused a new window for " + outside.url("/new-window") + opening,
                        }));
}

// A framed page of another origin, as the companion's is: a link, an image, a text field and a
// selected paragraph, each at a place of its own. It reports when it has loaded.
constexpr const char* MENU_FRAME = R"HTML(<!doctype html><html><body style="margin:0">
<style>body > * { position: absolute; left: 0; margin: 0; }</style>
<a href="/elsewhere" style="top:0;width:120px;height:30px;display:block">a link</a>
<img style="top:40px;width:60px;height:60px" alt=""
     src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='60' height='60'%3E%3Crect width='60' height='60' fill='red'/%3E%3C/svg%3E">
<textarea style="top:110px;width:200px;height:40px">some text</textarea>
<p id="words" style="top:170px;width:300px">plain words, selected</p>
<script>
getSelection().selectAllChildren(document.getElementById("words"));
addEventListener("load", () => fetch("/report", { method: "POST", body: JSON.stringify({ loaded: true }) }));
</script>
</body></html>)HTML";

// What WebKit would offer on a right-click, less what does nothing in this window: a new window
// (the window shell opens none) and a download (nothing takes them).
TEST(WindowShell, TheContextMenuOffersOnlyWhatWorksInTheWindow) {
  TempHome home;
  PageServer server(std::map<std::string, std::string>{{"/frame.html", MENU_FRAME}});
  std::vector<unsigned char> storage;
  const std::string html = R"(<!doctype html><body style="margin:0"><iframe src=")" + server.origin() +
                           R"(/frame.html" style="border:0;position:fixed;inset:0;width:100vw;height:100vh"></iframe>)";
  using Items = std::vector<std::string>;
  struct Case {
    const char* what;
    int x, y;
    Items items;
  };
  const Case cases[] = {
      // First, while the paragraph is still selected.
      {"selection", 10, 178, {"copy"}},
      {"link", 10, 10, {"open-link", "copy-link-to-clipboard"}},
      {"image", 10, 60, {"copy-image-to-clipboard", "copy-image-url-to-clipboard"}},
      {"text field",
       10,
       120,
       {"cut", "copy", "paste", "delete", "separator", "select-all", "insert-emoji", "separator", "unicode"}},
      {"the frame's page", 400, 400, {"go-back", "go-forward", "stop", "reload"}},
  };
  auto status = testing::run_with_driver(Builder{}, context_with(html, storage), [&](Driver& page) {
    ASSERT_TRUE(server.wait_for([](const auto& reports) { return !reports.empty(); }));
    for (const auto& test : cases) {
      EXPECT_EQ(page.context_menu(test.x, test.y), std::optional(test.items)) << test.what;
    }
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(WindowShell, PluginsRunInOrderAndExitIsTheLastEvent) {
  TempHome home;
  std::mutex mutex;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  struct Counter {
    int value = 0;
  };
  Builder builder;
  for (std::string name : {"first", "second"}) {
    builder.plugin(Plugin{
        .name = name,
        .setup = [&, name](AppHandle& app) -> std::expected<void, std::string> {
          note("setup " + name);
          bool registered = app.manage(std::make_shared<Counter>(Counter{name == "first" ? 1 : 2}));
          note(name + (registered ? " registered" : " refused"));
          return {};
        },
        .on_event =
            [&, name](AppHandle& app, const RunEvent& event) {
              if (event.kind == RunEvent::Kind::page_loaded) note(name + " loaded " + event.url);
              if (event.kind == RunEvent::Kind::exit)
                note(name + " exit, counter " + std::to_string(app.state<Counter>().value));
            },
        .single_instance = false,
    });
  }
  std::vector<unsigned char> storage;
  auto status = testing::run_with_driver(std::move(builder), context_with("<p>x</p>", storage), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete' && location.protocol === 'quillmore:'"));
    EXPECT_EQ(page.app().try_state<std::string>(), nullptr);
    EXPECT_TRUE(page.app().get_window("main"));
    EXPECT_FALSE(page.app().get_window("other"));
    page.app().exit(3);
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 3);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup first", "first registered", "setup second", "second refused",
                                            "first loaded quillmore://localhost/index.html",
                                            "second loaded quillmore://localhost/index.html", "first exit, counter 1",
                                            "second exit, counter 1"}));
}

TEST(WindowShell, SaveDialogProposesAndAnswers) {
  TempHome home;
  auto downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  Builder builder;
  builder.plugin(dialog_plugin());
  std::vector<unsigned char> storage;
  auto status = testing::run_with_driver(std::move(builder), context_with("<p>x</p>", storage), [&](Driver& page) {
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete'"));
    SaveDialogOptions options{.file_name = "report.csv", .filters = {{"CSV", {"csv"}}}, .directory = downloads};
    struct Case {
      std::optional<std::string> typed;
      std::optional<std::filesystem::path> chosen;
    };
    const Case cases[] = {{"typed-name", downloads / "typed-name"}, {std::nullopt, std::nullopt}};
    for (const auto& item : cases) {
      auto answered = std::make_shared<std::promise<SaveDialogAnswer>>();
      auto answer = answered->get_future();
      page.app().state<Dialogs>().save(page.app(), options,
                                       [answered](SaveDialogAnswer given) { answered->set_value(std::move(given)); });
      auto seen = testing::answer_save_chooser(page.app(), item.typed);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_EQ(seen->name, "report.csv");
      EXPECT_EQ(seen->folder, downloads.string());
      EXPECT_EQ(seen->filters, std::vector<std::string>{"CSV"});
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
      auto result = answer.get();
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, item.chosen);
    }
    // Asked on the GTK thread, which it must never block, it opens and answers all the same.
    auto on_gtk = std::make_shared<std::promise<SaveDialogAnswer>>();
    auto answer = on_gtk->get_future();
    page.app().post([app = page.app(), options, on_gtk]() mutable {
      app.state<Dialogs>().save(app, options,
                                [on_gtk](SaveDialogAnswer given) { on_gtk->set_value(std::move(given)); });
    });
    auto seen = testing::answer_save_chooser(page.app(), "on-gtk");
    ASSERT_TRUE(seen) << seen.error();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::optional(downloads / "on-gtk"));
  });
  ASSERT_TRUE(status) << status.error();
}

TEST(WindowShell, SaveDialogsLeftOpenAnswerWhenTheApplicationEnds) {
  TempHome home;
  Builder builder;
  builder.plugin(dialog_plugin());
  std::vector<unsigned char> storage;
  std::optional<AppHandle> app;
  auto answered = std::make_shared<std::promise<SaveDialogAnswer>>();
  auto open = answered->get_future();
  auto status = testing::run_with_driver(std::move(builder), context_with("<p>x</p>", storage), [&](Driver& page) {
    app = page.app();
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete'"));
    page.app().state<Dialogs>().save(page.app(), {.file_name = "left-open", .filters = {}, .directory = {}},
                                     [answered](SaveDialogAnswer given) { answered->set_value(std::move(given)); });
    // Jobs reach the GTK thread in order: once a script has answered, the dialog is on screen.
    ASSERT_TRUE(page.eval("1"));
  });
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(open.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto answer = open.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the save dialog closed with the application");

  // Asked after the end, it answers so at once.
  std::optional<SaveDialogAnswer> late;
  app->state<Dialogs>().save(*app, {.file_name = "late", .filters = {}, .directory = {}},
                             [&late](SaveDialogAnswer given) { late = std::move(given); });
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error(), "the save dialog closed with the application");
}

TEST(WindowShell, AFailedSetupEndsTheRun) {
  TempHome home;
  Builder builder;
  bool later_setup = false;
  builder.plugin(Plugin{
      .name = "broken",
      .setup = [](AppHandle&) -> std::expected<void, std::string> { return std::unexpected(std::string("no way")); },
      .on_event = nullptr,
      .single_instance = false});
  builder.plugin(Plugin{.name = "after",
                        .setup = [&](AppHandle&) -> std::expected<void, std::string> {
                          later_setup = true;
                          return {};
                        },
                        .on_event = nullptr,
                        .single_instance = false});
  std::vector<unsigned char> storage;
  testing::open_display();
  auto status = builder.run(context_with("<p>x</p>", storage));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, platform::RunError::Kind::setup);
  EXPECT_EQ(status.error().message, "plugin broken: no way");
  EXPECT_FALSE(later_setup);
}

}  // namespace
}  // namespace quillmore::platform
