#include "view/view_plugin.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/window_host.hpp"
#include "view/companion_surface.hpp"
#include "view/identity.hpp"
#include "view/manager_cache.hpp"
#include "view/routing_state.hpp"
#include "view/store_io.hpp"

namespace quillmore::view {
namespace {

using testing::Driver;
using testing::TempHome;

TEST(ViewPlugin, AppNameIsTheIdentifiersLastComponent) {
  EXPECT_EQ(app_name("app.quillmore.manager.desktop"), "desktop");
  EXPECT_EQ(app_name("plain"), "plain");
}

TEST(ViewPluginDeathTest, ManifestTextThatDoesNotParseAborts) {
  // The three texts fail differently: the first is cut short, the second repeats a key, and the
  // third is well-formed JSON that has no name. The JSON library accepts the last two as syntax,
  // so refusing them is up to the manifest reader.
  EXPECT_DEATH(init_with_companion("{\"name\": "), "invalid compiled-in companion.json");
  EXPECT_DEATH(init_with_companion("{\"name\": 1, \"name\": 2}"), "invalid compiled-in companion.json");
  EXPECT_DEATH(init_with_companion("{\"commands\": []}"), "invalid compiled-in companion.json");
}

TEST(ViewPlugin, SetupStartsTheLogFirstAndRegistersTheManifest) {
  TempHome home;
  platform::Context context = testing::minimal_context();
  platform::Builder builder;
  builder.plugin(init_with_companion(R"({"name": "Quillmore", "version": "1.2.3"})"));
  // An ASSERT in this callback only leaves the callback, not the test, so the run still ends
  // normally and the status is checked below.
  auto status = testing::run_with_driver(std::move(builder), std::move(context), [&](Driver& page) {
    auto manifest = page.app().try_state<RegisteredManifest>();
    ASSERT_TRUE(manifest);
    // The version key does not upset the parse, and the keys that are absent come back as empty
    // fields.
    EXPECT_EQ(manifest->manifest, (Manifest{.name = "Quillmore", .command = {}, .commands = {}, .args = {}}));
    auto companion = page.app().try_state<CompanionState>();
    ASSERT_TRUE(companion);
    EXPECT_FALSE(companion->surface.child);
  });
  ASSERT_TRUE(status) << status.error();
  auto log = testing::read_file(home.path() / ".local/state/Quillmore/desktop.log");
  // Without a newline, find returns npos and substr takes the whole log, so a log of one line
  // works too.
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
  // This store is cut off in the middle of its JSON, so it cannot be parsed, and start-up has to
  // go on with an empty manager cache.
  testing::write_file(store_path("known_managers.json"), R"({"managers": )");
  platform::Context context = testing::minimal_context();
  platform::Builder builder;
  builder.plugin(init_inner(std::nullopt));
  auto status = testing::run_with_driver(std::move(builder), std::move(context), [&](Driver& page) {
    auto& routing = page.app().state<AppState>();
    // Both servers stay in the trust store: a bad fingerprint costs s2 its jar, not its record.
    EXPECT_EQ(routing.trust_store.servers.size(), 2u);
    // The server whose pinned client cannot be built is left out of the routing maps.
    std::lock_guard lock(routing.jars_mutex);
    ASSERT_EQ(routing.jars.size(), 1u);
    // Jars are keyed by the server's last address, not by its id.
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
  // A missing line gives npos, the largest position, so each of the first three searches fails one
  // of these comparisons if its text is absent. A missing last line would pass as the greatest,
  // which is why set_aside gets its own npos check.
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
    // The state is there although the identity is not, so setup ran on past the failure; the
    // identity reads as null, not as a half-filled object.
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

}  // namespace
}  // namespace quillmore::view
