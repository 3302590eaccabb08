#include "shell-core/proxy/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/throwaway_user.hpp"

namespace quillmore::shell_core {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;
using namespace testing::proxy_support;

TEST_F(ProxyTest, ForwardsTheRebuiltRequest) {
  ProxyHooks hooks = counting_hooks();
  hooks.bearer_token = "companion-secret";
  auto port = start(hooks);
  auto answer =
      send_raw(port, fmt::format("PROPFIND /echo/a?b=c HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Accept-Language: fr\r\nAccept-Language: de\r\n"
                                 "X-Quillmore-Client: forged\r\nKeep-Alive: timeout=5\r\n"
                                 "Cookie: theme=dark; quillmore_proxy_1=x; {}\r\nCookie: lang=en\r\n"
                                 "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nTE: trailers\r\nTrailer: x-sum\r\n"
                                 "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
                                 "Content-Length: 5\r\n\r\nhello",
                                 port, KEY_COOKIES[port]));
  ASSERT_EQ(answer.status, 200);
  auto echoed = nlohmann::json::parse(answer.body);
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(echoed["target"], "/echo/a?b=c");
  EXPECT_EQ(echoed["body"], "hello");
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& header : echoed["headers"]) {
    std::string name = header[0];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[name].push_back(header[1]);
  }
  // Repeated lines are one field (RFC 9110, 5.3), the proxy's own key cookies left out of Cookie.
  EXPECT_EQ(headers["accept-language"], std::vector<std::string>{"fr, de"});
  EXPECT_EQ(headers["x-quillmore-client"], std::vector<std::string>{std::string(DESKTOP_TOKEN)});
  EXPECT_EQ(headers["authorization"], std::vector<std::string>{"Bearer companion-secret"});
  EXPECT_EQ(headers["cookie"], std::vector<std::string>{"theme=dark; lang=en"});
  EXPECT_EQ(headers["host"], std::vector<std::string>{upstream_address});
  // Hop-by-hop headers, and those the page's Connection names, stay with the page's connection.
  for (std::string_view hop :
       {"keep-alive", "connection", "x-hop", "te", "trailer", "proxy-authorization", "proxy-connection"}) {
    EXPECT_EQ(headers.count(std::string(hop)), 0u) << hop;
  }

  // The page's own authorization is kept; methods the upstream knows pass as they are.
  answer = send_raw(
      port, fmt::format("DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Basic xyz\r\n\r\n", port));
  echoed = nlohmann::json::parse(answer.body);
  EXPECT_EQ(echoed["method"], "DELETE");
  EXPECT_THAT(echoed["headers"].dump(), HasSubstr(R"(["authorization","Basic xyz"])"));
  EXPECT_THAT(echoed["headers"].dump(), ::testing::Not(HasSubstr("Bearer")));
}

TEST_F(ProxyTest, PassesAnswersThroughWithRepeatedHeaders) {
  auto port = start(counting_hooks());
  auto answer = send_raw(port, get("/set-cookies", port));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "two cookies");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : answer.headers) {
    if (beast::iequals(name, "Set-Cookie")) cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(send_raw(port, get("/status/418", port)).status, 418);
  EXPECT_TRUE(send_raw(port, get("/chunked/100000", port)).body == upstream_bytes(100000));
  // An HTTP/1.0 page gets the body up to the connection's close instead of in chunks.
  auto old_client = send_raw(port, fmt::format("GET /chunked/3000 HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  EXPECT_TRUE(old_client.body == upstream_bytes(3000));
  EXPECT_EQ(old_client.header("Transfer-Encoding"), "");
}

// An answer's hop-by-hop headers, and those its Connection names, end at the proxy; the framing
// is the proxy's own, and repeated lines arrive as one field.
TEST_F(ProxyTest, AnswersLeaveTheirHopByHopHeadersBehind) {
  auto port = start(counting_hooks());
  auto answer = send_raw(port, get("/hop-by-hop", port));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(ascii_lower(name));
  EXPECT_EQ(names, (std::vector<std::string>{"x-kept", "vary", "content-length"}));
  EXPECT_EQ(answer.header("vary"), "accept, origin");
  EXPECT_EQ(answer.header("content-length"), "2");
}

TEST_F(ProxyTest, StreamsAGibibyteWithBoundedMemory) {
  auto port = start(counting_hooks());
  long before = peak_resident_kib();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(with_key(port, get("/bytes/1073741824", port))));
  std::vector<char> chunk(1 << 20);
  std::size_t received = 0;
  boost::system::error_code error;
  while (received < (1ull << 30)) {
    received += socket.read_some(asio::buffer(chunk), error);
    if (error) break;
  }
  EXPECT_GE(received, 1ull << 30);  // the head came first
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "the proxy held the answer in memory";
}

// Large bodies from a plain upstream move from socket to socket inside the kernel: they arrive
// whole and in order on a connection that goes on serving, and a body that the upstream cuts
// short, that stalls past the time limit, or that the page stops reading ends only its own
// connection.
TEST_F(ProxyTest, LargeBodiesArriveWholeOrEndTheirConnection) {
  auto port = start(counting_hooks(), "", HttpClientOptions{.request_timeout = std::chrono::seconds(2)});
  auto read_body = [](tcp::socket& socket, beast::flat_buffer& buffer) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code error;
    http::read(socket, buffer, parser, error);
    return error ? std::optional<std::string>{} : std::optional<std::string>(parser.get().body());
  };
  {
    asio::io_context io;
    tcp::socket socket = connect_to(io, port);
    beast::flat_buffer buffer;
    for (std::size_t size : {3'000'000u, 65'536u, 100'000u, 10u, 1'048'576u}) {
      asio::write(socket, asio::buffer(with_key(port, get(fmt::format("/bytes/{}", size), port))));
      auto body = read_body(socket, buffer);
      ASSERT_TRUE(body) << size;
      ASSERT_EQ(body->size(), size);
      EXPECT_TRUE(*body == upstream_bytes(size)) << "the " << size << "-byte body arrived changed";
    }
  }
  for (std::string_view path : {"/cut/2000000", "/stall-after/2000000"}) {
    asio::io_context io;
    tcp::socket socket = connect_to(io, port);
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(with_key(port, get(path, port))));
    beast::flat_buffer buffer;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_body(socket, buffer)) << path << ": a body cut short passed for whole";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << path;
  }
  // A page that goes away in the middle of a large body: the proxy goes on serving.
  for (bool reset : {false, true, false, true}) {
    asio::io_context io;
    tcp::socket socket = connect_to(io, port);
    asio::write(socket, asio::buffer(with_key(port, get("/bytes/100000000", port))));
    std::vector<char> some(256 * 1024);
    asio::read(socket, asio::buffer(some));
    if (reset) {
      ::linger drop{1, 0};  // as from a page that crashed
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    socket.close();
  }
  auto after = send_raw(port, get("/bytes/10", port));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), 10u);
}

TEST_F(ProxyTest, HeadIsNotHeldBackByABodyStillToCome) {
  auto port = start(counting_hooks());
  for (std::string_view path : {"/head-only-stall", "/stall"}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(with_key(port, get(path, port))));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    boost::system::error_code error;
    http::read_header(socket, buffer, parser, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
    EXPECT_EQ(parser.get().result_int(), 200u) << path;
  }
}

TEST_F(ProxyTest, UpstreamDownGetsTheConnectionLostPage) {
  auto port = start(counting_hooks(), "http://127.0.0.1:1");
  auto page = send_raw(port, get("/", port, PAGE_LOAD));
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("Connection lost"));
  EXPECT_THAT(page.body, HasSubstr("Connection refused"));

  auto script = send_raw(port, get("/api/x", port, "Accept: application/json\r\n"));
  EXPECT_EQ(script.status, 502);
  EXPECT_EQ(script.header("Content-Type"), "text/plain");
  EXPECT_THAT(script.body, ::testing::StartsWith("Proxy error: "));
  EXPECT_THAT(script.body, HasSubstr("Connection refused"));
  EXPECT_EQ(calls->down, 2);

  // The log line names the address without its query, which may hold a secret: the
  // companion's page is given the hand-off proxy's address, key and all.
  const std::string key(64, 'c');
  auto& log = testing::log_capture();
  log.clear();
  auto with_console =
      send_raw(port, get("/?console=http%3A%2F%2F127.0.0.1%3A9%2F%3F__quillmore_key%3D" + key, port, PAGE_LOAD));
  auto said = log.lines_of("quillmore_shell_core::proxy");
  EXPECT_EQ(with_console.status, 502);
  EXPECT_THAT(said, ::testing::Contains("WARN proxy: upstream request failed: error sending request for url "
                                        "(http://127.0.0.1:1/): connect: Connection refused"));
  EXPECT_THAT(::testing::PrintToString(log.lines()) + with_console.body, ::testing::Not(HasSubstr(key)));
}

TEST_F(ProxyTest, AnExchangeCutByTheUpstreamIsReportedDownOnlyWhenItTakesNoMoreConnections) {
  auto port = start(counting_hooks());
  // Alive: a connection closed without an answer is the failure of that request alone.
  auto cut = send_raw(port, get("/close", port, PAGE_LOAD));
  EXPECT_EQ(cut.status, 502);
  EXPECT_THAT(cut.body, HasSubstr("Connection lost"));

  // Gone, with a request in flight: no request after it needs to fail for the view to hear.
  Answer slow;
  std::thread waiting([&] { slow = send_raw(port, get("/slow/20000", port)); });
  EXPECT_TRUE(testing::eventually([&] { return upstream_hits() >= 2; }));  // "/close", then "/slow"
  ::kill(upstream.pid(), SIGKILL);
  waiting.join();
  EXPECT_EQ(slow.status, 502);
  EXPECT_THAT(slow.body, ::testing::StartsWith("Proxy error: "));
  EXPECT_TRUE(testing::eventually([&] { return calls->down > 0; }));
  // Time for a second report, were the first failure taken for one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls->down, 1);
}

// A large body that stalls past the time limit tells nothing of the upstream: no check of it
// starts, as for a stalled body read piece by piece. One cut short still starts the check, which
// finds the upstream gone. The upstream stops listening after the answer's head, so that a
// check, had one started, would report it down.
TEST_F(ProxyTest, ASplicedBodyThatStallsStartsNoCheckOfTheUpstream) {
  for (bool stall : {true, false}) {
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto upstream_port = listener.local_endpoint().port();
    std::thread server([&] {
      tcp::socket socket = listener.accept();
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n");
      // The head alone, with a length large enough to be spliced.
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")));
      listener.close();
      if (!stall) return;
      boost::system::error_code ended;
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ended);  // until the proxy gives up on the body
    });
    calls->down = 0;
    auto port = start(counting_hooks(), fmt::format("http://127.0.0.1:{}", upstream_port),
                      HttpClientOptions{.request_timeout = std::chrono::seconds(1)});
    auto answer = send_raw(port, get("/", port));
    server.join();
    EXPECT_EQ(answer.status, 0u) << "a body cut short passed for whole";
    if (stall) {
      // Time for a check to find the closed port, had one started.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(calls->down, 0) << "a stalled body was taken for an upstream gone";
    } else {
      EXPECT_TRUE(testing::eventually([&] { return calls->down > 0; }));
    }
  }
}

TEST(ConnectionLostPage, EscapesTheDetail) {
  auto page = connection_lost_page("a<b>&c");
  EXPECT_THAT(page, HasSubstr("a&lt;b&gt;&amp;c"));
  EXPECT_THAT(page, HasSubstr("The server can't be reached over this route right now."));
  EXPECT_THAT(page, HasSubstr("id=\"diag\""));
  EXPECT_THAT(page, HasSubstr("{source: 'quillmore-shell', type: 'copyDiagnostics'}"));
  EXPECT_THAT(page, HasSubstr("Copied — paste it into a message"));
}

TEST_F(ProxyTest, LoginGateSignsInOnceAndRepeats) {
  auto port = start(counting_hooks());
  auto answer = send_raw(port, get("/gate-once", port, PAGE_LOAD));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "welcome");
  EXPECT_EQ(calls->sign_in, 1);
  EXPECT_EQ(calls->expired, 0);

  // Still 401 after the sign-in: the session has ended.
  answer = send_raw(port, get("/status/401", port, PAGE_LOAD));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<html><body>Session expired. Returning to server list...</body></html>");
  EXPECT_EQ(calls->sign_in, 2);
  EXPECT_EQ(calls->expired, 1);
}

// A server that gates with a redirect to its login page signs in by itself all the same.
TEST_F(ProxyTest, LoginGateByRedirectSignsInOnceAndRepeats) {
  auto port = start(counting_hooks());
  auto answer = send_raw(port, get("/gate-redirect-once", port, PAGE_LOAD));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "welcome");
  EXPECT_EQ(calls->sign_in, 1);
  EXPECT_EQ(calls->expired, 0);
}

// The proxy follows no redirect: the page gets it with its Location and cookies, and follows it
// itself. A Location at the upstream's own address names the proxy instead, as the page named it.
TEST_F(ProxyTest, RedirectsReachThePageWithTheirLocationAndCookies) {
  auto port = start(counting_hooks());
  std::string own = fmt::format("http://127.0.0.1:{}", port);
  struct Case {
    std::string request;
    unsigned status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {get("/redirect?to=/echo/next", port), 302, "/echo/next"},
      {fmt::format("POST /redirect/303?to=/echo/done HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 4\r\n\r\nform",
                   port),
       303, "/echo/done"},
      {get("/redirect/307?to=http://" + upstream_address + "/echo?x=1", port), 307, own + "/echo?x=1"},
      {get("/redirect/301?to=HTTP://" + upstream_address, port), 301, own},
      {fmt::format("GET /redirect/308?to=http://{}/a HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", upstream_address, port),
       308, fmt::format("http://localhost:{}/a", port)},
      // Another server, or another port of the same host, stays where it is.
      {get("/redirect?to=https://elsewhere.example/x", port), 302, "https://elsewhere.example/x"},
      {get("/redirect?to=http://" + upstream_address + "0/x", port), 302, "http://" + upstream_address + "0/x"},
      {get("/redirect?to=https://" + upstream_address + "/x", port), 302, "https://" + upstream_address + "/x"},
  };
  for (const auto& test : cases) {
    int hits = upstream_hits();
    auto answer = send_raw(port, test.request);
    EXPECT_EQ(answer.status, test.status) << test.request;
    EXPECT_EQ(answer.header("Location"), test.location) << test.request;
    EXPECT_EQ(answer.header("Set-Cookie"), "moved=yes; Path=/") << test.request;
    // The hits query itself, and the request: the redirect went no further.
    EXPECT_EQ(upstream_hits(), hits + 2) << test.request;
  }
  EXPECT_EQ(calls->sign_in, 0);
}

TEST(Redirects, ALocationAtTheUpstreamMovesToTheProxy) {
  const std::string own = "127.0.0.1:4000";
  struct Case {
    std::string_view location, base, expected;
  };
  for (auto [location, base, expected] : {
           Case{"https://server.example:8443/console?a=b", "https://server.example:8443",
                "http://127.0.0.1:4000/console?a=b"},
           Case{"https://SERVER.example:8443#top", "https://server.example:8443", "http://127.0.0.1:4000#top"},
           Case{" https://server.example:8443/x ", "https://server.example:8443", "http://127.0.0.1:4000/x"},
           Case{"https://server.example:84430/x", "https://server.example:8443", "https://server.example:84430/x"},
           Case{"https://server.example:8443.evil/x", "https://server.example:8443",
                "https://server.example:8443.evil/x"},
           Case{"https://server.example:8443@evil/x", "https://server.example:8443",
                "https://server.example:8443@evil/x"},
           Case{"http://server.example:8443/x", "https://server.example:8443", "http://server.example:8443/x"},
           Case{"/relative", "https://server.example:8443", "/relative"},
           Case{"//server.example:8443/x", "https://server.example:8443", "//server.example:8443/x"},
       }) {
    EXPECT_EQ(page_location(location, base, own), expected) << location;
  }
}

TEST_F(ProxyTest, LoginGateCases) {
  auto port = start(counting_hooks(/*sign_in_succeeds=*/false));
  struct Case {
    std::string request;
    int sign_ins;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // A redirect to the login page is the gate, and reaches the page as it came.
      {get("/redirect?to=/login", port, PAGE_LOAD), 1, 302},
      {get("/redirect/303?to=/login/?next=%2F", port, PAGE_LOAD), 1, 303},
      {get("/redirect?to=login", port, PAGE_LOAD), 1, 302},  // relative to /redirect
      {get("/redirect?to=/app/login", port, PAGE_LOAD), 0, 302},
      {get("/login/", port, PAGE_LOAD), 1, 200},
      {get("/login//", port, PAGE_LOAD), 1, 200},
      {get("/login.html", port, PAGE_LOAD), 0, 200},
      {get("/redirect?to=/login.html", port, PAGE_LOAD), 0, 302},
      // Scripts get the 401 itself, with no sign-in and no hook.
      {get("/status/401", port, "Accept: application/json\r\n"), 0, 401},
      {fmt::format("POST /status/401 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: 0\r\n\r\n", port, PAGE_LOAD),
       0, 401},
  };
  for (const auto& test : cases) {
    int before = calls->sign_in;
    auto answer = send_raw(port, test.request);
    EXPECT_EQ(calls->sign_in - before, test.sign_ins) << test.request;
    EXPECT_EQ(answer.status, test.status) << test.request;
  }
  EXPECT_EQ(calls->expired, 0);
}

TEST_F(ProxyTest, SessionClearedByTheServer) {
  auto port = start(counting_hooks());
  for (std::string_view kind : {"max-age", "expires"}) {
    auto answer = send_raw(port, get(fmt::format("/clear/{}", kind), port));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "signed out");
    EXPECT_THAT(answer.header("Set-Cookie"), HasSubstr("gatekeeperSession=;"));
  }
  EXPECT_EQ(calls->cleared, 2);
  EXPECT_EQ(calls->expired, 2);
  send_raw(port, get("/clear/other", port));
  EXPECT_EQ(calls->cleared, 2);
}

TEST_F(ProxyTest, SignOutPathStaysLocal) {
  auto port = start(counting_hooks());
  auto hits_before = send_raw(port, get("/hits", port)).body;
  auto answer = send_raw(port, get("/__quillmore_logout", port));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(calls->cleared, 1);
  EXPECT_EQ(calls->expired, 1);
  EXPECT_EQ(send_raw(port, get("/hits", port)).body, std::to_string(std::stoi(hits_before) + 1));
  // With a query it is an ordinary path of the upstream.
  EXPECT_EQ(send_raw(port, get("/__quillmore_logout?now", port)).status, 404);
}

TEST_F(ProxyTest, InstancesAreIndependent) {
  auto first = start(counting_hooks());
  auto second = start(counting_hooks());
  EXPECT_NE(first, second);
  handles.front().abort();
  // The listener closes on the runtime, a moment after the abort.
  EXPECT_TRUE(testing::eventually([&] {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect({asio::ip::make_address("127.0.0.1"), first}, refused);
    return static_cast<bool>(refused);
  })) << "the aborted proxy still accepts connections";
  EXPECT_EQ(send_raw(second, get("/echo", second)).status, 200);
}

TEST(SessionChecks, Tables) {
  EXPECT_TRUE(is_page_navigation("GET", "text/html"));
  EXPECT_FALSE(is_page_navigation("POST", "text/html"));
  EXPECT_FALSE(is_page_navigation("GET", "application/json"));
  struct Gate {
    unsigned status;
    std::string_view path;
    std::optional<std::string_view> location;
    bool gate;
  };
  for (auto [status, path, location, gate] : {
           Gate{401, "/anything", std::nullopt, true}, Gate{200, "/login", std::nullopt, true},
           Gate{200, "/login///", std::nullopt, true}, Gate{200, "/login.html", std::nullopt, false},
           Gate{200, "/", std::nullopt, false}, Gate{200, "/app/login", std::nullopt, false},
           Gate{302, "/login", std::nullopt, false},  // a redirect without a Location
           Gate{302, "/app", "/login", true}, Gate{303, "/app", "/login/?next=%2Fapp", true},
           Gate{307, "/app/page", "../login", true}, Gate{301, "/app", "https://server.example:8443/login", true},
           Gate{308, "/app", "/login.html", false}, Gate{302, "/app/page", "login", false},  // that is /app/login
           Gate{304, "/app", "/login", false},
           Gate{200, "/app", "/login", false},  // a Location counts only on a redirect
       }) {
    std::string url = fmt::format("https://server.example:8443{}", path);
    EXPECT_EQ(is_login_gate(status, url, location), gate) << status << " " << path << " " << location.value_or("");
  }
  struct Cleared {
    HeaderList headers;
    bool cleared;
  };
  const std::vector<Cleared> cleared = {
      {{{"set-cookie", "gatekeeperSession=; Max-Age=0"}}, true},
      {{{"Set-Cookie", "gatekeeperSession=x; expires=Thu, 01 Jan 1970 00:00:00 GMT"}}, true},
      {{{"set-cookie", "a=1"}, {"set-cookie", "gatekeeperSession=; MAX-AGE=0"}}, true},
      {{{"set-cookie", "gatekeeperSession=abc; Max-Age=3600"}}, false},
      {{{"set-cookie", "other=; Max-Age=0"}}, false},
      {{{"x-note", "gatekeeperSession=; Max-Age=0"}}, false},
      {{{"set-cookie", "gatekeeperSession=\x01; Max-Age=0"}}, false},
      {{{"set-cookie", " gatekeeperSession = ; Path=/; max-age = 0"}}, true},
      {{{"set-cookie", "gatekeeperSession=; Max-Age=-1"}}, true},
      // Only the cookie of that very name, and only an attribute, ends the session.
      {{{"set-cookie", "xgatekeeperSession=; Max-Age=0"}}, false},
      {{{"set-cookie", "GatekeeperSession=; Max-Age=0"}}, false},
      {{{"set-cookie", "theme=gatekeeperSession; Max-Age=0"}}, false},
      {{{"set-cookie", "gatekeeperSession=max-age=0"}}, false},
      {{{"set-cookie", "gatekeeperSession=abc; Comment=max-age=0"}}, false},
      {{{"set-cookie", "gatekeeperSession=abc; Max-Age=05"}}, false},
      {{{"set-cookie", "gatekeeperSession=abc; Max-Age=0x1"}}, false},
      {{{"set-cookie", "gatekeeperSession=abc; Path=/expires=thu, 01 jan 1970"}}, false},
  };
  for (const auto& test : cleared) {
    EXPECT_EQ(is_session_cleared(test.headers), test.cleared) << test.headers.front().second;
  }
}

}  // namespace
}  // namespace quillmore::shell_core
