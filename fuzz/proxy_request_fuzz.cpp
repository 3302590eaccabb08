// The local proxy's whole request path, in one process: a page's raw bytes go into one end of
// a socket pair whose other end the proxy serves (its real request reader, gate, key check,
// framing checks, upstream request and answer writer), and the upstream is a small HTTP/1.1
// server on loopback in the same process, whose answers the input picks.
//
// What must hold for every input: the proxy finishes the connection (no crash, no hang); the
// upstream receives only requests that the page sent whole, in order, each with this proxy's
// Host and key cookie, an Origin of its own or none and a Sec-Fetch-Site of "same-origin" or
// none, with the body the page framed (a body never arrives as a request of its own), and never
// a proxy's key cookie nor a hop-by-hop header; the page gets at most one final answer per
// request it sent, nothing after an answer that closes the connection, an answer to HEAD without
// a body, an upstream's answer only for a request that was allowed, and no hop-by-hop header of
// the upstream's.
//
// Input: a settings byte (bit 0: the proxy signs in, as a hand-off proxy does, and keeps page
// loads for a second send; bit 1: the sign-in succeeds; bit 2: a bearer token; bit 3: no time
// limit on an exchange, as for the companion), two bytes that pick the upstream's answers (three
// bits an answer, the k-th answer from bits 3(k mod 5) on), then the page's bytes.
#include <fmt/core.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/base/text.hpp"
#include "shell-core/proxy/connection.hpp"
#include "shell-core/proxy/request.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace quillmore::shell_core;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t PORT = 43567;
constexpr std::string_view KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view KEY_COOKIE_NAME = "quillmore_proxy_43567";
constexpr std::size_t PAGE_HEAD_LIMIT = 64 * 1024;

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "proxy_request_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// ---- the upstream ----

// One answer of the upstream: its head (interim answers first), its body, and whether the
// connection closes after it. Every final head names the upstream, so that the page can tell
// its answers from the proxy's own.
struct Canned {
  std::string_view head;
  std::string_view body;
  bool close;
};

constexpr std::array<Canned, 8> ANSWERS{{
    {"HTTP/1.1 200 OK\r\nx-upstream: stub\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\n", "hello", false},
    {"HTTP/1.1 200 OK\r\nx-upstream: stub\r\ntransfer-encoding: chunked\r\n\r\n", "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
     false},
    {"HTTP/1.1 200 OK\r\nx-upstream: stub\r\nconnection: close\r\n\r\n", "until the end", true},
    {"HTTP/1.1 401 Unauthorized\r\nx-upstream: stub\r\ncontent-type: application/json\r\ncontent-length: 39\r\n\r\n",
     R"({"ok":false,"error":"sign-in required"})", false},
    {"HTTP/1.1 302 Found\r\nx-upstream: stub\r\nlocation: /login\r\ncontent-length: 0\r\n\r\n", "", false},
    {"HTTP/1.1 204 No Content\r\nx-upstream: stub\r\nconnection: keep-alive, x-hop\r\nx-hop: 1\r\nupgrade: h2c\r\n"
     "keep-alive: timeout=5\r\ntrailer: x-sum\r\nproxy-authenticate: Basic\r\n\r\n",
     "", false},
    {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nx-upstream: stub\r\n"
     "set-cookie: gatekeeperSession=; Path=/; Max-Age=0\r\ncontent-length: 2\r\n\r\n",
     "{}", false},
    {"HTTP/1.1 200 OK\r\nx-upstream: stub\r\ncontent-length: 10\r\n\r\n", "cut", true},
}};

// Headers of one connection alone, which no hop passes on (the proxy writes its own Connection
// to the page).
constexpr std::string_view HOP_BY_HOP[] = {
    "keep-alive", "te", "trailer", "proxy-authorization", "proxy-authenticate", "proxy-connection"};
// What the upstream's Connection names in one of its answers.
constexpr std::string_view NAMED_BY_CONNECTION = "x-hop";

struct Forwarded {
  std::string method;
  std::string target;
  std::string body;
};

struct Upstream {
  explicit Upstream(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::string authority;
  unsigned picks = 0;
  unsigned answered = 0;
  std::vector<Forwarded> forwarded;
};

// A request as the upstream received it: checked at once, kept for the end.
void received(Upstream& upstream, const http::request<http::string_body>& request) {
  std::size_t hosts = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::host) {
      ++hosts;
      if (std::string_view(field.value()) != upstream.authority) fail("the upstream got another Host");
    }
    if (field.name() == http::field::cookie) {
      std::string_view cookies = field.value();
      for (std::size_t at = cookies.find(KEY_COOKIE_PREFIX); at != std::string_view::npos;
           at = cookies.find(KEY_COOKIE_PREFIX, at + 1)) {
        auto before = trim_blanks(cookies.substr(0, at));
        if (before.empty() || before.ends_with(';')) fail("a proxy's key cookie went upstream");
      }
    }
  }
  if (hosts != 1) fail("the upstream got no Host or several");
  if (request.count(http::field::upgrade) > 0) fail("an ordinary request went upstream with Upgrade");
  for (std::string_view hop : HOP_BY_HOP) {
    if (request.count(hop) > 0) fail(fmt::format("a hop-by-hop {} went upstream", hop));
  }
  if (std::string_view(request[DESKTOP_TOKEN_HEADER]) != DESKTOP_TOKEN)
    fail("the upstream request does not name the desktop");
  upstream.forwarded.push_back(
      {std::string(request.method_string()), std::string(request.target()), std::string(request.body())});
}

asio::awaitable<void> serve_upstream(std::shared_ptr<Upstream> upstream, std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    auto [error, size] = co_await http::async_read(*socket, buffer, parser, no_throw);
    if (error) co_return;
    const auto& request = parser.get();
    // The proxy follows no redirect: every request is one of the page's.
    received(*upstream, request);
    Canned answer = ANSWERS[(upstream->picks >> (3 * (upstream->answered++ % 5))) & 7];
    std::string bytes(answer.head);
    if (request.method() != http::verb::head) bytes += answer.body;
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(bytes), no_throw);
    if (write_error || answer.close) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_upstream(std::shared_ptr<Upstream> upstream) {
  for (;;) {
    auto [error, socket] = co_await upstream->acceptor.async_accept(no_throw);
    if (error) co_return;
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(upstream->acceptor.get_executor(), serve_upstream(upstream, connection), asio::detached);
  }
}

// ---- the page ----

// A request as a careful server reads the page's bytes.
struct PageRequest {
  std::string method;  // the request line's first word, even of a head that did not parse
  std::string target;
  std::string body;
  bool complete = false;  // the head and its whole body were read
  bool allowed = false;   // this proxy's Host, no foreign Origin or fetch site, and the key cookie
};

bool allowed_request(const http::request<http::string_body>& request) {
  OwnAuthorities own(PORT);
  std::size_t hosts = 0;
  std::size_t origins = 0;
  bool host_ok = false;
  bool origin_ok = true;
  std::size_t sites = 0;
  bool site_ok = true;
  bool key_ok = false;
  for (const auto& field : request) {
    std::string_view value = field.value();
    if (field.name() == http::field::host) {
      ++hosts;
      auto host = trim_blanks(value);
      host_ok = host == own.ip || host == own.name;
    } else if (field.name() == http::field::origin) {
      ++origins;
      // A browser's Origin is visible text; any other counts as none.
      if (is_visible_ascii(value)) {
        origin_ok = trim_blanks(value) == "quillmore://localhost" || value.find(own.ip) != std::string_view::npos ||
                    value.find(own.name) != std::string_view::npos;
      }
    } else if (beast::iequals(field.name_string(), "sec-fetch-site")) {
      ++sites;
      site_ok = is_visible_ascii(value) && trim_blanks(value) == "same-origin";
    } else if (field.name() == http::field::cookie) {
      // Blanks around the name and the value are the page's own affair.
      key_ok = key_ok ||
               (value.find(KEY_COOKIE_NAME) != std::string_view::npos && value.find(KEY) != std::string_view::npos);
    }
  }
  return hosts == 1 && host_ok && origins <= 1 && origin_ok && sites <= 1 && site_ok && key_ok;
}

std::vector<PageRequest> read_page(std::string_view bytes) {
  std::vector<PageRequest> requests;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(PAGE_HEAD_LIMIT);
    parser.body_limit(boost::none);
    parser.eager(true);
    PageRequest request;
    request.method = std::string(bytes.substr(0, bytes.find(' ')));
    boost::system::error_code error;
    while (!parser.is_done() && !bytes.empty()) {
      std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(used);
      if (error || used == 0) break;
    }
    if (parser.is_header_done()) {
      const auto& head = parser.get();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      request.allowed = allowed_request(head);
    }
    request.complete = parser.is_done();
    if (request.complete) request.body = parser.get().body();
    requests.push_back(std::move(request));
    if (!parser.is_done()) break;
  }
  return requests;
}

// The target the upstream should receive for a page's target, as far as it is forwarded.
std::string forwarded_target(std::string_view target) {
  OwnAuthorities own(PORT);
  std::string path;
  if (target.starts_with('/')) {
    path = target;
  } else if (target.starts_with("http://")) {
    std::string_view rest = target.substr(7);
    if (rest.starts_with(own.ip)) {
      rest.remove_prefix(own.ip.size());
    } else if (rest.starts_with(own.name)) {
      rest.remove_prefix(own.name.size());
    } else {
      return "(another server)";
    }
    path = rest.starts_with('/') ? std::string(rest) : fmt::format("/{}", rest);
  } else {
    return "(not a path)";
  }
  return path.substr(0, path.find('#'));
}

bool same_request(const Forwarded& forwarded, const PageRequest& page) {
  bool method = forwarded.method == page.method || forwarded.method == "GET";
  return method && forwarded.body == page.body && forwarded.target == forwarded_target(page.target);
}

// Every request the upstream received is one the page sent whole and was allowed to send, in
// the page's order; a request is sent again only after a sign-in that succeeded.
void check_forwarded(const std::vector<Forwarded>& forwarded, const std::vector<PageRequest>& page, int repeats) {
  std::size_t next = 0;
  std::optional<std::size_t> last;
  for (const auto& request : forwarded) {
    std::size_t found = next;
    while (found < page.size() && !(page[found].complete && page[found].allowed && same_request(request, page[found])))
      ++found;
    if (found < page.size()) {
      last = found;
      next = found + 1;
      continue;
    }
    if (last && repeats > 0 && same_request(request, page[*last])) {
      --repeats;
      continue;
    }
    fail(fmt::format("the upstream got {} {} that the page did not send whole and allowed", request.method,
                     request.target));
  }
}

// The page's answers: one final answer per request at most, in order.
void check_answers(std::string_view out, const std::vector<PageRequest>& page) {
  std::size_t index = 0;
  while (!out.empty()) {
    if (index >= page.size()) fail("an answer to no request");
    const PageRequest& request = page[index];
    http::response_parser<http::string_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    parser.eager(true);
    if (request.method == "HEAD") parser.skip(true);
    boost::system::error_code error;
    while (!parser.is_done()) {
      std::size_t used = 0;
      if (!out.empty()) used = parser.put(asio::buffer(out.data(), out.size()), error);
      out.remove_prefix(used);
      if (error == http::error::need_more) error = {};
      if (error) fail(fmt::format("the answers do not parse: {}", error.message()));
      if (used == 0) {
        // The answer runs until the connection closes, or was cut short with it.
        if (!parser.is_header_done()) fail("an answer's head is cut short");
        parser.put_eof(error);
        break;
      }
    }
    unsigned status = parser.get().result_int();
    if (status / 100 == 1) {
      if (status == 101) fail("an upgrade through a plain-HTTP upstream");
      continue;  // an interim answer: the final one follows
    }
    if (parser.get().count("x-upstream") > 0 && !(request.complete && request.allowed))
      fail("the upstream answered a request that was not allowed");
    for (std::string_view hop : HOP_BY_HOP) {
      if (parser.get().count(hop) > 0) fail(fmt::format("a hop-by-hop {} reached the page", hop));
    }
    if (parser.get().count(NAMED_BY_CONNECTION) > 0) fail("a header the upstream's Connection names reached the page");
    if (parser.get().count(http::field::upgrade) > 0) fail("an answer reached the page with Upgrade");
    ++index;
    if (!parser.get().keep_alive() && !out.empty()) fail("bytes after an answer that closes the connection");
  }
}

asio::awaitable<void> write_page(std::shared_ptr<asio::local::stream_protocol::socket> page, std::string_view bytes) {
  // A page that the proxy stops reading from just stops writing.
  co_await asio::async_write(*page, asio::buffer(bytes.data(), bytes.size()), no_throw);
  boost::system::error_code ignored;
  page->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_answers(std::shared_ptr<asio::local::stream_protocol::socket> page, std::string& out,
                                   bool& done) {
  std::array<char, 16384> piece;
  for (;;) {
    auto [error, size] = co_await page->async_read_some(asio::buffer(piece), no_throw);
    out.append(piece.data(), size);
    if (error) break;
  }
  done = true;
}

// ---- the proxy's hooks ----

struct Calls {
  int signed_in = 0;
};

asio::awaitable<bool> sign_in(std::shared_ptr<Calls> calls, bool succeeds) {
  if (succeeds) ++calls->signed_in;
  co_return succeeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t settings = data[0];
  const unsigned picks = data[1] | static_cast<unsigned>(data[2]) << 8;
  std::string_view page_bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

  asio::io_context io(1);
  auto upstream = std::make_shared<Upstream>(io);
  upstream->picks = picks;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code error;
  upstream->acceptor.open(loopback.protocol(), error);
  if (!error) upstream->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) upstream->acceptor.bind(loopback, error);
  if (!error) upstream->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) fail(fmt::format("no upstream: {}", error.message()));
  upstream->authority = fmt::format("127.0.0.1:{}", upstream->acceptor.local_endpoint().port());
  asio::co_spawn(io, accept_upstream(upstream), asio::detached);

  auto calls = std::make_shared<Calls>();
  ProxyHooks hooks;
  if (settings & 1) {
    bool succeeds = settings & 2;
    hooks.key_sign_in = [calls, succeeds] { return sign_in(calls, succeeds); };
  }
  if (settings & 4) hooks.bearer_token = "companion-token";
  HttpClientOptions options;
  if (settings & 8) options.request_timeout = std::nullopt;
  auto state = std::make_shared<const ProxyState>(ProxyState{
      .upstream_host = upstream->authority,
      .upstream_base = fmt::format("http://{}", upstream->authority),
      .client = HttpClient(io.get_executor(), std::move(options)),
      .hooks = std::move(hooks),
      .port = PORT,
      .plain_http = true,
      .key = std::string(KEY),
      .key_cookie_name = fmt::format("{}{}", KEY_COOKIE_PREFIX, PORT),
      .limits = {},
  });

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
  tcp::socket proxy_end(io);
  proxy_end.assign(tcp::v4(), pair[0]);
  auto page = std::make_shared<asio::local::stream_protocol::socket>(io);
  page->assign(asio::local::stream_protocol(), pair[1]);
  serve_checked_connection(std::move(proxy_end), state, io.get_executor());

  std::string out;
  bool done = false;
  asio::co_spawn(io, write_page(page, page_bytes), asio::detached);
  asio::co_spawn(io, read_answers(page, out, done), asio::detached);
  // The page always ends its side: the proxy has nothing to wait for but its upstream, which
  // answers at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done) {
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) fail("nothing is left to run, yet the page's connection is open");
    if (std::chrono::steady_clock::now() > deadline) fail("the proxy did not finish the connection within 20 s");
  }

  auto requests = read_page(page_bytes);
  check_forwarded(upstream->forwarded, requests, calls->signed_in);
  check_answers(out, requests);
  // What is still pending (the upstream's connections, the client's pool) ends with the
  // io_context.
  return 0;
}
