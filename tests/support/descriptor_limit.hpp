#pragma once
// A process that has run out of file descriptors, as a busy program does when its soft limit
// is low: the work runs in a forked child, which takes every descriptor it has left.

#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillmore::testing {

// Runs `work` in a forked child whose open files are limited to `limit` (soft and hard), and
// answers the text it returned, or how the child ended (see in_forked_child).
std::string with_open_files_limit(rlim_t limit, const std::function<std::string()>& work);

// Holds every descriptor the process has left (copies of /dev/null) until it gives them back.
class DescriptorHog {
 public:
  DescriptorHog();
  ~DescriptorHog();
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  std::size_t held() const { return held_.size(); }
  // Takes those that have come free since. A descriptor can be in use for a moment only: an
  // accept takes one before it looks for a connection, and gives it back when there is none.
  void take_the_rest();
  // Gives back `count` of them (all when it holds fewer).
  void release(std::size_t count);

 private:
  std::vector<int> held_;
};

}  // namespace quillmore::testing
