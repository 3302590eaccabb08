#include "shell-core/tls/tls.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/secret.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/tls/private_key.hpp"

namespace quillmore::embedded {
// NOLINTBEGIN(readability-identifier-naming): named by the build for the files they hold
extern const unsigned char bip39_english[];
extern const std::size_t bip39_english_size;
extern const unsigned char mozilla_roots[];
extern const std::size_t mozilla_roots_size;
// NOLINTEND(readability-identifier-naming)
}  // namespace quillmore::embedded

namespace quillmore::shell_core {
namespace {

std::string_view embedded_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* SIGNATURE_SCHEME_NAMES =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ed25519:ed448";

// Per connection: why our check refused the server's certificate.
int refusal_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* text, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(text); });
  return index;
}

// Per context: the pin, freed with the context (connections keep their context alive).
int pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* pin, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinnedCert*>(pin); });
  return index;
}

void set_refusal(SSL* ssl, std::string text) {
  if (ssl == nullptr) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusal_index()));
  SSL_set_ex_data(ssl, refusal_index(), new std::string(std::move(text)));
}

int verify_pinned(X509_STORE_CTX* store, void* argument) {
  const auto* pinned = static_cast<const PinnedCert*>(argument);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Fingerprint presented{};
  unsigned int length = presented.size();
  if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), presented.data(), &length) == 1 && presented == pinned->pin) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  set_refusal(ssl, fmt::format("certificate fingerprint mismatch (pinned {}, presented {})",
                               fingerprint_text(pinned->pin), leaf ? fingerprint_text(presented) : "no certificate"));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int verify_accept_any(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The compiled-in public roots, read once and shared by every CA-verified context.
X509_STORE* mozilla_roots() {
  static X509_STORE* const store = [] {
    X509_STORE* roots = X509_STORE_new();
    auto pem = embedded_text(embedded::mozilla_roots, embedded::mozilla_roots_size);
    BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* root = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(roots, root);
      X509_free(root);
    }
    BIO_free(input);
    ERR_clear_error();  // the end of the text reads as "no start line"
    return roots;
  }();
  return store;
}

bool is_ip_address(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

std::string openssl_error() {
  // The library's texts come with its initialisation, which the start leaves to the first use.
  OPENSSL_init_ssl(0, nullptr);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct TlsConfig::State {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  bool check_names = false;
};

namespace {

std::shared_ptr<TlsConfig::State> new_client_state() {
  auto state = std::make_shared<TlsConfig::State>();
  SSL_CTX* ctx = state->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_SCHEME_NAMES);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return state;
}

std::shared_ptr<TlsConfig::State> pinned_state(const Fingerprint& pin) {
  auto state = new_client_state();
  SSL_CTX* ctx = state->context.native_handle();
  auto* kept = new PinnedCert{pin};
  SSL_CTX_set_ex_data(ctx, pin_index(), kept);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned, kept);
  return state;
}

std::shared_ptr<TlsConfig::State> ca_verified_state() {
  auto state = new_client_state();
  SSL_CTX_set1_cert_store(state->context.native_handle(), mozilla_roots());
  state->check_names = true;
  return state;
}

// Presents the certificate and PKCS#8 key, both PEM, as the client certificate of `ctx`.
std::expected<void, std::string> use_identity(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  auto cert = pem_to_der(cert_pem);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_private_key(key_pem);
  if (!key && key.error().kind == PrivateKeyError::Kind::pem) return std::unexpected(key.error().message);

  ERR_clear_error();
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert->size()), cert->data()) != 1) {
    return std::unexpected(fmt::format("client auth config: {}", openssl_error()));
  }
  if (!key && key.error().kind == PrivateKeyError::Kind::not_pkcs8) {
    return std::unexpected(fmt::format("client auth config: private key is not PKCS#8 ({})", key.error().message));
  }
  if (!key) return std::unexpected(fmt::format("client auth config: {}", key.error().message));
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(fmt::format("client auth config: {}", openssl_error()));
  }
  return {};
}

}  // namespace

TlsConfig::TlsConfig(std::shared_ptr<State> state) : state_(std::move(state)) {}

boost::asio::ssl::context& TlsConfig::context() const { return state_->context; }

std::expected<void, std::string> TlsConfig::prepare(ssl_st* ssl, std::string_view host) const {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  bool address = is_ip_address(name);
  if (!address && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return std::unexpected(fmt::format("server name {}: {}", name, openssl_error()));
  }
  if (state_->check_names) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
    if (set != 1) return std::unexpected(fmt::format("server name {}: {}", name, openssl_error()));
  }
  return {};
}

std::string TlsConfig::handshake_error(const ssl_st* ssl, std::string_view library_message) {
  if (ssl != nullptr) {
    if (const auto* refusal = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusal_index()))) {
      return *refusal;
    }
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      return fmt::format("{}: {}", library_message, X509_verify_cert_error_string(result));
    }
  }
  return std::string(library_message);
}

bool TlsConfig::certificate_refused(const ssl_st* ssl) {
  if (ssl == nullptr) return false;
  return SSL_get_ex_data(ssl, refusal_index()) != nullptr || SSL_get_verify_result(ssl) != X509_V_OK;
}

std::expected<std::vector<std::uint8_t>, std::string> pem_to_der(std::string_view pem) {
  constexpr std::string_view BEGIN = "-----BEGIN ";
  constexpr std::string_view END = "-----END ";
  bool open = false;
  // The base64 text of a key is as secret as the key: one buffer that cannot outgrow the text,
  // wiped when it goes.
  std::string collected;
  collected.reserve(pem.size());
  while (!pem.empty()) {
    auto newline = pem.find('\n');
    std::string_view line = pem.substr(0, newline);
    pem.remove_prefix(newline == std::string_view::npos ? pem.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.starts_with(BEGIN)) {
      open = true;
    } else if (line.starts_with(END)) {
      break;
    } else if (open) {
      collected += line;
    }
  }
  if (collected.empty()) return std::unexpected("no PEM block found");
  auto der = base64_decode(collected);
  wipe(collected);
  if (!der) return std::unexpected(fmt::format("PEM base64: {}", der.error()));
  return std::move(*der);
}

std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 64) return std::unexpected(fmt::format("fingerprint must be 64 hex chars, got {}", text.size()));
  Fingerprint bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected("bad fingerprint hex: invalid digit found in string");
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : fingerprint) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0F];
  }
  return text;
}

// The library's own SHA-256 rather than a fetched one: the start computes the machine identity's
// fingerprint, and fetching would load the configuration and the default provider, some 2 MiB
// resident, long before any connection needs them.
std::string cert_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, der.data(), der.size());
  SHA256_Final(digest.data(), &context);
#pragma GCC diagnostic pop
  return fingerprint_text(digest);
}

std::optional<std::string> nickname_from_fingerprint(std::string_view fingerprint) {
  static const std::vector<std::string_view> WORDS = [] {
    std::vector<std::string_view> words;
    auto text = embedded_text(embedded::bip39_english, embedded::bip39_english_size);
    while (!text.empty()) {
      auto end = text.find('\n');
      words.push_back(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return words;
  }();
  if (WORDS.size() != 2048 || fingerprint.size() < 10) return std::nullopt;
  std::uint64_t spelled = 0;
  for (char digit : fingerprint.substr(0, 10)) {
    int value = hex_value(digit);
    if (value < 0) return std::nullopt;
    spelled = spelled << 4 | static_cast<std::uint64_t>(value);
  }
  return fmt::format("{}-{}-{}", WORDS[spelled >> 29], WORDS[(spelled >> 18) & 0x7FF], WORDS[(spelled >> 7) & 0x7FF]);
}

std::expected<TlsConfig, std::string> pinned_tls_config(std::string_view fingerprint) {
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return std::unexpected(pin.error());
  return TlsConfig(pinned_state(*pin));
}

std::expected<TlsConfig, std::string> pinned_tls_config_with_identity(std::string_view fingerprint,
                                                                      std::string_view cert_pem,
                                                                      std::string_view key_pem) {
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return std::unexpected(pin.error());
  auto state = pinned_state(*pin);
  if (auto used = use_identity(state->context.native_handle(), cert_pem, key_pem); !used) {
    return std::unexpected(used.error());
  }
  return TlsConfig(std::move(state));
}

TlsConfig accept_any_tls_config() {
  auto state = new_client_state();
  SSL_CTX_set_cert_verify_callback(state->context.native_handle(), &verify_accept_any, nullptr);
  return TlsConfig(std::move(state));
}

TlsConfig ca_verified_tls_config() { return TlsConfig(ca_verified_state()); }

TlsConfig system_roots_tls_config() {
  auto state = new_client_state();
  // OpenSSL's default folder and file (SSL_CERT_DIR and SSL_CERT_FILE when set).
  SSL_CTX_set_default_verify_paths(state->context.native_handle());
  state->check_names = true;
  return TlsConfig(std::move(state));
}

std::expected<TlsConfig, std::string> ca_verified_tls_config_with_identity(std::string_view cert_pem,
                                                                           std::string_view key_pem) {
  auto state = ca_verified_state();
  if (auto used = use_identity(state->context.native_handle(), cert_pem, key_pem); !used) {
    return std::unexpected(used.error());
  }
  return TlsConfig(std::move(state));
}

}  // namespace quillmore::shell_core
