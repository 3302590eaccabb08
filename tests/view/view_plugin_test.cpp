#include "view/view_plugin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyring.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "support/eventually.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_home.hpp"
#include "support/window_host.hpp"
#include "view/companion/surface.hpp"
#include "view/identity/identity.hpp"
#include "view/routing_state.hpp"
#include "view/stores/manager_cache.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace {

using testing::Driver;
using testing::TempHome;

TEST(ViewPlugin, AppNameIsTheIdentifiersLastComponent) {
  EXPECT_EQ(app_name("app.quillmore.manager.desktop"), "desktop");
  EXPECT_EQ(app_name("plain"), "plain");
}

TEST(ViewPluginDeathTest, ManifestTextThatDoesNotParseAborts) {
  EXPECT_DEATH(init_with_companion("{\"name\": "), "invalid compiled-in companion.json");
  EXPECT_DEATH(init_with_companion("{\"name\": 1, \"name\": 2}"), "invalid compiled-in companion.json");
  EXPECT_DEATH(init_with_companion("{\"commands\": []}"), "invalid compiled-in companion.json");
}

TEST(ViewPlugin, SetupStartsTheLogFirstAndRegistersTheManifest) {
  TempHome home;
  platform::Context context = testing::minimal_context();
  platform::Builder builder;
  builder.plugin(init_with_companion(R"({"name": "Quillmore", "version": "1.2.3"})"));
  auto status = testing::run_with_driver(std::move(builder), std::move(context), [&](Driver& page) {
    auto manifest = page.app().try_state<RegisteredManifest>();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->manifest, (Manifest{.name = "Quillmore", .command = {}, .commands = {}, .args = {}}));
    auto companion = page.app().try_state<CompanionState>();
    ASSERT_TRUE(companion);
    EXPECT_FALSE(companion->surface.child);
  });
  ASSERT_TRUE(status) << status.error();
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  auto first_line = log.substr(0, log.find('\n'));
  EXPECT_NE(first_line.find("quillmore desktop starting"), std::string::npos) << log;
  EXPECT_NE(log.find("panic hook installed"), std::string::npos) << log;
}

TEST(ViewPlugin, AFreshStartMintsTheIdentityBuildsTheRoutingStateAndSetsDamagedStoresAside) {
  TempHome home;
  std::string good(64, 'a');
  testing::write_file(store_path("trusted_servers.json"),
                      R"({"servers": {
                           "s1": {"server_id": "s1", "fingerprint": ")" +
                          good + R"(", "last_address": "one.example:8443"},
                           "s2": {"server_id": "s2", "fingerprint": "not hex", "last_address": "two.example:8443"}}})");
  testing::write_file(store_path("known_managers.json"), R"({"managers": )");
  platform::Context context = testing::minimal_context();
  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), std::move(context), [&](Driver& page) {
    auto& routing = page.app().state<AppState>();
    EXPECT_EQ(routing.trust_store.servers.size(), 2u);
    // The server whose pinned client cannot be built is left out of the routing maps.
    std::lock_guard lock(routing.jars_mutex);
    ASSERT_EQ(routing.jars.size(), 1u);
    EXPECT_EQ(routing.jars.begin()->first, "one.example:8443");
    EXPECT_TRUE(page.app().state<ManagerCacheState>().cache.managers.empty());
    auto identity = identity::app_identity();
    ASSERT_TRUE(identity.is_object());
    EXPECT_EQ(identity["desktop"], true);
    EXPECT_EQ(identity["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_TRUE(identity["nickname"].is_string());
  });
  ASSERT_TRUE(status) << status.error();
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  auto start = log.find("quillmore desktop starting");
  auto hook = log.find("panic hook installed");
  auto minted = log.find("identity: MINTED ");
  auto set_aside = log.find("known_managers.json");
  EXPECT_LT(start, hook) << log;
  EXPECT_LT(hook, minted) << log;
  EXPECT_LT(minted, set_aside) << log;
  EXPECT_NE(set_aside, std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/Quillmore/manager-cert.pem"));
}

TEST(ViewPlugin, AnIdentityFailureIsLoggedAndStartUpGoesOn) {
  TempHome home;
  // Half an identity: never replaced behind the user's back.
  testing::write_file(home.path() / ".local/share/Quillmore/manager-key.pem", "key");
  platform::Context context = testing::minimal_context();
  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), std::move(context), [&](Driver& page) {
    EXPECT_TRUE(page.app().try_state<CompanionState>());
    EXPECT_TRUE(identity::app_identity().is_null());
  });
  ASSERT_TRUE(status) << status.error();
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  EXPECT_NE(
      log.find(" ERROR quillmore_view: identity init failed (manager pairing will not work): machine identity at "),
      std::string::npos)
      << log;
}

// A trust store of these servers (id and last address), each with a well-formed fingerprint.
void write_trusted_servers(const std::vector<std::pair<std::string, std::string>>& servers) {
  nlohmann::json store{{"servers", nlohmann::json::object()}};
  for (const auto& [id, address] : servers) {
    store["servers"][id] = {{"server_id", id}, {"fingerprint", std::string(64, 'a')}, {"last_address", address}};
  }
  testing::write_file(store_path("trusted_servers.json"), store.dump());
}

std::string jar_cookie(AppState& routing, const std::string& address) {
  std::lock_guard lock(routing.jars_mutex);
  auto found = routing.jars.find(address);
  return found == routing.jars.end() ? "" : found->second->cookie_header("https://" + address + "/");
}

// The keyring answers late or never (a locked one asks the user first): the window does not
// wait for it, and the stored session reaches the server's jar once it answers.
TEST(ViewPlugin, AStalledKeyringDoesNotHoldUpStartUp) {
  using namespace std::chrono_literals;
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  TempHome home;
  write_trusted_servers({{"s1", "one.example:8443"}});
  ASSERT_TRUE(platform::keyring::store_password("app.quillmore.client", "s1", "s1", "gatekeeperSession=kept"));
  keyring.stall();

  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), testing::minimal_context(), [&](Driver& page) {
    // From the setup's first line to here (its end): a D-Bus call to a keyring that does not
    // answer gives up after 25 seconds. (The desktop's own services on the bus may wait for the
    // keyring before the setup starts; that is not the setup's doing.)
    auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
    std::tm start_line{};
    std::istringstream(log) >> std::get_time(&start_line, "%Y-%m-%d %H:%M:%S");
    auto setup_began = std::chrono::system_clock::from_time_t(::timegm(&start_line));
    EXPECT_LT(std::chrono::system_clock::now() - setup_began, 10s) << "start-up waited for the keyring\n" << log;
    keyring.resume();
    auto& routing = page.app().state<AppState>();
    EXPECT_TRUE(
        testing::eventually([&] { return jar_cookie(routing, "one.example:8443") == "gatekeeperSession=kept"; }, 20s));
  });
  ASSERT_TRUE(status) << status.error();
}

// No secret service on the session bus: start-up goes on, and says so once, not per server.
TEST(ViewPlugin, WithoutAKeyringStartUpGoesOnAndSaysSoOnce) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous_bus = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmore-test-bus", 1);
  TempHome home;
  write_trusted_servers({{"s1", "one.example:8443"}, {"s2", "two.example:8443"}});
  auto log_file = home.path() / ".local/state/Quillmore/desktop.log";
  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), testing::minimal_context(), [&](Driver& page) {
    EXPECT_TRUE(page.app().try_state<CompanionState>());
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::read_file(log_file).find("keyring unavailable") != std::string::npos; }));
    // The second server's lookup follows the first at once, and fails as fast.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus.c_str(), 1);
  ASSERT_TRUE(status) << status.error();
  auto log = testing::read_file(log_file);
  const std::string line = " WARN  quillmore_view::trust_store: keyring unavailable: ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_NE(log.find("stored sessions cannot be read, so servers ask for a new sign-in\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillmore::view
