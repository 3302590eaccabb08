#pragma once
// A program started by a test: its standard output is a pipe the test reads lines from;
// it is killed and reaped when the handle goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to `limit` for the program to end and reaps it: its status as waitpid gives it;
  // none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// The path of a program built beside the running test (in the build tree).
std::string built_program(const std::string& name);

// The living processes that `parent` started from the program named `name`.
std::vector<pid_t> children_running(pid_t parent, std::string_view name);

}  // namespace quillmore::testing
