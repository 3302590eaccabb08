#include "view/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include "shell-core/runtime.hpp"
#include "tests/support/fetch.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/window_host.hpp"
#include "view/lib.hpp"
#include "view/server_proxy.hpp"
#include "view/trust_store.hpp"

namespace quillmore::view {
namespace {

// A jar that holds what the server at `address` set.
std::shared_ptr<shell_core::CookieJar> jar_with(const std::string& address, const std::vector<std::string>& cookies) {
  auto jar = std::make_shared<shell_core::CookieJar>();
  for (const auto& cookie : cookies) EXPECT_TRUE(jar->set_cookie("https://" + address + "/", cookie)) << cookie;
  return jar;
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
    EXPECT_EQ(session_cookie_for(routing, c.address), c.cookie) << c.address;
  }

  // A cookie kept in the secret store wins over the jar.
  ASSERT_TRUE(save_session_cookie("a.example:8443", "gatekeeperSession=stored"));
  EXPECT_EQ(session_cookie_for(routing, "a.example:8443"), "gatekeeperSession=stored");
  delete_session_cookie("a.example:8443");
  EXPECT_EQ(session_cookie_for(routing, "a.example:8443"), "gatekeeperSession=from-jar");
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

}  // namespace
}  // namespace quillmore::view
