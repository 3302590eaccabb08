// A stand-in for the companion executable. Its first argument chooses what it does:
//   announce     one standard-error line, then the announce; waits until standard input closes
//   late         one standard-error line, a child that sleeps for a minute (its pid written to the
//                file QUILLMORE_TEST_CHILD names, when set), the announce after 11 seconds
//   exit         one standard-error line, then exits without announcing
//   word         "hello" as the first line
//   port70000    an announce with port 70000
//   stderr3000   3000 bytes of standard error (30 lines of 99 letters and a line feed), then exits
//   serve        serves HTTP on an ephemeral loopback port: "/api/status" answers 200
//   serve-notoken   the same, announcing an empty token
//   status503    the same, "/api/status" answering 503
//   slowstatus   the same, "/api/status" answering after 1.6 seconds
//   slowserve    the same as serve, announcing after 2 seconds
//   events       the announce, then four event lines: a route, an unknown kind, not JSON, no kind
//   crash        the announce, then after 300 ms "companion crash: giving up" on standard error and
//                the exit with status 3
//   linger       the same as serve, but stays when standard input closes, until it is killed
//   hold         the same as serve, each connection on a thread of its own, with answers that
//                never end: "/hold" none at all, "/half" 500 of the 1000 bytes its length
//                promises, "/half-large" 256 KiB of 1 MiB, "/half-chunked" one chunk of a
//                chunked body
// The serving modes append each request head to the file named by QUILLMORE_TEST_RECORD, and
// answer "/slow" after 31 seconds (longer than a client waits by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Keeps the connection, and the thread, until the process ends.
[[noreturn]] void hold_forever() {
  for (;;) ::pause();
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

// Reads one request head from `fd` and answers it.
void answer_one(int fd, const std::string& mode) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  if (const char* record = std::getenv("QUILLMORE_TEST_RECORD")) {
    if (FILE* file = std::fopen(record, "a")) {
      std::fputs(head.c_str(), file);
      std::fclose(file);
    }
  }
  if (mode == "hold") {
    if (head.starts_with("GET /hold ")) hold_forever();
    if (head.starts_with("GET /half ")) {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'h'));
      hold_forever();
    }
    if (head.starts_with("GET /half-large ")) {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(262144, 'h'));
      hold_forever();
    }
    if (head.starts_with("GET /half-chunked ")) {
      write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(500, 'h') + "\r\n");
      hold_forever();
    }
  }
  bool status = head.starts_with("GET /api/status ");
  const char* code = status && mode == "status503" ? "503 Service Unavailable" : "200 OK";
  if (status && mode == "slowstatus") std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  if (head.starts_with("GET /slow ")) std::this_thread::sleep_for(std::chrono::seconds(31));
  write_all(fd, std::string("HTTP/1.1 ") + code + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ::close(fd);
}

// Serves one request per connection, for as long as the process lives: one connection after
// the other, or each on a thread of its own in the mode "hold".
void serve(int listener, const std::string& mode) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    if (mode == "hold") {
      std::thread(answer_one, fd, mode).detach();
    } else {
      answer_one(fd, mode);
    }
  }
}

// A loopback listener on an ephemeral port, served on a thread of its own; answers the port.
int start_server(const std::string& mode) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::thread(serve, listener, mode).detach();
  return ntohs(address.sin_port);
}

}  // namespace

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
  if (mode == "late") {
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    if (const char* file = std::getenv("QUILLMORE_TEST_CHILD")) {
      if (FILE* out = std::fopen(file, "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(child));
        std::fclose(out);
      }
    }
    ::sleep(11);
  }
  if (mode == "slowserve") ::sleep(2);
  if (mode == "word") {
    std::printf("hello\n");
    std::fflush(stdout);
  } else if (mode == "events") {
    announce(4242);
    std::printf("%s\n", R"({"event": "route", "url": "http://127.0.0.1:4242/activity"})");
    std::printf("%s\n", R"({"event": "tick\"tock", "url": "u"})");
    std::printf("not json\n");
    std::printf("%s\n", R"({"url": "http://127.0.0.1:4242/"})");
    std::fflush(stdout);
  } else if (mode == "crash") {
    announce(4242);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fprintf(stderr, "companion crash: giving up\n");
    return 3;
  } else if (mode == "serve" || mode == "serve-notoken" || mode == "status503" || mode == "slowstatus" ||
             mode == "slowserve" || mode == "hold" || mode == "linger") {
    int port = start_server(mode);
    std::printf("{\"host\": \"127.0.0.1\", \"port\": %d, \"token\": \"%s\"}\n", port,
                mode == "serve-notoken" ? "" : "secret");
    std::fflush(stdout);
  } else {
    announce(mode == "port70000" ? 70000 : 4242);
  }
  wait_for_stdin();
  if (mode == "linger") hold_forever();
  return 0;
}
