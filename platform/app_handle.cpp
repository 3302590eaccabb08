// The running application's handle: its registry of typed state, its windows by label, the exit
// request, and work posted to the GTK thread.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/window_shell.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

namespace log = shell_core::log;

void detail::post_to_gtk(std::move_only_function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::move_only_function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

namespace {
using detail::is_gtk_thread;
using detail::post_to_gtk;
}  // namespace

AppHandle::AppHandle(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type, bool required) const {
  {
    std::lock_guard lock(shared_->state_mutex);
    if (auto it = shared_->states.find(type); it != shared_->states.end()) return it->second;
  }
  if (required) log::panic(std::string("state not managed: ") + type.name());
  return nullptr;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The table is the GTK thread's; other threads get a handle whose requests find out later.
  if (is_gtk_thread(*shared_) && !shared_->windows.contains(label)) return std::nullopt;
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
    detail::deliver_exit(*shared_);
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
std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / shared_->context.config.identifier;
}
std::optional<std::filesystem::path> AppHandle::download_dir() const { return platform::download_dir(); }

}  // namespace quillmore::platform
