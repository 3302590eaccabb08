#pragma once
// The server's side of the key sign-in: a device proves that it holds the key of a
// certificate by signing "quillmore-key-auth-v1\n{challenge}" with it.

#include <optional>
#include <string>
#include <string_view>

#include "sessions.hpp"

namespace quillmore::manager_server {

struct KeyLoginVerdict {
  // 200 when accepted, 400 for a body that is no sign-in request, 401 for a refusal.
  unsigned status = 401;
  std::string reason{};                      // empty when accepted
  std::optional<std::string> fingerprint{};  // of "certPem", once it has parsed
};

// Checks the JSON body {"certPem", "challenge", "signature"} of a sign-in attempt. The
// challenge must be one of `challenges` (it is used up by any attempt that names it), the
// certificate must be the TLS client certificate when the connection presented one
// (`client_fingerprint`), and the standard base64 signature must verify with the
// certificate's key: Ed25519, or RSA with PKCS#1 v1.5 and SHA-256.
KeyLoginVerdict check_key_login(std::string_view body, const std::optional<std::string>& client_fingerprint,
                                ChallengeBook& challenges);

}  // namespace quillmore::manager_server
