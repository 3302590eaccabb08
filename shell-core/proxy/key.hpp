#pragma once
// A proxy's key, for the proxy alone: made once per proxy, carried by the URL it hands out
// (the query parameter KEY_PARAMETER) and kept by the web view as the cookie
// "quillmore_proxy_{port}" (proxy.hpp says why).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::shell_core {

// 32 random bytes as 64 lower-case hex digits.
std::expected<std::string, std::string> new_proxy_key();

// For an origin-form target carrying the valid key: the same target without it, where the
// proxy sends the page on while setting its cookie. None for any other target.
std::optional<std::string> entry_location(std::string_view target, std::string_view key);

// The page a browser gets for the entry instead of a redirect: it replaces itself with
// `location`, so that the page's own navigation is made by a page of the proxy's origin (a
// redirect would keep the page that framed the entry as its maker).
std::string entry_page(std::string_view location);

// Whether a Cookie header value holds the cookie `name` with the key as its value.
bool has_key_cookie(std::string_view cookie_header, std::string_view name, std::string_view key);

}  // namespace quillmore::shell_core
