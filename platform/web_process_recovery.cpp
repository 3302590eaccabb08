// A window whose web process ended under it: the page it showed comes back in a new process,
// a few times a period and after a growing wait; then the window's error page, whose "Reload"
// starts over. A process that keeps ending before the first page has ever loaded is usually
// the GPU or DMA-BUF path failing at start, so the next ones run without hardware acceleration.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {

namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_platform::window_shell";
// Ends before the first page has finished loading once, after which hardware acceleration goes.
constexpr int ENDS_BEFORE_SOFTWARE_RENDERING = 2;

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the application";
  }
  return "ended";
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

void cancel_pending_reload(WebProcessEnds& ends) {
  if (ends.pending_reload == 0) return;
  g_source_remove(ends.pending_reload);
  ends.pending_reload = 0;
}

struct PendingReload {
  WindowData* window;
  std::string page;
};

// Loads `page` into the window after `wait`; a window that goes away first cancels it.
void schedule_reload(WindowData& window, std::string page, std::chrono::milliseconds wait) {
  cancel_pending_reload(window.ends);
  window.ends.pending_reload = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer data) -> gboolean {
        auto& reload = *static_cast<PendingReload*>(data);
        reload.window->ends.pending_reload = 0;
        auto entry = reload.window->shared->windows.find(reload.window->label);
        if (entry != reload.window->shared->windows.end()) {
          webkit_web_view_load_uri(entry->second.view, reload.page.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      new PendingReload{&window, std::move(page)}, [](gpointer data) { delete static_cast<PendingReload*>(data); });
}

// The environment's switches (WEBKIT_DISABLE_DMABUF_RENDERER, WEBKIT_DISABLE_COMPOSITING_MODE)
// are read once, before the first web process: only the view's own setting reaches the next.
void run_without_hardware_acceleration(WebKitWebView* view, const WindowData& window) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
    log::warn(TARGET,
              "window \"{}\": its web process ended {} times before {} had finished loading — it already runs "
              "without hardware acceleration",
              window.label, ENDS_BEFORE_SOFTWARE_RENDERING, window.url);
    return;
  }
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  log::warn(TARGET,
            "window \"{}\": its web process ended {} times before {} had finished loading — starting the "
            "next one without hardware acceleration (software rendering, no GPU or DMA-BUF)",
            window.label, ENDS_BEFORE_SOFTWARE_RENDERING, window.url);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& window = *static_cast<WindowData*>(data);
  WebProcessEnds& ends = window.ends;
  const WebProcessRecovery& recovery = window.shared->context.config.web_process_recovery;
  auto now = std::chrono::steady_clock::now();
  while (!ends.reloads.empty() && now - ends.reloads.front() >= recovery.period) ends.reloads.pop_front();
  cancel_pending_reload(ends);
  std::string_view how = termination_text(reason);
  if (!ends.first_page_loaded && ++ends.before_first_load == ENDS_BEFORE_SOFTWARE_RENDERING) {
    run_without_hardware_acceleration(view, window);
  }

  const std::string& page = ends.showing_error_page ? window.error_url : window.url;
  if (ends.reloads.size() < recovery.reloads) {
    auto wait = recovery.backoff * (std::int64_t{1} << std::min<std::size_t>(ends.reloads.size(), 20));
    ends.reloads.push_back(now);
    log::warn(TARGET, "the web process of window \"{}\" {} — loading {} again", window.label, how, page);
    log::info(TARGET, "window \"{}\": loading again in {} — reload {} of at most {} within {}", window.label,
              duration_text(wait), ends.reloads.size(), recovery.reloads, duration_text(recovery.period));
    schedule_reload(window, page, wait);
    return;
  }
  std::size_t ended = ends.reloads.size() + 1;
  if (!ends.showing_error_page && !window.error_url.empty()) {
    log::error(TARGET,
               "the web process of window \"{}\" {} — it ended {} times within {}: showing {} instead of "
               "loading {} again",
               window.label, how, ended, duration_text(recovery.period), window.error_url, window.url);
    ends.showing_error_page = true;
    webkit_web_view_load_uri(view, window.error_url.c_str());
    return;
  }
  log::error(TARGET, "the web process of window \"{}\" {} — it ended {} times within {}{}: the window stays empty",
             window.label, how, ended, duration_text(recovery.period),
             ends.showing_error_page ? ", the error page's among them" : "");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& window = *static_cast<WindowData*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string_view uri = raw != nullptr ? raw : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    window.ends.showing_error_page = !window.error_url.empty() && uri == window.error_url;
  } else if (event == WEBKIT_LOAD_FINISHED && uri == window.url) {
    window.ends.first_page_loaded = true;
  }
}

}  // namespace

void watch_web_process(WebKitWebView* view, WindowData& window) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

void forget_web_process_ends(WindowData& window) { cancel_pending_reload(window.ends); }

bool run_shell_command(WindowData& window, Invoke& invoke) {
  if (invoke.command != "reload_window") return false;
  auto entry = window.shared->windows.find(window.label);
  if (entry == window.shared->windows.end()) {
    invoke.reply.error("window \"" + window.label + "\" is gone");
    return true;
  }
  cancel_pending_reload(window.ends);
  window.ends.reloads.clear();
  log::info(TARGET, "window \"{}\": loading {} again as its page asked — its web process's ends are counted afresh",
            window.label, window.url);
  invoke.reply.ok(nullptr);
  webkit_web_view_load_uri(entry->second.view, window.url.c_str());
  return true;
}

}  // namespace quillmore::platform::detail
