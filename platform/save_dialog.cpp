// The save dialog: GTK's native file chooser behind the Dialogs state of dialog_plugin(),
// and the calls waiting for the user's answer.

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell-core/base/glib_ptr.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

namespace detail {

// One save dialog asked for: the caller's callback and, once shown, the dialog. The callback
// is answered exactly once; a call dropped unanswered tells the caller the application closed.
struct SaveCall {
  SaveDialogDone done;
  shell_core::GObjectPtr<GtkFileChooserNative> dialog;  // GTK thread only

  explicit SaveCall(SaveDialogDone on_answer) : done(std::move(on_answer)) {}
  SaveCall(const SaveCall&) = delete;
  SaveCall& operator=(const SaveCall&) = delete;
  ~SaveCall() { answer(std::unexpected(std::string("the save dialog closed with the application"))); }

  void answer(SaveDialogAnswer answer) {
    if (auto call = std::exchange(done, nullptr)) call(std::move(answer));
  }
};

void close_save_dialogs(Shared& shared) {
  std::vector<std::shared_ptr<SaveCall>> unanswered;
  {
    std::lock_guard lock(shared.saves_mutex);
    shared.saves_closed = true;
    unanswered.swap(shared.saves);
  }
  unanswered.clear();
}

}  // namespace detail

namespace {

using detail::SaveCall;
using detail::Shared;
using shell_core::GObjectPtr;
using shell_core::GTextPtr;

// What the dialog's "response" signal is connected with.
struct SaveResponse {
  std::weak_ptr<Shared> shared;
  std::weak_ptr<SaveCall> call;
};

// Drops an answered call, and with it its dialog.
void forget_save(Shared& shared, const SaveCall* call) {
  std::shared_ptr<SaveCall> answered;  // released outside the lock
  std::lock_guard lock(shared.saves_mutex);
  auto found = std::ranges::find(shared.saves, call, [](const auto& held) { return held.get(); });
  if (found == shared.saves.end()) return;
  answered = std::move(*found);
  shared.saves.erase(found);
}

SaveDialogAnswer chosen_location(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>{};
  GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return std::unexpected(std::string("the save dialog gave no location"));
  if (GTextPtr path{g_file_get_path(file.get())}) return std::optional<std::filesystem::path>(path.get());
  GTextPtr uri(g_file_get_uri(file.get()));
  return std::unexpected(std::string("the chosen location is not a file path: ") + (uri ? uri.get() : ""));
}

void show_save_dialog(Shared& shared, const SaveDialogOptions& options, const std::shared_ptr<SaveCall>& call) {
  GtkWindow* parent = nullptr;
  if (!shared.windows.empty()) parent = shared.windows.begin()->second.window;
  if (auto main = shared.windows.find("main"); main != shared.windows.end()) parent = main->second.window;
  call->dialog.reset(
      gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(call->dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : options.filters) {
    // Floating: the chooser takes it.
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, file_filter);
  }
  if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
  gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  g_signal_connect_data(
      call->dialog.get(), "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* connected = static_cast<SaveResponse*>(data);
        auto answered = connected->call.lock();
        if (!answered) return;
        answered->answer(chosen_location(GTK_FILE_CHOOSER(native), response));
        if (auto owner = connected->shared.lock()) forget_save(*owner, answered.get());
      }),
      new SaveResponse{.shared = shared.weak_from_this(), .call = call},
      [](gpointer data, GClosure*) { delete static_cast<SaveResponse*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(call->dialog.get()));
}

void native_save_dialog(AppHandle& app, const SaveDialogOptions& options, SaveDialogDone done) {
  auto shared = detail::Access::shared(app);
  std::weak_ptr<SaveCall> waiting;
  {
    auto call = std::make_shared<SaveCall>(std::move(done));
    std::lock_guard lock(shared->saves_mutex);
    // After the event loop no dialog can show: the call answers as it goes.
    if (shared->saves_closed) return;
    waiting = call;
    // The list is the only owner: the call and its dialog end on the GTK thread.
    shared->saves.push_back(std::move(call));
  }
  app.post([shared, options, waiting] {
    if (auto call = waiting.lock()) show_save_dialog(*shared, options, call);
  });
}

}  // namespace

Plugin dialog_plugin() {
  return Plugin{
      .name = "dialog",
      .setup = [](AppHandle& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<Dialogs>(Dialogs{.save = native_save_dialog}));
        return {};
      },
      .on_event = nullptr,
      .single_instance = false,
  };
}

}  // namespace quillmore::platform
