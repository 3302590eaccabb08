#pragma once
// The companion surface: the running companion behind its local proxy, found again while it
// answers and started afresh when it does not; the events it prints after its announce, among
// them the hand-off to a remote Manager server; and its end when the application closes.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/window_shell.hpp"
#include "view/companion_process.hpp"

namespace quillmore::view {

struct CompanionSurface {
  std::unique_ptr<CompanionChild> child;
  std::optional<std::string> proxy_url;                         // "http://127.0.0.1:{port}"
  std::optional<std::pair<std::string, std::string>> endpoint;  // base address "host:port", token
  std::optional<std::pair<std::string, std::string>> handoff;   // proxy URL, remote host
};

struct CompanionState {
  std::mutex mutex;  // held for one lookup or update, never across a wait
  CompanionSurface surface;
};

// Whether the companion at the base address "host:port" answers "GET /api/status" with a
// 2xx status within 1.5 seconds (with "Authorization: Bearer {token}" unless the token is empty).
boost::asio::awaitable<bool> surface_alive(std::string base, std::string token);

// The URL of the local proxy in front of a running companion: the running one when it still
// answers, otherwise a fresh companion behind a fresh proxy. Fails with a text for the page.
boost::asio::awaitable<std::expected<std::string, std::string>> start_companion_surface(platform::AppHandle app);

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

// Tells the companion that the application closes (2-second time-outs, failures ignored),
// kills it and clears the surface.
void shutdown(CompanionState& state);

}  // namespace quillmore::view
