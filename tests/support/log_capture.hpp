#pragma once
// A logger that keeps every record as "LEVEL target: message", at every level. Installed
// for the rest of the process by the first call of log_capture().

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::testing {

class LogCapture {
 public:
  std::vector<std::string> lines() const;
  // The captured lines of one target, as "LEVEL message".
  std::vector<std::string> lines_of(std::string_view target) const;
  void clear();

  void add(std::string line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

LogCapture& log_capture();

}  // namespace quillmore::testing
