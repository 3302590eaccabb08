#include "desktop/app.hpp"

#include <fmt/core.h>
#include <cstddef>

#include "desktop/command_line.hpp"
#include "shell-core/base/runtime.hpp"
#include "view/companion/manifest.hpp"
#include "view/companion/surface.hpp"
#include "view/file_save.hpp"
#include "view/identity/identity.hpp"
#include "view/routing_state.hpp"
#include "view/view_plugin.hpp"

namespace quillmore::embedded {
// NOLINTBEGIN(readability-identifier-naming): named by the build for the files they hold
extern const unsigned char boot_page_gz[];
extern const std::size_t boot_page_gz_size;
extern const unsigned char engine_stopped_page_gz[];
extern const std::size_t engine_stopped_page_gz_size;
extern const unsigned char icon_128_png[];
extern const std::size_t icon_128_png_size;
extern const unsigned char companion_json[];
extern const std::size_t companion_json_size;
// NOLINTEND(readability-identifier-naming)
}  // namespace quillmore::embedded

namespace quillmore::desktop {

namespace {

// The web engine's folders, named for the application identifier; before, the engine named them
// for the program (its default), and a user's old ones move over once.
platform::WebEngineFolders web_engine_folders() {
  auto data = platform::data_dir();
  auto cache = platform::cache_dir();
  auto web_data = platform::web_data_dir();
  auto web_cache = platform::web_cache_dir();
  if (!data || !cache || !web_data || !web_cache) return {};
  return platform::WebEngineFolders{.data = *web_data,
                                    .cache = *web_cache,
                                    .former_data = *data / PROGRAM_NAME,
                                    .former_cache = *cache / PROGRAM_NAME};
}

}  // namespace

platform::Context make_context() {
  platform::Context context;
  context.config = platform::AppConfig{
      .product_name = PRODUCT_NAME,
      .version = VERSION,
      .identifier = std::string(IDENTIFIER),
      .windows = {platform::WindowConfig{
          .label = MAIN_WINDOW,
          .title = PRODUCT_NAME,
          .url = platform::asset_url("/index.html"),
          .width = 1100,
          .height = 800,
          .min_width = 700,
          .min_height = 500,
          .error_url = platform::asset_url(ENGINE_STOPPED_PAGE),
      }},
      .icon_png = {embedded::icon_128_png, embedded::icon_128_png_size},
      .console_to_stdout = false,
      .web_process_recovery = {},
      .web_engine_folders = web_engine_folders(),
  };
  context.assets.emplace("/index.html",
                         platform::Asset{.mime = "text/html; charset=utf-8",
                                         .gzip_bytes = {embedded::boot_page_gz, embedded::boot_page_gz_size}});
  context.assets.emplace(ENGINE_STOPPED_PAGE, platform::Asset{.mime = "text/html; charset=utf-8",
                                                              .gzip_bytes = {embedded::engine_stopped_page_gz,
                                                                             embedded::engine_stopped_page_gz_size}});
  return context;
}

std::string_view companion_manifest_text() {
  // The view points into the compiled-in array, so it stays valid for the whole run; the explicit
  // size means no terminating null is needed.
  return {reinterpret_cast<const char*>(embedded::companion_json), embedded::companion_json_size};
}

bool shown_in_window(platform::AppHandle& app, std::string_view origin) {
  auto routing = app.try_state<view::AppState>();
  return routing && view::is_proxy_origin(*routing, origin);
}

void show_main(platform::AppHandle& app) {
  auto window = app.get_window(MAIN_WINDOW);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

namespace {

// A text argument, or the reason it is not one.
std::expected<std::string, std::string> text_argument(const nlohmann::json& args, const char* command,
                                                      const char* key) {
  // Arguments that are not an object are treated like a missing key, so null, an array and
  // {"name": 5} all end in the same "expected text" error.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected text", key, command));
  }
  return it->get<std::string>();
}

void save_file_command(platform::Invoke& invoke) {
  auto name = text_argument(invoke.args, "save_file", "name");
  auto data = text_argument(invoke.args, "save_file", "dataBase64");
  if (!name || !data) {
    // With both arguments bad, only the name's error is sent, which keeps it to one reply per
    // call.
    invoke.reply.error(!name ? name.error() : data.error());
    return;
  }
  std::optional<std::string> mime;
  // The type is optional: a mime that is missing or not text is dropped without an error.
  if (auto it = invoke.args.find("mime"); it != invoke.args.end() && it->is_string()) mime = it->get<std::string>();
  // The shared pointer keeps the callback copyable and lets its const call operator use the reply.
  // invoke.reply is moved from here on and must not be used again.
  view::save_file(invoke.app,
                  view::SaveRequest{.name = std::move(*name), .mime = std::move(mime), .data_base64 = std::move(*data)},
                  [reply = std::make_shared<platform::Reply>(std::move(invoke.reply))](auto result) {
                    if (result) {
                      reply->ok(*result);
                    } else {
                      reply->error(result.error());
                    }
                  });
}

}  // namespace

bool handle_command(platform::Invoke& invoke) {
  const std::string& command = invoke.command;
  if (command == "exit_app") {
    invoke.reply.ok(nullptr);
    invoke.app.exit(0, "the page's exit_app");
  } else if (command == "save_file") {
    save_file_command(invoke);
  } else if (command == "app_identity") {
    invoke.reply.ok_ordered(view::identity::app_identity());
  } else if (command == "companion_info") {
    invoke.reply.ok_ordered(view::companion_info(invoke.app));
  } else if (command == "start_companion_surface") {
    shell_core::spawn(
        shell_core::Runtime::global().executor(),
        [app = invoke.app, reply = std::move(invoke.reply)]() mutable -> boost::asio::awaitable<void> {
          auto url = co_await view::start_companion_surface(app);
          if (url) {
            reply.ok(*url);
          } else {
            reply.error(view::failure_for_page(app, url.error()));
          }
        },
        "quillmore_view::companion", "start_companion_surface");
  } else {
    return false;
  }
  return true;
}

platform::Builder build_app() {
  platform::Builder builder;
  builder.plugin(platform::single_instance_plugin(
      [](platform::AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main(app); }));
  builder.plugin(view::init_with_companion(companion_manifest_text()));
  builder.plugin(platform::dialog_plugin());
  builder.plugin(
      platform::Plugin{.name = "file_save", .setup = nullptr, .on_event = nullptr, .single_instance = false});
  builder.invoke_handler(handle_command);
  builder.navigation_policy(shown_in_window);
  return builder;
}

}  // namespace quillmore::desktop
