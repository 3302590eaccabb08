#pragma once
// The cryptographic core of the vex1 end-to-end channel: the client's side of the three-message
// handshake (hello, the server's Msg2, the client's Msg3), the transcript, the check of the
// server's identity key, the key schedule, and the sealed records that follow the handshake.
// No input or output of its own: the channel client moves the bytes.
//
// The pieces a server needs (ephemeral keys, transcript, signing, key schedule, sealer and
// opener over any key) are public too, so that the reference Manager server speaks the same
// code; the known-answer tests keep both honest.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell-core/base/secret.hpp"

namespace quillmore::shell_core {

using Bytes = std::vector<std::uint8_t>;
using TranscriptHash = std::array<std::uint8_t, 32>;

// 32 secret bytes, wiped when they go.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, 32> bytes);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// An ephemeral P-256 key pair for one handshake; its secret scalar is wiped when it goes.
class EphemeralKey {
 public:
  // A fresh key from the system's random source.
  static EphemeralKey generate();
  // The key with this secret scalar (big-endian, non-zero, below the group order).
  static std::expected<EphemeralKey, std::string> from_secret(std::span<const std::uint8_t, 32> secret);

  EphemeralKey(EphemeralKey&&) noexcept;
  EphemeralKey& operator=(EphemeralKey&&) noexcept;
  ~EphemeralKey();

  // SEC1 uncompressed: 0x04, X, Y (65 bytes).
  Bytes public_key() const;
  // The big-endian X coordinate of the shared point with `peer` (SEC1, uncompressed or
  // compressed). Fails with the parser's message for a point that is not on the curve.
  std::expected<SecretKey, std::string> shared_secret(std::span<const std::uint8_t> peer) const;

 private:
  struct State;
  explicit EphemeralKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The client's own identity: its certificate text and its PKCS#8 private key as PEM, the key's
// copy wiped when it goes.
struct ChannelIdentity {
  std::string cert_pem;
  SecretText key_pem;
};

struct ChannelKeys {
  SecretKey client_to_server;
  SecretKey server_to_client;
  SecretKey binding;
};

// The bytes a sealed record has beyond its plaintext: the tag.
inline constexpr std::size_t RECORD_OVERHEAD = 16;

// Seals records of one direction: AES-256-GCM, nonce four zero bytes and the counter, the
// counter (big-endian, 8 bytes) as additional data, the tag after the ciphertext.
class Sealer {
 public:
  explicit Sealer(const SecretKey& key, std::uint64_t counter = 0);
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

  // Fails with "vex1: send counter exhausted" at 2^63, or "vex1: seal failed"; the counter
  // moves on only after success.
  std::expected<Bytes, std::string> seal(std::span<const std::uint8_t> plaintext);
  // Seals in place: `buffer`'s bytes from `from` on are the plaintext; they become the ciphertext
  // and the tag is appended (RECORD_OVERHEAD bytes: reserve them to keep the buffer where it is).
  // Fails as seal() does, the counter moving on only after success; a buffer that failed is back
  // at its size, its plaintext wiped.
  std::expected<void, std::string> seal_in_place(Bytes& buffer, std::size_t from = 0);
  std::uint64_t counter() const { return counter_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t counter_;
};

// Opens records of one direction; a record that fails leaves the counter where it was.
class Opener {
 public:
  explicit Opener(const SecretKey& key, std::uint64_t counter = 0);
  Opener(Opener&&) noexcept;
  Opener& operator=(Opener&&) noexcept;
  ~Opener();

  // Fails with "vex1: record failed authentication (tampered, replayed, or out of order)".
  std::expected<Bytes, std::string> open(std::span<const std::uint8_t> record);
  // Opens in place: the plaintext is the record's own first bytes (a view into `record`). Fails
  // as open() does, with what it decrypted wiped.
  std::expected<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> record);
  std::uint64_t counter() const { return counter_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t counter_;
};

// The outcome of a good handshake, until it is split into a sealer and an opener.
class Session {
 public:
  Session(TranscriptHash transcript, std::string server_fingerprint, ChannelKeys keys);

  const TranscriptHash& transcript() const { return transcript_; }
  const std::string& server_fingerprint() const { return server_fingerprint_; }

  // Opens the server's next record with the session's own key and receive counter.
  std::expected<Bytes, std::string> open(std::span<const std::uint8_t> record);

  // The client's sealer and opener, carrying the counters' current values.
  friend std::pair<Sealer, Opener> split(Session&& session);

 private:
  TranscriptHash transcript_;
  std::string server_fingerprint_;
  ChannelKeys keys_;
  Opener opener_;
};

struct HandshakeFinish {
  Bytes msg3;
  Session session;
};

// Why `finish` failed: the message, and whether it is because the server proved an identity key
// other than the expected one (every other failure is a broken or forged Msg2).
struct HandshakeError {
  // Not explicit: most failures are a message alone.
  HandshakeError(std::string message_, bool wrong_key_ = false) : message(std::move(message_)), wrong_key(wrong_key_) {}
  std::string message;
  bool wrong_key;
};

// The client's side of one handshake, consumed by `finish`.
class ClientHandshake {
 public:
  // `expected_fingerprint` is compared as text with the fingerprint of the server's
  // certificate: 64 lower-case hex digits match, anything else never does.
  ClientHandshake(std::string expected_fingerprint, std::optional<ChannelIdentity> identity);
  // The same with a given ephemeral key (known-answer tests).
  ClientHandshake(EphemeralKey ephemeral, std::string expected_fingerprint, std::optional<ChannelIdentity> identity);

  // {"v":1,"ce":"<base64 of the 65-byte uncompressed public key>"}
  Bytes hello() const;

  // Checks Msg2 and derives the session; gives Msg3 to send. The ephemeral secret is wiped
  // whether it succeeds or not.
  std::expected<HandshakeFinish, HandshakeError> finish(std::span<const std::uint8_t> msg2) &&;

 private:
  std::optional<EphemeralKey> ephemeral_;
  std::string expected_fingerprint_;
  std::optional<ChannelIdentity> identity_;
};

// The labels of the two signing inputs (each 28 bytes, ending in a line feed).
inline constexpr std::string_view SERVER_SIGNING_LABEL = "quillmore-channel-v1 server\n";
inline constexpr std::string_view CLIENT_SIGNING_LABEL = "quillmore-channel-v1 client\n";

// The label followed by the transcript hash (60 bytes).
Bytes signing_input(std::string_view label, const TranscriptHash& transcript);

// SHA-256 over "vex1" and the three byte strings, each after its 16-bit big-endian length.
TranscriptHash transcript_of(std::span<const std::uint8_t> client_ephemeral,
                             std::span<const std::uint8_t> server_ephemeral, std::span<const std::uint8_t> cert_der);

// SHA-256 of the DER as 64 lower-case hex digits.
std::string fingerprint_of(std::span<const std::uint8_t> cert_der);

// Ed25519, ECDSA P-256 with SHA-256 (DER signature) or RSA PKCS#1 v1.5 with SHA-256
// (2048–8192-bit modulus), chosen by the certificate's key algorithm.
std::expected<void, std::string> verify_with_cert(std::span<const std::uint8_t> cert_der,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature);

// Signs with a PKCS#8 PEM key: Ed25519, else ECDSA P-256 with SHA-256, else RSA PKCS#1 v1.5
// with SHA-256.
std::expected<Bytes, std::string> sign_with_identity(std::string_view key_pem, std::span<const std::uint8_t> message);

// HKDF-SHA256: the transcript hash as salt, the shared secret as input, one block per key.
ChannelKeys derive_keys(const SecretKey& shared_secret, const TranscriptHash& transcript);

}  // namespace quillmore::shell_core
