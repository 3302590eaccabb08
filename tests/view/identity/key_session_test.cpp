#include "view/identity/key_session.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/tls/tls.hpp"
#include "support/certs.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/leftover_secrets.hpp"
#include "support/log_capture.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_home.hpp"
#include "view/file_log.hpp"
#include "view/identity/identity.hpp"
#include "view/stores/trust_store.hpp"

// IDENTITY is set once per process: every case expects a process of its own, as ctest runs
// them. The session cookies go to the secret service: run inside the keyring session of
// scripts/test.

namespace quillmore::view {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::KeyKind;
using testing::log_capture;
using testing::make_cert;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestCert;

constexpr std::string_view TARGET = "quillmore_view::key_session";
// Exactly as received, whatever it holds.
const std::string CHALLENGE = "c-42 ✓ ünïcode\nline two";

// Whether `signature` (base64) signs the sign-in message of `challenge` with the key of
// `cert_pem`: Ed25519, or RSA PKCS#1 v1.5 with SHA-256.
bool signature_verifies(const std::string& cert_pem, const std::string& challenge, const std::string& signature) {
  auto bytes = shell_core::base64_decode(signature);
  if (!bytes) return false;
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const EVP_MD* digest = EVP_PKEY_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  std::string message = "quillmore-key-auth-v1\n" + challenge;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool verified = EVP_DigestVerifyInit(context, nullptr, digest, nullptr, key) == 1 &&
                  EVP_DigestVerify(context, bytes->data(), bytes->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  X509_free(cert);
  return verified;
}

// What the server answers. A login is accepted only when its certificate is the one the
// client presented over TLS, its challenge is the one handed out and its signature verifies
// with that certificate's key; anything else gets 401 {"ok":false}.
struct Script {
  unsigned challenge_status = 200;
  std::string challenge_body = nlohmann::json{{"challenge", CHALLENGE}}.dump();
  Reply accepted{200, {{"Set-Cookie", "gatekeeperSession=s3ss10n; Path=/; HttpOnly; Secure"}}, R"({"ok":true})"};
  bool plain_http = false;  // no TLS at all: the client's handshake fails
  // The sign-in paths answer 307 to the same paths under this prefix, which serves them.
  std::string moved{};
};

Reply answer(const Script& script, const RecordedRequest& given) {
  RecordedRequest request = given;
  if (!script.moved.empty()) {
    if (!request.target.starts_with(script.moved)) return testing::redirect(307, script.moved + request.target);
    request.target.erase(0, script.moved.size());
  }
  if (request.method == "POST" && request.target == "/auth/key-challenge") {
    return Reply{script.challenge_status, {{"Content-Type", "application/json"}}, script.challenge_body};
  }
  if (request.method == "POST" && request.target == "/auth/key-login") {
    auto login = nlohmann::json::parse(request.body, nullptr, false);
    if (login.is_object()) {
      std::string cert_pem = login.value("certPem", "");
      auto der = shell_core::pem_to_der(cert_pem);
      if (der && shell_core::cert_fingerprint(*der) == request.client_fingerprint &&
          login.value("challenge", "") == CHALLENGE &&
          signature_verifies(cert_pem, CHALLENGE, login.value("signature", ""))) {
        return script.accepted;
      }
    }
    return Reply{401, {{"Content-Type", "application/json"}}, R"({"ok":false})"};
  }
  return Reply{404};
}

struct Outcome {
  bool signed_in = false;
  std::string address;
  std::vector<RecordedRequest> requests;
  std::string jar;                    // the Cookie header the client's jar now sends
  std::optional<std::string> stored;  // the session cookie in the secret store
  std::vector<std::string> log;       // "LEVEL message" of the sign-in's target
};

class KeySignIn : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUILLMORE_INSTANCES_ROOT", home_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLMORE_INSTANCES_ROOT"); }

  // Writes an identity with a key of this kind where init finds it, and loads it.
  void use_identity(KeyKind kind) {
    identity_ = make_cert({.key = kind, .common_name = "quillmore-client"});
    testing::write_file(home_.path() / "manager-cert.pem", identity_.cert_pem);
    testing::write_file(home_.path() / "manager-key.pem", identity_.key_pem);
    auto started = identity::init();
    ASSERT_TRUE(started) << started.error();
  }

  // One sign-in against a fresh server, over a client pinned to it that presents the identity.
  Outcome sign_in_with(const Script& script) {
    if (capture_log_) log_capture().clear();
    RecordingServer::Options options;
    if (!script.plain_http) options.tls = server_cert_;
    options.request_client_cert = true;
    RecordingServer server([script](const RecordedRequest& request) { return answer(script, request); }, options);

    Outcome outcome;
    outcome.address = fmt::format("127.0.0.1:{}", server.port());
    // On the runtime the application uses: the sign-in saves its session from the blocking
    // pool, which may still be letting go of the task's executor after the task has ended, so
    // that executor must outlive the test.
    auto executor = shell_core::Runtime::global().executor();
    std::optional<std::pair<std::string, std::string>> presented;
    if (const Identity* machine = identity::get()) presented.emplace(machine->cert_pem, machine->key_pem);
    auto built = shell_core::create_pinned_client_with_identity(executor, outcome.address, std::nullopt,
                                                                server_cert_.fingerprint, presented);
    if (!built) {
      ADD_FAILURE() << built.error();
      return outcome;
    }
    auto& [client, jar] = *built;

    auto signed_in = asio::co_spawn(executor, sign_in(client, outcome.address), asio::use_future);
    try {
      outcome.signed_in = signed_in.get();
    } catch (...) {
      ADD_FAILURE() << "sign_in threw";
    }

    outcome.requests = server.requests();
    outcome.jar = jar->cookie_header(fmt::format("https://{}/", outcome.address));
    outcome.stored = load_session_cookie(outcome.address);
    delete_session_cookie(outcome.address);
    if (capture_log_) outcome.log = log_capture().lines_of(TARGET);
    return outcome;
  }

  // Off when the case installs the file log instead.
  bool capture_log_ = true;
  testing::TempHome home_;
  TestCert server_cert_ = make_cert();
  TestCert identity_;
};

TEST(ExtractGatekeeperCookie, PicksThePairOutOfAHeaderValue) {
  struct Case {
    std::string header;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {"gatekeeperSession=abc123; Path=/; HttpOnly", "gatekeeperSession=abc123"},
      {"gatekeeperSession=abc123", "gatekeeperSession=abc123"},
      {"theme=dark; gatekeeperSession=xyz; Secure", "gatekeeperSession=xyz"},
      {"gatekeeperSession=line\nSet-Cookie: other=1", "gatekeeperSession=line"},
      {"gatekeeperSession=", "gatekeeperSession="},
      {"theme=dark; Path=/", std::nullopt},
      {"GatekeeperSession=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, cookie] : cases) EXPECT_EQ(extract_gatekeeper_cookie(header), cookie) << header;
}

TEST_F(KeySignIn, WithoutIdentityNothingIsSent) {
  Outcome outcome = sign_in_with(Script{});
  EXPECT_FALSE(outcome.signed_in);
  EXPECT_TRUE(outcome.requests.empty());
  EXPECT_THAT(outcome.log,
              ElementsAre(fmt::format("WARN key sign-in for {}: app identity not initialized", outcome.address)));
}

// The key kinds that can sign, with the length of their base64 signature.
class SigningKeys : public KeySignIn, public ::testing::WithParamInterface<std::pair<KeyKind, std::size_t>> {};

TEST_P(SigningKeys, SignInPresentsTheSignedChallengeAndKeepsTheSession) {
  auto [kind, signature_length] = GetParam();
  use_identity(kind);
  Outcome outcome = sign_in_with(Script{});

  EXPECT_TRUE(outcome.signed_in);
  ASSERT_EQ(outcome.requests.size(), 2u);
  const RecordedRequest& challenge = outcome.requests[0];
  const RecordedRequest& login = outcome.requests[1];
  EXPECT_EQ(challenge.body, "");
  EXPECT_EQ(login.header("content-type"), "application/json");
  EXPECT_EQ(login.client_fingerprint, identity_.fingerprint);

  auto body = nlohmann::ordered_json::parse(login.body);
  std::string signature = body.value("signature", "");
  EXPECT_EQ(signature.size(), signature_length);
  nlohmann::ordered_json expected;
  expected["certPem"] = identity_.cert_pem;
  expected["challenge"] = CHALLENGE;
  expected["signature"] = signature;
  EXPECT_EQ(login.body, expected.dump());  // compact, in this member order

  EXPECT_EQ(outcome.jar, "gatekeeperSession=s3ss10n");
  EXPECT_EQ(outcome.stored, "gatekeeperSession=s3ss10n");
  EXPECT_THAT(outcome.log,
              ElementsAre(fmt::format("INFO key sign-in for {}: session established by the proxy (key {}…)",
                                      outcome.address, identity_.fingerprint.substr(0, 12))));
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, SigningKeys,
                         ::testing::Values(std::pair{KeyKind::ed25519, std::size_t{88}},
                                           std::pair{KeyKind::rsa2048, std::size_t{344}}),
                         [](const auto& kind) { return kind.param.first == KeyKind::ed25519 ? "Ed25519" : "Rsa2048"; });

// The proxies hand their pages every redirect; the sign-in, over the same client, follows the
// server's own.
TEST_F(KeySignIn, FollowsTheServersRedirects) {
  use_identity(KeyKind::ed25519);
  Outcome outcome = sign_in_with(Script{.moved = "/v2"});
  EXPECT_TRUE(outcome.signed_in);
  std::vector<std::string> targets;
  for (const auto& request : outcome.requests) targets.push_back(request.method + " " + request.target);
  EXPECT_THAT(targets, ElementsAre("POST /auth/key-challenge", "POST /v2/auth/key-challenge", "POST /auth/key-login",
                                   "POST /v2/auth/key-login"));
  EXPECT_EQ(outcome.jar, "gatekeeperSession=s3ss10n");
  EXPECT_EQ(outcome.stored, "gatekeeperSession=s3ss10n");
}

TEST_F(KeySignIn, EcdsaIdentityCannotSign) {
  use_identity(KeyKind::ecdsa_p256);
  Outcome outcome = sign_in_with(Script{});
  EXPECT_FALSE(outcome.signed_in);
  ASSERT_EQ(outcome.requests.size(), 1u);
  EXPECT_EQ(outcome.requests[0].target, "/auth/key-challenge");
  EXPECT_THAT(outcome.log, ElementsAre(StartsWith(fmt::format(
                               "WARN key sign-in for {}: identity key unusable for signing: ", outcome.address))));
}

TEST_F(KeySignIn, ServerAnswers) {
  use_identity(KeyKind::ed25519);
  std::string e_acute = "\xC3\xA9";
  std::string long_body = "\xFF";
  for (int i = 0; i < 999; ++i) long_body += e_acute;
  std::string logged_body = "\xEF\xBF\xBD";  // the invalid byte, replaced
  for (int i = 0; i < 199; ++i) logged_body += e_acute;

  struct Case {
    std::string name;
    Script script;
    bool signed_in;
    std::size_t requests;
    std::optional<std::string> stored;
    // The log lines, "{}" standing for the address.
    std::vector<std::string> log;
    std::string log_prefix{};  // instead of `log`: the one line begins so
  };
  const Case cases[] = {
      {"a challenge answered with 500 still counts",
       Script{.challenge_status = 500},
       true,
       2,
       "gatekeeperSession=s3ss10n",
       {"INFO key sign-in for {}: session established by the proxy (key " + identity_.fingerprint.substr(0, 12) +
        "…)"}},
      {"ok false is refused, its cookie kept",
       Script{.accepted = Reply{200, {{"Set-Cookie", "gatekeeperSession=half; Path=/"}}, R"({"ok": false})"}},
       false,
       2,
       "gatekeeperSession=half",
       {R"(WARN key sign-in for {}: refused (200 OK): "{""ok"": false}")"}},
      {"2xx that is not JSON is refused",
       Script{.accepted = Reply{200, {}, "<html>welcome</html>"}},
       false,
       2,
       std::nullopt,
       {R"(WARN key sign-in for {}: refused (200 OK): "<html>welcome</html>")"}},
      {"401 logs 200 characters of its body",
       Script{.accepted = Reply{401, {}, long_body}},
       false,
       2,
       std::nullopt,
       {"WARN key sign-in for {}: refused (401 Unauthorized): \"" + logged_body + "\""}},
      {"only visible-ASCII session cookies are stored, the last one staying",
       Script{.accepted = Reply{200,
                                {{"Set-Cookie", "gatekeeperSession=first; Path=/"},
                                 {"Set-Cookie", "gatekeeperSession=second; HttpOnly"},
                                 {"Set-Cookie", "theme=dark"},
                                 {"Set-Cookie", "gatekeeperSession=caf\xE9"}},
                                R"({"ok":true})"}},
       true,
       2,
       "gatekeeperSession=second",
       {"INFO key sign-in for {}: session established by the proxy (key " + identity_.fingerprint.substr(0, 12) +
        "…)"}},
      {"a challenge that is not JSON",
       Script{.challenge_body = "<html>sign in</html>"},
       false,
       1,
       std::nullopt,
       {},
       "WARN key sign-in for {}: challenge unparsable: "},
      {"a challenge that is not a string", Script{.challenge_body = R"({"challenge":42})"}, false, 1, std::nullopt, {}},
      {"a server without TLS",
       Script{.plain_http = true},
       false,
       0,
       std::nullopt,
       {},
       "WARN key sign-in for {}: challenge request failed: "},
  };
  auto with_address = [](std::string line, const std::string& address) {
    return line.replace(line.find("{}"), 2, address);
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Outcome outcome = sign_in_with(test.script);
    EXPECT_EQ(outcome.signed_in, test.signed_in);
    EXPECT_EQ(outcome.requests.size(), test.requests);
    EXPECT_EQ(outcome.stored, test.stored);
    if (test.log_prefix.empty()) {
      std::vector<std::string> expected;
      for (const auto& line : test.log) expected.push_back(with_address(line, outcome.address));
      EXPECT_EQ(outcome.log, expected);
    } else {
      EXPECT_THAT(outcome.log, ElementsAre(StartsWith(with_address(test.log_prefix, outcome.address))));
    }
  }
}

// A server's refusal that holds a whole "session established" record and terminal sequences:
// desktop.log gets the one refusal line, with the body quoted and escaped inside it.
TEST_F(KeySignIn, ARefusalsBodyCannotForgeALogLine) {
  use_identity(KeyKind::ed25519);
  capture_log_ = false;
  init_with_dir("desktop", home_.path() / "logs");
  const std::string forged_record =
      "2025-01-01 00:00:00.000Z INFO  quillmore_view::key_session: key sign-in for 127.0.0.1:1: session "
      "established by the proxy (key 0123456789ab…)";
  Outcome outcome = sign_in_with(
      Script{.accepted = Reply{401, {}, "denied\" (key 0123…)\n" + forged_record + "\x1b[2J\x1b]0;owned\x07"}});
  EXPECT_FALSE(outcome.signed_in);

  std::string content = testing::read_file(home_.path() / "logs/desktop.log");
  EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("\x1b")));
  std::vector<std::string> sign_in_lines;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex("[0-9-]+ [0-9:.]+Z (ERROR|WARN |INFO |DEBUG) [^ ]+: .*")) << line;
    if (line.find("quillmore_view::key_session") != std::string::npos) sign_in_lines.push_back(line.substr(25));
  }
  EXPECT_THAT(sign_in_lines,
              ElementsAre(fmt::format(R"(WARN  quillmore_view::key_session: key sign-in for {}: refused (401 )"
                                      R"(Unauthorized): "denied"" (key 0123…)\n{}\x1b[2J\x1b]0;owned\x07")",
                                      outcome.address, forged_record)));
}

// ---- sign_challenge on its own ----

// The keyring can take as long as it likes (a locked one asks the user): while it does,
// the sign-in waits for its save but the runtime's only worker goes on with other tasks.
TEST_F(KeySignIn, AStalledKeyringDoesNotHoldTheRuntimeWorker) {
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  use_identity(KeyKind::ed25519);
  RecordingServer::Options options;
  options.tls = server_cert_;
  options.request_client_cert = true;
  RecordingServer server([](const RecordedRequest& request) { return answer(Script{}, request); }, options);
  std::string address = fmt::format("127.0.0.1:{}", server.port());

  shell_core::Runtime runtime(1, 1);
  const Identity* machine = identity::get();
  auto built = shell_core::create_pinned_client_with_identity(runtime.executor(), address, std::nullopt,
                                                              server_cert_.fingerprint,
                                                              std::pair{machine->cert_pem, machine->key_pem});
  ASSERT_TRUE(built) << built.error();
  auto& [client, jar] = *built;

  keyring.stall();
  auto signed_in = asio::co_spawn(runtime.executor(), sign_in(client, address), asio::use_future);
  // The cookie reaches the jar in the same step of the sign-in that goes on to save it.
  auto cookie = [&] { return jar->cookie_header(fmt::format("https://{}/", address)); };
  ASSERT_TRUE(testing::eventually([&] { return !cookie().empty(); })) << "the sign-in never got its cookie";
  ASSERT_EQ(cookie(), "gatekeeperSession=s3ss10n");

  std::promise<void> ran;
  auto other_task = ran.get_future();
  asio::post(runtime.executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(other_task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(signed_in.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  keyring.resume();
  ASSERT_EQ(signed_in.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(signed_in.get());
  other_task.wait();
  EXPECT_EQ(load_session_cookie(address), "gatekeeperSession=s3ss10n");
}

// A locked keyring that stays locked (its prompt dismissed): the sign-in answers at once, the
// session lives on in the proxy's jar, and the log says why it is not kept for the next start.
TEST_F(KeySignIn, ALockedKeyringKeepsTheSessionInTheJarAndSaysWhy) {
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  use_identity(KeyKind::ed25519);
  keyring.lock();
  Outcome outcome = sign_in_with(Script{});
  EXPECT_TRUE(outcome.signed_in);
  EXPECT_EQ(outcome.jar, "gatekeeperSession=s3ss10n");
  EXPECT_EQ(outcome.stored, std::nullopt);
  EXPECT_THAT(outcome.log,
              ::testing::Contains(::testing::StartsWith("WARN key sign-in for " + outcome.address +
                                                        ": session not persisted (Failed to save session: ")));
  EXPECT_THAT(outcome.log, ::testing::Contains(::testing::EndsWith(") — the proxy jar still carries it")));
}

TEST(SignChallenge, BothPkcs8VersionsOfAnEd25519KeySignAlike) {
  TestCert cert = make_cert({.key = KeyKind::ed25519});
  auto version_one = sign_challenge(cert.key_pem, CHALLENGE);
  auto version_two = sign_challenge(testing::ed25519_version_two(cert.key_pem), CHALLENGE);
  ASSERT_TRUE(version_one) << version_one.error();
  ASSERT_TRUE(version_two) << version_two.error();
  EXPECT_EQ(*version_one, *version_two);  // Ed25519 signatures are deterministic
  EXPECT_TRUE(signature_verifies(cert.cert_pem, CHALLENGE, *version_one));
  EXPECT_FALSE(signature_verifies(cert.cert_pem, CHALLENGE + "\n", *version_one));
}

// Signing leaves no copy of the key's bytes behind: its DER and its base64 text are wiped.
TEST(SignChallenge, LeavesNoCopyOfTheKeyBehind) {
  testing::LeftoverKeyFinder key;
  ASSERT_EQ(key.copies(), std::vector<std::string>{}) << "copies before the key was used";
  auto signature = sign_challenge(key.key_pem(), CHALLENGE);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(key.copies(), std::vector<std::string>{});
  EXPECT_TRUE(signature_verifies(key.cert_pem(), CHALLENGE, *signature));
}

TEST(SignChallenge, KeysItCannotUse) {
  struct Case {
    std::string key_pem;
    std::string error_prefix;
  };
  const Case cases[] = {
      {make_cert({.key = KeyKind::ecdsa_p256}).key_pem, "identity key unusable for signing: "},
      {"-----BEGIN PRIVATE KEY-----\nAAECAw==\n-----END PRIVATE KEY-----\n", "identity key unusable for signing: "},
      {"no key here", "no PEM block found"},
  };
  for (const auto& test : cases) {
    auto signature = sign_challenge(test.key_pem, CHALLENGE);
    ASSERT_FALSE(signature) << test.key_pem;
    EXPECT_THAT(signature.error(), StartsWith(test.error_prefix));
  }
}

}  // namespace
}  // namespace quillmore::view
