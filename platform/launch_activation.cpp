// How a later launch's activation reaches the running instance. A launch that finds the
// identifier registered hands its command line over to the instance holding it, with platform
// data; GTK 3.24 puts only the X11 startup id (DESKTOP_STARTUP_ID) there. On Wayland a launcher
// gives the program an activation token in XDG_ACTIVATION_TOKEN instead, and compositors that
// prevent focus stealing raise a window only for a valid token. So the application adds the
// token under "activation-token" (the key the activation protocol names for this), and the
// running instance presents its window with it.

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell-core/base/glib_ptr.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {
namespace {

constexpr const char* ACTIVATION_TOKEN = "activation-token";

struct ShellApplication {
  GtkApplication parent_instance;
};
struct ShellApplicationClass {
  GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(ShellApplication, shell_application, GTK_TYPE_APPLICATION)

// Runs in the launch that hands over, for the platform data it sends.
void add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(shell_application_parent_class)->add_platform_data(application, builder);
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  if (token != nullptr && token[0] != '\0' && g_utf8_validate(token, -1, nullptr)) {
    g_variant_builder_add(builder, "{sv}", ACTIVATION_TOKEN, g_variant_new_string(token));
  }
}

void shell_application_class_init(ShellApplicationClass* type) {
  G_APPLICATION_CLASS(type)->add_platform_data = add_platform_data;
}

void shell_application_init(ShellApplication*) {}

}  // namespace

GtkApplication* new_application(const std::string& identifier, GApplicationFlags flags) {
  return GTK_APPLICATION(
      g_object_new(shell_application_get_type(), "application-id", identifier.c_str(), "flags", flags, nullptr));
}

void adopt_activation_token(GApplicationCommandLine* command_line) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  shell_core::GlibPtr<GVariant, g_variant_unref> data(g_application_command_line_get_platform_data(command_line));
  const char* token = nullptr;
  if (data && g_variant_lookup(data.get(), ACTIVATION_TOKEN, "&s", &token)) {
    // The next gtk_window_present activates with it, and uses it up.
    gdk_wayland_display_set_startup_notification_id(display, token);
  }
#else
  (void)command_line;
#endif
}

}  // namespace quillmore::platform::detail
