#include "shell-core/tls/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include <openssl/evp.h>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/secret.hpp"
#include "shell-core/tls/private_key.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "support/certs.hpp"
#include "support/leftover_secrets.hpp"
#include "support/tcp_relay.hpp"
#include "support/tls_server.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
using testing::CertOptions;
using ::testing::HasSubstr;
using testing::KeyKind;
using testing::LoopbackTlsServer;
using testing::make_cert;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// ---- PEM ----

struct PemCase {
  const char* name;
  std::string text;
  std::expected<std::vector<std::uint8_t>, std::string> expected;
};

TEST(PemToDer, Cases) {
  const std::vector<PemCase> cases = {
      {"one block", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", bytes("hello")},
      {"lines are joined", "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----", bytes("hello")},
      {"first of two blocks",
       "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n", bytes("hello")},
      {"CRLF and indentation", "  -----BEGIN KEY-----\r\n\t aGVsbG8=  \r\n   -----END KEY-----\r\n", bytes("hello")},
      {"Unicode blanks are trimmed", "-----BEGIN X-----\n\u00a0aGVsbG8=\u3000\n-----END X-----", bytes("hello")},
      {"text before the block is skipped", "subject=CN=x\n-----BEGIN X-----\naGVsbG8=\n-----END X-----",
       bytes("hello")},
      {"END first", "-----END X-----\n-----BEGIN X-----\naGVsbG8=\n-----END X-----",
       std::unexpected("no PEM block found")},
      {"empty block", "-----BEGIN X-----\n-----END X-----\n", std::unexpected("no PEM block found")},
      {"no markers", "aGVsbG8=\n", std::unexpected("no PEM block found")},
      {"empty text", "", std::unexpected("no PEM block found")},
      {"bad symbol", "-----BEGIN X-----\naGVs*G8=\n-----END X-----",
       std::unexpected("PEM base64: invalid symbol 42 at offset 4")},
      {"missing padding", "-----BEGIN X-----\naGVsbG8\n-----END X-----",
       std::unexpected("PEM base64: invalid length 7")},
      {"stray bits", "-----BEGIN X-----\naGVsbG9=\n-----END X-----",
       std::unexpected("PEM base64: invalid last symbol at offset 6")},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(pem_to_der(test.text), test.expected) << test.name;
  }
}

TEST(Base64, RoundTripsEveryLengthAndRefusesPaddingInside) {
  std::vector<std::uint8_t> data;
  for (int length = 0; length < 10; ++length) {
    auto text = base64_encode(data);
    EXPECT_EQ(base64_decode(text), data) << text;
    data.push_back(static_cast<std::uint8_t>(0xF0 + length));
  }
  EXPECT_EQ(base64_encode(bytes("hello")), "aGVsbG8=");
  EXPECT_FALSE(base64_decode("aG==bG8=").has_value());
  EXPECT_FALSE(base64_decode("====").has_value());
  // A bad symbol anywhere in a whole group or in the last one is found and named.
  const std::string good = "aGVsbG8gd29ybGQh";
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string text = good;
    text[at] = '*';
    EXPECT_EQ(base64_decode(text), std::unexpected("invalid symbol 42 at offset " + std::to_string(at))) << text;
  }
}

// ---- fingerprints ----

TEST(ParseFingerprint, Cases) {
  const std::string zeros(64, '0');
  const std::string mixed = "00112233445566778899AABBCCDDEEFFffeeddccbbaa99887766554433221100";
  Fingerprint mixed_bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                             0xbb, 0xcc, 0xdd, 0xee, 0xff, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa,
                             0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  const std::string bad_hex = "bad fingerprint hex: invalid digit found in string";
  struct Case {
    std::string text;
    std::expected<Fingerprint, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  " + zeros + " \n", Fingerprint{}},
      {mixed, mixed_bytes},
      {std::string(63, 'a'), std::unexpected("fingerprint must be 64 hex chars, got 63")},
      {std::string(65, 'a'), std::unexpected("fingerprint must be 64 hex chars, got 65")},
      {"", std::unexpected("fingerprint must be 64 hex chars, got 0")},
      {std::string(63, 'a') + "g", std::unexpected(bad_hex)},
      {std::string(31, 'a') + " " + std::string(32, 'a'), std::unexpected(bad_hex)},
      {std::string(62, 'a') + "\u00e9", std::unexpected(bad_hex)},  // two bytes, one letter
      {"+f" + std::string(62, 'a'), std::unexpected(bad_hex)},
  };
  for (const auto& test : cases) EXPECT_EQ(parse_fingerprint(test.text), test.expected) << test.text;
}

TEST(CertFingerprint, IsLowerCaseSha256OfTheBytes) {
  EXPECT_EQ(cert_fingerprint(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto cert = make_cert();
  EXPECT_EQ(fingerprint_text(*parse_fingerprint(cert_fingerprint(cert.der))), cert.fingerprint);
}

TEST(Nickname, PublishedExamplesAndEdges) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"0000000000", "abandon-abandon-abandon"},
      {"ffffffffff", "zoo-zoo-zoo"},
      {"FFFFFFFFFF", "zoo-zoo-zoo"},
      {"0123456789", "abuse-boss-fly"},
      {"abcdef0123", "profit-hunt-scare"},
      {"abcdef0123" + std::string(54, 'z'), "profit-hunt-scare"},  // only ten characters count
      {"01234567", std::nullopt},
      {"012345678z", std::nullopt},
      {" 0123456789", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(nickname_from_fingerprint(test.text), test.expected) << test.text;
}

// ---- handshakes against a real server ----

std::expected<std::string, std::string> fetch_line(std::uint16_t port, const TlsConfig& config,
                                                   std::string host = "127.0.0.1") {
  asio::io_context io;
  std::expected<std::string, std::string> result = std::unexpected("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await connect_tls(host, port, config, std::chrono::seconds(10));
        if (!stream) {
          result = std::unexpected(stream.error().message);
          co_return;
        }
        std::string line;
        auto [error, size] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(line), '\n',
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) {
          result = std::unexpected(error.message());
          co_return;
        }
        result = line.substr(0, size);
      },
      asio::detached);
  io.run();
  return result;
}

TEST(PinnedTls, PinAloneDecides) {
  // Expired and issued for another name: the pin still lets it through.
  auto cert = make_cert({.common_name = "elsewhere.example", .valid_from_days = -30, .valid_until_days = -1});
  LoopbackTlsServer server(cert);
  for (const auto& pin : {cert.fingerprint, boost::algorithm::to_upper_copy(cert.fingerprint)}) {
    auto config = pinned_tls_config(pin);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(fetch_line(server.port(), *config), "ok\n") << pin;
  }
}

TEST(PinnedTls, OtherCertificateFailsWithBothFingerprints) {
  auto presented = make_cert();
  auto pinned = make_cert();
  LoopbackTlsServer server(presented);
  auto config = pinned_tls_config(boost::algorithm::to_upper_copy(pinned.fingerprint));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(fetch_line(server.port(), *config),
            std::unexpected("certificate fingerprint mismatch (pinned " + pinned.fingerprint + ", presented " +
                            presented.fingerprint + ")"));
}

TEST(PinnedTls, WorksOverTls12WithEveryServerKeyKind) {
  for (auto kind : {KeyKind::ed25519, KeyKind::ecdsa_p256, KeyKind::rsa2048}) {
    auto cert = make_cert({.key = kind});
    for (bool tls12_only : {false, true}) {
      LoopbackTlsServer server(cert, {.tls12_only = tls12_only});
      EXPECT_EQ(fetch_line(server.port(), *pinned_tls_config(cert.fingerprint)), "ok\n")
          << static_cast<int>(kind) << " tls12_only=" << tls12_only;
    }
  }
}

TEST(PinnedTls, AdvertisesTheSignatureSchemesInOrder) {
  auto cert = make_cert();
  LoopbackTlsServer server(cert);
  ASSERT_EQ(fetch_line(server.port(), *pinned_tls_config(cert.fingerprint)), "ok\n");
  auto offered = server.offered_signature_schemes();
  EXPECT_EQ(offered, std::vector<std::uint16_t>(SIGNATURE_SCHEMES.begin(), SIGNATURE_SCHEMES.end()));
}

TEST(PinnedTls, ClientCertificateReachesTheServer) {
  auto server_cert = make_cert();
  LoopbackTlsServer server(server_cert, {.request_client_cert = true});
  for (auto kind : {KeyKind::ed25519, KeyKind::ecdsa_p256, KeyKind::rsa2048}) {
    auto identity = make_cert({.key = kind, .common_name = "quillmore-client"});
    auto config = pinned_tls_config_with_identity(server_cert.fingerprint, identity.cert_pem, identity.key_pem);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(fetch_line(server.port(), *config), "ok\n");
    EXPECT_EQ(server.client_fingerprint(), identity.fingerprint) << static_cast<int>(kind);
  }
  // Without an identity the server sees none.
  EXPECT_EQ(fetch_line(server.port(), *pinned_tls_config(server_cert.fingerprint)), "ok\n");
  EXPECT_EQ(server.client_fingerprint(), "");
}

TEST(PinnedTls, IdentityErrorsComeInOrder) {
  auto identity = make_cert();
  auto other = make_cert();
  auto pin = identity.fingerprint;
  struct Case {
    std::string fingerprint, cert, key, error_start;
  };
  const std::vector<Case> cases = {
      {"abc", "", "", "fingerprint must be 64 hex chars, got 3"},
      {pin, "not pem", identity.key_pem, "no PEM block found"},
      {pin, identity.cert_pem, "not pem", "no PEM block found"},
      {pin, "-----BEGIN C-----\n@@@@\n-----END C-----", identity.key_pem, "PEM base64: "},
      {pin, identity.cert_pem, identity.cert_pem, "client auth config: private key is not PKCS#8"},
      {pin, identity.cert_pem, other.key_pem, "client auth config: "},
      {pin, identity.key_pem, identity.key_pem, "client auth config: "},
  };
  for (const auto& test : cases) {
    auto config = pinned_tls_config_with_identity(test.fingerprint, test.cert, test.key);
    ASSERT_FALSE(config.has_value()) << test.error_start;
    EXPECT_THAT(config.error(), ::testing::StartsWith(test.error_start));
  }
}

// One reader for the identity's key, whoever uses it (TLS client certificate, channel, key
// sign-in): Ed25519 in either PKCS#8 version, ECDSA and RSA; what is no key says which step
// refused it.
TEST(PrivateKeys, OneReaderForEveryKindOfKey) {
  auto ed25519 = testing::make_cert({.key = testing::KeyKind::ed25519});
  using Kind = PrivateKeyError::Kind;
  struct Case {
    const char* name;
    std::string key_pem;
    std::optional<Kind> refused;
    std::string message_start = {};
  };
  const Case cases[] = {
      {"Ed25519", ed25519.key_pem, std::nullopt},
      {"Ed25519 in PKCS#8 version 2", testing::ed25519_version_two(ed25519.key_pem), std::nullopt},
      {"ECDSA P-256", testing::make_cert({.key = testing::KeyKind::ecdsa_p256}).key_pem, std::nullopt},
      {"RSA 2048", testing::make_cert({.key = testing::KeyKind::rsa2048}).key_pem, std::nullopt},
      {"a certificate", ed25519.cert_pem, Kind::not_pkcs8, "error:"},
      {"no PEM", "no key here", Kind::pem, "no PEM block found"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nAB=C\n-----END PRIVATE KEY-----\n", Kind::pem,
       "PEM base64: invalid padding at offset 2"},
  };
  for (const auto& test : cases) {
    auto key = read_private_key(test.key_pem);
    if (!test.refused) {
      EXPECT_TRUE(key) << test.name << ": " << key.error().message;
      continue;
    }
    ASSERT_FALSE(key) << test.name;
    EXPECT_EQ(key.error().kind, *test.refused) << test.name;
    EXPECT_THAT(key.error().message, ::testing::StartsWith(test.message_start)) << test.name;
  }
  // Both versions give the same key.
  auto raw = [](const std::string& pem) {
    auto key = read_private_key(pem);
    std::vector<std::uint8_t> bytes(32);
    std::size_t size = bytes.size();
    EVP_PKEY_get_raw_private_key(key->get(), bytes.data(), &size);
    return bytes;
  };
  EXPECT_EQ(raw(ed25519.key_pem), raw(testing::ed25519_version_two(ed25519.key_pem)));
}

TEST(PinnedTls, AnEd25519KeyInPkcs8VersionTwoServesAsClientCertificate) {
  auto server_cert = testing::make_cert();
  LoopbackTlsServer server(server_cert, {.request_client_cert = true});
  auto identity = testing::make_cert({.key = testing::KeyKind::ed25519, .common_name = "quillmore-client"});
  auto config = pinned_tls_config_with_identity(server_cert.fingerprint, identity.cert_pem,
                                                testing::ed25519_version_two(identity.key_pem));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(fetch_line(server.port(), *config), "ok\n");
  EXPECT_EQ(server.client_fingerprint(), identity.fingerprint);
}

// What reading the key leaves behind: every copy of its bytes made on the way (its base64 text,
// its DER) is wiped. The library's own key, held by the configuration, is wiped when it goes.
TEST(PrivateKeys, ReadingTheKeyLeavesNoCopyBehind) {
  testing::LeftoverKeyFinder key;
  ASSERT_EQ(key.copies(), std::vector<std::string>{}) << "copies before the key was read";
  {
    auto config = pinned_tls_config_with_identity(key.fingerprint(), key.cert_pem(), key.key_pem());
    ASSERT_TRUE(config) << config.error();
    auto read = read_private_key(key.key_pem());
    ASSERT_TRUE(read) << read.error().message;
  }
  EXPECT_EQ(key.copies(), std::vector<std::string>{});
}

TEST(PemToDer, LeavesNoCopyOfTheBase64TextBehind) {
  testing::LeftoverKeyFinder key;
  ASSERT_EQ(key.copies(), std::vector<std::string>{}) << "copies before the key was read";
  auto der = pem_to_der(key.key_pem());
  ASSERT_TRUE(der) << der.error();
  wipe(*der);
  EXPECT_EQ(key.copies(), std::vector<std::string>{});
}

TEST(AcceptAnyTls, AcceptsAnyCertificate) {
  auto cert = make_cert({.common_name = "nobody", .valid_from_days = -10, .valid_until_days = -5});
  LoopbackTlsServer server(cert);
  EXPECT_EQ(fetch_line(server.port(), accept_any_tls_config()), "ok\n");
  EXPECT_EQ(fetch_line(server.port(), accept_any_tls_config(), "localhost"), "ok\n");
}

TEST(CaVerifiedTls, RefusesSelfSignedCertificate) {
  auto cert = make_cert();
  LoopbackTlsServer server(cert);
  auto result = fetch_line(server.port(), ca_verified_tls_config(), "localhost");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("certificate verify failed"));
  EXPECT_THAT(result.error(), HasSubstr("self-signed certificate"));
}

// The kind of a failed connection is what callers decide by: a refused certificate is a wrong
// server (the channel refuses it), a time-out is a slow one (not reported down).
TEST(ConnectTls, EachFailureHasItsKind) {
  using Kind = TlsConnectError::Kind;
  auto presented = make_cert();
  LoopbackTlsServer server(presented);
  testing::TcpRelay dead_end(testing::closed_port());  // accepts, then closes before any TLS
  asio::io_context listening;
  // Listening but never accepting: the connection is made, the handshake never answered.
  asio::ip::tcp::acceptor silent(listening, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    TlsConfig config;
    Kind kind;
  };
  const Case cases[] = {
      {"another certificate than the pinned one", "127.0.0.1", server.port(),
       *pinned_tls_config(make_cert().fingerprint), Kind::certificate},
      {"a certificate no public root signed", "localhost", server.port(), ca_verified_tls_config(), Kind::certificate},
      {"a peer that closes before the handshake", "127.0.0.1", dead_end.port(), accept_any_tls_config(),
       Kind::handshake},
      {"a peer that never answers", "127.0.0.1", silent.local_endpoint().port(), accept_any_tls_config(),
       Kind::timeout},
      {"nothing listening", "127.0.0.1", testing::closed_port(), accept_any_tls_config(), Kind::connect},
      {"a server name too long to ask for", std::string(300, 'a'), server.port(), accept_any_tls_config(), Kind::setup},
  };
  for (const auto& test : cases) {
    asio::io_context io;
    std::optional<TlsConnectError> failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto stream = co_await connect_tls(test.host, test.port, test.config, std::chrono::milliseconds(500));
          if (!stream) failure = std::move(stream.error());
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(failure) << test.name;
    EXPECT_EQ(failure->kind, test.kind) << test.name << ": " << failure->message;
    EXPECT_FALSE(failure->through_proxy) << test.name;
  }
}

TEST(CaVerifiedTls, CarriesThePublicRoots) {
  // A context whose store holds the compiled-in roots: count them through OpenSSL.
  auto config = ca_verified_tls_config();
  auto* store = SSL_CTX_get_cert_store(config.context().native_handle());
  auto* objects = X509_STORE_get0_objects(store);
  EXPECT_GT(sk_X509_OBJECT_num(objects), 100);
}

}  // namespace
}  // namespace quillmore::shell_core
