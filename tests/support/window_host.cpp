#include "support/window_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace quillmore::testing {

Driver::Driver(platform::AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

// Looks the window up anew on each call, so one that has closed gives an error text instead of a
// stale handle. Blocks the calling thread until the answer arrives, so call it from the driver
// thread: the event loop has to stay free to run the script.
std::expected<nlohmann::json, std::string> Driver::eval(const std::string& script) {
  auto window = app_.get_window(label_);
  if (!window) return std::unexpected(std::string("no window ") + label_);
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto answer = promise->get_future();
  // The callback owns a share of the promise because it may run after the 15 second wait below has
  // returned.
  window->eval(script, [promise](std::expected<std::string, std::string> result) { promise->set_value(result); });
  if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    return std::unexpected(std::string("the script did not finish"));
  }
  auto text = answer.get();
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, text that does not parse comes back as a discarded value, which
  // the next line turns into an error.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return std::unexpected("not JSON: " + *text);
  return json;
}

bool Driver::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // The double negation turns a truthy value into a real boolean: "document.body" would
        // otherwise give an object, which is not equal to true. A failed eval counts as not yet
        // true, so a page that is still loading is simply asked again.
        auto value = eval("!!(" + condition + ")");
        return value && *value == true;
      },
      limit);
}

namespace {

// One snapshot request on its way from the driver thread to the main loop and on to WebKit's
// callback. The promise carries back the pixel or the reason for the failure.
struct Snapshot {
  std::filesystem::path png;
  int x;
  int y;
  std::promise<std::expected<std::uint32_t, std::string>> promise;
};

// Finds the web view that is the direct child of the top-level window with this title; with
// several matches the last one wins, and null means none. Call it on the GTK thread. The list is
// freed here, but the windows in it still belong to GTK.
WebKitWebView* find_view(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* window_title = gtk_window_get_title(window);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (window_title != nullptr && title == window_title && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return found;
}

}  // namespace

// Goes from the label to the configured title, because GTK knows the window by its title and not
// by the shell's label. The window must therefore still bear the title from the configuration. The
// caller keeps x and y inside the visible page, counted in pixels of the rendered surface.
std::expected<std::uint32_t, std::string> Driver::snapshot(const std::filesystem::path& png, int x, int y) {
  auto job = std::make_shared<Snapshot>();
  job->png = png;
  job->x = x;
  job->y = y;
  auto answer = job->promise.get_future();
  std::string title;
  for (const auto& window : app_.config().windows) {
    if (window.label == label_) title = window.title;
  }
  // Copies job and title into the posted work, which may run after this function has timed out and
  // returned.
  app_.post([job, title] {
    WebKitWebView* view = find_view(title);
    if (view == nullptr) {
      job->promise.set_value(std::unexpected(std::string("no web view")));
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes over the heap-allocated shared pointer that travelled through the untyped data
          // argument, so it is released on both the failure and the success path.
          std::unique_ptr<std::shared_ptr<Snapshot>> pending(static_cast<std::shared_ptr<Snapshot>*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (surface == nullptr) {
            (*pending)->promise.set_value(std::unexpected(std::string("snapshot failed")));
            return;
          }
          // Cairo asks for a flush before the pixel memory is read directly, so that pending
          // drawing has reached it.
          cairo_surface_flush(surface);
          cairo_surface_write_to_png(surface, (*pending)->png.c_str());
          const unsigned char* pixels = cairo_image_surface_get_data(surface);
          int stride = cairo_image_surface_get_stride(surface);
          std::uint32_t pixel = 0;
          // A pixel takes four bytes and a row takes stride bytes: with a stride of 1600, the
          // pixel (10, 2) starts at 2 * 1600 + 10 * 4 = 3240. The mask further down drops the top
          // byte, so 0xFF336699 becomes 0x336699.
          std::memcpy(&pixel, pixels + (*pending)->y * stride + (*pending)->x * 4, 4);
          // Comes after the copy, since the pixel memory goes away with the surface.
          cairo_surface_destroy(surface);
          (*pending)->promise.set_value(pixel & 0xFFFFFF);
        },
        new std::shared_ptr<Snapshot>(job));
  });
  if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    return std::unexpected(std::string("the snapshot did not finish"));
  }
  return answer.get();
}

namespace {

// Runs `job` with the window's web view on the GTK thread and answers what it answers; none
// when there is no view or the GTK thread does not get to it.
template <typename T>
std::optional<T> with_view(platform::AppHandle& app, const std::string& label, std::function<T(WebKitWebView*)> job) {
  std::string title;
  for (const auto& window : app.config().windows) {
    if (window.label == label) title = window.title;
  }
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto answer = promise->get_future();
  app.post([promise, title, job = std::move(job)] {
    WebKitWebView* view = find_view(title);
    promise->set_value(view != nullptr ? std::optional<T>(job(view)) : std::nullopt);
  });
  if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

void send_pointer_event(WebKitWebView* view, GdkEventType type, int x, int y, guint button = 1) {
  GdkEvent* event = gdk_event_new(type);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  gdk_event_set_device(event,
                       gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)))));
  int root_x = 0, root_y = 0;
  gdk_window_get_origin(window, &root_x, &root_y);
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = root_x + x;
    event->motion.y_root = root_y + y;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x + x;
    event->button.y_root = root_y + y;
    event->button.button = button;
    event->button.state = type == GDK_BUTTON_RELEASE ? (button == 3 ? GDK_BUTTON3_MASK : GDK_BUTTON1_MASK) : 0;
  }
  gtk_widget_event(GTK_WIDGET(view), event);
  gdk_event_free(event);
}

}  // namespace

bool Driver::click(int x, int y) {
  return with_view<bool>(app_, label_,
                         [x, y](WebKitWebView* view) {
                           for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                             send_pointer_event(view, type, x, y);
                           }
                           return true;
                         })
      .value_or(false);
}

namespace {

// The context menu one right-click brought, as the items' names; filled on the GTK thread.
struct SeenMenu {
  std::mutex mutex;
  std::optional<std::vector<std::string>> items;
};

std::string item_name(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return "separator";
  WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  if (action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) {
    GtkAction* gtk_action = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_action = webkit_context_menu_item_get_action(item);
    const char* label = gtk_action != nullptr ? gtk_action_get_label(gtk_action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return std::string("custom: ") + (label != nullptr ? label : "");
  }
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  GEnumValue* value = g_enum_get_value(type, action);
  std::string name = value != nullptr ? value->value_nick : std::to_string(action);
  g_type_class_unref(type);
  const std::string prefix = "webkit-context-menu-action-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto& seen = *static_cast<SeenMenu*>(data);
  std::vector<std::string> items;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    items.push_back(item_name(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
  }
  std::lock_guard lock(seen.mutex);
  seen.items = std::move(items);
  return TRUE;  // seen, not shown
}

}  // namespace

std::optional<std::vector<std::string>> Driver::context_menu(int x, int y) {
  auto seen = std::make_shared<SeenMenu>();
  auto handler = with_view<gulong>(app_, label_, [x, y, seen](WebKitWebView* view) {
    // Connected after the window's own handlers: it sees the menu as they left it.
    gulong id = g_signal_connect(view, "context-menu", G_CALLBACK(record_menu), seen.get());
    send_pointer_event(view, GDK_MOTION_NOTIFY, x, y);
    send_pointer_event(view, GDK_BUTTON_PRESS, x, y, 3);
    send_pointer_event(view, GDK_BUTTON_RELEASE, x, y, 3);
    return id;
  });
  if (!handler) return std::nullopt;
  eventually(
      [&seen] {
        std::lock_guard lock(seen->mutex);
        return seen->items.has_value();
      },
      std::chrono::seconds(5));
  with_view<bool>(app_, label_, [id = *handler, seen](WebKitWebView* view) {
    g_signal_handler_disconnect(view, id);
    return true;
  });
  std::lock_guard lock(seen->mutex);
  return seen->items;
}

std::optional<bool> Driver::without_hardware_acceleration() {
  return with_view<bool>(app_, label_, [](WebKitWebView* view) {
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
           WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  });
}

std::expected<int, std::string> run_with_driver(platform::Builder builder, platform::Context context,
                                                std::function<void(Driver&)> steps, std::string label) {
  std::thread driver;
  builder.plugin(platform::Plugin{
      .name = "test-driver",
      .setup = [&driver, steps = std::move(steps),
                label](platform::AppHandle& app) -> std::expected<void, std::string> {
        driver = std::thread([app, steps, label] {
          Driver handle(app, label);
          steps(handle);
          // Posted rather than called: when the application has ended already, nothing happens.
          app.post([app] { app.exit(0); });
        });
        return {};
      },
      .on_event = nullptr,
      .single_instance = false,
  });
  open_display();
  auto status = builder.run(std::move(context));
  if (driver.joinable()) driver.join();
  if (!status) return std::unexpected(status.error().message);
  return *status;
}

// A busy virtual display may turn a connection away for a moment (each window test's web
// engine opens several): GTK tries again on the next call, so try for a while before the
// application's own attempt, which must succeed.
void open_display() {
  // gtk_init_check reports a failed connection as FALSE where gtk_init would end the process,
  // which is what makes another try possible.
  eventually([] { return gtk_init_check(nullptr, nullptr) != FALSE; }, std::chrono::seconds(10));
}

namespace {

// Answers the save dialog if one is open and has loaded its folder; none otherwise.
std::optional<ChooserSeen> answer_open_chooser(platform::AppHandle& app, const std::optional<std::string>& typed) {
  auto promise = std::make_shared<std::promise<std::optional<ChooserSeen>>>();
  auto answer = promise->get_future();
  app.post([promise, typed] {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_WIDGET(item->data);
      }
    }
    g_list_free(windows);
    if (found == nullptr) {
      promise->set_value(std::nullopt);
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(found);
    // The chooser loads its folder after it shows; a user answers once it has.
    gchar* loaded = gtk_file_chooser_get_current_folder(chooser);
    g_free(loaded);
    // No folder yet counts the same as no dialog: answer_save_chooser asks again a little later.
    if (loaded == nullptr) {
      promise->set_value(std::nullopt);
      return;
    }
    // The proposal is read before the response is sent, because the response may close the dialog.
    ChooserSeen seen;
    if (gchar* name = gtk_file_chooser_get_current_name(chooser)) {
      seen.name = name;
      g_free(name);
    }
    if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
      seen.folder = folder;
      g_free(folder);
    }
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item != nullptr; item = item->next) {
      const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(item->data));
      seen.filters.emplace_back(name != nullptr ? name : "");
    }
    // Frees the list alone; the filters and their names stay with the chooser.
    g_slist_free(filters);
    if (typed) {
      gtk_file_chooser_set_current_name(chooser, typed->c_str());
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
    }
    promise->set_value(seen);
  });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

std::expected<ChooserSeen, std::string> answer_save_chooser(platform::AppHandle& app,
                                                            std::optional<std::string> typed) {
  std::optional<ChooserSeen> seen;
  // The lambda stores what it finds, so once the poll succeeds seen holds a value and can be
  // dereferenced.
  if (!eventually([&] { return (seen = answer_open_chooser(app, typed)).has_value(); }, std::chrono::seconds(15))) {
    return std::unexpected(std::string("no save dialog appeared"));
  }
  return *seen;
}

std::vector<unsigned char> gzip(std::string_view text) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  GOutputStream* stream = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
  g_output_stream_write_all(stream, text.data(), text.size(), nullptr, nullptr, nullptr);
  // Closing writes out the remaining compressed data and the gzip trailer, so the bytes are
  // complete only from here on.
  g_output_stream_close(stream, nullptr, nullptr);
  auto* data = static_cast<const unsigned char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
  // Takes the data size, which counts the bytes written, and copies them before the stream that
  // owns the buffer is released.
  std::vector<unsigned char> bytes(data, data + g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  g_object_unref(stream);
  g_object_unref(memory);
  g_object_unref(compressor);
  return bytes;
}

// Needs an open display, since the default settings belong to its screen.
void prefer_dark_theme(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

platform::Context minimal_context() {
  // Compressed on the first call and copied into each later context.
  static const std::vector<unsigned char> page = gzip("<p>page</p>");
  platform::Context context;
  context.config = platform::AppConfig{
      .product_name = "Quillmore Manager",
      .version = "0",
      .identifier = "app.quillmore.manager.desktop",
      .windows = {platform::WindowConfig{.label = "main",
                                         .title = "t",
                                         .url = platform::asset_url("/index.html"),
                                         .width = 400,
                                         .height = 300,
                                         .min_width = 0,
                                         .min_height = 0}},
      .icon_png = {},
      .console_to_stdout = false,
  };
  context.assets.emplace("/index.html", platform::Asset{.mime = "text/html", .gzip_bytes = page});
  return context;
}

}  // namespace quillmore::testing
