#pragma once
// A kernel pipe through which a body moves from one socket to another with splice(2), its
// bytes never copied into this process.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace quillmore::shell_core {

class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe() { close(); }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Opens the pipe unless it is open already; false when the system gives none (out of
  // descriptors), in which case the bytes take the ordinary route.
  bool open() {
    if (read_end_ >= 0) return true;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // A larger pipe moves a large body in fewer calls; the default stays when the system
    // refuses it.
    int size = ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(WANTED_CAPACITY));
    if (size <= 0) size = ::fcntl(write_end_, F_GETPIPE_SZ);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return true;
  }

  // Bytes left in a pipe whose move failed halfway would start the next body: it is closed.
  void close() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
    read_end_ = write_end_ = -1;
  }

  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t WANTED_CAPACITY = 256 * 1024;
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
};

}  // namespace quillmore::shell_core
