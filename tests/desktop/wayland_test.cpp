// The desktop program under Wayland compositors, started from the test and headless: weston for
// the window and its pages, sway for the activation a second launch asks for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/desktop_process.hpp"
#include "support/eventually.hpp"
#include "support/record_file.hpp"
#include "support/temp_home.hpp"
#include "support/wayland_compositor.hpp"

namespace quillmore {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Process;
using testing::TempHome;

constexpr const char* APP_ID = "app.quillmore.manager.desktop";

// The program is to find the compositor through WAYLAND_DISPLAY alone: no X display.
class Wayland : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
  TempHome home_;
};

// The last two numbers of the last `request` ("set_min_size", say) in the trace of the
// program's Wayland requests: a width and a height.
std::optional<std::pair<int, int>> last_size(const std::filesystem::path& trace, const std::string& request) {
  std::string text = testing::read_file(trace);
  std::regex pattern("\\." + request + "\\((?:[0-9-]+, )*([0-9]+), ([0-9]+)\\)");
  std::optional<std::pair<int, int>> size;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    size = std::pair(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  return size;
}

// How often the trace of the program's Wayland requests holds `request`.
std::size_t requests_in(const std::filesystem::path& trace, const std::string& request) {
  std::string text = testing::read_file(trace);
  std::size_t count = 0;
  for (auto at = text.find(request); at != std::string::npos; at = text.find(request, at + 1)) ++count;
  return count;
}

TEST_F(Wayland, UnderWestonTheWindowShowsTheCompanionsPageAndASecondLaunchEnds) {
  testing::Weston weston;
  ASSERT_EQ(weston.failure(), "");
  auto record = home_.path() / "companion-record.jsonl";
  auto trace = home_.path() / "app.out";
  auto environment = weston.environment();
  environment.insert(environment.end(),
                     {{"PATH", std::string(QUILLMORE_REFERENCE_COMPANION_DIR) + ":" + std::getenv("PATH")},
                      {"QUILLMORE_COMPANION_RECORD", record.string()},
                      {"WAYLAND_DEBUG", "client"}});
  Process app(QUILLMORE_DESKTOP, trace, environment);

  // The window: the application identifier as its app id, which the launcher entry is named
  // for; its title; its size and minimum size, each with the page's own below the title bar
  // that GTK draws there (its height is the theme's).
  EXPECT_TRUE(eventually([&] { return requests_in(trace, ".set_window_geometry(") > 0; }, 20s))
      << testing::read_file(trace);
  EXPECT_EQ(requests_in(trace, ".set_app_id(\"" + std::string(APP_ID) + "\")"), 1u);
  EXPECT_GT(requests_in(trace, ".set_title(\"Quillmore Manager\")"), 0u);
  auto size = last_size(trace, "set_window_geometry");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1100);
  EXPECT_GE(size->second, 800);
  auto minimum = last_size(trace, "set_min_size");
  ASSERT_TRUE(minimum);
  EXPECT_EQ(minimum->first, 700);
  EXPECT_GE(minimum->second, 500);
  EXPECT_EQ(size->second - 800, minimum->second - 500) << "the title bar counted in one and not in the other";

  // The boot page framed the companion's page, which came through the proxy and asked the boot
  // page what the shell can do.
  auto page = testing::wait_for_record(record, [](const nlohmann::json& entry) {
    return entry["kind"] == "request" && entry["path"] == "/" && entry["method"] == "GET";
  });
  ASSERT_TRUE(page) << testing::read_file(record);
  EXPECT_EQ((*page)["client"], "quillmore-desktop");
  auto caps = testing::wait_for_record(record, [](const nlohmann::json& entry) { return entry["kind"] == "page"; });
  EXPECT_TRUE(caps) << testing::read_file(record);

  // Weston offers no activation: a second launch hands over to the first and ends, and the
  // first keeps its one window.
  Process second(QUILLMORE_DESKTOP, home_.path() / "second.out", weston.environment());
  EXPECT_EQ(second.wait(20s), 0) << testing::read_file(home_.path() / "second.out");
  EXPECT_TRUE(app.running());
  EXPECT_EQ(requests_in(trace, ".set_app_id("), 1u);
}

TEST_F(Wayland, UnderSwayASecondLaunchBringsTheWindowForwardWithItsActivationToken) {
  testing::Sway sway(home_.path());
  ASSERT_EQ(sway.failure(), "");
  // The compositor's user runs the program from the build tree, whose folders must let it.
  Process runnable(sway.as_user({"test", "-x", QUILLMORE_DESKTOP}), home_.path() / "runnable.out");
  ASSERT_EQ(runnable.wait(10s), 0) << "the compositor's user cannot run " << QUILLMORE_DESKTOP;
  auto environment = sway.environment();
  Process first(sway.as_user({QUILLMORE_DESKTOP}), home_.path() / "first.out", environment);
  std::optional<nlohmann::json> window;
  ASSERT_TRUE(eventually([&] { return (window = sway.window_of(first.pid())).has_value(); }, 20s))
      << testing::read_file(home_.path() / "first.out");
  EXPECT_EQ((*window)["app_id"], APP_ID);
  EXPECT_EQ((*window)["name"], "Quillmore Manager");

  // The user turns to another workspace; a launcher then starts the program again with a token.
  sway.message("command", "workspace elsewhere");
  ASSERT_TRUE(eventually([&] { return sway.focused_workspace() == "elsewhere"; }, 5s)) << sway.focused_workspace();
  auto token = sway.activation_token(APP_ID);
  ASSERT_FALSE(token.empty());
  environment.emplace_back("XDG_ACTIVATION_TOKEN", token);
  Process second(sway.as_user({QUILLMORE_DESKTOP}), home_.path() / "second.out", environment);
  EXPECT_EQ(second.wait(20s), 0) << testing::read_file(home_.path() / "second.out");

  // The first window asked for its activation with that token and has the focus again.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = sway.window_of(first.pid());
        return now && (*now)["focused"] == true;
      },
      5s))
      << "focused workspace: " << sway.focused_workspace();
  EXPECT_NE(sway.focused_workspace(), "elsewhere");
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace quillmore
