#include "support/file_size_limit.hpp"

#include <signal.h>
#include <sys/resource.h>

#include "support/forked_child.hpp"

namespace quillmore::testing {

std::string with_file_size_limit(std::uintmax_t limit, const std::function<std::string()>& work) {
  return in_forked_child(
      [limit] {
        rlimit files{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::signal(SIGXFSZ, SIG_IGN);
        return ::setrlimit(RLIMIT_FSIZE, &files) == 0;
      },
      work);
}

}  // namespace quillmore::testing
