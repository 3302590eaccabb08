// A hand-off proxy whose Manager server process is killed, and started again on the same port
// with the same certificate: the page's requests and its WebSockets over the end-to-end channel
// while the server is gone, and once it is back. The proxy's hooks are those the view gives a
// hand-off proxy: the key sign-in over the proxy's pinned client, the session from that
// client's jar, and the channel registry.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/vex1/channel_client.hpp"
#include "support/log_capture.hpp"
#include "support/manager_server_fixture.hpp"
#include "support/page_request.hpp"
#include "support/private_keyring.hpp"
#include "view/channel_registry.hpp"
#include "view/identity/identity.hpp"
#include "view/identity/key_session.hpp"
#include "view/routing_state.hpp"
#include "view/stores/trust_store.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using shell_core::HeaderList;
using Stream = std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream>;
using PageSocket = websocket::stream<beast::tcp_stream>;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// The session cookie pair that `jar` sends to the server, as the view's hook finds it.
asio::awaitable<std::optional<std::string>> session_from(std::shared_ptr<shell_core::CookieJar> jar,
                                                         std::string address) {
  std::string header = jar->cookie_header(fmt::format("https://{}/", address));
  for (std::size_t at = 0; at < header.size();) {
    std::size_t end = std::min(header.find(';', at), header.size());
    std::string piece = header.substr(at, end - at);
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.starts_with("gatekeeperSession=")) co_return piece;
    at = end + 1;
  }
  co_return std::nullopt;
}

asio::awaitable<Stream> stream_from(std::shared_ptr<view::AppState> state, std::string address, std::string path,
                                    HeaderList headers) {
  auto opening = view::open_channel_websocket(*state, std::move(address), std::move(path), std::move(headers));
  co_return co_await std::move(opening);
}

// What the proxy told the view.
struct Seen {
  std::atomic<int> downs{0};
  std::mutex mutex;
  std::vector<std::string> routes;

  std::vector<std::string> opened() {
    std::scoped_lock lock(mutex);
    return routes;
  }
};

// One page WebSocket: how it ended, and how many messages came back before.
struct PageEnd {
  bool done = false;
  error_code error{};
  websocket::close_reason reason{};
  int received = 0;
  bool writing = false;  // a writer still runs
};

// Reads until the WebSocket ends.
asio::awaitable<void> read_until_end(PageSocket& page, PageEnd& end) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await page.async_read(buffer, no_throw);
    if (error) {
      end.error = error;
      end.reason = page.reason();
      break;
    }
    buffer.consume(size);
    ++end.received;
  }
  end.done = true;
}

// Writes one message after the other until a write fails.
asio::awaitable<void> write_until_end(PageSocket& page, PageEnd& end) {
  std::string message = "tick";
  for (;;) {
    auto [error, size] = co_await page.async_write(asio::buffer(message), no_throw);
    if (error) break;
  }
  end.writing = false;
}

class ServerRestartTest : public testing::ManagerServerTest {
 protected:
  // The session cookie is kept in the keyring under the server's id, which the tests running
  // beside these give their own servers too: these sign-ins are kept where theirs are not.
  testing::PrivateKeyring keyring;  // before anything reaches the session bus

  void SetUp() override {
    ::setenv("QUILLMORE_INSTANCES_ROOT", home.path().c_str(), 1);
    auto minted = view::identity::init();
    ASSERT_TRUE(minted) << minted.error();
    start();
    address = fmt::format("127.0.0.1:{}", port);

    view::TrustedServer trusted;
    trusted.server_id = "reference";
    trusted.fingerprint = fingerprint;
    trusted.last_address = address;
    routing->trust_store.servers["reference"] = trusted;
    view::index_addresses(routing->trust_store);

    auto& runtime = shell_core::Runtime::global();
    const view::Identity* identity = view::identity::get();
    auto built = shell_core::create_pinned_client_with_identity(runtime.executor(), address, std::nullopt, fingerprint,
                                                                std::pair(identity->cert_pem, identity->key_pem));
    ASSERT_TRUE(built) << built.error();
    shell_core::HttpClient client = built->first;
    std::shared_ptr<shell_core::CookieJar> jar = built->second;

    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = fingerprint;
    hooks.session_cookie = [jar, address = address] { return session_from(jar, address); };
    hooks.channel_websocket = [state = routing, address = address](std::string path, HeaderList headers) {
      return stream_from(state, address, std::move(path), std::move(headers));
    };
    hooks.on_websocket_open = [seen = seen](std::string_view route) {
      std::scoped_lock lock(seen->mutex);
      seen->routes.emplace_back(route);
    };
    hooks.on_upstream_down = [seen = seen] { ++seen->downs; };
    hooks.key_sign_in = [client, address = address] { return view::sign_in(client, address); };
    auto started = shell_core::start_reverse_proxy(runtime, address, std::move(hooks), client);
    ASSERT_TRUE(started) << started.error();
    proxy = *started;
    proxy_port = static_cast<std::uint16_t>(std::stoi(proxy.url.substr(proxy.url.rfind(':') + 1)));
  }

  void TearDown() override {
    proxy.abort_handle.abort();
    view::delete_session_cookie(address);
    ::unsetenv("QUILLMORE_INSTANCES_ROOT");
  }

  // The server gone, as a crash leaves it: killed, with its connections.
  void kill_server() { server.reset(); }

  // The server again, on the same port, from the same folder: the same certificate.
  void start_again() {
    std::string same_fingerprint = fingerprint;
    start({"--port", std::to_string(port)});
    ASSERT_EQ(fingerprint, same_fingerprint);
  }

  testing::PageAnswer page_load(std::string_view path = "/") {
    return testing::page_request(proxy.url, path, testing::PAGE_ACCEPT);
  }
  testing::PageAnswer script(std::string_view path = "/api/status") {
    return testing::page_request(proxy.url, path, testing::SCRIPT_ACCEPT);
  }

  // A page's WebSocket to `path` through the proxy, on `pages`; the status that refused it.
  unsigned open_page(PageSocket& page, std::string path = "/ws/echo") {
    websocket::response_type answer;
    error_code failed;
    testing::run(pages, [&]() -> asio::awaitable<void> {
      tcp::endpoint at(asio::ip::make_address("127.0.0.1"), proxy_port);
      auto [connect_error] = co_await beast::get_lowest_layer(page).async_connect(at, no_throw);
      if (connect_error) {
        failed = connect_error;
        co_return;
      }
      page.set_option(websocket::stream_base::decorator(
          [cookie = proxy.key_cookie](websocket::request_type& upgrade) { upgrade.set(http::field::cookie, cookie); }));
      beast::get_lowest_layer(page).expires_after(10s);
      std::string host = fmt::format("127.0.0.1:{}", proxy_port);
      auto [error] = co_await page.async_handshake(answer, host, path, no_throw);
      beast::get_lowest_layer(page).expires_never();
      failed = error;
    });
    return failed ? std::max(answer.result_int(), 1u) : 101u;
  }

  // Runs the pages until `condition` holds, ten seconds at most.
  bool run_pages_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    pages.restart();
    while (!condition() && std::chrono::steady_clock::now() < deadline) pages.run_one_for(20ms);
    return condition();
  }

  std::shared_ptr<view::AppState> routing = std::make_shared<view::AppState>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::string address;
  shell_core::StartedProxy proxy;
  std::uint16_t proxy_port = 0;
  asio::io_context pages;
};

TEST_F(ServerRestartTest, RequestsFailWhileTheServerIsGoneAndGoOnNewConnectionsOnceItIsBack) {
  // Signed in by the proxy at the first page load; a few requests at once leave a few pooled
  // connections to the server.
  auto first = page_load();
  ASSERT_TRUE(first.complete);
  ASSERT_EQ(first.status, 200u) << first.body;
  std::vector<std::thread> at_once;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    at_once.emplace_back([&] { answered += script().status == 200u; });
  }
  for (auto& request : at_once) request.join();
  ASSERT_EQ(answered, 3);

  // Gone and back before the next request: the pooled connections lead nowhere, and the
  // request goes on a new one instead of failing.
  kill_server();
  start_again();
  auto after = page_load();
  EXPECT_TRUE(after.complete);
  EXPECT_EQ(after.status, 200u) << after.body;  // signed in again
  EXPECT_EQ(script().status, 200u);
  EXPECT_EQ(seen->downs, 0);

  // Gone: the page gets the connection-lost page, a script the proxy's error, and the view hears
  // that the server is down.
  kill_server();
  auto lost = page_load();
  EXPECT_TRUE(lost.complete);
  EXPECT_EQ(lost.status, 502u);
  EXPECT_EQ(lost.content_type, "text/html; charset=utf-8");
  EXPECT_NE(lost.body.find("Connection lost"), std::string::npos) << lost.body;
  auto refused = script();
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.body.starts_with("Proxy error: ")) << refused.body;
  EXPECT_GE(seen->downs, 1);

  // Back: the next page load signs in and is served.
  start_again();
  auto back = page_load();
  EXPECT_TRUE(back.complete);
  EXPECT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(script().status, 200u);
}

TEST_F(ServerRestartTest, ChannelStreamsEndWithTheChannelsReasonAndTheNextWebSocketReopensIt) {
  testing::log_capture().clear();
  ASSERT_EQ(page_load().status, 200u);  // the session the streams open with

  // Four pages over the channel: two that only listen, two that keep writing.
  constexpr int PAGES = 4;
  std::vector<std::unique_ptr<PageSocket>> sockets;
  std::vector<PageEnd> ends(PAGES);
  for (int i = 0; i < PAGES; ++i) {
    auto& page = *sockets.emplace_back(std::make_unique<PageSocket>(pages));
    ASSERT_EQ(open_page(page, i == 1 ? "/console/ws" : "/ws/echo"), 101u) << i;
  }
  EXPECT_EQ(seen->opened(), std::vector<std::string>(PAGES, "channel"));
  for (int i = 0; i < PAGES; ++i) {
    asio::co_spawn(pages, read_until_end(*sockets[i], ends[i]), asio::detached);
    if (i >= 2) {
      ends[i].writing = true;
      asio::co_spawn(pages, write_until_end(*sockets[i], ends[i]), asio::detached);
    }
  }
  ASSERT_TRUE(run_pages_until([&] { return ends[2].received > 10 && ends[3].received > 10; }));

  // Every page hears the channel's end within moments, with the reason it died of.
  kill_server();
  bool all_ended = run_pages_until(
      [&] { return std::ranges::all_of(ends, [](const PageEnd& end) { return end.done && !end.writing; }); });
  EXPECT_TRUE(all_ended) << "a page was left waiting";
  std::string reason(ends[0].reason.reason.c_str());
  EXPECT_TRUE(reason == "socket ended" || reason.starts_with("socket error: ") || reason.starts_with("send failed: "))
      << reason;
  for (int i = 0; i < PAGES; ++i) {
    EXPECT_EQ(ends[i].error, websocket::error::closed) << i << ": " << ends[i].error.message();
    EXPECT_EQ(ends[i].reason.code, 1000) << i;
    EXPECT_EQ(std::string(ends[i].reason.reason.c_str()), reason) << i;
  }

  // While the server is gone a WebSocket gets no stream and no transport either: an answer,
  // not a wait.
  PageSocket refused(pages);
  EXPECT_EQ(open_page(refused), 502u);

  // Back: the next page load signs in again, and the next WebSocket opens a new channel.
  start_again();
  ASSERT_EQ(page_load().status, 200u);
  PageSocket again(pages);
  ASSERT_EQ(open_page(again), 101u);
  EXPECT_EQ(seen->opened().back(), "channel");
  testing::run(pages, [&]() -> asio::awaitable<void> {
    std::string hello = "hello again";
    co_await again.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await again.async_read(buffer, asio::use_awaitable);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), hello);
    co_await again.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  auto registry = testing::log_capture().lines_of("quillmore_view::channel_registry");
  EXPECT_NE(std::ranges::find(registry,
                              fmt::format("WARN vex1: cached channel to {} is dead ({}) — reopening", address, reason)),
            registry.end());
}

}  // namespace
}  // namespace quillmore
