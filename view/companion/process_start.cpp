// The start of the companion's process. posix_spawn can set neither the limit on open files nor
// the parent-death signal, and setting them after the start would race with the program, so the
// start is made as posix_spawn makes it: vfork with every signal blocked, then nothing but system
// calls in the child until execve. An exec that fails sends its errno back through a
// close-on-exec pipe.

#include "process_start.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/open_files_limit.hpp"

extern char** environ;

namespace quillmore::view {

std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return {};
}

std::expected<pid_t, int> start_process(const char* program, char* const argv[], std::array<int, 3> streams) {
  // Everything the child needs is ready before it exists.
  auto limit = platform::child_open_files_limit();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  sigset_t all, previous, none;
  sigfillset(&all);
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // NOLINTNEXTLINE(bugprone-unsafe-functions): the child only makes system calls until execve, as above
  pid_t pid = ::vfork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The desktop was killed before the signal was set: nothing would end this one.
    if (::getppid() != parent) ::_exit(127);
    // A handler of ours must not run in the child: every caught signal goes to its default.
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
      if (action.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal, &action, nullptr);
    }
    if (limit) ::setrlimit(RLIMIT_NOFILE, &*limit);
    for (int target = 0; target < 3; ++target) {
      // dup2 onto itself would leave the descriptor close-on-exec.
      if (streams[target] == target) {
        ::fcntl(target, F_SETFD, 0);
      } else {
        ::dup2(streams[target], target);
      }
    }
    // The report pipe must stay open until the exec: everything above 2 closes there instead.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (rlim_t fd = 3; fd < own.rlim_cur; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  int error = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid > 0) {
    ssize_t got;
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof error) error = 0;
    if (error != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  if (error != 0) return std::unexpected(error);
  return pid;
}

}  // namespace quillmore::view
