#include "shell-core/proxy.hpp"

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

#include <fstream>
#include <nlohmann/json.hpp>

#include "shell-core/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/throwaway_user.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::ChildProcess;
using ::testing::HasSubstr;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool closed_without_answer = false;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return "";
  }
};

// The key cookie of each proxy the tests started, by port: a window would hold it after loading
// the proxy's URL.
std::map<std::uint16_t, std::string> KEY_COOKIES;

// The request with the proxy's key cookie in a header line of its own, after the request line.
std::string with_key(std::uint16_t port, std::string raw) {
  auto cookie = KEY_COOKIES.find(port);
  if (cookie != KEY_COOKIES.end()) raw.insert(raw.find("\r\n") + 2, fmt::format("Cookie: {}\r\n", cookie->second));
  return raw;
}

Answer read_answer(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  http::read(socket, buffer, parser, error);
  Answer answer;
  if (error) {
    answer.closed_without_answer = buffer.size() == 0;
    return answer;
  }
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers.emplace_back(field.name_string(), field.value());
  return answer;
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port, std::string_view from = "127.0.0.1") {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Sends raw request bytes on a new connection and reads one answer. Unless told otherwise the
// request carries the proxy's key cookie.
enum class Key { cookie, none };
Answer send_raw(std::uint16_t port, const std::string& raw, std::string_view from = "127.0.0.1",
                Key key = Key::cookie) {
  asio::io_context io;
  tcp::socket socket = connect_to(io, port, from);
  asio::write(socket, asio::buffer(key == Key::cookie ? with_key(port, raw) : raw));
  return read_answer(socket);
}

struct Calls {
  std::atomic<int> expired{0}, cleared{0}, down{0}, sign_in{0};
};

class ProxyTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
  ChildProcess upstream{{testing::built_program("quillmore-test-upstream")}};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::string upstream_address;

  void SetUp() override {
    auto line = upstream.read_line();
    ASSERT_TRUE(line && line->starts_with("listening ")) << line.value_or("(nothing)");
    upstream_address = "127.0.0.1:" + line->substr(10);
  }

  ProxyHooks counting_hooks(bool sign_in_succeeds = true) {
    ProxyHooks hooks;
    auto seen = calls;
    hooks.on_session_expired = [seen] { ++seen->expired; };
    hooks.on_session_cleared = [seen] { ++seen->cleared; };
    hooks.on_upstream_down = [seen] { ++seen->down; };
    hooks.key_sign_in = [seen, sign_in_succeeds]() -> asio::awaitable<bool> {
      ++seen->sign_in;
      co_return sign_in_succeeds;
    };
    return hooks;
  }

  // Starts a proxy in front of `target` (the test upstream unless given) and answers its port.
  std::uint16_t start(ProxyHooks hooks, std::string target = "", HttpClientOptions options = {},
                      ProxyLimits limits = {}) {
    HttpClient client(runtime.executor(), std::move(options));
    auto started = start_reverse_proxy(runtime, target.empty() ? "http://" + upstream_address : target,
                                       std::move(hooks), client, limits);
    EXPECT_TRUE(started.has_value());
    handles.push_back(started->abort_handle);
    urls.push_back(started->url);
    auto port = static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
    KEY_COOKIES[port] = started->key_cookie;
    return port;
  }

  // How many requests reached the test upstream, asked of it directly.
  int upstream_hits() {
    auto port = static_cast<std::uint16_t>(std::stoi(upstream_address.substr(10)));
    return std::stoi(
        send_raw(port, fmt::format("GET /hits HTTP/1.1\r\nHost: {}\r\n\r\n", upstream_address), "127.0.0.1", Key::none)
            .body);
  }

  std::vector<std::string> urls;

  std::vector<ProxyAbortHandle> handles;
  void TearDown() override {
    for (auto& handle : handles) handle.abort();
  }
};

std::string get(std::string_view target, std::uint16_t port, std::string_view extra_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra_headers);
}

constexpr std::string_view PAGE_LOAD = "Accept: text/html,application/xhtml+xml\r\n";

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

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
      // A value with bytes outside visible ASCII counts as no Origin at all.
      {"Host: 127.0.0.1:" + own + "\r\nOrigin: http://\xc3\xa9vil\r\n", 200, "{"},
      {"Host: 127.0.0.1:" + own + "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", 502, "WebSocket"},
      {"Host: 127.0.0.1:" + own + "\r\nConnection: Upgrade\r\nUpgrade: websocket2\r\n", 200, "{"},
  };
  for (const auto& test : cases) {
    auto answer = send_raw(port, "GET /echo HTTP/1.1\r\n" + test.headers + "\r\n");
    EXPECT_EQ(answer.status, test.status) << test.headers;
    EXPECT_THAT(answer.body, ::testing::StartsWith(test.body_start)) << test.headers;
    if (test.status == 403) {
      EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    }
  }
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

TEST_F(ProxyTest, UploadsStreamThroughWithBoundedMemory) {
  auto port = start(counting_hooks());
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

// The upstream's /echo answers with the request as it received it, so the expectations below
// describe what the proxy sent on, not what the page sent.
TEST_F(ProxyTest, ForwardsTheRebuiltRequest) {
  ProxyHooks hooks = counting_hooks();
  // Set before start(), so that this proxy has a token to add when a page brings no authorization
  // of its own.
  hooks.bearer_token = "companion-secret";
  auto port = start(hooks);
  auto answer =
      send_raw(port, fmt::format("PROPFIND /echo/a?b=c HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Accept-Language: fr\r\nAccept-Language: de\r\n"
                                 "X-Quillmore-Client: forged\r\nKeep-Alive: timeout=5\r\n"
                                 "Cookie: theme=dark; quillmore_proxy_1=x; {}\r\nContent-Length: 5\r\n\r\nhello",
                                 port, KEY_COOKIES[port]));
  ASSERT_EQ(answer.status, 200);
  auto echoed = nlohmann::json::parse(answer.body);
  // PROPFIND goes out as GET, while its target, query and body stay as they were. DELETE, further
  // down, keeps its name.
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(echoed["target"], "/echo/a?b=c");
  EXPECT_EQ(echoed["body"], "hello");
  // Values are collected per name in a list, so a header sent twice shows up as two entries
  // instead of one hiding the other.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& header : echoed["headers"]) {
    std::string name = header[0];
    // Header names compare without regard to case, so they are folded before being used as keys.
    // The lambda takes an unsigned char because std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[name].push_back(header[1]);
  }
  // Of two headers with the same name the later one wins: fr, then de, leaves a single de.
  EXPECT_EQ(headers["accept-language"], std::vector<std::string>{"de"});
  // The page can't pass itself off as another client: its forged value is replaced by the proxy's
  // own, not joined by it.
  EXPECT_EQ(headers["x-quillmore-client"], std::vector<std::string>{std::string(DESKTOP_TOKEN)});
  EXPECT_EQ(headers["authorization"], std::vector<std::string>{"Bearer companion-secret"});
  // Cookies that belong to proxies stay behind, both this proxy's key and the quillmore_proxy_1 of
  // another. Only theme=dark is the upstream's business.
  EXPECT_EQ(headers["cookie"], std::vector<std::string>{"theme=dark"});
  EXPECT_EQ(headers["host"], std::vector<std::string>{upstream_address});
  EXPECT_EQ(headers.count("keep-alive"), 0u);

  // The page's own authorization is kept; methods the upstream knows pass as they are.
  answer = send_raw(
      port, fmt::format("DELETE /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Basic xyz\r\n\r\n", port));
  echoed = nlohmann::json::parse(answer.body);
  EXPECT_EQ(echoed["method"], "DELETE");
  // This matches the compact JSON text, so the lower-case name and the missing space after the
  // comma both count.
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
  EXPECT_EQ(send_raw(port, get("/chunked/100000", port)).body, std::string(100000, 'x'));
  // An HTTP/1.0 page gets the body up to the connection's close instead of in chunks.
  auto old_client = send_raw(port, fmt::format("GET /chunked/3000 HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  EXPECT_EQ(old_client.body, std::string(3000, 'x'));
  EXPECT_EQ(old_client.header("Transfer-Encoding"), "");
}

TEST_F(ProxyTest, StreamsAGibibyteWithBoundedMemory) {
  auto port = start(counting_hooks());
  // Taken once the proxy is running, so that the cost of starting it isn't counted against the
  // transfer.
  long before = peak_resident_kib();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(with_key(port, get("/bytes/1073741824", port))));
  // One buffer of 1 MiB is used again for every read, so the test doesn't hold the body itself and
  // spoil the measurement.
  std::vector<char> chunk(1 << 20);
  std::size_t received = 0;
  boost::system::error_code error;
  // Head and body are counted together, so the loop may stop with the last few body bytes unread.
  // An early close leaves the count below 2^30 and fails the check after the loop.
  while (received < (1ull << 30)) {
    received += socket.read_some(asio::buffer(chunk), error);
    if (error) break;
  }
  EXPECT_GE(received, 1ull << 30);  // the head came first
  // The limit is in KiB: 64 * 1024 is 64 MiB, a sixteenth of the body.
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "the proxy held the answer in memory";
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
    // Returns as soon as the head is complete. Reading the whole answer would wait for the body
    // that the upstream holds back.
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
}

TEST(ConnectionLostPage, EscapesTheDetail) {
  // The ampersand of the input must be escaped without touching those of the new entities: `<`
  // becomes `&lt;`, never `&amp;lt;`.
  auto page = connection_lost_page("a<b>&c");
  EXPECT_THAT(page, HasSubstr("a&lt;b&gt;&amp;c"));
  EXPECT_THAT(page, HasSubstr("The server can't be reached over this route right now."));
  EXPECT_THAT(page, HasSubstr("id=\"diag\""));
  EXPECT_THAT(page, HasSubstr("{source: 'quillmore-shell', type: 'copyDiagnostics'}"));
  EXPECT_THAT(page, HasSubstr("Copied — paste it into a message"));
}

TEST_F(ProxyTest, LoginGateSignsInOnceAndRepeats) {
  auto port = start(counting_hooks());
  // The first answer asks for a login; the proxy signs in and repeats the request, and the page
  // sees only the second answer.
  auto answer = send_raw(port, get("/gate-once", port, PAGE_LOAD));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "welcome");
  EXPECT_EQ(calls->sign_in, 1);
  EXPECT_EQ(calls->expired, 0);

  // Still 401 after the sign-in: the session has ended.
  answer = send_raw(port, get("/status/401", port, PAGE_LOAD));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<html><body>Session expired. Returning to server list...</body></html>");
  // Counted from the start of the test: one sign-in for /gate-once and one here. A second 401 ends
  // the attempt instead of starting another sign-in.
  EXPECT_EQ(calls->sign_in, 2);
  EXPECT_EQ(calls->expired, 1);
}

TEST_F(ProxyTest, LoginGateCases) {
  // With sign-in failing, no request is repeated, so each row shows the upstream's own status and
  // whether a sign-in was tried.
  auto port = start(counting_hooks(/*sign_in_succeeds=*/false));
  struct Case {
    std::string request;
    int sign_ins;
    unsigned status;
  };
  // The /redirect rows come back as 200, so the redirect was followed before the gate was judged,
  // and it is the path arrived at that counts.
  const std::vector<Case> cases = {
      {get("/redirect?to=/login", port, PAGE_LOAD), 1, 200},
      {get("/login/", port, PAGE_LOAD), 1, 200},
      {get("/login//", port, PAGE_LOAD), 1, 200},
      {get("/login.html", port, PAGE_LOAD), 0, 200},
      {get("/redirect?to=/login.html", port, PAGE_LOAD), 0, 200},
      // Scripts get the 401 itself, with no sign-in and no hook.
      {get("/status/401", port, "Accept: application/json\r\n"), 0, 401},
      {fmt::format("POST /status/401 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: 0\r\n\r\n", port, PAGE_LOAD),
       0, 401},
  };
  for (const auto& test : cases) {
    // The counter runs on through the table, so each row is judged by its difference.
    int before = calls->sign_in;
    auto answer = send_raw(port, test.request);
    EXPECT_EQ(calls->sign_in - before, test.sign_ins) << test.request;
    EXPECT_EQ(answer.status, test.status) << test.request;
  }
  // A sign-in that fails doesn't count as an ended session; that takes a sign-in that succeeds and
  // is still answered with 401.
  EXPECT_EQ(calls->expired, 0);
}

TEST_F(ProxyTest, SessionClearedByTheServer) {
  auto port = start(counting_hooks());
  for (std::string_view kind : {"max-age", "expires"}) {
    // Sent without the page-load headers: a cleared session is noticed on any kind of request, and
    // the answer still reaches the page unchanged.
    auto answer = send_raw(port, get(fmt::format("/clear/{}", kind), port));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "signed out");
    EXPECT_THAT(answer.header("Set-Cookie"), HasSubstr("gatekeeperSession=;"));
  }
  EXPECT_EQ(calls->cleared, 2);
  EXPECT_EQ(calls->expired, 2);
  send_raw(port, get("/clear/other", port));
  // Clearing some other cookie leaves the session alone.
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
  // The only new hit is the first or second /hits request itself: if the first said 1, this one
  // says 2, and 3 would mean that the sign-out had reached the upstream.
  EXPECT_EQ(send_raw(port, get("/hits", port)).body, std::to_string(std::stoi(hits_before) + 1));
  // With a query it is an ordinary path of the upstream.
  EXPECT_EQ(send_raw(port, get("/__quillmore_logout?now", port)).status, 404);
}

TEST_F(ProxyTest, InstancesAreIndependent) {
  auto first = start(counting_hooks());
  auto second = start(counting_hooks());
  EXPECT_NE(first, second);
  // Takes the first handle to be that of the proxy started first, so the order of the two starts
  // matters.
  handles.front().abort();
  // The listener closes on the runtime, a moment after the abort.
  EXPECT_TRUE(testing::eventually([&] {
    // Each try uses a fresh socket, as one that has connected can't be used to connect again.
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
    bool gate;
  };
  for (auto [status, path, gate] :
       {Gate{401, "/anything", true}, Gate{200, "/login", true}, Gate{200, "/login///", true},
        Gate{200, "/login.html", false}, Gate{302, "/login", false}, Gate{200, "/", false},
        Gate{200, "/app/login", false}}) {
    EXPECT_EQ(is_login_gate(status, path), gate) << status << path;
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
  };
  for (const auto& test : cleared) EXPECT_EQ(is_session_cleared(test.headers), test.cleared);
}

}  // namespace
}  // namespace quillmore::shell_core
