#include "view/identity/key_session.hpp"

#include <fmt/core.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "view/identity/identity.hpp"
#include "view/routing_state.hpp"
#include "view/stores/trust_store.hpp"

namespace quillmore::view {
namespace {

namespace log = shell_core::log;

constexpr std::string_view TARGET = "quillmore_view::key_session";
// How much of a refusal's body goes into the log, in characters.
constexpr std::size_t LOGGED_BODY_CHARACTERS = 200;

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// "401 Unauthorized"; the bare code when it has no standard reason phrase.
std::string status_line(unsigned status) {
  namespace http = boost::beast::http;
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
  std::string body = shell_core::lossy_utf8(login_body ? *login_body : std::string());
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
            shell_core::quoted(first_characters(body, LOGGED_BODY_CHARACTERS)));
  co_return false;
}

std::optional<std::string> extract_gatekeeper_cookie(std::string_view header_value) {
  auto start = header_value.find("gatekeeperSession=");
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = header_value.substr(start);
  return std::string(rest.substr(0, rest.find_first_of(";\n")));
}

}  // namespace quillmore::view
