#include "view/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"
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

}  // namespace
}  // namespace quillmore::view
