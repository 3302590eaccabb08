#include "key_login.hpp"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "shell-core/base/base64.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::manager_server {
namespace {

// Signed ahead of the challenge, so that a signature the key made over some other text does not
// pass as a sign-in. Clients must sign the very same bytes.
constexpr std::string_view SIGNATURE_LABEL = "quillmore-key-auth-v1";
// Far above a certificate of any sane key and an RSA 4096 signature in base64.
constexpr std::size_t MAX_CERT_PEM = 16 * 1024;
// An RSA 4096 signature is 512 bytes, which makes 684 characters of base64.
constexpr std::size_t MAX_SIGNATURE = 2048;

// One deleter for both OpenSSL types; the overload is picked by the pointer that the unique_ptr
// holds.
struct OpenSslFree {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

KeyLoginVerdict refused(std::string reason, std::optional<std::string> fingerprint = std::nullopt) {
  return {.status = 401, .reason = std::move(reason), .fingerprint = std::move(fingerprint)};
}

// The result points into the JSON value and is good only while that lives. A missing member and
// one of another type both give null.
const std::string* string_member(const nlohmann::json& body, const char* name) {
  auto found = body.find(name);
  return found != body.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Ed25519 does its own hashing, so it must be given no digest, and the message goes in with a
// single call; RSA gets SHA-256.
bool signature_verifies(X509* cert, std::string_view message, const std::vector<std::uint8_t>& signature,
                        bool ed25519) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::unique_ptr<EVP_MD_CTX, OpenSslFree> context(EVP_MD_CTX_new());
  // An RSA verification context pads with PKCS#1 v1.5 unless told otherwise.
  bool verified = key != nullptr && context &&
                  EVP_DigestVerifyInit(context.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // OpenSSL's error queue belongs to the thread, and TLS calls on the same thread look at it. A
  // failed check left there could be taken for an error of some other connection.
  ERR_clear_error();
  return verified;
}

}  // namespace

KeyLoginVerdict check_key_login(std::string_view body, const std::optional<std::string>& client_fingerprint,
                                ChallengeBook& challenges) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the same 400.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object()) return {.status = 400, .reason = "the body is not a JSON object"};
  // The challenge is spent first, so that no answer below leaves it usable for another try.
  const std::string* challenge = string_member(request, "challenge");
  // A body that names a valid challenge but lacks the signature gets a 400 and has still used the
  // challenge up.
  auto taken = challenge != nullptr ? challenges.take(*challenge) : ChallengeBook::Taken::unknown;
  const std::string* cert_pem = string_member(request, "certPem");
  const std::string* signature = string_member(request, "signature");
  if (challenge == nullptr || cert_pem == nullptr || signature == nullptr) {
    return {.status = 400, .reason = "\"certPem\", \"challenge\" and \"signature\" must be strings"};
  }
  if (taken == ChallengeBook::Taken::unknown) return refused("unknown or used challenge");
  if (taken == ChallengeBook::Taken::expired) return refused("challenge expired");
  if (cert_pem->size() > MAX_CERT_PEM) return refused("certPem is too long");

  auto der = shell_core::pem_to_der(*cert_pem);
  if (!der) return refused(fmt::format("certPem is not a certificate: {}", der.error()));
  const unsigned char* cursor = der->data();
  std::unique_ptr<X509, OpenSslFree> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  // The parser moves the cursor past what it read. If an 800-byte certificate is followed by 3
  // more bytes, the cursor stops at 800 of 803 and the input is refused; otherwise the
  // fingerprint, taken over all the bytes, would not be the certificate's.
  if (!cert || cursor != der->data() + der->size()) {
    ERR_clear_error();
    return refused("certPem is not a certificate");
  }
  std::string fingerprint = shell_core::cert_fingerprint(*der);
  if (client_fingerprint && *client_fingerprint != fingerprint) {
    return refused("certPem is not the TLS client certificate", fingerprint);
  }
  // An ECDSA key ends here, although the server's own identity may be one.
  int key_kind = EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get()));
  if (key_kind != EVP_PKEY_ED25519 && key_kind != EVP_PKEY_RSA) {
    return refused("the certificate's key is neither Ed25519 nor RSA", fingerprint);
  }
  if (signature->size() > MAX_SIGNATURE) return refused("signature is too long", fingerprint);
  auto signature_bytes = shell_core::base64_decode(*signature);
  if (!signature_bytes)
    return refused(fmt::format("signature is not base64: {}", signature_bytes.error()), fingerprint);
  // For the challenge "abc" the signed message is 25 bytes: the 21 of the label, one newline and
  // the 3 of the challenge, with no newline at the end.
  std::string message = fmt::format("{}\n{}", SIGNATURE_LABEL, *challenge);
  if (!signature_verifies(cert.get(), message, *signature_bytes, key_kind == EVP_PKEY_ED25519)) {
    return refused("signature does not verify", fingerprint);
  }
  return {.status = 200, .reason = {}, .fingerprint = std::move(fingerprint)};
}

}  // namespace quillmore::manager_server
