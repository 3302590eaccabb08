#pragma once
// How the companion's process is started (process_start.cpp): its pipes and the start itself.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <string>
#include <utility>

namespace quillmore::view {

// A pipe whose ends not taken close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

// Opens both ends, close-on-exec.
std::expected<void, std::string> open_pipe(Pipe& pipe);

// Starts `program` with the three descriptors as its standard input, output and error and
// nothing else of ours: sockets made by the network library are inheritable, and a companion
// holding a proxy's listener would keep that proxy's port open after its end. It starts with no
// signal blocked and every signal at its default but those this process ignores (SIGPIPE
// excepted), as from a shell: this process ignores SIGPIPE (the web engine sets it so), an
// ignored signal stays ignored across exec, and the thread that starts it may block SIGPIPE (the
// runtime's threads do, and pass their mask on). Its limit on open files is the one the desktop
// was given (child_open_files_limit). It leads a process group of its own, so that a kill
// reaches the helpers it starts, and its parent-death signal is SIGKILL, so that it ends when
// the calling thread does, the desktop killed outright among the ways: the caller is a thread
// that outlives the companion. Answers its pid, or the errno of the failed start.
std::expected<pid_t, int> start_process(const char* program, char* const argv[], std::array<int, 3> streams);

}  // namespace quillmore::view
