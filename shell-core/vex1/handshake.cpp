// The client's side of the handshake: the ephemeral P-256 keys and their shared secret, the
// server's Msg2, the transcript, the key schedule, and the session a good handshake gives.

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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/openssl_ptr.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {
namespace {

using BignumPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using DigestContextPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using KdfContextPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using KeyContextPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PointPtr = OpenSslPtr<EC_POINT, EC_POINT_free>;

constexpr std::size_t POINT_SIZE = 65;
constexpr std::size_t MAX_TRANSCRIPT_PART = 0xFFFF;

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
