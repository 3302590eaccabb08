#pragma once
// The HTTP client's cookie jar.

#include <memory>
#include <string>
#include <string_view>

namespace quillmore::shell_core {

// An RFC 6265 cookie store (domain and path matching, expiry, Max-Age, Secure, host-only),
// shared by reference count and safe to use from any thread.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Stores one Set-Cookie value as if `url` had set it. False when the URL or the cookie
  // does not parse, or the jar refuses it (a domain the URL cannot set, say).
  bool set_cookie(std::string_view url, std::string_view set_cookie);
  // The Cookie header value this jar sends to `url` ("a=1; b=2"); empty when none applies.
  std::string cookie_header(std::string_view url) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::shell_core
