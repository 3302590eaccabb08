#include "support/throwaway_user.hpp"

#include <fmt/core.h>
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace quillmore::testing {
namespace {

// The processes whose real user is `uid`.
std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      if (std::stoul(line.substr(4)) == uid) found.push_back(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return found;
}

}  // namespace

ThrowawayUser::ThrowawayUser(std::string name) : name_(std::move(name)) {
  auto command = fmt::format("useradd --system --no-create-home --shell /usr/sbin/nologin {}", name_);
  created_ = std::system(command.c_str()) == 0;
  if (!created_) return;
  if (const passwd* entry = ::getpwnam(name_.c_str())) {
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
}

ThrowawayUser::~ThrowawayUser() {
  if (!created_) return;
  // Whatever still runs as the user (what a session bus started for its programs, say) could
  // only have been started by the test: it ends here, or userdel would refuse.
  if (uid_ != 0) {
    eventually(
        [this] {
          auto left = processes_of(uid_);
          for (pid_t pid : left) ::kill(pid, SIGKILL);
          return left.empty();
        },
        std::chrono::seconds(5));
  }
  std::system(fmt::format("userdel {}", name_).c_str());
}

}  // namespace quillmore::testing
