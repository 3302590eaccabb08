// The identity keys' part of the handshake: what each side signs, the check of the server's
// signature against its certificate, the client's signature with its own key, and the
// certificate's fingerprint.

#include "shell-core/vex1/channel.hpp"

#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "shell-core/base/openssl_ptr.hpp"
#include "shell-core/tls/private_key.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {
namespace {

using DigestContextPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

constexpr std::string_view DOES_NOT_VERIFY = "vex1: signature does not verify";

// The short name of an EC key's named curve; empty for explicit parameters.
std::string group_name(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return {};
  return name;
}

bool is_p256(EVP_PKEY* key) { return OBJ_txt2nid(group_name(key).c_str()) == NID_X9_62_prime256v1; }

bool rsa_modulus_in_range(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  return bits >= 2048 && bits <= 8192;
}

std::expected<Bytes, std::string> sign_with(EVP_PKEY* key, const char* digest, bool rsa,
                                            std::span<const std::uint8_t> message, std::string_view failure) {
  DigestContextPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;
  Bytes signature(static_cast<std::size_t>(std::max(EVP_PKEY_get_size(key), 0)));
  std::size_t size = signature.size();
  bool signed_ok = context != nullptr &&
                   EVP_DigestSignInit_ex(context.get(), &key_context, digest, nullptr, nullptr, key, nullptr) == 1 &&
                   (!rsa || EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) == 1) &&
                   EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) == 1;
  if (!signed_ok) return std::unexpected(fmt::format("{}: {}", failure, openssl_error()));
  signature.resize(size);
  return signature;
}

}  // namespace

Bytes signing_input(std::string_view label, const TranscriptHash& transcript) {
  Bytes input(label.begin(), label.end());
  input.insert(input.end(), transcript.begin(), transcript.end());
  return input;
}

std::string fingerprint_of(std::span<const std::uint8_t> cert_der) { return cert_fingerprint(cert_der); }

std::expected<void, std::string> verify_with_cert(std::span<const std::uint8_t> cert_der,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) {
  ERR_clear_error();
  const unsigned char* cursor = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(cert_der.size())));
  if (cert == nullptr) return std::unexpected(fmt::format("vex1: unparsable cert: {}", openssl_error()));
  if (cursor != cert_der.data() + cert_der.size()) {
    return std::unexpected("vex1: unparsable cert: bytes after the certificate");
  }

  ASN1_OBJECT* algorithm = nullptr;
  X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert.get()));
  char oid[128] = {};
  if (algorithm == nullptr || OBJ_obj2txt(oid, sizeof oid, algorithm, 1) <= 0) {
    return std::unexpected("vex1: unparsable cert: no key algorithm");
  }
  std::string_view identifier = oid;
  bool ed25519 = identifier == "1.3.101.112";
  bool ecdsa = identifier == "1.2.840.10045.2.1";
  bool rsa = identifier == "1.2.840.113549.1.1.1";
  if (!ed25519 && !ecdsa && !rsa) {
    return std::unexpected(fmt::format("vex1: unsupported identity key type {}", identifier));
  }

  // A key of the right family but outside what the system accepts (an EC key on another curve,
  // an RSA modulus below 2048 or above 8192 bits) cannot make a signature that verifies here,
  // so it fails the way a wrong signature does: the caller has nothing different to do.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  bool usable = key != nullptr && (ed25519 ? EVP_PKEY_is_a(key, "ED25519") == 1
                                   : ecdsa ? EVP_PKEY_is_a(key, "EC") == 1 && is_p256(key)
                                           : EVP_PKEY_is_a(key, "RSA") == 1 && rsa_modulus_in_range(key));
  DigestContextPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;
  bool verified =
      usable && context != nullptr &&
      EVP_DigestVerifyInit_ex(context.get(), &key_context, ed25519 ? nullptr : "SHA256", nullptr, nullptr, key,
                              nullptr) == 1 &&
      (!rsa || EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) == 1) &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!verified) return std::unexpected(std::string(DOES_NOT_VERIFY));
  return {};
}

std::expected<Bytes, std::string> sign_with_identity(std::string_view key_pem, std::span<const std::uint8_t> message) {
  auto unusable = [](std::string_view reason) {
    return std::unexpected(fmt::format("vex1: identity key unusable for signing: {}", reason));
  };
  auto key = read_private_key(key_pem);
  if (!key && key.error().kind == PrivateKeyError::Kind::pem) return std::unexpected(std::move(key.error().message));
  if (!key && key.error().kind == PrivateKeyError::Kind::not_pkcs8) {
    return unusable(fmt::format("not a PKCS#8 private key ({})", key.error().message));
  }
  if (!key) return unusable(key.error().message);

  if (EVP_PKEY_is_a(key->get(), "ED25519") == 1) {
    return sign_with(key->get(), nullptr, false, message, "vex1: ed25519 sign");
  }
  if (EVP_PKEY_is_a(key->get(), "EC") == 1) {
    if (!is_p256(key->get())) {
      std::string group = group_name(key->get());
      return unusable(fmt::format("EC keys on {} are not supported", group.empty() ? "explicit parameters" : group));
    }
    return sign_with(key->get(), "SHA256", false, message, "vex1: ecdsa sign");
  }
  if (EVP_PKEY_is_a(key->get(), "RSA") == 1) {
    // The verifying side takes 2048 to 8192 bits only; a key outside that is refused here
    // rather than after a round trip.
    if (!rsa_modulus_in_range(key->get())) {
      return unusable(fmt::format("an RSA modulus of {} bits is outside 2048 to 8192", EVP_PKEY_get_bits(key->get())));
    }
    return sign_with(key->get(), "SHA256", true, message, "vex1: rsa sign");
  }
  const char* type = EVP_PKEY_get0_type_name(key->get());
  return unusable(fmt::format("{} keys are not supported", type != nullptr ? type : "unknown"));
}

}  // namespace quillmore::shell_core
