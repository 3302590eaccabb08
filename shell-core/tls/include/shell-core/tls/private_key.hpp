#pragma once
// The one reader of the identity's private key, a PKCS#8 PEM text: for the TLS client
// certificate, the channel's handshake and the key sign-in alike.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace quillmore::shell_core {

// A private key of the TLS library's, freed (its secret parts wiped) when it goes.
struct PrivateKeyFree {
  void operator()(evp_pkey_st* key) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyFree>;

struct PrivateKeyError {
  enum class Kind {
    pem,        // no usable PEM block: `message` is pem_to_der's
    not_pkcs8,  // the block is no PKCS#8 private key: `message` is the library's reason
    unusable,   // a PKCS#8 key the library cannot load: `message` is its reason
  };
  Kind kind;
  std::string message;
};

// The private key of a PKCS#8 PEM text (RFC 5208; for Ed25519 RFC 5958's version 2 too, with
// the public key after the private one), of any type the library knows. Every copy of the key's
// bytes made on the way is wiped.
std::expected<PrivateKey, PrivateKeyError> read_private_key(std::string_view key_pem);

}  // namespace quillmore::shell_core
