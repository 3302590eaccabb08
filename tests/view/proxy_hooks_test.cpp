#include "view/proxy_hooks.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "support/certs.hpp"
#include "support/eventually.hpp"
#include "support/fetch.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_home.hpp"
#include "support/window_host.hpp"
#include "view/routing_state.hpp"
#include "view/stores/trust_store.hpp"
#include "view/view_plugin.hpp"

namespace quillmore::view {
namespace {

// A jar that holds what the server at `address` set.
std::shared_ptr<shell_core::CookieJar> jar_with(const std::string& address, const std::vector<std::string>& cookies) {
  auto jar = std::make_shared<shell_core::CookieJar>();
  for (const auto& cookie : cookies) EXPECT_TRUE(jar->set_cookie("https://" + address + "/", cookie)) << cookie;
  return jar;
}

// The hook's answer, awaited on the process's runtime.
std::optional<std::string> cookie_for(AppState& routing, const std::string& address) {
  return boost::asio::co_spawn(shell_core::Runtime::global().executor(), session_cookie_for(routing, address),
                               boost::asio::use_future)
      .get();
}

// Whether a task posted to `executor` runs within ten seconds: its worker is not held.
bool runs_promptly(const boost::asio::any_io_executor& executor) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  boost::asio::post(executor, [ran] { ran->set_value(); });
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(SessionCookieHook, TheStoredCookieFirstThenTheSessionPairOfTheServersJar) {
  testing::TempHome home;
  AppState routing;
  routing.jars.emplace("a.example:8443", jar_with("a.example:8443", {"theme=dark", "gatekeeperSession=from-jar"}));
  routing.jars.emplace("b.example:8443", jar_with("b.example:8443", {"theme=dark"}));
  routing.jars.emplace("c.example:8443", jar_with("c.example:8443", {"gatekeeperSession="}));

  struct Case {
    std::string address;
    std::optional<std::string> cookie;
  };
  for (const Case& c : std::vector<Case>{
           {"a.example:8443", "gatekeeperSession=from-jar"},  // after another cookie, trimmed
           {"b.example:8443", std::nullopt},                  // no session cookie in the jar
           {"c.example:8443", "gatekeeperSession="},          // an empty value is still the pair
           {"d.example:8443", std::nullopt},                  // no jar at all
       }) {
    EXPECT_EQ(cookie_for(routing, c.address), c.cookie) << c.address;
  }

  // A cookie kept in the secret store wins over the jar.
  ASSERT_TRUE(save_session_cookie("a.example:8443", "gatekeeperSession=stored"));
  EXPECT_EQ(cookie_for(routing, "a.example:8443"), "gatekeeperSession=stored");
  delete_session_cookie("a.example:8443");
  EXPECT_EQ(cookie_for(routing, "a.example:8443"), "gatekeeperSession=from-jar");
}

// The keyring can take as long as it likes (a locked one asks the user): the lookup waits for
// it, the runtime's only worker does not.
TEST(SessionCookieHook, AStalledKeyringDoesNotHoldTheRuntimeWorker) {
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  testing::TempHome home;
  AppState routing;
  routing.jars.emplace("a.example:8443", jar_with("a.example:8443", {"gatekeeperSession=from-jar"}));
  keyring.stall();

  shell_core::Runtime runtime(1, 1);
  auto cookie =
      boost::asio::co_spawn(runtime.executor(), session_cookie_for(routing, "a.example:8443"), boost::asio::use_future);
  EXPECT_TRUE(runs_promptly(runtime.executor()));
  EXPECT_EQ(cookie.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  keyring.resume();
  ASSERT_EQ(cookie.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(cookie.get(), "gatekeeperSession=from-jar");
}

TEST(ViewProxy, OnlyAProxyWithoutBearerTokenSignsInAtTheLoginGate) {
  testing::TempHome home;
  auto& log = testing::log_capture();
  testing::RecordingServer upstream([](const testing::RecordedRequest&) { return testing::Reply{.status = 401}; });
  std::string address = upstream.url("");
  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), testing::minimal_context(), [&](testing::Driver& page) {
    auto plain = [] {
      return shell_core::HttpClient(shell_core::Runtime::global().executor(), shell_core::HttpClientOptions{});
    };
    // The companion's proxy: its token goes upstream, the 401 ends the session, no sign-in.
    auto companion = start_reverse_proxy(page.app(), address, "tok", std::nullopt, plain(), boot_page_url(), false);
    ASSERT_TRUE(companion) << companion.error();
    EXPECT_EQ(testing::fetch_status(companion->url, {{"accept", "text/html"}}),
              200u);  // the proxy's own session-expired page
    EXPECT_TRUE(log.lines_of("quillmore_view::key_session").empty());

    // Without a token the proxy tries the key sign-in once (it fails here: the test server
    // is no Manager), and the page gets the session-expired page all the same.
    auto remote = start_reverse_proxy(page.app(), address, std::nullopt, std::nullopt, plain(), boot_page_url(), false);
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ(testing::fetch_status(remote->url, {{"accept", "text/html"}}), 200u);
    auto sign_ins = log.lines_of("quillmore_view::key_session");
    ASSERT_EQ(sign_ins.size(), 1u);
    EXPECT_TRUE(sign_ins[0].starts_with("WARN key sign-in for " + address + ": ")) << sign_ins[0];
    companion->abort_handle.abort();
    remote->abort_handle.abort();
  });
  ASSERT_TRUE(status) << status.error();
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  for (const auto& request : requests) EXPECT_EQ(request.target, "/");
}

// A form posted through either proxy and answered 303 with a cookie: the page follows the
// redirect itself, as it would without a proxy, and keeps the cookie.
TEST(ViewProxy, APostAnswered303ReachesThePageAsARedirectWithItsCookie) {
  testing::TempHome home;
  auto server_for = [](std::string cookie) {
    return [cookie](const testing::RecordedRequest& request) {
      if (request.method == "POST" && request.target == "/submit") {
        return testing::Reply{.status = 303,
                              .headers = {{"Location", "/landing"}, {"Set-Cookie", cookie + "; Path=/"}}};
      }
      if (request.target == "/landing") return testing::Reply{.body = "landed"};
      if (request.target == "/check") return testing::Reply{.body = request.header("cookie").value_or("")};
      return testing::Reply{.headers = {{"Content-Type", "text/html"}},
                            .body = "<!doctype html><title>" + cookie + "</title>"};
    };
  };
  auto cert = testing::make_cert();
  testing::RecordingServer companion_server(server_for("companion=1"));
  testing::RecordingServer remote_server(server_for("remote=1"), testing::RecordingServer::Options{.tls = cert});
  std::string remote = fmt::format("127.0.0.1:{}", remote_server.port());

  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), testing::minimal_context(), [&](testing::Driver& page) {
    auto executor = shell_core::Runtime::global().executor();
    auto companion = start_reverse_proxy(page.app(), companion_server.url(""), "tok", std::nullopt,
                                         shell_core::HttpClient(executor, {}), boot_page_url(), false);
    ASSERT_TRUE(companion) << companion.error();
    auto pinned = shell_core::create_pinned_client(executor, remote, std::nullopt, cert.fingerprint);
    ASSERT_TRUE(pinned) << pinned.error();
    auto handoff =
        start_reverse_proxy(page.app(), remote, std::nullopt, cert.fingerprint, pinned->first, boot_page_url(), false);
    ASSERT_TRUE(handoff) << handoff.error();

    for (auto [proxy, cookie] : {std::pair{&*companion, "companion=1"}, std::pair{&*handoff, "remote=1"}}) {
      SCOPED_TRACE(cookie);
      auto window = page.app().get_window("main");
      ASSERT_TRUE(window);
      ASSERT_TRUE(window->navigate(proxy->url));
      ASSERT_TRUE(page.wait_for(fmt::format("document.title === '{}' && document.readyState === 'complete'", cookie)));
      ASSERT_TRUE(page.eval(R"(window.outcome = null;
        fetch('/submit', {method: 'POST', body: 'flavour=mint'})
          .then(async (answer) => { outcome = {redirected: answer.redirected, path: new URL(answer.url).pathname,
                                               body: await answer.text(), cookies: document.cookie}; })
          .then(() => fetch('/check')).then(async (answer) => { outcome.sent = await answer.text(); })
          .catch((error) => { outcome = {error: String(error)}; });
        1)"));
      ASSERT_TRUE(page.wait_for("window.outcome && (outcome.sent !== undefined || outcome.error)"));
      auto outcome = page.eval("outcome").value_or(nullptr);
      EXPECT_EQ(outcome.value("redirected", false), true) << outcome.dump();
      EXPECT_EQ(outcome.value("path", ""), "/landing") << outcome.dump();
      EXPECT_EQ(outcome.value("body", ""), "landed") << outcome.dump();
      EXPECT_NE(outcome.value("cookies", "").find(cookie), std::string::npos) << outcome.dump();
      EXPECT_NE(outcome.value("sent", "").find(cookie), std::string::npos) << outcome.dump();
    }
    companion->abort_handle.abort();
    handoff->abort_handle.abort();
  });
  ASSERT_TRUE(status) << status.error();
  // Each server saw its own POST once, and the page's own GET of the landing page after it.
  for (const auto* server : {&companion_server, &remote_server}) {
    std::vector<std::string> seen;
    for (const auto& request : server->requests()) seen.push_back(request.method + " " + request.target);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /submit"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /landing"), 1);
  }
}

// Signing out forgets the stored cookie, which waits as long as the keyring does: the proxy
// answers and the runtime goes on meanwhile, and the cookie goes once the keyring answers.
TEST(ViewProxy, SigningOutDoesNotWaitForAStalledKeyring) {
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  testing::TempHome home;
  testing::RecordingServer upstream([](const testing::RecordedRequest&) { return testing::Reply{.status = 200}; });
  std::string address = upstream.url("");
  ASSERT_TRUE(save_session_cookie(address, "gatekeeperSession=stored"));

  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), testing::minimal_context(), [&](testing::Driver& page) {
    // Once the application runs: the desktop portal it starts asks the keyring too.
    keyring.stall();
    shell_core::HttpClient client(shell_core::Runtime::global().executor(), shell_core::HttpClientOptions{});
    auto proxy = start_reverse_proxy(page.app(), address, "tok", std::nullopt, client, boot_page_url(), false);
    ASSERT_TRUE(proxy) << proxy.error();
    // The proxy's own sign-out address.
    auto signed_out = std::async(std::launch::async, [url = proxy->url] {
      return testing::fetch_status(testing::proxy_page(url, "/__quillmore_logout"));
    });
    EXPECT_EQ(signed_out.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(runs_promptly(shell_core::Runtime::global().executor()));

    keyring.resume();
    EXPECT_EQ(signed_out.get(), 200u);
    EXPECT_TRUE(testing::eventually([&] { return !load_session_cookie(address); }, std::chrono::seconds(30)))
        << "the stored cookie outlived the sign-out: " << load_session_cookie(address).value_or("");
    proxy->abort_handle.abort();
  });
  ASSERT_TRUE(status) << status.error();
}

}  // namespace
}  // namespace quillmore::view
