// A plain HTTP upstream for the proxy's tests, run as a process of its own. It prints
// "listening {port}" and answers by path:
//   /echo…            200 JSON of what arrived: method, target, headers in order, body
//   /status/N         status N
//   /redirect?to=P    302 to P, setting the cookie moved=yes;  /redirect/N?to=P  the same with status N
//   /login…           200 "login page" (any path starting with /login)
//   /gate-once        401 the first time, 200 "welcome" after
//   /gate-redirect-once  302 to /login?next=… the first time, 200 "welcome" after
//   /set-cookies      200 with two set-cookie headers
//   /hop-by-hop       200 "ok" with hop-by-hop headers (Upgrade, Keep-Alive, Trailer, Proxy-Authenticate
//                     and one its Connection names), x-kept and two vary lines
//   /clear/KIND       200 clearing gatekeeperSession (max-age, expires) or another cookie (other)
//   /bytes/N          N bytes with a content length, byte i being i % 251;  /chunked/N  the same, chunked
//   /cut/N            a content length of N, N/2 bytes, then the connection closes
//   /stall-after/N    a content length of N, N/2 bytes, then silence
//   /stall            a content length of 100, 10 bytes, then silence
//   /head-only-stall  a content length of 100, no byte of it, then silence
//   /hits             how many requests arrived before this one
//   /slow/MS          200 "slow" after MS milliseconds
//   /count            200 with the number of body bytes that arrived (the body is not kept)
//   /close            no answer: the connection is closed
//   /requests         every request before this one but these queries, as a JSON array of
//                     {method, target, authorization} ("" for no authorization)
//   /                 200 an HTML page that loads the image /echo/asset
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::atomic<int> HITS{0};
std::atomic<int> GATE_SEEN{0};
std::atomic<int> GATE_REDIRECT_SEEN{0};
std::mutex REQUESTS_MUTEX;
nlohmann::json REQUESTS = nlohmann::json::array();

void stream_body(tcp::socket& socket, http::response<http::empty_body>& head, std::size_t size, bool chunked) {
  if (chunked) {
    head.chunked(true);
  } else {
    head.content_length(size);
  }
  http::response_serializer<http::empty_body> serializer{head};
  http::write_header(socket, serializer);
  // Byte i of a body is i % 251, so that a reader can tell a byte lost, doubled or moved.
  static const std::string pattern = [] {
    std::string bytes(64 * 1024 + 251, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  for (std::size_t sent = 0; sent < size;) {
    std::size_t now = std::min<std::size_t>(size - sent, 64 * 1024);
    auto piece = asio::buffer(pattern.data() + sent % 251, now);
    if (chunked) {
      asio::write(socket, http::make_chunk(piece));
    } else {
      asio::write(socket, piece);
    }
    sent += now;
  }
  if (chunked) asio::write(socket, http::make_chunk_last());
}

// False when the connection is to be closed.
bool answer(tcp::socket& socket, const http::request<http::string_body>& request) {
  int hits_before = HITS.fetch_add(1);
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  if (path != "/requests") {
    auto authorization = request.find(http::field::authorization);
    std::lock_guard lock(REQUESTS_MUTEX);
    REQUESTS.push_back({{"method", std::string(request.method_string())},
                        {"target", target},
                        {"authorization", authorization == request.end() ? "" : std::string(authorization->value())}});
  }

  if (path == "/close") return false;
  http::response<http::string_body> response{http::status::ok, 11};
  response.keep_alive(request.keep_alive());
  if (path.starts_with("/echo")) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& field : request) headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.set(http::field::content_type, "application/json");
    response.body() = nlohmann::json{
        {"method", std::string(request.method_string())},
        {"target", target},
        {"headers", headers},
        {"body",
         request.body()}}.dump();
  } else if (path.starts_with("/status/")) {
    response.result(std::stoi(path.substr(8)));
    response.body() = "status " + path.substr(8);
  } else if (path == "/redirect" || path.starts_with("/redirect/")) {
    response.result(path == "/redirect" ? 302 : std::stoi(path.substr(10)));
    response.set(http::field::location, query.substr(3));
    response.set(http::field::set_cookie, "moved=yes; Path=/");
  } else if (path == "/gate-redirect-once") {
    bool first = GATE_REDIRECT_SEEN.fetch_add(1) == 0;
    response.result(first ? http::status::found : http::status::ok);
    if (first) response.set(http::field::location, "/login?next=%2Fgate-redirect-once");
    response.body() = first ? "" : "welcome";
  } else if (path.starts_with("/login")) {
    response.set(http::field::content_type, "text/html");
    response.body() = "login page";
  } else if (path == "/gate-once") {
    bool first = GATE_SEEN.fetch_add(1) == 0;
    response.result(first ? http::status::unauthorized : http::status::ok);
    response.body() = first ? "sign in first" : "welcome";
  } else if (path == "/set-cookies") {
    response.insert(http::field::set_cookie, "a=1; Path=/");
    response.insert(http::field::set_cookie, "b=2; Path=/");
    response.body() = "two cookies";
  } else if (path.starts_with("/clear/")) {
    std::string kind = path.substr(7);
    if (kind == "max-age") response.set(http::field::set_cookie, "gatekeeperSession=; Max-Age=0; Path=/");
    if (kind == "expires") {
      response.set(http::field::set_cookie, "gatekeeperSession=; Path=/; eXpIrEs=THU, 01 JAN 1970 00:00:00 GMT");
    }
    if (kind == "other") response.set(http::field::set_cookie, "otherCookie=; Max-Age=0; Path=/");
    response.body() = "signed out";
  } else if (path.starts_with("/bytes/") || path.starts_with("/chunked/")) {
    bool chunked = path.starts_with("/chunked/");
    http::response<http::empty_body> head{http::status::ok, 11};
    head.keep_alive(request.keep_alive());
    head.set(http::field::content_type, "application/octet-stream");
    stream_body(socket, head, std::stoull(path.substr(path.find('/', 1) + 1)), chunked);
    return request.keep_alive();
  } else if (path.starts_with("/cut/") || path.starts_with("/stall-after/")) {
    // A body that announces its length and sends half of it, then ends the connection or stalls.
    bool cut = path.starts_with("/cut/");
    std::size_t size = std::stoull(path.substr(path.find('/', 1) + 1));
    asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n"));
    asio::write(socket, asio::buffer(std::string(size / 2, 'h')));
    if (!cut) std::this_thread::sleep_for(std::chrono::seconds(60));
    return false;
  } else if (path == "/hop-by-hop") {
    asio::write(socket, asio::buffer(std::string(
                            "HTTP/1.1 200 OK\r\nconnection: keep-alive, X-Hop\r\nx-hop: 1\r\nupgrade: h2c\r\n"
                            "keep-alive: timeout=5\r\nproxy-authenticate: Basic\r\ntrailer: x-sum\r\nx-kept: 1\r\n"
                            "vary: accept\r\nvary: origin\r\ncontent-length: 2\r\n\r\nok")));
    return request.keep_alive();
  } else if (path == "/stall") {
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789")));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return false;
  } else if (path == "/head-only-stall") {
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return false;
  } else if (path.starts_with("/slow/")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(path.substr(6))));
    response.body() = "slow";
  } else if (path == "/hits") {
    response.body() = std::to_string(hits_before);
  } else if (path == "/requests") {
    response.set(http::field::content_type, "application/json");
    std::lock_guard lock(REQUESTS_MUTEX);
    response.body() = REQUESTS.dump();
  } else if (path == "/") {
    response.set(http::field::content_type, "text/html");
    response.body() = R"(<!doctype html><title>upstream page</title><img src="/echo/asset">)";
  } else {
    response.result(http::status::not_found);
    response.body() = "no such path";
  }
  response.prepare_payload();
  http::write(socket, response);
  return request.keep_alive();
}

// Reads a body of any size piece by piece and answers how many bytes it had.
bool count_body(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  HITS.fetch_add(1);
  bool keep_alive = head.get().keep_alive();
  http::request_parser<http::buffer_body> parser{std::move(head)};
  parser.body_limit(boost::none);
  std::vector<char> piece(64 * 1024);
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code error;
    http::read_some(socket, buffer, parser, error);
    if (error && error != http::error::need_buffer) return false;
    total += piece.size() - parser.get().body().size;
  }
  http::response<http::string_body> response{http::status::ok, 11};
  response.keep_alive(keep_alive);
  response.body() = std::to_string(total);
  response.prepare_payload();
  http::write(socket, response);
  return keep_alive;
}

void serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    http::read_header(socket, buffer, head, error);
    if (error) return;
    if (head.get().target() == "/count") {
      if (!count_body(socket, buffer, head)) return;
      continue;
    }
    http::request_parser<http::string_body> parser{std::move(head)};
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, error);
    if (error) return;
    const auto& request = parser.get();
    try {
      if (!answer(socket, request)) return;
    } catch (const std::exception&) {
      return;
    }
  }
}

}  // namespace

int main() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(serve, std::move(socket)).detach();
  }
}
