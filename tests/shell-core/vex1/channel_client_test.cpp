// The vex1 channel client against the reference Manager server on loopback.

#include "shell-core/vex1/channel_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "shell-core/base/base64.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manager_server_fixture.hpp"
#include "support/scripted_tls_server.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell_core::ChannelClient;
using shell_core::ChannelConnectError;
using shell_core::ChannelOpenError;
using shell_core::ChannelTimings;
using shell_core::ChannelWebSocket;
using shell_core::StreamEnvelope;
using shell_core::WsFrame;
using testing::eventually;

class ChannelClientTest : public testing::ManagerServerTest {
 protected:
  std::string channel_url() const { return fmt::format("wss://127.0.0.1:{}/vex1", port); }

  std::expected<ChannelClient, ChannelConnectError> connect(std::optional<std::string> expected = {},
                                                            std::optional<std::string> transport_pin = {},
                                                            ChannelTimings timings = {},
                                                            std::optional<shell_core::ChannelIdentity> identity = {}) {
    std::expected<ChannelClient, ChannelConnectError> connected =
        std::unexpected(ChannelConnectError{ChannelConnectError::Kind::setup, "not run"});
    std::string want = expected.value_or(fingerprint);
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto connecting = ChannelClient::connect_with_transport_pin(io.get_executor(), identity, channel_url(), want,
                                                                  transport_pin, timings);
      connected = co_await std::move(connecting);
    });
    return connected;
  }

  std::expected<ChannelWebSocket, ChannelOpenError> open(const ChannelClient& channel, std::string path,
                                                         std::optional<std::string> cookie) {
    std::expected<ChannelWebSocket, ChannelOpenError> opened = std::unexpected(ChannelOpenError{"not run"});
    std::map<std::string, std::string> headers{{"x-quillmore-client", "desktop"}};
    if (cookie) headers["cookie"] = "gatekeeperSession=" + *cookie;
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto opening = channel.open_websocket(std::move(path), std::move(headers));
      opened = co_await std::move(opening);
    });
    return opened;
  }

  std::optional<WsFrame> receive(ChannelWebSocket& stream) {
    std::optional<WsFrame> frame;
    testing::run(io, [&]() -> asio::awaitable<void> { frame = co_await stream.receive(); });
    return frame;
  }

  void send_text(ChannelWebSocket& stream, std::string text) {
    auto frame = stream.envelope("frame");
    frame.text = std::move(text);
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto sent = co_await stream.send_stream(frame);
      EXPECT_TRUE(sent) << sent.error();
    });
  }

  void pause(std::chrono::milliseconds length) {
    testing::run(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, length);
      co_await timer.async_wait(asio::use_awaitable);
    });
  }

  // Runs the test's io_context until `done` holds, `limit` at most; whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool held = false;
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto until = std::chrono::steady_clock::now() + limit;
      while (!(held = done()) && std::chrono::steady_clock::now() < until) {
        asio::steady_timer timer(io, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    });
    return held;
  }

  // Sends `plaintext` on a task of its own; the outcome lands in the answer once there is one.
  std::shared_ptr<std::optional<std::expected<void, std::string>>> send_in_background(const ChannelClient& channel,
                                                                                      std::string plaintext) {
    auto outcome = std::make_shared<std::optional<std::expected<void, std::string>>>();
    asio::co_spawn(
        io,
        [channel, plaintext = std::move(plaintext), outcome]() -> asio::awaitable<void> {
          auto sending = channel.send_record(plaintext);
          *outcome = co_await std::move(sending);
        },
        asio::detached);
    return outcome;
  }

  std::string signed_in_cookie() {
    auto identity = testing::make_cert({.key = testing::KeyKind::ed25519});
    auto http = client_as(&identity);
    return sign_in(http, identity);
  }
};

std::string text_of(const std::optional<WsFrame>& frame) {
  if (!frame || !std::holds_alternative<shell_core::TextFrame>(*frame)) return "(not a text frame)";
  return std::get<shell_core::TextFrame>(*frame).text;
}

TEST_F(ChannelClientTest, OpensWithEveryIdentityKeyTypeAndCarriesStreamsBothWays) {
  for (std::string key_type : {"ed25519", "ecdsa-p256", "rsa"}) {
    SCOPED_TRACE(key_type);
    start({"--key-type", key_type}, home.path() / key_type);
    // Pinned transport, and no pin at all: the handshake alone then proves the server.
    for (const std::optional<std::string>& pin :
         {std::optional<std::string>(fingerprint), std::optional<std::string>()}) {
      auto channel = connect({}, pin);
      ASSERT_TRUE(channel) << channel.error().message;
      EXPECT_EQ(channel->peer_fingerprint(), fingerprint);
      EXPECT_FALSE(channel->binding().empty());
      ASSERT_TRUE(channel->setup());
      EXPECT_EQ(channel->setup()->server_id, fingerprint.substr(0, 16));
      EXPECT_FALSE(channel->dead_reason());
    }
  }

  auto channel = connect();
  ASSERT_TRUE(channel) << channel.error().message;
  auto stream = open(*channel, "/ws/echo", signed_in_cookie());
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_FALSE(stream->protocol());
  for (int i = 0; i < 50; ++i) send_text(*stream, fmt::format("message {}", i));
  auto binary = stream->envelope("frame");
  binary.data = "AQID";
  testing::run(io, [&]() -> asio::awaitable<void> { co_await stream->send_stream(binary); });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(text_of(receive(*stream)), fmt::format("message {}", i));
  auto echoed = receive(*stream);
  ASSERT_TRUE(echoed && std::holds_alternative<shell_core::BinaryFrame>(*echoed));
  EXPECT_EQ(std::get<shell_core::BinaryFrame>(*echoed).bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // Closed once: the second call sends nothing and the stream's queue ends.
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await stream->close(1000, "done");
    auto second = co_await stream->close(1000, "again");
    EXPECT_TRUE(first && second);
  });
  EXPECT_FALSE(receive(*stream));
  ASSERT_TRUE(eventually([&] { return records("websocket").size() == 2; }, 10s));
  EXPECT_EQ(records("websocket")[0].at("route"), "channel");
  EXPECT_EQ(records("websocket")[1].at("reason"), "closed by the client");
  EXPECT_FALSE(channel->dead_reason());
}

TEST_F(ChannelClientTest, ADroppedChannelLeavesTheServerServing) {
  start();
  std::string cookie = signed_in_cookie();
  for (int i = 0; i < 3; ++i) {
    auto channel = connect();
    ASSERT_TRUE(channel) << channel.error().message;
    auto stream = open(*channel, "/ws/echo", cookie);
    ASSERT_TRUE(stream) << stream.error().message;
    send_text(*stream, "hello");
    EXPECT_EQ(text_of(receive(*stream)), "hello");
  }
  pause(100ms);  // the last channel lets its connection go on the test's own io_context
  ASSERT_TRUE(eventually([&] { return records("channel").size() == 6; }, 10s));
  EXPECT_EQ(records("channel").back().at("event"), "closed");
  EXPECT_TRUE(connect());
}

TEST_F(ChannelClientTest, FailsToConnectWithTheReasonAndKindOfEachStep) {
  using Kind = ChannelConnectError::Kind;
  start();
  std::string other_fingerprint(64, 'a');
  struct Case {
    std::vector<std::string> server_options;
    std::optional<std::string> expected;
    std::optional<std::string> transport_pin;
    std::string error;  // the start of it; {url} stands for the channel's URL
    Kind kind;
    unsigned status = 0;
  };
  const Case cases[] = {
      {{"--channel", "off"}, {}, {}, R"(vex1: cannot open {url}: HTTP error: 404 "Not Found")", Kind::http_status, 404},
      {{"--channel-fault", "unavailable-once"},
       {},
       {},
       R"(vex1: cannot open {url}: HTTP error: 503 "Service Unavailable")",
       Kind::http_status,
       503},
      {{}, {}, other_fingerprint, "vex1: cannot open {url}: certificate fingerprint mismatch", Kind::wrong_certificate},
      {{}, {}, "not a fingerprint", "fingerprint must be 64 hex chars", Kind::setup},
      {{}, other_fingerprint, {}, "vex1: server key is not the pinned one — refusing", Kind::wrong_key},
      {{"--channel-fault", "other-key"}, {}, {}, "vex1: server key is not the pinned one — refusing", Kind::wrong_key},
      {{"--channel-fault", "close-at-hello"},
       {},
       {},
       R"(vex1: server closed the channel: 1008 "channel refused for this test")",
       Kind::handshake},
      {{"--channel-fault", "end-at-hello"}, {}, {}, "vex1: socket ended", Kind::transport},
      {{"--channel-fault", "tampered-ready"},
       {},
       {},
       "vex1: record failed authentication (tampered, replayed, or out of order)",
       Kind::handshake},
      {{"--channel-fault", "bad-ready"}, {}, {}, R"(vex1: bad ready record: missing field "binding")", Kind::handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    start(c.server_options);
    auto channel = connect(c.expected, c.transport_pin);
    ASSERT_FALSE(channel);
    auto error = c.error;
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, channel_url());
    EXPECT_TRUE(channel.error().message.starts_with(error)) << channel.error().message;
    EXPECT_EQ(channel.error().kind, c.kind);
    EXPECT_EQ(channel.error().status, c.status);
  }
  // Upper case never matches: the comparison is on the text.
  auto upper = fingerprint;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto channel = connect(upper);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message, "vex1: server key is not the pinned one — refusing");

  std::expected<ChannelClient, ChannelConnectError> nowhere = std::unexpected(ChannelConnectError{Kind::setup, ""});
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto connecting =
        ChannelClient::connect_with_transport_pin(io.get_executor(), {}, "wss://nowhere.invalid/vex1", fingerprint, {});
    nowhere = co_await std::move(connecting);
  });
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "vex1: cannot open wss://nowhere.invalid/vex1: could not resolve to any address");
  EXPECT_EQ(nowhere.error().kind, Kind::transport);
}

TEST_F(ChannelClientTest, KeepsAliveWhilePongsComeAndDiesOnceTheyStop) {
  ChannelTimings quick{.ping_interval = 200ms, .pong_wait = 150ms};
  start();
  auto alive = connect({}, {}, quick);
  ASSERT_TRUE(alive) << alive.error().message;
  pause(1s);
  EXPECT_FALSE(alive->dead_reason());

  start({"--channel-fault", "no-pong"});
  auto silent = connect({}, {}, quick);
  ASSERT_TRUE(silent) << silent.error().message;
  testing::run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && !silent->dead_reason(); ++i) {
      asio::steady_timer timer(io, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(silent->dead_reason(), "keepalive: no pong within 0.15s");

  // The first reason stays, whatever fails after it.
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto sent = co_await silent->send_record("{}");
    EXPECT_EQ(sent, std::unexpected("vex1: channel is closed (keepalive: no pong within 0.15s)"));
  });
  EXPECT_EQ(silent->dead_reason(), "keepalive: no pong within 0.15s");
}

TEST_F(ChannelClientTest, AnOpeningThatIsNeverAnsweredEndsWithinTheLimit) {
  // TLS, then silence: the WebSocket opening gets no answer.
  auto cert = testing::make_cert();
  testing::ScriptedTlsServer mute(cert,
                                  [](testing::ScriptedTlsServer::Session& session) { session.client_ended(20'000); });
  std::string url = fmt::format("wss://127.0.0.1:{}/vex1", mute.port());
  std::expected<ChannelClient, ChannelConnectError> connected =
      std::unexpected(ChannelConnectError{ChannelConnectError::Kind::setup, "not run"});
  testing::run(io, [&]() -> asio::awaitable<void> {
    auto connecting = ChannelClient::connect_with_transport_pin(io.get_executor(), {}, url, cert.fingerprint,
                                                                cert.fingerprint, {.handshake_limit = 300ms});
    connected = co_await std::move(connecting);
  });
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ChannelConnectError::Kind::transport);
  EXPECT_EQ(connected.error().message,
            fmt::format("vex1: cannot open {}: The socket was closed due to a timeout", url));
}

// A server that stops reading (its window closes) leaves a large record on the socket: the
// keepalive still checks in time, the write has a deadline of its own that kills the channel,
// and a stream's opening waits no longer than its limit for its "open" to go out.
TEST_F(ChannelClientTest, AServerThatStopsReadingIsFoundDeadInTime) {
  const std::string large(48 << 20, 'x');
  auto no_pong_channel = [&](ChannelTimings timings) {
    start({"--channel-fault", "no-pong"});  // nothing is read after the Ready record
    auto channel = connect({}, {}, timings);
    if (!channel) throw std::runtime_error(channel.error().message);
    return std::move(*channel);
  };
  {
    SCOPED_TRACE("the keepalive, while a record is stuck");
    auto channel = no_pong_channel({.ping_interval = 200ms, .pong_wait = 150ms, .write_limit = 2s});
    auto sent = send_in_background(channel, large);
    EXPECT_TRUE(run_until([&] { return channel.dead_reason().has_value(); }, 3s));
    EXPECT_EQ(channel.dead_reason(), "keepalive: no pong within 0.15s");
    EXPECT_FALSE(*sent);  // only its own deadline ends the write
    // Which it does, leaving nothing behind.
    ASSERT_TRUE(run_until([&] { return sent->has_value(); }, 5s));
    EXPECT_EQ(**sent, std::unexpected("vex1: send record: not written within 2s"));
  }
  {
    SCOPED_TRACE("the write's deadline");
    auto channel = no_pong_channel({.ping_interval = 60s, .write_limit = 300ms});
    auto sent = send_in_background(channel, large);
    ASSERT_TRUE(run_until([&] { return sent->has_value(); }, 5s));
    EXPECT_EQ(**sent, std::unexpected("vex1: send record: not written within 0.3s"));
    EXPECT_EQ(channel.dead_reason(), "send failed: not written within 0.3s");
  }
  {
    SCOPED_TRACE("a stream's opening behind a stuck record");
    auto channel = no_pong_channel({.ping_interval = 60s, .open_wait = 300ms, .write_limit = 2s});
    auto sent = send_in_background(channel, large);
    auto opened = std::make_shared<std::optional<std::expected<ChannelWebSocket, ChannelOpenError>>>();
    asio::co_spawn(
        io,
        [channel, opened]() -> asio::awaitable<void> {
          auto opening = channel.open_websocket("/ws/echo", {});
          *opened = co_await std::move(opening);
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return opened->has_value(); }, 5s));
    ASSERT_FALSE(**opened);
    EXPECT_EQ((*opened)->error().message, "vex1: the server did not open the stream in time");
    EXPECT_TRUE((*opened)->error().channel_failed);
    // The stuck record then meets its own deadline, leaving nothing behind.
    ASSERT_TRUE(run_until([&] { return sent->has_value(); }, 5s));
  }
}

// A server that stops reading (its process is stopped) fills the socket; then a stream's send
// queue fills and its sender waits, while another stream's messages still go. What waited goes
// on when the server reads again, in order and complete, when its stream closes, or hears the
// channel's death.
TEST_F(ChannelClientTest, AFullSendQueueHoldsItsSenderOnly) {
  const std::string padding(64 * 1024 - 8, 'x');
  auto message = [&padding](int number) { return fmt::format("{:08}", number) + padding; };
  struct Sender {
    int sent = 0;
    std::optional<std::expected<void, std::string>> ended;
  };
  // Sends numbered 64 KiB messages until one fails or `limit` have gone.
  auto send_bulk = [&](const std::shared_ptr<ChannelWebSocket>& stream, int limit) {
    auto sender = std::make_shared<Sender>();
    asio::co_spawn(
        io,
        [stream, sender, limit, &message]() -> asio::awaitable<void> {
          while (sender->sent < limit) {
            auto frame = stream->envelope("frame");
            frame.text = message(sender->sent);
            auto sent = co_await stream->send_stream(frame);
            if (!sent) {
              sender->ended = std::move(sent);
              co_return;
            }
            ++sender->sent;
          }
          sender->ended = std::expected<void, std::string>{};
        },
        asio::detached);
    return sender;
  };
  // Runs until the sender has made no progress for half a second.
  auto until_held = [&](const Sender& sender) {
    int seen = -1;
    return run_until(
        [&] {
          if (sender.ended || sender.sent != seen) {
            seen = sender.sent;
            return false;
          }
          return true;
        },
        10s);
  };
  struct Server {
    std::shared_ptr<ChannelWebSocket> bulk, other;
  };
  auto stopped_server = [&](std::optional<ChannelClient>& channel, ChannelTimings timings) {
    start();
    std::string cookie = signed_in_cookie();
    channel = connect({}, {}, timings).value();
    Server streams;
    streams.bulk = std::make_shared<ChannelWebSocket>(open(*channel, "/ws/echo", cookie).value());
    streams.other = std::make_shared<ChannelWebSocket>(open(*channel, "/ws/echo", cookie).value());
    ::kill(server->pid(), SIGSTOP);
    return streams;
  };
  ChannelTimings timings{.stream_budget = 64 << 20};
  {
    SCOPED_TRACE("the server reads again");
    std::optional<ChannelClient> channel;
    auto streams = stopped_server(channel, timings);
    auto sender = send_bulk(streams.bulk, 600);
    ASSERT_TRUE(until_held(*sender));
    ASSERT_FALSE(sender->ended) << "never held";
    send_text(*streams.other, "keystroke");
    pause(200ms);
    EXPECT_FALSE(sender->ended);
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(run_until([&] { return sender->ended.has_value(); }, 20s));
    EXPECT_TRUE(*sender->ended);
    EXPECT_EQ(text_of(receive(*streams.other)), "keystroke");
    for (int i = 0; i < 600; ++i) ASSERT_EQ(text_of(receive(*streams.bulk)), message(i));
    EXPECT_FALSE(channel->dead_reason());
  }
  {
    SCOPED_TRACE("the stream closes");
    std::optional<ChannelClient> channel;
    auto streams = stopped_server(channel, timings);
    auto sender = send_bulk(streams.bulk, 600);
    ASSERT_TRUE(until_held(*sender));
    int held_at = sender->sent;
    auto closed = std::make_shared<std::optional<std::expected<void, std::string>>>();
    asio::co_spawn(
        io,
        [stream = streams.bulk, closed]() -> asio::awaitable<void> {
          auto closing = stream->close(1000, "done");
          *closed = co_await std::move(closing);
        },
        asio::detached);
    // The waiting sender goes on; the close waits for its write behind the stream's queue.
    EXPECT_TRUE(run_until([&] { return sender->sent > held_at; }, 5s));
    EXPECT_FALSE(closed->has_value());
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(run_until([&] { return closed->has_value(); }, 20s));
    EXPECT_TRUE(**closed);
  }
  {
    SCOPED_TRACE("the channel dies");
    std::optional<ChannelClient> channel;
    timings.write_limit = 2s;
    auto streams = stopped_server(channel, timings);
    auto sender = send_bulk(streams.bulk, 600);
    ASSERT_TRUE(until_held(*sender));
    ASSERT_FALSE(sender->ended);
    ASSERT_TRUE(run_until([&] { return sender->ended.has_value(); }, 10s));
    EXPECT_EQ(*sender->ended, std::unexpected("vex1: channel is closed (send failed: not written within 2s)"));
    ::kill(server->pid(), SIGCONT);
  }
}

TEST_F(ChannelClientTest, AStreamWhoseReaderFallsBehindIsClosedAndTheChannelGoesOn) {
  start({"--channel-fault", "flood-streams"});  // streams get 64 KiB frames as fast as they go
  std::string cookie = signed_in_cookie();
  testing::log_capture().clear();
  auto channel = connect({}, {}, {.stream_budget = 1 << 20});
  ASSERT_TRUE(channel) << channel.error().message;
  auto flooded = open(*channel, "/ws/echo", cookie);
  ASSERT_TRUE(flooded) << flooded.error().message;
  // Nothing is read from it: past its budget the server hears its close.
  ASSERT_TRUE(run_until([&] { return !records("stream").empty(); }, 10s));
  EXPECT_EQ(records("stream").back().at("code"), 1008);
  EXPECT_EQ(records("stream").back().at("reason"), "more than 1 MiB the page has not read");
  // Its reader gets the close at once, without the frames that piled up.
  auto last = receive(*flooded);
  ASSERT_TRUE(last && std::holds_alternative<shell_core::CloseFrame>(*last));
  EXPECT_EQ(std::get<shell_core::CloseFrame>(*last).code, 1008);
  EXPECT_EQ(std::get<shell_core::CloseFrame>(*last).reason, "more than 1 MiB the page has not read");
  EXPECT_FALSE(receive(*flooded));
  EXPECT_EQ(
      testing::log_capture().lines_of("quillmore_shell_core::channel_client"),
      std::vector<std::string>{fmt::format(
          "WARN vex1: stream {} has more than 1 MiB its page has not read — closing it with 1008", flooded->id())});

  // The channel goes on, and a stream that is read keeps going past the budget's worth.
  EXPECT_FALSE(channel->dead_reason());
  auto read = open(*channel, "/ws/echo", cookie);
  ASSERT_TRUE(read) << read.error().message;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(text_of(receive(*read)).size(), 64u * 1024) << i;
}

TEST_F(ChannelClientTest, AFrameWhoseDataIsNotBase64EndsItsStream) {
  start({"--channel-fault", "bad-base64"});  // "before", then a frame whose data is not base64
  std::string cookie = signed_in_cookie();
  testing::log_capture().clear();
  auto channel = connect();
  ASSERT_TRUE(channel) << channel.error().message;
  auto stream = open(*channel, "/ws/echo", cookie);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(text_of(receive(*stream)), "before");
  auto last = receive(*stream);
  ASSERT_TRUE(last && std::holds_alternative<shell_core::CloseFrame>(*last));
  EXPECT_EQ(std::get<shell_core::CloseFrame>(*last).code, 1007);
  EXPECT_EQ(std::get<shell_core::CloseFrame>(*last).reason, "a frame's data is not valid base64");
  EXPECT_FALSE(receive(*stream));
  ASSERT_TRUE(run_until([&] { return !records("stream").empty(); }, 10s));
  EXPECT_EQ(records("stream").back().at("code"), 1007);
  EXPECT_EQ(testing::log_capture().lines_of("quillmore_shell_core::channel_client"),
            std::vector<std::string>{fmt::format(
                "WARN vex1: stream {} got a frame whose data is not base64 — closing it with 1007", stream->id())});
  EXPECT_FALSE(channel->dead_reason());
}

TEST_F(ChannelClientTest, StreamsThatTheServerRefusesOrNeverOpens) {
  start();
  std::string cookie = signed_in_cookie();
  auto channel = connect();
  ASSERT_TRUE(channel) << channel.error().message;
  struct Case {
    std::string path;
    std::optional<std::string> cookie;
    std::string error;
  };
  const Case refused[] = {
      {"/ws/echo", std::nullopt, R"("sign-in required" (status 401))"},
      {"/elsewhere", cookie, R"("no WebSocket at this path" (status 404))"},
  };
  for (const auto& [path, with_cookie, error] : refused) {
    auto stream = open(*channel, path, with_cookie);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, error);
    EXPECT_FALSE(stream.error().channel_failed);
  }

  start({"--channel-fault", "refuse-streams"});
  cookie = signed_in_cookie();
  auto refusing = connect();
  ASSERT_TRUE(refusing) << refusing.error().message;
  auto refused_stream = open(*refusing, "/ws/echo", cookie);
  ASSERT_FALSE(refused_stream);
  EXPECT_EQ(refused_stream.error().message, R"("nope" (status 403))");
  EXPECT_FALSE(refused_stream.error().channel_failed);

  start({"--channel-fault", "ignore-opens"});
  cookie = signed_in_cookie();
  auto ignoring = connect({}, {}, {.open_wait = 300ms});
  ASSERT_TRUE(ignoring) << ignoring.error().message;
  auto late = open(*ignoring, "/ws/echo", cookie);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "vex1: the server did not open the stream in time");
  EXPECT_TRUE(late.error().channel_failed);
  EXPECT_FALSE(ignoring->dead_reason());
  // The server, which may open it still, hears that nobody waits for the stream.
  ASSERT_TRUE(run_until([&] { return !records("stream").empty(); }, 10s));
  EXPECT_EQ(records("stream").back().at("code"), 1001);
  EXPECT_EQ(records("stream").back().at("reason"), "the stream did not open in time");
}

TEST_F(ChannelClientTest, ADyingChannelEndsEveryStreamWithItsReason) {
  struct Case {
    std::string fault;
    std::string reason;
  };
  // A record that a server (or anyone between) changed, cut, sent twice, sent out of its turn
  // or sent in place of a lost one does not open, and the channel dies of it.
  const std::string forged = "vex1: record failed authentication (tampered, replayed, or out of order)";
  const Case cases[] = {
      {"close-on-open", R"(server closed the channel: 1001 "closing the channel, as told")"},
      {"tamper-on-open", forged},
      {"tag-on-open", forged},
      {"truncate-on-open", forged},
      {"replay-on-open", forged},
      {"reorder-on-open", forged},
      {"skip-on-open", forged},
  };
  for (const auto& [fault, reason] : cases) {
    SCOPED_TRACE(fault);
    testing::log_capture().clear();
    start({"--channel-fault", fault});
    std::string cookie = signed_in_cookie();
    auto channel = connect();
    ASSERT_TRUE(channel) << channel.error().message;
    auto first = open(*channel, "/ws/echo", cookie);
    ASSERT_TRUE(first) << first.error().message;
    // The second open makes the server close the channel or send a record that does not open.
    auto second = open(*channel, "/ws/echo", cookie);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fmt::format("vex1: channel ended before the stream opened ({})", reason));
    EXPECT_TRUE(second.error().channel_failed);
    EXPECT_EQ(channel->dead_reason(), reason);

    auto last = receive(*first);
    ASSERT_TRUE(last && std::holds_alternative<shell_core::CloseFrame>(*last));
    EXPECT_FALSE(std::get<shell_core::CloseFrame>(*last).code);
    EXPECT_EQ(std::get<shell_core::CloseFrame>(*last).reason, reason);
    EXPECT_FALSE(receive(*first));
    EXPECT_EQ(testing::log_capture().lines_of("quillmore_shell_core::channel_client"),
              std::vector<std::string>{"DEBUG vex1: channel died — " + reason});
  }
}

}  // namespace
}  // namespace quillmore
