// The reference companion: a small Quillmore Manager that serves its user interface on the
// loopback interface, the way the desktop shell expects a companion to.
//
//   quillmore-manager companion --announce-json
//
// It listens on 127.0.0.1 with an ephemeral port and a fresh random token, announces both
// as one JSON line on standard output, requires the token as bearer authorization on every
// request, answers "/api/status", writes a "route" event line whenever the page moves
// between its views, and stops when the shell says "/companion/app-closing" or closes its
// standard input. Human-readable notes go to standard error, which the shell keeps in its
// companion log.
//
// With QUILLMORE_COMPANION_RECORD set, what it announced (its token too), every request and
// page report are also appended to that file as JSON lines, so that a test can see what
// reached the companion, and look for its token where it must not be.
//
// With QUILLMORE_MANAGER_SERVER ("host:port") and QUILLMORE_MANAGER_FINGERPRINT (the server's
// certificate fingerprint, 64 hex digits) set, the page offers "Connect to a Manager server":
// "/api/connect" writes the "handoff" event that hands the user over to that server.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmore::embedded {
// NOLINTBEGIN(readability-identifier-naming): named by the build for the files they hold
extern const unsigned char reference_companion_page[];
extern const std::size_t reference_companion_page_size;
// NOLINTEND(readability-identifier-naming)
}  // namespace quillmore::embedded

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::system_clock;

struct Companion {
  std::string token;
  std::string address;  // "127.0.0.1:{port}"
  Clock::time_point started = Clock::now();
  std::uint64_t requests = 0;
  std::deque<nlohmann::json> activity;  // the last requests, newest first
  std::string desktop_client;           // the last "x-quillmore-client" seen
  asio::io_context* io = nullptr;
};

std::int64_t millis(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// 32 random bytes as hex, from the kernel's random source.
std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "no random source: cannot make a token\n");
    std::exit(1);
  }
  ::close(fd);
  std::string hex;
  for (unsigned char byte : bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 15];
  }
  return hex;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

void note(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void record(const nlohmann::json& entry) {
  const char* path = std::getenv("QUILLMORE_COMPANION_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << '\n';
}

void write_event(const nlohmann::json& event) {
  std::printf("%s\n", event.dump().c_str());
  std::fflush(stdout);
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response answer(const Request& request, http::status status, std::string_view type, std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_answer(const Request& request, const nlohmann::json& value, http::status status = http::status::ok) {
  return answer(request, status, "application/json", value.dump());
}

// The Manager server the page may hand the user over to, from the environment: address and
// certificate fingerprint; none unless both are set.
std::optional<std::pair<std::string, std::string>> manager_server() {
  const char* address = std::getenv("QUILLMORE_MANAGER_SERVER");
  const char* fingerprint = std::getenv("QUILLMORE_MANAGER_FINGERPRINT");
  if (address == nullptr || *address == '\0' || fingerprint == nullptr || *fingerprint == '\0') return std::nullopt;
  return std::pair(std::string(address), std::string(fingerprint));
}

nlohmann::json status_of(const Companion& companion) {
  auto now = Clock::now();
  nlohmann::json server = nullptr;
  if (auto found = manager_server()) server = {{"address", found->first}, {"fingerprint", found->second}};
  return {{"ok", true},
          {"name", "Quillmore Manager"},
          {"edition", "reference companion"},
          {"pid", ::getpid()},
          {"address", companion.address},
          {"startedMs", millis(companion.started)},
          {"uptimeMs", millis(now) - millis(companion.started)},
          {"requests", companion.requests},
          {"desktopClient", companion.desktop_client},
          {"managerServer", server}};
}

// The page's views, served by the same document.
bool is_page(std::string_view path) {
  return path == "/" || path == "/index.html" || path == "/activity" || path == "/settings";
}

// What one request gets; `closing` is set when the shell says the application closes.
Response handle(Companion& companion, const Request& request, bool& closing) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string client(request["x-quillmore-client"]);
  std::string_view authorization = request[http::field::authorization];
  bool bearer = authorization.starts_with("Bearer ") && same_text(authorization.substr(7), companion.token);

  ++companion.requests;
  if (!client.empty()) companion.desktop_client = client;
  nlohmann::json entry{{"kind", "request"},
                       {"pid", ::getpid()},
                       {"address", companion.address},
                       {"method", std::string(request.method_string())},
                       {"path", std::string(path)},
                       {"client", client},
                       {"bearer", bearer},
                       {"atMs", millis(Clock::now())}};
  record(entry);
  companion.activity.push_front(entry);
  if (companion.activity.size() > 50) companion.activity.pop_back();

  if (!bearer) {
    note(std::string("refused ") + std::string(request.method_string()) + " " + std::string(path) +
         ": missing or wrong bearer token");
    return answer(request, http::status::unauthorized, "text/plain; charset=utf-8",
                  "This Quillmore Manager only answers the desktop application.\n");
  }
  if (request.method() == http::verb::get && is_page(path)) {
    return answer(request, http::status::ok, "text/html; charset=utf-8",
                  std::string(reinterpret_cast<const char*>(quillmore::embedded::reference_companion_page),
                              quillmore::embedded::reference_companion_page_size));
  }
  if (request.method() == http::verb::get && path == "/api/status") return json_answer(request, status_of(companion));
  if (request.method() == http::verb::get && path == "/api/activity") {
    return json_answer(request, nlohmann::json{{"activity", companion.activity}});
  }
  if (request.method() == http::verb::post && path == "/api/route") {
    auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
      return answer(request, http::status::bad_request, "text/plain", "expected {\"path\": text}\n");
    }
    write_event({{"event", "route"}, {"url", "http://" + companion.address + body["path"].get<std::string>()}});
    return answer(request, http::status::no_content, "text/plain", "");
  }
  if (request.method() == http::verb::post && path == "/api/connect") {
    auto server = manager_server();
    if (!server) return answer(request, http::status::not_found, "text/plain", "no Manager server configured\n");
    note("handing the user over to the Manager server at " + server->first);
    write_event({{"event", "handoff"}, {"url", "https://" + server->first}, {"fingerprint", server->second}});
    return answer(request, http::status::no_content, "text/plain", "");
  }
  if (request.method() == http::verb::post && path == "/api/page-report") {
    auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (!body.is_object()) return answer(request, http::status::bad_request, "text/plain", "expected an object\n");
    record({{"kind", "page"}, {"pid", ::getpid()}, {"report", body}});
    note("page says: " + body.dump());
    return answer(request, http::status::no_content, "text/plain", "");
  }
  if (request.method() == http::verb::post && path == "/companion/app-closing") {
    record({{"kind", "closing"}, {"pid", ::getpid()}});
    note("the application is closing; stopping");
    closing = true;
    return answer(request, http::status::no_content, "text/plain", "");
  }
  return answer(request, http::status::not_found, "text/plain; charset=utf-8", "Not found\n");
}

asio::awaitable<void> serve(Companion& companion, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Request request;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    request = parser.release();
    bool closing = false;
    Response response = handle(companion, request, closing);
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    if (closing) {
      companion.io->stop();
      co_return;
    }
    if (!response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(Companion& companion, tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(companion, std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 2 || args[0] != "companion" || args[1] != "--announce-json") {
    std::fprintf(stderr,
                 "usage: quillmore-manager companion --announce-json\n"
                 "The desktop application starts this program; it is not meant to be run by hand.\n");
    return 2;
  }
  asio::io_context io;
  Companion companion;
  companion.io = &io;
  companion.token = random_token();
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", error.message().c_str());
    return 1;
  }
  auto port = acceptor.local_endpoint().port();
  companion.address = "127.0.0.1:" + std::to_string(port);
  note("reference companion listening on " + companion.address);
  write_event({{"host", "127.0.0.1"}, {"port", port}, {"token", companion.token}});
  record({{"kind", "announce"}, {"pid", ::getpid()}, {"address", companion.address}, {"token", companion.token}});

  // The shell holds our standard input open for as long as it keeps us; its end is ours.
  std::thread([&io] {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  }).detach();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](auto, int) { io.stop(); });

  asio::co_spawn(io, accept(companion, acceptor), asio::detached);
  io.run();
  return 0;
}
