#include "shell-core/proxy/peer.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell-core/base/log.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_home.hpp"
#include "support/throwaway_user.hpp"

namespace quillmore::shell_core::peer {
namespace {

using testing::TempHome;
using testing::write_file;

// ---- Log records ----

class Recorder : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", log::level_name(record.level), record.target, record.message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;
const Lines NOTHING;

Recorder& recorder() {
  static Recorder* installed = [] {
    auto owned = std::make_unique<Recorder>();
    Recorder* recorder = owned.get();
    if (!log::set_logger(std::move(owned))) std::abort();
    log::set_max_level(log::Level::trace);
    return recorder;
  }();
  return *installed;
}

// ---- Fixture tables, as the kernel prints them on a little-endian machine ----

constexpr std::string_view TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr std::string_view TCP6_HEADER =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

constexpr std::string_view ESTABLISHED = "01";
constexpr std::string_view FIN_WAIT1 = "04";
constexpr std::string_view FIN_WAIT2 = "05";
constexpr std::string_view TIME_WAIT = "06";
constexpr std::string_view CLOSE_WAIT = "08";
// What the kernel prints for a socket without an owner (TIME_WAIT, or closed by its process).
constexpr std::string_view NO_INODE = "0";

std::string v4(std::uint16_t port) { return fmt::format("0100007F:{:04X}", port); }
std::string mapped(std::uint16_t port) { return fmt::format("0000000000000000FFFF00000100007F:{:04X}", port); }

std::string line(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid,
                 std::string_view inode = "918273") {
  return fmt::format(
      "   4: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5}        0 {} 1 0000000000000000 20 4 30 10 -1\n",
      local, remote, state, uid, inode);
}

std::string own_uid() { return std::to_string(::getuid()); }
std::string other_uid() { return std::to_string(::getuid() + 4242); }

// ---- Finding the client's socket ----

TEST(FindOwner, Cases) {
  const std::uint16_t client = 50000, proxy = 40000;
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> owner;
  };
  const std::vector<Case> cases = {
      {"IPv4 client socket", std::string(TCP_HEADER) + line(v4(client), v4(proxy), ESTABLISHED, "1000"), "1000"},
      {"IPv4-mapped client on an IPv6 socket",
       std::string(TCP6_HEADER) + line(mapped(client), mapped(proxy), ESTABLISHED, "1000"), "1000"},
      {"the proxy's own socket, ports swapped, does not count",
       std::string(TCP_HEADER) + line(v4(proxy), v4(client), ESTABLISHED, "1000"), std::nullopt},
      {"the proxy's socket listed first, the client's decides",
       std::string(TCP_HEADER) + line(v4(proxy), v4(client), ESTABLISHED, "0") +
           line(v4(client), v4(proxy), ESTABLISHED, "1001"),
       "1001"},
      {"TIME_WAIT shows uid 0 and no inode, and is ignored", line(v4(client), v4(proxy), TIME_WAIT, "0", NO_INODE),
       std::nullopt},
      {"an earlier connection in TIME_WAIT, then the live one",
       line(v4(client), v4(proxy), TIME_WAIT, "0", NO_INODE) + line(v4(client), v4(proxy), ESTABLISHED, "1001"),
       "1001"},
      // A client that shut down its writing half still owns its socket and reads the answer.
      {"half-closed: FIN_WAIT1", line(v4(client), v4(proxy), FIN_WAIT1, "1004"), "1004"},
      {"half-closed: FIN_WAIT2", line(v4(client), v4(proxy), FIN_WAIT2, "1005"), "1005"},
      {"the server closed first: CLOSE_WAIT", line(v4(client), v4(proxy), CLOSE_WAIT, "1006"), "1006"},
      {"closed by its process: no owner", line(v4(client), v4(proxy), FIN_WAIT2, "0", NO_INODE), std::nullopt},
      {"neighbouring ports",
       line(v4(client + 1), v4(proxy), ESTABLISHED, "1") + line(v4(client), v4(proxy - 1), ESTABLISHED, "1"),
       std::nullopt},
      {"another local address is another socket", line("0200007F:C350", v4(proxy), ESTABLISHED, "1"), std::nullopt},
      {"IPv6 loopback", line("00000000000000000000000001000000:C350", mapped(proxy), ESTABLISHED, "1"), std::nullopt},
      {"damaged lines are skipped",
       std::string("garbage\n   3: 0100007F:C350 0100007F:9C40 01\n\n") +
           line("0100007F:", v4(proxy), ESTABLISHED, "1") + line(v4(client), v4(proxy), ESTABLISHED, "1002"),
       "1002"},
      {"last line without a line feed", "   4: 0100007F:C350 0100007F:9C40 01 0:0 0:0 0 1003 0 77", "1003"},
      {"empty table", "", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(find_owner(test.table, client, proxy), test.owner) << test.name;
}

// ---- Verdicts from fixture tables ----

class SameUser : public ::testing::Test {
 protected:
  TempHome home;
  std::string tcp = (home.path() / "tcp").string();
  std::string tcp6 = (home.path() / "tcp6").string();
  std::vector<std::string_view> tables = {tcp, tcp6};

  void SetUp() override {
    recorder().take();
    write_file(tcp, TCP_HEADER);
    write_file(tcp6, TCP6_HEADER);
  }
};

TEST_F(SameUser, VerdictFollowsTheOwnerOfTheClientsSocket) {
  struct Case {
    const char* name;
    std::uint16_t client;
    std::string tcp_lines, tcp6_lines;
    bool verdict;
    Lines logged;
  };
  const std::uint16_t proxy = 40000;
  const std::vector<Case> cases = {
      {"own user", 50001, line(v4(50001), v4(proxy), ESTABLISHED, own_uid()), "", true, {}},
      {"own user on an IPv6 socket", 50002, "", line(mapped(50002), mapped(proxy), ESTABLISHED, own_uid()), true, {}},
      {"another user",
       50003,
       line(v4(proxy), v4(50003), ESTABLISHED, own_uid()) + line(v4(50003), v4(proxy), ESTABLISHED, other_uid()),
       "",
       false,
       {fmt::format(
           "WARN quillmore_shell_core::peer: proxy: refused loopback peer :50003 owned by another user (uid {})",
           other_uid())}},
      {"another user on an IPv6 socket",
       50004,
       "",
       line(mapped(50004), mapped(proxy), ESTABLISHED, other_uid()),
       false,
       {fmt::format(
           "WARN quillmore_shell_core::peer: proxy: refused loopback peer :50004 owned by another user (uid {})",
           other_uid())}},
      {"socket without an owner",
       50005,
       line(v4(50005), v4(proxy), TIME_WAIT, "0", NO_INODE),
       "",
       false,
       {"WARN quillmore_shell_core::peer: proxy: refused loopback peer :50005 (no socket with an owner in the "
        "kernel's tables)"}},
      {"socket not in the tables",
       50006,
       "",
       "",
       false,
       {"WARN quillmore_shell_core::peer: proxy: refused loopback peer :50006 (no socket with an owner in the "
        "kernel's tables)"}},
  };
  for (const auto& test : cases) {
    write_file(tcp, std::string(TCP_HEADER) + test.tcp_lines);
    write_file(tcp6, std::string(TCP6_HEADER) + test.tcp6_lines);
    EXPECT_EQ(same_user(test.client, proxy, tables), test.verdict) << test.name;
    EXPECT_EQ(recorder().take(), test.logged) << test.name;
  }
}

TEST_F(SameUser, EveryCheckReadsTheTablesAfresh) {
  // The port of a client that has gone can be bound by anyone next: no verdict outlives its socket.
  const std::uint16_t client = 51000, proxy = 40000;
  write_file(tcp, std::string(TCP_HEADER) + line(v4(client), v4(proxy), ESTABLISHED, own_uid()));
  EXPECT_TRUE(same_user(client, proxy, tables));
  write_file(tcp, std::string(TCP_HEADER) + line(v4(client), v4(proxy), ESTABLISHED, other_uid()));
  EXPECT_FALSE(same_user(client, proxy, tables));
  EXPECT_EQ(recorder().take(), Lines{fmt::format("WARN quillmore_shell_core::peer: proxy: refused loopback peer :{} "
                                                 "owned by another user (uid {})",
                                                 client, other_uid())});
}

TEST_F(SameUser, UnreadableTablesAllowEveryoneAndSayItOnce) {
  std::string missing = (home.path() / "missing").string();
  std::vector<std::string_view> unreadable = {tcp, missing};

  EXPECT_TRUE(same_user(52000, 40000, unreadable));
  EXPECT_EQ(recorder().take(),
            Lines{fmt::format("WARN quillmore_shell_core::peer: proxy: peer check unavailable ({}: No such "
                              "file or directory) — allowing :52000 on the Host/Origin gate alone (said once)",
                              missing)});

  // A table that cannot be read before the one holding another user's socket lets that socket
  // in too; the warning is not repeated.
  write_file(tcp, std::string(TCP_HEADER) + line(v4(52001), v4(40000), ESTABLISHED, other_uid()));
  std::vector<std::string_view> missing_first = {missing, tcp};
  EXPECT_TRUE(same_user(52001, 40000, missing_first));
  EXPECT_EQ(recorder().take(), NOTHING);
}

TEST_F(SameUser, ATableThatIsThereButCannotBeReadRefuses) {
  // A folder stands in for a table whose reading fails: it opens, and every read fails.
  std::string folder = home.path().string();
  std::vector<std::string_view> broken = {tcp, folder};
  EXPECT_FALSE(same_user(52100, 40000, broken));
  EXPECT_EQ(recorder().take(), Lines{fmt::format("WARN quillmore_shell_core::peer: proxy: refused loopback peer "
                                                 ":52100 (the peer check failed: {}: Is a directory)",
                                                 folder)});
}

// ---- Real sockets ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listening socket on 127.0.0.1 with an ephemeral port, standing in for the proxy.
Fd listen_on_loopback() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return Fd{};
  }
  return listener;
}

// Connects to 127.0.0.1:port from an IPv4 socket, or from an IPv6 socket through ::ffff:127.0.0.1.
Fd connect_to_loopback(std::uint16_t port, int family) {
  Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return client;
  int result;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    result = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) client.reset();
  return client;
}

std::string read_kernel_table(std::string_view path) { return testing::read_file(std::string(path)); }

TEST(RealSockets, ClientOfThisUserIsLetIn) {
  recorder().take();
  Fd listener = listen_on_loopback();
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);
  std::uint16_t proxy = local_port(listener.get());
  for (int family : {AF_INET, AF_INET6}) {
    Fd client = connect_to_loopback(proxy, family);
    if (client.get() < 0 && family == AF_INET6) {
      std::cout << "no IPv6 socket on this machine (" << std::strerror(errno) << "); IPv4 only\n";
      continue;
    }
    ASSERT_GE(client.get(), 0) << std::strerror(errno);
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0) << std::strerror(errno);
    std::uint16_t client_port = local_port(client.get());

    // Not found would let the client in as well: make sure the kernel's table has it.
    auto table = read_kernel_table(KERNEL_TABLES[family == AF_INET ? 0 : 1]);
    EXPECT_EQ(find_owner(table, client_port, proxy), own_uid()) << family;
    EXPECT_TRUE(same_user(client_port, proxy)) << family;
  }
  EXPECT_EQ(recorder().take(), NOTHING);
}

// A process that has run out of descriptors cannot open the kernel's netlink socket nor its
// tables: the client is refused, not let in on the Host/Origin gate alone.
TEST(RealSockets, OutOfDescriptorsTheClientIsRefused) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour sanitizer that comes with it tests whether memory can be read
  // through a pipe of its own, and reports an object it meets for the first time as broken when
  // it cannot make one: here the process has no descriptor left at all.
  GTEST_SKIP() << "the sanitizer's own checks need descriptors that this case leaves none of";
#endif
  // The child answers its client's port, then what became of it with no descriptor left and
  // what was logged, then what became of it with descriptors again.
  auto answer = testing::with_open_files_limit(64, [] {
    recorder().take();
    Fd listener = listen_on_loopback();
    std::uint16_t proxy = local_port(listener.get());
    Fd client = connect_to_loopback(proxy, AF_INET);
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0 || accepted.get() < 0) return std::string("no connection");
    std::uint16_t client_port = local_port(client.get());
    auto outcome = [&] { return same_user(client_port, proxy) ? "allowed\n" : "refused\n"; };
    std::string text = fmt::format("{}\n", client_port);
    {
      testing::DescriptorHog hog;
      text += outcome();
    }
    for (const auto& logged : recorder().take()) text += logged + "\n";
    return text + outcome();
  });
  auto client_port = answer.substr(0, answer.find('\n'));
  EXPECT_EQ(answer, fmt::format("{}\nrefused\nWARN quillmore_shell_core::peer: proxy: refused loopback peer :{} (the "
                                "peer check failed: sock_diag: Too many open files)\nallowed\n",
                                client_port, client_port));
}

// What the other user's client does on its connection before the proxy looks at it.
enum class Client { holds_it_open, half_closes_after_sending, closes_after_sending, takes_over_a_port };

// A process of a throw-away user that connects to the proxy port, acts, reports its port and
// keeps its process alive until the end of the test.
class OtherUsersClient {
 public:
  OtherUsersClient(const testing::ThrowawayUser& user, std::uint16_t proxy, Client behaviour,
                   std::uint16_t from_port = 0) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on. Only the parent may hold the write end of the hold pipe.
      ::close(hold[1]);
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (from_port != 0) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        address.sin_port = htons(from_port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      }
      address.sin_port = htons(proxy);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      std::uint16_t port = local_port(fd);
      constexpr char REQUEST[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (behaviour == Client::half_closes_after_sending || behaviour == Client::closes_after_sending) {
        if (::write(fd, REQUEST, sizeof REQUEST - 1) != sizeof REQUEST - 1) ::_exit(5);
        if (behaviour == Client::half_closes_after_sending) ::shutdown(fd, SHUT_WR);
        if (behaviour == Client::closes_after_sending) ::close(fd);
      }
      if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(6);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = Fd(report[0]);
    hold_ = Fd(hold[1]);
    if (pid_ > 0 && ::read(report_.get(), &port_, sizeof port_) != sizeof port_) {
      port_ = 0;
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) failed_step_ = WEXITSTATUS(status);
      pid_ = -1;
    }
  }
  ~OtherUsersClient() {
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The client's port, 0 when it did not get as far as connecting.
  std::uint16_t port() const { return port_; }
  // When port() is 0, the step that failed: 2 changing user, 3 binding the port asked for,
  // 4 connecting, 5 sending, 6 reporting.
  int failed_step() const { return failed_step_; }

 private:
  pid_t pid_ = -1;
  Fd report_, hold_;
  std::uint16_t port_ = 0;
  int failed_step_ = 0;
};

TEST(RealSockets, ClientsOfAnotherUserAreRefusedWhateverTheyDoWithTheirSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user and connect as that user";
  testing::ThrowawayUser user(fmt::format("quillmore-peer-test-{}", ::getpid()));
  if (!user.created()) GTEST_SKIP() << "useradd could not create the throw-away user";
  ASSERT_NE(user.uid(), ::getuid());
  recorder().take();
  Fd listener = listen_on_loopback();
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);
  std::uint16_t proxy = local_port(listener.get());

  struct Case {
    const char* name;
    Client behaviour;
    std::string logged;  // the reason after the port
  };
  const std::vector<Case> cases = {
      {"holds it open", Client::holds_it_open, fmt::format(" owned by another user (uid {})", user.uid())},
      {"half-closes after sending", Client::half_closes_after_sending,
       fmt::format(" owned by another user (uid {})", user.uid())},
      {"closes after sending", Client::closes_after_sending, " (no socket with an owner in the kernel's tables)"},
  };
  for (const auto& test : cases) {
    OtherUsersClient client(user, proxy, test.behaviour);
    ASSERT_NE(client.port(), 0) << test.name << ": the client did not connect";
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(accepted.get(), 0) << std::strerror(errno);
    EXPECT_FALSE(same_user(client.port(), proxy)) << test.name;
    EXPECT_EQ(recorder().take(),
              Lines{fmt::format("WARN quillmore_shell_core::peer: proxy: refused loopback peer :{}{}", client.port(),
                                test.logged)})
        << test.name;
  }
}

TEST(RealSockets, APortTheOwnerJustUsedGivesAnotherUserNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user and connect as that user";
  testing::ThrowawayUser user(fmt::format("quillmore-peer-reuse-{}", ::getpid()));
  if (!user.created()) GTEST_SKIP() << "useradd could not create the throw-away user";
  recorder().take();
  Fd listener = listen_on_loopback();
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);
  std::uint16_t proxy = local_port(listener.get());

  // The owner's connection is checked and let in, then reset (so no TIME_WAIT keeps the port),
  // and another user binds the same port at once and connects to the same proxy. Tests running
  // beside this one may take a port just freed for their own connections; then the takeover
  // is tried again with the owner's next port.
  std::uint16_t port = 0;
  std::optional<OtherUsersClient> intruder;
  for (int attempt = 0; attempt < 5 && (!intruder || intruder->port() == 0); ++attempt) {
    Fd own = connect_to_loopback(proxy, AF_INET);
    ASSERT_GE(own.get(), 0) << std::strerror(errno);
    port = local_port(own.get());
    {
      Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      EXPECT_TRUE(same_user(port, proxy));
      linger reset{1, 0};
      ::setsockopt(own.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      own.reset();
    }
    intruder.emplace(user, proxy, Client::holds_it_open, port);
  }
  ASSERT_EQ(intruder->port(), port) << "the other user could not take the port over (step " << intruder->failed_step()
                                    << " failed)";
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_FALSE(same_user(port, proxy));
  EXPECT_EQ(recorder().take(), Lines{fmt::format("WARN quillmore_shell_core::peer: proxy: refused loopback peer :{} "
                                                 "owned by another user (uid {})",
                                                 port, user.uid())});
}

}  // namespace
}  // namespace quillmore::shell_core::peer
