#include "view/view_plugin.hpp"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "view/companion/surface.hpp"
#include "view/file_log.hpp"
#include "view/identity/identity.hpp"
#include "view/routing_state.hpp"
#include "view/stores/manager_cache.hpp"
#include "view/stores/store_io.hpp"
#include "view/stores/trust_store.hpp"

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

        // 3. The machine identity; without it the device cannot pair, but everything else works.
        if (auto identity = identity::init(); !identity) {
          log::error("quillmore_view", "identity init failed (manager pairing will not work): {}", identity.error());
        }

        // 4. The trusted servers, each with a pinned client whose jar carries its stored session.
        auto routing = std::make_shared<AppState>();
        routing->trust_store = trust_store::load();
        auto executor = shell_core::Runtime::global().executor();
        std::vector<std::pair<std::string, std::shared_ptr<shell_core::CookieJar>>> jars;
        for (const auto& [id, server] : routing->trust_store.servers) {
          auto client =
              shell_core::create_pinned_client(executor, server.last_address, std::nullopt, server.fingerprint);
          if (!client) continue;
          routing->jars.insert_or_assign(server.last_address, client->second);
          jars.emplace_back(server.last_address, client->second);
        }
        app.manage(routing);
        // The stored sessions come from the keyring, which takes as long as it likes (a locked
        // one asks the user, a stalled one answers never): the window does not wait for them.
        boost::asio::post(shell_core::Runtime::global().blocking(), [jars = std::move(jars)] {
          for (const auto& [address, jar] : jars) {
            if (auto cookie = load_session_cookie(address))
              (void)shell_core::preset_session_cookie(*jar, address, *cookie);
          }
        });

        // 5. The known managers.
        auto managers = std::make_shared<ManagerCacheState>();
        managers->cache = manager_cache::load();
        app.manage(managers);

        // 6. An empty companion surface.
        app.manage(std::make_shared<CompanionState>());

        // 7. The companion, started now so that it comes up with the window and the web engine;
        //    the page's first start_companion_surface call takes this start over.
        if (manifest) start_companion_surface_early(app);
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
