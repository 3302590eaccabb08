#pragma once
// The network library opens its sockets inheritable. Processes started later (the companion,
// the web engine's helpers) would keep copies: a listener copied that way stays open after
// its proxy has stopped. Every socket of ours is marked close-on-exec as soon as it exists.

#include <fcntl.h>

namespace quillmore::shell_core {

inline void keep_from_children(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace quillmore::shell_core
