// A stand-in for the companion executable. Its first argument chooses what it does:
//   announce     one standard-error line, then the announce; waits until standard input closes
//   late         one standard-error line, the announce after 11 seconds
//   exit         one standard-error line, then exits without announcing
//   word         "hello" as the first line
//   port70000    an announce with port 70000
//   stderr3000   3000 bytes of standard error (30 lines of 99 letters and a line feed), then exits
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "announce";
  auto announce = [](int port) {
    std::printf("{\"host\": \"127.0.0.1\", \"port\": %d, \"token\": \"secret\"}\n", port);
    std::fflush(stdout);
  };
  auto wait_for_stdin = [] {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  };
  if (mode == "stderr3000") {
    for (int i = 0; i < 30; ++i) std::fprintf(stderr, "%s\n", std::string(99, static_cast<char>('a' + i % 26)).c_str());
    return 1;
  }
  std::fprintf(stderr, "companion %s starting\n", mode.c_str());
  std::fflush(stderr);
  if (mode == "exit") return 1;
  if (mode == "late") ::sleep(11);
  if (mode == "word") {
    std::printf("hello\n");
    std::fflush(stdout);
  } else {
    announce(mode == "port70000" ? 70000 : 4242);
  }
  wait_for_stdin();
  return 0;
}
