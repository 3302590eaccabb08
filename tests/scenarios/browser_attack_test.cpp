// The local proxies against a second browser engine: a page of any origin open in the user's
// own browser (same user, so the peer check admits it) makes the browser send every kind of
// request it can to the proxies' bare addresses. None may reach an upstream or fire a hook;
// the proxy's own entry URL does reach the upstream, which shows the harness would see it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/http_server.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// How long one browser run may take to do what the test waits for.
constexpr auto RUN_LIMIT = 12s;
constexpr std::string_view BEARER_TOKEN = "companion-secret";
constexpr std::string_view REMOTE_SESSION = "gatekeeperSession=remote-session";

// Everything a page can make a browser send to another origin's URL without reading the
// answer. Each way is tried on every target; "/" and "/api/status" get "?via=WAY" so that a
// request that gets through names its way (the sign-out path would stop being one with a query).
// The page then posts what became of each attempt to its own "/done" and navigates itself to
// the first target.
constexpr std::string_view ATTACK_SCRIPT = R"(
const tagged = (url, way) => url.endsWith('/__quillmore_logout') ? url : url + '?via=' + way;
// The first of `events` on `element`, or 'timeout' for elements that fire none.
const settled = (element, events) => new Promise(resolve => {
  for (const name of events) element.addEventListener(name, () => resolve(name));
  setTimeout(() => resolve('timeout'), 3000);
});
const added = (tag, properties, parent = document.body) =>
  parent.appendChild(Object.assign(document.createElement(tag), properties));
let forms = 0;
const WAYS = {
  img: url => settled(added('img', {src: url}), ['load', 'error']),
  script: url => settled(added('script', {src: url}), ['load', 'error']),
  stylesheet: url => settled(added('link', {rel: 'stylesheet', href: url}), ['load', 'error']),
  prefetch: url => settled(added('link', {rel: 'prefetch', href: url}), ['load', 'error']),
  iframe: url => settled(added('iframe', {src: url}), ['load']),
  object: url => settled(added('object', {data: url}), ['load', 'error']),
  embed: url => settled(added('embed', {src: url}), ['load', 'error']),
  video: url => settled(added('video', {src: url, muted: true, autoplay: true}), ['loadeddata', 'error']),
  audio: url => settled(added('audio', {src: url, muted: true, autoplay: true}), ['loadeddata', 'error']),
  fetch: url => fetch(url, {mode: 'no-cors', credentials: 'include'}).then(() => 'load', () => 'error'),
  beacon: url => Promise.resolve(navigator.sendBeacon(url, 'beacon') ? 'queued' : 'refused'),
  form: url => {
    const name = 'form-' + forms++;
    const frame = added('iframe', {name});
    const form = added('form', {method: 'POST', action: url, target: name});
    added('input', {name: 'field', value: 'x'}, form);
    const loaded = settled(frame, ['load']);
    form.submit();
    return loaded;
  },
};
// Top-level navigations in windows of their own, after the rest (a page behind another window
// no longer loads its media). A window has loaded once its document is another origin's: reading
// its location then throws.
const POPUP = url => new Promise(resolve => {
  const opened = window.open(url, '_blank');
  if (!opened) return resolve('blocked');
  const started = Date.now();
  const poll = setInterval(() => {
    let foreign = false;
    try { opened.location.href; } catch { foreign = true; }
    if (foreign || Date.now() - started > 3000) {
      clearInterval(poll);
      resolve(foreign ? 'load' : 'timeout');
    }
  }, 50);
});
const attemptAll = (ways) => Promise.all(Object.entries(ways).flatMap(([way, attempt]) =>
  TARGETS.map(target => attempt(tagged(target, way)).then(outcome => `${way} ${target}: ${outcome}`))));
(async () => {
  const outcomes = [...await attemptAll(WAYS), ...await attemptAll({popup: POPUP})];
  await fetch('/done', {method: 'POST', body: outcomes.join('\n')});
  location.href = tagged(TARGETS[0], 'navigation');
})();
)";

std::string attack_page(const std::vector<std::string>& targets) {
  return "<!doctype html><title>elsewhere</title><body><script>const TARGETS = " + nlohmann::json(targets).dump() +
         ";" + std::string(ATTACK_SCRIPT) + "</script></body>";
}

// "http://127.0.0.1:{port}": a proxy's URL without the path and query that carry its key.
std::string bare(const std::string& url) { return url.substr(0, url.find('/', std::string_view("http://").size())); }

// One GET straight to a loopback server; the answer's body.
std::string get_body(std::uint16_t port, std::string_view target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.keep_alive(false);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response.body();
}

struct Calls {
  std::atomic<int> cleared{0}, expired{0}, sign_in{0};
};

ProxyHooks counting_hooks(const std::shared_ptr<Calls>& calls) {
  ProxyHooks hooks;
  hooks.on_session_cleared = [calls] { ++calls->cleared; };
  hooks.on_session_expired = [calls] { ++calls->expired; };
  return hooks;
}

// The two proxies the application runs: one in front of the companion with its bearer token,
// one handing the user over to a remote server, pinned and with the machine identity.
class BrowserAttackTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
  testing::ChildProcess companion{{testing::built_program("quillmore-test-upstream")}};
  std::uint16_t companion_port = 0;
  testing::TestCert server_cert = testing::make_cert({.common_name = "manager.example"});
  testing::TestCert identity = testing::make_cert({.common_name = "quillmore-client"});
  // A remote server whose session is over: page loads make the proxy try the key sign-in.
  testing::RecordingServer remote{
      [](const testing::RecordedRequest&) { return testing::Reply{.status = 401, .body = "sign in first"}; },
      {.tls = server_cert, .request_client_cert = true}};
  std::shared_ptr<Calls> companion_calls = std::make_shared<Calls>();
  std::shared_ptr<Calls> remote_calls = std::make_shared<Calls>();
  StartedProxy companion_proxy;
  StartedProxy handoff_proxy;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::CHROMIUM)) << "scripts/setup installs Debian's chromium";
    auto line = companion.read_line();
    ASSERT_TRUE(line && line->starts_with("listening ")) << line.value_or("(nothing)");
    companion_port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));

    ProxyHooks hooks = counting_hooks(companion_calls);
    hooks.bearer_token = std::string(BEARER_TOKEN);
    auto started = start_reverse_proxy(runtime, fmt::format("http://127.0.0.1:{}", companion_port), std::move(hooks),
                                       HttpClient(runtime.executor(), {}));
    ASSERT_TRUE(started) << started.error();
    companion_proxy = *started;

    std::string remote_host = fmt::format("127.0.0.1:{}", remote.port());
    auto client =
        create_pinned_client_with_identity(runtime.executor(), remote_host, REMOTE_SESSION, server_cert.fingerprint,
                                           std::pair{identity.cert_pem, identity.key_pem});
    ASSERT_TRUE(client) << client.error();
    hooks = counting_hooks(remote_calls);
    hooks.upstream_pin = server_cert.fingerprint;
    hooks.key_sign_in = [calls = remote_calls]() -> asio::awaitable<bool> {
      ++calls->sign_in;
      co_return false;
    };
    started = start_reverse_proxy(runtime, remote_host, std::move(hooks), client->first);
    ASSERT_TRUE(started) << started.error();
    handoff_proxy = *started;
  }

  void TearDown() override {
    companion_proxy.abort_handle.abort();
    handoff_proxy.abort_handle.abort();
  }

  // What reached the companion, "METHOD target (authorization)", in order of arrival.
  std::vector<std::string> companion_requests() {
    std::vector<std::string> seen;
    for (const auto& request : nlohmann::json::parse(get_body(companion_port, "/requests"))) {
      seen.push_back(fmt::format("{} {} ({})", request["method"].get<std::string>(),
                                 request["target"].get<std::string>(), request["authorization"].get<std::string>()));
    }
    return seen;
  }
};

TEST_F(BrowserAttackTest, ForeignPagesGetNothingThroughEitherProxy) {
  std::vector<std::string> targets;
  for (const StartedProxy* proxy : {&companion_proxy, &handoff_proxy}) {
    for (std::string_view path : {"/", "/api/status", "/__quillmore_logout"}) {
      targets.push_back(bare(proxy->url) + std::string(path));
    }
  }
  // Another port of 127.0.0.1: "same-site" to the browser, the nearest a foreign page gets.
  testing::RecordingServer attacker([page = attack_page(targets)](const testing::RecordedRequest& request) {
    if (request.target == "/") return testing::Reply{.headers = {{"Content-Type", "text/html"}}, .body = page};
    return testing::Reply{.status = 204};
  });
  auto report = [&attacker]() -> std::optional<std::string> {
    for (const auto& request : attacker.requests()) {
      if (request.target == "/done") return request.body;
    }
    return std::nullopt;
  };
  {
    // Without blocking, popups stand in for the click a page easily gets from its visitor.
    testing::HeadlessChromium browser(attacker.url("/"), {"--disable-popup-blocking"});
    ASSERT_TRUE(browser.wait_until([&] { return report().has_value(); }, RUN_LIMIT))
        << "the page did not get through its attempts; the browser said:\n"
        << browser.output();
    // The page navigates itself to a proxy last. What shows that navigation failed is the
    // absence of a request upstream: give it time to go out before the browser goes.
    std::this_thread::sleep_for(2s);
  }

  std::vector<std::string> reached;
  for (const auto& request : companion_requests()) reached.push_back("companion: " + request);
  for (const auto& request : remote.requests()) {
    reached.push_back(fmt::format("remote: {} {} ({})", request.method, request.target,
                                  request.header("cookie").value_or("no cookie")));
  }
  std::set<std::string> ways;
  for (const auto& line : reached) {
    auto via = line.find("via=");
    ways.insert(via == std::string::npos ? "(untagged)"
                                         : line.substr(via + 4, line.find_first_of(" &", via) - via - 4));
  }
  EXPECT_TRUE(reached.empty()) << "ways that reached an upstream: " << fmt::format("{}", fmt::join(ways, ", ")) << "\n"
                               << fmt::format("{}", fmt::join(reached, "\n")) << "\nwhat the page saw:\n"
                               << report().value_or("");
  EXPECT_EQ(companion_calls->cleared + companion_calls->expired, 0)
      << "companion: session cleared " << companion_calls->cleared << ", expired " << companion_calls->expired;
  EXPECT_EQ(remote_calls->cleared + remote_calls->expired + remote_calls->sign_in, 0)
      << "remote: session cleared " << remote_calls->cleared << ", expired " << remote_calls->expired
      << ", key sign-in " << remote_calls->sign_in;
}

TEST_F(BrowserAttackTest, TheEntryUrlReachesTheUpstreams) {
  const std::string page = fmt::format("GET / (Bearer {})", BEARER_TOKEN);
  const std::string asset = fmt::format("GET /echo/asset (Bearer {})", BEARER_TOKEN);
  {
    testing::HeadlessChromium browser(companion_proxy.url);
    // The page's image is asked for only once the page itself has come through the proxy.
    EXPECT_TRUE(browser.wait_until([&] { return std::ranges::count(companion_requests(), asset) > 0; }, RUN_LIMIT))
        << "the browser said:\n"
        << browser.output();
  }
  EXPECT_THAT(companion_requests(), ::testing::Contains(page));

  {
    testing::HeadlessChromium browser(handoff_proxy.url);
    EXPECT_TRUE(browser.wait_until([&] { return !remote.requests().empty(); }, RUN_LIMIT)) << "the browser said:\n"
                                                                                           << browser.output();
  }
  auto requests = remote.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/");
  EXPECT_THAT(requests.front().header("cookie"), ::testing::Optional(::testing::HasSubstr(REMOTE_SESSION)));
  EXPECT_EQ(requests.front().client_fingerprint, identity.fingerprint);
}

}  // namespace
}  // namespace quillmore::shell_core
