#include "support/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "shell-core/base/base64.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::testing {
namespace {

// Copies the text before freeing, because the pointer refers to the BIO's own buffer. The BIO is
// used up: callers must not touch it again.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

EVP_PKEY* new_key(KeyKind kind) {
  switch (kind) {
    case KeyKind::ed25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    case KeyKind::ecdsa_p256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyKind::rsa2048:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  }
  return nullptr;
}

}  // namespace

TestCert make_cert(const CertOptions& options) {
  EVP_PKEY* key = new_key(options.key);
  if (key == nullptr) throw std::runtime_error("test key generation failed");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the top bit clear: a first byte of 0xFF becomes 0x7F, so the serial stays below 2^63.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.valid_until_days * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Ed25519 does its own hashing, and OpenSSL accepts only a null digest for it.
  X509_sign(cert, key, options.key == KeyKind::ed25519 ? nullptr : EVP_sha256());

  TestCert made;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  made.cert_pem = bio_text(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  made.key_pem = bio_text(key_bio);
  // With a null target this only measures; the second call writes and moves the pointer it is
  // given, hence the separate cursor.
  int size = i2d_X509(cert, nullptr);
  made.der.resize(static_cast<std::size_t>(size));
  unsigned char* cursor = made.der.data();
  i2d_X509(cert, &cursor);
  made.fingerprint = shell_core::cert_fingerprint(made.der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

std::string ed25519_version_two(const std::string& version_one_pem) {
  auto der = shell_core::pem_to_der(version_one_pem);
  if (!der || der->size() != 48) throw std::runtime_error("not an Ed25519 key in PKCS#8 version 1");
  std::vector<std::uint8_t> seed(der->end() - 32, der->end());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  std::uint8_t public_key[32];
  std::size_t public_size = sizeof public_key;
  EVP_PKEY_get_raw_public_key(key, public_key, &public_size);
  EVP_PKEY_free(key);
  std::vector<std::uint8_t> v2 = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                  0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  v2.insert(v2.end(), seed.begin(), seed.end());
  v2.insert(v2.end(), {0x81, 0x21, 0x00});
  v2.insert(v2.end(), public_key, public_key + 32);
  return "-----BEGIN PRIVATE KEY-----\n" + shell_core::base64_encode(v2) + "\n-----END PRIVATE KEY-----\n";
}

}  // namespace quillmore::testing
