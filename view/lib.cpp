#include "view/lib.hpp"

#include "shell-core/log.hpp"
#include "view/logging.hpp"
#include "view/server_proxy.hpp"
#include "view/store_io.hpp"

namespace quillmore::view {

namespace log = shell_core::log;

std::string app_name(std::string_view identifier) {
  auto dot = identifier.rfind('.');
  return std::string(dot == std::string_view::npos ? identifier : identifier.substr(dot + 1));
}

platform::Plugin init_with_companion(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) log::panic("invalid compiled-in companion.json");
  auto manifest = parse_manifest(*value);
  if (!manifest) log::panic("invalid compiled-in companion.json");
  return init_inner(std::move(*manifest));
}

platform::Plugin init_inner(std::optional<Manifest> manifest) {
  return platform::Plugin{
      .name = std::string(PLUGIN_NAME),
      .setup = [manifest = std::move(manifest)](platform::AppHandle& app) -> std::expected<void, std::string> {
        // 1. The file log and the fatal-failure hook first: from here on everything is logged.
        std::string name = app_name(app.config().identifier);
        init_with_dir(name, log_dir());
        install_panic_hook();

        // 2. The compiled-in companion manifest.
        app.manage(std::make_shared<RegisteredManifest>(RegisteredManifest{manifest}));

        // 3. TLS provider: the process-wide default is installed here once the companion
        //    surface needs one.
        // 4. Machine identity: on failure log at error level, target "quillmore_view",
        //    "identity init failed (manager pairing will not work): {}", and go on.
        // 5. Trust store: one pinned client per trusted server, then register AppState.
        app.manage(std::make_shared<AppState>());
        // 6. Known managers: load the cache with load_json_or_quarantine, register ManagerCacheState.
        // 7. An empty companion surface.
        app.manage(std::make_shared<CompanionState>());
        return {};
      },
      .on_event =
          [](platform::AppHandle& app, const platform::RunEvent& event) {
            if (event.kind != platform::RunEvent::Kind::exit) return;
            if (auto companion = app.try_state<CompanionState>()) shutdown(*companion);
          },
      .single_instance = false,
  };
}

}  // namespace quillmore::view
