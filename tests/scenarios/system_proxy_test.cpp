// The system's proxy on every path to a remote server: Debian's tinyproxy as the proxy the
// environment names (XDG_CURRENT_DESKTOP cleared, so libproxy reads the environment, which sends
// 127.0.0.1 through the proxy unless no_proxy names it), the reference Manager server behind it.
// Each case sets the proxy variables itself, in its own process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/tls/system_proxy.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manager_server_fixture.hpp"
#include "support/private_keyring.hpp"
#include "support/proxy_fixture.hpp"
#include "support/tinyproxy.hpp"
#include "support/tls_front.hpp"
#include "view/cert_probe.hpp"
#include "view/channel_registry.hpp"
#include "view/identity/identity.hpp"
#include "view/identity/key_session.hpp"
#include "view/proxy_hooks.hpp"
#include "view/routing_state.hpp"
#include "view/stores/trust_store.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell_core::ProxyRoute;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProxyUri, EachAnswerOfTheResolverIsARouteOrPassedBy) {
  using Kind = ProxyRoute::Kind;
  struct Case {
    std::string uri;
    std::optional<ProxyRoute> route;  // none: passed by
  };
  const Case cases[] = {
      {"direct://", ProxyRoute{}},
      {"http://proxy.example:3128", ProxyRoute{Kind::http, "proxy.example", 3128, {}, "http://proxy.example:3128"}},
      {"HTTP://proxy.example", ProxyRoute{Kind::http, "proxy.example", 80, {}, "http://proxy.example:80"}},
      // Credentials are percent-decoded and never shown.
      {"http://desk:p%40ss%3Aword@10.0.0.1:8080/",
       ProxyRoute{Kind::http, "10.0.0.1", 8080, "desk:p@ss:word", "http://10.0.0.1:8080"}},
      {"http://[fd00::1]:3128", ProxyRoute{Kind::http, "fd00::1", 3128, {}, "http://[fd00::1]:3128"}},
      {"https://proxy.example", ProxyRoute{Kind::https, "proxy.example", 443, {}, "https://proxy.example:443"}},
      {"socks5://proxy.example:1080", std::nullopt},
      {"socks://proxy.example:1080", std::nullopt},
      {"http://proxy.example:99999", std::nullopt},
      {"http://:3128", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const auto& [uri, route] : cases) {
    auto read = shell_core::read_proxy_uri(uri);
    if (route) {
      ASSERT_TRUE(read) << uri << ": " << read.error();
      EXPECT_EQ(*read, *route) << uri;
    } else {
      EXPECT_FALSE(read) << uri;
    }
  }
}

TEST(ConnectExchange, TheRequestAndTheProxysAnswerHead) {
  EXPECT_EQ(shell_core::connect_request("127.0.0.1:8443", std::nullopt),
            "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n");
  EXPECT_EQ(
      shell_core::connect_request("[::1]:443", std::string("Aladdin:open sesame")),
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "\r\n");
  struct Case {
    std::string head;
    unsigned status;  // 0: not an answer
    std::string reason{};
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", 200, "Connection established"},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: squid", 200, "OK"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic", 407, "Proxy Authentication Required"},
      {"HTTP/1.1 204", 204},
      {"HTTP/2 200 OK", 0},
      {"HTTP/1.1 2000 OK", 0},
      {"SSH-2.0-OpenSSH_9.2", 0},
      {"", 0},
  };
  for (const auto& [head, status, reason] : cases) {
    auto answer = shell_core::read_connect_answer(head);
    if (status == 0) {
      EXPECT_FALSE(answer) << head;
      continue;
    }
    ASSERT_TRUE(answer) << head << ": " << answer.error();
    EXPECT_EQ(answer->status, status) << head;
    EXPECT_EQ(answer->reason, reason) << head;
  }
}

// A pinned TLS connection to `port` made on `runtime` as every remote connection is: its error,
// or nothing when it came about.
std::optional<shell_core::TlsConnectError> connect_pinned(shell_core::Runtime& runtime, std::uint16_t port,
                                                          const std::string& fingerprint,
                                                          std::chrono::steady_clock::duration limit = 10s) {
  auto config = shell_core::pinned_tls_config(fingerprint);
  if (!config) throw std::runtime_error(config.error());
  auto attempt = [port,
                  limit](shell_core::TlsConfig tls) -> asio::awaitable<std::optional<shell_core::TlsConnectError>> {
    auto connecting = shell_core::connect_tls("127.0.0.1", port, std::move(tls), limit);
    auto connected = co_await std::move(connecting);
    if (connected) co_return std::nullopt;
    co_return std::move(connected.error());
  };
  // On a strand, as the proxies' and the channel's connections are: a stream's time limit and
  // its reads take turns.
  return asio::co_spawn(asio::make_strand(runtime.executor()), attempt(*config), asio::use_future).get();
}

// What a failed connection said; empty when it came about.
std::string said(const std::optional<shell_core::TlsConnectError>& failure) { return failure ? failure->message : ""; }

class SystemProxy : public testing::ManagerServerTest {
 protected:
  void SetUp() override {
    testing::log_capture().clear();
    ::setenv("QUILLMORE_INSTANCES_ROOT", home.path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& handle : handles) handle.abort();
    view::delete_session_cookie(address());
    ::unsetenv("QUILLMORE_INSTANCES_ROOT");
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port); }

  // The hand-off proxy in front of the server as the window's hand-off makes it: pinned, the
  // machine identity as client certificate, the key sign-in at the login gate and, with
  // `channel`, the WebSockets asked of the channel registry first.
  std::uint16_t hand_off_proxy(bool channel) {
    const view::Identity* machine = view::identity::get();
    if (machine == nullptr) throw std::runtime_error("no machine identity");
    auto upstream = shell_core::create_pinned_client_with_identity(
        runtime.executor(), address(), std::nullopt, fingerprint, std::pair{machine->cert_pem, machine->key_pem});
    if (!upstream) throw std::runtime_error(upstream.error());
    {
      std::lock_guard lock(routing.jars_mutex);
      routing.jars[address()] = upstream->second;
    }
    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = fingerprint;
    hooks.session_cookie = [this]() { return view::session_cookie_for(routing, address()); };
    hooks.key_sign_in = [client = upstream->first, at = address()]() { return view::sign_in(client, at); };
    if (channel) {
      hooks.channel_websocket = [this](std::string path, shell_core::HeaderList headers) {
        return view::open_channel_websocket(routing, address(), std::move(path), std::move(headers));
      };
    }
    auto started = shell_core::start_reverse_proxy(runtime, address(), std::move(hooks), upstream->first);
    if (!started) throw std::runtime_error(started.error());
    handles.push_back(started->abort_handle);
    auto proxy_port = static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
    testing::proxy_support::KEY_COOKIES[proxy_port] = started->key_cookie;
    return proxy_port;
  }

  void trust_at(std::string last_address) {
    view::TrustedServer trusted;
    trusted.server_id = "reference";
    trusted.fingerprint = fingerprint;
    trusted.last_address = std::move(last_address);
    routing.trust_store.servers["reference"] = trusted;
    view::index_addresses(routing.trust_store);
  }

  static std::string upgrade(std::uint16_t proxy) {
    return testing::proxy_support::get("/ws/echo", proxy,
                                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  }

  shell_core::Runtime runtime{2, 2};
  view::AppState routing;
  std::vector<shell_core::ProxyAbortHandle> handles;
};

TEST_F(SystemProxy, SignInPageTransportWebSocketChannelAndProbeAllGoThroughTheProxy) {
  // The session cookie is kept in the keyring under the server's id, which the tests running
  // beside this one give their own servers too: this one's sign-in is kept where theirs is not.
  testing::PrivateKeyring keyring;  // before anything reaches the session bus
  testing::Tinyproxy proxy;
  testing::set_proxy_environment({.http_proxy = proxy.url(), .https_proxy = proxy.url()});
  start();
  ASSERT_TRUE(view::identity::init());
  trust_at(address());  // the channel's transport is pinned to the server's own certificate

  // A page load meets the login gate: the key sign-in, then the page.
  auto with_channel = hand_off_proxy(true);
  auto page = testing::proxy_support::send_raw(
      with_channel, testing::proxy_support::get("/", with_channel, testing::proxy_support::PAGE_LOAD));
  EXPECT_EQ(page.status, 200u) << page.body;
  auto sign_ins = records("sign-in");
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].at("accepted"), true);
  // The machine's client certificate reached the server through the tunnel.
  EXPECT_EQ(sign_ins[0].at("clientFingerprint"), view::identity::get()->fingerprint);
  // A WebSocket over the channel, and one over the transport route.
  EXPECT_EQ(testing::proxy_support::send_raw(with_channel, upgrade(with_channel)).status, 101u);
  auto transport_only = hand_off_proxy(false);
  EXPECT_EQ(testing::proxy_support::send_raw(transport_only, upgrade(transport_only)).status, 101u);
  ASSERT_TRUE(testing::eventually([&] { return records("websocket").size() == 4; }));  // each opened and closed
  std::vector<std::string> routes;
  for (const auto& entry : records("websocket")) {
    if (entry.at("event") == "opened") routes.push_back(entry.at("route"));
  }
  std::ranges::sort(routes);
  EXPECT_EQ(routes, (std::vector<std::string>{"channel", "websocket"}));
  // The route probe of an address that is not the server's last one.
  auto presented = view::fetch_cert_fingerprint_sync(address());
  ASSERT_TRUE(presented) << presented.error();
  EXPECT_EQ(presented->fingerprint, fingerprint);
  EXPECT_TRUE(presented->through_proxy);

  // Every connection the server saw came through the proxy, and the proxy was asked for nothing
  // else.
  EXPECT_TRUE(testing::eventually([&] { return records("connection").size() == proxy.connects_to(address()); }))
      << records("connection").size() << " connections\n"
      << proxy.log();
  EXPECT_GE(proxy.connects_to(address()), 4u);
  EXPECT_EQ(proxy.requests().size(), proxy.connects_to(address())) << proxy.log();
}

TEST_F(SystemProxy, BasicCredentialsFromTheProxysAddressOpenTheTunnelAndStayOutOfEveryMessage) {
  testing::Tinyproxy proxy({.basic_auth = std::pair{"desk", "opensesame"}});
  start();
  const std::string at = fmt::format("127.0.0.1:{}", proxy.port());
  // Percent-encoded in the address, as the password's characters may need to be.
  testing::set_proxy_environment({.https_proxy = fmt::format("http://desk:open%73esame@{}", at)});
  EXPECT_EQ(said(connect_pinned(runtime, port, fingerprint)), "");
  EXPECT_EQ(proxy.connects_to(address()), 1u) << proxy.log();

  testing::set_proxy_environment({.https_proxy = fmt::format("http://desk:wrong-secret@{}", at)});
  auto refused = connect_pinned(runtime, port, fingerprint);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, shell_core::TlsConnectError::Kind::proxy);
  EXPECT_TRUE(refused->through_proxy);
  // tinyproxy refuses with 401 where the standard says 407.
  EXPECT_THAT(refused->message, HasSubstr(fmt::format("proxy http://{}: CONNECT to {} answered 401", at, address())));
  for (const auto& line : testing::log_capture().lines()) {
    EXPECT_THAT(line, Not(HasSubstr("sesame")));
    EXPECT_THAT(line, Not(HasSubstr("wrong-secret")));
  }
  EXPECT_THAT(refused->message, Not(HasSubstr("wrong-secret")));
  EXPECT_TRUE(testing::eventually([&] { return records("connection").size() == 1; }));
}

TEST_F(SystemProxy, ASocksProxyIsPassedByWithOneLineAndNoProxyNamesWhatGoesDirect) {
  testing::Tinyproxy proxy;
  start();
  testing::set_proxy_environment({.https_proxy = "socks5://127.0.0.1:1080"});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(said(connect_pinned(runtime, port, fingerprint)), "");
  auto lines = testing::log_capture().lines_of("quillmore_shell_core::system_proxy");
  EXPECT_EQ(lines, std::vector<std::string>{"WARN system proxy: socks5://127.0.0.1:1080 — a socks5 proxy, which the "
                                            "desktop does not speak; connecting directly"});

  testing::set_proxy_environment({.http_proxy = proxy.url(), .https_proxy = proxy.url(), .no_proxy = "127.0.0.1"});
  EXPECT_EQ(said(connect_pinned(runtime, port, fingerprint)), "");
  EXPECT_TRUE(testing::eventually([&] { return records("connection").size() == 3; }));
  EXPECT_TRUE(proxy.requests().empty()) << proxy.log();
}

// A stand-in for a proxy that misbehaves: it accepts each connection and answers the CONNECT
// request with `answer` (nothing at all when empty, ever), then waits for the client to go.
class RawProxy {
 public:
  explicit RawProxy(std::function<std::string()> answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error || stopping_) return;
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && asio::read(socket, asio::buffer(&byte, 1), error) == 1) {
          head += byte;
        }
        std::string reply = answer_();
        if (!reply.empty()) asio::write(socket, asio::buffer(reply), error);
        // Until the client closes.
        while (asio::read(socket, asio::buffer(&byte, 1), error) == 1) {
        }
      }
    });
  }
  ~RawProxy() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    poke.close(ignored);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  std::function<std::string()> answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(SystemProxy, AProxyThatIsSilentRefusesOrSaysTooMuchEndsTheConnectionWithinItsLimit) {
  start();
  using Kind = shell_core::TlsConnectError::Kind;
  struct Case {
    const char* what;
    std::function<std::string()> answer;
    Kind kind;
    std::string said;
  };
  const Case cases[] = {
      {"silent", [] { return std::string(); }, Kind::timeout, "no answer to CONNECT in time"},
      {"refusing", [] { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); }, Kind::proxy,
       fmt::format("CONNECT to {} answered 403 \"Forbidden\"", address())},
      {"endless head", [] { return "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'); }, Kind::proxy,
       "its answer to CONNECT is too long"},
      {"bytes after the answer", [] { return std::string("HTTP/1.1 200 OK\r\n\r\nhello"); }, Kind::proxy,
       "bytes came after its answer to CONNECT"},
      {"no HTTP", [] { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, Kind::proxy,
       "its answer to CONNECT is no HTTP answer"},
  };
  for (const auto& [what, answer, kind, said] : cases) {
    SCOPED_TRACE(what);
    RawProxy proxy(answer);
    testing::set_proxy_environment({.https_proxy = proxy.url()});
    auto started = std::chrono::steady_clock::now();
    auto failed = connect_pinned(runtime, port, fingerprint, 1500ms);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, kind) << failed->message;
    EXPECT_TRUE(failed->through_proxy);
    EXPECT_THAT(failed->message, HasSubstr(fmt::format("proxy {}: ", proxy.url())));
    EXPECT_THAT(failed->message, HasSubstr(said));
    EXPECT_LT(waited, 4s);
  }
  EXPECT_EQ(records("connection").size(), 0u);
}

// An HTTPS proxy: TLS to the proxy, checked against the machine's roots (here the test's own,
// through SSL_CERT_FILE), and the server's TLS inside the tunnel.
TEST_F(SystemProxy, AnHttpsProxyIsSpokenToOverTlsCheckedAgainstTheMachinesRoots) {
  testing::Tinyproxy proxy;
  auto proxy_cert = testing::make_cert({.common_name = "localhost"});
  testing::TlsFront tls_proxy(proxy_cert, proxy.port(), {.plain_target = true});
  start();
  testing::write_file(home.path() / "roots.pem", proxy_cert.cert_pem);
  testing::set_proxy_environment({.https_proxy = fmt::format("https://localhost:{}", tls_proxy.port())});

  ::setenv("SSL_CERT_FILE", (home.path() / "roots.pem").c_str(), 1);
  EXPECT_EQ(said(connect_pinned(runtime, port, fingerprint)), "");
  EXPECT_EQ(proxy.connects_to(address()), 1u) << proxy.log();
  // The whole exchange of a request through it.
  auto pinned = client_as(nullptr);
  auto status = request(pinned, "GET", "/api/status");
  EXPECT_EQ(status.status, 401u) << status.body;
  EXPECT_EQ(proxy.connects_to(address()), 2u) << proxy.log();

  // A proxy whose certificate the machine does not trust is not spoken to.
  ::setenv("SSL_CERT_FILE", (home.path() / "no-such-roots.pem").c_str(), 1);
  auto refused = connect_pinned(runtime, port, fingerprint);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, shell_core::TlsConnectError::Kind::proxy);
  EXPECT_THAT(refused->message, HasSubstr(fmt::format("proxy https://localhost:{}: TLS: ", tls_proxy.port())));
  EXPECT_EQ(proxy.connects_to(address()), 2u);
}

}  // namespace
}  // namespace quillmore
