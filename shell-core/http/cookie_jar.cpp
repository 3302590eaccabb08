// The cookie jar of the upstream HTTP client: libsoup's RFC 6265 store, used on its own (no
// session, no main loop) and serialised behind one mutex.

#include <libsoup/soup.h>

#include <mutex>

#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/http/cookie_jar.hpp"

namespace quillmore::shell_core {
namespace {

using Uri = GlibPtr<GUri, g_uri_unref>;

// An http or https URL with a host; none otherwise (the jar would refuse it anyway).
Uri parse_http_url(std::string_view url) {
  Uri uri(g_uri_parse(std::string(url).c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
  if (!uri) return nullptr;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  bool http = scheme != nullptr && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
  if (!http || host == nullptr || *host == '\0') return nullptr;
  return uri;
}

}  // namespace

struct CookieJar::Impl {
  std::mutex mutex;
  GObjectPtr<SoupCookieJar> jar{soup_cookie_jar_new()};
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  soup_cookie_jar_set_accept_policy(impl_->jar.get(), SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
}

CookieJar::~CookieJar() = default;

bool CookieJar::set_cookie(std::string_view url, std::string_view set_cookie) {
  Uri uri = parse_http_url(url);
  if (!uri || set_cookie.empty()) return false;
  std::string text(set_cookie);
  // Parsing first tells a refused cookie apart: the jar's own call answers nothing.
  GlibPtr<SoupCookie, soup_cookie_free> parsed(soup_cookie_parse(text.c_str(), uri.get()));
  if (!parsed) return false;
  if (soup_cookie_get_secure(parsed.get()) && !g_str_equal(g_uri_get_scheme(uri.get()), "https")) return false;
  std::lock_guard lock(impl_->mutex);
  soup_cookie_jar_set_cookie(impl_->jar.get(), uri.get(), text.c_str());
  return true;
}

std::string CookieJar::cookie_header(std::string_view url) const {
  Uri uri = parse_http_url(url);
  if (!uri) return {};
  GTextPtr header;
  {
    std::lock_guard lock(impl_->mutex);
    header.reset(soup_cookie_jar_get_cookies(impl_->jar.get(), uri.get(), TRUE));
  }
  if (!header) return {};
  return header.get();
}

}  // namespace quillmore::shell_core
