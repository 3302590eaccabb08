// The proxies under load: many connections and requests, idle connections by the thousand and
// a storm of page WebSockets, against the test upstream (the companion's proxy, plain HTTP) and
// the reference Manager server (a hand-off proxy, pinned TLS with a session). Nothing may fail
// and nothing may stay behind: descriptors and threads go back to what they were. And a proxy
// in a process that has run out of descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell-core/base/runtime.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "support/child_process.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/manager_server_fixture.hpp"
#include "view/file_log.hpp"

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

// ---- Out of descriptors ----

// A proxy in a forked child limited to 64 open descriptors, its standard error kept in memory
// for the test to read. The child takes orders on a pipe, each answered with one byte: 'x'
// takes every descriptor it has left, 'o' leaves exactly one free, 'f' gives all back. The test
// forks before it starts any thread of its own.
class ProxyInAChild {
 public:
  ProxyInAChild() {
    int orders[2], answers[2];
    errors_ = ::memfd_create("proxy-errors", 0);
    if (errors_ < 0 || ::pipe(orders) != 0 || ::pipe(answers) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(orders[1]);
      ::close(answers[0]);
      serve(orders[0], answers[1]);
    }
    ::close(orders[0]);
    ::close(answers[1]);
    orders_ = orders[1];
    answers_ = answers[0];
    std::uint16_t port = 0;
    if (read_answer(&port, sizeof port)) port_ = port;
  }
  ~ProxyInAChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {orders_, answers_, errors_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::uint16_t port() const { return port_; }
  bool order(char what) {
    char done = 0;
    return ::write(orders_, &what, 1) == 1 && read_answer(&done, 1);
  }
  // CPU time of the whole child so far, all its threads.
  std::chrono::milliseconds cpu() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);  // utime and stime
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  std::string errors() const {
    struct stat status {};
    ::fstat(errors_, &status);
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    auto got = ::pread(errors_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  }

 private:
  [[noreturn]] void serve(int orders, int answers) {
    ::dup2(errors_, STDERR_FILENO);
    // The proxy's lines reach standard error through the desktop's own sink.
    view::init_with_dir("desktop", std::nullopt);
    rlimit files{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    // Never destroyed: the child ends with _exit, its threads still running.
    auto* runtime = new shell_core::Runtime(1, 1);
    shell_core::HttpClient client(runtime->executor(), {});
    auto started = shell_core::start_reverse_proxy(*runtime, "http://127.0.0.1:9", {}, client);
    if (!started) ::_exit(3);
    // The accept task has started, and made its first try, once a task posted after it has run on
    // the only worker: that try takes a descriptor for a moment.
    std::promise<void> accepting;
    asio::post(runtime->executor(), [&accepting] { accepting.set_value(); });
    accepting.get_future().wait();
    auto port = static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
    if (::write(answers, &port, sizeof port) != sizeof port) ::_exit(4);
    std::optional<testing::DescriptorHog> hog;
    char what = 0;
    while (::read(orders, &what, 1) == 1) {
      if (what == 'x') hog.emplace();
      if (what == 'o' && hog) {
        hog->take_the_rest();
        hog->release(1);
      }
      if (what == 'f') hog.reset();
      if (::write(answers, &what, 1) != 1) break;
    }
    ::_exit(0);
  }

  // At most ten seconds for an answer from the child.
  bool read_answer(void* into, std::size_t size) {
    pollfd ready{.fd = answers_, .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, 10000) == 1 && ::read(answers_, into, size) == static_cast<ssize_t>(size);
  }

  pid_t pid_ = -1;
  int orders_ = -1, answers_ = -1, errors_ = -1;
  std::uint16_t port_ = 0;
};

// A page's connection to the child's proxy, its request sent at once.
class WaitingPage {
 public:
  explicit WaitingPage(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~WaitingPage() { ::close(fd_); }
  WaitingPage(const WaitingPage&) = delete;
  WaitingPage& operator=(const WaitingPage&) = delete;

  bool connected() const { return connected_; }
  // The first bytes of the answer within ten seconds: empty when the proxy closed the
  // connection without one, "(nothing)" when it said nothing at all.
  std::string answer() {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10000) != 1) return "(nothing)";
    char head[12];
    auto got = ::recv(fd_, head, sizeof head, 0);
    return got > 0 ? std::string(head, static_cast<std::size_t>(got)) : "";
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Out of descriptors, the proxy stops accepting for a while instead of trying again at once:
// it keeps to its share of the processor, says so once, and the connections wait in the
// listener's backlog until descriptors are free again.
TEST(OutOfDescriptors, AcceptingPausesSaysSoOnceAndResumes) {
  ProxyInAChild proxy;
  ASSERT_NE(proxy.port(), 0) << "the proxy did not start";
  ASSERT_TRUE(proxy.order('x')) << proxy.errors();
  // Fewer than the child can take at once once it has its descriptors back, so that the peer
  // checks find descriptors too.
  std::vector<std::unique_ptr<WaitingPage>> pages;
  for (int i = 0; i < 40; ++i) {
    pages.push_back(std::make_unique<WaitingPage>(proxy.port()));
    ASSERT_TRUE(pages.back()->connected()) << i;
  }
  auto cpu_before = proxy.cpu();
  std::this_thread::sleep_for(1s);
  auto cpu_spent = proxy.cpu() - cpu_before;
  EXPECT_LT(cpu_spent, 250ms) << "the proxy spins on its listener";
  // After the sink's own first line, one line only.
  auto errors = proxy.errors();
  auto said = errors.substr(std::min(errors.find('\n'), errors.size() - 1) + 1);
  EXPECT_THAT(said, ::testing::EndsWith(" ERROR quillmore_shell_core::proxy: Proxy accept error: Too many open files — "
                                        "accepting pauses until it passes\n"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  ASSERT_TRUE(proxy.order('f')) << proxy.errors();
  // The pages waiting in the backlog are taken in turn; without the key cookie each gets 403.
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i]->answer(), "HTTP/1.1 403") << i;
}

// With one descriptor left, a connection is accepted but its peer check cannot open the
// kernel's socket lookup: the connection is closed unanswered.
TEST(OutOfDescriptors, AConnectionWhosePeerCheckHasNoDescriptorIsClosedUnanswered) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour sanitizer that comes with it tests whether memory can be read
  // through a pipe of its own, and reports an object it meets for the first time as broken when
  // it cannot make one: here the process has no descriptor left at all.
  GTEST_SKIP() << "the sanitizer's own checks need descriptors that this case leaves none of";
#endif
  ProxyInAChild proxy;
  ASSERT_NE(proxy.port(), 0) << "the proxy did not start";
  ASSERT_TRUE(proxy.order('x')) << proxy.errors();
  ASSERT_TRUE(proxy.order('o')) << proxy.errors();
  WaitingPage refused(proxy.port());
  ASSERT_TRUE(refused.connected());
  EXPECT_EQ(refused.answer(), "");
  ASSERT_TRUE(proxy.order('f')) << proxy.errors();
  WaitingPage served(proxy.port());
  ASSERT_TRUE(served.connected());
  EXPECT_EQ(served.answer(), "HTTP/1.1 403");
}

}  // namespace
}  // namespace quillmore
