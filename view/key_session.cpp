#include "view/key_session.hpp"

#include <fmt/core.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "shell-core/log.hpp"
#include "shell-core/runtime.hpp"
#include "shell-core/text.hpp"
#include "view/identity.hpp"
#include "view/server_proxy.hpp"
#include "view/trust_store.hpp"

namespace quillmore::view {
namespace {

namespace log = shell_core::log;

constexpr std::string_view TARGET = "quillmore_view::key_session";
// How much of a refusal's body goes into the log, in characters.
constexpr std::size_t LOGGED_BODY_CHARACTERS = 200;

// The bytes as UTF-8 text, each broken sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Expected length, and the range of the second byte (which rules out overlong forms,
    // surrogates and code points past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;
    while (length != 0 && valid < length && i + valid < bytes.size()) {
      unsigned char next = byte(i + valid);
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += valid;
  }
  return text;
}

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // Counts bytes that start a character, since cutting at a byte offset could split one and put
  // broken UTF-8 in the log. With "héllo" and a count of 2, "h" and "é" take bytes 0 to 2, the "l"
  // at byte 3 is the third start, and the first 3 bytes are returned. Text with no more than
  // `count` characters comes back whole. The result is a view into `text` and must not outlive it.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so any byte that does not match it
    // begins a character.
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// "401 Unauthorized"; the bare code when it has no standard reason phrase.
std::string status_line(unsigned status) {
  namespace http = boost::beast::http;
  // A code that Beast does not know maps to `unknown`, which has no useful phrase; the number is
  // then printed alone.
  http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return std::to_string(status);
  auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

boost::asio::awaitable<bool> sign_in(shell_core::HttpClient client, std::string address) {
  const Identity* identity = identity::get();
  if (identity == nullptr) {
    log::warn(TARGET, "key sign-in for {}: app identity not initialized", address);
    co_return false;
  }
  const std::string base = fmt::format("https://{}", address);

  shell_core::HttpRequest challenge_request;
  challenge_request.method = "POST";
  challenge_request.url = base + "/auth/key-challenge";
  auto challenge_sent = co_await client.send(challenge_request);
  if (!challenge_sent) {
    log::warn(TARGET, "key sign-in for {}: challenge request failed: {}", address, challenge_sent.error().message);
    co_return false;
  }
  // The status is not examined: the body alone says whether there is a challenge.
  auto challenge_body = co_await challenge_sent->read_all();
  if (!challenge_body) {
    log::warn(TARGET, "key sign-in for {}: challenge unparsable: {}", address, challenge_body.error().message);
    co_return false;
  }
  nlohmann::json challenge_json;
  try {
    challenge_json = nlohmann::json::parse(*challenge_body);
  } catch (const std::exception& failure) {
    log::warn(TARGET, "key sign-in for {}: challenge unparsable: {}", address, failure.what());
    co_return false;
  }
  if (!challenge_json.is_object()) co_return false;
  auto member = challenge_json.find("challenge");
  if (member == challenge_json.end() || !member->is_string()) co_return false;
  const std::string challenge = member->get<std::string>();

  auto signature = sign_challenge(identity->key_pem, challenge);
  if (!signature) {
    log::warn(TARGET, "key sign-in for {}: {}", address, signature.error());
    co_return false;
  }

  nlohmann::ordered_json login;
  login["certPem"] = identity->cert_pem;
  login["challenge"] = challenge;
  login["signature"] = *signature;
  shell_core::HttpRequest login_request;
  login_request.method = "POST";
  login_request.url = base + "/auth/key-login";
  login_request.headers = {{"content-type", "application/json"}};
  login_request.body = login.dump();
  auto login_sent = co_await client.send(login_request);
  if (!login_sent) {
    log::warn(TARGET, "key sign-in for {}: login request failed: {}", address, login_sent.error().message);
    co_return false;
  }

  // Whatever the status: a server may set the session even on an answer we then refuse.
  for (const auto& [name, value] : login_sent->headers()) {
    if (!boost::beast::iequals(name, "set-cookie") || !shell_core::is_visible_ascii(value)) continue;
    auto cookie = extract_gatekeeper_cookie(value);
    if (!cookie) continue;
    // The secret store can take as long as the keyring does (a locked one asks the user):
    // not on a runtime worker.
    auto save = [address, cookie = *cookie] { return save_session_cookie(address, cookie); };
    auto saved = co_await shell_core::run_blocking(shell_core::Runtime::global().blocking(), std::move(save));
    if (!saved) {
      log::warn(TARGET, "key sign-in for {}: session not persisted ({}) — the proxy jar still carries it", address,
                saved.error());
    }
  }

  auto login_body = co_await login_sent->read_all();
  std::string body = lossy_utf8(login_body ? *login_body : std::string());
  unsigned status = login_sent->status();
  if (status >= 200 && status < 300) {
    auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_object()) {
      auto ok = answer.find("ok");
      if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
        log::info(TARGET, "key sign-in for {}: session established by the proxy (key {}…)", address,
                  identity->fingerprint.substr(0, 12));
        co_return true;
      }
    }
  }
  log::warn(TARGET, "key sign-in for {}: refused ({}): {}", address, status_line(status),
            first_characters(body, LOGGED_BODY_CHARACTERS));
  co_return false;
}

}  // namespace quillmore::view
