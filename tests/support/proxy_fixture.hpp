#pragma once
// A local proxy in front of the test upstream (quillmore-test-upstream), and raw HTTP/1.1
// spoken to it the way a page's connection would.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/base/runtime.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "support/child_process.hpp"

namespace quillmore::testing {

namespace proxy_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace shell_core;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool closed_without_answer = false;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return "";
  }
};

// The key cookie of each proxy the tests started, by port: a window would hold it after loading
// the proxy's URL.
inline std::map<std::uint16_t, std::string> KEY_COOKIES;

// The request with the proxy's key cookie in a header line of its own, after the request line.
inline std::string with_key(std::uint16_t port, std::string raw) {
  auto cookie = KEY_COOKIES.find(port);
  if (cookie != KEY_COOKIES.end()) raw.insert(raw.find("\r\n") + 2, fmt::format("Cookie: {}\r\n", cookie->second));
  return raw;
}

inline Answer read_answer(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  http::read(socket, buffer, parser, error);
  Answer answer;
  if (error) {
    answer.closed_without_answer = buffer.size() == 0;
    return answer;
  }
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers.emplace_back(field.name_string(), field.value());
  return answer;
}

inline tcp::socket connect_to(asio::io_context& io, std::uint16_t port, std::string_view from = "127.0.0.1") {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// What the test upstream sends for /bytes/N and /chunked/N: byte i is i % 251.
inline std::string upstream_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Sends raw request bytes on a new connection and reads one answer. Unless told otherwise the
// request carries the proxy's key cookie.
enum class Key { cookie, none };
inline Answer send_raw(std::uint16_t port, const std::string& raw, std::string_view from = "127.0.0.1",
                       Key key = Key::cookie) {
  asio::io_context io;
  tcp::socket socket = connect_to(io, port, from);
  asio::write(socket, asio::buffer(key == Key::cookie ? with_key(port, raw) : raw));
  return read_answer(socket);
}

struct Calls {
  std::atomic<int> expired{0}, cleared{0}, down{0}, sign_in{0};
};

class ProxyTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
  ChildProcess upstream{{built_program("quillmore-test-upstream")}};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::string upstream_address;

  void SetUp() override {
    auto line = upstream.read_line();
    ASSERT_TRUE(line && line->starts_with("listening ")) << line.value_or("(nothing)");
    upstream_address = "127.0.0.1:" + line->substr(10);
  }

  ProxyHooks counting_hooks(bool sign_in_succeeds = true) {
    ProxyHooks hooks;
    auto seen = calls;
    hooks.on_session_expired = [seen] { ++seen->expired; };
    hooks.on_session_cleared = [seen] { ++seen->cleared; };
    hooks.on_upstream_down = [seen] { ++seen->down; };
    hooks.key_sign_in = [seen, sign_in_succeeds]() -> asio::awaitable<bool> {
      ++seen->sign_in;
      co_return sign_in_succeeds;
    };
    return hooks;
  }

  // Starts a proxy in front of `target` (the test upstream unless given) and answers its port.
  std::uint16_t start(ProxyHooks hooks, std::string target = "", HttpClientOptions options = {},
                      ProxyLimits limits = {}) {
    HttpClient client(runtime.executor(), std::move(options));
    auto started = start_reverse_proxy(runtime, target.empty() ? "http://" + upstream_address : target,
                                       std::move(hooks), client, limits);
    EXPECT_TRUE(started.has_value());
    handles.push_back(started->abort_handle);
    urls.push_back(started->url);
    auto port = static_cast<std::uint16_t>(std::stoi(started->url.substr(started->url.rfind(':') + 1)));
    KEY_COOKIES[port] = started->key_cookie;
    return port;
  }

  // How many requests reached the test upstream, asked of it directly.
  int upstream_hits() {
    auto port = static_cast<std::uint16_t>(std::stoi(upstream_address.substr(10)));
    return std::stoi(
        send_raw(port, fmt::format("GET /hits HTTP/1.1\r\nHost: {}\r\n\r\n", upstream_address), "127.0.0.1", Key::none)
            .body);
  }

  std::vector<std::string> urls;

  std::vector<ProxyAbortHandle> handles;
  void TearDown() override {
    for (auto& handle : handles) handle.abort();
  }
};

inline std::string get(std::string_view target, std::uint16_t port, std::string_view extra_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra_headers);
}

inline constexpr std::string_view PAGE_LOAD = "Accept: text/html,application/xhtml+xml\r\n";

inline long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace proxy_support

}  // namespace quillmore::testing
