// The cookie jar of the upstream HTTP client: libsoup's RFC 6265 store, used on its own (no
// session, no main loop) and serialised behind one mutex.

#include <libsoup/soup.h>

#include <mutex>

#include "shell-core/http_client.hpp"

namespace quillmore::shell_core {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriDeleter>;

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
  SoupCookieJar* jar = soup_cookie_jar_new();
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  soup_cookie_jar_set_accept_policy(impl_->jar, SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
}

CookieJar::~CookieJar() { g_object_unref(impl_->jar); }

bool CookieJar::set_cookie(std::string_view url, std::string_view set_cookie) {
  Uri uri = parse_http_url(url);
  if (!uri || set_cookie.empty()) return false;
  std::string text(set_cookie);
  // Parsing first tells a refused cookie apart: the jar's own call answers nothing.
  SoupCookie* parsed = soup_cookie_parse(text.c_str(), uri.get());
  if (parsed == nullptr) return false;
  bool refused = soup_cookie_get_secure(parsed) && !g_str_equal(g_uri_get_scheme(uri.get()), "https");
  soup_cookie_free(parsed);
  if (refused) return false;
  std::lock_guard lock(impl_->mutex);
  soup_cookie_jar_set_cookie(impl_->jar, uri.get(), text.c_str());
  return true;
}

std::string CookieJar::cookie_header(std::string_view url) const {
  Uri uri = parse_http_url(url);
  if (!uri) return {};
  char* header = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    header = soup_cookie_jar_get_cookies(impl_->jar, uri.get(), TRUE);
  }
  if (header == nullptr) return {};
  std::string text(header);
  g_free(header);
  return text;
}

}  // namespace quillmore::shell_core
