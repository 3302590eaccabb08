// A window: made with its web view, the view's settings and everything that watches it, and the
// Window handle's requests, each run on the GTK thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>

#include "platform/window_shell.hpp"
#include "shell-core/base/glib_ptr.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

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

std::expected<WindowEntry, std::string> find_window(Shared& shared, std::string_view label) {
  auto it = shared.windows.find(label);
  if (it == shared.windows.end()) return std::unexpected(std::string("window \"") + std::string(label) + "\" is gone");
  return it->second;
}

// Runs `action` on the window now (GTK thread) or posts it.
std::expected<void, std::string> with_window(const std::shared_ptr<Shared>& shared, const std::string& label,
                                             std::function<void(WindowEntry)> action) {
  if (is_gtk_thread(*shared)) {
    auto entry = find_window(*shared, label);
    if (!entry) return std::unexpected(entry.error());
    action(*entry);
    return {};
  }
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
std::expected<void, std::string> Window::navigate(std::string url) {
  return with_window(shared_, label_,
                     [url = std::move(url)](WindowEntry entry) { webkit_web_view_load_uri(entry.view, url.c_str()); });
}

void Window::eval(std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  auto job = [shared = shared_, label = label_, script = std::move(script), done = std::move(done)]() mutable {
    auto entry = find_window(*shared, label);
    if (!entry) {
      done(std::unexpected(entry.error()));
      return;
    }
    if (!done) {
      // Run for its effects: its value is a function, which the engine does not carry back (a
      // value it carries back builds a JavaScript VM in this process to hold it).
      std::string run = script + "\n;(() => {});";
      webkit_web_view_evaluate_javascript(entry->view, run.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return;
    }
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> answer(static_cast<Done*>(data));
          GErrorPtr error;
          GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, out(error)));
          if (!value) {
            std::string message = error ? error->message : "script failed";
            (*answer)(std::unexpected(message));
            return;
          }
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

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& window = *static_cast<WindowData*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  detail::deliver(*window.shared,
                  RunEvent{RunEvent::Kind::page_loaded, window.label, uri != nullptr ? uri : "", {}, {}});
}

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

}  // namespace

void detail::create_window(Shared& shared, const WindowConfig& config) {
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
  shared.windows[config.label] = WindowEntry{.window = GTK_WINDOW(window), .view = view, .data = data};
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

}  // namespace quillmore::platform
