// Runs the local reverse proxy in front of one upstream for the proxy benchmark:
//   quillmore-proxy-bench-server http://127.0.0.1:PORT
// prints the proxy's address ("http://127.0.0.1:PORT"), on a second line the key cookie every
// request needs and on a third the number of event loops, then serves until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell-core/base/runtime.hpp"
#include "shell-core/proxy/proxy.hpp"

int main(int argc, char** argv) {
  using namespace quillmore::shell_core;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s UPSTREAM\n", argv[0]);
    return 2;
  }
  // QUILLMORE_BENCH_LOOPS sets the runtime's event loops (default: the application's).
  const char* loops = std::getenv("QUILLMORE_BENCH_LOOPS");
  auto& runtime = loops ? *new Runtime(static_cast<unsigned>(std::atoi(loops)), 2) : Runtime::global();
  HttpClient client(runtime.executor(), {});
  auto started = start_reverse_proxy(runtime, argv[1], {}, client);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::string address = started->url.substr(0, started->url.find("/?"));
  std::printf("%s\n%s\n%zu\n", address.c_str(), started->key_cookie.c_str(), runtime.loops());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
