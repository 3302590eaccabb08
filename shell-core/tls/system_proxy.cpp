#include "shell-core/tls/system_proxy.hpp"

#include <fmt/core.h>
#include <gio/gio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "shell-core/base/async_queue.hpp"
#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/base/log.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

constexpr std::string_view TARGET = "quillmore_shell_core::system_proxy";

using Answer = std::expected<std::vector<std::string>, std::string>;

// The GLib main context on which the resolver is asked, run by a thread of its own for the rest
// of the process: no runtime thread may block on it, the runtime's threads run no GLib loop, and
// the window's loop is not there in every program. Started on first use, never stopped.
GMainContext* lookup_context() {
  static GMainContext* const context = [] {
    GMainContext* made = g_main_context_new();
    std::thread([made] {
      g_main_context_push_thread_default(made);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return made;
  }();
  return context;
}

// One look-up on its way: what to ask, how to give up, where the answer goes.
struct Lookup {
  std::string uri;
  GObjectPtr<GCancellable> cancellable;
  std::shared_ptr<AsyncQueue<Answer>> answer;
};

// The look-ups handed to the GLib thread, oldest first, one per invocation of look_up. They
// pass through a lock of ours, not as the invocation's data: GLib's own locks are invisible to
// the thread sanitizer, which would otherwise see the look-up (and whatever the asking thread
// did before, such as setting the environment the resolver reads) cross threads unordered.
struct Handover {
  std::mutex mutex;
  std::deque<std::unique_ptr<Lookup>> lookups;
};

Handover& handover() {
  static Handover waiting;
  return waiting;
}

// Runs one look-up on the GLib thread, in the order asked: the resolver answers in microseconds
// from the environment or the desktop's settings; a slow answer (a PAC file) holds the ones
// behind it, each of which gives up at its own limit. (The resolver's asynchronous call would
// have GIO start a worker thread for each one asked meanwhile.) A look-up whose waiter gave up
// is skipped.
gboolean look_up(gpointer /*unused*/) {
  std::unique_ptr<Lookup> lookup;
  {
    std::lock_guard lock(handover().mutex);
    lookup = std::move(handover().lookups.front());
    handover().lookups.pop_front();
  }
  if (g_cancellable_is_cancelled(lookup->cancellable.get())) return G_SOURCE_REMOVE;
  // The default resolver is made on this thread, so that settings it watches tell it here.
  GErrorPtr error;
  gchar** uris = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), lookup->uri.c_str(), lookup->cancellable.get(),
                                         out(error));
  if (uris == nullptr) {
    lookup->answer->push(std::unexpected(std::string(error ? error->message : "no answer")));
    return G_SOURCE_REMOVE;
  }
  std::vector<std::string> answer;
  for (gchar** uri = uris; *uri != nullptr; ++uri) answer.emplace_back(*uri);
  g_strfreev(uris);
  lookup->answer->push(std::move(answer));
  return G_SOURCE_REMOVE;
}

// Each proxy the desktop passes by is named once in the log, however often it is met.
void say_passed_by(const std::string& uri_shown, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(uri_shown).second) return;
  }
  log::warn(TARGET, "system proxy: {} — {}; connecting directly", uri_shown, why);
}

}  // namespace

std::expected<ProxyRoute, std::string> read_proxy_uri(std::string_view uri) {
  auto parsed = urls::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("not a proxy address ({})", parsed.error().message()));
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "direct") return ProxyRoute{};
  ProxyRoute route;
  if (scheme == "http") {
    route.kind = ProxyRoute::Kind::http;
    route.port = 80;
  } else if (scheme == "https") {
    route.kind = ProxyRoute::Kind::https;
    route.port = 443;
  } else {
    return std::unexpected(fmt::format("a {} proxy, which the desktop does not speak", scheme));
  }
  route.host = parsed->host_address();
  if (route.host.empty()) return std::unexpected(std::string("a proxy address without a host"));
  if (parsed->has_port()) {
    std::string_view digits = parsed->port();
    unsigned port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::unexpected(std::string("a proxy address with a port that is none"));
    }
    route.port = static_cast<std::uint16_t>(port);
  }
  if (parsed->has_userinfo()) {
    route.credentials = parsed->user() + ":" + parsed->password();
  }
  bool bracketed = route.host.find(':') != std::string::npos;
  route.shown =
      fmt::format("{}://{}{}{}:{}", scheme, bracketed ? "[" : "", route.host, bracketed ? "]" : "", route.port);
  return route;
}

asio::awaitable<std::expected<std::vector<ProxyRoute>, std::string>> system_proxy_routes(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Every connection the desktop makes to a remote server is TLS: the proxy for https addresses.
  bool bracketed = host.find(':') != std::string::npos;
  auto lookup = std::make_unique<Lookup>(Lookup{
      .uri = fmt::format("https://{}{}{}:{}", bracketed ? "[" : "", host, bracketed ? "]" : "", port),
      .cancellable = GObjectPtr<GCancellable>(g_cancellable_new()),
      .answer = std::make_shared<AsyncQueue<Answer>>(executor),
  });
  GObjectPtr<GCancellable> cancellable(G_CANCELLABLE(g_object_ref(lookup->cancellable.get())));
  auto answer = lookup->answer;
  // The look-up belongs to the GLib thread from here on.
  {
    std::lock_guard lock(handover().mutex);
    handover().lookups.push_back(std::move(lookup));
  }
  g_main_context_invoke(lookup_context(), &look_up, nullptr);

  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto receiving = answer->async_receive(asio::use_awaitable);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(receiving) || std::move(waiting);
  auto first = co_await std::move(either);
  if (first.index() == 1 || !std::get<0>(first)) {
    g_cancellable_cancel(cancellable.get());
    co_return std::unexpected(fmt::format("the system's proxy settings gave no answer within {:g} s",
                                          std::chrono::duration<double>(limit).count()));
  }
  Answer uris = std::move(*std::get<0>(first));
  if (!uris) co_return std::unexpected(fmt::format("the system's proxy settings: {}", uris.error()));

  std::vector<ProxyRoute> routes;
  for (const auto& uri : *uris) {
    auto route = read_proxy_uri(uri);
    if (!route) {
      // The address as the log may show it: without its user information.
      auto parsed = urls::parse_uri(uri);
      std::string shown = parsed ? fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host_and_port())
                                 : std::string("an unreadable proxy address");
      say_passed_by(shown, route.error());
      route = ProxyRoute{};
    }
    // A direct route once is enough: one that follows another direct one tells nothing new.
    if (route->kind == ProxyRoute::Kind::direct &&
        std::ranges::any_of(routes, [](const auto& r) { return r.kind == ProxyRoute::Kind::direct; })) {
      continue;
    }
    routes.push_back(std::move(*route));
  }
  if (routes.empty()) routes.emplace_back();
  co_return routes;
}

}  // namespace quillmore::shell_core
