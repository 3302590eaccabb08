#pragma once
// Sign-in challenges and sessions: both one random text the server hands out and later looks
// up. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::manager_server {

using Clock = std::chrono::steady_clock;

// 32 random bytes in unpadded base64url (43 characters).
std::string random_token();

// Challenges handed out by "/auth/key-challenge": each is good for one sign-in attempt,
// within LIFETIME of being issued.
class ChallengeBook {
 public:
  static constexpr Clock::duration LIFETIME = std::chrono::minutes(2);
  // The oldest challenges give way beyond this many outstanding ones.
  static constexpr std::size_t CAPACITY = 1024;

  enum class Taken { fresh, expired, unknown };

  std::string issue(Clock::time_point now = Clock::now());
  // Looks the challenge up and forgets it, whatever the answer.
  Taken take(std::string_view challenge, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> expiries_;
};

// Signed-in sessions: the "gatekeeperSession" cookie's value names the key fingerprint that
// signed in. Only a digest of each value is kept, so the table holds no usable cookie.
class SessionBook {
 public:
  static constexpr Clock::duration LIFETIME = std::chrono::hours(12);
  static constexpr std::size_t CAPACITY = 4096;

  // A new session for `fingerprint`: the cookie value.
  std::string open(std::string fingerprint, Clock::time_point now = Clock::now());
  // The fingerprint signed in under the first of `cookies` that names a live session.
  std::optional<std::string> find(const std::vector<std::string>& cookies, Clock::time_point now = Clock::now());
  // Ends every session named in `cookies`: the fingerprint of the first one that was live.
  std::optional<std::string> close(const std::vector<std::string>& cookies);

 private:
  struct Session {
    std::string fingerprint;
    Clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;  // by digest of the cookie value
};

// The values of every "gatekeeperSession" pair in the Cookie header values given, in order.
std::vector<std::string> session_cookies(const std::vector<std::string_view>& cookie_headers);

}  // namespace quillmore::manager_server
