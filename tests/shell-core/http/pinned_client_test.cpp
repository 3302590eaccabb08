#include "shell-core/http/pinned_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/http_client_fixture.hpp"
#include "support/http_server.hpp"

namespace quillmore::shell_core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpClientTest;
using testing::make_cert;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::Reply;

// ---- the client of one remote server ----

TEST_F(HttpClientTest, PinnedClientTrustsExactlyItsPinAndPresentsTheIdentity) {
  auto server_cert = make_cert({.common_name = "elsewhere.example"});
  auto identity = make_cert({.common_name = "quillmore-client"});
  RecordingServer server([](const RecordedRequest&) { return Reply{.body = "pinned"}; },
                         {.tls = server_cert, .request_client_cert = true});
  std::string host = "127.0.0.1:" + std::to_string(server.port());

  auto with_identity = create_pinned_client_with_identity(
      io.get_executor(), host, std::nullopt, server_cert.fingerprint, std::pair{identity.cert_pem, identity.key_pem});
  ASSERT_TRUE(with_identity) << with_identity.error();
  EXPECT_EQ(get(with_identity->first, server.url("/")).body, "pinned");
  EXPECT_EQ(server.requests().back().client_fingerprint, identity.fingerprint);

  auto without = create_pinned_client(io.get_executor(), host, std::nullopt, server_cert.fingerprint);
  ASSERT_TRUE(without);
  EXPECT_EQ(get(without->first, server.url("/")).body, "pinned");
  EXPECT_EQ(server.requests().back().client_fingerprint, "");

  auto other = make_cert();
  auto wrong = create_pinned_client(io.get_executor(), host, std::nullopt, other.fingerprint);
  ASSERT_TRUE(wrong);
  auto refused = get(wrong->first, server.url("/"));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->connect);
  EXPECT_EQ(refused.error->message, "error sending request for url (" + server.url("/") +
                                        "): connect: certificate fingerprint mismatch (pinned " + other.fingerprint +
                                        ", presented " + server_cert.fingerprint + ")");
}

TEST_F(HttpClientTest, WithoutAPinTheServerMustCarryAPublicCertificate) {
  auto server_cert = make_cert();
  RecordingServer server([](const RecordedRequest&) { return Reply{}; }, {.tls = server_cert});
  std::string host = "localhost:" + std::to_string(server.port());
  auto identity = make_cert();
  // A usable identity, a broken one (left out without a word), none.
  for (const auto& given : std::vector<std::optional<std::pair<std::string, std::string>>>{
           std::pair{identity.cert_pem, identity.key_pem}, std::pair{identity.cert_pem, std::string("no key")},
           std::nullopt}) {
    auto built = create_pinned_client_with_identity(io.get_executor(), host, std::nullopt, std::nullopt, given);
    ASSERT_TRUE(built) << built.error();
    auto answer = get(built->first, "https://" + host + "/");
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->connect);
    EXPECT_THAT(answer.error->message, HasSubstr("certificate verify failed"));
  }
}

TEST_F(HttpClientTest, PinnedClientBuildFailures) {
  auto cert = make_cert();
  struct Case {
    std::string host;
    std::optional<std::string> cookie, fingerprint;
    std::optional<std::pair<std::string, std::string>> identity;
    std::optional<std::string> error;  // none: builds
  };
  const std::vector<Case> cases = {
      {"bad host:1", "s=1", std::nullopt, std::nullopt, "Invalid URL: leftover"},
      {"bad host:1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "s=1", std::nullopt, std::nullopt, "Invalid URL: empty host"},
      {"example.com:99999", "s=1", std::nullopt, std::nullopt, "Invalid URL: invalid port number"},
      {"example.com", "s=1", "abc", std::nullopt, "fingerprint must be 64 hex chars, got 3"},
      {"example.com", std::nullopt, std::string(63, 'a'), std::nullopt, "fingerprint must be 64 hex chars, got 63"},
      {"example.com", std::nullopt, cert.fingerprint, std::pair{cert.cert_pem, std::string("none")},
       "no PEM block found"},
      {"example.com", std::nullopt, cert.fingerprint, std::pair{cert.cert_pem, cert.key_pem}, std::nullopt},
  };
  for (const auto& test : cases) {
    auto built =
        create_pinned_client_with_identity(io.get_executor(), test.host, test.cookie, test.fingerprint, test.identity);
    if (test.error) {
      ASSERT_FALSE(built) << test.host;
      EXPECT_EQ(built.error(), *test.error) << test.host;
    } else {
      EXPECT_TRUE(built) << test.host << ": " << built.error();
    }
  }
}

TEST_F(HttpClientTest, StoredSessionCookieGoesWhereItsPathSays) {
  auto cert = make_cert();
  RecordingServer server([](const RecordedRequest&) { return Reply{}; }, {.tls = cert});
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string cookie, path;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"gatekeeperSession=s1", "/", "gatekeeperSession=s1"},
      {"gatekeeperSession=s1", "/deep/page?x=1", "gatekeeperSession=s1"},
      {"gatekeeperSession=s2; Path=/api", "/api/items", "gatekeeperSession=s2"},
      {"gatekeeperSession=s2; Path=/api", "/other", std::nullopt},
  };
  for (const auto& test : cases) {
    auto built = create_pinned_client(io.get_executor(), host, test.cookie, cert.fingerprint);
    ASSERT_TRUE(built) << built.error();
    auto answer = get(built->first, server.url(test.path));
    ASSERT_FALSE(answer.error) << answer.error->message;
    EXPECT_EQ(server.requests().back().header("cookie"), test.sent) << test.cookie << " on " << test.path;
  }
}

}  // namespace
}  // namespace quillmore::shell_core
