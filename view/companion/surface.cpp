#include "view/companion/surface.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "view/companion/manifest.hpp"
#include "view/identity/identity.hpp"
#include "view/proxy_hooks.hpp"
#include "view/routing_state.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "quillmore_view::companion";

}  // namespace

asio::awaitable<bool> surface_alive(std::string base, std::string token) {
  shell_core::HttpClientOptions options;
  options.request_timeout = std::chrono::milliseconds(1500);
  shell_core::HttpClient client(co_await asio::this_coro::executor, std::move(options));
  shell_core::HttpRequest request;
  request.url = fmt::format("http://{}/api/status", base);
  if (!token.empty()) request.headers.emplace_back("authorization", fmt::format("Bearer {}", token));
  auto response = co_await client.send(std::move(request));
  co_return response && response->status() >= 200 && response->status() <= 299;
}

namespace {

// Empties the surface and stops both proxies; the companion it held is killed.
void clear_surface(CompanionState& companion, AppState& routing) {
  std::unique_ptr<CompanionChild> child;
  std::vector<shell_core::ProxyAbortHandle> proxies;
  {
    std::lock_guard surface_lock(companion.mutex);
    CompanionSurface& surface = companion.surface;
    surface.proxy_url.reset();
    surface.endpoint.reset();
    surface.handoff.reset();
    child = std::move(surface.child);
    std::lock_guard proxies_lock(routing.proxies_mutex);
    for (const char* name : {"companion", "companion-handoff"}) {
      if (auto node = routing.proxies.extract(name)) proxies.push_back(std::move(node.mapped().abort_handle));
    }
  }
  if (child) (void)child->kill();
  for (auto& proxy : proxies) proxy.abort();
}

}  // namespace

using SurfaceResult = std::expected<std::string, StartFailure>;

// The early start's result, sent once by the start and received once by the call that takes
// it over; a channel because the two may run on different threads of the runtime.
struct EarlyStart {
  explicit EarlyStart(const asio::any_io_executor& executor) : result(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, SurfaceResult)> result;
};

namespace {

using Kind = StartFailure::Kind;

// Steps 1 to 12 of a start: reuse, or a new companion behind a new proxy.
asio::awaitable<SurfaceResult> start_surface_steps(platform::AppHandle app) {
  // 1. What to start.
  auto manifest = load_manifest(app);
  if (!manifest) co_return std::unexpected(StartFailure{Kind::no_manifest, "no companion bundled with this app"});
  auto& companion = app.state<CompanionState>();
  auto& routing = app.state<AppState>();

  // 2–3. Reuse the running companion while it answers; otherwise clear it away.
  std::optional<std::string> proxy_url;
  std::optional<std::pair<std::string, std::string>> endpoint;
  {
    std::lock_guard lock(companion.mutex);
    proxy_url = companion.surface.proxy_url;
    endpoint = companion.surface.endpoint;
  }
  if (proxy_url && endpoint) {
    if (co_await surface_alive(endpoint->first, endpoint->second)) co_return *proxy_url;
    clear_surface(companion, routing);
  }

  // 4–5. Find and start a new one.
  auto path = resolve_candidates(app, *manifest);
  if (!path) {
    co_return std::unexpected(
        StartFailure{Kind::not_found, fmt::format("no companion executable found for {} — reinstall it (tried: {})",
                                                  manifest->name, fmt::join(manifest->candidates(), ", "))});
  }
  auto spawned = co_await spawn_companion(*path, manifest->args);
  if (!spawned) co_return std::unexpected(spawned.error());

  // 6. Record the child; one recorded meanwhile by an overlapping call is killed, and so is
  //    this one when the application has closed meanwhile.
  std::unique_ptr<CompanionChild> replaced;
  bool closed = false;
  {
    std::lock_guard lock(companion.mutex);
    closed = companion.closed;
    if (closed) {
      replaced = std::move(spawned->child);
    } else {
      replaced = std::exchange(companion.surface.child, std::move(spawned->child));
    }
  }
  replaced.reset();
  if (closed) co_return std::unexpected(StartFailure{Kind::closing, "the application is closing"});

  // 7. Its events.
  const Announce& announce = spawned->announce;
  watch_helper_events(app, std::move(spawned->output));

  // 8–9. The proxy in front of it.
  std::string base = fmt::format("{}:{}", announce.host, announce.port);
  std::optional<std::string> token;
  if (!announce.token.empty()) token = announce.token;
  // No limit on an exchange: a long poll or a slow export is not a companion that died.
  shell_core::HttpClient client(shell_core::Runtime::global().executor(),
                                shell_core::HttpClientOptions{.request_timeout = std::nullopt});
  auto proxy = start_reverse_proxy(app, fmt::format("http://{}", base), std::move(token), std::nullopt,
                                   std::move(client), boot_page_url(), false);
  if (!proxy) co_return std::unexpected(StartFailure{Kind::proxy_failed, proxy.error()});

  // 10–12. Record and answer.
  {
    std::lock_guard lock(companion.mutex);
    companion.surface.proxy_url = proxy->url;
    companion.surface.endpoint = std::pair(base, announce.token);
  }
  insert_proxy(routing, "companion", *proxy);
  co_return proxy->url;
}

// A start, its failure logged. The companion's process logs its own failures, with what it said
// last (spawn_companion); the surface logs those before and after it.
asio::awaitable<SurfaceResult> start_surface(platform::AppHandle app) {
  auto starting = start_surface_steps(std::move(app));
  auto started = co_await std::move(starting);
  if (started) co_return started;
  switch (started.error().kind) {
    case Kind::closing:
      shell_core::log::info(TARGET, "companion start given up: {}", started.error().message);
      break;
    case Kind::no_manifest:
    case Kind::not_found:
    case Kind::proxy_failed:
      shell_core::log::warn(TARGET, "companion start failed: {}", started.error().message);
      break;
    case Kind::cannot_start:
    case Kind::announce_timeout:
    case Kind::exited_early:
    case Kind::bad_announce:
      break;
  }
  co_return started;
}

// "a", "a and b", "a, b and c"; "PATH" is named as the folders it lists.
std::string listed(const std::vector<std::string>& places) {
  std::string text;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) text += i + 1 == places.size() ? " and " : ", ";
    text += places[i] == "PATH" ? "the folders on PATH" : places[i];
  }
  return text;
}

}  // namespace

std::string failure_sentence(const platform::AppHandle& app, const StartFailure& failure) {
  auto manifest = load_manifest(app);
  const std::string& product = app.config().product_name;
  const std::string& name = manifest ? manifest->name : product;
  switch (failure.kind) {
    case Kind::no_manifest:
      return fmt::format("This copy of the {} is incomplete. Reinstall it.", product);
    case Kind::not_found: {
      std::string sentence = fmt::format("The {} is not installed. Install it and start the application again.", name);
      auto places = manifest ? places_looked(app.resource_dir(), *manifest) : std::vector<std::string>{};
      if (!places.empty()) sentence += fmt::format("\nLooked in {}.", listed(places));
      return sentence;
    }
    case Kind::cannot_start:
      return fmt::format("The {} is installed but could not be started. Reinstall it and try again.", name);
    case Kind::announce_timeout:
      return fmt::format("The {} took too long to start. Try again; if this keeps happening, reinstall it.", name);
    case Kind::exited_early:
      return fmt::format("The {} stopped while it was starting. Try again; if this keeps happening, reinstall it.",
                         name);
    case Kind::bad_announce:
      return fmt::format(
          "The installed {} does not work with this application. Install a matching version and "
          "try again.",
          name);
    case Kind::proxy_failed:
      return fmt::format("The application could not open its connection to the {}. Try again.", name);
    case Kind::closing:
      return "The application is closing.";
  }
  return failure.message;
}

std::string failure_for_page(const platform::AppHandle& app, const StartFailure& failure) {
  return fmt::format("{}\n\n{}", failure_sentence(app, failure), failure.message);
}

asio::awaitable<SurfaceResult> start_companion_surface(platform::AppHandle app) {
  std::shared_ptr<EarlyStart> early;
  if (auto companion = app.try_state<CompanionState>()) {
    std::lock_guard lock(companion->mutex);
    early = std::move(companion->early_start);
  }
  if (early) {
    auto received = early->result.async_receive(asio::use_awaitable);
    co_return co_await std::move(received);
  }
  auto started = start_surface(std::move(app));
  co_return co_await std::move(started);
}

void start_companion_surface_early(platform::AppHandle app) {
  auto executor = shell_core::Runtime::global().executor();
  auto early = std::make_shared<EarlyStart>(executor);
  {
    auto& companion = app.state<CompanionState>();
    std::lock_guard lock(companion.mutex);
    companion.early_start = early;
  }
  shell_core::spawn(
      executor,
      [app = std::move(app), early]() -> asio::awaitable<void> {
        auto started = start_surface(app);
        auto result = co_await std::move(started);
        // Room for one: the send never waits, whether or not anyone takes the result.
        early->result.try_send(boost::system::error_code{}, std::move(result));
      },
      TARGET, "early companion start");
}

namespace {

asio::awaitable<void> read_helper_events(platform::AppHandle app, CompanionOutput output) {
  for (;;) {
    auto line = co_await output.read_line();
    if (!line || !*line) co_return;
    auto event = parse_helper_event(**line);
    if (!event) continue;
    if (event->event == "route") {
      shell_core::log::info(TARGET, "companion route: {}", event->url);
    } else if (event->event == "handoff") {
      handle_handoff(app, *event);
    } else {
      shell_core::log::info(TARGET, "companion event {} ignored", shell_core::quoted(event->event));
    }
  }
}

}  // namespace

std::optional<HelperEvent> parse_helper_event(std::string_view line) {
  auto value = parse_strict_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto text = [&value](const char* member) -> std::optional<std::string> {
    auto it = value->find(member);
    if (it == value->end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto event = value->find("event");
  auto url = text("url");
  auto fingerprint = text("fingerprint");
  if (event == value->end() || !event->is_string() || !url || !fingerprint) return std::nullopt;
  return HelperEvent{
      .event = event->get<std::string>(), .url = std::move(*url), .fingerprint = std::move(*fingerprint)};
}

void watch_helper_events(platform::AppHandle app, CompanionOutput output) {
  shell_core::spawn(shell_core::Runtime::global().executor(), read_helper_events(std::move(app), std::move(output)),
                    TARGET, "companion event reader");
}

void handle_handoff(const platform::AppHandle& app, const HelperEvent& event) {
  // Only a server behind TLS pinned to its certificate: a plain "http://" hand-off would send
  // the machine's sign-in and the user's session in the clear.
  std::string_view host = event.url;
  if (!host.starts_with("https://")) {
    shell_core::log::warn(TARGET, "companion handoff: refused {} — not an https address",
                          shell_core::quoted(event.url));
    return;
  }
  host.remove_prefix(8);
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) {
    shell_core::log::warn(TARGET, "companion handoff: refused {} — not a server address (host and port)",
                          shell_core::quoted(event.url));
    return;
  }
  std::string remote(host);
  std::optional<std::string> fingerprint;
  if (!event.fingerprint.empty()) fingerprint = event.fingerprint;
  // Views of the process's identity, which lives for good: no copy of the key.
  std::optional<std::pair<std::string_view, std::string_view>> identity;
  if (const Identity* loaded = identity::get())
    identity = std::pair<std::string_view, std::string_view>(loaded->cert_pem, loaded->key_pem);

  auto client = shell_core::create_pinned_client_with_identity(shell_core::Runtime::global().executor(), remote,
                                                               std::nullopt, fingerprint, std::move(identity));
  if (!client) {
    shell_core::log::warn(TARGET, "companion handoff: pinned client: {}", client.error());
    return;
  }
  // Without a pin the WebSocket transport checks the server against the public roots: the
  // session cookie travels on that connection.
  bool verify_ca = !fingerprint;
  auto proxy =
      start_reverse_proxy(app, remote, std::nullopt, fingerprint, std::move(client->first), boot_page_url(), verify_ca);
  if (!proxy) {
    shell_core::log::warn(TARGET, "companion handoff: proxy: {}", proxy.error());
    return;
  }
  if (auto routing = app.try_state<AppState>()) insert_proxy(*routing, "companion-handoff", *proxy);
  if (auto companion = app.try_state<CompanionState>()) {
    std::lock_guard lock(companion->mutex);
    companion->surface.handoff = std::pair(proxy->url, remote);
  }
  // Members are serialised in name order, which is the order the page expects.
  app.emit("companion-handoff", nlohmann::json{{"upstream", remote}, {"url", proxy->url}});
}

void shutdown(CompanionState& state) {
  std::unique_ptr<CompanionChild> child;
  std::optional<std::pair<std::string, std::string>> endpoint;
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    CompanionSurface& surface = state.surface;
    child = std::move(surface.child);
    endpoint = std::move(surface.endpoint);
    surface.proxy_url.reset();
    surface.endpoint.reset();
    surface.handoff.reset();
  }
  // The closing request may wait seconds on the companion: it does not hold the lock.
  if (child) {
    // Told that the application closes, the companion may end before it is killed: no news.
    child->expect_exit();
    if (endpoint) send_app_closing(endpoint->first, endpoint->second);
    (void)child->kill();
  }
}

}  // namespace quillmore::view
