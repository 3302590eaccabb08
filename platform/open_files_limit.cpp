#include "platform/open_files_limit.hpp"

namespace quillmore::platform {
namespace {

// Written once, before any thread exists; only read afterwards.
std::optional<rlimit> GIVEN_LIMIT;

}  // namespace

void raise_open_files_limit() {
  rlimit limit{};
  if (GIVEN_LIMIT || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) GIVEN_LIMIT = limit;
}

std::optional<rlimit> child_open_files_limit() { return GIVEN_LIMIT; }

bool give_back_open_files_limit(pid_t pid) {
  if (!GIVEN_LIMIT) return true;
  return ::prlimit(pid, RLIMIT_NOFILE, &*GIVEN_LIMIT, nullptr) == 0;
}

}  // namespace quillmore::platform
