#pragma once
// The desktop program's assembly: the compiled-in application configuration and assets,
// the main command handler, and the plugins in their order.

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "platform/window_shell.hpp"

namespace quillmore::desktop {

inline constexpr const char* PRODUCT_NAME = "Quillmore Manager";
// The project's version, as CMake has it.
inline constexpr const char* VERSION = QUILLMORE_VERSION;
inline constexpr std::string_view IDENTIFIER = platform::APP_IDENTIFIER;
inline constexpr const char* MAIN_WINDOW = "main";
// What the main window shows once its web engine keeps stopping: web/engine-stopped.html.
inline constexpr const char* ENGINE_STOPPED_PAGE = "/engine-stopped.html";

// The configuration and the embedded assets (each stored gzip-compressed).
platform::Context make_context();

// The compiled-in companion manifest, as JSON text.
std::string_view companion_manifest_text();

// The navigation policy of the window: besides our own pages, only the pages of the proxies
// running now, the companion's and a hand-off's.
bool shown_in_window(platform::AppHandle& app, std::string_view origin);

// Brings the main window forward: show, un-minimise, focus; errors are ignored.
void show_main(platform::AppHandle& app);

// The main command handler: exit_app, save_file, app_identity, companion_info and
// start_companion_surface. Answers false for any other command.
bool handle_command(platform::Invoke& invoke);

// The application: single instance, view plugin, dialog plugin, "file_save", and the
// command handler, in this order; its window shows nothing but shown_in_window allows.
platform::Builder build_app();

}  // namespace quillmore::desktop
