#pragma once
// Runs a window-shell application inside a test: the event loop on the test's main thread,
// the test's steps on a driver thread that talks to the page through the shell.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.hpp"

namespace quillmore::testing {

class Driver {
 public:
  Driver(platform::AppHandle app, std::string label);
  platform::AppHandle& app() { return app_; }

  // The script's value as JSON (null for undefined); a script failure or a window that is
  // gone gives the error text.
  std::expected<nlohmann::json, std::string> eval(const std::string& script);
  // Polls `condition` (a JavaScript expression) until it is true; answers whether it became so.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Renders the window's page into a PNG file and answers the colour (0xRRGGBB) of the
  // pixel at (x, y), or the failure.
  std::expected<std::uint32_t, std::string> snapshot(const std::filesystem::path& png, int x, int y);
  // A click of the first mouse button at (x, y) of the web view, as the user's own (a page sees
  // a user gesture); answers whether the view was there to get it.
  bool click(int x, int y);
  // A click of the third mouse button at (x, y) of the web view, as the user's own: the items of
  // the context menu the window would show there, in order, each by its action's name
  // ("open-link", "copy", …; "separator"; a custom item as "custom: {label}"). The menu itself is
  // not shown. None when no menu came within five seconds.
  std::optional<std::vector<std::string>> context_menu(int x, int y);
  // Whether the web view's settings keep its web processes off hardware acceleration; none when
  // there is no view.
  std::optional<bool> without_hardware_acceleration();

 private:
  platform::AppHandle app_;
  std::string label_;
};

// Opens the default display, trying again for a while when a busy display turns the connection
// away; the application's own attempt then finds it open.
void open_display();

// Runs the application until it exits; `steps` runs on a driver thread once the plugins are
// set up, with the window `label`. When the steps return, the application is asked to exit
// with status 0 (unless it has ended already). Answers the run's status.
std::expected<int, std::string> run_with_driver(platform::Builder builder, platform::Context context,
                                                std::function<void(Driver&)> steps, std::string label = "main");

// What the open save dialog (GTK's own chooser, standing in for the native one) proposes.
struct ChooserSeen {
  std::string name;
  std::string folder;
  std::vector<std::string> filters;
};
// Waits for the save dialog, reads its proposal, then answers it like a user: types `typed`
// and accepts, or cancels when `typed` is none.
std::expected<ChooserSeen, std::string> answer_save_chooser(platform::AppHandle& app, std::optional<std::string> typed);

// The application "app.quillmore.manager.desktop" with one small window "main" showing a
// placeholder page: for tests of plugins and commands rather than of the boot page.
platform::Context minimal_context();

// `text` gzip-compressed, as the build stores assets.
std::vector<unsigned char> gzip(std::string_view text);

// Asks GTK, and so the web view, for the dark or the light look. Call from a plugin's setup.
void prefer_dark_theme(bool dark);

}  // namespace quillmore::testing
