#include "shell-core/vex1/channel.hpp"

#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/openssl_ptr.hpp"
#include "shell-core/tls/private_key.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {
namespace {

using BignumPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using CipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContextPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using KdfContextPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using KeyContextPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PointPtr = OpenSslPtr<EC_POINT, EC_POINT_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t POINT_SIZE = 65;
constexpr std::uint64_t COUNTER_LIMIT = std::uint64_t{1} << 63;
constexpr std::size_t MAX_TRANSCRIPT_PART = 0xFFFF;
// EVP update calls take an int length; longer inputs go through in pieces.
constexpr std::size_t MAX_UPDATE = std::size_t{1} << 30;

constexpr std::string_view AUTHENTICATION_FAILED =
    "vex1: record failed authentication (tampered, replayed, or out of order)";
constexpr std::string_view DOES_NOT_VERIFY = "vex1: signature does not verify";

// Hashing, key derivation and key generation fail only when the crypto library itself is
// unusable (no SHA-256, no HKDF, no random source); nothing sensible can go on after that.
[[noreturn]] void crypto_library_broken(const char* operation) {
  std::fprintf(stderr, "vex1: %s failed: %s\n", operation, openssl_error().c_str());
  std::abort();
}

// Bytes that held a secret, wiped when they go.
template <std::size_t N>
struct WipedArray {
  std::array<std::uint8_t, N> bytes{};
  ~WipedArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const EC_GROUP* p256() {
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) crypto_library_broken("P-256");
  return group;
}

// An EVP key of the P-256 group from its parts; `scalar` (native byte order) is left out for a
// public key.
KeyPtr p256_key(std::span<const std::uint8_t> public_point, std::span<std::uint8_t> scalar) {
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_X9_62_prime256v1), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_point.data()),
                                        public_point.size()),
  };
  if (!scalar.empty()) {
    params.push_back(OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(), scalar.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.data()) !=
          1) {
    return nullptr;
  }
  return KeyPtr(key);
}

// A P-256 point in SEC1 form, uncompressed (65 bytes) or compressed (33 bytes), as the 65-byte
// uncompressed form. The library checks that the point is on the curve; neither the hybrid form
// nor the one-byte point at infinity is taken.
std::expected<std::array<std::uint8_t, POINT_SIZE>, std::string> parse_point(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1 && bytes[0] == 0x00) return std::unexpected("the point at infinity");
  bool uncompressed = bytes.size() == POINT_SIZE && bytes[0] == 0x04;
  bool compressed = bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03);
  if (!uncompressed && !compressed) {
    return std::unexpected(fmt::format("not an uncompressed or compressed P-256 point ({} bytes)", bytes.size()));
  }
  ERR_clear_error();
  PointPtr point(EC_POINT_new(p256()));
  std::array<std::uint8_t, POINT_SIZE> encoded{};
  if (point == nullptr || EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), nullptr) != 1) {
    return std::unexpected(openssl_error());
  }
  if (EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr) !=
      encoded.size()) {
    return std::unexpected(openssl_error());
  }
  return encoded;
}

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

void put_counter(std::uint8_t* out, std::uint64_t counter) {
  for (int i = 7; i >= 0; --i, counter >>= 8) out[i] = static_cast<std::uint8_t>(counter);
}

// Each record sets only its nonce on a context that holds the key from the start: the key
// schedule is computed once per direction, not once per record.
CipherContextPtr gcm_context(const SecretKey& key, bool sealing) {
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (context == nullptr) return nullptr;
  int set = sealing ? EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.bytes().data(), nullptr, nullptr)
                    : EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.bytes().data(), nullptr, nullptr);
  if (set != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

// Starts the record with sequence number `counter`: its nonce, then its additional data.
bool start_record(EVP_CIPHER_CTX* context, std::uint64_t counter, bool sealing) {
  std::array<std::uint8_t, 12> nonce{};
  put_counter(nonce.data() + 4, counter);
  std::array<std::uint8_t, 8> additional{};
  put_counter(additional.data(), counter);
  int written = 0;
  int started = sealing ? EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr)
                        : EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr);
  return started == 1 && EVP_CipherUpdate(context, nullptr, &written, additional.data(), additional.size()) == 1;
}

bool transform(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in, std::uint8_t* out) {
  while (!in.empty()) {
    int piece = static_cast<int>(std::min(in.size(), MAX_UPDATE));
    int written = 0;
    if (EVP_CipherUpdate(context, out, &written, in.data(), piece) != 1 || written != piece) return false;
    in = in.subspan(piece);
    out += piece;
  }
  return true;
}

struct Msg2 {
  std::uint64_t version = 0;
  std::string server_ephemeral;
  std::string cert;
  std::string signature;
};

// The shape of Msg2: "v" an unsigned 32-bit number, "se", "cert" and "sig" texts; other keys
// are ignored.
std::expected<Msg2, std::string> parse_msg2(std::span<const std::uint8_t> bytes) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(error.what());
  }
  if (!json.is_object()) return std::unexpected("not a JSON object");
  Msg2 msg2;
  auto version = json.find("v");
  if (version == json.end()) return std::unexpected("missing \"v\"");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("\"v\" is not an unsigned 32-bit number");
  }
  msg2.version = version->get<std::uint64_t>();
  for (auto [key, field] :
       {std::pair{"se", &msg2.server_ephemeral}, std::pair{"cert", &msg2.cert}, std::pair{"sig", &msg2.signature}}) {
    auto value = json.find(key);
    if (value == json.end()) return std::unexpected(fmt::format("missing \"{}\"", key));
    if (!value->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
    *field = std::move(value->get_ref<std::string&>());
  }
  return msg2;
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

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

struct EphemeralKey::State {
  KeyPtr key;  // its scalar is cleared when the key is freed
  Bytes public_key;
};

EphemeralKey::EphemeralKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
EphemeralKey::EphemeralKey(EphemeralKey&&) noexcept = default;
EphemeralKey& EphemeralKey::operator=(EphemeralKey&&) noexcept = default;
EphemeralKey::~EphemeralKey() = default;

EphemeralKey EphemeralKey::generate() {
  WipedArray<32> secret;
  for (;;) {
    if (RAND_priv_bytes(secret.bytes.data(), secret.bytes.size()) != 1) crypto_library_broken("random source");
    // A draw of zero or above the group order (odds about 2^-32) is drawn again.
    if (auto key = from_secret(secret.bytes)) return std::move(*key);
  }
}

std::expected<EphemeralKey, std::string> EphemeralKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  BignumPtr scalar(BN_bin2bn(secret.data(), secret.size(), nullptr));
  if (scalar == nullptr) crypto_library_broken("P-256 scalar");
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(p256())) >= 0) {
    return std::unexpected("vex1: ephemeral secret is zero or not below the group order");
  }
  PointPtr point(EC_POINT_new(p256()));
  auto state = std::make_unique<State>();
  state->public_key.resize(POINT_SIZE);
  if (point == nullptr || EC_POINT_mul(p256(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, state->public_key.data(), POINT_SIZE,
                         nullptr) != POINT_SIZE) {
    crypto_library_broken("P-256 public key");
  }
  // The library takes the scalar in native byte order.
  WipedArray<32> native;
  if (BN_bn2nativepad(scalar.get(), native.bytes.data(), native.bytes.size()) != 32) {
    crypto_library_broken("P-256 scalar");
  }
  state->key = p256_key(state->public_key, native.bytes);
  if (state->key == nullptr) crypto_library_broken("P-256 key");
  return EphemeralKey(std::move(state));
}

Bytes EphemeralKey::public_key() const { return state_ ? state_->public_key : Bytes{}; }

std::expected<SecretKey, std::string> EphemeralKey::shared_secret(std::span<const std::uint8_t> peer) const {
  if (!state_) return std::unexpected("the ephemeral key is gone");
  auto point = parse_point(peer);
  if (!point) return std::unexpected(point.error());
  ERR_clear_error();
  KeyPtr peer_key = p256_key(*point, {});
  KeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->key.get(), nullptr));
  WipedArray<32> shared;
  std::size_t size = shared.bytes.size();
  if (peer_key == nullptr || context == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer_key.get(), 1) != 1 ||
      EVP_PKEY_derive(context.get(), shared.bytes.data(), &size) != 1 || size != shared.bytes.size()) {
    return std::unexpected(openssl_error());
  }
  return SecretKey(shared.bytes);
}

struct Sealer::State {
  CipherContextPtr context;
};

Sealer::Sealer(const SecretKey& key, std::uint64_t counter)
    : state_(std::make_unique<State>(gcm_context(key, true))), counter_(counter) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

std::expected<Bytes, std::string> Sealer::seal(std::span<const std::uint8_t> plaintext) {
  if (counter_ >= COUNTER_LIMIT) return std::unexpected("vex1: send counter exhausted");
  EVP_CIPHER_CTX* context = state_ ? state_->context.get() : nullptr;
  Bytes record(plaintext.size() + TAG_SIZE);
  std::uint8_t* tag = record.data() + plaintext.size();
  int written = 0;
  if (context == nullptr || !start_record(context, counter_, true) || !transform(context, plaintext, record.data()) ||
      EVP_EncryptFinal_ex(context, tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    ERR_clear_error();
    return std::unexpected("vex1: seal failed");
  }
  ++counter_;
  return record;
}

struct Opener::State {
  CipherContextPtr context;
};

Opener::Opener(const SecretKey& key, std::uint64_t counter)
    : state_(std::make_unique<State>(gcm_context(key, false))), counter_(counter) {}
Opener::Opener(Opener&&) noexcept = default;
Opener& Opener::operator=(Opener&&) noexcept = default;
Opener::~Opener() = default;

std::expected<Bytes, std::string> Opener::open(std::span<const std::uint8_t> record) {
  EVP_CIPHER_CTX* context = state_ ? state_->context.get() : nullptr;
  if (context == nullptr || record.size() < TAG_SIZE) return std::unexpected(std::string(AUTHENTICATION_FAILED));
  auto ciphertext = record.first(record.size() - TAG_SIZE);
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::copy(record.end() - TAG_SIZE, record.end(), tag.begin());
  Bytes plaintext(ciphertext.size());
  std::uint8_t final_block[16];
  int written = 0;
  if (!start_record(context, counter_, false) || !transform(context, ciphertext, plaintext.data()) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context, final_block, &written) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::string(AUTHENTICATION_FAILED));
  }
  ++counter_;
  return plaintext;
}

Session::Session(TranscriptHash transcript, std::string server_fingerprint, ChannelKeys keys)
    : transcript_(transcript),
      server_fingerprint_(std::move(server_fingerprint)),
      keys_(std::move(keys)),
      opener_(keys_.server_to_client) {}

std::expected<Bytes, std::string> Session::open(std::span<const std::uint8_t> record) { return opener_.open(record); }

// Nothing is sealed before the split, so the sealer starts at 0.
std::pair<Sealer, Opener> split(Session&& session) {
  return {Sealer(session.keys_.client_to_server), std::move(session.opener_)};
}

ClientHandshake::ClientHandshake(std::string expected_fingerprint, std::optional<ChannelIdentity> identity)
    : ClientHandshake(EphemeralKey::generate(), std::move(expected_fingerprint), std::move(identity)) {}

ClientHandshake::ClientHandshake(EphemeralKey ephemeral, std::string expected_fingerprint,
                                 std::optional<ChannelIdentity> identity)
    : ephemeral_(std::move(ephemeral)),
      expected_fingerprint_(std::move(expected_fingerprint)),
      identity_(std::move(identity)) {}

Bytes ClientHandshake::hello() const {
  std::string text =
      fmt::format(R"({{"v":1,"ce":"{}"}})", base64_encode(ephemeral_ ? ephemeral_->public_key() : Bytes{}));
  return {text.begin(), text.end()};
}

std::expected<HandshakeFinish, HandshakeError> ClientHandshake::finish(std::span<const std::uint8_t> msg2) && {
  // The key leaves the handshake here; its scalar is wiped when `ephemeral` goes, on every path.
  std::optional<EphemeralKey> ephemeral;
  ephemeral.swap(ephemeral_);
  if (!ephemeral) return std::unexpected(HandshakeError("vex1: the handshake is already finished"));

  auto fields = parse_msg2(msg2);
  if (!fields) return std::unexpected(fmt::format("vex1: bad msg2: {}", fields.error()));
  if (fields->version != 1) return std::unexpected(fmt::format("vex1: unsupported version {}", fields->version));
  auto server_ephemeral = base64_decode(fields->server_ephemeral);
  if (!server_ephemeral) return std::unexpected(fmt::format("vex1: bad base64: {}", server_ephemeral.error()));
  auto cert = base64_decode(fields->cert);
  if (!cert) return std::unexpected(fmt::format("vex1: bad base64: {}", cert.error()));
  // The transcript gives each part a 16-bit length.
  if (server_ephemeral->size() > MAX_TRANSCRIPT_PART || cert->size() > MAX_TRANSCRIPT_PART) {
    return std::unexpected(HandshakeError("vex1: bad msg2: \"se\" or \"cert\" is longer than 65535 bytes"));
  }

  std::string server_fingerprint = fingerprint_of(*cert);
  if (server_fingerprint != expected_fingerprint_) {
    return std::unexpected(HandshakeError("vex1: server key is not the pinned one — refusing", true));
  }
  TranscriptHash transcript = transcript_of(ephemeral->public_key(), *server_ephemeral, *cert);
  auto signature = base64_decode(fields->signature);
  if (!signature) return std::unexpected(fmt::format("vex1: bad base64: {}", signature.error()));
  if (auto verified = verify_with_cert(*cert, signing_input(SERVER_SIGNING_LABEL, transcript), *signature); !verified) {
    return std::unexpected(verified.error());
  }

  std::string msg3 = "{}";
  if (identity_) {
    auto client_signature =
        sign_with_identity(identity_->key_pem.view(), signing_input(CLIENT_SIGNING_LABEL, transcript));
    if (!client_signature) return std::unexpected(client_signature.error());
    std::span<const std::uint8_t> cert_text(reinterpret_cast<const std::uint8_t*>(identity_->cert_pem.data()),
                                            identity_->cert_pem.size());
    msg3 = fmt::format(R"({{"cert":"{}","sig":"{}"}})", base64_encode(cert_text), base64_encode(*client_signature));
  }

  // Only now is "se" read as a point: a forged Msg2 fails on its signature first.
  auto shared = ephemeral->shared_secret(*server_ephemeral);
  if (!shared) return std::unexpected(fmt::format("vex1: bad server ephemeral: {}", shared.error()));
  ephemeral.reset();
  return HandshakeFinish{Bytes(msg3.begin(), msg3.end()),
                         Session(transcript, std::move(server_fingerprint), derive_keys(*shared, transcript))};
}

Bytes signing_input(std::string_view label, const TranscriptHash& transcript) {
  Bytes input(label.begin(), label.end());
  input.insert(input.end(), transcript.begin(), transcript.end());
  return input;
}

TranscriptHash transcript_of(std::span<const std::uint8_t> client_ephemeral,
                             std::span<const std::uint8_t> server_ephemeral, std::span<const std::uint8_t> cert_der) {
  DigestContextPtr context(EVP_MD_CTX_new());
  bool hashed = context != nullptr && EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), "vex1", 4) == 1;
  for (auto part : {client_ephemeral, server_ephemeral, cert_der}) {
    // Parts longer than 65535 bytes are outside the protocol; the handshake refuses them first.
    std::uint8_t length[2] = {static_cast<std::uint8_t>(part.size() >> 8), static_cast<std::uint8_t>(part.size())};
    hashed = hashed && EVP_DigestUpdate(context.get(), length, sizeof length) == 1 &&
             EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  }
  TranscriptHash digest{};
  if (!hashed || EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1) crypto_library_broken("SHA-256");
  return digest;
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

namespace {

SecretKey expand(const SecretKey& shared_secret, const TranscriptHash& transcript, std::string_view info) {
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  KdfContextPtr context(hkdf != nullptr ? EVP_KDF_CTX_new(hkdf) : nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(transcript.data()),
                                        transcript.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared_secret.bytes().data()),
                                        shared_secret.bytes().size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  WipedArray<32> key;
  if (context == nullptr || EVP_KDF_derive(context.get(), key.bytes.data(), key.bytes.size(), params) != 1) {
    crypto_library_broken("HKDF-SHA256");
  }
  return SecretKey(key.bytes);
}

}  // namespace

ChannelKeys derive_keys(const SecretKey& shared_secret, const TranscriptHash& transcript) {
  return ChannelKeys{
      .client_to_server = expand(shared_secret, transcript, "vex1 c2s"),
      .server_to_client = expand(shared_secret, transcript, "vex1 s2c"),
      .binding = expand(shared_secret, transcript, "vex1 binding"),
  };
}

}  // namespace quillmore::shell_core
