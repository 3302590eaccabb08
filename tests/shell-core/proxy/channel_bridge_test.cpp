// The channel route of a proxy's WebSocket upgrades: a page's WebSocket bridged to a stream of
// the end-to-end channel, against the reference Manager server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/vex1/channel_client.hpp"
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
using boost::system::error_code;
using namespace std::chrono_literals;
using shell_core::ChannelClient;
using shell_core::ChannelWebSocket;
using shell_core::HeaderList;
using testing::eventually;
using ::testing::HasSubstr;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view PAGE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// What the proxy's hooks were given, from the proxy's tasks.
struct Seen {
  std::mutex mutex;
  std::vector<HeaderList> stream_headers;
  std::vector<std::string> routes;

  std::vector<HeaderList> headers() {
    std::scoped_lock lock(mutex);
    return stream_headers;
  }
  std::vector<std::string> opened() {
    std::scoped_lock lock(mutex);
    return routes;
  }
};

// A close frame's code and reason.
websocket::close_reason close_with(std::uint16_t code, std::string_view reason) {
  websocket::close_reason why;
  why.code = code;
  why.reason.assign(reason.data(), reason.size());
  return why;
}

// One message as the page reads it, or the error that ended reading.
struct Read {
  error_code error;
  bool text = false;
  std::string payload;
};

// A page's WebSocket through a proxy, on an io_context of its own. No step waits longer than ten
// seconds: one that would is failed, and the connection dropped.
class Page {
 public:
  // Opens `path` with `cookie` and the proxy's key cookie after it.
  Page(std::uint16_t port, const std::string& key_cookie, std::string path = "/ws/echo",
       std::string cookie = "theme=dark") {
    std::string sent_cookie = cookie.empty() ? key_cookie : fmt::format("{}; {}", cookie, key_cookie);
    ws_.set_option(websocket::stream_base::decorator([sent_cookie](websocket::request_type& upgrade) {
      upgrade.set(http::field::user_agent, "probe");
      upgrade.set(http::field::cookie, sent_cookie);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    opened_ = step<error_code>([&]() -> asio::awaitable<error_code> {
      tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
      auto [connect_error] = co_await ws_.next_layer().async_connect(proxy, no_throw);
      if (connect_error) co_return connect_error;
      std::string host = fmt::format("127.0.0.1:{}", port);
      auto [error] = co_await ws_.async_handshake(answer_, host, path, no_throw);
      co_return error;
    });
  }

  const error_code& opened() const { return opened_; }
  const websocket::response_type& answer() const { return answer_; }
  const std::vector<std::string>& pongs() const { return pongs_; }
  const websocket::close_reason& reason() const { return ws_.reason(); }

  Read read() {
    return step<Read>([this]() -> asio::awaitable<Read> {
      beast::flat_buffer buffer;
      auto [error, size] = co_await ws_.async_read(buffer, no_throw);
      Read got{error, ws_.got_text(), beast::buffers_to_string(buffer.data())};
      co_return got;
    });
  }

  error_code write(std::string payload, bool text = true) {
    return step<error_code>([&]() -> asio::awaitable<error_code> {
      ws_.text(text);
      auto [error, size] = co_await ws_.async_write(asio::buffer(payload), no_throw);
      co_return error;
    });
  }

  error_code ping(std::string_view payload) {
    return step<error_code>([&]() -> asio::awaitable<error_code> {
      websocket::ping_data data(payload.data(), payload.size());
      auto [error] = co_await ws_.async_ping(data, no_throw);
      co_return error;
    });
  }

  error_code close(websocket::close_reason why) {
    return step<error_code>([&]() -> asio::awaitable<error_code> {
      auto [error] = co_await ws_.async_close(why, no_throw);
      co_return error;
    });
  }

  // The connection ends without a close.
  void drop() {
    error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  template <typename T>
  T step(const std::function<asio::awaitable<T>()>& task) {
    struct State {
      bool done = false;
      std::exception_ptr failure;
      T value{};
    };
    auto state = std::make_shared<State>();
    asio::co_spawn(io_, task(), [state](std::exception_ptr failure, T value) {
      state->done = true;
      state->failure = failure;
      state->value = std::move(value);
    });
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state->done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(50ms);
    if (!state->done) {
      ADD_FAILURE() << "the page waited ten seconds";
      drop();
      while (!state->done) io_.run_one_for(50ms);
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return std::move(state->value);
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type answer_;
  std::vector<std::string> pongs_;
  error_code opened_;
};

// What a page on a plain connection receives until `complete` holds of it (with none, until the
// connection ends), ten seconds at most.
std::string receive(tcp::socket& page, const std::function<bool(const std::string&)>& complete = {}) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!complete || !complete(received)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{page.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the page waited ten seconds, after: " << received;
      break;
    }
    std::array<char, 4096> piece;
    error_code error;
    std::size_t read = page.read_some(asio::buffer(piece), error);
    received.append(piece.data(), read);
    if (error) break;
  }
  return received;
}

class ChannelBridgeTest : public testing::ManagerServerTest {
 protected:
  // The proxy's lines reach standard error through the desktop's own sink.
  ChannelBridgeTest() { view::init_with_dir("desktop", std::nullopt); }

  // Starts the server, signs a machine in and opens a channel to the server on the runtime.
  void start_with_channel(std::vector<std::string> options = {}) {
    start(std::move(options));
    auto identity = testing::make_cert({.key = testing::KeyKind::ed25519});
    auto http_client = client_as(&identity);
    session = "gatekeeperSession=" + sign_in(http_client, identity);
    std::expected<ChannelClient, shell_core::ChannelConnectError> connected =
        std::unexpected(shell_core::ChannelConnectError{shell_core::ChannelConnectError::Kind::setup, "not run"});
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto connecting = ChannelClient::connect_with_transport_pin(
          runtime.executor(), {}, fmt::format("wss://127.0.0.1:{}/vex1", port), fingerprint, fingerprint);
      connected = co_await std::move(connecting);
    });
    ASSERT_TRUE(connected) << connected.error().message;
    channel = std::move(*connected);
  }

  // A proxy in front of the server, with the stored session, whose channel hook opens streams on
  // `channel`.
  std::uint16_t start_proxy(shell_core::ProxyLimits limits = {}) {
    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = fingerprint;
    hooks.session_cookie = [cookie = session]() -> asio::awaitable<std::optional<std::string>> { co_return cookie; };
    hooks.on_websocket_open = [seen = seen](std::string_view route) {
      std::scoped_lock lock(seen->mutex);
      seen->routes.emplace_back(route);
    };
    hooks.channel_websocket = [on = *channel, seen = seen](std::string path, HeaderList headers)
        -> asio::awaitable<std::expected<std::shared_ptr<ChannelWebSocket>, shell_core::NoChannelStream>> {
      {
        std::scoped_lock lock(seen->mutex);
        seen->stream_headers.push_back(headers);
      }
      std::map<std::string, std::string> by_name(headers.begin(), headers.end());
      auto opening = on.open_websocket(std::move(path), std::move(by_name));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(shell_core::NoChannelStream{opened.error().message});
      co_return std::make_shared<ChannelWebSocket>(std::move(*opened));
    };
    shell_core::HttpClient upstream(runtime.executor(), {.tls = tls_as(nullptr)});
    auto started =
        shell_core::start_reverse_proxy(runtime, fmt::format("127.0.0.1:{}", port), std::move(hooks), upstream, limits);
    if (!started) throw std::runtime_error(started.error());
    handles.push_back(started->abort_handle);
    key_cookie = started->key_cookie;
    return static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
  }

  // The page's upgrade request for `path`, with the key cookie and the `extra` header lines.
  std::string upgrade_request(std::uint16_t proxy, std::string_view path, std::string_view extra) const {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nCookie: {}\r\n{}\r\n",
        path, proxy, key_cookie, extra);
  }

  // A bridge still waiting for its stream when the runtime goes would be left behind with it (the
  // stream's queue holds the waiting task, which holds the stream): each test closes its pages,
  // and the bridges get a moment to finish.
  void TearDown() override {
    for (auto& handle : handles) handle.abort();
    std::this_thread::sleep_for(100ms);
  }

  shell_core::Runtime runtime{2, 2};
  std::optional<ChannelClient> channel;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::string session;
  std::string key_cookie;
  std::vector<shell_core::ProxyAbortHandle> handles;
};

// A masked frame as a page sends it: text unless `opcode` says otherwise.
std::string page_frame(std::string_view payload, char opcode = 0x1) {
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame{static_cast<char>(0x80 | opcode)};
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST_F(ChannelBridgeTest, CarriesMessagesBothWaysAndAnswersPingsItself) {
  start_with_channel();
  auto proxy = start_proxy();
  Page page(proxy, key_cookie);
  ASSERT_FALSE(page.opened()) << page.opened().message();
  EXPECT_EQ(seen->opened(), std::vector<std::string>{"channel"});
  // The stream's headers: the page's user agent, its own cookie without the proxy's key but with
  // the session, and the desktop token.
  ASSERT_EQ(seen->headers().size(), 1u);
  EXPECT_EQ(seen->headers()[0], (HeaderList{{"user-agent", "probe"},
                                            {"cookie", "theme=dark; " + session},
                                            {"x-quillmore-client", "quillmore-desktop"}}));

  EXPECT_FALSE(page.write("hello"));
  auto text = page.read();
  EXPECT_FALSE(text.error);
  EXPECT_TRUE(text.text);
  EXPECT_EQ(text.payload, "hello");
  std::string bytes("\x00\x01\xfe\xff", 4);
  EXPECT_FALSE(page.write(bytes, false));
  auto binary = page.read();
  EXPECT_FALSE(binary.error);
  EXPECT_FALSE(binary.text);
  EXPECT_EQ(binary.payload, bytes);

  // The proxy answers the ping with its payload; the server hears nothing of it, so the next
  // echo is the next message's.
  EXPECT_FALSE(page.ping("p-1"));
  EXPECT_FALSE(page.write("after the ping"));
  EXPECT_EQ(page.read().payload, "after the ping");
  EXPECT_EQ(page.pongs(), std::vector<std::string>{"p-1"});

  auto websockets = records("websocket");
  ASSERT_FALSE(websockets.empty());
  EXPECT_EQ(websockets[0].at("route"), "channel");
  EXPECT_EQ(websockets[0].at("event"), "opened");
  EXPECT_FALSE(page.close(close_with(1000, "done")));
  EXPECT_TRUE(eventually([&] { return records("stream").size() == 1; }));
}

TEST_F(ChannelBridgeTest, AnswersThe101ItselfAndKeepsAFrameThatCameWithTheRequest) {
  start_with_channel();
  auto proxy = start_proxy();
  struct Case {
    std::string extra;     // header lines of the request
    std::string protocol;  // the answer's line for it, when there is one
  };
  const Case cases[] = {
      {"", ""},
      // The server takes the first subprotocol offered.
      {"Sec-WebSocket-Protocol: chat, superchat\r\n", "sec-websocket-protocol: chat\r\n"},
  };
  for (const auto& [extra, protocol] : cases) {
    SCOPED_TRACE(extra);
    asio::io_context page_io;
    tcp::socket page(page_io);
    page.connect({asio::ip::make_address("127.0.0.1"), proxy});
    std::string request =
        upgrade_request(proxy, "/ws/echo", fmt::format("Sec-WebSocket-Key: {}\r\n{}", PAGE_KEY, extra));
    asio::write(page, asio::buffer(request + page_frame("early")));
    std::string received = receive(page, [](const std::string& so_far) {
      auto end = so_far.find("\r\n\r\n");
      return end != std::string::npos && so_far.size() >= end + 4 + 7;
    });
    auto end = received.find("\r\n\r\n") + 4;
    EXPECT_EQ(received.substr(0, end), fmt::format("{}{}\r\n", SWITCHING, protocol));
    // The echo of the frame that came with the request.
    EXPECT_EQ(received.substr(end), std::string("\x81\x05") + "early");
  }
  EXPECT_TRUE(eventually([&] { return records("stream").size() == std::size(cases); }));  // the pages went away
}

TEST_F(ChannelBridgeTest, ThePagesEndingReachesTheServer) {
  start_with_channel();
  auto proxy = start_proxy();
  struct Case {
    std::string name;
    std::function<void(Page&)> end;
    nlohmann::json code;
    nlohmann::json reason;
  };
  const Case cases[] = {
      {"a close with code and reason", [](Page& page) { EXPECT_FALSE(page.close(close_with(4000, "bye"))); }, 4000,
       "bye"},
      {"a close without a code", [](Page& page) { EXPECT_FALSE(page.close(websocket::close_reason())); }, nullptr,
       nullptr},
      {"a dropped connection", [](Page& page) { page.drop(); }, 1001, "view went away"},
  };
  std::size_t ended = 0;
  for (const auto& [name, end, code, reason] : cases) {
    SCOPED_TRACE(name);
    Page page(proxy, key_cookie);
    ASSERT_FALSE(page.opened()) << page.opened().message();
    EXPECT_FALSE(page.write("hi"));
    EXPECT_EQ(page.read().payload, "hi");
    end(page);
    ++ended;
    ASSERT_TRUE(eventually([&] { return records("stream").size() == ended; }));
    auto closing = records("stream").back();
    EXPECT_EQ(closing.at("code"), code);
    EXPECT_EQ(closing.at("reason"), reason);
  }
  EXPECT_FALSE(channel->dead_reason());
}

TEST_F(ChannelBridgeTest, TheServersCloseReachesThePage) {
  start_with_channel();
  auto proxy = start_proxy();
  Page page(proxy, key_cookie, "/console/ws");
  ASSERT_FALSE(page.opened()) << page.opened().message();
  // A binary message over the console's limit makes the server end the stream, with 1000 and no
  // reason.
  EXPECT_FALSE(page.write(std::string(70'000, 'x'), false));
  Read last;
  for (int i = 0; i < 200 && !last.error; ++i) last = page.read();  // the console's log lines first
  EXPECT_EQ(last.error, websocket::error::closed);
  EXPECT_EQ(page.reason().code, 1000);
  EXPECT_EQ(std::string(page.reason().reason.c_str()), "");
}

// The page's side keeps the time limits a WebSocket server should: a page that answers no ping
// is let go after the idle limit, one that does not answer the proxy's close after the closing
// limit.
TEST_F(ChannelBridgeTest, APageThatStopsAnsweringIsLetGo) {
  start_with_channel();
  struct Case {
    std::string name;
    shell_core::ProxyLimits limits;
    std::string path;
    std::string sent;  // by the page after its request
    char last_frame;   // the first byte of the last frame the page receives
    bool went_away;    // whether the server hears that the page went away
  };
  const Case cases[] = {
      {"a quiet page answers no ping", {.websocket_idle = 400ms}, "/ws/echo", "", '\x89', true},
      // A binary message over the console's limit makes the server end the stream: the page
      // is sent a close it never answers.
      {"a page answers no close",
       {.websocket_idle = 60s, .websocket_close = 300ms},
       "/console/ws",
       page_frame(std::string(70'000, 'x'), 0x2),
       '\x88',
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = start_proxy(c.limits);
    auto closes = records("stream").size();
    asio::io_context page_io;
    tcp::socket page(page_io);
    page.connect({asio::ip::make_address("127.0.0.1"), proxy});
    asio::write(page, asio::buffer(upgrade_request(proxy, c.path, fmt::format("Sec-WebSocket-Key: {}\r\n", PAGE_KEY)) +
                                   c.sent));
    std::string received = receive(page);  // until the proxy ends the connection
    ASSERT_THAT(received, ::testing::StartsWith(std::string(SWITCHING)));
    auto last = received.find(c.last_frame, received.find("\r\n\r\n"));
    EXPECT_NE(last, std::string::npos);
    if (c.went_away) {
      ASSERT_TRUE(eventually([&] { return records("stream").size() == closes + 1; }));
      EXPECT_EQ(records("stream").back().at("code"), 1001);
      EXPECT_EQ(records("stream").back().at("reason"), "view went away");
    }
  }
  EXPECT_FALSE(channel->dead_reason());
}

// The server's close reaches the page as it came, as far as a close frame may carry it: a page's
// engine fails the connection on a code that must not be sent, or a reason that is not UTF-8.
TEST_F(ChannelBridgeTest, TheServersCloseCodeAndReasonReachThePageAsAFrameMayCarryThem) {
  start_with_channel({"--channel-fault", "close-as-told"});
  auto proxy = start_proxy();
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00e9";  // two bytes each
  struct Case {
    std::string told;  // what the page asks the server to close with
    websocket::close_code code;
    std::string reason;
  };
  const Case cases[] = {
      {"close 4321 bye", static_cast<websocket::close_code>(4321), "bye"},
      {"close 1013 later", websocket::close_code::try_again_later, "later"},
      {"close 1005", websocket::close_code::none, ""},  // "no code" goes as no code
      {"close 1005 with a reason", websocket::close_code::none, ""},
      {"close 1006 gone", websocket::close_code::internal_error, "gone"},
      {"close 1015 tls", websocket::close_code::internal_error, "tls"},
      {"close 1004 reserved", websocket::close_code::internal_error, "reserved"},
      {"close 2999 unassigned", websocket::close_code::internal_error, "unassigned"},
      {"close 999 low", websocket::close_code::internal_error, "low"},
      {"close 5000 high", websocket::close_code::internal_error, "high"},
      // Cut to the frame's 123 bytes, between two characters.
      {"close 1000 " + accents, websocket::close_code::normal, accents.substr(0, 122)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    Page page(proxy, key_cookie);
    ASSERT_FALSE(page.opened()) << page.opened().message();
    EXPECT_FALSE(page.write(c.told));
    auto closed = page.read();
    EXPECT_EQ(closed.error, websocket::error::closed) << closed.error.message();
    EXPECT_EQ(page.reason().code, c.code);
    EXPECT_EQ(std::string(page.reason().reason.c_str()), c.reason);
  }
  EXPECT_FALSE(channel->dead_reason());
}

TEST_F(ChannelBridgeTest, ADyingChannelClosesThePageAndTheNextUpgradeTakesTheTransportRoute) {
  // The server closes the channel at its second stream.
  start_with_channel({"--channel-fault", "close-on-open"});
  auto proxy = start_proxy();
  Page first(proxy, key_cookie);
  ASSERT_FALSE(first.opened()) << first.opened().message();

  ::testing::internal::CaptureStderr();
  Page second(proxy, key_cookie);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.opened()) << second.opened().message();
  std::string reason = R"(server closed the channel: 1001 "closing the channel, as told")";
  EXPECT_THAT(said, HasSubstr(fmt::format(
                        "ws: no channel stream (vex1: channel ended before the stream opened ({})) — transport path\n",
                        reason)));
  EXPECT_EQ(seen->opened(), (std::vector<std::string>{"channel", "transport"}));
  EXPECT_FALSE(second.write("over tls"));
  EXPECT_EQ(second.read().payload, "over tls");

  auto closed = first.read();
  EXPECT_EQ(closed.error, websocket::error::closed);
  EXPECT_EQ(first.reason().code, 1000);
  EXPECT_EQ(std::string(first.reason().reason.c_str()), reason);

  auto websockets = records("websocket");
  ASSERT_GE(websockets.size(), 2u);
  EXPECT_EQ(websockets[0].at("route"), "channel");
  EXPECT_EQ(websockets.back().at("route"), "websocket");
}

TEST_F(ChannelBridgeTest, AnUpgradeWithoutAKeyOrWithoutA101GetsNoBridge) {
  struct Case {
    std::vector<std::string> server_options;
    std::string key_line;
    unsigned status;
    std::string body;
    std::string said;
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {{}, "", 502, "websocket upgrade without a key", "ws upgrade: websocket upgrade without a key\n", {}},
      {{},
       "Sec-WebSocket-Key: \r\n",
       502,
       "websocket upgrade without a key",
       "ws upgrade: websocket upgrade without a key\n",
       {}},
      {{"--channel-fault", "bad-protocol"},
       fmt::format("Sec-WebSocket-Key: {}\r\n", PAGE_KEY),
       502,
       "upgrade failed",
       "ws upgrade::on failed: no 101 for the page: protocol \"chat\\x01\" is not a header value\n",
       {"channel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.key_line);
    start_with_channel(c.server_options);
    seen = std::make_shared<Seen>();
    auto proxy = start_proxy();
    asio::io_context page_io;
    tcp::socket page(page_io);
    page.connect({asio::ip::make_address("127.0.0.1"), proxy});
    ::testing::internal::CaptureStderr();
    asio::write(page, asio::buffer(upgrade_request(proxy, "/ws/echo", c.key_line)));
    std::string answer = receive(page);  // the proxy ends the connection after it
    EXPECT_THAT(answer, ::testing::StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + c.body));
    if (!c.routes.empty()) {
      // The stream is over for the server as well.
      ASSERT_TRUE(eventually([&] { return !records("stream").empty(); }));
      EXPECT_EQ(records("stream").back().at("code"), 1011);
      EXPECT_EQ(records("stream").back().at("reason"), "local upgrade failed");
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.said));
    EXPECT_EQ(seen->opened(), c.routes);
  }
}

}  // namespace
}  // namespace quillmore
