#pragma once
// Debian's tinyproxy, a real HTTP proxy, run by a test on 127.0.0.1 with a configuration of the
// test's own in a folder of its own, and stopped when the handle goes. Its log tells which
// requests reached it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace quillmore::testing {

struct TinyproxyOptions {
  // A user name and password it asks for (Basic), or none.
  std::optional<std::pair<std::string, std::string>> basic_auth{};
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string url() const;
  // The request lines it received, in order: "CONNECT 127.0.0.1:8443 HTTP/1.1",
  // "GET http://127.0.0.1:5000/ HTTP/1.1".
  std::vector<std::string> requests() const;
  // How many of them were CONNECT requests for `authority`.
  std::size_t connects_to(const std::string& authority) const;
  // What its log holds.
  std::string log() const;

 private:
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Sets the proxy variables of the environment for the rest of the test case's process, and
// clears the ones it does not name (XDG_CURRENT_DESKTOP too, so that the environment decides and
// not the desktop's settings). Call it before anything looks a proxy up.
struct ProxyEnvironment {
  std::optional<std::string> http_proxy{};
  std::optional<std::string> https_proxy{};
  std::optional<std::string> no_proxy{};
};
void set_proxy_environment(const ProxyEnvironment& environment);

}  // namespace quillmore::testing
