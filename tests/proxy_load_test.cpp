// The proxies under load: many connections and requests, idle connections by the thousand and
// a storm of page WebSockets, against the test upstream (the companion's proxy, plain HTTP) and
// the reference Manager server (a hand-off proxy, pinned TLS with a session). Nothing may fail
// and nothing may stay behind: descriptors and threads go back to what they were.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell-core/proxy.hpp"
#include "shell-core/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/manager_server_fixture.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::size_t entries_in(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}
std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }
// The process's threads but GLib's task pool ("pool"), which each look-up of the system's proxy
// settings goes through: GLib keeps up to two of them idle for the rest of the process, and
// whether a second one was started depends on how two look-ups in a row met.
std::size_t threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += !name.starts_with("pool");
  }
  return count;
}

struct Load {
  int answered = 0;  // 200 with the expected body length
  int failed = 0;    // anything else
  std::string first_failure;
};

// One keep-alive connection taking requests from `left` until none is left.
asio::awaitable<void> keep_asking(std::uint16_t port, const std::string& key_cookie, const std::string& target,
                                  int& left, Load& result) {
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto fail = [&result](std::string why) {
    if (result.failed++ == 0) result.first_failure = std::move(why);
  };
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
  auto [connect_error] = co_await stream.async_connect(proxy, no_throw);
  if (connect_error) {
    fail("connect: " + connect_error.message());
    co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::cookie, key_cookie);
  while (left > 0) {
    --left;
    auto [write_error, written] = co_await http::async_write(stream, request, no_throw);
    http::response<http::string_body> answer;
    auto [read_error, read] = co_await http::async_read(stream, buffer, answer, no_throw);
    if (write_error || read_error) {
      fail(fmt::format("connection: {}", (write_error ? write_error : read_error).message()));
      co_return;
    }
    if (answer.result_int() != 200 || answer.body().empty()) {
      fail(fmt::format("{} {}", answer.result_int(), answer.body()));
    } else {
      ++result.answered;
    }
  }
}

// `connections` keep-alive connections to the proxy at `port`, `requests` GETs of `target` in
// all, each carrying the proxy's key cookie; every answer must be 200 with a body.
Load load(std::uint16_t port, const std::string& key_cookie, const std::string& target, int connections, int requests) {
  asio::io_context io;
  Load result;
  int left = requests;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(io, keep_asking(port, key_cookie, target, left, result), asio::detached);
  }
  io.run();
  return result;
}

// A page's WebSocket to `path` through the proxy at `port`, one message echoed, closed by the
// page; again until `left` is used up.
asio::awaitable<void> open_echo_close(std::uint16_t port, const std::string& key_cookie, int& left, int& echoed,
                                      std::string& first_failure) {
  while (left > 0) {
    --left;
    try {
      websocket::stream<beast::tcp_stream> page(co_await asio::this_coro::executor);
      tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
      co_await beast::get_lowest_layer(page).async_connect(proxy, asio::use_awaitable);
      page.set_option(websocket::stream_base::decorator(
          [&key_cookie](websocket::request_type& upgrade) { upgrade.set(http::field::cookie, key_cookie); }));
      std::string host = fmt::format("127.0.0.1:{}", port);
      co_await page.async_handshake(host, "/ws/echo", asio::use_awaitable);
      std::string hello = "hello";
      co_await page.async_write(asio::buffer(hello), asio::use_awaitable);
      beast::flat_buffer buffer;
      co_await page.async_read(buffer, asio::use_awaitable);
      if (beast::buffers_to_string(buffer.data()) == hello) ++echoed;
      co_await page.async_close(websocket::close_code::normal, asio::use_awaitable);
    } catch (const std::exception& error) {
      if (first_failure.empty()) first_failure = error.what();
    }
  }
}

// Raises the limit on open descriptors to what a test needs, when the hard limit allows.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ProxyLoad : public testing::ManagerServerTest {
 protected:
  void SetUp() override {
    auto line = upstream.read_line();
    ASSERT_TRUE(line && line->starts_with("listening ")) << line.value_or("(nothing)");
    upstream_port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    start();
    auto identity = testing::make_cert({.key = testing::KeyKind::ed25519});
    auto http_client = client_as(&identity);
    session = "gatekeeperSession=" + sign_in(http_client, identity);
  }
  void TearDown() override {
    for (auto& proxy : proxies) proxy.abort_handle.abort();
  }

  struct Started {
    std::uint16_t port;
    std::string key_cookie;
  };
  // The companion's proxy: plain HTTP to the test upstream. Idle upstream connections are let go
  // after a second, so that a test can see them all closed.
  Started companion_proxy() {
    shell_core::HttpClient upstream_client(runtime.executor(), {.tls = {}, .jar = {}, .idle_timeout = 1s});
    return keep(shell_core::start_reverse_proxy(runtime, fmt::format("http://127.0.0.1:{}", upstream_port), {},
                                                upstream_client));
  }
  // A hand-off proxy: pinned TLS to the Manager server, the session in its client's jar (for
  // requests) and from its hook (for WebSockets), as the application sets it up.
  Started handoff_proxy() {
    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = fingerprint;
    hooks.session_cookie = [cookie = session]() -> asio::awaitable<std::optional<std::string>> { co_return cookie; };
    auto jar = std::make_shared<shell_core::CookieJar>();
    jar->set_cookie(url("/"), session + "; Path=/");
    shell_core::HttpClient upstream_client(runtime.executor(),
                                           {.tls = tls_as(nullptr), .jar = jar, .idle_timeout = 1s});
    return keep(
        shell_core::start_reverse_proxy(runtime, fmt::format("127.0.0.1:{}", port), std::move(hooks), upstream_client));
  }

  shell_core::Runtime runtime{2, 2};
  testing::ChildProcess upstream{{testing::built_program("quillmore-test-upstream")}};
  std::uint16_t upstream_port = 0;
  std::string session;
  std::vector<shell_core::StartedProxy> proxies;

 private:
  Started keep(std::expected<shell_core::StartedProxy, std::string> started) {
    if (!started) throw std::runtime_error(started.error());
    proxies.push_back(*started);
    return {static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1))),
            started->key_cookie};
  }
};

TEST_F(ProxyLoad, TwentyThousandRequestsOnSixtyFourConnectionsAllAnswerAndLeaveNothingOpen) {
  struct Case {
    const char* proxy;
    std::string target;
  };
  const Case cases[] = {{"companion", "/bytes/100"}, {"hand-off", "/api/status"}};
  for (const auto& [name, target] : cases) {
    auto proxy = std::string_view(name) == "companion" ? companion_proxy() : handoff_proxy();
    // One request first, so that what is started once (name lookup threads, pools) is counted
    // in the starting figures.
    ASSERT_EQ(load(proxy.port, proxy.key_cookie, target, 1, 1).answered, 1) << name;
    std::size_t descriptors = open_descriptors(), started_threads = threads();

    auto result = load(proxy.port, proxy.key_cookie, target, 64, 20000);
    EXPECT_EQ(result.answered, 20000) << name;
    EXPECT_EQ(result.failed, 0) << name << ": " << result.first_failure;
    EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= descriptors; }, 10s))
        << name << ": " << open_descriptors() << " descriptors open, " << descriptors << " before";
    EXPECT_EQ(threads(), started_threads) << name;
  }
}

TEST_F(ProxyLoad, AThousandIdleConnectionsDoNotKeepANewRequestWaiting) {
  if (!allow_descriptors(4096)) GTEST_SKIP() << "the hard limit on open descriptors is below 4096";
  auto proxy = companion_proxy();
  asio::io_context sockets;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) {
    auto& socket = idle.emplace_back(sockets);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port));
  }
  auto result = load(proxy.port, proxy.key_cookie, "/bytes/100", 4, 200);
  EXPECT_EQ(result.answered, 200);
  EXPECT_EQ(result.failed, 0) << result.first_failure;
  // The idle ones are still served when they speak.
  auto& last = idle.back();
  std::string request =
      fmt::format("GET /bytes/10 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", proxy.port, proxy.key_cookie);
  asio::write(last, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(last, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), std::string("\0\1\2\3\4\5\6\7\10\11", 10));
}

TEST_F(ProxyLoad, TwoHundredPageWebSocketsOpenedAndClosedLeaveNothingOpen) {
  auto proxy = handoff_proxy();
  auto storm = [&](int count) {
    asio::io_context pages;
    int left = count, echoed = 0;
    std::string first_failure;
    constexpr int AT_ONCE = 20;
    for (int i = 0; i < AT_ONCE; ++i) {
      asio::co_spawn(pages, open_echo_close(proxy.port, proxy.key_cookie, left, echoed, first_failure), asio::detached);
    }
    pages.run();
    EXPECT_EQ(echoed, count) << first_failure;
  };
  storm(1);
  std::size_t descriptors = open_descriptors(), started_threads = threads();
  storm(200);
  EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= descriptors; }, 10s))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(threads(), started_threads);
}

}  // namespace
}  // namespace quillmore
