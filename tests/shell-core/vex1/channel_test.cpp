#include "shell-core/vex1/channel.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "shell-core/base/base64.hpp"
#include "shell-core/tls/tls.hpp"
#include "support/certs.hpp"
#include "support/leftover_secrets.hpp"

namespace quillmore::shell_core {
namespace {

using testing::KeyKind;
using testing::make_cert;
using ::testing::StartsWith;
using testing::TestCert;
using json = nlohmann::json;

constexpr std::uint64_t COUNTER_LIMIT = std::uint64_t{1} << 63;
const std::string DOES_NOT_VERIFY = "vex1: signature does not verify";
const std::string AUTHENTICATION_FAILED = "vex1: record failed authentication (tampered, replayed, or out of order)";

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

Bytes hex(std::string_view digits) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<std::uint8_t, 32> array32(const Bytes& data) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(data.begin(), 32, out.begin());
  return out;
}

Bytes key_bytes(const SecretKey& key) { return {key.bytes().begin(), key.bytes().end()}; }
Bytes from_base64(const json& value) { return *base64_decode(value.get<std::string>()); }

// The answers of an independent implementation, made by fixtures/vex1-vectors.py.
const json& vectors() {
  static const json loaded = json::parse(std::ifstream(QUILLMORE_FIXTURES_DIR "/vex1-vectors.json"));
  return loaded;
}

EphemeralKey vector_ephemeral(const char* name) {
  return *EphemeralKey::from_secret(array32(hex(vectors()[name].get<std::string>())));
}

TEST(ChannelKnownAnswers, HelloAndSharedSecret) {
  const auto& v = vectors();
  EXPECT_EQ(text(ClientHandshake(vector_ephemeral("client_ephemeral_secret"), "", std::nullopt).hello()),
            v["hello"].get<std::string>());
  auto client = vector_ephemeral("client_ephemeral_secret");
  auto server = vector_ephemeral("server_ephemeral_secret");
  EXPECT_EQ(client.public_key(), hex(v["client_ephemeral_public"].get<std::string>()));

  // Both ends agree, whichever form the server's point came in (the first handshake sends it compressed).
  const Bytes shared = hex(v["shared_secret"].get<std::string>());
  for (const auto& handshake : v["handshakes"]) {
    auto secret = client.shared_secret(hex(handshake["server_ephemeral_public"].get<std::string>()));
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_EQ(key_bytes(*secret), shared) << handshake["key_type"];
  }
  EXPECT_EQ(hex(v["handshakes"][0]["server_ephemeral_public"].get<std::string>()).size(), 33u);
  EXPECT_EQ(key_bytes(*server.shared_secret(client.public_key())), shared);
}

TEST(ChannelKnownAnswers, TranscriptKeysAndRecords) {
  const auto& v = vectors();
  const SecretKey shared(array32(hex(v["shared_secret"].get<std::string>())));
  for (const auto& handshake : v["handshakes"]) {
    SCOPED_TRACE(handshake["key_type"].get<std::string>());
    auto transcript =
        transcript_of(hex(v["client_ephemeral_public"].get<std::string>()),
                      hex(handshake["server_ephemeral_public"].get<std::string>()), from_base64(handshake["cert"]));
    EXPECT_EQ(Bytes(transcript.begin(), transcript.end()), hex(handshake["transcript"].get<std::string>()));
    EXPECT_EQ(fingerprint_of(from_base64(handshake["cert"])), handshake["fingerprint"].get<std::string>());

    auto keys = derive_keys(shared, transcript);
    EXPECT_EQ(key_bytes(keys.client_to_server), hex(handshake["client_to_server"].get<std::string>()));
    EXPECT_EQ(key_bytes(keys.server_to_client), hex(handshake["server_to_client"].get<std::string>()));
    EXPECT_EQ(key_bytes(keys.binding), hex(handshake["binding"].get<std::string>()));

    // Records 0 and 1 of each direction: nonce and additional data carry the counter, the
    // tag follows the ciphertext. Sealed here as the vectors have them, and opened again.
    for (const auto& [direction, key] :
         {std::pair{"client_records", keys.client_to_server}, std::pair{"server_records", keys.server_to_client}}) {
      Sealer sealer(key);
      Opener opener(key);
      for (const auto& record : handshake[direction]) {
        auto sealed = sealer.seal(hex(record["plaintext"].get<std::string>()));
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, hex(record["record"].get<std::string>())) << direction;
        EXPECT_EQ(opener.open(*sealed), hex(record["plaintext"].get<std::string>())) << direction;
      }
      EXPECT_EQ(sealer.counter(), 2u);
      EXPECT_EQ(opener.counter(), 2u);
    }
  }
}

TEST(ChannelKnownAnswers, FinishGivesTheSessionOfEveryServerKeyType) {
  const auto& v = vectors();
  ChannelIdentity identity{v["client_identity"]["cert_pem"].get<std::string>(),
                           v["client_identity"]["key_pem"].get<std::string>()};
  for (const auto& handshake : v["handshakes"]) {
    SCOPED_TRACE(handshake["key_type"].get<std::string>());
    const auto& server_records = handshake["server_records"];
    const auto& client_records = handshake["client_records"];
    for (const auto& with_identity : {std::optional<ChannelIdentity>{}, std::optional{identity}}) {
      ClientHandshake client(vector_ephemeral("client_ephemeral_secret"), handshake["fingerprint"].get<std::string>(),
                             with_identity);
      auto finished = std::move(client).finish(bytes(handshake["msg2"].get<std::string>()));
      ASSERT_TRUE(finished.has_value()) << finished.error().message;
      EXPECT_EQ(text(finished->msg3), with_identity ? handshake["msg3_with_identity"].get<std::string>() : "{}");

      auto& session = finished->session;
      EXPECT_EQ(Bytes(session.transcript().begin(), session.transcript().end()),
                hex(handshake["transcript"].get<std::string>()));
      EXPECT_EQ(session.server_fingerprint(), handshake["fingerprint"].get<std::string>());
      EXPECT_EQ(session.open(hex(server_records[0]["record"].get<std::string>())),
                hex(server_records[0]["plaintext"].get<std::string>()));
      auto [sealer, opener] = split(std::move(session));
      EXPECT_EQ(sealer.counter(), 0u);
      EXPECT_EQ(opener.counter(), 1u);
      EXPECT_EQ(sealer.seal(hex(client_records[0]["plaintext"].get<std::string>())),
                hex(client_records[0]["record"].get<std::string>()));
      EXPECT_EQ(opener.open(hex(server_records[1]["record"].get<std::string>())),
                hex(server_records[1]["plaintext"].get<std::string>()));
    }
  }

  // The client's signature verifies with its own certificate, over the client's signing input.
  const auto& first = v["handshakes"][0];
  auto msg3 = json::parse(first["msg3_with_identity"].get<std::string>());
  EXPECT_EQ(text(from_base64(msg3["cert"])), identity.cert_pem);
  TranscriptHash transcript = array32(hex(first["transcript"].get<std::string>()));
  EXPECT_TRUE(verify_with_cert(*pem_to_der(identity.cert_pem), signing_input(CLIENT_SIGNING_LABEL, transcript),
                               from_base64(msg3["sig"])));
}

// The server's side of a handshake, built from the same public pieces a server would use. Every
// client here has the same ephemeral key, so that one signed Msg2 serves several handshakes.
class ChannelHandshake : public ::testing::Test {
 protected:
  static EphemeralKey client_ephemeral() { return *EphemeralKey::from_secret(array32(Bytes(32, 0x11))); }

  struct Msg2 {
    std::uint64_t version = 1;
    Bytes se;
    Bytes cert;
    Bytes sig;
  };

  static std::string msg2_text(const Msg2& msg2) {
    return fmt::format(R"({{"v":{},"se":"{}","cert":"{}","sig":"{}"}})", msg2.version, base64_encode(msg2.se),
                       base64_encode(msg2.cert), base64_encode(msg2.sig));
  }

  static Bytes client_public() { return client_ephemeral().public_key(); }

  // A Msg2 that sends `se` as the server's ephemeral key, correctly signed by the server.
  Msg2 signed_msg2(const Bytes& se) const {
    auto transcript = transcript_of(client_public(), se, server_.der);
    return {1, se, server_.der, *sign_with_identity(server_.key_pem, signing_input(SERVER_SIGNING_LABEL, transcript))};
  }
  Msg2 genuine_msg2() const { return signed_msg2(server_ephemeral_.public_key()); }

  std::expected<HandshakeFinish, HandshakeError> finish(const std::string& msg2,
                                                        std::optional<ChannelIdentity> identity = std::nullopt) const {
    return ClientHandshake(client_ephemeral(), server_.fingerprint, std::move(identity)).finish(bytes(msg2));
  }

  TestCert server_ = make_cert({.key = KeyKind::ed25519});
  EphemeralKey server_ephemeral_ = EphemeralKey::generate();
};

TEST_F(ChannelHandshake, HelloIsCompactWithTheUncompressedKey) {
  auto hello = text(ClientHandshake(client_ephemeral(), server_.fingerprint, std::nullopt).hello());
  EXPECT_EQ(hello, R"({"v":1,"ce":")" + base64_encode(client_public()) + R"("})");
  EXPECT_EQ(client_public().size(), 65u);
  EXPECT_EQ(client_public()[0], 0x04);
  // A handshake of its own draws a fresh key.
  auto fresh = json::parse(text(ClientHandshake(server_.fingerprint, std::nullopt).hello()));
  EXPECT_NE(*base64_decode(fresh["ce"].get<std::string>()), client_public());
}

TEST_F(ChannelHandshake, CompressedServerKeyIsTakenAndTheTranscriptCoversIt) {
  Bytes uncompressed = server_ephemeral_.public_key();
  Bytes compressed(uncompressed.begin(), uncompressed.begin() + 33);
  compressed[0] = 0x02 | (uncompressed[64] & 1);
  auto transcript = transcript_of(client_public(), compressed, server_.der);
  auto shared = server_ephemeral_.shared_secret(client_public());
  ASSERT_TRUE(shared.has_value()) << shared.error();
  auto server_keys = derive_keys(*shared, transcript);

  auto finished = finish(msg2_text(signed_msg2(compressed)));
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(text(finished->msg3), "{}");
  EXPECT_EQ(finished->session.transcript(), transcript);
  Sealer server_sealer(server_keys.server_to_client);
  EXPECT_EQ(finished->session.open(*server_sealer.seal(bytes("hello"))), bytes("hello"));
  auto [sealer, opener] = split(std::move(finished->session));
  Opener server_opener(server_keys.client_to_server);
  EXPECT_EQ(server_opener.open(*sealer.seal(bytes("hi"))), bytes("hi"));
}

TEST_F(ChannelHandshake, RefusalsComeInTheirOrder) {
  const Msg2 good = genuine_msg2();
  ASSERT_TRUE(finish(msg2_text(good)).has_value());
  const std::string se = base64_encode(good.se), cert = base64_encode(good.cert), sig = base64_encode(good.sig);
  auto with = [&](std::string v, std::string se_text, std::string cert_text, std::string sig_text) {
    return fmt::format(R"({{"v":{},"se":"{}","cert":"{}","sig":"{}"}})", v, se_text, cert_text, sig_text);
  };
  Msg2 other_transcript = good;
  other_transcript.sig = *sign_with_identity(
      server_.key_pem, signing_input(SERVER_SIGNING_LABEL, transcript_of(good.se, good.se, good.cert)));
  Msg2 other_signer = good;
  other_signer.sig =
      *sign_with_identity(make_cert({.key = KeyKind::ed25519}).key_pem,
                          signing_input(SERVER_SIGNING_LABEL, transcript_of(client_public(), good.se, good.cert)));
  Msg2 client_label = good;
  client_label.sig = *sign_with_identity(
      server_.key_pem, signing_input(CLIENT_SIGNING_LABEL, transcript_of(client_public(), good.se, good.cert)));
  struct Case {
    std::string name;
    std::string msg2;
    std::string expected;  // the message, or the start of it when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"v\":1,", "vex1: bad msg2: [json.exception.parse_error.101] "},
      {"trailing text", with("1", se, cert, sig) + "x", "vex1: bad msg2: [json.exception.parse_error.101] "},
      {"not an object", "[1]", "vex1: bad msg2: not a JSON object"},
      {"no v", fmt::format(R"({{"se":"{}","cert":"{}","sig":"{}"}})", se, cert, sig), "vex1: bad msg2: missing \"v\""},
      {"no sig", R"({"v":2,"se":"*","cert":"*"})", "vex1: bad msg2: missing \"sig\""},
      {"v a text", with("\"1\"", se, cert, sig), "vex1: bad msg2: \"v\" is not an unsigned 32-bit number"},
      {"v negative", with("-1", se, cert, sig), "vex1: bad msg2: \"v\" is not an unsigned 32-bit number"},
      {"v fractional", with("1.0", se, cert, sig), "vex1: bad msg2: \"v\" is not an unsigned 32-bit number"},
      {"v above 32 bits", with("4294967296", se, cert, sig), "vex1: bad msg2: \"v\" is not an unsigned 32-bit number"},
      {"cert a number", fmt::format(R"({{"v":1,"se":"{}","cert":7,"sig":"{}"}})", se, sig),
       "vex1: bad msg2: \"cert\" is not a string"},
      // The version is looked at before any base64.
      {"version 2", with("2", "*", "*", "*"), "vex1: unsupported version 2"},
      {"version 0", with("0", se, cert, sig), "vex1: unsupported version 0"},
      {"largest version", with("4294967295", "*", "*", "*"), "vex1: unsupported version 4294967295"},
      {"se before cert", with("1", "abc", "*", "*"), "vex1: bad base64: invalid length 3"},
      {"cert", with("1", se, "QQ=A", "*"), "vex1: bad base64: invalid padding at offset 2"},
      {"sig after the fingerprint", with("1", se, cert, "QR=="), "vex1: bad base64: invalid last symbol at offset 1"},
      {"longer than a 16-bit length", with("1", se, base64_encode(Bytes(65536, 0x30)), sig),
       "vex1: bad msg2: \"se\" or \"cert\" is longer than 65535 bytes"},
      {"other certificate", with("1", se, base64_encode(make_cert().der), sig),
       "vex1: server key is not the pinned one — refusing"},
      {"signed over another transcript", msg2_text(other_transcript), DOES_NOT_VERIFY},
      {"signed by another key", msg2_text(other_signer), DOES_NOT_VERIFY},
      {"signed as a client", msg2_text(client_label), DOES_NOT_VERIFY},
      {"the point is read after the signature", with("1", "AAAA", cert, sig), DOES_NOT_VERIFY},
  };
  for (const auto& test : cases) {
    auto finished = finish(test.msg2);
    ASSERT_FALSE(finished.has_value()) << test.name;
    if (test.expected.ends_with(" ")) {
      EXPECT_THAT(finished.error().message, StartsWith(test.expected)) << test.name;
    } else {
      EXPECT_EQ(finished.error().message, test.expected) << test.name;
    }
    // Only another identity key is told apart from a broken Msg2.
    EXPECT_EQ(finished.error().wrong_key, test.name == "other certificate") << test.name;
  }
}

TEST_F(ChannelHandshake, UnknownKeysAreIgnored) {
  auto msg2 = json::parse(msg2_text(genuine_msg2()));
  msg2["ext"] = {{"anything", true}};
  msg2["padding"] = "x";
  auto finished = finish(msg2.dump());
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
}

TEST_F(ChannelHandshake, UpperCaseFingerprintNeverMatches) {
  std::string upper = server_.fingerprint;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, server_.fingerprint);
  auto finished = ClientHandshake(client_ephemeral(), upper, std::nullopt).finish(bytes(msg2_text(genuine_msg2())));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "vex1: server key is not the pinned one — refusing");
  EXPECT_TRUE(finished.error().wrong_key);
}

// A correctly signed "se" that is no point of P-256 fails only once the key exchange reads it.
TEST_F(ChannelHandshake, SignedServerKeyOffTheCurveFailsAtTheKeyExchange) {
  Bytes off_curve = server_ephemeral_.public_key();
  off_curve[64] ^= 1;
  Bytes compressed_off_curve(33, 0xFF);  // x above the field prime
  compressed_off_curve[0] = 0x02;
  Bytes hybrid = server_ephemeral_.public_key();
  hybrid[0] = 0x06 | (hybrid[64] & 1);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {off_curve, "vex1: bad server ephemeral: "},
      {compressed_off_curve, "vex1: bad server ephemeral: "},
      {Bytes{0x00}, "vex1: bad server ephemeral: the point at infinity"},
      {hybrid, "vex1: bad server ephemeral: not an uncompressed or compressed P-256 point (65 bytes)"},
      {Bytes(64, 0x04), "vex1: bad server ephemeral: not an uncompressed or compressed P-256 point (64 bytes)"},
      {Bytes{}, "vex1: bad server ephemeral: not an uncompressed or compressed P-256 point (0 bytes)"},
  };
  for (const auto& [se, expected] : cases) {
    auto finished = finish(msg2_text(signed_msg2(se)));
    ASSERT_FALSE(finished.has_value());
    EXPECT_THAT(finished.error().message, StartsWith(expected));
    EXPECT_GT(finished.error().message.size(), std::string_view("vex1: bad server ephemeral: ").size());
  }
}

TEST_F(ChannelHandshake, Msg3CarriesTheIdentityOfEveryKeyType) {
  for (auto kind : {KeyKind::ed25519, KeyKind::ecdsa_p256, KeyKind::rsa2048}) {
    auto client_cert = make_cert({.key = kind});
    auto finished = finish(msg2_text(genuine_msg2()), ChannelIdentity{client_cert.cert_pem, client_cert.key_pem});
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    auto msg3 = text(finished->msg3);
    EXPECT_THAT(msg3, StartsWith(R"({"cert":")"));
    auto fields = json::parse(msg3);
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(text(from_base64(fields["cert"])), client_cert.cert_pem);
    EXPECT_TRUE(verify_with_cert(client_cert.der, signing_input(CLIENT_SIGNING_LABEL, finished->session.transcript()),
                                 from_base64(fields["sig"])));
  }
}

TEST_F(ChannelHandshake, UnusableIdentityKeyEndsTheHandshakeWithItsOwnMessage) {
  EXPECT_EQ(finish(msg2_text(genuine_msg2()), ChannelIdentity{server_.cert_pem, "no key here"}).error().message,
            "no PEM block found");
}

TEST(ChannelRecords, FailedOpenLeavesTheCounterWhereItWas) {
  SecretKey key(array32(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")));
  Sealer sealer(key);
  Bytes first = *sealer.seal(bytes("first"));
  Bytes second = *sealer.seal(bytes("second"));
  Bytes flipped_ciphertext = first;
  flipped_ciphertext[0] ^= 0x01;
  Bytes flipped_tag = first;
  flipped_tag.back() ^= 0x80;
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"ciphertext changed", flipped_ciphertext},
      {"tag changed", flipped_tag},
      {"out of order", second},
      {"tag only", Bytes(first.end() - 16, first.end())},
      {"15 bytes", Bytes(first.end() - 15, first.end())},
      {"empty", Bytes{}},
      {"sealed under another key", *Sealer(SecretKey{}).seal(bytes("first"))},
  };
  Opener opener(key);
  for (const auto& [name, record] : bad) {
    EXPECT_EQ(opener.open(record), std::unexpected(AUTHENTICATION_FAILED)) << name;
    EXPECT_EQ(opener.counter(), 0u) << name;
  }
  EXPECT_EQ(opener.open(first), bytes("first"));
  EXPECT_EQ(opener.open(first), std::unexpected(AUTHENTICATION_FAILED));  // replayed
  EXPECT_EQ(opener.open(second), bytes("second"));
  EXPECT_EQ(opener.counter(), 2u);

  // In place, a record that fails leaves no decrypted byte behind either.
  Opener in_place(key);
  for (auto [name, record] : bad) {
    EXPECT_EQ(in_place.open_in_place(record), std::unexpected(AUTHENTICATION_FAILED)) << name;
    EXPECT_EQ(in_place.counter(), 0u) << name;
    if (record.size() >= 16) {
      EXPECT_EQ(Bytes(record.begin(), record.end() - 16), Bytes(record.size() - 16, 0)) << name;
    }
  }
  Bytes record = first;
  auto opened = in_place.open_in_place(record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data(), record.data());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), bytes("first"));
  EXPECT_EQ(in_place.counter(), 1u);
}

// Sealing in place gives the record seal() gives, after whatever the buffer held before `from`;
// opening in place gives the plaintext where the ciphertext was.
TEST(ChannelRecords, InPlaceRecordsAreTheCopyingOnes) {
  SecretKey key(array32(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")));
  Sealer copying(key), in_place(key);
  Opener opener(key);
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    Bytes buffer(4 + size);
    std::copy(plaintext.begin(), plaintext.end(), std::copy_n("head", 4, buffer.begin()));
    ASSERT_TRUE(in_place.seal_in_place(buffer, 4)) << size;
    auto sealed = copying.seal(plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), bytes("head"));
    EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), *sealed) << size;
    auto opened = opener.open_in_place(std::span(buffer).subspan(4));
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
  }
  EXPECT_EQ(in_place.counter(), copying.counter());

  Sealer exhausted(key, COUNTER_LIMIT);
  Bytes untouched = bytes("kept");
  EXPECT_EQ(exhausted.seal_in_place(untouched), std::unexpected("vex1: send counter exhausted"));
  EXPECT_EQ(untouched, bytes("kept"));
}

TEST(ChannelRecords, SendCounterStopsAtTwoToTheSixtyThree) {
  SecretKey key;
  Sealer sealer(key, COUNTER_LIMIT - 1);
  auto last = sealer.seal(bytes("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(sealer.counter(), COUNTER_LIMIT);
  EXPECT_EQ(sealer.seal(bytes("one more")), std::unexpected("vex1: send counter exhausted"));
  EXPECT_EQ(sealer.counter(), COUNTER_LIMIT);
  EXPECT_EQ(Opener(key, COUNTER_LIMIT - 1).open(*last), bytes("last"));
  EXPECT_EQ(Sealer(key, ~std::uint64_t{0}).seal({}), std::unexpected("vex1: send counter exhausted"));
}

TEST(ChannelEphemeralKeys, SecretMustBeAScalarBelowTheOrder) {
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string refused = "vex1: ephemeral secret is zero or not below the group order";
  EXPECT_EQ(EphemeralKey::from_secret(std::array<std::uint8_t, 32>{}).error(), refused);
  EXPECT_EQ(EphemeralKey::from_secret(array32(hex(order))).error(), refused);
  EXPECT_EQ(EphemeralKey::from_secret(array32(Bytes(32, 0xFF))).error(), refused);
  Bytes below = hex(order);
  below.back() -= 1;
  auto largest = EphemeralKey::from_secret(array32(below));
  ASSERT_TRUE(largest.has_value());
  // (n - 1)·G is −G: the generator's x with the other y.
  Bytes generator = hex(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315e"
      "cecbb6406837bf51f5");
  Bytes negated = largest->public_key();
  EXPECT_EQ(Bytes(negated.begin(), negated.begin() + 33), Bytes(generator.begin(), generator.begin() + 33));
  EXPECT_NE(negated, generator);
}

// Keys outside the three the system takes, with certificates and genuine signatures of their own.
struct OtherKey {
  std::string name;
  EVP_PKEY* (*generate)();
  std::string verify_error;
  std::string sign_error;
};

struct MadeCert {
  Bytes der;
  std::string key_pem;
  Bytes signature;  // over "message", by the key itself
};

MadeCert cert_with(EVP_PKEY* key) {
  bool edwards = EVP_PKEY_is_a(key, "ED448") || EVP_PKEY_is_a(key, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, edwards ? nullptr : EVP_sha256());
  MadeCert made;
  made.der.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* cursor = made.der.data();
  i2d_X509(cert, &cursor);
  X509_free(cert);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  made.key_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);

  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  made.signature.resize(length);
  EVP_DigestSignInit_ex(context, nullptr, edwards ? nullptr : "SHA256", nullptr, nullptr, key, nullptr);
  EVP_DigestSign(context, made.signature.data(), &length, bytes("message").data(), 7);
  made.signature.resize(length);
  EVP_MD_CTX_free(context);
  return made;
}

TEST(ChannelIdentityKeys, SignaturesOfTheThreeKeyTypesVerify) {
  const Bytes message = bytes("message");
  for (auto kind : {KeyKind::ed25519, KeyKind::ecdsa_p256, KeyKind::rsa2048}) {
    auto cert = make_cert({.key = kind});
    auto signature = sign_with_identity(cert.key_pem, message);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    if (kind == KeyKind::ed25519) {
      EXPECT_EQ(signature->size(), 64u);
    } else if (kind == KeyKind::rsa2048) {
      EXPECT_EQ(signature->size(), 256u);
    }
    EXPECT_TRUE(verify_with_cert(cert.der, message, *signature));
    EXPECT_EQ(verify_with_cert(cert.der, bytes("massage"), *signature).error(), DOES_NOT_VERIFY);
    EXPECT_EQ(verify_with_cert(make_cert({.key = kind}).der, message, *signature).error(), DOES_NOT_VERIFY);
    Bytes longer = *signature;
    longer.push_back(0);
    EXPECT_EQ(verify_with_cert(cert.der, message, longer).error(), DOES_NOT_VERIFY);
    EXPECT_EQ(verify_with_cert(cert.der, message, {}).error(), DOES_NOT_VERIFY);
  }
}

// The key is read as the TLS client certificate's and the key sign-in's is: PKCS#8 version 2
// of an Ed25519 key (RFC 5958, the public key after the private one) signs as version 1 does.
TEST(ChannelIdentityKeys, AnEd25519KeyInPkcs8VersionTwoSignsAsVersionOne) {
  auto cert = make_cert({.key = KeyKind::ed25519});
  const Bytes message = bytes("message");
  auto version_one = sign_with_identity(cert.key_pem, message);
  auto version_two = sign_with_identity(testing::ed25519_version_two(cert.key_pem), message);
  ASSERT_TRUE(version_one) << version_one.error();
  ASSERT_TRUE(version_two) << version_two.error();
  EXPECT_EQ(*version_one, *version_two);  // Ed25519 signatures are deterministic
  EXPECT_TRUE(verify_with_cert(cert.der, message, *version_two));
}

// Signing leaves no copy of the key's bytes behind: its DER and its base64 text are wiped.
TEST(ChannelIdentityKeys, SigningLeavesNoCopyOfTheKeyBehind) {
  testing::LeftoverKeyFinder key;
  ASSERT_EQ(key.copies(), std::vector<std::string>{}) << "copies before the key was used";
  auto signature = sign_with_identity(key.key_pem(), bytes("message"));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(key.copies(), std::vector<std::string>{});
}

TEST(ChannelIdentityKeys, OtherKeysAreRefused) {
  const std::vector<OtherKey> cases = {
      {"Ed448", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"); },
       "vex1: unsupported identity key type 1.3.101.113",
       "vex1: identity key unusable for signing: ED448 keys are not supported"},
      // Same algorithm identifier as P-256, so a genuine P-384 signature simply does not verify.
      {"ECDSA P-384", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); }, DOES_NOT_VERIFY,
       "vex1: identity key unusable for signing: EC keys on secp384r1 are not supported"},
      {"RSA 1024", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}); }, DOES_NOT_VERIFY,
       "vex1: identity key unusable for signing: an RSA modulus of 1024 bits is outside 2048 to 8192"},
  };
  for (const auto& test : cases) {
    EVP_PKEY* key = test.generate();
    ASSERT_NE(key, nullptr) << test.name;
    auto made = cert_with(key);
    EVP_PKEY_free(key);
    EXPECT_EQ(verify_with_cert(made.der, bytes("message"), made.signature).error(), test.verify_error) << test.name;
    EXPECT_EQ(sign_with_identity(made.key_pem, bytes("message")).error(), test.sign_error) << test.name;
  }
}

TEST(ChannelIdentityKeys, WhatIsNoKeyOrNoCertificate) {
  auto cert = make_cert();
  EXPECT_THAT(sign_with_identity(cert.cert_pem, bytes("message")).error(),
              StartsWith("vex1: identity key unusable for signing: not a PKCS#8 private key ("));
  EXPECT_EQ(sign_with_identity("-----BEGIN PRIVATE KEY-----\nAB=C\n-----END PRIVATE KEY-----\n", bytes("m")).error(),
            "PEM base64: invalid padding at offset 2");

  auto signature = *sign_with_identity(cert.key_pem, bytes("message"));
  EXPECT_THAT(verify_with_cert(bytes("not DER"), bytes("message"), signature).error(),
              StartsWith("vex1: unparsable cert: "));
  EXPECT_THAT(verify_with_cert(Bytes(cert.der.begin(), cert.der.end() - 1), bytes("message"), signature).error(),
              StartsWith("vex1: unparsable cert: "));
  Bytes trailing = cert.der;
  trailing.push_back(0);
  EXPECT_EQ(verify_with_cert(trailing, bytes("message"), signature).error(),
            "vex1: unparsable cert: bytes after the certificate");
}

}  // namespace
}  // namespace quillmore::shell_core
