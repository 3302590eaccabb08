// WebSockets through a hand-off proxy, through nginx, and as streams of the end-to-end channel,
// against the same WebSockets straight to the server.
//
//   quillmore-websocket-bench [seconds per measurement] [rounds] [only] [routes]
//
// Starts the reference Manager server (its log goes to standard error), signs in with a fresh
// identity, and measures on its echo endpoint, in turn, round after round:
//   direct     a TLS WebSocket straight to the server;
//   transport  a page's WebSocket through a local hand-off proxy on its transport route (pinned
//              TLS to the server, the session cookie from the proxy's hook);
//   nginx      the same WebSocket through nginx, started here on a loopback port as a user would
//              proxy WebSockets to the same TLS upstream (HTTP/1.1, the Upgrade and Connection
//              headers, no buffering, TCP_NODELAY, the server's certificate not verified, as
//              the direct route does not either; one worker per core of the affinity mask); the
//              session cookie is the client's own. Left out, with a note, without nginx;
//   channel    the same page WebSocket through a second hand-off proxy that carries it as a
//              stream of the end-to-end channel (one channel, opened once, as the application
//              keeps it);
//   stream     a stream of a channel of its own, with no proxy and no page WebSocket.
// Each is measured as echo round trips per second with 32-byte messages, and echoed bytes per
// second with 1 KiB and 64 KiB messages kept in flight. It prints the medians over the rounds,
// then the ratios (each taken within a round, their median printed). Then fairness: latencies
// of an interactive WebSocket's 32-byte round trips, one at a time, alone and beside one bulk
// WebSocket on the same route (64 KiB messages, eight in flight, echoed; on its own thread),
// as median and 99th percentile over the samples of all rounds; the channel's two page
// WebSockets share its one channel. Last, each goal with its figure, met or not. With `only`,
// just the measurements whose name holds that text (such as "64 KiB", or "interactive" for the
// fairness table); with `routes` (such as "transport,nginx"), just those routes: for a profiler.

#include <fmt/core.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The latency of each 32-byte round trip, one at a time, in microseconds.
asio::awaitable<std::vector<double>> latencies(Socket socket, Clock::duration length) {
  std::string message(32, 'i');
  std::vector<double> samples;
  auto start = Clock::now();
  while (Clock::now() - start < length) {
    auto sent = Clock::now();
    co_await socket.send(message);
    co_await socket.receive();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  co_return samples;
}

// Bulk echo with 64 KiB messages, eight in flight, until `stop`; `flowing` is called once the
// first echo is back.
asio::awaitable<void> bulk_until(Socket socket, const std::atomic<bool>& stop, const std::function<void()>& flowing) {
  std::string message(64 * 1024, 'b');
  constexpr int IN_FLIGHT = 8;
  for (int i = 0; i < IN_FLIGHT; ++i) co_await socket.send(message);
  co_await socket.receive();
  flowing();
  co_await socket.send(message);
  while (!stop.load(std::memory_order_relaxed)) {
    co_await socket.receive();
    co_await socket.send(message);
  }
  for (int i = 0; i < IN_FLIGHT; ++i) co_await socket.receive();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// The cores this process may run on (its affinity mask).
unsigned affinity_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Whether something accepts on the loopback port.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

// nginx in the foreground with a prefix and configuration of its own in a temporary folder,
// proxying WebSockets on a loopback port to the server; stopped (workers and all) when it goes.
struct Nginx {
  Nginx(const std::filesystem::path& program, const std::filesystem::path& folder_, std::string_view upstream,
        unsigned workers)
      : folder(folder_), port(free_port()) {
    std::filesystem::create_directories(folder);
    // Its workers run as another user when it is started as root.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    auto in = [&](std::string_view name) { return (folder / name).string(); };
    // The upstream's certificate is self-signed: not verified (nginx's default), as the direct
    // route does not verify it either. TLS 1.3 allowed, as the other routes speak it.
    std::string config =
        fmt::format(R"(daemon off;
worker_processes {workers};
pid {pid};
error_log {log} warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {body};
  proxy_temp_path {proxy};
  fastcgi_temp_path {fastcgi};
  uwsgi_temp_path {uwsgi};
  scgi_temp_path {scgi};
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass https://{upstream};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_buffering off;
      tcp_nodelay on;
      proxy_ssl_verify off;
      proxy_ssl_protocols TLSv1.2 TLSv1.3;
    }}
  }}
}}
)",
                    fmt::arg("workers", workers), fmt::arg("pid", in("nginx.pid")), fmt::arg("log", in("error.log")),
                    fmt::arg("body", in("body")), fmt::arg("proxy", in("proxy")), fmt::arg("fastcgi", in("fastcgi")),
                    fmt::arg("uwsgi", in("uwsgi")), fmt::arg("scgi", in("scgi")), fmt::arg("port", port),
                    fmt::arg("upstream", upstream));
    { std::ofstream(in("nginx.conf")) << config; }
    process.emplace(std::vector<std::string>{program.string(), "-e", in("error.log"), "-p", folder.string() + "/", "-c",
                                             in("nginx.conf")});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!accepts(port)) {
      if (auto ended = process->wait(std::chrono::milliseconds(20)); ended || Clock::now() > deadline) {
        std::ifstream log(in("error.log"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error(fmt::format("nginx did not start: {}", text));
      }
    }
  }

  ~Nginx() {
    // SIGTERM: the master stops its workers before it ends (a SIGKILL would leave them running).
    if (process) {
      ::kill(process->pid(), SIGTERM);
      process->wait(std::chrono::seconds(5));
      process.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  std::uint16_t port;
  std::optional<testing::ChildProcess> process;
};

// nginx on PATH, or where Debian puts it (not on a user's PATH); none when missing.
std::optional<std::filesystem::path> find_nginx() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin";
  for (std::size_t from = 0; from <= path.size();) {
    auto to = std::min(path.find(':', from), path.size());
    auto candidate = std::filesystem::path(path.substr(from, to - from)) / "nginx";
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return std::nullopt;
}

// CPU time (user and system, in seconds) of this process's threads but the calling one: the
// proxies' loops and the channel's, while the calling thread runs the client.
double other_threads_cpu() {
  rusage self{}, thread{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_THREAD, &thread);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + 1e-6 * static_cast<double>(time.tv_usec);
  };
  return seconds(self.ru_utime) + seconds(self.ru_stime) - seconds(thread.ru_utime) - seconds(thread.ru_stime);
}

// CPU time (user and system, in seconds) of the children of process `parent` (nginx's workers).
double children_cpu(pid_t parent) {
  std::ifstream list(fmt::format("/proc/{}/task/{}/children", parent, parent));
  double total = 0;
  for (pid_t child; list >> child;) {
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    if (field.size() > 12) total += static_cast<double>(std::stol(field[11]) + std::stol(field[12]));
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One way to the server's echo endpoint.
struct Route {
  std::string name;
  std::function<asio::awaitable<Socket>()> connect;
  bool in_throughput = true;  // the fairness table leaves the bare stream out
  // The CPU time its proxy has spent so far, when it has one.
  std::function<double()> proxy_cpu{};
};

// The rounds' figures of one measurement, by route name.
using Figures = std::map<std::string, std::vector<double>>;

// The median over the rounds of `numerator`/`denominator`, each taken within its round; none
// when either was not measured.
std::optional<double> ratio(const Figures& figures, const std::string& numerator, const std::string& denominator) {
  auto top = figures.find(numerator), bottom = figures.find(denominator);
  if (top == figures.end() || bottom == figures.end()) return std::nullopt;
  std::vector<double> ratios;
  for (std::size_t round = 0; round < std::min(top->second.size(), bottom->second.size()); ++round) {
    ratios.push_back(top->second[round] / bottom->second[round]);
  }
  if (ratios.empty()) return std::nullopt;
  return median(ratios);
}

std::string cell(std::optional<double> value, std::string_view format) {
  return value ? fmt::format(fmt::runtime(format), *value) : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
  auto length = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::stod(argv[1]) : 2.0)));
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  std::string_view only = argc > 3 ? argv[3] : "";
  std::string_view route_filter = argc > 4 ? argv[4] : "";
  auto data = std::filesystem::temp_directory_path() / fmt::format("quillmore-websocket-bench-{}", ::getpid());
  Server server(data);
  std::string cookie = sign_in(server);

  unsigned cores = affinity_cores();
  shell_core::Runtime runtime(shell_core::Runtime::default_loops(), 2);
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

  std::optional<Nginx> nginx;
  std::string nginx_note;
  if (auto program = find_nginx()) {
    try {
      nginx.emplace(*program, data.string() + "-nginx", server.address, cores);
    } catch (const std::exception& failed) {
      nginx_note = failed.what();
    }
  } else {
    nginx_note = "nginx is not installed (not on PATH nor in /usr/sbin)";
  }

  std::vector<Route> routes;
  auto add_route = [&](std::string name, std::function<asio::awaitable<Socket>()> connect, bool in_throughput,
                       std::function<double()> proxy_cpu) {
    if (!route_filter.empty() && !route_filter.contains(name)) return;
    routes.push_back(Route{std::move(name), std::move(connect), in_throughput, std::move(proxy_cpu)});
  };
  add_route("direct", [&server, cookie] { return connect_direct(server, cookie); }, true, {});
  add_route(
      "transport",
      [port = port_of(*transport_proxy), key = transport_proxy->key_cookie] { return connect_proxied(port, key); },
      true, other_threads_cpu);
  if (nginx) {
    add_route(
        "nginx", [port = nginx->port, cookie] { return connect_proxied(port, cookie); }, true,
        [master = nginx->process->pid()] { return children_cpu(master); });
  }
  add_route(
      "channel",
      [port = port_of(*channel_proxy), key = channel_proxy->key_cookie] { return connect_proxied(port, key); }, true,
      other_threads_cpu);
  add_route("stream", [&server, cookie] { return connect_channel(server, cookie); }, false, {});

  struct Measure {
    std::string name;
    std::function<asio::awaitable<double>(Socket)> run;
    std::string unit;
    double scale;
    double message_bytes;  // of one echoed message, when the figure is bytes per second
  };
  std::vector<Measure> measures = {
      {"round trips, 32 B", [&](Socket s) { return round_trips(std::move(s), length); }, "/s", 1, 0},
      {"bulk, 1 KiB messages", [&](Socket s) { return bulk(std::move(s), 1024, length); }, "MiB/s", 1 << 20, 1024},
      {"bulk, 64 KiB messages", [&](Socket s) { return bulk(std::move(s), 64 * 1024, length); }, "MiB/s", 1 << 20,
       64 * 1024},
  };
  fmt::print(
      "WebSocket echo on the reference Manager server: {} rounds of {:.1f} s each; {} cores, {} proxy loops, "
      "{} nginx workers\n",
      rounds, std::chrono::duration<double>(length).count(), cores, runtime.loops(), nginx ? cores : 0);
  if (!nginx) fmt::print("note: no nginx route: {}\n", nginx_note);

  asio::io_context io;
  auto measured = [&](const Route& route, const Measure& measure) {
    return run(io, [&]() -> asio::awaitable<double> {
      auto connecting = route.connect();
      auto socket = co_await std::move(connecting);
      co_return co_await measure.run(std::move(socket));
    }());
  };
  std::map<std::string, Figures> throughput;
  // The proxy's CPU time per echoed message (one each way), in microseconds.
  std::map<std::string, Figures> proxy_cpu;
  std::string header = fmt::format("{:<22}", "");
  for (const auto& route : routes) header += fmt::format(" {:>14}", route.name);
  bool printed_header = false;
  for (const auto& measure : measures) {
    if (!measure.name.contains(only)) continue;
    if (!printed_header) fmt::print("{}\n", header);
    printed_header = true;
    Figures& figures = throughput[measure.name];
    for (int round = 0; round < rounds; ++round) {
      for (const auto& route : routes) {
        double cpu_before = route.proxy_cpu ? route.proxy_cpu() : 0;
        double rate = measured(route, measure);
        figures[route.name].push_back(rate / measure.scale);
        if (route.proxy_cpu) {
          double messages = rate * std::chrono::duration<double>(length).count() /
                            (measure.message_bytes > 0 ? measure.message_bytes : 1);
          proxy_cpu[measure.name][route.name].push_back(1e6 * (route.proxy_cpu() - cpu_before) / messages);
        }
      }
    }
    std::string line = fmt::format("{:<22}", measure.name);
    for (const auto& route : routes) {
      line += fmt::format(" {:>8.0f} {:<5}", median(figures[route.name]), measure.unit);
    }
    fmt::print("{}\n", line);
  }
  const std::vector<std::pair<std::string, std::string>> ratios = {{"transport", "direct"},
                                                                   {"transport", "nginx"},
                                                                   {"channel", "transport"},
                                                                   {"channel", "nginx"},
                                                                   {"stream", "direct"}};
  if (!throughput.empty()) {
    std::string line = fmt::format("{:<22}", "ratios");
    for (const auto& [top, bottom] : ratios) line += fmt::format(" {:>17}", fmt::format("{}/{}", top, bottom));
    fmt::print("{}\n", line);
    for (const auto& measure : measures) {
      auto found = throughput.find(measure.name);
      if (found == throughput.end()) continue;
      line = fmt::format("{:<22}", measure.name);
      for (const auto& [top, bottom] : ratios)
        line += fmt::format(" {:>17}", cell(ratio(found->second, top, bottom), "{:.2f}"));
      fmt::print("{}\n", line);
    }
  }

  if (!proxy_cpu.empty()) {
    fmt::print("proxy CPU per echoed message, µs  {:>10} {:>10} {:>10} {:>16}\n", "transport", "nginx", "channel",
               "transport/nginx");
    for (const auto& measure : measures) {
      auto found = proxy_cpu.find(measure.name);
      if (found == proxy_cpu.end()) continue;
      auto of = [&](const std::string& route) -> std::optional<double> {
        auto figures = found->second.find(route);
        if (figures == found->second.end()) return std::nullopt;
        return median(figures->second);
      };
      fmt::print("{:<33} {:>10} {:>10} {:>10} {:>16}\n", measure.name, cell(of("transport"), "{:.1f}"),
                 cell(of("nginx"), "{:.1f}"), cell(of("channel"), "{:.1f}"),
                 cell(ratio(found->second, "transport", "nginx"), "{:.2f}"));
    }
  }

  // Fairness: latency samples of every round, alone and beside a bulk WebSocket on its own thread.
  struct Latencies {
    std::vector<double> alone, beside;
  };
  std::map<std::string, Latencies> fairness;
  const std::string fairness_name = "interactive 32 B round trips, alone and beside bulk 64 KiB";
  if (fairness_name.contains(only)) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& route : routes) {
        if (!route.in_throughput) continue;
        auto& samples = fairness[route.name];
        auto interactive = [&]() -> asio::awaitable<std::vector<double>> {
          auto connecting = route.connect();
          auto socket = co_await std::move(connecting);
          co_return co_await latencies(std::move(socket), length);
        };
        auto alone = run(io, interactive());
        samples.alone.insert(samples.alone.end(), alone.begin(), alone.end());

        std::atomic<bool> stop = false;
        std::promise<void> flowing;
        auto started = flowing.get_future();
        std::exception_ptr bulk_failed;
        // Once: when the bulk WebSocket flows, or when it failed before.
        bool signalled = false;
        std::function<void()> signal = [&] {
          if (!std::exchange(signalled, true)) flowing.set_value();
        };
        std::thread bulk_thread([&] {
          try {
            asio::io_context bulk_io;
            run(bulk_io, [&]() -> asio::awaitable<void> {
              auto connecting = route.connect();
              auto socket = co_await std::move(connecting);
              co_await bulk_until(std::move(socket), stop, signal);
            }());
          } catch (...) {
            bulk_failed = std::current_exception();
            signal();
          }
        });
        started.wait();
        std::vector<double> beside;
        if (!bulk_failed) beside = run(io, interactive());
        stop = true;
        bulk_thread.join();
        if (bulk_failed) std::rethrow_exception(bulk_failed);
        samples.beside.insert(samples.beside.end(), beside.begin(), beside.end());
      }
    }
    fmt::print("{}, µs (over the samples of all rounds)\n", fairness_name);
    fmt::print("{:<12} {:>10} {:>10} {:>10} {:>10} {:>18}\n", "route", "alone med", "alone p99", "beside med",
               "beside p99", "p99 beside/alone");
    for (const auto& route : routes) {
      auto found = fairness.find(route.name);
      if (found == fairness.end()) continue;
      const auto& [alone, beside] = found->second;
      double alone_p99 = percentile(alone, 0.99), beside_p99 = percentile(beside, 0.99);
      fmt::print("{:<12} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f} {:>18.2f}\n", route.name, median(alone), alone_p99,
                 median(beside), beside_p99, beside_p99 / alone_p99);
    }
  }

  // The goals, each with its figure.
  auto goal_rows = [&](std::string_view text, const std::string& top, const std::string& bottom, double least) {
    std::string figures;
    bool met = true, any = false;
    for (const auto& measure : measures) {
      auto found = throughput.find(measure.name);
      if (found == throughput.end()) continue;
      auto value = ratio(found->second, top, bottom);
      if (!value) continue;
      any = true;
      met = met && *value >= least;
      figures += fmt::format("{}{} {:.2f}", figures.empty() ? "" : ", ", measure.name, *value);
    }
    if (!any) {
      fmt::print("goal: {}: not measured\n", text);
    } else {
      fmt::print("goal: {}: {}: {}\n", text, figures, met ? "met" : "not met");
    }
  };
  goal_rows("transport >= 1.0 of nginx in each row", "transport", "nginx", 1.0);
  goal_rows("channel >= 0.8 of transport in each row", "channel", "transport", 0.8);
  if (auto found = fairness.find("channel"); found != fairness.end()) {
    double alone = percentile(found->second.alone, 0.99), beside = percentile(found->second.beside, 0.99);
    fmt::print("goal: channel interactive p99 beside bulk <= 2x its p99 alone: {:.0f} / {:.0f} µs = {:.2f}: {}\n",
               beside, alone, beside / alone, beside <= 2 * alone ? "met" : "not met");
  } else {
    fmt::print("goal: channel interactive p99 beside bulk <= 2x its p99 alone: not measured\n");
  }
  if (!nginx && !nginx_note.empty()) fmt::print("note: without nginx, the goals against it are not measured\n");

  transport_proxy->abort_handle.abort();
  channel_proxy->abort_handle.abort();
  nginx.reset();
  std::filesystem::remove_all(data);
  return 0;
}
