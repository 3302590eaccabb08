// How a run is asked to stop, besides the window's close button: SIGTERM, SIGINT and SIGHUP (a
// session's end, `kill`, Ctrl+C in a terminal), handled on the main loop, and the application's
// quit action with its accelerator Ctrl+Q. Each ends the run as exit(0) does, so the exit hooks
// run (the companion is told) and the status is 0.
//
// Ctrl+Q is the only accelerator: a window's accelerators are looked at before the page gets a
// key, and pages such as web terminals need the others (Ctrl+W deletes a word there).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstring>

#include "shell-core/base/glib_ptr.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

struct SignalWatch {
  Shared* shared;
  int number;
};

// "SIGTERM".
std::string signal_name(int number) {
  const char* name = ::sigabbrev_np(number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
}

gboolean on_stop_signal(gpointer data) {
  auto& watch = *static_cast<SignalWatch*>(data);
  AppHandle(watch.shared->shared_from_this()).exit(0, signal_name(watch.number));
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::vector<StopSignal> watch_stop_signals(Shared& shared) {
  std::vector<StopSignal> watched;
  for (int number : STOP_SIGNALS) {
    // A signal the program was started with ignored stays ignored: nohup's SIGHUP, SIGINT for a
    // job that a script starts in the background.
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    guint source = g_unix_signal_add_full(G_PRIORITY_DEFAULT, number, on_stop_signal, new SignalWatch{&shared, number},
                                          [](gpointer data) { delete static_cast<SignalWatch*>(data); });
    watched.push_back(StopSignal{.number = number, .source = source});
  }
  return watched;
}

void forget_stop_signals(const std::vector<StopSignal>& watched) {
  for (const auto& [number, source] : watched) {
    g_source_remove(source);
    // Once the loop has ended, a second signal (a second Ctrl+C while the companion is told)
    // does what it does to any program: ends it now.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(number, &fallback, nullptr);
  }
}

void add_quit_action(Shared& shared) {
  shell_core::GObjectPtr<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
  g_signal_connect(quit.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto& owner = *static_cast<Shared*>(data);
                     AppHandle(owner.shared_from_this()).exit(0, "the quit action (Ctrl+Q)");
                   }),
                   &shared);
  g_action_map_add_action(G_ACTION_MAP(shared.gapp.get()), G_ACTION(quit.get()));
  const char* const accelerators[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(shared.gapp.get(), "app.quit", accelerators);
}

}  // namespace quillmore::platform::detail
