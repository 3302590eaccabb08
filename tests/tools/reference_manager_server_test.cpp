// The reference Manager server as a device meets it: started as a program, spoken to over
// pinned TLS with the application's own HTTP client, signed in with the desktop's own signer.

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "sessions.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel_client.hpp"
#include "support/eventually.hpp"
#include "support/manager_server_fixture.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using testing::header;
using testing::KeyKind;
using testing::make_cert;
using testing::ManagerServerTest;
using ::testing::Not;
using testing::run;
using testing::SESSION_COOKIE;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

const std::regex TOKEN("[A-Za-z0-9_-]{43}");
constexpr std::size_t MAX_ECHO_MESSAGE = 16 * 1024 * 1024;

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// ---- start, identity, first line ----

int key_kind_of(const std::filesystem::path& cert_file) {
  std::string pem = testing::read_file(cert_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int kind = cert ? EVP_PKEY_get_base_id(X509_get0_pubkey(cert)) : 0;
  X509_free(cert);
  return kind;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(ManagerServerTest, FirstLineNamesTheAddressAndTheCertificateItPresents) {
  std::string port_asked = std::to_string(free_port());
  struct Case {
    std::vector<std::string> options;
    int key_kind;
    std::string port;  // empty: any
  };
  const std::vector<Case> cases = {
      {{}, EVP_PKEY_ED25519, ""},
      {{"--key-type", "ecdsa-p256"}, EVP_PKEY_EC, ""},
      {{"--key-type", "rsa", "--port", port_asked}, EVP_PKEY_RSA, port_asked},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& test = cases[i];
    SCOPED_TRACE(::testing::PrintToString(test.options));
    auto folder = home.path() / fmt::format("server-{}", i);
    start(test.options, folder);
    if (!test.port.empty()) {
      EXPECT_EQ(std::to_string(port), test.port);
    }
    // A client pinned to the printed fingerprint gets through: that certificate is the one presented.
    EXPECT_EQ(request(client_as(nullptr), "GET", "/login").status, 200u);
    EXPECT_EQ(key_kind_of(folder / "server-cert.pem"), test.key_kind);
    EXPECT_EQ(std::filesystem::status(folder / "server-key.pem").permissions(), std::filesystem::perms(0600));

    // Started again, it keeps its identity whatever key type it is asked for.
    std::string first = fingerprint;
    start({"--key-type", test.key_kind == EVP_PKEY_ED25519 ? "rsa" : "ed25519"}, folder);
    EXPECT_EQ(fingerprint, first);
  }
}

TEST_F(ManagerServerTest, RefusesUnusableOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--data-dir"},
      {"--data-dir", data_dir().string(), "--port", "65536"},
      {"--data-dir", data_dir().string(), "--key-type", "dsa"},
      {"--data-dir", data_dir().string(), "--verbose", "yes"},
  };
  for (const auto& options : cases) {
    std::vector<std::string> argv{QUILLMORE_MANAGER_SERVER};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess process(argv);
    EXPECT_EQ(process.read_line(10s), std::nullopt) << ::testing::PrintToString(options);
    auto status = process.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2) << ::testing::PrintToString(options);
  }
}

TEST_F(ManagerServerTest, EndsCleanlyOnSigtermAndSigint) {
  auto identity = make_cert({.key = KeyKind::ed25519});
  for (int signal : {SIGTERM, SIGINT}) {
    start();
    // With a console open: its share of the log goes with it.
    std::string session = sign_in(client_as(&identity), identity);
    std::optional<testing::TestWebSocket> console;
    run(io, [&]() -> asio::awaitable<void> {
      auto opening = open_websocket("/console/ws", session, &identity);
      auto opened = co_await std::move(opening);
      if (!opened) throw std::runtime_error(fmt::format("console refused with {}", opened.error()));
      console.emplace(std::move(*opened));
    });
    ::kill(server->pid(), signal);
    auto status = server->wait(10s);
    ASSERT_TRUE(status) << "still running after signal " << signal;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "signal " << signal << ", status " << *status;
  }
}

// ---- sign-in ----

TEST_F(ManagerServerTest, SignInAcceptsEd25519AndRsaKeysWithOrWithoutTheTlsClientCertificate) {
  start();
  struct Case {
    KeyKind key;
    bool presented;  // the identity is the TLS client certificate too (no TLS front in between)
  };
  for (Case test : {Case{KeyKind::ed25519, true}, Case{KeyKind::rsa2048, true}, Case{KeyKind::ed25519, false},
                    Case{KeyKind::rsa2048, false}}) {
    SCOPED_TRACE(fmt::format("key {}, presented {}", static_cast<int>(test.key), test.presented));
    auto identity = make_cert({.key = test.key, .common_name = "quillmore-client"});
    auto http = client_as(test.presented ? &identity : nullptr);
    std::string challenge = new_challenge(http);
    EXPECT_TRUE(std::regex_match(challenge, TOKEN)) << challenge;
    auto answer = login(http, login_body(identity, challenge, identity));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"ok", true}}));
    std::string cookie = header(answer, "set-cookie").value_or("");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cookie, match, SESSION_COOKIE)) << cookie;

    auto status = request(http, "GET", "/api/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    auto body = nlohmann::json::parse(status.body);
    EXPECT_EQ(body.at("keyFingerprint"), identity.fingerprint);
    EXPECT_EQ(body.at("serverFingerprint"), fingerprint);
    EXPECT_EQ(body.at("clientCertFingerprint"),
              test.presented ? nlohmann::json(identity.fingerprint) : nlohmann::json(nullptr));

    auto attempt = records("sign-in").back();
    EXPECT_EQ(attempt.at("accepted"), true);
    EXPECT_EQ(attempt.at("fingerprint"), identity.fingerprint);
    auto connection = records("connection").back();
    EXPECT_EQ(connection.at("clientFingerprint"),
              test.presented ? nlohmann::json(identity.fingerprint) : nlohmann::json(nullptr));
    // Neither the session nor the challenge is written down.
    std::string written = testing::read_file(record_path());
    EXPECT_THAT(written, Not(HasSubstr(std::string(match[1]))));
    EXPECT_THAT(written, Not(HasSubstr(challenge)));
  }
}

TEST_F(ManagerServerTest, SignInRefusals) {
  start();
  auto identity = make_cert({.key = KeyKind::ed25519});
  auto other = make_cert({.key = KeyKind::rsa2048});
  auto ecdsa = make_cert({.key = KeyKind::ecdsa_p256});
  auto with_identity = client_as(&identity);
  auto bare = client_as(nullptr);
  auto with_member = [](std::string body, const char* name, nlohmann::json value) {
    auto parsed = nlohmann::json::parse(body);
    parsed[name] = std::move(value);
    return parsed.dump();
  };

  struct Case {
    std::string name;
    const shell_core::HttpClient* http;
    std::function<std::string()> body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key", &with_identity,
       [&] { return login_body(identity, new_challenge(with_identity), make_cert({.key = KeyKind::ed25519})); }, 401,
       "signature does not verify"},
      {"signature over another challenge", &with_identity,
       [&] {
         std::string body = login_body(identity, new_challenge(with_identity), identity);
         return with_member(body, "challenge", new_challenge(with_identity));
       },
       401, "signature does not verify"},
      {"challenge never issued", &with_identity, [&] { return login_body(identity, "made-up-challenge", identity); },
       401, "unknown or used challenge"},
      {"challenge used by an accepted sign-in", &with_identity,
       [&] {
         std::string body = login_body(identity, new_challenge(with_identity), identity);
         EXPECT_EQ(login(with_identity, body).status, 200u);
         return body;
       },
       401, "unknown or used challenge"},
      {"challenge of a refused attempt", &with_identity,
       [&] {
         std::string challenge = new_challenge(with_identity);
         EXPECT_EQ(login(with_identity, login_body(identity, challenge, other)).status, 401u);
         return login_body(identity, challenge, identity);
       },
       401, "unknown or used challenge"},
      {"certPem differs from the TLS client certificate", &with_identity,
       [&] { return login_body(other, new_challenge(with_identity), other); }, 401,
       "certPem is not the TLS client certificate"},
      {"ECDSA key", &bare,
       [&] {
         // The desktop's signer has no ECDSA: sign as a device holding such a key would.
         std::string body = login_body(identity, new_challenge(bare), identity);
         return with_member(body, "certPem", ecdsa.cert_pem);
       },
       401, "the certificate's key is neither Ed25519 nor RSA"},
      {"certPem not a certificate", &bare,
       [&] { return with_member(login_body(identity, new_challenge(bare), identity), "certPem", identity.key_pem); },
       401, "certPem is not a certificate"},
      {"signature not base64", &bare,
       [&] { return with_member(login_body(identity, new_challenge(bare), identity), "signature", "%%%%"); }, 401,
       "signature is not base64: invalid symbol 37 at offset 0"},
      {"not JSON", &bare, [] { return std::string("certPem=x"); }, 400, "the body is not a JSON object"},
      {"a member missing", &bare,
       [&] {
         return nlohmann::json{{"certPem", identity.cert_pem}, {"challenge", new_challenge(bare)}}.dump();
       },
       400, "\"certPem\", \"challenge\" and \"signature\" must be strings"},
      {"challenge not a string", &bare,
       [&] { return with_member(login_body(identity, new_challenge(bare), identity), "challenge", 42); }, 400,
       "\"certPem\", \"challenge\" and \"signature\" must be strings"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto answer = login(*test.http, test.body());
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"ok", false}, {"error", test.error}}));
    EXPECT_EQ(header(answer, "set-cookie"), std::nullopt);
    auto attempt = records("sign-in").back();
    EXPECT_EQ(attempt.at("accepted"), false);
    EXPECT_EQ(attempt.at("reason"), test.error);
  }
}

TEST(ManagerServerChallenges, EachChallengeServesOnceWithinItsLifetime) {
  ChallengeBook book;
  auto now = Clock::now();
  std::string first = book.issue(now);
  std::string second = book.issue(now);
  EXPECT_NE(first, second);
  EXPECT_EQ(book.take(first, now + ChallengeBook::LIFETIME - 1s), ChallengeBook::Taken::fresh);
  EXPECT_EQ(book.take(first, now), ChallengeBook::Taken::unknown);
  EXPECT_EQ(book.take(second, now + ChallengeBook::LIFETIME), ChallengeBook::Taken::expired);
  EXPECT_EQ(book.take(second, now), ChallengeBook::Taken::unknown);

  // Full, the book lets its oldest challenge go.
  std::vector<std::string> issued;
  for (std::size_t i = 0; i <= ChallengeBook::CAPACITY; ++i) issued.push_back(book.issue(now + i * 1ms));
  EXPECT_EQ(book.take(issued.front(), now), ChallengeBook::Taken::unknown);
  EXPECT_EQ(book.take(issued[1], now), ChallengeBook::Taken::fresh);
  EXPECT_EQ(book.take(issued.back(), now), ChallengeBook::Taken::fresh);
}

TEST(ManagerServerCookies, OnlyTheSessionPairCounts) {
  struct Case {
    std::vector<std::string_view> headers;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {{"gatekeeperSession=a"}, {"a"}},
      {{"x=1; gatekeeperSession = b ;y=2"}, {"b"}},
      {{"gatekeeperSession=c; gatekeeperSession=d", "gatekeeperSession=e"}, {"c", "d", "e"}},
      {{"gatekeeperSessionX=f; GatekeeperSession=g; gatekeeperSession=; gatekeeperSession"}, {}},
      {{}, {}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(session_cookies(test.headers), test.values) << ::testing::PrintToString(test.headers);
  }
}

// ---- the gate and the session ----

TEST_F(ManagerServerTest, LoginGateLetsOnlySessionsThrough) {
  start();
  auto identity = make_cert({.key = KeyKind::ed25519});
  auto signed_in = client_as(&identity);
  sign_in(signed_in, identity);
  auto bare = client_as(&identity);
  const shell_core::HeaderList page_load = {{"accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  const shell_core::HeaderList script = {{"accept", "application/json"}};
  const shell_core::HeaderList forged = {{"accept", "text/html"}, {"cookie", "gatekeeperSession=made-up"}};

  struct Case {
    const shell_core::HttpClient* http;
    std::string method, path;
    shell_core::HeaderList headers;
    unsigned status;
    std::string location, body_part;
  };
  const std::vector<Case> cases = {
      {&bare, "GET", "/", page_load, 302, "/login", ""},
      {&bare, "GET", "/some/page?x=1", page_load, 302, "/login", ""},
      {&bare, "GET", "/", forged, 302, "/login", ""},
      {&bare, "GET", "/api/status", script, 401, "", "sign-in required"},
      {&bare, "POST", "/", page_load, 401, "", "sign-in required"},
      {&bare, "GET", "/login", page_load, 200, "", "Sign-in required"},
      {&bare, "GET", "/vex1", script, 426, "", "this path takes a WebSocket"},
      {&signed_in, "GET", "/", page_load, 200, "", "/console/ws"},
      {&signed_in, "GET", "/api/status", script, 200, "", identity.fingerprint},
      {&signed_in, "GET", "/elsewhere", page_load, 404, "", "not found"},
      {&signed_in, "GET", "/vex1", script, 426, "", "this path takes a WebSocket"},
      {&signed_in, "GET", "/auth/key-login", script, 405, "", "use POST"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", test.http == &bare ? "without session" : "signed in", test.method, test.path));
    auto answer = request(*test.http, test.method, test.path, test.headers);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(header(answer, "location").value_or(""), test.location);
    EXPECT_THAT(answer.body, HasSubstr(test.body_part));
  }
}

TEST_F(ManagerServerTest, LogoutClearsTheCookieAndEndsTheSession) {
  start();
  auto identity = make_cert({.key = KeyKind::ed25519});
  auto http = client_as(&identity);
  std::string session = sign_in(http, identity);
  auto replay = client({.tls = tls_as(&identity)});  // no jar: the cookie goes as given
  const shell_core::HeaderList with_session = {{"cookie", "gatekeeperSession=" + session}};
  EXPECT_EQ(request(replay, "GET", "/api/status", with_session).status, 200u);

  auto answer = request(http, "POST", "/auth/logout");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(header(answer, "set-cookie"), "gatekeeperSession=; Path=/; Max-Age=0");
  EXPECT_EQ(request(http, "GET", "/api/status").status, 401u);
  // The server has forgotten the session too: the old cookie sent again opens nothing.
  EXPECT_EQ(request(replay, "GET", "/api/status", with_session).status, 401u);

  auto logouts = records("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].at("fingerprint"), identity.fingerprint);
}

// ---- WebSockets ----

TEST_F(ManagerServerTest, EchoWebSocketBehindTheSession) {
  start();
  auto identity = make_cert({.key = KeyKind::rsa2048});
  std::string session = sign_in(client_as(&identity), identity);
  const std::vector<std::string> refused_cookies = {"", "made-up"};
  const std::vector<std::pair<bool, std::string>> messages = {
      {true, "hello ✓"}, {false, random_bytes(3 * 1024 * 1024)}, {false, random_bytes(MAX_ECHO_MESSAGE)}};

  run(io, [&]() -> asio::awaitable<void> {
    for (const std::string& cookie : refused_cookies) {
      auto refusing = open_websocket("/ws/echo", cookie, &identity);
      auto refused = co_await std::move(refusing);
      if (refused) throw std::runtime_error("opened with the cookie \"" + cookie + "\"");
      EXPECT_EQ(refused.error(), 401u);
    }
    auto opening = open_websocket("/ws/echo", session, &identity);
    auto opened = co_await std::move(opening);
    if (!opened) throw std::runtime_error(fmt::format("echo refused with {}", opened.error()));
    auto& socket = *opened;
    socket.auto_fragment(false);
    for (const auto& [text, message] : messages) {
      socket.text(text);
      co_await socket.async_write(asio::buffer(message), asio::use_awaitable);
      beast::flat_buffer buffer;
      co_await socket.async_read(buffer, asio::use_awaitable);
      EXPECT_EQ(socket.got_text(), text);
      EXPECT_TRUE(beast::buffers_to_string(buffer.data()) == message) << "a message of " << message.size() << " bytes";
    }
    // One byte over the bound ends the WebSocket: the server fails it while the message is
    // still coming, so the write may fail too, and the close code may or may not arrive.
    socket.binary(true);
    std::string too_big(MAX_ECHO_MESSAGE + 1, 'x');
    co_await socket.async_write(asio::buffer(too_big), no_throw);
    beast::flat_buffer buffer;
    auto [read_error, read] = co_await socket.async_read(buffer, no_throw);
    EXPECT_TRUE(read_error) << "echoed " << read << " bytes";
  });

  ASSERT_TRUE(eventually([&] { return records("websocket").size() == 2; }, 10s));
  auto opened = records("websocket")[0];
  auto closed = records("websocket")[1];
  EXPECT_EQ(opened.at("path"), "/ws/echo");
  EXPECT_EQ(opened.at("event"), "opened");
  EXPECT_EQ(opened.at("fingerprint"), identity.fingerprint);
  EXPECT_EQ(closed.at("event"), "closed");
}

TEST_F(ManagerServerTest, ConsoleStreamsTheLogAndEchoesWhatItGets) {
  start();
  auto identity = make_cert({.key = KeyKind::ed25519});
  auto http = client_as(&identity);
  std::string session = sign_in(http, identity);

  std::vector<std::string> lines;
  run(io, [&]() -> asio::awaitable<void> {
    auto opening = open_websocket("/console/ws", session, &identity);
    auto opened = co_await std::move(opening);
    if (!opened) throw std::runtime_error(fmt::format("console refused with {}", opened.error()));
    auto& socket = *opened;
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, asio::use_awaitable);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "console of the server " + fingerprint);

    // A request made while the console is open shows in its log, before the echo asked after it.
    shell_core::HttpRequest status{.url = url("/api/status")};
    auto fetching = testing::fetch(http, std::move(status));
    EXPECT_EQ((co_await std::move(fetching)).status, 200u);
    socket.text(true);
    co_await socket.async_write(asio::buffer(std::string_view("ping ✓")), asio::use_awaitable);
    while (lines.size() < 50 && (lines.empty() || lines.back() != "echo: ping ✓")) {
      buffer.consume(buffer.size());
      co_await socket.async_read(buffer, asio::use_awaitable);
      EXPECT_TRUE(socket.got_text());
      lines.push_back(beast::buffers_to_string(buffer.data()));
    }
    co_await socket.async_close(websocket::close_code::normal, no_throw);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "echo: ping ✓");
  EXPECT_THAT(lines, Contains(HasSubstr("GET /api/status → 200 (key " + identity.fingerprint.substr(0, 12) + "…)")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr(session))));
  ASSERT_TRUE(eventually([&] { return records("websocket").size() == 2; }, 10s));
  EXPECT_EQ(records("websocket")[1].at("reason"), "closed by the client");
}

// ---- bounds ----

TEST_F(ManagerServerTest, OversizedOrMalformedRequestsAreRefused) {
  start();
  struct Case {
    std::string name, raw;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"body over 1 MiB", "POST /auth/key-login HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"target not a path", "GET https://elsewhere/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    unsigned status = 0;
    run(io, [&]() -> asio::awaitable<void> {
      auto connecting = shell_core::connect_tls("127.0.0.1", port, tls_as(nullptr), 10s);
      auto stream = co_await std::move(connecting);
      if (!stream) throw std::runtime_error(stream.error().message);
      co_await asio::async_write(*stream, asio::buffer(test.raw), asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      auto [error, read] = co_await http::async_read(*stream, buffer, response, no_throw);
      if (!error) status = response.result_int();
    });
    EXPECT_EQ(status, test.status);
  }
}

// The channel's idle limit counts silence, not age: frames of a stream, or the pongs to pings
// alone, keep a channel open past it.
TEST_F(ManagerServerTest, AChannelLivesPastItsIdleLimitWhileFramesOrPongsArrive) {
  start({"--channel-idle-limit", "0.6"});
  auto identity = make_cert({.key = KeyKind::ed25519});
  std::string session = sign_in(client_as(&identity), identity);
  std::string url = fmt::format("wss://127.0.0.1:{}/vex1", port);
  // The desktop's own pings, often; and none at all, with a stream's frames instead.
  const shell_core::ChannelTimings pinging{.ping_interval = 150ms, .pong_wait = 100ms};
  const shell_core::ChannelTimings silent{.ping_interval = 1h};

  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto connecting_pinging =
        shell_core::ChannelClient::connect_with_transport_pin(executor, {}, url, fingerprint, {}, pinging);
    auto kept_by_pings = co_await std::move(connecting_pinging);
    if (!kept_by_pings) throw std::runtime_error(kept_by_pings.error().message);
    auto connecting_silent =
        shell_core::ChannelClient::connect_with_transport_pin(executor, {}, url, fingerprint, {}, silent);
    auto kept_by_frames = co_await std::move(connecting_silent);
    if (!kept_by_frames) throw std::runtime_error(kept_by_frames.error().message);
    auto opening = kept_by_frames->open_websocket(
        "/ws/echo", {{"x-quillmore-client", "desktop"}, {"cookie", "gatekeeperSession=" + session}});
    auto stream = co_await std::move(opening);
    if (!stream) throw std::runtime_error(stream.error().message);

    // Three times the limit, a message every 100 ms.
    for (int i = 0; i < 18; ++i) {
      auto frame = stream->envelope("frame");
      frame.text = fmt::format("message {}", i);
      auto sending = stream->send_stream(frame);
      auto sent = co_await std::move(sending);
      if (!sent) throw std::runtime_error(fmt::format("message {}: {}", i, sent.error()));
      auto echo = co_await stream->receive();
      if (!echo || !std::holds_alternative<shell_core::TextFrame>(*echo)) {
        throw std::runtime_error(fmt::format("message {} came back as no text", i));
      }
      EXPECT_EQ(std::get<shell_core::TextFrame>(*echo).text, frame.text);
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(kept_by_pings->dead_reason(), std::nullopt);
    EXPECT_EQ(kept_by_frames->dead_reason(), std::nullopt);
  });
}

// A channel spoken by hand over a plain test WebSocket, so that the test decides when the client
// reads.
struct HandChannel {
  testing::TestWebSocket socket;
  std::optional<shell_core::Sealer> sealer{};
  std::optional<shell_core::Opener> opener{};

  asio::awaitable<void> write(const shell_core::StreamEnvelope& envelope) {
    std::string text = shell_core::write_envelope(envelope);
    auto sealed = sealer->seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    co_await socket.async_write(asio::buffer(*sealed), asio::use_awaitable);
  }

  asio::awaitable<shell_core::StreamEnvelope> read() {
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, asio::use_awaitable);
    auto plaintext = opener->open({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()});
    if (!plaintext) throw std::runtime_error(plaintext.error());
    auto envelope = shell_core::read_envelope({reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
    if (!envelope) throw std::runtime_error(envelope.error());
    co_return std::move(*envelope);
  }

  // The handshake without a client key, and the Ready record.
  asio::awaitable<void> open() {
    namespace core = shell_core;
    socket.binary(true);
    auto ephemeral = core::EphemeralKey::generate();
    core::Bytes client_ephemeral = ephemeral.public_key();
    std::string hello = nlohmann::json{{"v", 1}, {"ce", core::base64_encode(client_ephemeral)}}.dump();
    co_await socket.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, asio::use_awaitable);
    auto msg2 = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    auto server_ephemeral = core::base64_decode(msg2.at("se").get<std::string>()).value();
    auto cert = core::base64_decode(msg2.at("cert").get<std::string>()).value();
    auto shared = ephemeral.shared_secret(server_ephemeral).value();
    auto keys = core::derive_keys(shared, core::transcript_of(client_ephemeral, server_ephemeral, cert));
    co_await socket.async_write(asio::buffer(std::string("{}")), asio::use_awaitable);
    sealer.emplace(keys.client_to_server);
    opener.emplace(keys.server_to_client);
    buffer.consume(buffer.size());
    co_await socket.async_read(buffer, asio::use_awaitable);
    if (!opener->open({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()})) {
      throw std::runtime_error("the Ready record does not open");
    }
  }
};

// What the server sends on a channel takes turns among the streams: a small message's echo
// overtakes a bulk stream's backlog of 64 KiB echoes, built while the client read nothing. The
// bulk stream's echo waits while its queue is full (and the channel's reader while the echo has
// its bound unread) instead of dropping any: every message comes back whole and in order.
TEST_F(ManagerServerTest, StreamsOfAChannelTakeTurnsAndAFullQueueHoldsItsSourceBackWithoutLoss) {
  start();
  auto identity = make_cert({.key = KeyKind::ed25519});
  std::string session = sign_in(client_as(&identity), identity);
  constexpr std::size_t BULK = 48;  // 3 MiB, several times a stream's bounds
  // Made before, so that the client writes them faster than the server echoes them.
  std::vector<shell_core::StreamEnvelope> bulk;
  for (std::size_t i = 0; i < BULK; ++i) {
    std::string bytes = random_bytes(64 * 1024);
    bytes.replace(0, 8, fmt::format("{:08}", i));
    bulk.push_back(
        {.id = "bulk",
         .ws = "frame",
         .data = shell_core::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})});
  }
  std::vector<std::string> order;  // the stream of each echo, as the records came
  std::vector<std::string> bulk_echoes;

  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto opening = open_websocket("/vex1", "", nullptr);
    auto socket = co_await std::move(opening);
    if (!socket) throw std::runtime_error(fmt::format("channel refused: {}", socket.error()));
    HandChannel channel{std::move(*socket)};
    co_await channel.open();
    // Named first (g++ 12: see shell-core/base/runtime.hpp).
    std::map<std::string, std::string> headers;
    headers.emplace("cookie", "gatekeeperSession=" + session);
    for (std::string_view id : {std::string_view("bulk"), std::string_view("small")}) {
      shell_core::StreamEnvelope open{.id = std::string(id), .ws = "open", .path = "/ws/echo", .headers = headers};
      co_await channel.write(open);
      auto opened = co_await channel.read();
      if (opened.ws != "opened") throw std::runtime_error(fmt::format("stream {}: {}", id, opened.ws));
    }

    // Room for everything the client sends, sent at once, so that the server reads it as fast as
    // it takes it.
    auto& tcp = beast::get_lowest_layer(channel.socket).socket();
    tcp.set_option(asio::socket_base::send_buffer_size(4 << 20));
    tcp.set_option(asio::ip::tcp::no_delay(true));
    auto write_all = [&]() -> asio::awaitable<void> {
      // The small message in the middle of the bulk ones, when the server's queues are full.
      shell_core::StreamEnvelope small{.id = "small", .ws = "frame", .text = "small"};
      for (std::size_t i = 0; i < BULK; ++i) {
        if (i == BULK / 2) co_await channel.write(small);
        co_await channel.write(bulk[i]);
      }
    };
    auto read_all = [&]() -> asio::awaitable<void> {
      // The server queues what it cannot send; a slow build of it takes its time to get there.
      asio::steady_timer pause(executor, 1s);
      co_await pause.async_wait(asio::use_awaitable);
      while (order.size() < BULK + 1) {
        auto echo = co_await channel.read();
        if (echo.ws != "frame") throw std::runtime_error(fmt::format("stream {}: {}", echo.id, echo.ws));
        order.push_back(echo.id);
        // A client that reads slower than the server echoes, even a sanitized build of it: the
        // server's queues stay full.
        asio::steady_timer slow(executor, 15ms);
        co_await slow.async_wait(asio::use_awaitable);
        if (echo.id == "bulk") bulk_echoes.push_back(echo.data.value_or(""));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (write_all() && read_all());
  });

  // Sent after half the bulk messages, its echo overtook most of theirs: they waited in the
  // server's queues, not in the socket's buffer.
  auto small = std::ranges::find(order, "small");
  ASSERT_NE(small, order.end());
  EXPECT_LE(small - order.begin(), static_cast<std::ptrdiff_t>(BULK / 2 - 8));
  ASSERT_EQ(bulk_echoes.size(), BULK);
  for (std::size_t i = 0; i < BULK; ++i) EXPECT_EQ(bulk_echoes[i], bulk[i].data) << i;
}

}  // namespace
}  // namespace quillmore::manager_server
