// The window shell's application: the GtkApplication and its run, the start (the plugins' setup
// steps, the web engine's context, the windows), a later launch's hand-over, and the events the
// plugins get.

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <map>
#include <thread>

#include "platform/window_shell.hpp"
#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

namespace log = shell_core::log;

namespace {
constexpr std::string_view TARGET = "quillmore_platform::window_shell";
}  // namespace

void detail::deliver(Shared& shared, const RunEvent& event) {
  AppHandle app(shared.shared_from_this());
  for (auto& plugin : shared.plugins) {
    if (plugin.on_event) plugin.on_event(app, event);
  }
}

// One line for every stop, so that a log tells a clean stop from a crash; then the exit event.
void detail::deliver_exit(Shared& shared) {
  log::info(TARGET, "stopping — {}", shared.stop_reason.value_or("the event loop ended"));
  deliver(shared, RunEvent{RunEvent::Kind::exit, {}, {}, {}, {}});
}

Plugin single_instance_plugin(
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> callback) {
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

namespace {

using detail::deliver;
using detail::deliver_exit;
using detail::Shared;
using shell_core::GErrorPtr;
using shell_core::GlibPtr;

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
  for (const auto& window : shared.context.config.windows) detail::create_window(shared, window);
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