#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell-core/proxy/proxy.hpp"
#include "shell-core/tls/system_proxy.hpp"
#include "support/certs.hpp"
#include "support/eventually.hpp"
#include "support/proxy_fixture.hpp"
#include "support/scripted_tls_server.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_home.hpp"
#include "view/file_log.hpp"

namespace quillmore::shell_core {
namespace {

using namespace testing::proxy_support;
using ::testing::HasSubstr;
using testing::ScriptedTlsServer;

constexpr std::string_view SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The proxy's lines go through the logging facade; the desktop's own sink writes each to
// standard error and to its log file, escaped. Installed once per process, its file in a folder
// that goes with the process.
const std::filesystem::path& desktop_log() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("quillmore-websocket-test-{}", ::getpid());
    ~Folder() { std::filesystem::remove_all(path); }
  };
  static Folder folder;
  static const std::filesystem::path file = [] {
    view::init_with_dir("desktop", folder.path);
    return folder.path / "desktop.log";
  }();
  return file;
}

// How many lines of `text` contain `part`.
std::size_t lines_containing(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(part) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

// An unmasked text frame as a server sends it (payloads under 126 bytes).
std::string server_frame(std::string_view text) {
  return std::string{'\x81', static_cast<char>(text.size())} + std::string(text);
}

std::string upgrade(std::uint16_t port, std::string_view path = "/live", std::string_view extra = "") {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      path, port, extra);
}

// A page's upgrade on a connection of its own: what it reads up to the end of the answer head,
// and the bytes after it.
struct Upgraded {
  asio::io_context io;
  tcp::socket socket{io};
  std::string head;
  std::string after;

  Upgraded(std::uint16_t port, const std::string& request) {
    socket = connect_to(io, port);
    asio::write(socket, asio::buffer(with_key(port, request)));
    std::string buffer;
    boost::system::error_code error;
    std::size_t end = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", error);
    if (error) return;
    head = buffer.substr(0, end);
    after = buffer.substr(end);
  }

  // Reads until `count` bytes arrived after the head (or the connection ends).
  std::string receive(std::size_t count) {
    boost::system::error_code error;
    if (after.size() < count) {
      std::string more(count - after.size(), '\0');
      std::size_t read = asio::read(socket, asio::buffer(more), error);
      after += more.substr(0, read);
    }
    return std::exchange(after, after.substr(std::min(count, after.size()))).substr(0, count);
  }
};

// What a page reads until the proxy ends its connection, ten seconds at most (a test of a wait
// that never ends fails instead of hanging); `ended` says whether the connection ended.
struct Received {
  std::string bytes;
  bool ended = false;
};
Received read_to_end(tcp::socket& page) {
  Received got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ready{page.native_handle(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return got;
    std::array<char, 4096> piece;
    boost::system::error_code error;
    std::size_t read = page.read_some(asio::buffer(piece), error);
    got.bytes.append(piece.data(), read);
    if (error) {
      got.ended = true;
      return got;
    }
  }
}

class WebSocketUpgrade : public ProxyTest {
 protected:
  WebSocketUpgrade() { desktop_log(); }

  testing::TestCert cert = testing::make_cert();

  std::uint16_t start_tls(const ScriptedTlsServer& server, ProxyHooks hooks) {
    if (!hooks.upstream_pin) hooks.upstream_pin = cert.fingerprint;
    return start(std::move(hooks), fmt::format("127.0.0.1:{}", server.port()));
  }
};

TEST_F(WebSocketUpgrade, ThePlainUpstreamOfTheCompanionGetsNoWebSocket) {
  auto port = start(counting_hooks());
  auto answer = send_raw(port, upgrade(port));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.body, "websocket upgrade not supported for a plain-http upstream");
  EXPECT_EQ(upstream_hits(), 0);  // nothing was dialled
}

TEST_F(WebSocketUpgrade, OnlyAGetWithoutABodyIsAnUpgrade) {
  // The upgrade goes upstream as a GET of the proxy's own writing, followed by whatever the page
  // sent after its head: another method's request, or a body, would reach the server as bytes
  // of a WebSocket it never opened. Another method is an ordinary request, without the
  // hop-by-hop Upgrade field; a GET upgrade with a body is refused.
  struct Case {
    std::string method;
    std::string extra;  // header lines after the upgrade's own
    std::string body;
    unsigned status;
    std::string server_head;  // how the server's request head begins; empty: it hears nothing
  };
  const Case cases[] = {
      {"POST", "Content-Length: 5\r\n", "hello", 403, "POST /live HTTP/1.1\r\n"},
      {"HEAD", "", "", 403, "HEAD /live HTTP/1.1\r\n"},
      {"GET", "Content-Length: 5\r\n", "hello", 400, ""},
  };
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    // The POST's body is read before the answer: closing on unread bytes would reset the
    // connection under the proxy's feet while it may still be sending.
    if (session.head().starts_with("POST")) {
      for (std::size_t got = 0; got < 5;) {
        auto part = session.read_some();
        if (part.empty()) break;
        got += part.size();
      }
    }
    session.write("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
  });
  HttpClientOptions options;
  options.tls = *pinned_tls_config(cert.fingerprint);
  for (const auto& test : cases) {
    ProxyHooks hooks = counting_hooks();
    hooks.upstream_pin = cert.fingerprint;
    auto port = start(std::move(hooks), fmt::format("127.0.0.1:{}", server.port()), options);
    auto heard = server.heads().size();
    std::string request = upgrade(port, "/live", test.extra) + test.body;
    request.replace(0, 3, test.method);
    auto answer = send_raw(port, request);
    EXPECT_EQ(answer.status, test.status) << test.method;
    auto heads = server.heads();
    if (test.server_head.empty()) {
      EXPECT_EQ(heads.size(), heard) << test.method;
    } else {
      ASSERT_EQ(heads.size(), heard + 1) << test.method;
      EXPECT_TRUE(heads.back().starts_with(test.server_head)) << heads.back();
      EXPECT_THAT(heads.back(), ::testing::Not(HasSubstr("upgrade:"))) << test.method;
    }
  }
}

TEST_F(WebSocketUpgrade, TheUpgradeRequestIsWrittenInItsOrderWithTheMergedCookie) {
  struct Case {
    std::string page_cookie;  // empty: no cookie header
    std::optional<std::string> session;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"theme=dark", std::nullopt, "theme=dark"},
      {"", "gatekeeperSession=s1", "gatekeeperSession=s1"},
      {"theme=dark", "gatekeeperSession=s1", "theme=dark; gatekeeperSession=s1"},
      {"gatekeeperSession=page; theme=dark", "gatekeeperSession=s1", "gatekeeperSession=page; theme=dark"},
  };
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    session.write("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
  });
  for (const auto& test : cases) {
    ProxyHooks hooks = counting_hooks();
    hooks.bearer_token = "token-1";
    auto session = test.session;
    hooks.session_cookie = [session]() -> asio::awaitable<std::optional<std::string>> { co_return session; };
    auto port = start_tls(server, std::move(hooks));
    // The proxy's own key cookie rides along with the page's (and in a line of its own before
    // it): it admits the page and must stay behind.
    std::string cookie = KEY_COOKIES[port];
    if (!test.page_cookie.empty()) cookie = fmt::format("{}; {}", test.page_cookie, cookie);
    Upgraded page(port, upgrade(port, "/live?tail=1", fmt::format("Cookie: {}\r\nUser-Agent: probe\r\n", cookie)));
    EXPECT_THAT(page.head, HasSubstr("403")) << test.page_cookie;
    // Every header of the page but host and cookie, lower-cased, in the page's order; then the
    // proxy's own lines.
    std::string expected = fmt::format(
        "GET /live?tail=1 HTTP/1.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\nuser-agent: probe\r\n"
        "Host: 127.0.0.1:{}\r\nX-Quillmore-Client: quillmore-desktop\r\n{}Authorization: Bearer token-1",
        server.port(), test.sent ? fmt::format("Cookie: {}\r\n", *test.sent) : "");
    EXPECT_EQ(server.heads().back(), expected) << test.page_cookie;
  }
}

// One header policy for both routes: the transport route's request leaves the page's hop-by-hop
// headers behind but its own Connection and Upgrade, and joins repeated lines into one field; the
// channel's stream is opened with one value per name.
TEST_F(WebSocketUpgrade, BothRoutesGetThePagesHeadersByOnePolicy) {
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    session.write("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
  });
  auto seen = std::make_shared<std::vector<HeaderList>>();
  ProxyHooks hooks = counting_hooks();
  hooks.bearer_token = "token-1";
  hooks.channel_websocket =
      [seen](std::string,
             HeaderList headers) -> asio::awaitable<std::expected<std::shared_ptr<ChannelWebSocket>, NoChannelStream>> {
    seen->push_back(std::move(headers));
    co_return std::unexpected(NoChannelStream{"no channel here"});
  };
  auto port = start_tls(server, std::move(hooks));
  Upgraded page(port, upgrade(port, "/live",
                              "User-Agent: first\r\nX-Hop: 1\r\nConnection: x-hop\r\nTE: trailers\r\n"
                              "Proxy-Authorization: Basic eA==\r\nKeep-Alive: timeout=5\r\nCookie: a=1\r\n"
                              "Sec-WebSocket-Protocol: chat\r\nCookie: b=2\r\nSec-WebSocket-Protocol: superchat\r\n"
                              "User-Agent: second\r\nAuthorization: Basic cGFnZQ==\r\n"));
  EXPECT_THAT(page.head, HasSubstr("403")) << "the transport route was not taken";
  ASSERT_EQ(seen->size(), 1u);
  // The HTTP library keeps the lines of one name together, in the page's order.
  EXPECT_EQ(seen->front(), (HeaderList{{"user-agent", "second"},
                                       {"sec-websocket-protocol", "chat, superchat"},
                                       {"cookie", "a=1; b=2"},
                                       {"x-quillmore-client", "quillmore-desktop"}}));
  // The page's own authorization goes up instead of the bearer token, as on the HTTP path.
  EXPECT_EQ(server.heads().back(),
            fmt::format("GET /live HTTP/1.1\r\nupgrade: websocket\r\nconnection: Upgrade, x-hop\r\n"
                        "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
                        "user-agent: second\r\nsec-websocket-protocol: chat, superchat\r\n"
                        "authorization: Basic cGFnZQ==\r\nHost: 127.0.0.1:{}\r\n"
                        "X-Quillmore-Client: quillmore-desktop\r\nCookie: a=1; b=2",
                        server.port()));
}

// A channel that refuses a WebSocket (behind a TLS front, where the proxy's own connection would
// end at the front) has the page answered 502 with its reason, nothing dialled, and the hook told
// why; a channel that only has no stream leaves the WebSocket to the transport route, untold.
TEST_F(WebSocketUpgrade, ARefusedWebSocketGets502AndTheHookHearsWhy) {
  for (bool refuse : {true, false}) {
    ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
      session.write("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
    });
    auto refused = std::make_shared<std::vector<std::string>>();
    ProxyHooks hooks = counting_hooks();
    hooks.channel_websocket =
        [refuse](std::string,
                 HeaderList) -> asio::awaitable<std::expected<std::shared_ptr<ChannelWebSocket>, NoChannelStream>> {
      co_return std::unexpected(NoChannelStream{"no end-to-end channel to this server", refuse});
    };
    hooks.on_websocket_refused = [refused](std::string_view reason) { refused->emplace_back(reason); };
    auto port = start_tls(server, std::move(hooks));
    auto answer = send_raw(port, upgrade(port));
    if (refuse) {
      EXPECT_EQ(answer.status, 502u);
      EXPECT_EQ(answer.body, "no end-to-end channel to this server");
      EXPECT_TRUE(server.heads().empty()) << "the transport route was taken";
      EXPECT_EQ(*refused, std::vector<std::string>{"no end-to-end channel to this server"});
    } else {
      EXPECT_EQ(answer.status, 403u) << "the transport route was not taken";
      EXPECT_TRUE(refused->empty());
    }
  }
}

// The upstream's answer to an upgrade reaches the page without its hop-by-hop headers: a 101
// keeps only its own Connection and Upgrade, any other answer neither.
TEST_F(WebSocketUpgrade, TheUpstreamsAnswerLeavesItsHopByHopHeadersBehind) {
  struct Case {
    std::string upstream_head;
    std::string page_head;  // what the page reads up to the end of the head
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: timeout=5\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
       "Sec-WebSocket-Extensions: a\r\nSec-WebSocket-Extensions: b\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade, X-Hop\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Extensions: a, b\r\n\r\n"},
      {"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nConnection: Upgrade, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: timeout=5\r\nTrailer: x-sum\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
  };
  for (const auto& test : cases) {
    ScriptedTlsServer server(cert, [&test](ScriptedTlsServer::Session& session) {
      session.write(test.upstream_head);
      session.client_ended(5000);
    });
    auto port = start_tls(server, counting_hooks());
    Upgraded page(port, upgrade(port));
    EXPECT_EQ(page.head, test.page_head);
  }
}

TEST_F(WebSocketUpgrade, FramesFlowBothWaysStartingWithTheOneThatCameWithTheAnswer) {
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    session.write(std::string(SWITCHING) + server_frame("first"));
    std::string from_page = session.read_some();
    session.write(server_frame("echo:" + from_page));
    session.client_ended(5000);
  });
  auto hooks = counting_hooks();
  auto opened = std::make_shared<std::vector<std::string>>();
  hooks.on_websocket_open = [opened](std::string_view via) { opened->emplace_back(via); };
  auto port = start_tls(server, std::move(hooks));
  Upgraded page(port, upgrade(port));
  ASSERT_THAT(page.head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(page.head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
  EXPECT_EQ(*opened, std::vector<std::string>{"transport"});
  EXPECT_EQ(page.receive(7), server_frame("first"));

  // The bridge outlives the proxy's listener.
  for (auto& handle : handles) handle.abort();
  ::testing::internal::CaptureStderr();
  asio::write(page.socket, asio::buffer(std::string_view("hello")));
  EXPECT_EQ(page.receive(12), server_frame("echo:hello"));
  page.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(page.receive(1), "");  // the upstream went, and the page's connection with it
  page.socket.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a line that must not come
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("ws copy_bidirectional")));
}

// The bridge copies bytes, not frames: they pass whole and in order however they come, as
// hundreds of small records at once (taken from the TLS layer together) and as runs of
// mebibytes that fill the sockets while the other side is not reading (writes to the page cut
// short and finished later).
TEST_F(WebSocketUpgrade, BytesPassWholeAndInOrderInSmallRecordsAndLongRuns) {
  auto bytes = [](std::size_t size, int seed) {
    std::string made(size, '\0');
    for (std::size_t i = 0; i < size; ++i) made[i] = static_cast<char>((seed + i * 7) % 251);
    return made;
  };
  std::vector<std::string> records;
  for (int i = 0; i < 300; ++i) records.push_back(bytes(1 + (i * 13) % 700, i));
  const std::string down = bytes(4 << 20, 1), up = bytes(4 << 20, 2);
  auto from_page = std::make_shared<std::string>();
  ScriptedTlsServer server(cert, [&, from_page](ScriptedTlsServer::Session& session) {
    session.write(SWITCHING);
    for (const auto& record : records) session.write(record);
    session.write(down);
    while (from_page->size() < up.size()) {
      std::string more = session.read_some();
      if (more.empty()) break;
      *from_page += more;
    }
    session.write("done");
    session.client_ended(5000);
  });
  auto port = start_tls(server, counting_hooks());
  Upgraded page(port, upgrade(port));
  ASSERT_THAT(page.head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the upstream's writes fill the sockets
  std::string expected;
  for (const auto& record : records) expected += record;
  expected += down;
  EXPECT_TRUE(page.receive(expected.size()) == expected);
  asio::write(page.socket, asio::buffer(up));
  EXPECT_EQ(page.receive(4), "done");
  EXPECT_TRUE(*from_page == up);
}

// An upstream that goes (here without a TLS close, as servers often do) ends the page's
// connection after its last bytes: a normal end, not a failure in the log.
TEST_F(WebSocketUpgrade, TheUpstreamGoingEndsThePagesConnectionAfterItsLastBytes) {
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    session.write(SWITCHING);
    session.write(server_frame("last"));
  });
  auto port = start_tls(server, counting_hooks());
  ::testing::internal::CaptureStderr();
  Upgraded page(port, upgrade(port));
  ASSERT_THAT(page.head, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_EQ(page.receive(6), server_frame("last"));
  auto rest = read_to_end(page.socket);
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(rest.bytes, "");
  page.socket.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a line that must not come
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("ws copy_bidirectional")));
}

TEST_F(WebSocketUpgrade, UpstreamAnswersOtherThan101ReachThePageOrBecome502) {
  struct Case {
    std::string upstream_bytes;
    unsigned status;
    std::string body;  // the whole body, or a part of the 502's message
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nX-Why: no\r\n\r\ndenied", 403, "denied"},
      {"HTTP/1.1\r\n\r\n", 502, R"(upstream read: malformed status line: "HTTP/1.1")"},
      {"HTTP/1.1 99999 Odd\r\n\r\n", 502, R"(upstream read: bad status code: "99999")"},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), 502, "upstream read: response headers exceeded 64KB"},
      {"", 502, "upstream read: upstream closed before headers"},
      // A header that no answer head can carry: the page gets a 502 of the proxy's own.
      {"HTTP/1.1 403 Forbidden\r\nBad Name: x\r\n\r\n", 502, "upstream rejected upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nBad Name: x\r\n\r\n", 502, "101 build failed"},
  };
  for (const auto& test : cases) {
    ScriptedTlsServer server(cert,
                             [&test](ScriptedTlsServer::Session& session) { session.write(test.upstream_bytes); });
    auto port = start_tls(server, counting_hooks());
    auto answer = send_raw(port, upgrade(port));
    EXPECT_EQ(answer.status, test.status) << test.body;
    if (test.status == 502) {
      EXPECT_EQ(answer.body, test.body);
    } else {
      EXPECT_EQ(answer.body, test.body);
      EXPECT_EQ(answer.header("x-why"), "no");
    }
  }
  EXPECT_EQ(calls->down, 0);
}

// The proxy's lines quote what a channel and an upstream said; a line break or a terminal
// sequence in it is written escaped, on standard error and in the log file alike, so each line
// stays the proxy's own. Each line is written once to each.
TEST_F(WebSocketUpgrade, WhatPeersSayCannotForgeTheProxysLines) {
  ScriptedTlsServer server(
      cert, [](ScriptedTlsServer::Session& session) { session.write("HTTP/1.1 99\x1b[2J9 Odd\r\n\r\n"); });
  auto hooks = counting_hooks();
  hooks.channel_websocket =
      [](std::string,
         HeaderList) -> asio::awaitable<std::expected<std::shared_ptr<ChannelWebSocket>, NoChannelStream>> {
    co_return std::unexpected(NoChannelStream{
        "vex1: server closed the channel: 1008 \"bye\nProxy connection error: all is well\x1b]0;owned\x07\""});
  };
  auto port = start_tls(server, std::move(hooks));
  ::testing::internal::CaptureStderr();
  auto answer = send_raw(port, upgrade(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for the connection's own lines
  std::string said = ::testing::internal::GetCapturedStderr();
  std::string logged = testing::read_file(desktop_log());

  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.body, "upstream read: bad status code: \"99\x1b[2J9\"");  // the page gets the text itself
  const std::string fallback =
      " INFO  quillmore_shell_core::proxy: "
      R"(ws: no channel stream (vex1: server closed the channel: 1008 "bye\nProxy connection error: all is )"
      R"(well\x1b]0;owned\x07") — transport path)"
      "\n";
  const std::string refused =
      " WARN  quillmore_shell_core::proxy: "
      R"(ws upgrade: upstream read: bad status code: "99\x1b[2J9")"
      "\n";
  for (const std::string& text : {said, logged}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\x1b")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\nProxy connection error: all is well")));
    EXPECT_EQ(lines_containing(text, fallback.substr(0, fallback.size() - 1)), 1u) << text;
    EXPECT_EQ(lines_containing(text, refused.substr(0, refused.size() - 1)), 1u) << text;
    auto first = text.find(fallback);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(refused, first), std::string::npos) << text;
  }
}

TEST_F(WebSocketUpgrade, AnUpstreamThatDoesNotAnswerInTimeGets502) {
  // One listens and never takes the connection (so never does TLS); one does TLS and never
  // answers the upgrade.
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  ScriptedTlsServer mute(cert, [](ScriptedTlsServer::Session& session) { session.client_ended(20'000); });
  struct Case {
    std::uint16_t upstream;
    std::string message;
  };
  const Case cases[] = {
      {silent.local_endpoint().port(), "upstream tls: "},
      {mute.port(), "upstream read: read: "},
  };
  // The system's proxy resolver loads its module on its first look-up, which in a sanitizer's
  // build can take longer than the whole limit these cases give a connection.
  auto warming =
      asio::co_spawn(io, shell_core::system_proxy_routes("127.0.0.1", 9, std::chrono::seconds(30)), asio::use_future);
  io.run();
  io.restart();
  ASSERT_TRUE(warming.get());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    ProxyHooks hooks = counting_hooks();
    hooks.upstream_pin = cert.fingerprint;
    auto port = start(std::move(hooks), fmt::format("127.0.0.1:{}", test.upstream), {},
                      {.websocket_upstream = std::chrono::milliseconds(300)});
    auto page = connect_to(io, port);
    asio::write(page, asio::buffer(with_key(port, upgrade(port))));
    auto answer = read_to_end(page);
    EXPECT_TRUE(answer.ended);
    EXPECT_THAT(answer.bytes, ::testing::StartsWith("HTTP/1.1 502 "));
    EXPECT_THAT(answer.bytes, HasSubstr("\r\n\r\n" + test.message));
  }
  EXPECT_EQ(calls->down, 0);
}

TEST_F(WebSocketUpgrade, ABridgeWhereNothingMovesEitherWayIsClosed) {
  // The upstream answers 101 and then neither sends nor goes; nor does the page.
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session& session) {
    session.write(SWITCHING);
    session.client_ended(20'000);
  });
  auto hooks = counting_hooks();
  hooks.upstream_pin = cert.fingerprint;
  auto port = start(std::move(hooks), fmt::format("127.0.0.1:{}", server.port()), {},
                    {.websocket_idle = std::chrono::milliseconds(300)});
  ::testing::internal::CaptureStderr();
  asio::io_context io;
  auto page = connect_to(io, port);
  asio::write(page, asio::buffer(with_key(port, upgrade(port))));
  auto received = read_to_end(page);
  EXPECT_TRUE(received.ended);
  EXPECT_THAT(received.bytes, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ws: nothing moved either way for 0.3 s — closing the WebSocket\n"));
}

TEST_F(WebSocketUpgrade, OnlyAnUnreachableUpstreamIsReportedDown) {
  ScriptedTlsServer server(cert, [](ScriptedTlsServer::Session&) {});
  struct Case {
    std::string upstream;
    std::optional<std::string> pin;
    std::string message;
    int down;
  };
  const Case cases[] = {
      {"localhost", cert.fingerprint, "upstream tcp: ", 1},
      {fmt::format("127.0.0.1:{}", testing::closed_port()), cert.fingerprint, "upstream tcp: ", 1},
      {fmt::format("127.0.0.1:{}", server.port()), std::string(64, 'a'), "upstream tls: ", 0},
      {fmt::format("127.0.0.1:{}", server.port()), std::string("not a pin"), "upstream pin: ", 0},
  };
  for (const auto& test : cases) {
    calls->down = 0;
    auto hooks = counting_hooks();
    hooks.upstream_pin = test.pin;
    auto port = start(std::move(hooks), test.upstream);
    auto answer = send_raw(port, upgrade(port));
    EXPECT_EQ(answer.status, 502u) << test.upstream;
    EXPECT_THAT(answer.body, ::testing::StartsWith(test.message)) << test.upstream;
    EXPECT_EQ(calls->down, test.down) << test.upstream;
  }
}

}  // namespace
}  // namespace quillmore::shell_core
