#include "view/lib.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"
#include "tests/support/window_host.hpp"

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
  std::vector<unsigned char> storage = testing::gzip("<p>page</p>");
  platform::Context context;
  context.config = platform::AppConfig{
      .product_name = "Quillmore Manager",
      .version = "0",
      .identifier = "app.quillmore.manager.desktop",
      .windows = {platform::WindowConfig{.label = "main",
                                         .title = "t",
                                         .url = platform::asset_url("/index.html"),
                                         .width = 400,
                                         .height = 300,
                                         .min_width = 0,
                                         .min_height = 0}},
      .icon_png = {},
      .console_to_stdout = false,
  };
  context.assets.emplace("/index.html", platform::Asset{.mime = "text/html", .gzip_bytes = storage});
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

}  // namespace
}  // namespace quillmore::view
