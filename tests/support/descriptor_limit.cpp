#include "support/descriptor_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/forked_child.hpp"

namespace quillmore::testing {

std::string with_open_files_limit(rlim_t limit, const std::function<std::string()>& work) {
  return in_forked_child(
      [limit] {
        rlimit files{limit, limit};
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
      },
      work);
}

DescriptorHog::DescriptorHog() {
  int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  held_.push_back(source);
  take_the_rest();
}

void DescriptorHog::take_the_rest() {
  if (held_.empty()) return;
  for (int copy; (copy = ::fcntl(held_.front(), F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(copy);
}

DescriptorHog::~DescriptorHog() { release(held_.size()); }

void DescriptorHog::release(std::size_t count) {
  for (; count > 0 && !held_.empty(); --count) {
    ::close(held_.back());
    held_.pop_back();
  }
}

}  // namespace quillmore::testing
