#include "key.hpp"

#include <fmt/core.h>
#include <sys/random.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shell-core/base/text.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {
namespace {

// In time that depends on the length alone, eight bytes at a time (every request's cookie is
// checked): the differences are gathered, never branched on.
bool same_secret(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  std::uint64_t differ = 0;
  std::size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, given.data() + at, 8);
    std::memcpy(&b, key.data() + at, 8);
    differ |= a ^ b;
  }
  for (; at < key.size(); ++at) differ |= static_cast<unsigned char>(given[at] ^ key[at]);
  return differ == 0;
}

// Calls `each(pair)` for the "name=value" pairs of a Cookie header value, trimmed.
template <typename Each>
void for_each_pair(std::string_view header, Each each) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = trim_blanks(header.substr(0, end));
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    if (!pair.empty()) each(pair);
  }
}

}  // namespace

std::expected<std::string, std::string> new_proxy_key() {
  // The kernel's source rather than the TLS library's: every start makes a key, and the
  // library's generator would load its configuration and default provider (some 2 MiB) for it.
  std::array<unsigned char, 32> bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("no random bytes for the proxy's key"));
    filled += static_cast<std::size_t>(got);
  }
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) key += fmt::format("{:02x}", byte);
  return key;
}

std::optional<std::string> entry_location(std::string_view target, std::string_view key) {
  if (target.find(KEY_PARAMETER) == std::string_view::npos) return std::nullopt;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  auto found = url.params().find(KEY_PARAMETER);
  if (found == url.params().end() || !same_secret((*found).value, key)) return std::nullopt;
  url.params().erase(KEY_PARAMETER);
  if (url.params().empty()) url.remove_query();
  return std::string(url.buffer());
}

std::string entry_page(std::string_view location) {
  // The location as a script's string: every byte but the plainest of a URL escaped.
  std::string quoted;
  for (unsigned char c : location) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/?&=%-._~+,;:@").find(static_cast<char>(c)) != std::string_view::npos;
    quoted += plain ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  }
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title></title><script>location.replace(\"{}\")</script>\n", quoted);
}

bool has_key_cookie(std::string_view cookie_header, std::string_view name, std::string_view key) {
  bool found = false;
  for_each_pair(cookie_header, [&](std::string_view pair) {
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) return;
    if (trim_blanks(pair.substr(0, equals)) == name && same_secret(trim_blanks(pair.substr(equals + 1)), key))
      found = true;
  });
  return found;
}

}  // namespace quillmore::shell_core
