/*
 * Makes a self-signed Ed25519 client identity and signs challenges with a stored private key.
 * Minting generates one key, writes it as PEM, then builds a certificate around the same key, so
 * the two texts it returns belong together. Signing turns PEM into DER, tries a small parser for
 * Ed25519 keys and falls back to OpenSSL's PKCS#8 reader for RSA; both routes end in the same
 * signing helper and a base64 text. No state is kept between calls, and failures come back as
 * texts.
 */
#include "identity_keys.hpp"

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shell-core/base64.hpp"
#include "shell-core/openssl_ptr.hpp"
#include "shell-core/tls.hpp"
#include "view/key_session.hpp"

namespace quillmore::view {
namespace {

using shell_core::openssl_error;

// Part of the signed bytes, so changing it makes new signatures fail against a verifier that
// expects the old label.
constexpr std::string_view SIGNATURE_LABEL = "quillmore-key-auth-v1";
constexpr std::string_view COMMON_NAME = "quillmore-client";
constexpr const char* NOT_BEFORE = "20260101000000Z";
constexpr const char* NOT_AFTER = "21260101000000Z";

using Key = shell_core::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = shell_core::OpenSslPtr<X509, X509_free>;
using Bio = shell_core::OpenSslPtr<BIO, BIO_free>;
using SignContext = shell_core::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkcs8 = shell_core::OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Number = shell_core::OpenSslPtr<BIGNUM, BN_free>;

// The memory BIO keeps ownership of its buffer, so the text is copied out before the caller's BIO
// is freed.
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

std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Unencrypted PKCS#8 ("PRIVATE KEY").
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error());
  }
  auto text = bio_text(bio.get());
  if (!text) return std::unexpected("empty PEM output");
  return *text;
}

// Fills in every field before signing, because the signature covers them all; a field changed
// after X509_sign would invalidate it.
std::expected<Cert, std::string> self_signed_cert(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::unexpected(openssl_error());

  // A random positive serial, as certificate generators do by default.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return std::unexpected(openssl_error());
  // Clearing the top bit keeps the serial within 16 DER content bytes: a first byte of 0xFF
  // becomes 0x7F, while an unmasked one would need a leading zero byte to stay positive.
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

  // This name belongs to the certificate and must not be freed here. The CN goes in first, since
  // the issuer is set as a copy of the subject and the two must match in a self-signed
  // certificate.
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

// ---- Reading PKCS#8 keys ----

using Bytes = std::span<const std::uint8_t>;

// One DER element: its tag and content; `input` moves past it. Definite lengths only.
std::optional<Bytes> read_element(Bytes& input, std::uint8_t& tag) {
  if (input.size() < 2) return std::nullopt;
  tag = input[0];
  std::size_t length = input[1];
  std::size_t header = 2;
  // With the top bit set, the low seven bits count the length bytes that follow. For 30 82 01 0A,
  // octets is 2, length becomes 0x010A = 266 and header 4; for 04 20 the length is simply 32.
  if (length & 0x80) {
    std::size_t octets = length & 0x7F;
    // Zero octets would mean an indefinite length. The size check comes before the loop that reads
    // those bytes.
    if (octets == 0 || octets > 4 || input.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | input[2 + i];
    header += octets;
  }
  // The header is already known to fit, so the subtraction cannot wrap, whereas adding a huge
  // length to header could on a 32-bit size.
  if (input.size() - header < length) return std::nullopt;
  Bytes content = input.subspan(header, length);
  input = input.subspan(header + length);
  return content;
}

// On a wrong tag the input has already moved past the element, so callers give up rather than try
// another tag.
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
  // The outer sequence must span the whole input; trailing bytes disqualify it.
  if (!info || !der.empty()) return std::nullopt;
  auto version = expect_element(*info, 0x02);
  // The encoded number is one less than the version's name: 0 for version 1, 1 for version 2.
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  auto algorithm = expect_element(*info, 0x30);
  if (!algorithm) return std::nullopt;
  auto oid = expect_element(*algorithm, 0x06);
  // The OID must stand alone in its sequence: algorithm parameters, even a NULL, are refused.
  if (!oid || !std::equal(oid->begin(), oid->end(), ED25519_OID.begin(), ED25519_OID.end()) || !algorithm->empty()) {
    return std::nullopt;
  }
  auto wrapped = expect_element(*info, 0x04);
  if (!wrapped) return std::nullopt;
  // The seed is wrapped twice: an outer octet string of 34 bytes (04 22) holds an inner one of 32
  // (04 20).
  auto seed = expect_element(*wrapped, 0x04);
  if (!seed || seed->size() != 32 || !wrapped->empty()) return std::nullopt;
  // What may follow: [0] attributes, [1] public key (version 2).
  while (!info->empty()) {
    std::uint8_t tag = 0;
    if (!read_element(*info, tag) || (tag != 0xA0 && tag != 0x81 && tag != 0xA1)) return std::nullopt;
  }
  // A view into the caller's DER bytes, not a copy, so it is valid only while they live.
  return seed;
}

// The RSA key of a PKCS#8 DER text, or why it is not one.
std::expected<Key, std::string> rsa_key(Bytes der) {
  // d2i moves the pointer it is given, hence a separate cursor.
  const unsigned char* cursor = der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) return std::unexpected(fmt::format("not a PKCS#8 private key ({})", openssl_error()));
  const ASN1_OBJECT* algorithm = nullptr;
  // The algorithm object is borrowed from info and must not outlive it.
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1) {
    return std::unexpected(openssl_error());
  }
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    std::array<char, 128> name{};
    OBJ_obj2txt(name.data(), static_cast<int>(name.size()), algorithm, 0);
    return std::unexpected(fmt::format("not an RSA key (algorithm {})", name.data()));
  }
  Key key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(fmt::format("invalid RSA key ({})", openssl_error()));
  return key;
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
  // Without an output buffer this call only reports the space needed, such as 64 bytes for Ed25519
  // or 256 for a 2048-bit RSA key. Ed25519 works only through this one-shot call, not through
  // piecewise updates.
  if (EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, data, message.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  // The second call sets size to the bytes actually written, which may be fewer than first
  // reported.
  signature.resize(size);
  return signature;
}

}  // namespace

std::expected<MintedIdentity, std::string> mint_identity() {
  // Drops errors that earlier OpenSSL calls left in this thread's queue, so they don't mix with
  // those of this run.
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
  auto der = shell_core::pem_to_der(key_pem);
  if (!der) return std::unexpected(der.error());
  ERR_clear_error();
  // A challenge of "abc" gives 25 bytes to sign: the 21-byte label, a newline and the 3 bytes.
  std::string message = fmt::format("{}\n{}", SIGNATURE_LABEL, challenge);

  // No seed is not yet a failure: the same bytes go on to the RSA reader, whose error is then the
  // one reported. The seed points into der, which therefore has to stay alive through this block.
  if (auto seed = ed25519_seed(*der)) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
    if (!key) return std::unexpected(fmt::format("ed25519 key: {}", openssl_error()));
    auto signature = sign(key.get(), nullptr, message);
    if (!signature) return std::unexpected(fmt::format("ed25519 sign: {}", signature.error()));
    return shell_core::base64_encode(*signature);
  }

  auto key = rsa_key(*der);
  if (!key) return std::unexpected(fmt::format("identity key unusable for signing: {}", key.error()));
  // PKCS#1 v1.5 is the default padding of an RSA signing context.
  auto signature = sign(key->get(), EVP_sha256(), message);
  if (!signature) return std::unexpected(fmt::format("rsa sign: {}", signature.error()));
  return shell_core::base64_encode(*signature);
}

}  // namespace quillmore::view
