// What the peer check costs a new connection: one check (the kernel asked for the client's
// socket over netlink), beside the time the connection itself took to open (the baseline) and
// beside reading the kernel's text tables instead, which grow with every socket and TIME_WAIT.
//   quillmore-peer-check-bench [extra-connections]
// Extra idle loopback connections make the tables as long as on a busy desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell-core/proxy/peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) return -1;
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to(std::uint16_t port, std::uint16_t& local) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  local = ntohs(address.sin_port);
  return fd;
}

double micros(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
  int extra = argc > 1 ? std::atoi(argv[1]) : 0;
  std::uint16_t proxy = 0;
  int listener = loopback_listener(proxy);
  if (listener < 0) {
    std::perror("peer-check bench: no loopback listener");
    return 1;
  }
  std::vector<int> open;
  for (int i = 0; i < extra; ++i) {
    std::uint16_t ignored;
    open.push_back(connect_to(proxy, ignored));
  }
  constexpr int ROUNDS = 2000;
  Clock::duration connecting{}, checking{}, reading{};
  int refused = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    std::uint16_t local = 0;
    auto start = Clock::now();
    int client = connect_to(proxy, local);
    int accepted = ::accept(listener, nullptr, nullptr);
    auto connected = Clock::now();
    if (!quillmore::shell_core::peer::same_user(local, proxy)) ++refused;
    auto checked = Clock::now();
    if (!quillmore::shell_core::peer::same_user(local, proxy, quillmore::shell_core::peer::KERNEL_TABLES)) ++refused;
    auto read = Clock::now();
    connecting += connected - start;
    checking += checked - connected;
    reading += read - checked;
    ::close(accepted);
    ::close(client);
  }
  std::printf("sockets in the tables: about %d\n", 2 * extra + 2);
  std::printf("connect + accept: %.1f us   peer check: %.1f us   text tables: %.1f us\n", micros(connecting) / ROUNDS,
              micros(checking) / ROUNDS, micros(reading) / ROUNDS);
  std::printf("check / connect: %.2f   check / text tables: %.3f   refused: %d\n",
              static_cast<double>(checking.count()) / static_cast<double>(connecting.count()),
              static_cast<double>(checking.count()) / static_cast<double>(reading.count()), refused);
  for (int fd : open) ::close(fd);
  ::close(listener);
}
