#include "view/routing_state.hpp"

#include "view/cert_probe.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_home.hpp"
#include "support/tls_server.hpp"

namespace quillmore::view {
namespace {

using testing::closed_port;
using testing::LoopbackTlsServer;
using testing::make_cert;
using testing::TcpRelay;
using testing::TestCert;

std::string loopback(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

TEST(ProbeEndpoint, SplitsTheAddressAndDefaultsToPort443) {
  struct Case {
    std::string address;
    ProbeEndpoint endpoint;
  };
  const Case cases[] = {
      {"manager.example.com:8443", {"manager.example.com", "8443"}},
      {"manager.example.com", {"manager.example.com", "443"}},
      {"10.0.0.1:9000:extra", {"10.0.0.1", "9000"}},
      {"[fd00::1]:8443", {"fd00::1", "8443"}},
      {"[fd00::1]", {"fd00::1", "443"}},
  };
  for (const auto& [address, endpoint] : cases) EXPECT_EQ(probe_endpoint(address), endpoint) << address;
}

TEST(FetchCertFingerprint, ReadsTheLeafOfEveryKindOfServer) {
  struct Case {
    testing::KeyKind key;
    bool tls12_only;
  };
  for (auto [key, tls12_only] : {Case{testing::KeyKind::ecdsa_p256, false}, Case{testing::KeyKind::rsa2048, false},
                                 Case{testing::KeyKind::ed25519, false}, Case{testing::KeyKind::ecdsa_p256, true}}) {
    // Expired and named for another host: the probe only reads the certificate.
    auto cert =
        make_cert({.key = key, .common_name = "elsewhere.example", .valid_from_days = -30, .valid_until_days = -1});
    LoopbackTlsServer server(cert, {.tls12_only = tls12_only});
    auto presented = fetch_cert_fingerprint_sync(loopback(server.port()));
    ASSERT_TRUE(presented) << presented.error();
    EXPECT_EQ(presented->fingerprint, cert.fingerprint);
    EXPECT_FALSE(presented->through_proxy);
  }
}

TEST(FetchCertFingerprint, FailuresSayWhichStepFailed) {
  TcpRelay dead_end(closed_port());  // accepts, then closes when it cannot reach its target
  struct Case {
    std::string address;
    std::string message_start;
  };
  const Case cases[] = {
      {loopback(closed_port()), "TCP connect failed: "},
      {loopback(dead_end.port()), "TLS handshake failed: "},
  };
  for (const auto& [address, message_start] : cases) {
    auto presented = fetch_cert_fingerprint_sync(address);
    ASSERT_FALSE(presented) << address;
    EXPECT_TRUE(presented.error().starts_with(message_start)) << presented.error();
  }
}

TEST(FetchCertFingerprint, ASilentServerTimesOut) {
  boost::asio::io_context io;
  // Listening but never accepting: the connection is made, the handshake is never answered.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto started = std::chrono::steady_clock::now();
  auto presented = fetch_cert_fingerprint_sync(loopback(silent.local_endpoint().port()));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(presented);
  EXPECT_EQ(presented.error(), "TLS handshake failed: Connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

// One trusted server whose identity certificate is `own`. The address under test is a relay
// that counts the probes and leads to the server's own certificate or to a front's.
class RouteDecision : public ::testing::Test {
 protected:
  testing::TempHome home;
  TestCert own = make_cert();
  TestCert front = make_cert();
  LoopbackTlsServer own_server{own};
  LoopbackTlsServer front_server{front};
  TcpRelay relay{front_server.port()};
  std::string address = loopback(relay.port());
  AppState state;

  // The server is published at the relay's address; its last address is elsewhere.
  void trust(std::string last_address, std::vector<std::string> fronted = {}) {
    state.trust_store.servers["alpha"] = TrustedServer{"alpha",
                                                       {},
                                                       {},
                                                       own.fingerprint,
                                                       std::move(last_address),
                                                       fmt::format("https://127.0.0.1:{}/console", relay.port()),
                                                       std::move(fronted)};
    testing::log_capture().clear();
  }
  std::optional<ChannelTarget> target(std::string_view at) {
    return channel_target(state.trust_store_mutex, state.trust_store, at);
  }
  const std::vector<std::string>& marks() { return state.trust_store.servers["alpha"].fronted_addresses; }
  std::size_t fronted_lines() {
    auto line = fmt::format(
        "INFO quillmore_view::server_proxy: route: {} is fronted (transport cert ≠ server key) — CA-verified "
        "transport, identity end-to-end",
        address);
    auto lines = testing::log_capture().lines();
    return std::count(lines.begin(), lines.end(), line);
  }

  const ChannelTarget pinned{own.fingerprint, true};
  const ChannelTarget unpinned{own.fingerprint, false};
};

TEST_F(RouteDecision, ALastAddressIsPinnedWithoutAProbe) {
  trust(address);  // behind it a front, which a probe would report
  EXPECT_EQ(target(address), pinned);
  EXPECT_EQ(target(address), pinned);
  EXPECT_EQ(target("127.0.0.1:1"), std::nullopt);  // not trusted
  EXPECT_EQ(relay.connections(), 0u);
  EXPECT_TRUE(marks().empty());
}

TEST_F(RouteDecision, AFrontIsLoggedOnceAndRemembered) {
  trust(loopback(closed_port()));
  EXPECT_EQ(target(address), unpinned);
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(marks(), std::vector<std::string>{address});
  EXPECT_EQ(fronted_lines(), 1u);

  relay.set_target(own_server.port());  // a probe now would find the server's own certificate
  EXPECT_EQ(target(address), unpinned);
  EXPECT_TRUE(route_is_fronted(state.trust_store_mutex, state.trust_store, address, own.fingerprint));
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(fronted_lines(), 1u);
}

TEST_F(RouteDecision, FrontedAddressesFromTheStoreCountFromTheStart) {
  relay.set_target(own_server.port());
  trust(loopback(closed_port()), {address});
  EXPECT_EQ(target(address), unpinned);
  EXPECT_EQ(relay.connections(), 0u);
  EXPECT_EQ(fronted_lines(), 0u);
}

TEST_F(RouteDecision, TheServersOwnCertificateIsPinnedAndProbedEachTime) {
  relay.set_target(own_server.port());
  trust(loopback(closed_port()));
  EXPECT_EQ(target(address), pinned);
  EXPECT_EQ(target(address), pinned);
  EXPECT_EQ(relay.connections(), 2u);
  EXPECT_TRUE(marks().empty());

  relay.set_target(front_server.port());
  EXPECT_EQ(target(address), unpinned);
  EXPECT_EQ(relay.connections(), 3u);
}

TEST_F(RouteDecision, AFailedProbeIsPinnedAndNotRemembered) {
  trust(loopback(closed_port()));
  relay.set_target(closed_port());  // the relay answers and hangs up: the handshake fails
  EXPECT_EQ(target(address), pinned);

  relay.set_target(front_server.port());
  EXPECT_EQ(target(address), unpinned);
  EXPECT_EQ(relay.connections(), 2u);
}

TEST_F(RouteDecision, AnUnreachableAddressIsPinned) {
  auto nowhere = loopback(closed_port());
  state.trust_store.servers["alpha"] =
      TrustedServer{"alpha", {}, {}, own.fingerprint, "127.0.0.1:1", "https://" + nowhere, {}};
  EXPECT_EQ(target(nowhere), pinned);
  EXPECT_TRUE(marks().empty());
}

}  // namespace
}  // namespace quillmore::view
