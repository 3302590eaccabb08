#include "support/tinyproxy.hpp"

#include <fmt/core.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/tcp_relay.hpp"

namespace quillmore::testing {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Whether something accepts connections at the port.
bool listening(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

}  // namespace

Tinyproxy::Tinyproxy(TinyproxyOptions options) {
  char pattern[] = "/tmp/quillmore-tinyproxy-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("tinyproxy: no temporary folder");
  folder_ = pattern;
  port_ = closed_port();
  std::string config = fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
      "LogFile \"{}\"\nLogLevel Connect\n",
      port_, (folder_ / "tinyproxy.log").string());
  if (options.basic_auth)
    config += fmt::format("BasicAuth {} {}\n", options.basic_auth->first, options.basic_auth->second);
  write_file(folder_ / "tinyproxy.conf", config);
  // In the foreground (-d), so that the handle's end kills the proxy itself.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()});
  if (!eventually([this] { return listening(port_); }, 10s)) {
    throw std::runtime_error("tinyproxy did not start listening: " + log());
  }
}

Tinyproxy::~Tinyproxy() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string Tinyproxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Tinyproxy::log() const { return read_file(folder_ / "tinyproxy.log"); }

std::vector<std::string> Tinyproxy::requests() const {
  // "CONNECT   Dec 18 22:16:37.488 [22882]: Request (file descriptor 5): CONNECT 127.0.0.1:1 HTTP/1.1"
  constexpr std::string_view MARK = "): ";
  std::vector<std::string> found;
  std::ifstream in(folder_ / "tinyproxy.log");
  for (std::string line; std::getline(in, line);) {
    auto request = line.find("]: Request (file descriptor ");
    if (request == std::string::npos) continue;
    auto start = line.find(MARK, request + 3);
    if (start != std::string::npos) found.push_back(line.substr(start + MARK.size()));
  }
  return found;
}

std::size_t Tinyproxy::connects_to(const std::string& authority) const {
  std::size_t count = 0;
  for (const auto& request : requests()) count += request == fmt::format("CONNECT {} HTTP/1.1", authority);
  return count;
}

void set_proxy_environment(const ProxyEnvironment& environment) {
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("http_proxy", environment.http_proxy);
  set("https_proxy", environment.https_proxy);
  set("no_proxy", environment.no_proxy);
  for (const char* other : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "all_proxy", "XDG_CURRENT_DESKTOP",
                            "GIO_USE_PROXY_RESOLVER"}) {
    ::unsetenv(other);
  }
}

}  // namespace quillmore::testing
