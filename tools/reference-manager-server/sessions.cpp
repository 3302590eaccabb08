#include "sessions.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::manager_server {
namespace {

constexpr std::string_view COOKIE_NAME = "gatekeeperSession";

// The result is the 32 raw digest bytes, not hex; it serves only as a map key.
std::string digest_of(std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(value.data(), value.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// Drops what lies past its time and, when the table is still full, the entry that would go
// first: `expiry_of` reads an entry's time.
template <typename Table, typename ExpiryOf>
void make_room(Table& table, std::size_t capacity, Clock::time_point now, ExpiryOf expiry_of) {
  // An entry whose time equals `now` is already expired, as it is in take and find.
  std::erase_if(table, [&](const auto& entry) { return expiry_of(entry.second) <= now; });
  // Stops one below capacity to leave a place for the caller's insert: a table of 1024 with
  // capacity 1024 shrinks to 1023. Both steps scan the whole table.
  while (!table.empty() && table.size() >= capacity) {
    table.erase(std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
      return expiry_of(a.second) < expiry_of(b.second);
    }));
  }
}

}  // namespace

std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  // Without randomness no challenge or session can be made safely: nothing to fall back to.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random source");
  std::string text = shell_core::base64_encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

std::string ChallengeBook::issue(Clock::time_point now) {
  std::string challenge = random_token();
  std::lock_guard lock(mutex_);
  make_room(expiries_, CAPACITY, now, [](Clock::time_point expires) { return expires; });
  expiries_.emplace(challenge, now + LIFETIME);
  return challenge;
}

// Lookup and removal happen under one lock, so of two simultaneous attempts with the same
// challenge only one can get `fresh`.
ChallengeBook::Taken ChallengeBook::take(std::string_view challenge, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = expiries_.find(challenge);
  if (found == expiries_.end()) return Taken::unknown;
  bool expired = found->second <= now;
  expiries_.erase(found);
  return expired ? Taken::expired : Taken::fresh;
}

std::string SessionBook::open(std::string fingerprint, Clock::time_point now) {
  std::string value = random_token();
  std::string digest = digest_of(value);
  std::lock_guard lock(mutex_);
  make_room(sessions_, CAPACITY, now, [](const Session& session) { return session.expires; });
  sessions_.insert_or_assign(std::move(digest), Session{std::move(fingerprint), now + LIFETIME});
  return value;
}

// Several cookies may share the name, so an unknown or expired one does not end the search. The
// lifetime is not extended here: a session ends 12 hours after it was opened, however much it is
// used.
std::optional<std::string> SessionBook::find(const std::vector<std::string>& cookies, Clock::time_point now) {
  for (const auto& cookie : cookies) {
    std::string digest = digest_of(cookie);
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(digest);
    if (found == sessions_.end()) continue;
    if (found->second.expires > now) return found->second.fingerprint;
    sessions_.erase(found);
  }
  return std::nullopt;
}

std::optional<std::string> SessionBook::close(const std::vector<std::string>& cookies) {
  std::optional<std::string> ended;
  for (const auto& cookie : cookies) {
    std::string digest = digest_of(cookie);
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(digest);
    if (found == sessions_.end()) continue;
    if (!ended) ended = found->second.fingerprint;
    sessions_.erase(found);
  }
  return ended;
}

std::vector<std::string> session_cookies(const std::vector<std::string_view>& cookie_headers) {
  std::vector<std::string> values;
  for (std::string_view header : cookie_headers) {
    while (!header.empty()) {
      auto end = header.find(';');
      std::string_view pair = shell_core::trim_blanks(header.substr(0, end));
      // Advances before either `continue` can be reached; otherwise a pair that is skipped would
      // be read again forever.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      auto equals = pair.find('=');
      if (equals == std::string_view::npos || shell_core::trim_blanks(pair.substr(0, equals)) != COOKIE_NAME) {
        continue;
      }
      // Only the first '=' separates, so "gatekeeperSession=a=b" yields "a=b".
      std::string_view value = shell_core::trim_blanks(pair.substr(equals + 1));
      if (!value.empty()) values.emplace_back(value);
    }
  }
  return values;
}

}  // namespace quillmore::manager_server
