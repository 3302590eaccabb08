#pragma once
// What the window shell's units share: the running application's state behind every
// AppHandle and Window (detail::Shared), the GTK thread's helpers, and each unit's entry points
// (the application, its windows, the page API, the asset scheme, the save dialog, …).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/window_shell.hpp"
#include "shell-core/base/glib_ptr.hpp"

namespace quillmore::platform::detail {

struct WindowData;

struct WindowEntry {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowData* data = nullptr;
};

// One save dialog asked for (save_dialog.cpp).
struct SaveCall;

struct Shared : std::enable_shared_from_this<Shared> {
  Context context;
  std::vector<Plugin> plugins;
  CommandHandler handler;
  // Known only to the page API injected into our own top-level pages; every invocation
  // must carry it.
  std::string token;
  std::thread::id gtk_thread;
  std::atomic<bool> running{false};
  // Empty: every address is allowed.
  NavigationPolicy navigation_policy;

  // GTK thread only.
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
  // Why the run stops, for the line the log gets: the first request to stop, or the close of the
  // last window; none when the loop ended otherwise.
  std::optional<std::string> stop_reason;
  std::optional<std::string> setup_failure;
  shell_core::GObjectPtr<GtkApplication> gapp;
  shell_core::GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, WindowEntry, std::less<>> windows;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  // The save dialogs asked for and not answered yet: the only owners of their calls, so a
  // call dropped here answers. Closed once the event loop has ended.
  std::mutex saves_mutex;
  std::vector<std::shared_ptr<SaveCall>> saves;
  bool saves_closed = false;
};

struct Access {
  static std::shared_ptr<Shared> shared(const AppHandle& app) { return app.shared_; }
};

// A window's web processes that ended, for bringing it back (web_process_recovery.cpp).
struct WebProcessEnds {
  // When each reload within the recovery period was decided, oldest first.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  int before_first_load = 0;
  bool first_page_loaded = false;
  bool showing_error_page = false;
  guint pending_reload = 0;  // the GLib source of the reload waiting out its back-off
};

// What a window's signals are connected with; lives as long as the window.
struct WindowData {
  Shared* shared;
  std::string label;
  std::string url;        // the page the window opened with
  std::string error_url;  // WindowConfig::error_url
  WebProcessEnds ends{};  // GTK thread only
};

// Runs `job` on the GTK thread, from its main loop.
void post_to_gtk(std::move_only_function<void()> job);

inline bool is_gtk_thread(const Shared& shared) { return std::this_thread::get_id() == shared.gtk_thread; }

// Hands `event` to every plugin's event hook, in registration order (application.cpp).
void deliver(Shared& shared, const RunEvent& event);
// Logs the stop line, "stopping — {reason}", then delivers the exit event (application.cpp).
void deliver_exit(Shared& shared);

// Makes the window `config` describes, its web view and everything that watches it, and loads
// its first page (window.cpp).
void create_window(Shared& shared, const WindowConfig& config);

// Gives the content manager of `window`'s web view the page API: the script, injected into our
// own top-level pages (page_api.cpp).
void add_page_api(WebKitUserContentManager* content, WindowData& window);

// Where the page API's invocations go: a POST of {"command", "args"} to this path of our scheme.
inline constexpr std::string_view INVOKE_PATH = "/__invoke";
// Answers one request for INVOKE_PATH: the invocation, when it comes from our own top-level page
// with the run's token, else its refusal (page_api.cpp).
void answer_invocation(Shared& shared, WebKitURISchemeRequest* request);

// Brings the window back when its web process ends, and answers "reload_window" from its page
// (web_process_recovery.cpp). `forget_web_process_ends` runs as the window goes away.
void watch_web_process(WebKitWebView* view, WindowData& window);
void forget_web_process_ends(WindowData& window);
// The shell's own commands; false for any other (web_process_recovery.cpp).
bool run_shell_command(WindowData& window, Invoke& invoke);

// Holds the window's frames to shared.navigation_policy (navigation_policy.cpp).
void watch_navigation(WebKitWebView* view, WindowData& window);

// Keeps the window's context menu to the items that work in it (context_menu.cpp).
void trim_context_menu(WebKitWebView* view);

// Serves the compiled-in assets (shared.context.assets) under ASSET_SCHEME in
// shared.web_context, a secure and CORS-enabled scheme (asset_scheme.cpp).
void serve_assets(Shared& shared);

// Once the event loop has ended: the save dialogs still open, or asked for and never shown,
// answer now, and later ones answer as they are asked for (save_dialog.cpp).
void close_save_dialogs(Shared& shared);

// The application object: a GtkApplication that also hands the running instance a later
// launch's Wayland activation token (launch_activation.cpp).
GtkApplication* new_application(const std::string& identifier, GApplicationFlags flags);
// In the running instance, for a later launch's command line: the next window presented comes
// forward with that launch's activation token, when it brought one (launch_activation.cpp).
void adopt_activation_token(GApplicationCommandLine* command_line);

// A stop signal watched on the main loop (stop_requests.cpp).
struct StopSignal {
  int number;
  guint source;
};
// SIGTERM, SIGINT and SIGHUP end the run as exit(0) does, each named in the stop line; those the
// program was started with ignored stay ignored. forget_stop_signals, once the loop has ended,
// leaves them at their default action again.
std::vector<StopSignal> watch_stop_signals(Shared& shared);
void forget_stop_signals(const std::vector<StopSignal>& watched);
// The application's action "quit", with Ctrl+Q as its accelerator (stop_requests.cpp).
void add_quit_action(Shared& shared);

// The web engine's context, its folders prepared as `folders` says: the former ones moved once,
// each made or narrowed to mode 0700, what was done logged (web_engine_folders.cpp).
shell_core::GObjectPtr<WebKitWebContext> make_web_context(const WebEngineFolders& folders);

// The engine's proxy settings: the application's loopback addresses always direct, whatever the
// environment says; the rest as the system's settings say (web_engine_proxy.cpp).
void keep_loopback_direct(WebKitWebContext* context);

}  // namespace quillmore::platform::detail
