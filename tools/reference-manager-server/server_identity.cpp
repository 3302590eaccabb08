#include "server_identity.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "shell-core/base/file_descriptor.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::manager_server {
namespace {

namespace fs = std::filesystem;
using shell_core::openssl_error;

constexpr std::string_view CERT_FILE = "server-cert.pem";
constexpr std::string_view KEY_FILE = "server-key.pem";
constexpr std::string_view COMMON_NAME = "quillmore-manager-server";
// Leap days are not counted, so 36500 days end about 24 days short of a hundred calendar years.
constexpr long VALIDITY_DAYS = 100L * 365;

// One deleter for four OpenSSL types: the pointer's type picks the overload, and unique_ptr does
// not call it for null. BIO_free releases a single BIO, not a chain, which is enough for the
// unchained ones made here.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Cert = std::unique_ptr<X509, OpenSslFree>;
using Bio = std::unique_ptr<BIO, OpenSslFree>;
using Number = std::unique_ptr<BIGNUM, OpenSslFree>;

// Null means failure, with OpenSSL's reason left in its error queue for create to put into the
// message.
Key generate_key(KeyType type) {
  switch (type) {
    case KeyType::ed25519:
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case KeyType::ecdsa_p256:
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyType::rsa:
      // The function is variadic and reads the bit count as a size_t, so a plain int would be
      // passed with the wrong type.
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  }
  return nullptr;
}

// An empty result makes check_pair refuse the pair. RSA-PSS keys carry an id of their own and so
// land in the default case.
std::optional<KeyType> type_of(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return KeyType::ed25519;
    case EVP_PKEY_EC:
      return KeyType::ecdsa_p256;
    case EVP_PKEY_RSA:
      return KeyType::rsa;
    default:
      return std::nullopt;
  }
}

// The BIO keeps ownership of the bytes behind `data`, so they are copied out before it is freed.
std::string memory_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Self-signed with the key itself: a random serial, valid from a day ago for a century.
std::expected<Cert, std::string> self_sign(EVP_PKEY* key, KeyType type) {
  Cert cert(X509_new());
  std::array<unsigned char, 16> serial{};
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return std::unexpected(openssl_error());
  }
  // Clearing the top bit turns 0x9A into 0x1A, for example, and leaves 127 random bits. The DER
  // integer then needs no leading zero byte.
  serial[0] &= 0x7F;  // a positive number
  Number number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // This points into the certificate: adding an entry edits its subject directly, and it must not
  // be freed separately.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the issuer is copied from the name once CN is in it, and signing comes last
  // because the signature covers the other fields. Ed25519 hashes internally and takes no separate
  // digest, hence the null. X509_sign returns the signature's size, so success is any value above
  // zero.
  bool made =
      number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), VALIDITY_DAYS, 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(COMMON_NAME.data()),
                                 static_cast<int>(COMMON_NAME.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, type == KeyType::ed25519 ? nullptr : EVP_sha256()) > 0;
  if (!made) return std::unexpected(openssl_error());
  return cert;
}

// Empty only when the file cannot be opened. A file of zero bytes gives an empty string, which
// counts as present and so fails in check_pair instead of leading to a new pair.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside its place and renamed over it, with `mode` whatever the umask says.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text, mode_t mode) {
  fs::path temporary = path;
  // += extends the file name itself, giving "server-key.pem.new" in the same folder, so the rename
  // stays within one directory.
  temporary += ".new";
  ::unlink(temporary.c_str());
  // O_EXCL insists on a newly made file, which is why a leftover from an interrupted run is
  // unlinked first. open applies the umask to `mode`, so 0644 under umask 077 would come out as
  // 0600 without the fchmod.
  shell_core::FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0 || ::fchmod(file.get(), mode) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", temporary.string(), std::strerror(errno)));
  }
  // write may take fewer bytes than asked, so each round resumes at `written`; an interrupted call
  // is simply repeated.
  for (std::size_t written = 0; written < text.size();) {
    ssize_t step = ::write(file.get(), text.data() + written, text.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return std::unexpected(fmt::format("cannot write {}: {}", temporary.string(), std::strerror(errno)));
    written += static_cast<std::size_t>(step);
  }
  // Syncing before the rename keeps a crash from leaving the final name on contents that never
  // reached the disk.
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

// Key, certificate and both PEM texts are complete in memory before the first write, so a failure
// up to that point leaves the existing files untouched.
std::expected<ServerIdentity, std::string> create(const fs::path& folder, KeyType type) {
  Key key = generate_key(type);
  if (!key) return std::unexpected(fmt::format("key generation failed: {}", openssl_error()));
  auto cert = self_sign(key.get(), type);
  if (!cert) return std::unexpected(fmt::format("self-signing failed: {}", cert.error()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  Bio cert_bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key's PEM text is unencrypted and can be read back on a later start
  // without a passphrase.
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), cert->get()) != 1) {
    return std::unexpected(fmt::format("PEM output failed: {}", openssl_error()));
  }
  // The fingerprint stays empty here; load_or_create_identity fills it in for new and loaded pairs
  // alike.
  ServerIdentity identity{.cert_pem = memory_text(cert_bio.get()),
                          .key_pem = memory_text(key_bio.get()),
                          .key_type = type,
                          .created = true};
  // The key first: a certificate on its own is never taken for a pair.
  if (auto written = write_file(folder / KEY_FILE, identity.key_pem, 0600); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_file(folder / CERT_FILE, identity.cert_pem, 0644); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

// The pair as read: both must parse and belong together.
std::expected<ServerIdentity, std::string> check_pair(std::string cert_pem, std::string key_pem) {
  // These BIOs read straight from the strings without copying, so the strings are moved away only
  // in the final return, after all parsing.
  Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Cert cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(fmt::format("{} is not a certificate: {}", CERT_FILE, openssl_error()));
  Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(fmt::format("{} is not a private key: {}", KEY_FILE, openssl_error()));
  auto type = type_of(key.get());
  if (!type) return std::unexpected(fmt::format("{} holds a key of another kind than Ed25519, EC or RSA", KEY_FILE));
  // Compares the public key in the certificate with that of the private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(fmt::format("{} and {} do not belong together", CERT_FILE, KEY_FILE));
  }
  return ServerIdentity{.cert_pem = std::move(cert_pem), .key_pem = std::move(key_pem), .key_type = *type};
}

}  // namespace

// Matches exactly, case included, against key_type_name, so the spellings live in one place. A new
// key type must also join the list in this loop.
std::optional<KeyType> parse_key_type(std::string_view name) {
  for (KeyType type : {KeyType::ed25519, KeyType::ecdsa_p256, KeyType::rsa}) {
    if (key_type_name(type) == name) return type;
  }
  return std::nullopt;
}

std::string_view key_type_name(KeyType type) {
  switch (type) {
    case KeyType::ed25519:
      return "ed25519";
    case KeyType::ecdsa_p256:
      return "ecdsa-p256";
    case KeyType::rsa:
      return "rsa";
  }
  return "?";
}

std::expected<ServerIdentity, std::string> load_or_create_identity(const fs::path& folder, KeyType key_type) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot make {}: {}", folder.string(), error.message()));
  // Applied on every start, so a folder that already existed with wider permissions is narrowed
  // too.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot restrict {}: {}", folder.string(), std::strerror(errno)));
  }
  auto cert_pem = read_text(folder / CERT_FILE);
  auto key_pem = read_text(folder / KEY_FILE);
  // `key_type` matters only on the create path. An error from check_pair is returned below and
  // does not fall back to create.
  auto identity =
      cert_pem && key_pem ? check_pair(std::move(*cert_pem), std::move(*key_pem)) : create(folder, key_type);
  if (!identity) return identity;
  auto der = shell_core::pem_to_der(identity->cert_pem);
  if (!der) return std::unexpected(fmt::format("{}: {}", CERT_FILE, der.error()));
  identity->fingerprint = shell_core::cert_fingerprint(*der);
  return identity;
}

}  // namespace quillmore::manager_server
