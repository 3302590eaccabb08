#pragma once
// The limit on open files. The desktop holds a descriptor for every page connection to its
// proxies and for each of their upstream connections, more than a session's usual soft limit of
// 1024 allows under load, so it raises its soft limit to the hard one as it starts. The programs
// it starts get the soft limit it was given back: select() cannot watch a descriptor above 1023,
// and a program written for it fails on a higher one.

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace quillmore::platform {

// Raises this process's soft limit on open files to its hard limit and keeps the limit it had,
// for its children. Call it once, as the program starts, before any thread.
void raise_open_files_limit();

// The limit a child of this process is to start with: the one this process was given, when
// raise_open_files_limit raised it; none when it is the process's own.
std::optional<rlimit> child_open_files_limit();

// Gives the process `pid` (just started by this one) the limit of child_open_files_limit, when
// there is one; answers whether it now has it.
bool give_back_open_files_limit(pid_t pid);

}  // namespace quillmore::platform
