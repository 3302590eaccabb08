#pragma once
// The companion surface: the running companion behind its local proxy, found again while it
// answers and started afresh when it does not, and started early, while the window comes up,
// for the page's first request; the events it prints after its announce, among them the
// hand-off to a remote Manager server; and its end when the application closes.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/window_shell.hpp"
#include "view/companion/process.hpp"

namespace quillmore::view {

struct CompanionSurface {
  std::unique_ptr<CompanionChild> child;
  std::optional<std::string> proxy_url;                         // "http://127.0.0.1:{port}"
  std::optional<std::pair<std::string, std::string>> endpoint;  // base address "host:port", token
  std::optional<std::pair<std::string, std::string>> handoff;   // proxy URL, remote host
};

// A start made before the page asked for one (start_companion_surface_early).
struct EarlyStart;

struct CompanionState {
  std::mutex mutex;  // held for one lookup or update, never across a wait
  CompanionSurface surface;
  // The early start, until a start_companion_surface call takes it over.
  std::shared_ptr<EarlyStart> early_start;
  // Set by shutdown: a start that ends after it kills its companion instead of recording it.
  bool closed = false;
};

// Whether the companion at the base address "host:port" answers "GET /api/status" with a
// 2xx status within 1.5 seconds (with "Authorization: Bearer {token}" unless the token is empty).
boost::asio::awaitable<bool> surface_alive(std::string base, std::string token);

// The URL of the local proxy in front of a running companion: the running one when it still
// answers, otherwise a fresh companion behind a fresh proxy. A failure is logged (at WARN, with
// what the companion said last) and answered with its kind and text. The first call after
// start_companion_surface_early answers with that start's result, waiting for it when it has
// not finished.
boost::asio::awaitable<std::expected<std::string, StartFailure>> start_companion_surface(platform::AppHandle app);

// What a failed start means for the user and what to do about it, in a sentence or two of their
// own words: the companion named as the manifest names it, and, when it is not installed, the
// places it was looked for.
std::string failure_sentence(const platform::AppHandle& app, const StartFailure& failure);
// The command's error text: that sentence, a blank line, and the failure's own text. A page that
// shows errors as they come shows both; the boot page keeps what follows the first blank line
// behind "Details".
std::string failure_for_page(const platform::AppHandle& app, const StartFailure& failure);

// Starts the surface in the background now, so that the companion and its proxy come up while
// the window and the web engine do rather than after the page asks. Its URL, or its failure,
// is kept for the next start_companion_surface call. Called once, at start-up.
void start_companion_surface_early(platform::AppHandle app);

// One line of the companion's standard output after the announce. Unknown members are ignored.
struct HelperEvent {
  std::string event;
  std::string url;
  std::string fingerprint;
};
// None for a line that is not a JSON object with a text "event".
std::optional<HelperEvent> parse_helper_event(std::string_view line);

// Reads the companion's events in the background until its standard output closes: "route"
// is logged, "handoff" hands the user over to a remote server, anything else is logged as ignored.
void watch_helper_events(platform::AppHandle app, CompanionOutput output);
// Starts a pinned proxy in front of the server the event names and tells the page about it;
// failures are only logged.
void handle_handoff(const platform::AppHandle& app, const HelperEvent& event);

// Tells the companion that the application closes (2-second time-outs, failures ignored; its end
// from then on is expected, not logged), kills it and its process group, and clears the surface.
// A start still under way kills its companion when it ends.
void shutdown(CompanionState& state);

}  // namespace quillmore::view
