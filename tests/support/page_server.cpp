/*
 * Runs a small HTTP server on loopback from one background thread, which handles one connection at
 * a time. The constructor has the socket listening before the thread starts, so origin() can be
 * used as soon as it returns. serve() accepts clients and answer() reads one request, then returns
 * a page, stores a posted report or says 404. The reports are shared with the test's thread under
 * mutex_; the pages never change after construction and are read without it.
 */
#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/eventually.hpp"

namespace quillmore::testing {

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address still holds port 0, so the kernel picks a free port on bind; getsockname then
  // writes the chosen one back for port_.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("page server: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  // The flag is set before the shutdown wakes the thread, so serve() finds it on its next turn.
  // The descriptor is closed only after the join, while nothing can still be polling it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<nlohmann::json> PageServer::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool PageServer::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                          std::chrono::milliseconds limit) const {
  return eventually([&] { return ready(reports()); }, limit);
}

void PageServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle loop goes without looking at stopping_.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

// One request per connection: enough for pages and small reports.
void PageServer::answer(int client) {
  std::string request;
  char buffer[4096];
  std::size_t body_start = std::string::npos;
  std::size_t content_length = 0;
  while (true) {
    pollfd waiting{client, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) <= 0) return;
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    // The end of the head may arrive split over two reads, so the whole text is searched again
    // until it is found.
    if (body_start == std::string::npos) {
      auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      auto header = request.find("Content-Length:");
      if (header == std::string::npos) header = request.find("content-length:");
      // 15 is the length of "Content-Length:", and stoul skips the space after it. A match past
      // the head's end belongs to the body and is not used.
      if (header != std::string::npos && header < end) content_length = std::stoul(request.substr(header + 15));
    }
    if (request.size() >= body_start + content_length) break;
  }
  auto first_space = request.find(' ');
  auto second_space = request.find(' ', first_space + 1);
  std::string method = request.substr(0, first_space);
  std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  std::string path = target.substr(0, target.find('?'));

  std::string status = "200 OK";
  std::string type = "text/html; charset=utf-8";
  std::string body;
  if (method == "POST" && path == "/report") {
    // With exceptions off, a body that is not JSON becomes a discarded value, which is still
    // stored as a report.
    auto report = nlohmann::json::parse(request.substr(body_start, content_length), nullptr, false);
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    type = "text/plain";
  } else if (auto page = pages_.find(path); method == "GET" && page != pages_.end()) {
    body = page->second;
  } else {
    status = "404 Not Found";
    type = "text/plain";
    body = "not found";
  }
  std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL turns a client that has gone away into an error here instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace quillmore::testing
