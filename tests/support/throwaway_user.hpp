#pragma once
// A system user without a home, made for one test (as root) and removed again at its end,
// with every process still running as it.

#include <sys/types.h>

#include <string>

namespace quillmore::testing {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(std::string name);
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool created() const { return created_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace quillmore::testing
