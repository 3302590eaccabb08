#pragma once
// Key material of the machine identity: minting and signing (sign_challenge, declared in
// key_session.hpp, lives here too).

#include <expected>
#include <string>

#include "shell-core/base/secret.hpp"

namespace quillmore::view {

struct MintedIdentity {
  std::string cert_pem;            // "CERTIFICATE" PEM
  shell_core::SecretText key_pem;  // PKCS#8 "PRIVATE KEY" PEM
};

// A fresh Ed25519 key and its self-signed certificate: subject and issuer CN
// "quillmore-client", valid from 2026-01-01 to 2126-01-01 (UTC), no extensions.
// Fails with "keygen failed: {}" or "self-sign failed: {}".
std::expected<MintedIdentity, std::string> mint_identity();

}  // namespace quillmore::view
