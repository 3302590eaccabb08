#pragma once
// The trust decisions of every upstream TLS connection: certificate fingerprints and their
// nicknames, the pinned and accept-any server checks, and the four client configurations.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
namespace boost::asio::ssl {
class context;  // NOLINT(readability-identifier-naming): Asio's own name
}

namespace quillmore::shell_core {

// SHA-256 of a certificate's DER encoding.
using Fingerprint = std::array<std::uint8_t, 32>;

// The signature schemes the client advertises, in the order of its signature_algorithms list.
inline constexpr std::array<std::uint16_t, 11> SIGNATURE_SCHEMES = {
    0x0401, 0x0501, 0x0601,  // RSA PKCS#1 v1.5 with SHA-256, SHA-384, SHA-512
    0x0403, 0x0503, 0x0603,  // ECDSA P-256, P-384, P-521
    0x0804, 0x0805, 0x0806,  // RSA-PSS with SHA-256, SHA-384, SHA-512
    0x0807, 0x0808,          // Ed25519, Ed448
};

// The DER bytes of the first PEM block of `pem`; its label is not examined.
std::expected<std::vector<std::uint8_t>, std::string> pem_to_der(std::string_view pem);

// 64 hex digits of either case, blanks around them allowed.
std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text);

// The text form: 64 lower-case hex digits.
std::string fingerprint_text(const Fingerprint& fingerprint);
std::string cert_fingerprint(std::span<const std::uint8_t> der);

// Three BIP-39 words from the first ten hex digits ("abuse-boss-fly"); none for a shorter
// text or one whose first ten characters are not all hex digits.
std::optional<std::string> nickname_from_fingerprint(std::string_view fingerprint);

// Accepts exactly the certificate whose fingerprint is `pin`; name, validity, issuer and
// usage are not examined. The handshake signature is still verified with its key.
struct PinnedCert {
  Fingerprint pin;
};

// Accepts every certificate for every name.
struct AcceptAnyCert {};

// A client TLS configuration: TLS 1.3 and 1.2, the library's default ciphers and groups,
// one way of checking the server, optionally a client certificate. Cheap to copy; every
// copy shares one context, and every connection made from it shares that too.
class TlsConfig {
 public:
  struct State;
  explicit TlsConfig(std::shared_ptr<State> state);

  boost::asio::ssl::context& context() const;

  // Readies one new connection to `host` (a name or an address, without port): the server
  // name it asks for and, for CA checking, the name the certificate must carry.
  std::expected<void, std::string> prepare(ssl_st* ssl, std::string_view host) const;

  // The text of a failed handshake on `ssl`: the check's own reason when it refused the
  // server's certificate, otherwise `library_message` with the verification result if any.
  static std::string handshake_error(const ssl_st* ssl, std::string_view library_message);
  // Whether a failed handshake on `ssl` failed because the server's certificate was refused.
  static bool certificate_refused(const ssl_st* ssl);

 private:
  std::shared_ptr<State> state_;
};

std::expected<TlsConfig, std::string> pinned_tls_config(std::string_view fingerprint);
std::expected<TlsConfig, std::string> pinned_tls_config_with_identity(std::string_view fingerprint,
                                                                      std::string_view cert_pem,
                                                                      std::string_view key_pem);
TlsConfig accept_any_tls_config();
TlsConfig ca_verified_tls_config();
// Verifies the server's chain and name against the machine's own trusted roots (OpenSSL's
// default folder, /etc/ssl/certs here, where an administrator adds a company's roots): for an
// HTTPS proxy of the system's settings, never for a Manager server.
TlsConfig system_roots_tls_config();
// As ca_verified_tls_config, presenting the certificate and PKCS#8 key as client certificate;
// fails as pinned_tls_config_with_identity does for an unusable pair.
std::expected<TlsConfig, std::string> ca_verified_tls_config_with_identity(std::string_view cert_pem,
                                                                           std::string_view key_pem);

// The oldest error on this thread's OpenSSL queue, as text; the queue is then emptied so that
// no stale error shows up in a later message.
std::string openssl_error();

}  // namespace quillmore::shell_core
