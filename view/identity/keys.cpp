#include "keys.hpp"

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/openssl_ptr.hpp"
#include "shell-core/tls/private_key.hpp"
#include "shell-core/tls/tls.hpp"
#include "view/identity/key_session.hpp"

namespace quillmore::view {
namespace {

using shell_core::openssl_error;

constexpr std::string_view SIGNATURE_LABEL = "quillmore-key-auth-v1";
constexpr std::string_view COMMON_NAME = "quillmore-client";
constexpr const char* NOT_BEFORE = "20260101000000Z";
constexpr const char* NOT_AFTER = "21260101000000Z";

using Key = shell_core::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = shell_core::OpenSslPtr<X509, X509_free>;
using Bio = shell_core::OpenSslPtr<BIO, BIO_free>;
using SignContext = shell_core::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Number = shell_core::OpenSslPtr<BIGNUM, BN_free>;

std::optional<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(openssl_error());
  auto text = bio_text(bio.get());
  if (!text) return std::unexpected("empty PEM output");
  return *text;
}

// The memory BIO wipes its buffer when it goes; the text is moved, never copied, from there on.
std::expected<shell_core::SecretText, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Unencrypted PKCS#8 ("PRIVATE KEY").
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error());
  }
  auto text = bio_text(bio.get());
  if (!text) return std::unexpected("empty PEM output");
  return shell_core::SecretText(std::move(*text));
}

std::expected<Cert, std::string> self_signed_cert(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::unexpected(openssl_error());

  // A random positive serial, as certificate generators do by default.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return std::unexpected(openssl_error());
  serial[0] &= 0x7F;
  Number number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(openssl_error());
  }

  // UTCTime for 2026, GeneralizedTime for 2126, as RFC 5280 asks.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), NOT_BEFORE) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), NOT_AFTER) != 1) {
    return std::unexpected(openssl_error());
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(COMMON_NAME.data()),
                                 static_cast<int>(COMMON_NAME.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(openssl_error());
  }
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(cert.get(), key, nullptr) <= 0) return std::unexpected(openssl_error());
  return cert;
}

// Signs `message` with `key`; `digest` is null for Ed25519.
std::expected<std::vector<std::uint8_t>, std::string> sign(EVP_PKEY* key, const EVP_MD* digest,
                                                           std::string_view message) {
  SignContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1) {
    return std::unexpected(openssl_error());
  }
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  if (EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, data, message.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  signature.resize(size);
  return signature;
}

}  // namespace

std::expected<MintedIdentity, std::string> mint_identity() {
  ERR_clear_error();
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(fmt::format("keygen failed: {}", openssl_error()));
  auto private_pem = key_pem(key.get());
  if (!private_pem) return std::unexpected(fmt::format("keygen failed: {}", private_pem.error()));

  auto cert = self_signed_cert(key.get());
  if (!cert) return std::unexpected(fmt::format("self-sign failed: {}", cert.error()));
  auto certificate_pem = cert_pem(cert->get());
  if (!certificate_pem) return std::unexpected(fmt::format("self-sign failed: {}", certificate_pem.error()));

  return MintedIdentity{.cert_pem = std::move(*certificate_pem), .key_pem = std::move(*private_pem)};
}

std::expected<std::string, std::string> sign_challenge(std::string_view key_pem, std::string_view challenge) {
  auto key = shell_core::read_private_key(key_pem);
  if (!key && key.error().kind == shell_core::PrivateKeyError::Kind::pem) {
    return std::unexpected(std::move(key.error().message));
  }
  if (!key && key.error().kind == shell_core::PrivateKeyError::Kind::not_pkcs8) {
    return std::unexpected(
        fmt::format("identity key unusable for signing: not a PKCS#8 private key ({})", key.error().message));
  }
  if (!key) return std::unexpected(fmt::format("identity key unusable for signing: {}", key.error().message));
  ERR_clear_error();
  std::string message = fmt::format("{}\n{}", SIGNATURE_LABEL, challenge);

  if (EVP_PKEY_is_a(key->get(), "ED25519") == 1) {
    auto signature = sign(key->get(), nullptr, message);
    if (!signature) return std::unexpected(fmt::format("ed25519 sign: {}", signature.error()));
    return shell_core::base64_encode(*signature);
  }
  if (EVP_PKEY_is_a(key->get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(key->get());
    return std::unexpected(fmt::format("identity key unusable for signing: not an RSA key (algorithm {})",
                                       type != nullptr ? type : "unknown"));
  }
  // PKCS#1 v1.5 is the default padding of an RSA signing context.
  auto signature = sign(key->get(), EVP_sha256(), message);
  if (!signature) return std::unexpected(fmt::format("rsa sign: {}", signature.error()));
  return shell_core::base64_encode(*signature);
}

}  // namespace quillmore::view
