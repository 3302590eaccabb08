#pragma once
// A full disk, as far as one piece of work can tell: the work runs in a child process whose
// files cannot grow past a limit (RLIMIT_FSIZE, with SIGXFSZ ignored), so a write past it
// fails (EFBIG) as a write to a full disk does (ENOSPC). Needs no privilege and no mount.

#include <cstdint>
#include <functional>
#include <string>

namespace quillmore::testing {

// Runs `work` in a forked child with files limited to `limit` bytes and answers the text it
// returned, or how the child ended when it did not return. `work` must not use gtest's
// assertions: they would fail in the child only.
std::string with_file_size_limit(std::uintmax_t limit, const std::function<std::string()>& work);

}  // namespace quillmore::testing
