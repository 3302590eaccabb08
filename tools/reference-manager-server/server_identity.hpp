#pragma once
// The server's own identity: a self-signed certificate and its key, made on the first start
// in the data folder and read from there on every later one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::manager_server {

enum class KeyType { ed25519, ecdsa_p256, rsa };

// "ed25519", "ecdsa-p256", "rsa": the names the command line takes.
std::optional<KeyType> parse_key_type(std::string_view name);
std::string_view key_type_name(KeyType type);

struct ServerIdentity {
  std::string cert_pem;
  std::string key_pem;        // PKCS#8
  std::string fingerprint{};  // of the certificate, 64 lower-case hex digits
  KeyType key_type = KeyType::ed25519;
  bool created = false;  // made on this start rather than read
};

// "server-cert.pem" and "server-key.pem" (mode 0600) in `folder`, which is made (mode 0700)
// when missing. A pair found there is used whatever `key_type` says; when only one of the two
// is there, or neither, a new pair of `key_type` replaces them.
std::expected<ServerIdentity, std::string> load_or_create_identity(const std::filesystem::path& folder,
                                                                   KeyType key_type);

}  // namespace quillmore::manager_server
