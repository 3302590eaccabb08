// The programs that the libraries in this process start get the soft limit on open files that
// the desktop was given, as the companion does (platform/open_files_limit.hpp).
//
// The web engine starts its helper processes (WebKitNetworkProcess, WebKitWebProcess) through
// GLib's subprocess launcher, which starts them with posix_spawn (the engine sets no child setup
// function, so that it may), and it has no hook of its own for it nor tells their process ids.
// So the program defines posix_spawn and posix_spawnp itself: the dynamic linker binds the
// libraries' calls to the program's definitions before libc's. Each starts the process with
// libc's own and gives it the limit straight away. posix_spawn returns once the new process has
// begun its exec, so it runs only its dynamic loader with the raised limit: too soon to have
// started a program of its own.
#include <dlfcn.h>
#include <spawn.h>

#include <cerrno>

#include "platform/open_files_limit.hpp"

namespace {

template <typename Spawn>
Spawn libc_function(const char* name) {
  return reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, name));
}

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                      char* const[]);

int spawn_with(Spawn spawn, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (spawn == nullptr) return ENOSYS;
  pid_t started = 0;
  int failed = spawn(&started, path, actions, attributes, argv, envp);
  if (failed != 0) return failed;
  // A set-user-ID program refuses; it keeps what it inherited.
  (void)quillmore::platform::give_back_open_files_limit(started);
  if (pid != nullptr) *pid = started;
  return 0;
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static const Spawn libc = libc_function<Spawn>("posix_spawn");
  return spawn_with(libc, pid, path, actions, attributes, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static const Spawn libc = libc_function<Spawn>("posix_spawnp");
  return spawn_with(libc, pid, file, actions, attributes, argv, envp);
}
