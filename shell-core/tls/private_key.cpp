#include "shell-core/tls/private_key.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "shell-core/base/secret.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {
namespace {

using Bytes = std::span<const std::uint8_t>;

// One DER element: its tag and content; `input` moves past it. Definite lengths only.
std::optional<Bytes> read_element(Bytes& input, std::uint8_t& tag) {
  if (input.size() < 2) return std::nullopt;
  tag = input[0];
  std::size_t length = input[1];
  std::size_t header = 2;
  if (length & 0x80) {
    std::size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || input.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | input[2 + i];
    header += octets;
  }
  if (input.size() - header < length) return std::nullopt;
  Bytes content = input.subspan(header, length);
  input = input.subspan(header + length);
  return content;
}

std::optional<Bytes> expect_element(Bytes& input, std::uint8_t tag) {
  std::uint8_t found = 0;
  auto content = read_element(input, found);
  if (!content || found != tag) return std::nullopt;
  return content;
}

// The 32-byte seed of a PKCS#8 Ed25519 private key, version 1 (RFC 5208) or version 2
// (RFC 5958, with the public key after the private one); none for anything else.
// OpenSSL's PKCS#8 reader knows only the first version, hence this small walk.
std::optional<Bytes> ed25519_seed(Bytes der) {
  constexpr std::array<std::uint8_t, 3> ED25519_OID = {0x2B, 0x65, 0x70};  // 1.3.101.112
  auto info = expect_element(der, 0x30);
  if (!info || !der.empty()) return std::nullopt;
  auto version = expect_element(*info, 0x02);
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  auto algorithm = expect_element(*info, 0x30);
  if (!algorithm) return std::nullopt;
  auto oid = expect_element(*algorithm, 0x06);
  if (!oid || !std::equal(oid->begin(), oid->end(), ED25519_OID.begin(), ED25519_OID.end()) || !algorithm->empty()) {
    return std::nullopt;
  }
  auto wrapped = expect_element(*info, 0x04);
  if (!wrapped) return std::nullopt;
  auto seed = expect_element(*wrapped, 0x04);
  if (!seed || seed->size() != 32 || !wrapped->empty()) return std::nullopt;
  // What may follow: [0] attributes, [1] public key (version 2).
  while (!info->empty()) {
    std::uint8_t tag = 0;
    if (!read_element(*info, tag) || (tag != 0xA0 && tag != 0x81 && tag != 0xA1)) return std::nullopt;
  }
  return seed;
}

}  // namespace

void PrivateKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

std::expected<PrivateKey, PrivateKeyError> read_private_key(std::string_view key_pem) {
  auto der = pem_to_der(key_pem);
  if (!der) return std::unexpected(PrivateKeyError{PrivateKeyError::Kind::pem, std::move(der.error())});
  SecretBytes key_der(std::move(*der));
  Bytes bytes = key_der.bytes();
  ERR_clear_error();
  if (auto seed = ed25519_seed(bytes)) {
    PrivateKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
    if (!key) return std::unexpected(PrivateKeyError{PrivateKeyError::Kind::unusable, openssl_error()});
    return key;
  }
  const unsigned char* cursor = bytes.data();
  // Freed with its key octets wiped.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(bytes.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return std::unexpected(PrivateKeyError{PrivateKeyError::Kind::not_pkcs8, openssl_error()});
  PrivateKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(PrivateKeyError{PrivateKeyError::Kind::unusable, openssl_error()});
  return key;
}

}  // namespace quillmore::shell_core
