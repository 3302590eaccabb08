#include "shell-core/http/client.hpp"
#include "shell-core/http/cookie_jar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "support/certs.hpp"
#include "support/eventually.hpp"
#include "support/http_client_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scripted_tls_server.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::fetch;
using testing::Fetched;
using testing::Framing;
using ::testing::HasSubstr;
using testing::HttpClientTest;
using testing::make_cert;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::redirect;
using testing::Reply;
using testing::run;
using ::testing::StartsWith;

// Answers every request with "METHOD BODY".
Reply echo(const RecordedRequest& request) { return Reply{.body = request.method + " " + request.body}; }

// ---- requests and answers ----

TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersAndKeepsTheAnswersInOrder) {
  RecordingServer server([](const RecordedRequest& request) {
    if (request.method == "POST") return echo(request);
    return Reply{.headers = {{"Set-Cookie", "a=1"}, {"X-Two", "2"}, {"Set-Cookie", "b=2"}, {"X-Edge-AZ^_`|~az", "3"}},
                 .body = "hello"};
  });
  auto http = client();
  auto answer = get(http, {.url = server.url("/x?y=1"), .headers = {{"x-one", "1"}, {"accept", "text/plain"}}});
  ASSERT_FALSE(answer.error) << answer.error->message;
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(answer.final_url, server.url("/x?y=1"));
  EXPECT_EQ(answer.headers, (HeaderList{{"set-cookie", "a=1"},
                                        {"x-two", "2"},
                                        {"set-cookie", "b=2"},
                                        {"x-edge-az^_`|~az", "3"},
                                        {"content-length", "5"}}));

  auto posted = get(
      http, {.method = "POST", .url = server.url("/p"), .headers = {{"content-type", "text/plain"}}, .body = "data"});
  EXPECT_EQ(posted.body, "POST data");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(requests[0].target, "/x?y=1");
  EXPECT_EQ(requests[0].headers, (testing::Headers{{"host", host}, {"x-one", "1"}, {"accept", "text/plain"}}));
  EXPECT_EQ(requests[1].headers,
            (testing::Headers{{"host", host}, {"content-type", "text/plain"}, {"content-length", "4"}}));

  // A header that would split the request is refused before anything is sent.
  auto refused = get(http, {.url = server.url("/"), .headers = {{"x-bad", "1\r\nx-injected: 1"}}});
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(refused.error->message, HasSubstr("invalid HTTP header x-bad"));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The client remembers the last server it parsed; each URL to the same server must still be
// read as a whole.
TEST_F(HttpClientTest, EveryURLToTheSameServerIsReadWhole) {
  RecordingServer server([](const RecordedRequest&) { return Reply{.body = "ok"}; });
  auto http = client();
  struct Case {
    std::string after_origin;
    std::optional<std::string> target;  // none: refused as an invalid URL
  };
  const Case cases[] = {
      {"/a/b?c=1#part", "/a/b?c=1"},
      {"?q=1", "/?q=1"},
      {"", "/"},
      {"#part", "/"},
      {"//twice", "//twice"},
      {"/a%20b", "/a%20b"},
      {"/a b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/cut%2", std::nullopt},
      {"/a#b#c", std::nullopt},
      {"/a[b]", std::nullopt},
      {"/p!$&'()*+,;=:@~?x=/y?z#f/g?h", "/p!$&'()*+,;=:@~?x=/y?z"},
  };
  for (const auto& [after_origin, target] : cases) {
    ASSERT_FALSE(get(http, server.url("/warm")).error);
    auto answer = get(http, server.url("") + after_origin);
    if (!target) {
      ASSERT_TRUE(answer.error) << after_origin;
      EXPECT_THAT(answer.error->message, HasSubstr("invalid URL")) << after_origin;
      EXPECT_EQ(server.requests().back().target, "/warm") << after_origin;
      continue;
    }
    ASSERT_FALSE(answer.error) << after_origin << ": " << answer.error->message;
    EXPECT_EQ(server.requests().back().target, *target) << after_origin;
  }
}

TEST_F(HttpClientTest, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::string expected;
  };
  const std::string text = "the quick brown fox jumps over the lazy dog";
  const std::vector<Case> cases = {
      {"sized", "GET", {.body = text}, text},
      {"chunked in small pieces", "GET", {.body = text, .framing = Framing::chunked, .piece_size = 7}, text},
      {"until close", "GET", {.body = text, .framing = Framing::until_close, .piece_size = 5}, text},
      {"empty", "GET", {.body = ""}, ""},
      {"empty chunked", "GET", {.body = "", .framing = Framing::chunked}, ""},
      {"no content", "GET", {.status = 204}, ""},
      {"head of a sized answer", "HEAD", {.body = text}, ""},
      {"slow pieces", "GET", {.body = text, .piece_size = 10, .piece_delay = 20ms}, text},
  };
  for (std::size_t read_size : {std::size_t{3}, std::size_t{64 * 1024}}) {
    for (const auto& test : cases) {
      RecordingServer server([&](const RecordedRequest&) { return test.reply; });
      auto http = client();
      auto answer = get(http, {.method = test.method, .url = server.url("/")}, read_size);
      ASSERT_FALSE(answer.error) << test.name << ": " << answer.error->message;
      EXPECT_EQ(answer.body, test.expected) << test.name << " read_size=" << read_size;
      // The connection is still good for the next request, or a new one is made.
      auto again = get(http, {.method = test.method, .url = server.url("/")}, read_size);
      EXPECT_EQ(again.body, test.expected) << test.name << " again";
    }
  }
}

TEST_F(HttpClientTest, ReusesAConnectionOnlyWhenItsAnswerWasReadToTheEnd) {
  RecordingServer server([](const RecordedRequest& request) {
    if (request.target == "/big") return Reply{.generated_size = 4 << 20};
    if (request.target == "/close") return Reply{.body = "bye", .close_silently = true};
    return Reply{.body = "ok"};
  });
  auto http = client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(http, server.url("/small")).body, "ok");
  EXPECT_EQ(server.accepted(), 1u);

  // An answer dropped after its head takes its connection with it.
  run(io, [&]() -> asio::awaitable<void> {
    HttpRequest request{.url = server.url("/big")};
    auto sent = co_await http.send(std::move(request));
    EXPECT_TRUE(sent.has_value());
  });
  EXPECT_EQ(get(http, server.url("/small")).body, "ok");
  EXPECT_EQ(server.accepted(), 2u);

  // A server that closes an idle connection without saying so: the next request notices.
  EXPECT_EQ(get(http, server.url("/close")).body, "bye");
  EXPECT_EQ(get(http, server.url("/small")).body, "ok");
  EXPECT_EQ(server.accepted(), 3u);

  std::vector<std::size_t> connections;
  for (const auto& request : server.requests()) connections.push_back(request.connection);
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2, 3}));
}

// A body whose last bytes come with more after them (here in the same TLS record, read past
// by the TLS layer): those bytes would be read as the next answer, so the connection goes.
TEST_F(HttpClientTest, AConnectionWithBytesPastItsAnswerIsNotReused) {
  auto cert = testing::make_cert();
  std::atomic<int> sessions{0};
  testing::ScriptedTlsServer server(cert, [&sessions](testing::ScriptedTlsServer::Session& session) {
    if (++sessions > 1) {
      session.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    // The head alone first, so that the body is read straight from the connection.
    session.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    session.write("helloEXTRA");
    (void)session.read_some();  // the next request, had the connection been kept
  });
  auto tls = shell_core::pinned_tls_config(cert.fingerprint);
  ASSERT_TRUE(tls) << tls.error();
  auto http = client({.tls = *tls});
  EXPECT_EQ(get(http, fmt::format("https://127.0.0.1:{}/first", server.port())).body, "hello");
  EXPECT_EQ(get(http, fmt::format("https://127.0.0.1:{}/second", server.port())).body, "ok");
  EXPECT_EQ(sessions, 2);
}

TEST_F(HttpClientTest, RetriesOnANewConnectionOnlyWhenAPooledOneFailsBeforeAnswering) {
  // The server drops the second request on each connection unanswered, as a server does
  // that closes an idle connection just as a request arrives.
  std::atomic<int> seen_on_first{0};
  RecordingServer server([&](const RecordedRequest& request) {
    if (request.target == "/fresh-drop") return Reply{.drop = true};
    if (request.connection == 1 && ++seen_on_first == 2) return Reply{.drop = true};
    return echo(request);
  });
  auto http = client();
  EXPECT_EQ(get(http, {.method = "POST", .url = server.url("/"), .body = "one"}).body, "POST one");
  EXPECT_EQ(get(http, {.method = "POST", .url = server.url("/"), .body = "two"}).body, "POST two");
  EXPECT_EQ(server.accepted(), 2u);

  // A new connection that closes without answering is an error, not a retry.
  HttpClient fresh = client();
  auto dropped = get(fresh, server.url("/fresh-drop"));
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->message, "error sending request for url (" + server.url("/fresh-drop") +
                                        "): connection closed before message completed");
  EXPECT_FALSE(dropped.error->connect);
}

TEST_F(HttpClientTest, ClosesIdleConnectionsAfterTheIdleTimeout) {
  RecordingServer server([](const RecordedRequest&) { return Reply{.body = "ok"}; });
  auto http = client({.idle_timeout = 300ms});
  EXPECT_EQ(get(http, server.url("/")).body, "ok");
  EXPECT_EQ(server.closed_by_client(), 0u);
  // The idle timer runs on `io`: what has become ready there runs before each look.
  EXPECT_TRUE(testing::eventually(
      [&] {
        io.restart();
        io.poll();
        return server.closed_by_client() > 0;
      },
      2s))
      << "the idle connection was not closed";
  EXPECT_EQ(server.closed_by_client(), 1u);
  EXPECT_EQ(get(http, server.url("/")).body, "ok");
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(HttpClientTest, ManyRequestsAtOnceFromTwoThreads) {
  RecordingServer server([](const RecordedRequest& request) { return Reply{.body = request.target}; });
  auto http = client();
  constexpr int TASKS = 32, ROUNDS = 20;
  std::atomic<int> finished{0}, correct{0};
  for (int task = 0; task < TASKS; ++task) {
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          for (int round = 0; round < ROUNDS; ++round) {
            std::string path = "/" + std::to_string(task) + "/" + std::to_string(round);
            HttpRequest request{.url = server.url(path)};
            auto answer = co_await fetch(http, std::move(request));
            if (!answer.error && answer.body == path) ++correct;
          }
          if (++finished == TASKS) io.stop();
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(correct.load(), TASKS * ROUNDS);
  EXPECT_LE(server.accepted(), static_cast<std::size_t>(TASKS));
}

// ---- redirects ----

TEST_F(HttpClientTest, FollowsRedirectsAsCommonClientsDo) {
  RecordingServer server([](const RecordedRequest& request) {
    const std::string& target = request.target;
    if (target == "/see-other") return redirect(303, "/landing");
    if (target == "/moved") return redirect(301, "/landing");
    if (target == "/found") return redirect(302, "/landing");
    if (target == "/temporary") return redirect(307, "/landing");
    if (target == "/permanent") return redirect(308, "/landing");
    if (target == "/deep/a/b") return redirect(302, "../c?x=1");
    return echo(request);
  });
  struct Case {
    std::string method, path, expected_body, expected_final_path;
  };
  const std::vector<Case> cases = {
      {"POST", "/see-other", "GET ", "/landing"},
      {"PUT", "/see-other", "GET ", "/landing"},
      {"POST", "/moved", "GET ", "/landing"},
      {"POST", "/found", "GET ", "/landing"},
      {"PUT", "/found", "PUT payload", "/landing"},
      {"POST", "/temporary", "POST payload", "/landing"},
      {"POST", "/permanent", "POST payload", "/landing"},
      {"GET", "/deep/a/b", "GET ", "/deep/c?x=1"},
  };
  auto http = client();
  for (const auto& test : cases) {
    HttpRequest request{.method = test.method, .url = server.url(test.path)};
    if (test.method != "GET") {
      request.headers = {{"content-type", "text/plain"}};
      request.body = "payload";
    }
    auto answer = get(http, std::move(request));
    ASSERT_FALSE(answer.error) << test.path << ": " << answer.error->message;
    EXPECT_EQ(answer.status, 200u) << test.path;
    EXPECT_EQ(answer.body, test.expected_body) << test.method << " " << test.path;
    EXPECT_EQ(answer.final_url, server.url(test.expected_final_path)) << test.path;
    auto landing = server.requests().back();
    // A body dropped on the way takes its description with it.
    EXPECT_EQ(landing.header("content-type").has_value(), test.expected_body.ends_with("payload")) << test.path;
  }
}

TEST_F(HttpClientTest, GivesUpAfterTheRedirectLimit) {
  // /chain/N redirects to /chain/N-1; /chain/0 answers.
  RecordingServer server([](const RecordedRequest& request) {
    int left = std::stoi(request.target.substr(7));
    if (left == 0) return Reply{.body = "end"};
    return redirect(302, "/chain/" + std::to_string(left - 1));
  });
  auto http = client();
  auto ten = get(http, server.url("/chain/10"));
  EXPECT_EQ(ten.body, "end");
  EXPECT_EQ(ten.final_url, server.url("/chain/0"));

  auto eleven = get(http, server.url("/chain/11"));
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->message,
            "error following redirect for url (" + server.url("/chain/1") + "): too many redirects");

  // With no redirects allowed, the redirect itself is the answer.
  auto unfollowed = get(client({.max_redirects = 0}), server.url("/chain/3"));
  EXPECT_EQ(unfollowed.status, 302u);
  EXPECT_EQ(unfollowed.body, "moved");
  // A request may set its own limit in place of the client's.
  auto own_limit = get(http, HttpRequest{.url = server.url("/chain/3"), .max_redirects = 0});
  EXPECT_EQ(own_limit.status, 302u);
  EXPECT_EQ(own_limit.final_url, server.url("/chain/3"));
  EXPECT_EQ(get(client({.max_redirects = 0}), HttpRequest{.url = server.url("/chain/3"), .max_redirects = 3}).body,
            "end");
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  RecordingServer server([&](const RecordedRequest& request) {
    if (request.target == "/same-host") return redirect(307, "/landing");
    if (request.target == "/other-host") {
      return redirect(307, "http://localhost:" + request.header("host")->substr(10) + "/landing");
    }
    return Reply{.body = "landed"};
  });
  auto http = client();
  struct Case {
    std::string path;
    bool kept;
  };
  for (const auto& test : {Case{"/same-host", true}, Case{"/other-host", false}}) {
    auto answer = get(http, {.url = server.url(test.path),
                             .headers = {{"authorization", "Bearer t"}, {"cookie", "c=1"}, {"x-keep", "1"}}});
    EXPECT_EQ(answer.body, "landed") << test.path;
    auto landing = server.requests().back();
    EXPECT_EQ(landing.header("authorization").has_value(), test.kept) << test.path;
    EXPECT_EQ(landing.header("cookie").has_value(), test.kept) << test.path;
    EXPECT_EQ(landing.header("x-keep"), "1") << test.path;
  }
}

// ---- cookies ----

TEST_F(HttpClientTest, KeepsCookiesInTheJarOnEveryHop) {
  RecordingServer server([](const RecordedRequest& request) {
    if (request.target == "/set") {
      return Reply{.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "theme=dark"}}};
    }
    if (request.target == "/hop") {
      auto reply = redirect(302, "/landing");
      reply.headers.emplace_back("Set-Cookie", "hop=1; Path=/");
      return reply;
    }
    if (request.target == "/clear") return Reply{.headers = {{"Set-Cookie", "session=; Max-Age=0; Path=/"}}};
    return Reply{.body = "ok"};
  });
  auto jar = std::make_shared<CookieJar>();
  auto http = client({.jar = jar});
  get(http, server.url("/set"));
  EXPECT_EQ(jar->cookie_header(server.url("/")), "session=abc; theme=dark");

  // The caller's own cookie header: the jar's pairs win, the caller's other pairs stay.
  get(http, {.url = server.url("/landing"), .headers = {{"cookie", "theme=light; extra=1"}}});
  EXPECT_EQ(server.requests().back().header("cookie"), "session=abc; theme=dark; extra=1");

  // A cookie set by a redirect goes out on the very next hop.
  get(http, server.url("/hop"));
  EXPECT_EQ(server.requests().back().header("cookie"), "session=abc; theme=dark; hop=1");

  get(http, server.url("/clear"));
  EXPECT_EQ(jar->cookie_header(server.url("/")), "theme=dark; hop=1");

  // Without a jar, cookies are neither kept nor sent.
  auto plain = client();
  get(plain, server.url("/set"));
  get(plain, {.url = server.url("/landing"), .headers = {{"cookie", "mine=1"}}});
  EXPECT_EQ(server.requests().back().header("cookie"), "mine=1");
}

TEST(CookieJar, FollowsTheCookieRules) {
  CookieJar jar;
  EXPECT_TRUE(jar.set_cookie("https://127.0.0.1:4433/a/b", "secure=1; Secure; Path=/"));
  EXPECT_TRUE(jar.set_cookie("https://127.0.0.1:4433/a/b", "scoped=2"));  // default path /a
  EXPECT_FALSE(jar.set_cookie("http://127.0.0.1:4433/", "insecure=1; Secure"));
  EXPECT_FALSE(jar.set_cookie("https://www.example.com/", "other=1; Domain=example.org"));
  EXPECT_FALSE(jar.set_cookie("not a url", "x=1"));
  EXPECT_FALSE(jar.set_cookie("https://127.0.0.1:4433/", ""));
  struct Case {
    std::string url, expected;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:4433/a/c", "scoped=2; secure=1"},
      {"https://127.0.0.1:4433/other", "secure=1"},
      {"http://127.0.0.1:4433/a/c", "scoped=2"},  // Secure cookies only over https
      {"https://127.0.0.2/", ""},
  };
  for (const auto& test : cases) EXPECT_EQ(jar.cookie_header(test.url), test.expected) << test.url;
  EXPECT_TRUE(jar.set_cookie("https://127.0.0.1:4433/a/b", "scoped=; Max-Age=0"));
  EXPECT_EQ(jar.cookie_header("https://127.0.0.1:4433/a/c"), "secure=1");
}

// ---- failures ----

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectError) {
  std::uint16_t port;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto answer = get(client(), url);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->message, "error sending request for url (" + url + "): connect: Connection refused");
  EXPECT_TRUE(answer.error->connect);
  EXPECT_FALSE(answer.error->timeout);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    Reply reply;
    bool answered;  // the head arrives and reading the body fails
  };
  const std::vector<Case> cases = {
      {"no answer", {.stall_before_head = true}, false},
      {"body stalls", {.body = std::string(100, 'b'), .stall_after = 10}, true},
      {"body too slow", {.body = std::string(100, 'b'), .piece_size = 10, .piece_delay = 300ms}, true},
  };
  for (const auto& test : cases) {
    RecordingServer server([&](const RecordedRequest&) { return test.reply; });
    auto start = std::chrono::steady_clock::now();
    auto answer = get(client({.request_timeout = 1s}), server.url("/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.error) << test.name;
    EXPECT_TRUE(answer.error->timeout) << test.name;
    EXPECT_FALSE(answer.error->connect) << test.name;
    EXPECT_THAT(answer.error->message, HasSubstr("operation timed out")) << test.name;
    EXPECT_EQ(answer.status != 0, test.answered) << test.name;
    EXPECT_GE(took, 900ms) << test.name;
  }
}

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(HttpClientTest, AHugeBodyStreamsInBoundedMemory) {
  static constexpr std::uint64_t SIZE = 256ull << 20;
  RecordingServer server([](const RecordedRequest& request) {
    if (request.target == "/warm-up") return Reply{.body = "ok"};
    return Reply{.framing = Framing::chunked, .generated_size = SIZE};
  });
  auto http = client();
  get(http, server.url("/warm-up"));
  long before = peak_resident_kib();
  std::uint64_t received = 0;
  std::optional<HttpError> error;
  run(io, [&]() -> asio::awaitable<void> {
    HttpRequest request{.url = server.url("/huge")};
    auto sent = co_await http.send(std::move(request));
    if (!sent) {
      error = sent.error();
      co_return;
    }
    std::vector<char> piece(64 * 1024);
    for (;;) {
      auto read = co_await sent->read_some(piece);
      if (!read || *read == 0) {
        if (!read) error = read.error();
        break;
      }
      received += *read;
    }
  });
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(received, SIZE);
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace quillmore::shell_core
