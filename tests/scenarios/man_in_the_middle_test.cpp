// A man in the middle on every TLS path from the desktop to a remote Manager server: a front
// that ends TLS under a certificate of its own at the address the desktop dials and relays to
// the real server, or, for the channel's handshake, to an impostor with an identity key of its
// own. Every path refuses it with its own words, and nothing reaches the real server. (The
// channel itself passes a front that relays to the real server: its handshake proves the
// server's key end to end; see AFrontTheRouteProbeDidNotSeeIsFoundByTheChannelsTransport.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manager_server_fixture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/tcp_relay.hpp"
#include "support/tinyproxy.hpp"
#include "support/tls_front.hpp"
#include "view/channel_registry.hpp"
#include "view/routing_state.hpp"

namespace quillmore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using shell_core::HeaderList;
using ::testing::HasSubstr;
using testing::proxy_support::Answer;

// What the proxy's hooks were told.
struct Told {
  std::atomic<int> sign_ins{0};
  std::atomic<int> websockets{0};
};

class ManInTheMiddle : public testing::ManagerServerTest {
 protected:
  void SetUp() override { testing::log_capture().clear(); }
  void TearDown() override {
    for (auto& handle : handles) handle.abort();
  }

  // A hand-off proxy in front of `address`, pinned to the real server's certificate as the
  // hand-off gives it (or to `pin_to`, a front's, as a hand-off through a front gives that; none
  // for `pinned` false), presenting the machine identity, with the stored session. With
  // `channel`, its WebSockets first ask the channel registry of `routing`.
  std::uint16_t hand_off_proxy(const std::string& address, bool pinned, bool channel,
                               std::optional<std::string> pin_to = {}) {
    std::optional<std::string> pin;
    if (pinned) pin = pin_to.value_or(fingerprint);
    auto upstream = shell_core::create_pinned_client_with_identity(runtime.executor(), address, std::nullopt, pin,
                                                                   std::pair{identity.cert_pem, identity.key_pem});
    if (!upstream) throw std::runtime_error(upstream.error());
    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = pin;
    hooks.verify_ca = !pinned;
    hooks.session_cookie = [cookie = "gatekeeperSession=" + session]() -> asio::awaitable<std::optional<std::string>> {
      co_return cookie;
    };
    hooks.key_sign_in = [told = told]() -> asio::awaitable<bool> {
      ++told->sign_ins;
      co_return false;
    };
    hooks.on_websocket_open = [told = told](std::string_view) { ++told->websockets; };
    if (channel) {
      hooks.channel_websocket = [state = &routing, address](std::string path, HeaderList headers) {
        return view::open_channel_websocket(*state, address, std::move(path), std::move(headers));
      };
    }
    auto started = shell_core::start_reverse_proxy(runtime, address, std::move(hooks), upstream->first);
    if (!started) throw std::runtime_error(started.error());
    handles.push_back(started->abort_handle);
    auto proxy_port = static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
    testing::proxy_support::KEY_COOKIES[proxy_port] = started->key_cookie;
    return proxy_port;
  }

  // Another reference server, with an identity of its own and a record of its own.
  std::unique_ptr<testing::ChildProcess> start_impostor(std::uint16_t& impostor_port) {
    std::string record = (home.path() / "impostor-record.jsonl").string();
    ::setenv("QUILLMORE_SERVER_RECORD", record.c_str(), 1);
    auto impostor = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{QUILLMORE_MANAGER_SERVER, "--data-dir", (home.path() / "impostor").string()});
    ::setenv("QUILLMORE_SERVER_RECORD", record_path().c_str(), 1);
    auto line = impostor->read_line(30s).value_or("");
    std::smatch match;
    if (!std::regex_match(line, match, testing::manager_server_support::FIRST_LINE)) {
      throw std::runtime_error("impostor: " + line);
    }
    impostor_port = static_cast<std::uint16_t>(std::stoi(match[1]));
    return impostor;
  }

  std::size_t impostor_records(std::string_view kind) const {
    std::size_t count = 0;
    std::ifstream in(home.path() / "impostor-record.jsonl");
    for (std::string line; std::getline(in, line);)
      count += nlohmann::json::parse(line).at("kind").get<std::string>() == kind;
    return count;
  }

  // Requests for `path` in a record, the WebSocket upgrades among them (answered or refused).
  static std::size_t requests_for(const std::vector<nlohmann::json>& requests, std::string_view path) {
    return std::ranges::count_if(requests, [&](const nlohmann::json& entry) { return entry.at("path") == path; });
  }
  std::vector<nlohmann::json> impostor_requests() const {
    std::vector<nlohmann::json> found;
    std::ifstream in(home.path() / "impostor-record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry.at("kind") == "request") found.push_back(std::move(entry));
    }
    return found;
  }
  // What the server saw of WebSockets (and of their refusals) for "/ws/echo".
  std::size_t echo_attempts() const {
    return requests_for(records("request"), "/ws/echo") + records("websocket").size();
  }

  shell_core::Runtime runtime{2, 2};
  testing::TestCert identity = testing::make_cert({.key = testing::KeyKind::ed25519});
  std::string session;
  view::AppState routing;
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::vector<shell_core::ProxyAbortHandle> handles;
};

// A proxy's answer as "{status} {body}".
std::string through(std::uint16_t proxy, const std::string& raw) {
  Answer answer = testing::proxy_support::send_raw(proxy, raw);
  return fmt::format("{} {}", answer.status, answer.body);
}

std::string upgrade(std::uint16_t proxy) {
  return testing::proxy_support::get("/ws/echo", proxy,
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
}

bool registry_logged(std::string_view line) {
  auto lines = testing::log_capture().lines_of("quillmore_view::channel_registry");
  return std::ranges::find(lines, line) != lines.end();
}

TEST_F(ManInTheMiddle, EveryTlsPathRefusesAnotherCertificateAndNothingReachesTheServer) {
  start();
  {
    auto signing_in = client_as(&identity);
    session = sign_in(signing_in, identity);
  }
  auto mitm = testing::make_cert();
  testing::TlsFront front(mitm, port);
  const std::string at_front = fmt::format("127.0.0.1:{}", front.port());
  const std::string mismatch =
      fmt::format("certificate fingerprint mismatch (pinned {}, presented {})", fingerprint, mitm.fingerprint);
  // Behind a second front, an impostor shows an identity key of its own in the channel.
  std::uint16_t impostor_port = 0;
  auto impostor = start_impostor(impostor_port);
  testing::TlsFront impostor_front(testing::make_cert(), impostor_port);
  const std::string at_impostor = fmt::format("127.0.0.1:{}", impostor_front.port());
  // The trust store knows the server as last reached at the first front's address (where the
  // channel's transport is pinned) and as published at the second (a front, so the channel's
  // handshake alone proves the server).
  view::TrustedServer trusted;
  trusted.server_id = "reference";
  trusted.fingerprint = fingerprint;
  trusted.last_address = at_front;
  trusted.public_url = "https://" + at_impostor;
  routing.trust_store.servers["reference"] = trusted;
  view::index_addresses(routing.trust_store);

  auto pinned_proxy = hand_off_proxy(at_front, true, false);
  auto unpinned_proxy = hand_off_proxy(at_front, false, false);
  auto impostor_proxy = hand_off_proxy(at_impostor, true, true);
  auto connections = records("connection").size();

  auto page_load = [](std::uint16_t proxy) {
    return testing::proxy_support::get("/", proxy, testing::proxy_support::PAGE_LOAD);
  };
  struct Attack {
    const char* path;
    std::function<std::string()> attempt;  // what the desktop's side says
    std::vector<std::string> said;         // pieces of it
    // The line logged for it under the channel registry's target, if any.
    std::string logged = {};
  };
  const Attack attacks[] = {
      {"the pinned HTTP client",
       [&] {
         auto pinned = shell_core::create_pinned_client_with_identity(io.get_executor(), at_front,
                                                                      "gatekeeperSession=" + session, fingerprint,
                                                                      std::pair{identity.cert_pem, identity.key_pem});
         if (!pinned) return pinned.error();
         auto fetched = get(pinned->first, fmt::format("https://{}/api/status", at_front));
         return fetched.error ? fetched.error->message : fmt::format("answered {}", fetched.status);
       },
       {fmt::format("error sending request for url (https://{}/api/status): connect: {}", at_front, mismatch)}},
      {"a page load through the hand-off proxy",
       [&] { return through(pinned_proxy, page_load(pinned_proxy)); },
       {"502 ", mismatch}},
      {"a page WebSocket on the transport route, pinned",
       [&] { return through(pinned_proxy, upgrade(pinned_proxy)); },
       {"502 upstream tls: " + mismatch}},
      {"a page WebSocket on the transport route, checked against the public roots",
       [&] { return through(unpinned_proxy, upgrade(unpinned_proxy)); },
       {"502 upstream tls: ", "self-signed certificate"}},
      // Behind a front, another key refuses the WebSocket outright: it never falls back to a
      // transport that would end at the front.
      {"the channel's handshake with the impostor's key",
       [&] { return through(impostor_proxy, upgrade(impostor_proxy)); },
       {"502 no end-to-end channel to this server"},
       fmt::format("ERROR vex1: {} presented the WRONG identity key — refusing: vex1: server key is not the pinned "
                   "one — refusing",
                   at_impostor)},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.path);
    std::string said = attack.attempt();
    for (const auto& piece : attack.said) EXPECT_THAT(said, HasSubstr(piece));
    if (!attack.logged.empty()) {
      EXPECT_TRUE(registry_logged(attack.logged)) << ::testing::PrintToString(testing::log_capture().lines());
    }
    EXPECT_EQ(records("connection").size(), connections) << "the real server was reached";
  }
  // The first front never completed a handshake; the impostor opened no stream for anybody.
  EXPECT_EQ(front.connections(), 0u);
  EXPECT_EQ(impostor_records("websocket") + impostor_records("stream"), 0u);
  EXPECT_EQ(impostor_records("sign-in"), 0u);
  EXPECT_EQ(told->sign_ins.load(), 0);
  EXPECT_EQ(told->websockets.load(), 0);
}

// Behind a TLS front the transport route ends at the front, which is what the channel keeps a
// WebSocket's messages from: the hand-off pins the front's certificate (as a hand-off through a
// front does), so falling back would hand the WebSocket to whoever stands there.
TEST_F(ManInTheMiddle, BehindAFrontAWebSocketGoesEndToEndOrNotAtAll) {
  start();
  session = sign_in(client_as(&identity), identity);
  auto front_cert = testing::make_cert();
  testing::TlsFront front(front_cert, port);
  const std::string at_front = fmt::format("127.0.0.1:{}", front.port());
  std::uint16_t impostor_port = 0;
  auto impostor = start_impostor(impostor_port);
  auto impostor_cert = testing::make_cert();
  testing::TlsFront impostor_front(impostor_cert, impostor_port);
  const std::string at_impostor = fmt::format("127.0.0.1:{}", impostor_front.port());
  // The server is published behind the first front; a second entry for it names the second.
  for (const auto& [id, published] : {std::pair{"reference", at_front}, std::pair{"reference-mirror", at_impostor}}) {
    view::TrustedServer trusted;
    trusted.server_id = id;
    trusted.fingerprint = fingerprint;
    trusted.last_address = id == std::string_view("reference") ? fmt::format("127.0.0.1:{}", port)
                                                               : fmt::format("127.0.0.1:{}", testing::closed_port());
    trusted.public_url = "https://" + published;
    routing.trust_store.servers[id] = trusted;
  }
  view::index_addresses(routing.trust_store);

  // A front that shows another identity key in the channel gets no WebSocket.
  auto at_impostor_proxy = hand_off_proxy(at_impostor, true, true, impostor_cert.fingerprint);
  EXPECT_EQ(through(at_impostor_proxy, upgrade(at_impostor_proxy)), "502 no end-to-end channel to this server");
  EXPECT_EQ(requests_for(impostor_requests(), "/ws/echo"), 0u);
  EXPECT_EQ(impostor_records("websocket"), 0u);
  auto hook_lines = testing::log_capture().lines_of("quillmore_view::server_proxy");
  EXPECT_NE(
      std::ranges::find(hook_lines, fmt::format("WARN ws: no channel stream to {} (no end-to-end channel to this "
                                                "server) — refusing the WebSocket: behind a TLS front it goes end "
                                                "to end or not at all",
                                                at_impostor)),
      hook_lines.end())
      << ::testing::PrintToString(hook_lines);

  // The honest front carries the channel.
  auto at_front_proxy = hand_off_proxy(at_front, true, true, front_cert.fingerprint);
  EXPECT_EQ(through(at_front_proxy, upgrade(at_front_proxy)), "101 ");
  ASSERT_TRUE(testing::eventually([&] { return records("websocket").size() == 2; }));  // opened and closed
  EXPECT_EQ(records("websocket")[0].at("route"), "channel");

  // Once a channel has opened, any failure refuses: here the server comes back without one, and
  // the front answers 404 for it.
  std::uint16_t same_port = port;
  start({"--port", std::to_string(same_port), "--channel", "off"});
  // The front ends the channel's connection with the old server's.
  ASSERT_TRUE(testing::eventually([] {
    return !testing::log_capture().lines_of("quillmore_shell_core::channel_client").empty();
  })) << ::testing::PrintToString(testing::log_capture().lines());
  session = sign_in(client_as(&identity), identity);
  auto after_restart = hand_off_proxy(at_front, true, true, front_cert.fingerprint);
  auto seen = echo_attempts();
  EXPECT_EQ(through(after_restart, upgrade(after_restart)), "502 no end-to-end channel to this server");
  EXPECT_EQ(echo_attempts(), seen);
}

// A 404 at "/vex1" through a front may be the front's: it is asked again each time, and the
// WebSocket falls back as long as no channel has ever opened to the server. On a direct route
// the 404 is the server's own and is remembered, as before.
TEST_F(ManInTheMiddle, ANoChannelAnswerBehindAFrontIsAskedAgainAndADirectRouteRemembersIt) {
  start({"--channel", "off"});
  session = sign_in(client_as(&identity), identity);
  auto front_cert = testing::make_cert();
  testing::TlsFront front(front_cert, port);
  const std::string at_front = fmt::format("127.0.0.1:{}", front.port());
  const std::string direct = fmt::format("127.0.0.1:{}", port);
  view::TrustedServer trusted;
  trusted.server_id = "reference";
  trusted.fingerprint = fingerprint;
  trusted.last_address = direct;
  trusted.public_url = "https://" + at_front;
  routing.trust_store.servers["reference"] = trusted;
  view::index_addresses(routing.trust_store);

  auto at_front_proxy = hand_off_proxy(at_front, true, true, front_cert.fingerprint);
  auto direct_proxy = hand_off_proxy(direct, true, true);
  auto asked = [&] { return requests_for(records("request"), "/vex1"); };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(through(at_front_proxy, upgrade(at_front_proxy)), "101 ");
  EXPECT_EQ(asked(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(through(direct_proxy, upgrade(direct_proxy)), "101 ");
  EXPECT_EQ(asked(), 3u);
  for (const auto& entry : records("websocket")) EXPECT_EQ(entry.at("route"), "websocket");
}

// A front the route probe did not see (here it stands at the server's last address, which is
// never probed) shows itself to the channel's pinned transport: the route is fronted from then
// on, and the WebSocket goes end to end through it or not at all, never by the transport route
// that the hand-off pinned to the front's certificate.
TEST_F(ManInTheMiddle, AFrontTheRouteProbeDidNotSeeIsFoundByTheChannelsTransport) {
  start();
  session = sign_in(client_as(&identity), identity);
  auto front_cert = testing::make_cert();
  testing::TlsFront front(front_cert, port);
  const std::string at_front = fmt::format("127.0.0.1:{}", front.port());
  std::uint16_t impostor_port = 0;
  auto impostor = start_impostor(impostor_port);
  auto impostor_cert = testing::make_cert();
  testing::TlsFront impostor_front(impostor_cert, impostor_port);
  const std::string at_impostor = fmt::format("127.0.0.1:{}", impostor_front.port());
  for (const auto& [id, last] : {std::pair{"reference", at_front}, std::pair{"reference-mirror", at_impostor}}) {
    view::TrustedServer trusted;
    trusted.server_id = id;
    trusted.fingerprint = fingerprint;
    trusted.last_address = last;
    routing.trust_store.servers[id] = trusted;
  }
  view::index_addresses(routing.trust_store);

  auto at_impostor_proxy = hand_off_proxy(at_impostor, true, true, impostor_cert.fingerprint);
  EXPECT_EQ(through(at_impostor_proxy, upgrade(at_impostor_proxy)), "502 no end-to-end channel to this server");
  EXPECT_EQ(requests_for(impostor_requests(), "/ws/echo"), 0u);
  EXPECT_EQ(impostor_records("websocket"), 0u);

  auto at_front_proxy = hand_off_proxy(at_front, true, true, front_cert.fingerprint);
  EXPECT_EQ(through(at_front_proxy, upgrade(at_front_proxy)), "101 ");
  ASSERT_TRUE(testing::eventually([&] { return records("websocket").size() == 2; }));  // opened and closed
  EXPECT_EQ(records("websocket")[0].at("route"), "channel");
  EXPECT_TRUE(view::route_is_fronted(routing.trust_store_mutex, routing.trust_store, at_front, fingerprint));
  EXPECT_TRUE(registry_logged(
      fmt::format("ERROR vex1: {} presented the WRONG identity key — refusing: vex1: cannot open wss://{}/vex1: "
                  "certificate fingerprint mismatch (pinned {}, presented {})",
                  at_front, at_front, fingerprint, front_cert.fingerprint)))
      << ::testing::PrintToString(testing::log_capture().lines());
  auto route_lines = testing::log_capture().lines_of("quillmore_view::server_proxy");
  EXPECT_NE(std::ranges::find(route_lines, fmt::format("INFO route: {} is fronted (transport cert ≠ server key) — "
                                                       "CA-verified transport, identity end-to-end",
                                                       at_front)),
            route_lines.end())
      << ::testing::PrintToString(route_lines);
}

// A proxy of the system's settings that looks into TLS (it answers CONNECT, then ends TLS under
// a certificate of its own and relays to the server): wherever the hand-off's pin holds, the
// connection is refused; the channel's handshake still proves the server end to end through it.
// What was seen through the proxy is no route decision: nothing is marked in the trust store,
// since the proxy, not the server's network, swapped the certificate.
TEST_F(ManInTheMiddle, AProxyThatLooksIntoTlsIsRefusedWhereThePinHoldsAndMarksNoRoute) {
  start();
  session = sign_in(client_as(&identity), identity);
  auto proxy_cert = testing::make_cert();
  testing::TlsFront looking_in(proxy_cert, 0, {.speak_connect = true});
  testing::set_proxy_environment({.http_proxy = fmt::format("http://127.0.0.1:{}", looking_in.port()),
                                  .https_proxy = fmt::format("http://127.0.0.1:{}", looking_in.port())});
  const std::string direct = fmt::format("127.0.0.1:{}", port);
  const std::string mismatch =
      fmt::format("certificate fingerprint mismatch (pinned {}, presented {})", fingerprint, proxy_cert.fingerprint);
  auto trust_at = [&](std::string last_address) {
    view::TrustedServer trusted;
    trusted.server_id = "reference";
    trusted.fingerprint = fingerprint;
    trusted.last_address = std::move(last_address);
    trusted.public_url = "https://" + direct;
    routing.trust_store.servers["reference"] = trusted;
    view::index_addresses(routing.trust_store);
  };
  auto marks = [&] { return routing.trust_store.servers["reference"].fronted_addresses; };
  trust_at(direct);

  // The pinned paths: the client, a page load and the transport route's WebSocket.
  auto pinned =
      shell_core::create_pinned_client_with_identity(io.get_executor(), direct, "gatekeeperSession=" + session,
                                                     fingerprint, std::pair{identity.cert_pem, identity.key_pem});
  ASSERT_TRUE(pinned);
  auto fetched = get(pinned->first, fmt::format("https://{}/api/status", direct));
  ASSERT_TRUE(fetched.error);
  EXPECT_THAT(fetched.error->message, HasSubstr(mismatch));
  auto transport_only = hand_off_proxy(direct, true, false);
  EXPECT_THAT(
      through(transport_only, testing::proxy_support::get("/", transport_only, testing::proxy_support::PAGE_LOAD)),
      HasSubstr(mismatch));
  EXPECT_EQ(through(transport_only, upgrade(transport_only)), "502 upstream tls: " + mismatch);
  EXPECT_EQ(told->sign_ins.load(), 0);
  auto before_channel = looking_in.tunnels().size();
  EXPECT_GE(before_channel, 3u);

  // The channel at the server's last address: its pinned transport meets the proxy's
  // certificate; the WebSocket then goes end to end through the proxy, and the address is not
  // marked fronted.
  auto with_channel = hand_off_proxy(direct, true, true);
  EXPECT_EQ(through(with_channel, upgrade(with_channel)), "101 ");
  ASSERT_TRUE(testing::eventually([&] { return records("websocket").size() == 2; }));  // opened and closed
  EXPECT_EQ(records("websocket")[0].at("route"), "channel");
  EXPECT_TRUE(marks().empty()) << ::testing::PrintToString(marks());
  EXPECT_FALSE(view::route_is_fronted(routing.trust_store_mutex, routing.trust_store, direct, fingerprint));

  // The route probe of an address other than the last one sees the proxy's certificate too:
  // fronted for that call, and nothing marked.
  trust_at(fmt::format("127.0.0.1:{}", testing::closed_port()));
  auto target = view::channel_target(routing.trust_store_mutex, routing.trust_store, direct);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->transport_pinned);
  EXPECT_TRUE(marks().empty()) << ::testing::PrintToString(marks());
  auto route_lines = testing::log_capture().lines_of("quillmore_view::server_proxy");
  EXPECT_NE(std::ranges::find(route_lines, fmt::format("INFO route: {} shows another certificate through the "
                                                       "system's proxy — treated as fronted, not remembered",
                                                       direct)),
            route_lines.end())
      << ::testing::PrintToString(route_lines);
  EXPECT_EQ(std::ranges::count_if(route_lines,
                                  [](const std::string& line) { return line.find("is fronted") != std::string::npos; }),
            0);
  // Everything went through the proxy.
  EXPECT_GT(looking_in.tunnels().size(), before_channel);
  for (const auto& tunnel : looking_in.tunnels()) EXPECT_EQ(tunnel, direct);
}

}  // namespace
}  // namespace quillmore
