#include "platform/window_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "shell-core/log.hpp"

namespace quillmore::platform {

namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_platform::window_shell";
// The name of the script message handler behind the page API.
constexpr const char* HANDLER = "quillmore";

struct WindowEntry {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// GLib memory and object references owned by scope.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using TextPtr = std::unique_ptr<gchar, TextFree>;

struct SaveCall;

}  // namespace

namespace detail {

struct Shared : std::enable_shared_from_this<Shared> {
  Context context;
  std::vector<Plugin> plugins;
  CommandHandler handler;
  // Known only to the page API injected into our own top-level pages; every invocation
  // must carry it.
  std::string token;
  std::thread::id gtk_thread;
  std::atomic<bool> running{false};

  // GTK thread only.
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
  std::optional<std::string> setup_failure;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* web_context = nullptr;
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

}  // namespace detail

namespace {

using detail::Shared;

void post_to_gtk(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_gtk_thread(const Shared& shared) { return std::this_thread::get_id() == shared.gtk_thread; }

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) log::panic("the system's random source failed");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool is_own_page(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(ASSET_ORIGIN) + "/");
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page API. It runs at document start in the top frame of our own pages only (the
// user script's allow list and the check below), keeps the token in its closure, and
// holds on to the message handler before any page script runs.
std::string page_api_script(const std::string& token) {
  return R"JS((() => {
  if (window.top !== window || location.protocol !== ")JS" +
         std::string(ASSET_SCHEME) + R"JS(:") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         HANDLER +
         R"JS(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = ")JS" +
         token +
         R"JS(";
  const listeners = new Map();
  const api = {
    invoke(command, args) {
      return post({ token, command: String(command), args: args === undefined ? {} : args }).then(
        (text) => JSON.parse(text),
        (error) => Promise.reject(error && typeof error.message === "string" ? error.message : String(error)));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      return () => listeners.get(event).delete(entry);
    },
  };
  Object.defineProperty(api, "__dispatch", {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) || [])]) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, "__QUILLMORE__", { value: api, writable: false, configurable: false });
})();
)JS";
}

void deliver(Shared& shared, const RunEvent& event) {
  AppHandle app(shared.shared_from_this());
  for (auto& plugin : shared.plugins) {
    if (plugin.on_event) plugin.on_event(app, event);
  }
}

}  // namespace

// ---- Reply ----

struct Reply::State {
  std::mutex mutex;
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* context = nullptr;              // owned reference

  void send(std::expected<nlohmann::json, std::string> result) {
    bool ok = result.has_value();
    send_text(ok, ok ? dump_json(*result) : std::move(result.error()));
  }

  // `text` is the JSON text of the value when `ok`, else the error message.
  void send_text(bool ok, std::string text) {
    WebKitScriptMessageReply* reply_now;
    JSCContext* context_now;
    {
      std::lock_guard lock(mutex);
      reply_now = std::exchange(reply, nullptr);
      context_now = std::exchange(context, nullptr);
    }
    if (reply_now == nullptr) return;
    post_to_gtk([reply_now, context_now, text = std::move(text), ok] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context_now, text.c_str());
        webkit_script_message_reply_return_value(reply_now, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_now, text.c_str());
      }
      webkit_script_message_reply_unref(reply_now);
      g_object_unref(context_now);
    });
  }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reply::~Reply() {
  if (state_) state_->send(std::unexpected(std::string("the command ended without an answer")));
}
void Reply::ok(nlohmann::json value) {
  if (state_) state_->send(std::move(value));
}
void Reply::ok_ordered(const nlohmann::ordered_json& value) {
  if (state_) state_->send_text(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void Reply::error(std::string message) {
  if (state_) state_->send(std::unexpected(std::move(message)));
}
void Reply::operator()(std::expected<nlohmann::json, std::string> result) {
  if (state_) state_->send(std::move(result));
}

// ---- Window ----

namespace {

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
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> answer(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string message = error != nullptr ? error->message : "script failed";
            if (error != nullptr) g_error_free(error);
            (*answer)(std::unexpected(message));
            return;
          }
          std::string text = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* json = jsc_value_to_json(value, 0)) {
              text = json;
              g_free(json);
            }
          }
          g_object_unref(value);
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

// ---- AppHandle ----

std::string asset_url(std::string_view path) { return std::string(ASSET_ORIGIN) + std::string(path); }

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

void AppHandle::emit(std::string event, nlohmann::json payload) const {
  std::string script = "(() => { const api = window.__QUILLMORE__; if (api && api.__dispatch) api.__dispatch(" +
                       dump_json(event) + ", " + dump_json(payload) + "); })();";
  post([shared = shared_, script = std::move(script)] {
    for (auto& [label, entry] : shared->windows) {
      // Events are for our own pages; a window showing anything else gets none.
      if (!is_own_page(webkit_web_view_get_uri(entry.view))) continue;
      webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void AppHandle::exit(int code) const {
  if (!shared_->running) {
    deliver(*shared_, RunEvent{RunEvent::Kind::exit, {}, {}, {}, {}});
    std::fflush(nullptr);
    std::exit(code);
  }
  post([shared = shared_, code] {
    // The first request decides the status.
    if (shared->exiting) return;
    shared->exiting = true;
    shared->exit_code = code;
    std::vector<GtkWindow*> windows;
    for (auto& [label, entry] : shared->windows) windows.push_back(entry.window);
    for (GtkWindow* window : windows) gtk_widget_destroy(GTK_WIDGET(window));
    g_application_quit(G_APPLICATION(shared->gapp));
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

// ---- plugins ----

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

// One save dialog asked for: the caller's callback and, once shown, the dialog. The callback
// is answered exactly once; a call dropped unanswered tells the caller the application closed.
struct SaveCall {
  SaveDialogDone done;
  ObjectPtr<GtkFileChooserNative> dialog;  // GTK thread only

  explicit SaveCall(SaveDialogDone on_answer) : done(std::move(on_answer)) {}
  SaveCall(const SaveCall&) = delete;
  SaveCall& operator=(const SaveCall&) = delete;
  ~SaveCall() { answer(std::unexpected(std::string("the save dialog closed with the application"))); }

  void answer(SaveDialogAnswer answer) {
    if (auto call = std::exchange(done, nullptr)) call(std::move(answer));
  }
};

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
  ObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
  if (!file) return std::unexpected(std::string("the save dialog gave no location"));
  if (TextPtr path{g_file_get_path(file.get())}) return std::optional<std::filesystem::path>(path.get());
  TextPtr uri(g_file_get_uri(file.get()));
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

// ---- the application ----

namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr && raw_path[0] != '\0' ? raw_path : "/";
  if (path == "/") path = "/index.html";
  auto asset = shared.context.assets.find(path);
  if (!uri.starts_with(std::string(ASSET_ORIGIN) + "/") || asset == shared.context.assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto& bytes = asset->second.gzip_bytes;
  GInputStream* compressed =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* stream = g_converter_input_stream_new(compressed, G_CONVERTER(decompressor));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, asset->second.mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(decompressor);
  g_object_unref(compressed);
}

struct WindowData {
  Shared* shared;
  std::string label;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<WindowData*>(data);
  Shared& shared = *window.shared;
  auto state = std::make_shared<Reply::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(state);

  nlohmann::json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  auto entry = shared.windows.find(window.label);
  const char* top = entry != shared.windows.end() ? webkit_web_view_get_uri(entry->second.view) : nullptr;
  bool from_our_page = false;
  if (is_own_page(top) && message.is_object()) {
    auto token = message.find("token");
    from_our_page =
        token != message.end() && token->is_string() && same_text(token->get_ref<const std::string&>(), shared.token);
  }
  if (!from_our_page) {
    log::warn(TARGET, "rejected a command from outside the boot page — window \"{}\" showing {}", window.label,
              top != nullptr ? top : "nothing");
    answer.error("commands are only available to the application's own page");
    return TRUE;
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    answer.error("the invocation names no command");
    return TRUE;
  }
  auto args = message.find("args");
  Invoke invoke{
      .command = command->get<std::string>(),
      .args = args != message.end() ? *args : nlohmann::json::object(),
      .app = AppHandle(shared.shared_from_this()),
      .reply = std::move(answer),
  };
  if (!shared.handler || !shared.handler(invoke)) invoke.reply.error("command " + invoke.command + " not found");
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& window = *static_cast<WindowData*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  deliver(*window.shared, RunEvent{RunEvent::Kind::page_loaded, window.label, uri != nullptr ? uri : "", {}, {}});
}

void set_icon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void create_window(Shared& shared, const WindowConfig& config) {
  auto* data = new WindowData{.shared = &shared, .label = config.label};
  GtkWidget* window = gtk_application_window_new(shared.gapp);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  set_icon(GTK_WINDOW(window), shared.context.config.icon_png);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"quillmore://localhost/*", nullptr};
  WebKitUserScript* api =
      webkit_user_script_new(page_api_script(shared.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + HANDLER).c_str(),
                   G_CALLBACK(on_script_message), data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (shared.context.config.console_to_stdout) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  shared.windows[config.label] = WindowEntry{.window = GTK_WINDOW(window), .view = view};
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
        auto* destroyed = static_cast<WindowData*>(user);
        destroyed->shared->windows.erase(destroyed->label);
      }),
      data, [](gpointer user, GClosure*) { delete static_cast<WindowData*>(user); }, GConnectFlags{});
  webkit_web_view_load_uri(view, config.url.c_str());
  gtk_widget_show_all(window);
}

void start(Shared& shared) {
  shared.started = true;
  AppHandle app(shared.shared_from_this());
  for (auto& plugin : shared.plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) {
      shared.setup_failure = "plugin " + plugin.name + ": " + done.error();
      g_application_quit(G_APPLICATION(shared.gapp));
      return;
    }
  }
  for (const auto& window : shared.context.config.windows) create_window(shared, window);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  if (!shared.started) {
    start(shared);
    return 0;
  }
  RunEvent event{RunEvent::Kind::second_instance, {}, {}, {}, {}};
  gchar** arguments = g_application_command_line_get_arguments(command_line, nullptr);
  for (gchar** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    event.args.emplace_back(*argument);
  }
  g_strfreev(arguments);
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

std::expected<int, std::string> Builder::run(Context context, int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  auto shared = std::make_shared<Shared>();
  shared->context = std::move(context);
  shared->plugins = std::move(plugins_);
  shared->handler = std::move(handler_);
  shared->token = random_token();
  shared->gtk_thread = std::this_thread::get_id();

  bool unique = false;
  for (const auto& plugin : shared->plugins) unique = unique || plugin.single_instance;
  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  const auto& identifier = shared->context.config.identifier;
  if (!g_application_id_is_valid(identifier.c_str())) {
    return std::unexpected("invalid application identifier \"" + identifier + "\"");
  }
  shared->gapp = gtk_application_new(identifier.c_str(), flags);
  g_signal_connect(shared->gapp, "command-line", G_CALLBACK(on_command_line), shared.get());

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shared->gapp), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    g_object_unref(shared->gapp);
    return std::unexpected("cannot register the application: " + message);
  }
  if (!g_application_get_is_remote(G_APPLICATION(shared->gapp))) {
    shared->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(shared->web_context, std::string(ASSET_SCHEME).c_str(), on_asset_request,
                                           shared.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ASSET_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ASSET_SCHEME).c_str());
  }

  char* no_arguments[] = {nullptr};
  shared->running = true;
  int status =
      g_application_run(G_APPLICATION(shared->gapp), argv != nullptr ? argc : 0, argv != nullptr ? argv : no_arguments);
  shared->running = false;
  if (shared->started) deliver(*shared, RunEvent{RunEvent::Kind::exit, {}, {}, {}, {}});
  // Save dialogs still open, or asked for and never shown, answer now.
  std::vector<std::shared_ptr<SaveCall>> unanswered;
  {
    std::lock_guard lock(shared->saves_mutex);
    shared->saves_closed = true;
    unanswered.swap(shared->saves);
  }
  unanswered.clear();
  for (auto& [label, entry] : std::map(shared->windows)) gtk_widget_destroy(GTK_WIDGET(entry.window));
  g_object_unref(shared->gapp);
  shared->gapp = nullptr;
  if (shared->web_context != nullptr) g_object_unref(shared->web_context);
  shared->web_context = nullptr;
  if (shared->setup_failure) return std::unexpected(*shared->setup_failure);
  return shared->started ? shared->exit_code : status;
}

}  // namespace quillmore::platform
