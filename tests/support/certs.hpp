#pragma once
// Certificates made on the spot for tests: self-signed, any key kind, any validity.

#include <cstdint>
#include <string>
#include <vector>

namespace quillmore::testing {

enum class KeyKind { ed25519, ecdsa_p256, rsa2048 };

struct CertOptions {
  KeyKind key = KeyKind::ecdsa_p256;
  std::string common_name = "localhost";
  // Validity relative to now, in days.
  long valid_from_days = -1;
  long valid_until_days = 365;
};

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::vector<std::uint8_t> der;
  std::string fingerprint;
};

TestCert make_cert(const CertOptions& options = {});

// The RFC 5958 form (PKCS#8 version 2) of an Ed25519 key given in version 1: the same seed, the
// public key after it.
std::string ed25519_version_two(const std::string& version_one_pem);

}  // namespace quillmore::testing
