#pragma once
// The window shell: a GTK application whose windows each hold one WebKit web view. It
// serves the compiled-in pages from its own URI scheme, gives those pages (and only them)
// a small JavaScript API for commands and events, keeps a registry of typed state, and runs
// plugins: a setup step each, in registration order, and an event hook.
//
// A window's context menu offers WebKit's items less those that do nothing in it: no new
// windows, no downloads, no inspector without the web view's developer extras.
//
// Everything GTK and WebKit lives behind this header. The GTK main loop is the only thread
// that touches windows; every call here may come from any thread and is posted to it.
//
// The page API, injected into the top frame of our own pages only:
//   window.__QUILLMORE__.invoke(command, args)  -> Promise of the JSON result; rejects with the error text
//   window.__QUILLMORE__.listen(event, handler) -> function that removes the listener; handler(payload)
// An invocation is a POST of {"command", "args"} to quillmore://localhost/__invoke with the run's
// token in a header that only the page API knows; the answer is the result's JSON (status 200) or
// the error's text. Any other page or frame, which can POST there too, is refused. Events reach
// the page as scripts run in its top frame. Neither way builds a JavaScript VM in this process.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quillmore::platform {

// Our own pages live under this scheme and host: "quillmore://localhost/index.html".
inline constexpr std::string_view ASSET_SCHEME = "quillmore";
inline constexpr std::string_view ASSET_ORIGIN = "quillmore://localhost";
// `path` begins with "/".
std::string asset_url(std::string_view path);

// One compiled-in file, stored gzip-compressed; served decompressed with its media type.
struct Asset {
  std::string mime;
  std::span<const unsigned char> gzip_bytes;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // what the window loads first, usually asset_url("/index.html")
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  // Our own page shown instead of `url` once the web process has ended too often (see
  // WebProcessRecovery); it may invoke "reload_window". Empty: the window is left empty then.
  std::string error_url{};
};

// How a window whose web process ends under it (a crash, its memory limit, a kill) is brought
// back: its first page (its error page, when that was showing) is loaded again in a new process
// after a wait, at most `reloads` times within `period`; the first wait within the period is
// `backoff`, each next one twice the one before. The end after those shows the window's error
// page instead, and its "Reload" (the command "reload_window") starts the count afresh. A window
// whose process ended twice before its first page had ever finished loading runs its next ones
// without hardware acceleration.
struct WebProcessRecovery {
  std::size_t reloads = 3;
  std::chrono::milliseconds period{60'000};
  std::chrono::milliseconds backoff{500};
};

// Where the web engine keeps what pages store (local storage, databases: `data`) and what it
// caches (`cache`, its HSTS list among it). The engine makes its folders and files as the umask
// says, readable by every user; so before it starts, each of these is made with mode 0700
// (missing parents too), or loses the group's and others' permissions when it is there already.
// `former_data` and `former_cache` name where an earlier version kept them: each moves to its
// new place once, while nothing is there yet. `data` or `cache` empty: the engine's defaults
// (folders named for the program below the XDG data and cache folders, as the engine makes them).
struct WebEngineFolders {
  std::filesystem::path data{};
  std::filesystem::path cache{};
  std::filesystem::path former_data{};
  std::filesystem::path former_cache{};
};

struct AppConfig {
  std::string product_name;
  std::string version;
  // The GApplication id, "app.quillmore.manager.desktop". It is the program name GTK gives the
  // windows too: their Wayland app id and X11 window class, by which docks and task switchers
  // find the launcher entry named for it.
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::span<const unsigned char> icon_png;  // the windows' icon; empty for none
  // Page console messages on standard output; for tests and development.
  bool console_to_stdout = false;
  WebProcessRecovery web_process_recovery{};
  WebEngineFolders web_engine_folders{};
};

// What the event loop runs with: the configuration and the assets by path ("/index.html").
struct Context {
  AppConfig config;
  std::map<std::string, Asset, std::less<>> assets;
};

namespace detail {
struct Shared;
struct Access;
}  // namespace detail

class AppHandle;

// A window of the running application, by label. Requests made off the GTK thread are
// posted to it and answer success once posted; on the GTK thread they answer what happened.
class Window {
 public:
  Window(std::shared_ptr<detail::Shared> shared, std::string label);
  const std::string& label() const { return label_; }

  std::expected<void, std::string> show();
  std::expected<void, std::string> unminimize();
  std::expected<void, std::string> set_focus();
  std::expected<void, std::string> navigate(std::string url);
  // Runs `script` in the top frame; `done` gets the result as JSON text or the exception's
  // message, on the GTK thread. With a `done`, the engine builds a JavaScript VM in this process
  // to hold the result (some 3 MiB, for as long as the process lives): for tests and development
  // hooks. Without one, the script runs for its effects alone and nothing is built here.
  void eval(std::string script, std::function<void(std::expected<std::string, std::string>)> done);
  // Runs `script` at the end of every document loaded from now on, in every frame, whatever its
  // origin. For development hooks only: the shipped program never calls it.
  void add_frame_script(std::string script);

 private:
  std::shared_ptr<detail::Shared> shared_;
  std::string label_;
};

// The answer to one page invocation. Thread-safe and movable to a task; the page gets the
// answer on the GTK thread. Dropped without an answer, it rejects the invocation.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  void ok(nlohmann::json value);
  // The value with its members in their insertion order.
  void ok_ordered(const nlohmann::ordered_json& value);
  void error(std::string message);
  void operator()(std::expected<nlohmann::json, std::string> result);

 private:
  std::shared_ptr<State> state_;
};

// A running application: handed to plugins, commands and callbacks. Copies share it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Shared> shared);

  // Typed state: registered once, looked up by type. A second registration of one type is
  // refused (false). A lookup of a type never registered is a programming error and aborts.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return put_state(typeid(T), std::move(value));
  }
  template <typename T>
  T& state() const {
    return *static_cast<T*>(get_state(typeid(T), true).get());
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T), false));
  }

  std::optional<Window> get_window(std::string_view label) const;
  // Delivers `payload` to every listener of `event` in our own pages.
  void emit(const std::string& event, const nlohmann::json& payload) const;
  // Ends the event loop; the run answers `code`. When the loop is not running, the exit
  // hooks run here and the process ends with `code`. The first request decides: its `reason`
  // is what the log's stop line gives ("stopping — {reason}").
  void exit(int code, std::string reason = "the application asked to exit") const;
  // Runs `job` on the GTK thread (at once when called there).
  void post(std::function<void()> job) const;
  bool on_gtk_thread() const;

  const AppConfig& config() const;
  // The path resolver.
  std::optional<std::filesystem::path> resource_dir() const;
  std::optional<std::filesystem::path> app_data_dir() const;
  std::optional<std::filesystem::path> download_dir() const;

 private:
  friend struct detail::Access;
  bool put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_state(std::type_index type, bool required) const;

  std::shared_ptr<detail::Shared> shared_;
};

struct RunEvent {
  enum class Kind {
    page_loaded,      // a window finished loading `url`
    second_instance,  // another launch of the same identifier; `args` and `cwd` are its own
    exit,             // the event loop has ended, and the log has said why; the last event
  };
  Kind kind;
  std::string label;
  std::string url;
  std::vector<std::string> args;
  std::string cwd;
};

struct Plugin {
  std::string name;
  // Runs once on the GTK thread before the windows are created; a failure aborts the start.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::function<void(AppHandle&, const RunEvent&)> on_event;
  // Run as the only instance of the identifier: later launches end at once and reach this
  // process as a second_instance event.
  bool single_instance = false;
};

// The single-instance plugin: `callback` runs in the first instance, on the GTK thread,
// with the arguments and working directory of each later launch.
Plugin single_instance_plugin(
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> callback);

// The save dialog: a file name to propose, filters and a first folder.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct SaveDialogOptions {
  std::string file_name;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;
};
// The chosen path, none when the user dismissed the dialog, or the failure's text.
using SaveDialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
// Gets the answer to one save dialog: called once, on any thread.
using SaveDialogDone = std::function<void(SaveDialogAnswer)>;

// Registered state through which the save dialog is reached. `save` may be called from any
// thread and returns at once; `done` gets the answer when the user gives it, so no thread
// waits for the user.
struct Dialogs {
  std::function<void(AppHandle&, const SaveDialogOptions&, SaveDialogDone)> save;
};

// The dialog plugin: registers Dialogs with the native GTK file chooser.
Plugin dialog_plugin();

// One page invocation. `args` is the JSON object the page passed.
struct Invoke {
  std::string command;
  nlohmann::json args;
  AppHandle app;
  Reply reply;
};
// Answers false for a command it does not know; the shell then answers its own command
// "reload_window" (loads the window's first page again, its web process's ends counted afresh)
// and rejects any other.
using CommandHandler = std::function<bool(Invoke&)>;

// Whether a window may load a page of `origin` ("http://127.0.0.1:4242": scheme, host and the
// port when the address names one) in any of its frames, the top one included. Asked on the
// GTK thread for every navigation and every new window a page asks for, redirects included.
// Our own pages (ASSET_ORIGIN), about:blank and about:srcdoc are always allowed; addresses
// without an origin (data:, blob:, …) never are. A refused http or https address opens in the
// user's default browser instead.
using NavigationPolicy = std::function<bool(AppHandle&, std::string_view origin)>;

// Why a run did not start, or ended without an exit status of its own.
struct RunError {
  enum class Kind {
    no_display,    // GTK could open no display: neither X11 (DISPLAY) nor Wayland (WAYLAND_DISPLAY)
    registration,  // the identifier is not valid, or could not be registered on the session bus
    setup,         // a plugin's setup step failed
  };
  Kind kind;
  std::string message;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  // Without one, the windows' frames may load anything.
  Builder& navigation_policy(NavigationPolicy policy);

  // Runs the event loop on the calling thread (the process's main thread) until the
  // application exits, and answers the exit status. Fails when GTK cannot open a display, the
  // application cannot register its identifier, or a plugin's setup fails.
  //
  // The run stops when its last window is closed, on exit(), on SIGTERM, SIGINT or SIGHUP (each
  // as exit(0) with the signal's name; one the process was started with ignored stays
  // ignored), and on the application's action "quit", whose accelerator is Ctrl+Q (the only
  // one: every other key goes to the page). Every stop logs one line at INFO, "stopping —
  // {reason}", before the exit event. Once the loop has ended, a second signal ends the
  // process at once, as it would end any program.
  //
  // When the identifier is registered already, the run hands this launch over to the instance
  // that holds it (its arguments, and the Wayland activation token of XDG_ACTIVATION_TOKEN, or
  // the X11 startup id of DESKTOP_STARTUP_ID) and answers 0: that instance gets a
  // second_instance event, and a window it presents then comes forward with the token.
  std::expected<int, RunError> run(Context context, int argc = 0, char** argv = nullptr);

 private:
  std::vector<Plugin> plugins_;
  CommandHandler handler_;
  NavigationPolicy navigation_policy_;
};

}  // namespace quillmore::platform
