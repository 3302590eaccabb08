/*
 * Creates a system user by running useradd, looks up its ids, and runs userdel at the end.
 */
#include "support/throwaway_user.hpp"

#include <fmt/core.h>
#include <pwd.h>

#include <cstdlib>

namespace quillmore::testing {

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
  // When useradd fails, as for a name already taken, created_ stays false and the existing user is
  // kept.
  if (created_) std::system(fmt::format("userdel {}", name_).c_str());
}

}  // namespace quillmore::testing
