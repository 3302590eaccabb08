#pragma once
// The key sign-in: when a remote server shows its login gate, sign its challenge with the
// machine identity key and keep the session cookie it sets.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/http/client.hpp"

namespace quillmore::view {

// Signs in at "https://{address}" over `client` (whose jar then holds the session cookie,
// also stored in the secret store). Never fails: every problem is logged and answers false.
boost::asio::awaitable<bool> sign_in(shell_core::HttpClient client, std::string address);

// The standard base64 signature of "quillmore-key-auth-v1\n{challenge}" with a PKCS#8
// Ed25519 or RSA key (PKCS#1 v1.5, SHA-256).
std::expected<std::string, std::string> sign_challenge(std::string_view key_pem, std::string_view challenge);

// The "gatekeeperSession=…" pair of one header value, attributes dropped; none without it.
std::optional<std::string> extract_gatekeeper_cookie(std::string_view header_value);

}  // namespace quillmore::view
