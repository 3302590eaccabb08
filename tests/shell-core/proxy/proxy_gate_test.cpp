#include "shell-core/proxy/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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

#include <array>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "shell-core/base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proxy_fixture.hpp"
#include "support/throwaway_user.hpp"

namespace quillmore::shell_core {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;
using namespace testing::proxy_support;

TEST_F(ProxyTest, GateAdmitsOnlyThisProxyAndTheShellsOrigins) {
  auto port = start(counting_hooks());
  const std::string own = std::to_string(port);
  struct Case {
    std::string headers;
    unsigned status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + own + "\r\n", 200, "{"},
      {"Host: localhost:" + own + "\r\n", 200, "{"},
      {"Host:  localhost:" + own + " \r\n", 200, "{"},
      {"Host: 127.0.0.1\r\n", 403, "host header is not this proxy"},
      {"Host: LOCALHOST:" + own + "\r\n", 403, "host header is not this proxy"},
      {"Host: localhost.:" + own + "\r\n", 403, "host header is not this proxy"},
      {"Host: [::1]:" + own + "\r\n", 403, "host header is not this proxy"},
      {"", 403, "host header is not this proxy"},
      {"Host: evil.example\r\nOrigin: https://evil.example\r\n", 403, "host header is not this proxy"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://localhost:" + own + "\r\n", 200, "{"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://127.0.0.1:" + own + "\r\n", 200, "{"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: https://127.0.0.1:" + own + "\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: null\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://127.0.0.1:1\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: quillmore://localhost\r\n", 200, "{"},
      // Origins the window never uses on this system.
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://quillmore.localhost\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: https://quillmore.localhost\r\n", 403, "cross-origin request refused"},
      // The front-end development server is trusted only by development builds.
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://localhost:1420\r\n", 403, "cross-origin request refused"},
      // A second Host or Origin, whichever comes first: the upstream may read the other one.
      {"Host: 127.0.0.1:" + own + "\r\nHost: evil.example\r\n", 403, "host header is not this proxy"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://127.0.0.1:" + own + "\r\nOrigin: https://evil.example\r\n", 403,
       "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: quillmore://localhost\r\nOrigin: quillmore://localhost\r\n", 403,
       "cross-origin request refused"},
      // Bytes outside visible ASCII: an upstream may read such a value otherwise than the gate.
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://\xc3\xa9vil\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: quillmore://localhost\xff\r\n", 403, "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://127.0.0.1:" + own + "\x80\r\n", 403,
       "cross-origin request refused"},
      {"Host: 127.0.0.1:" + own + "\xc2\xa0\r\n", 403, "host header is not this proxy"},
      {"Host: \xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1:" + own + "\r\n", 403, "host header is not this proxy"},
      {"Host: 127.0.0.1:" + own + "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", 502,
       "websocket upgrade not supported"},
      {"Host: 127.0.0.1:" + own + "\r\nConnection: Upgrade\r\nUpgrade: websocket2\r\n", 200, "{"},
  };
  int hits = upstream_hits();
  int passed = 0;
  for (const auto& test : cases) {
    auto answer = send_raw(port, "GET /echo HTTP/1.1\r\n" + test.headers + "\r\n");
    EXPECT_EQ(answer.status, test.status) << test.headers;
    EXPECT_THAT(answer.body, ::testing::StartsWith(test.body_start)) << test.headers;
    if (test.status == 403) {
      EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    }
    passed += test.status == 200;
  }
  // Only what passed went upstream (the count itself is one more).
  EXPECT_EQ(upstream_hits(), hits + passed + 1);
  EXPECT_EQ(calls->expired + calls->cleared + calls->down + calls->sign_in, 0);
}

TEST_F(ProxyTest, OnlyRequestsCarryingTheProxysKeyGoUpstream) {
  auto port = start(counting_hooks());
  auto other = start(counting_hooks());
  const std::string own_cookie = KEY_COOKIES[port];
  const std::string key = own_cookie.substr(own_cookie.find('=') + 1);
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no cookie", get("/echo", port)},
      {"a wrong key", get("/echo", port, fmt::format("Cookie: quillmore_proxy_{}={}\r\n", port, std::string(64, '0')))},
      {"another proxy's cookie", get("/echo", port, fmt::format("Cookie: {}\r\n", KEY_COOKIES[other]))},
      {"the key under another proxy's name", get("/echo", port, fmt::format("Cookie: quillmore_proxy_1={}\r\n", key))},
      {"a key cut short", get("/echo", port, "Cookie: " + own_cookie.substr(0, own_cookie.size() - 1) + "\r\n")},
      {"a wrong key in the URL", get("/echo?__quillmore_key=" + std::string(64, 'a'), port)},
      {"the sign-out path", get("/__quillmore_logout", port)},
      {"a WebSocket upgrade", get("/ws", port, "Connection: Upgrade\r\nUpgrade: websocket\r\n")},
      {"a page load", get("/", port, PAGE_LOAD)},
  };
  int hits = upstream_hits();
  for (const auto& test : cases) {
    auto answer = send_raw(port, test.request, "127.0.0.1", Key::none);
    EXPECT_EQ(answer.status, 403) << test.name;
    EXPECT_EQ(answer.body, "missing or invalid proxy key") << test.name;
  }
  EXPECT_EQ(upstream_hits(), hits + 1) << "only the count itself reached the upstream";
  EXPECT_EQ(calls->expired + calls->cleared + calls->down + calls->sign_in, 0);
  // The cookie among others passes.
  EXPECT_EQ(
      send_raw(port, get("/echo", port, "Cookie: a=1; " + own_cookie + "; b=2\r\n"), "127.0.0.1", Key::none).status,
      200);
}

TEST_F(ProxyTest, TheKeyInTheUrlBecomesTheCookieAndLeavesTheAddress) {
  auto port = start(counting_hooks());
  const std::string& url = urls.back();
  const std::string key = url.substr(url.find("__quillmore_key=") + 16);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}/?__quillmore_key={}", port, key));
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/?__quillmore_key=" + key, "/"},
      {"/?__quillmore_key=" + key + "&console=http%3A%2F%2F127.0.0.1%3A9%2F%3Fa%3Db",
       "/?console=http%3A%2F%2F127.0.0.1%3A9%2F%3Fa%3Db"},
      {"/app/page?a=1&__quillmore_key=" + key + "&b=2", "/app/page?a=1&b=2"},
  };
  int hits = upstream_hits();
  for (const auto& test : cases) {
    auto answer = send_raw(port, get(test.target, port, PAGE_LOAD), "127.0.0.1", Key::none);
    EXPECT_EQ(answer.status, 303) << test.target;
    EXPECT_EQ(answer.header("Location"), test.location) << test.target;
    EXPECT_EQ(answer.header("Set-Cookie"),
              fmt::format("quillmore_proxy_{}={}; Path=/; HttpOnly; SameSite=Lax", port, key));
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(upstream_hits(), hits + 1) << "the entry itself never goes upstream";
  // The URL stays valid for the proxy's whole life, with or without the cookie.
  EXPECT_EQ(send_raw(port, get("/?__quillmore_key=" + key, port)).status, 303);
}

TEST_F(ProxyTest, ABrowserEntersThroughAPageThatGoesOnByItself) {
  auto port = start(counting_hooks());
  const std::string& url = urls.back();
  const std::string key = url.substr(url.find("__quillmore_key=") + 16);
  struct Case {
    std::string target;
    std::string script;  // what the page hands to location.replace
  };
  const std::vector<Case> cases = {
      {"/?__quillmore_key=" + key, "/"},
      {"/?__quillmore_key=" + key + "&console=http%3A%2F%2F127.0.0.1%3A9%2F%3Fa%3Db",
       "/?console=http%3A%2F%2F127.0.0.1%3A9%2F%3Fa%3Db"},
      // What a URL may hold besides that is escaped for the script.
      {"/it's/(here)?a=$1&__quillmore_key=" + key, R"(/it\x27s/\x28here\x29?a=\x241)"},
  };
  int hits = upstream_hits();
  // Whatever site the browser names: the framing boot page's is another one.
  for (std::string_view site : {"cross-site", "same-site", "same-origin", "none"}) {
    for (const auto& test : cases) {
      auto answer = send_raw(port, get(test.target, port, fmt::format("{}Sec-Fetch-Site: {}\r\n", PAGE_LOAD, site)),
                             "127.0.0.1", Key::none);
      EXPECT_EQ(answer.status, 200) << test.target;
      EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(answer.body, HasSubstr(fmt::format(R"(<script>location.replace("{}")</script>)", test.script)))
          << test.target;
      EXPECT_EQ(answer.body.find(key), std::string::npos) << "the page holds the key: " << answer.body;
      EXPECT_EQ(answer.header("Set-Cookie"),
                fmt::format("quillmore_proxy_{}={}; Path=/; HttpOnly; SameSite=Lax", port, key));
      EXPECT_EQ(answer.header("Cache-Control"), "no-store");
      EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(answer.header("Location"), "");
    }
  }
  EXPECT_EQ(upstream_hits(), hits + 1) << "the entry itself never goes upstream";
}

TEST_F(ProxyTest, TheKeyCookieLetsInOnlyRequestsOfTheProxysOwnPages) {
  auto port = start(counting_hooks());
  struct Case {
    std::string headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // No browser, or a page of this proxy's own origin.
      {"", 200},
      {"Sec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site:  same-origin \r\n", 200},
      // Another proxy's page (another port of 127.0.0.1), any other site, or the user's own
      // address bar: the window's cookie jar sends the cookie with all of them.
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: none\r\n", 403},
      {"Sec-Fetch-Site: Same-Origin\r\n", 403},
      {"Sec-Fetch-Site: \r\n", 403},
      {"Sec-Fetch-Site: same-origin\xc2\xa0\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", 403},
  };
  int hits = upstream_hits();
  int passed = 0;
  for (std::string_view path : {"/echo", "/__quillmore_logout"}) {
    for (const auto& test : cases) {
      auto answer = send_raw(port, get(path, port, test.headers));
      EXPECT_EQ(answer.status, test.status) << path << " " << test.headers;
      if (test.status == 403) {
        EXPECT_EQ(answer.body, "request from another origin's page refused") << test.headers;
      }
      passed += test.status == 200 && path == "/echo";
    }
  }
  EXPECT_EQ(upstream_hits(), hits + passed + 1);
  // Only the sign-out requests let in reached the hooks.
  EXPECT_EQ(calls->expired, 3);
  EXPECT_EQ(calls->cleared, 3);
}

TEST_F(ProxyTest, RequestTargetsOtherThanAPathAreRefused) {
  // A listener that must never see a connection: the target below names it.
  asio::io_context io;
  tcp::acceptor elsewhere(io, {asio::ip::make_address("127.0.0.1"), 0});
  elsewhere.non_blocking(true);
  auto elsewhere_port = elsewhere.local_endpoint().port();
  auto port = start(counting_hooks());
  struct Case {
    std::string target;
    unsigned status;
    std::string forwarded;  // the target the upstream saw
  };
  const std::vector<Case> cases = {
      {fmt::format("@127.0.0.1:{}/steal", elsewhere_port), 400, ""},
      {fmt::format("http://127.0.0.1:{}/echo/x", elsewhere_port), 400, ""},
      {"*", 400, ""},
      {"echo", 400, ""},
      {fmt::format("http://127.0.0.1:{}/echo/a?b=c", port), 200, "/echo/a?b=c"},
      {fmt::format("http://localhost:{}/echo?q", port), 200, "/echo?q"},
      {fmt::format("http://127.0.0.1:{}?only=query", port), 200, ""},
      {"//127.0.0.1:1/echo", 404, ""},
  };
  for (const auto& test : cases) {
    auto answer = send_raw(port, get(test.target, port));
    EXPECT_EQ(answer.status, test.status) << test.target;
    if (test.status == 400) {
      EXPECT_EQ(answer.body, "request target must be a path") << test.target;
    }
    if (!test.forwarded.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["target"], test.forwarded);
    }
  }
  tcp::socket stolen(io);
  boost::system::error_code nothing;
  elsewhere.accept(stolen, nothing);
  EXPECT_EQ(nothing, asio::error::would_block) << "a request went to another server";
}

// Everything the proxy sends on a connection that carried `raw`, and whether it closed the
// connection within `limit`.
struct Transcript {
  std::string bytes;
  bool closed = false;
};
Transcript exchange(std::uint16_t port, const std::string& raw, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket = connect_to(io, port);
  // The proxy may close while the request is still going out: its answer is read all the same.
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(raw), ignored);
  Transcript transcript;
  std::array<char, 4096> piece;
  std::function<void()> read_on = [&] {
    socket.async_read_some(asio::buffer(piece), [&](boost::system::error_code error, std::size_t got) {
      transcript.bytes.append(piece.data(), got);
      if (!error) return read_on();
      transcript.closed = error == asio::error::eof || error == asio::error::connection_reset;
    });
  };
  read_on();
  io.run_for(limit);
  return transcript;
}

TEST_F(ProxyTest, RequestsWhoseBodyCannotBeDelimitedAreAnsweredAndClosed) {
  auto port = start(counting_hooks());
  // Sent after each request's head and body: a request that reaches the upstream only if the
  // body before it was taken for less than it is.
  const std::string smuggled = with_key(port, get("/echo/smuggled", port));
  struct Case {
    std::string framing;  // header lines
    std::string body;
    unsigned status;  // 200: taken, with "hello" as its body
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 400,
       "Content-Length together with Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n", 400,
       "Content-Length together with Transfer-Encoding"},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", 400,
       "Content-Length together with Transfer-Encoding"},
      // More than the proxy reads with the head: the connection closes on bytes unread, and the
      // answer arrives all the same.
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", std::string(1 << 20, 'x'), 400,
       "Content-Length together with Transfer-Encoding"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400, "conflicting Content-Length values"},
      {"Content-Length: 6, 5\r\n", "hello!", 400, "conflicting Content-Length values"},
      {"Content-Length: five\r\n", "hello", 400, "invalid Content-Length"},
      {"Transfer-Encoding: xchunked\r\n", "", 400, "Transfer-Encoding does not end in chunked"},
      {"Transfer-Encoding: \r\n", "", 400, "Transfer-Encoding does not end in chunked"},
      {"Transfer-Encoding: chunked;x=1\r\n", "", 400, "Transfer-Encoding does not end in chunked"},
      {"Transfer-Encoding: chunked, identity\r\n", "", 400, "a transfer coding after chunked"},
      {"Transfer-Encoding: chunked, chunked\r\n", "", 400, "a transfer coding after chunked"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "", 400, "a transfer coding after chunked"},
      // Codings the proxy cannot undo: their bytes would reach the upstream without their name.
      {"Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 501, "transfer coding not supported"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 501,
       "transfer coding not supported"},
      // The same length twice is one length.
      {"Content-Length: 5, 5\r\n", "hello", 200, ""},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, ""},
      {"Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200, ""},
  };
  for (const auto& test : cases) {
    int hits = upstream_hits();
    // The taken ones close after their answer too, before the bytes after their body are read.
    std::string close = test.status == 200 ? "Connection: close\r\n" : "";
    auto raw = with_key(port, fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n{}{}", port,
                                          test.framing, close, test.body, smuggled));
    auto transcript = exchange(port, raw, std::chrono::seconds(5));
    EXPECT_TRUE(transcript.closed) << test.framing;
    EXPECT_EQ(transcript.bytes.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << transcript.bytes;
    if (test.status == 200) {
      EXPECT_THAT(transcript.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << test.framing;
      EXPECT_THAT(transcript.bytes, HasSubstr(R"("body":"hello")")) << test.framing;
      EXPECT_EQ(upstream_hits(), hits + 2) << test.framing;
      continue;
    }
    EXPECT_THAT(transcript.bytes, ::testing::StartsWith(fmt::format(
                                      "HTTP/1.1 {} {}\r\n", test.status,
                                      std::string_view(http::obsolete_reason(static_cast<http::status>(test.status))))))
        << test.framing;
    EXPECT_THAT(transcript.bytes, HasSubstr("\r\nConnection: close\r\n")) << test.framing;
    EXPECT_THAT(transcript.bytes, ::testing::EndsWith("\r\n\r\n" + test.reason)) << test.framing;
    EXPECT_EQ(upstream_hits(), hits + 1) << "a request went upstream: " << test.framing;
  }
}

TEST_F(ProxyTest, ASlowUpstreamFailsItsRequestWithoutBeingCalledDown) {
  // A proxy whose client allows a second, and one whose client waits as long as it takes.
  auto limited = start(counting_hooks(), "", HttpClientOptions{.request_timeout = std::chrono::seconds(1)});
  auto unlimited = start(counting_hooks(), "", HttpClientOptions{.request_timeout = std::nullopt});
  auto page = send_raw(limited, get("/slow/1500", limited, PAGE_LOAD));
  EXPECT_EQ(page.status, 502);
  EXPECT_THAT(page.body, HasSubstr("operation timed out"));
  auto script = send_raw(limited, get("/slow/1500", limited));
  EXPECT_EQ(script.status, 502);
  EXPECT_EQ(calls->down, 0) << "a slow answer is not a server that is down";
  auto waited = send_raw(unlimited, get("/slow/1500", unlimited));
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body, "slow");
}

TEST_F(ProxyTest, PagesThatTrickleOrIdleAreCutOffWithoutHoldingUpOthers) {
  using namespace std::chrono_literals;
  auto port = start(counting_hooks(), "", {}, ProxyLimits{.request_head = 600ms, .body_pause = 600ms});
  asio::io_context io;
  const std::string head = with_key(port, get("/echo", port));

  // One byte of the head every 100 ms: it never completes within the limit.
  tcp::socket trickle = connect_to(io, port);
  std::atomic<bool> cut{false};
  std::thread trickler([&] {
    for (char c : head) {
      boost::system::error_code error;
      asio::write(trickle, asio::buffer(&c, 1), error);
      if (error) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Others are served meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send_raw(port, get("/echo", port)).status, 200);

  // A connection that only idles, and one whose body stops half-way, are closed as well.
  tcp::socket idle = connect_to(io, port);
  tcp::socket pausing = connect_to(io, port);
  asio::write(
      pausing,
      asio::buffer(with_key(
          port, fmt::format("POST /count HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\nab", port))));
  auto pause_answer = read_answer(pausing);
  EXPECT_EQ(pause_answer.status, 502);
  EXPECT_THAT(pause_answer.body, HasSubstr("the page stopped sending its request body"));
  char byte;
  boost::system::error_code closed;
  idle.read_some(asio::buffer(&byte, 1), closed);
  EXPECT_EQ(closed, asio::error::eof);
  trickler.join();
  EXPECT_TRUE(cut) << "the trickling connection was never closed";
}

// A head that trickles in quickly, a few bytes at a time: the limit's cancel may land between two
// reads of the head reader, and must end the connection all the same.
TEST_F(ProxyTest, AHeadThatTricklesInQuicklyIsCutOffAtItsLimit) {
  using namespace std::chrono_literals;
  auto port = start(counting_hooks(), "", {}, ProxyLimits{.request_head = 50ms});
  asio::io_context io;
  const std::string head = with_key(port, get("/echo", port, "X-Pad: " + std::string(40000, 'a') + "\r\n"));
  int survived = 0;
  for (int round = 0; round < 20; ++round) {
    tcp::socket trickle = connect_to(io, port);
    bool cut = false;
    for (std::size_t sent = 0; sent < head.size() && !cut; sent += 4) {
      boost::system::error_code error;
      asio::write(trickle, asio::buffer(head.data() + sent, std::min<std::size_t>(4, head.size() - sent)), error);
      cut = static_cast<bool>(error);
      std::this_thread::sleep_for(20us);
    }
    survived += !cut;
  }
  EXPECT_EQ(survived, 0) << "connections whose head took longer than its limit were served";
}

TEST_F(ProxyTest, UploadsStreamThroughWithBoundedMemory) {
  // A gibibyte takes longer than a hand-off proxy's 30 seconds in a sanitizer build: no limit,
  // as for the companion.
  auto port = start(counting_hooks(), "", HttpClientOptions{.request_timeout = std::nullopt});
  long before = peak_resident_kib();
  constexpr std::uint64_t SIZE = 1ull << 30;
  asio::io_context io;
  tcp::socket socket = connect_to(io, port);
  // As curl sends large uploads: it waits for "100 Continue" first.
  asio::write(socket, asio::buffer(with_key(port, fmt::format("PUT /count HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                              "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                                              port, SIZE))));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> interim;
  http::read_header(socket, buffer, interim);
  EXPECT_EQ(interim.get().result_int(), 100u);
  std::vector<char> chunk(1 << 20, 'u');
  for (std::uint64_t sent = 0; sent < SIZE; sent += chunk.size()) asio::write(socket, asio::buffer(chunk));
  http::response_parser<http::string_body> parser;
  http::read(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get().body(), std::to_string(SIZE));
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "the proxy held the upload in memory";

  // A body of unknown length goes upstream in chunks.
  std::string chunked =
      with_key(port, fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                                 port));
  auto echoed = nlohmann::json::parse(send_raw(port, chunked, "127.0.0.1", Key::none).body);
  EXPECT_EQ(echoed["body"], "hello world");
  EXPECT_THAT(echoed["headers"].dump(), HasSubstr(R"(["transfer-encoding","chunked"])"));
}

TEST_F(ProxyTest, PeersFromOtherLoopbackAddressesAreNotServed) {
  // The socket table is consulted for 127.0.0.1 clients; another 127/8 address is closed on.
  auto port = start(counting_hooks());
  EXPECT_TRUE(send_raw(port, get("/echo", port), "127.0.0.2").closed_without_answer);
  EXPECT_EQ(send_raw(port, get("/echo", port)).status, 200);
}

TEST_F(ProxyTest, ClientsOfAnotherUserAreClosedOnWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user and connect as that user";
  testing::ThrowawayUser user(fmt::format("quillmore-proxy-test-{}", ::getpid()));
  if (!user.created()) GTEST_SKIP() << "useradd could not create the throw-away user";
  auto port = start(counting_hooks());
  std::string request = get("/echo", port);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(port);
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(0);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 5);  // closed (or reset) without a byte of answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(send_raw(port, get("/echo", port)).status, 200);
}

}  // namespace
}  // namespace quillmore::shell_core
