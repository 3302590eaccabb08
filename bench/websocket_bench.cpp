// WebSockets through a hand-off proxy, and as streams of the end-to-end channel, against the same
// WebSockets straight to the server.
//
//   quillmore-websocket-bench [seconds per measurement] [rounds] [only]
//
// Starts the reference Manager server (its log goes to standard error), signs in with a fresh
// identity, and measures on its echo endpoint, in turn, round after round:
//   direct     a TLS WebSocket straight to the server;
//   transport  a page's WebSocket through a local hand-off proxy on its transport route (pinned
//              TLS to the server, the session cookie from the proxy's hook);
//   channel    the same page WebSocket through a second hand-off proxy that carries it as a
//              stream of the end-to-end channel (one channel, opened once, as the application
//              keeps it);
//   stream     a stream of a channel of its own, with no proxy and no page WebSocket.
// Each is measured as echo round trips per second with 32-byte messages, and echoed bytes per
// second with 1 KiB and 64 KiB messages kept in flight. It prints the medians over the rounds,
// transport and stream against direct, and channel against transport. With `only`, just the
// measurements whose name holds that text (such as "64 KiB"), for a profiler.

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/pinned_client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "shell-core/vex1/channel_client.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "view/identity/key_session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace quillmore;
using Clock = std::chrono::steady_clock;

// The reference Manager server on a port of its own: address and fingerprint from its first line
// ("listening {address} {fingerprint}"); stopped when it goes.
struct Server {
  explicit Server(const std::filesystem::path& data)
      : process({QUILLMORE_MANAGER_SERVER, "--data-dir", data.string()}) {
    auto first = process.read_line().value_or("");
    auto space = first.find(' ', 10);
    if (!first.starts_with("listening ") || space == std::string::npos) throw std::runtime_error("no first line");
    address = first.substr(10, space - 10);
    fingerprint = first.substr(space + 1);
  }

  testing::ChildProcess process;
  std::string address;
  std::string fingerprint;
};

// Runs `task` on `io` until it is done; timers that outlive it (a client's idle pool, a channel's
// keepalive) do not hold it up.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && io.run_one() > 0) {
  }
  return future.get();
}

// The session cookie ("gatekeeperSession=…") of a fresh identity.
std::string sign_in(const Server& server) {
  auto identity = testing::make_cert({.key = testing::KeyKind::ed25519});
  asio::io_context io;
  auto made = shell_core::create_pinned_client_with_identity(io.get_executor(), server.address, std::nullopt,
                                                             server.fingerprint,
                                                             std::pair(identity.cert_pem, identity.key_pem));
  if (!made) throw std::runtime_error(made.error());
  auto& client = made->first;
  auto post = [&](std::string path, std::string body) -> asio::awaitable<std::pair<std::string, std::string>> {
    shell_core::HttpRequest request{.method = "POST", .url = fmt::format("https://{}{}", server.address, path)};
    request.headers = {{"content-type", "application/json"}};
    request.body = std::move(body);
    auto sent = co_await client.send(std::move(request));
    if (!sent) throw std::runtime_error(sent.error().message);
    std::string cookie(sent->header("set-cookie").value_or(""));
    auto text = co_await sent->read_all();
    co_return std::pair(text.value_or(""), cookie);
  };
  auto challenge = nlohmann::json::parse(run(io, post("/auth/key-challenge", "")).first).at("challenge");
  auto signature = view::sign_challenge(identity.key_pem, challenge.get<std::string>());
  nlohmann::json body{{"certPem", identity.cert_pem}, {"challenge", challenge}, {"signature", *signature}};
  auto cookie = run(io, post("/auth/key-login", body.dump())).second;
  return cookie.substr(0, cookie.find(';'));
}

// A connected WebSocket, over TLS straight to the server or in plain text to the local proxy.
struct Socket {
  std::function<asio::awaitable<void>(std::string_view)> send;
  std::function<asio::awaitable<std::size_t>()> receive;
};

template <typename Stream>
Socket socket_over(std::shared_ptr<websocket::stream<Stream>> ws) {
  ws->binary(true);
  ws->read_message_max(16 * 1024 * 1024);
  auto buffer = std::make_shared<beast::flat_buffer>();
  return Socket{[ws](std::string_view bytes) -> asio::awaitable<void> {
                  co_await ws->async_write(asio::buffer(bytes), asio::use_awaitable);
                },
                [ws, buffer]() -> asio::awaitable<std::size_t> {
                  std::size_t size = co_await ws->async_read(*buffer, asio::use_awaitable);
                  buffer->consume(buffer->size());
                  co_return size;
                }};
}

asio::awaitable<Socket> connect_direct(const Server& server, std::string cookie) {
  auto config = shell_core::accept_any_tls_config();
  auto port = static_cast<std::uint16_t>(std::stoi(server.address.substr(server.address.find(':') + 1)));
  auto connecting = shell_core::connect_tls("127.0.0.1", port, config, std::chrono::seconds(10));
  auto stream = co_await std::move(connecting);
  if (!stream) throw std::runtime_error(stream.error().message);
  auto ws = std::make_shared<websocket::stream<shell_core::TlsStream>>(std::move(*stream));
  ws->set_option(websocket::stream_base::decorator(
      [cookie](websocket::request_type& request) { request.set(beast::http::field::cookie, cookie); }));
  co_await ws->async_handshake(server.address, "/ws/echo", asio::use_awaitable);
  co_return socket_over(ws);
}

asio::awaitable<Socket> connect_proxied(std::uint16_t proxy_port, std::string key_cookie) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(executor);
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port),
                             asio::use_awaitable);
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(tcp));
  ws->set_option(websocket::stream_base::decorator(
      [key_cookie](websocket::request_type& request) { request.set(beast::http::field::cookie, key_cookie); }));
  co_await ws->async_handshake(fmt::format("127.0.0.1:{}", proxy_port), "/ws/echo", asio::use_awaitable);
  co_return socket_over(ws);
}

// A channel to the server, its transport pinned to the server's certificate.
asio::awaitable<std::shared_ptr<shell_core::ChannelClient>> open_channel(const Server& server) {
  auto executor = co_await asio::this_coro::executor;
  auto connecting = shell_core::ChannelClient::connect_with_transport_pin(
      executor, std::nullopt, fmt::format("wss://{}/vex1", server.address), server.fingerprint, server.fingerprint);
  auto channel = co_await std::move(connecting);
  if (!channel) throw std::runtime_error(channel.error().message);
  co_return std::make_shared<shell_core::ChannelClient>(std::move(*channel));
}

// A stream of the end-to-end channel, on a channel of its own.
asio::awaitable<Socket> connect_channel(const Server& server, std::string cookie) {
  auto channel = co_await open_channel(server);
  std::map<std::string, std::string> headers{{"cookie", cookie}};
  auto opening = channel->open_websocket("/ws/echo", std::move(headers));
  auto opened = co_await std::move(opening);
  if (!opened) throw std::runtime_error(opened.error().message);
  auto stream = std::make_shared<shell_core::ChannelWebSocket>(std::move(*opened));
  co_return Socket{
      [stream](std::string_view bytes) -> asio::awaitable<void> {
        auto frame = stream->envelope("frame");
        frame.data = shell_core::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        auto sent = co_await stream->send_stream(frame);
        if (!sent) throw std::runtime_error(sent.error());
      },
      [stream]() -> asio::awaitable<std::size_t> {
        auto frame = co_await stream->receive();
        if (!frame || !std::holds_alternative<shell_core::BinaryFrame>(*frame)) {
          throw std::runtime_error("the channel stream ended");
        }
        co_return std::get<shell_core::BinaryFrame>(*frame).bytes.size();
      }};
}

// Round trips per second with small messages, one at a time.
asio::awaitable<double> round_trips(Socket socket, Clock::duration length) {
  std::string message(32, 'r');
  std::size_t count = 0;
  auto start = Clock::now();
  while (Clock::now() - start < length) {
    co_await socket.send(message);
    co_await socket.receive();
    ++count;
  }
  co_return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Echoed bytes per second with `size`-byte messages, eight in flight.
asio::awaitable<double> bulk(Socket socket, std::size_t size, Clock::duration length) {
  std::string message(size, 'b');
  constexpr int IN_FLIGHT = 8;
  for (int i = 0; i < IN_FLIGHT; ++i) co_await socket.send(message);
  std::size_t echoed = 0;
  auto start = Clock::now();
  while (Clock::now() - start < length) {
    echoed += co_await socket.receive();
    co_await socket.send(message);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < IN_FLIGHT; ++i) co_await socket.receive();
  co_return static_cast<double>(echoed) / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto length = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::stod(argv[1]) : 2.0)));
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  std::string_view only = argc > 3 ? argv[3] : "";
  auto data = std::filesystem::temp_directory_path() / fmt::format("quillmore-websocket-bench-{}", ::getpid());
  Server server(data);
  std::string cookie = sign_in(server);

  shell_core::Runtime runtime(2, 2);
  shell_core::HttpClient client(runtime.executor(), {});
  auto proxy_hooks = [&] {
    shell_core::ProxyHooks hooks;
    hooks.upstream_pin = server.fingerprint;
    hooks.session_cookie = [cookie]() -> asio::awaitable<std::optional<std::string>> { co_return cookie; };
    return hooks;
  };
  auto transport_proxy = shell_core::start_reverse_proxy(runtime, server.address, proxy_hooks(), client);
  if (!transport_proxy) throw std::runtime_error(transport_proxy.error());
  // The channel proxy's streams share one channel, opened before the first measurement.
  auto channel = asio::co_spawn(runtime.executor(), open_channel(server), asio::use_future).get();
  auto channel_hooks = proxy_hooks();
  channel_hooks.channel_websocket = [channel](std::string path, shell_core::HeaderList headers)
      -> asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream>> {
    std::map<std::string, std::string> table;
    for (auto& [name, value] : headers) table.insert_or_assign(std::move(name), std::move(value));
    auto opening = channel->open_websocket(std::move(path), std::move(table));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(shell_core::NoChannelStream{opened.error().message});
    co_return std::make_shared<shell_core::ChannelWebSocket>(std::move(*opened));
  };
  auto channel_proxy = shell_core::start_reverse_proxy(runtime, server.address, std::move(channel_hooks), client);
  if (!channel_proxy) throw std::runtime_error(channel_proxy.error());
  auto port_of = [](const shell_core::StartedProxy& proxy) {
    return static_cast<std::uint16_t>(std::stoi(proxy.url.substr(proxy.url.rfind(':') + 1)));
  };

  struct Measure {
    std::string name;
    std::function<asio::awaitable<double>(Socket)> run;
    std::string unit;
    double scale;
  };
  std::vector<Measure> measures = {
      {"round trips, 32 B", [&](Socket s) { return round_trips(std::move(s), length); }, "/s", 1},
      {"bulk, 1 KiB messages", [&](Socket s) { return bulk(std::move(s), 1024, length); }, "MiB/s", 1 << 20},
      {"bulk, 64 KiB messages", [&](Socket s) { return bulk(std::move(s), 64 * 1024, length); }, "MiB/s", 1 << 20},
  };
  fmt::print("WebSocket echo on the reference Manager server: {} rounds of {:.1f} s each\n", rounds,
             std::chrono::duration<double>(length).count());
  fmt::print("{:<22} {:>14} {:>14} {:>10} {:>14} {:>10} {:>14} {:>10}\n", "", "direct", "transport", "/direct",
             "channel", "/transport", "stream", "/direct");
  asio::io_context io;
  for (const auto& measure : measures) {
    if (!measure.name.contains(only)) continue;
    std::vector<double> direct, transport, channelled, stream;
    auto through = [&](const shell_core::StartedProxy& proxy) {
      return run(io, [&]() -> asio::awaitable<double> {
        auto socket = co_await connect_proxied(port_of(proxy), proxy.key_cookie);
        co_return co_await measure.run(std::move(socket));
      }());
    };
    for (int round = 0; round < rounds; ++round) {
      direct.push_back(run(io, [&]() -> asio::awaitable<double> {
        auto socket = co_await connect_direct(server, cookie);
        co_return co_await measure.run(std::move(socket));
      }()));
      transport.push_back(through(*transport_proxy));
      channelled.push_back(through(*channel_proxy));
      stream.push_back(run(io, [&]() -> asio::awaitable<double> {
        auto socket = co_await connect_channel(server, cookie);
        co_return co_await measure.run(std::move(socket));
      }()));
    }
    double d = median(direct) / measure.scale, t = median(transport) / measure.scale,
           c = median(channelled) / measure.scale, s = median(stream) / measure.scale;
    fmt::print("{:<22} {:>8.0f} {:<5} {:>8.0f} {:<5} {:>10.2f} {:>8.0f} {:<5} {:>10.2f} {:>8.0f} {:<5} {:>10.2f}\n",
               measure.name, d, measure.unit, t, measure.unit, t / d, c, measure.unit, c / t, s, measure.unit, s / d);
  }
  transport_proxy->abort_handle.abort();
  channel_proxy->abort_handle.abort();
  std::filesystem::remove_all(data);
  return 0;
}
