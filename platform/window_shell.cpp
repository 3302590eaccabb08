// The window shell's application: its windows and their handles, the app handle, plugins
// and the run loop. The page API, the asset scheme and the save dialog are units of their
// own beside this one, sharing window_shell_internal.hpp.

#include "platform/window_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "shell-core/glib_ptr.hpp"
#include "shell-core/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

namespace log = shell_core::log;

namespace {
// Names this unit as the source of its log lines.
constexpr std::string_view TARGET = "quillmore_platform::window_shell";
}  // namespace

// GLib carries only a pointer, so the job is moved to the heap, and the source's destroy function
// deletes it whether or not it ran. The job never runs inside this call, even when the caller is
// already on the GTK thread. The default priority puts it level with input events, where an
// ordinary idle source would wait behind them.
void detail::post_to_gtk(std::move_only_function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        // An idle source would otherwise be called again and again; removing it makes the job run
        // once and then triggers the delete.
        return G_SOURCE_REMOVE;
      },
      new std::move_only_function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

namespace {

using detail::is_gtk_thread;
using detail::post_to_gtk;
using detail::Shared;
using detail::WindowData;
using detail::WindowEntry;
using shell_core::GErrorPtr;
using shell_core::GlibPtr;
using shell_core::GObjectPtr;
using shell_core::GTextPtr;

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) log::panic("the system's random source failed");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  return text;
}

// Plugins hear the event one after another in the order they were registered, on the calling
// thread and before this returns. shared_from_this needs `shared` to be owned by a shared_ptr, as
// Builder::run sets it up.
void deliver(Shared& shared, const RunEvent& event) {
  AppHandle app(shared.shared_from_this());
  for (auto& plugin : shared.plugins) {
    if (plugin.on_event) plugin.on_event(app, event);
  }
}

// One line for every stop, so that a log tells a clean stop from a crash; then the exit event.
void deliver_exit(Shared& shared) {
  log::info(TARGET, "stopping — {}", shared.stop_reason.value_or("the event loop ended"));
  deliver(shared, RunEvent{RunEvent::Kind::exit, {}, {}, {}, {}});
}

}  // namespace

// ---- Window ----

namespace {

// GTK thread only, since the table has no lock. The entry is a copy of two borrowed pointers, good
// until the window is destroyed, so use it at once and don't keep it.
std::expected<WindowEntry, std::string> find_window(Shared& shared, std::string_view label) {
  auto it = shared.windows.find(label);
  if (it == shared.windows.end()) return std::unexpected(std::string("window \"") + std::string(label) + "\" is gone");
  return it->second;
}

// Runs `action` on the window now (GTK thread) or posts it.
std::expected<void, std::string> with_window(const std::shared_ptr<Shared>& shared, const std::string& label,
                                             std::function<void(WindowEntry)> action) {
  // On the GTK thread the action has run when this returns, and a missing window is reported to
  // the caller.
  if (is_gtk_thread(*shared)) {
    auto entry = find_window(*shared, label);
    if (!entry) return std::unexpected(entry.error());
    action(*entry);
    return {};
  }
  // From any other thread success only means that the request was queued: if the window is gone by
  // the time the job runs, the action is skipped silently. The job holds its own copies because
  // the caller's Window may no longer exist then.
  post_to_gtk([shared, label, action = std::move(action)] {
    if (auto entry = find_window(*shared, label)) action(*entry);
  });
  return {};
}

}  // namespace

Window::Window(std::shared_ptr<detail::Shared> shared, std::string label)
    : shared_(std::move(shared)), label_(std::move(label)) {}

std::expected<void, std::string> Window::show() {
  return with_window(shared_, label_, [](WindowEntry entry) { gtk_widget_show(GTK_WIDGET(entry.window)); });
}
std::expected<void, std::string> Window::unminimize() {
  return with_window(shared_, label_, [](WindowEntry entry) { gtk_window_deiconify(entry.window); });
}
std::expected<void, std::string> Window::set_focus() {
  return with_window(shared_, label_, [](WindowEntry entry) { gtk_window_present(entry.window); });
}
// The URL moves into the action, so it stays alive until a posted request gets its turn.
std::expected<void, std::string> Window::navigate(std::string url) {
  return with_window(shared_, label_,
                     [url = std::move(url)](WindowEntry entry) { webkit_web_view_load_uri(entry.view, url.c_str()); });
}

// `done` gets the script's result as JSON text, or an error, on the GTK thread. If the caller is
// on that thread and the window is gone, `done` runs before eval returns.
void Window::eval(std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  // Mutable because `done` is moved out when the script starts; the job can therefore run only
  // once.
  auto job = [shared = shared_, label = label_, script = std::move(script), done = std::move(done)]() mutable {
    auto entry = find_window(*shared, label);
    if (!entry) {
      done(std::unexpected(entry.error()));
      return;
    }
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap copy handed over as user data below, so it is freed on the early
          // return as well.
          std::unique_ptr<Done> answer(static_cast<Done*>(data));
          GErrorPtr error;
          GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, out(error)));
          if (!value) {
            std::string message = error ? error->message : "script failed";
            (*answer)(std::unexpected(message));
            return;
          }
          // JSON has no undefined, so a script without a result answers "null", as does a value
          // that can't be turned into JSON. A script ending in 1 + 1 answers "2"; one ending in a
          // text answers it with its quotes.
          std::string text = "null";
          if (!jsc_value_is_undefined(value.get())) {
            if (GTextPtr json{jsc_value_to_json(value.get(), 0)}) text = json.get();
          }
          (*answer)(std::move(text));
        },
        new Done(std::move(done)));
  };
  if (is_gtk_thread(*shared_)) {
    job();
  } else {
    post_to_gtk(std::move(job));
  }
}

// The script joins the view's content manager, so it takes effect in documents loaded from then
// on, in every frame, once each document has been parsed. A window that is already gone is passed
// over without an error.
void Window::add_frame_script(std::string script) {
  auto job = [shared = shared_, label = label_, script = std::move(script)] {
    auto entry = find_window(*shared, label);
    if (!entry) return;
    GlibPtr<WebKitUserScript, webkit_user_script_unref> user_script(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(entry->view), user_script.get());
  };
  if (is_gtk_thread(*shared_)) {
    job();
  } else {
    post_to_gtk(std::move(job));
  }
}

// ---- AppHandle ----

std::string asset_url(std::string_view path) { return std::string(ASSET_ORIGIN) + std::string(path); }

AppHandle::AppHandle(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

// One value per type, and the first one stays: emplace leaves an existing entry alone and this
// returns false.
bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type, bool required) const {
  {
    // The lock covers only the lookup and is released before the panic below. The returned
    // shared_ptr keeps the value alive without it.
    std::lock_guard lock(shared_->state_mutex);
    if (auto it = shared_->states.find(type); it != shared_->states.end()) return it->second;
  }
  if (required) log::panic(std::string("state not managed: ") + type.name());
  return nullptr;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The table is the GTK thread's; other threads get a handle whose requests find out later.
  if (is_gtk_thread(*shared_) && !shared_->windows.contains(label)) return std::nullopt;
  // The window table may not be read here, so the configured labels stand in for it: an unknown
  // label is refused at once, while a configured window that was already closed still gets a
  // handle.
  if (!is_gtk_thread(*shared_)) {
    bool known = false;
    for (const auto& window : shared_->context.config.windows) known = known || window.label == label;
    if (!known) return std::nullopt;
  }
  return Window(shared_, std::string(label));
}

void AppHandle::exit(int code, std::string reason) const {
  if (!shared_->running) {
    shared_->stop_reason = std::move(reason);
    deliver_exit(*shared_);
    std::fflush(nullptr);
    std::exit(code);
  }
  post([shared = shared_, code, reason = std::move(reason)]() mutable {
    // The first request decides the status and the reason.
    if (shared->exiting) return;
    shared->exiting = true;
    shared->exit_code = code;
    shared->stop_reason = std::move(reason);
    std::vector<GtkWindow*> windows;
    for (auto& [label, entry] : shared->windows) windows.push_back(entry.window);
    for (GtkWindow* window : windows) gtk_widget_destroy(GTK_WIDGET(window));
    g_application_quit(G_APPLICATION(shared->gapp.get()));
  });
}

// On the GTK thread the job is finished when this returns; from elsewhere it is only queued. Code
// that relies on either order has to know which thread it is on.
void AppHandle::post(std::function<void()> job) const {
  if (is_gtk_thread(*shared_)) {
    job();
  } else {
    post_to_gtk(std::move(job));
  }
}

bool AppHandle::on_gtk_thread() const { return is_gtk_thread(*shared_); }

const AppConfig& AppHandle::config() const { return shared_->context.config; }

std::optional<std::filesystem::path> AppHandle::resource_dir() const { return platform::resource_dir(); }
// Only puts the path together: with the identifier "org.example.app" it is the configuration
// directory followed by org.example.app. Without a configuration directory there is no result.
std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / shared_->context.config.identifier;
}
std::optional<std::filesystem::path> AppHandle::download_dir() const { return platform::download_dir(); }

// ---- plugins ----

Plugin single_instance_plugin(
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> callback) {
  // The `single_instance` flag does the real work: Builder::run reads it and lets a second launch
  // forward its command line to the first process. The callback then runs in that first process,
  // with the arguments and working directory of the second.
  return Plugin{
      .name = "single-instance",
      .setup = nullptr,
      .on_event =
          [callback = std::move(callback)](AppHandle& app, const RunEvent& event) {
            if (event.kind == RunEvent::Kind::second_instance) callback(app, event.args, event.cwd);
          },
      .single_instance = true,
  };
}

// ---- the application ----

namespace {

// Runs for each finished load of the view, so a navigation reports page_loaded again, with the
// address the view shows by then.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& window = *static_cast<WindowData*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  deliver(*window.shared, RunEvent{RunEvent::Kind::page_loaded, window.label, uri != nullptr ? uri : "", {}, {}});
}

// The icon is optional: empty or undecodable data leaves the window without it and stops nothing.
// The pixbuf belongs to the loader, and the window takes its own reference.
void set_icon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
}

void create_window(Shared& shared, const WindowConfig& config) {
  auto* data = new WindowData{
      .shared = &shared, .label = config.label, .url = config.url, .error_url = config.error_url, .ends = {}};
  GtkWidget* window = gtk_application_window_new(shared.gapp.get());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  set_icon(GTK_WINDOW(window), shared.context.config.icon_png);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  detail::add_page_api(content.get(), *data);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  if (shared.context.config.console_to_stdout) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  detail::watch_web_process(view, *data);
  detail::trim_context_menu(view);
  if (shared.navigation_policy) detail::watch_navigation(view, *data);
  // The minimum is the page's: GTK adds what a title bar and shadows drawn by the window itself
  // (Wayland) take, where geometry hints on the window would count them in.
  if (config.min_width > 0 || config.min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width > 0 ? config.min_width : -1,
                                config.min_height > 0 ? config.min_height : -1);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  shared.windows[config.label] = WindowEntry{.window = GTK_WINDOW(window), .view = view};
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
        auto* destroyed = static_cast<WindowData*>(user);
        detail::forget_web_process_ends(*destroyed);
        Shared& owner = *destroyed->shared;
        owner.windows.erase(destroyed->label);
        // The last window closed (by the user, its close button or the window manager) ends the run.
        if (owner.windows.empty() && !owner.exiting && !owner.stop_reason) {
          owner.stop_reason = "the window \"" + destroyed->label + "\" was closed";
        }
      }),
      data, [](gpointer user, GClosure*) { delete static_cast<WindowData*>(user); }, GConnectFlags{});
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, config.url.c_str());
}

void start(Shared& shared) {
  shared.started = true;
  AppHandle app(shared.shared_from_this());
  for (auto& plugin : shared.plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) {
      shared.setup_failure = "plugin " + plugin.name + ": " + done.error();
      shared.stop_reason = "the start failed: " + *shared.setup_failure;
      g_application_quit(G_APPLICATION(shared.gapp.get()));
      return;
    }
  }
  detail::add_quit_action(shared);
  // After the setup steps, so that the log that one of them opens tells what became of the
  // engine's folders; only in the instance that holds the identifier, which alone runs them.
  shared.web_context = detail::make_web_context(shared.context.config.web_engine_folders);
  detail::keep_loopback_direct(shared.web_context.get());
  detail::serve_assets(shared);
  for (const auto& window : shared.context.config.windows) create_window(shared, window);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  if (!shared.started) {
    start(shared);
    return 0;
  }
  detail::adopt_activation_token(command_line);
  RunEvent event{RunEvent::Kind::second_instance, {}, {}, {}, {}};
  GlibPtr<gchar*, g_strfreev> arguments(g_application_command_line_get_arguments(command_line, nullptr));
  for (gchar** argument = arguments.get(); argument != nullptr && *argument != nullptr; ++argument) {
    event.args.emplace_back(*argument);
  }
  if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) event.cwd = cwd;
  deliver(shared, event);
  return 0;
}

}  // namespace

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::navigation_policy(NavigationPolicy policy) {
  navigation_policy_ = std::move(policy);
  return *this;
}

std::expected<int, RunError> Builder::run(Context context, int argc, char** argv) {
  const std::string identifier = context.config.identifier;
  // The program name GTK gives the windows: the Wayland app id, and the X11 window class with
  // the program class below. GApplication would take the executable's name otherwise.
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(RunError{RunError::Kind::no_display, "cannot open the display"});
  }
  gdk_set_program_class(identifier.c_str());
  auto shared = std::make_shared<Shared>();
  shared->context = std::move(context);
  shared->plugins = std::move(plugins_);
  shared->handler = std::move(handler_);
  shared->navigation_policy = std::move(navigation_policy_);
  shared->token = random_token();
  shared->gtk_thread = std::this_thread::get_id();

  bool unique = false;
  for (const auto& plugin : shared->plugins) unique = unique || plugin.single_instance;
  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  if (!g_application_id_is_valid(identifier.c_str())) {
    return std::unexpected(
        RunError{RunError::Kind::registration, "invalid application identifier \"" + identifier + "\""});
  }
  shared->gapp.reset(detail::new_application(identifier, flags));
  g_signal_connect(shared->gapp.get(), "command-line", G_CALLBACK(on_command_line), shared.get());

  GErrorPtr error;
  if (!g_application_register(G_APPLICATION(shared->gapp.get()), nullptr, out(error))) {
    std::string message = error ? error->message : "unknown error";
    shared->gapp.reset();
    return std::unexpected(RunError{RunError::Kind::registration, "cannot register the application: " + message});
  }

  char* no_arguments[] = {nullptr};
  auto stop_signals = detail::watch_stop_signals(*shared);
  shared->running = true;
  int status = g_application_run(G_APPLICATION(shared->gapp.get()), argv != nullptr ? argc : 0,
                                 argv != nullptr ? argv : no_arguments);
  shared->running = false;
  detail::forget_stop_signals(stop_signals);
  if (shared->started) deliver_exit(*shared);
  // Save dialogs still open, or asked for and never shown, answer now.
  detail::close_save_dialogs(*shared);
  for (auto& [label, entry] : std::map(shared->windows)) gtk_widget_destroy(GTK_WIDGET(entry.window));
  shared->gapp.reset();
  shared->web_context.reset();
  if (shared->setup_failure) return std::unexpected(RunError{RunError::Kind::setup, *shared->setup_failure});
  return shared->started ? shared->exit_code : status;
}

}  // namespace quillmore::platform