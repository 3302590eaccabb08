/*
 * Makes one folder read-only for the calling thread and writable again on request. The constructor
 * chooses the means: a private mount namespace if it can get one, else a throw-away user if it is
 * root, else a reason in unavailable_. make_read_only() and make_writable() then follow that
 * choice, and the destructor undoes whatever is still in force.
 */
#include "support/read_only_folder.hpp"

#include <fmt/core.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/throwaway_user.hpp"

namespace quillmore::testing {

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
  // Making every mount private keeps the later bind mount from spreading to the namespace this one
  // was copied from.
  if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    own_namespace_ = true;
    return;
  }
  std::string no_namespace = fmt::format("no mount namespace of its own ({})", std::strerror(errno));
  if (::geteuid() != 0) {
    unavailable_ = no_namespace + ", and not root for a throw-away user";
    return;
  }
  user_ = std::make_unique<ThrowawayUser>(fmt::format("qm-read-only-{}", ::getpid()));
  if (!user_->created()) {
    unavailable_ = no_namespace + ", and useradd failed";
    user_.reset();
    return;
  }
  // The user may look into the folder (root's own, as the test made it) but not change it.
  ::chmod(dir_.c_str(), 0755);
}

ReadOnlyFolder::~ReadOnlyFolder() { make_writable(); }

bool ReadOnlyFolder::make_read_only() {
  if (!unavailable_.empty() || read_only_) return read_only_;
  if (own_namespace_) {
    const char* dir = dir_.c_str();
    // Two calls are needed because the kernel ignores MS_RDONLY when a bind mount is first made;
    // the remount applies it.
    if (::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      unavailable_ = fmt::format("read-only bind mount: {}", std::strerror(errno));
      return false;
    }
  } else {
    // The thread's own file-system identity (the call is not shared with other threads).
    ::setfsgid(user_->gid());
    ::setfsuid(user_->uid());
  }
  read_only_ = true;
  return true;
}

bool ReadOnlyFolder::make_writable() {
  if (!read_only_) return true;
  if (own_namespace_) {
    if (::umount(dir_.c_str()) != 0) return false;
  } else {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  read_only_ = false;
  return true;
}

}  // namespace quillmore::testing
