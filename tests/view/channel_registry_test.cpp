// The channel registry and the proxy's channel hook against the reference Manager server: which
// WebSockets get a stream of the end-to-end channel, on which channel, and what is logged when
// they get none.

#include "view/channel_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/log_capture.hpp"
#include "support/manager_server_fixture.hpp"
#include "view/routing_state.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Stream = std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream>;

class ChannelRegistryTest : public testing::ManagerServerTest {
 protected:
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }

  // A server of its own for each part of a case, with a fresh record.
  void restart(std::vector<std::string> options = {}) {
    std::filesystem::remove(record_path());
    start(std::move(options));
  }

  void pause(std::chrono::milliseconds length) {
    testing::run(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, length);
      co_await timer.async_wait(asio::use_awaitable);
    });
  }

  // The server as the trust store's only entry, reached at its own address.
  void trust(shell_core::ChannelTimings timings = {}) {
    view::TrustedServer trusted;
    trusted.server_id = "reference";
    trusted.fingerprint = fingerprint;
    trusted.last_address = address();
    state.trust_store.servers["reference"] = trusted;
    view::index_addresses(state.trust_store);
    state.channels = std::make_shared<view::ChannelRegistry>(timings);
  }

  Stream open(std::string path = "/ws/echo", std::optional<std::string> at = {},
              std::optional<shell_core::HeaderList> given = {}) {
    Stream stream = std::unexpected(shell_core::NoChannelStream{"not run"});
    shell_core::HeaderList headers = given.value_or(
        shell_core::HeaderList{{"cookie", "gatekeeperSession=" + cookie}, {"x-quillmore-client", "desktop"}});
    testing::run(io, [&]() -> asio::awaitable<void> {
      auto opening = view::open_channel_websocket(state, at.value_or(address()), std::move(path), std::move(headers));
      stream = co_await std::move(opening);
    });
    return stream;
  }

  void sign_in_once() {
    auto identity = testing::make_cert({.key = testing::KeyKind::ed25519});
    auto http = client_as(&identity);
    cookie = sign_in(http, identity);
  }

  std::size_t channels_opened() const { return channel_events("opened"); }
  std::size_t channel_events(std::string_view event) const {
    std::size_t count = 0;
    for (const auto& entry : records("channel")) count += entry.at("event") == event;
    return count;
  }

  std::vector<std::string> logged(std::string_view target) const { return testing::log_capture().lines_of(target); }

  void SetUp() override { testing::log_capture().clear(); }

  view::AppState state;
  std::string cookie;
};

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line == text; });
}

TEST_F(ChannelRegistryTest, KeepsOneChannelPerServerForItsWebSockets) {
  restart();
  sign_in_once();
  trust();
  auto first = open();
  auto second = open("/console/ws");
  ASSERT_TRUE(first) << first.error().reason;
  ASSERT_TRUE(second) << second.error().reason;
  EXPECT_EQ(channels_opened(), 1u);
  EXPECT_TRUE(contains(logged("quillmore_view::channel_registry"),
                       fmt::format("INFO vex1: end-to-end channel open to {}", address())));

  // An address that no trusted server has never leads to a connection.
  auto stranger = open("/ws/echo", "127.0.0.1:9");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().reason, "server is not trusted");
  EXPECT_FALSE(stranger.error().refuse);
  EXPECT_TRUE(contains(logged("quillmore_view::server_proxy"),
                       "WARN ws: no channel stream to 127.0.0.1:9 (server is not trusted) — the proxy falls back to "
                       "transport"));
}

// A stream's headers hold one value per name: repeated lines are joined, not dropped but the last.
TEST_F(ChannelRegistryTest, RepeatedHeadersOfAStreamAreJoined) {
  restart();
  sign_in_once();
  trust();
  auto stream =
      open("/ws/echo", std::nullopt,
           shell_core::HeaderList{
               {"cookie", "gatekeeperSession=" + cookie}, {"x-quillmore-client", "desktop"}, {"cookie", "theme=dark"}});
  EXPECT_TRUE(stream) << stream.error().reason;
}

TEST_F(ChannelRegistryTest, GivesNoStreamWhereThereIsNoChannelOrTheKeyIsWrong) {
  // A server without the channel is asked once for the whole run.
  restart({"--channel", "off"});
  sign_in_once();
  trust();
  for (int i = 0; i < 2; ++i) {
    auto stream = open();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().reason, "no end-to-end channel to this server");
  }
  std::size_t asked = 0;
  for (const auto& entry : records("request")) asked += entry.at("path") == "/vex1";
  EXPECT_EQ(asked, 1u);

  // A server showing another identity key is refused every time, loudly.
  restart({"--channel-fault", "other-key"});
  sign_in_once();
  trust();
  testing::log_capture().clear();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(open());
  std::size_t refusals = 0;
  for (const auto& line : logged("quillmore_view::channel_registry")) {
    refusals +=
        line.starts_with(fmt::format("ERROR vex1: {} presented the WRONG identity key — refusing: ", address()));
  }
  EXPECT_EQ(refusals, 2u);
}

TEST_F(ChannelRegistryTest, DecidesByTheKindOfFailureNotByItsText) {
  // A server whose port holds "404" (so the channel's URL does, and every message naming it) and
  // whose channel is not ready at the first attempt: that failure is one to retry, and the next
  // WebSocket gets its stream.
  bool started = false;
  for (int candidate = 40400; candidate < 40500 && !started; ++candidate) {
    try {
      restart({"--port", std::to_string(candidate), "--channel-fault", "unavailable-once"});
      started = true;
    } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): a taken port
      // taken: the next one
    }
  }
  ASSERT_TRUE(started) << "no free port from 40400 to 40499";
  sign_in_once();
  trust();
  auto first = open();
  ASSERT_FALSE(first);
  EXPECT_TRUE(std::ranges::any_of(logged("quillmore_view::channel_registry"), [&](const std::string& line) {
    return line.starts_with(fmt::format("WARN vex1: {} channel not available right now (", address())) &&
           line.ends_with(") — will retry");
  }));
  auto second = open();
  ASSERT_TRUE(second) << second.error().reason;
  EXPECT_EQ(channels_opened(), 1u);
}

TEST_F(ChannelRegistryTest, ReopensAChannelThatFailsWhileAStreamOpens) {
  // The server closes the channel at the second stream; the registry opens one more channel,
  // on which that stream opens.
  restart({"--channel-fault", "close-on-open"});
  sign_in_once();
  trust();
  ASSERT_TRUE(open());
  auto second = open();
  ASSERT_TRUE(second) << second.error().reason;
  EXPECT_EQ(channels_opened(), 2u);
  EXPECT_TRUE(std::ranges::any_of(logged("quillmore_view::channel_registry"), [&](const std::string& line) {
    return line.starts_with(fmt::format("WARN vex1: channel to {} died mid-open (", address())) &&
           line.ends_with(") — reopening once");
  }));

  // A server that never opens streams fails twice, and no more.
  restart({"--channel-fault", "ignore-opens"});
  sign_in_once();
  trust({.open_wait = 200ms});
  auto late = open();
  ASSERT_FALSE(late);
  EXPECT_EQ(
      late.error().reason,
      fmt::format("vex1 channel to {} failed twice: vex1: the server did not open the stream in time", address()));
  EXPECT_EQ(channels_opened(), 2u);

  // A refusal is the server's answer: not retried, and the channel stays.
  restart({"--channel-fault", "refuse-streams"});
  sign_in_once();
  trust();
  for (int i = 0; i < 2; ++i) {
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, fmt::format(R"(vex1 stream to {} refused: "nope" (status 403))", address()));
  }
  EXPECT_EQ(channels_opened(), 1u);
}

TEST_F(ChannelRegistryTest, ReplacesACachedChannelThatDied) {
  restart();
  sign_in_once();
  trust();
  ASSERT_TRUE(open());
  // The server goes and comes back on the same port: the cached channel has died meanwhile.
  std::uint16_t same_port = port;
  restart({"--port", std::to_string(same_port)});
  sign_in_once();
  auto again = open();
  ASSERT_TRUE(again) << again.error().reason;
  EXPECT_TRUE(std::ranges::any_of(logged("quillmore_view::channel_registry"), [&](const std::string& line) {
    return line.starts_with(fmt::format("WARN vex1: cached channel to {} is dead (", address())) &&
           line.ends_with(") — reopening");
  }));
}

}  // namespace
}  // namespace quillmore
