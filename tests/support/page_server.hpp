#pragma once
// A loopback HTTP server for pages framed by our own pages: it serves fixed pages by path
// and keeps the body of every POST to /report, which is how a framed page on another
// origin tells a test what it saw.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmore::testing {

class PageServer {
 public:
  // `pages` by path without the query ("/frame.html"), each served as text/html.
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The reports so far, each parsed as JSON.
  std::vector<nlohmann::json> reports() const;
  // Waits up to `limit` until `ready` holds for the reports; answers whether it did.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  void serve();
  void answer(int client);

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
  std::thread thread_;
};

}  // namespace quillmore::testing
