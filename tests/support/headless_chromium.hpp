#pragma once
// Debian's Chromium, headless, on one URL: a second browser engine for tests. Each instance
// gets a fresh profile and home folder in a temporary folder and runs in a process group of
// its own; it can reach loopback only (a dead loopback proxy for everything else, and no name
// resolves). When the handle goes, every process it started is killed and the folder removed;
// when the test process dies, the browser dies with it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmore::testing {

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

class HeadlessChromium {
 public:
  // Starts the browser on `url`; `extra_arguments` go before the URL. Throws when no process
  // can be started; a browser that cannot run ends at once and says why in output().
  explicit HeadlessChromium(const std::string& url, const std::vector<std::string>& extra_arguments = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Polls `condition` until it holds (true), `limit` passes or the browser ends (false).
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
  // What the browser printed so far, for failure messages.
  std::string output() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace quillmore::testing
