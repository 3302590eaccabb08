#pragma once
// Owning pointers for the GLib family (GLib, GIO, libsoup, GTK, WebKitGTK, libsecret): each
// object is released once, by the call its library gives for it, however the scope ends.
// The header needs GLib's own headers; only the sources that talk to GLib include it.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace quillmore::shell_core {

// Calls `Release` on the pointer it is given.
template <auto Release>
struct GlibRelease {
  template <typename T>
  void operator()(T* pointer) const {
    Release(pointer);
  }
};

// Anything with a release call of its own: GlibPtr<SoupCookie, soup_cookie_free>.
template <typename T, auto Release>
using GlibPtr = std::unique_ptr<T, GlibRelease<Release>>;

// A GObject (GtkWidget, WebKitWebView, GFile, …), released with g_object_unref.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GlibRelease<g_object_unref>>;

// Text allocated by GLib (gchar*), released with g_free.
using GTextPtr = std::unique_ptr<gchar, GlibRelease<g_free>>;

// An error reported through a GError** out-parameter. Pass `out(error)`.
using GErrorPtr = std::unique_ptr<GError, GlibRelease<g_error_free>>;

// The GError** for a call that reports through it; the error it sets is owned by `error`.
// Lives until the end of the full expression, which is the call.
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& error) : error_(error) {}
  ~GErrorOut() { error_.reset(raw_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& error_;
  GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& error) { return GErrorOut(error); }

}  // namespace quillmore::shell_core
