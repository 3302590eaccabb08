#include "shell-core/proxy/peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <expected>
#include <system_error>

#include "shell-core/base/file_descriptor.hpp"
#include "shell-core/base/log.hpp"

namespace quillmore::shell_core::peer {
namespace {

constexpr std::string_view TARGET = "quillmore_shell_core::peer";

using Word = std::array<std::uint8_t, 4>;
constexpr Word ZERO_WORD = {0, 0, 0, 0};
constexpr Word MAPPED_WORD = {0, 0, 0xff, 0xff};  // ::ffff:a.b.c.d
constexpr Word LOOPBACK = {127, 0, 0, 1};

// Never destroyed: a check may still run on its own thread while the process exits.
std::atomic<bool>& PEER_WARNED = *new std::atomic<bool>(false);

template <typename Number>
std::optional<Number> parse_hex(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of an address as the hex of the word's in-memory value,
// so the bytes in network order come back by laying that value out in host order again.
std::optional<Word> word_bytes(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  auto value = parse_hex<std::uint32_t>(hex);
  if (!value) return std::nullopt;
  return std::bit_cast<Word>(*value);
}

// Whether a table's "ADDRESS:PORT" is 127.0.0.1 with the port, in IPv4 or IPv4-mapped form.
bool is_loopback_endpoint(std::string_view text, std::uint16_t port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || parse_hex<std::uint16_t>(text.substr(colon + 1)) != port) return false;
  auto address = text.substr(0, colon);
  if (address.size() == 8) return word_bytes(address) == LOOPBACK;
  return address.size() == 32 && word_bytes(address.substr(0, 8)) == ZERO_WORD &&
         word_bytes(address.substr(8, 8)) == ZERO_WORD && word_bytes(address.substr(16, 8)) == MAPPED_WORD &&
         word_bytes(address.substr(24, 8)) == LOOPBACK;
}

// Why the owner of the client's socket is not known.
struct LookupError {
  enum class Kind {
    // The kernel has no such way of telling: no sock_diag netlink, no such table.
    absent,
    // It has, but the lookup failed this time: no descriptor left (EMFILE, ENFILE), no memory
    // (ENOBUFS, ENOMEM), a table that cannot be read. The connection is refused: letting it in
    // would let in anyone able to make this process run out.
    failed,
  };
  Kind kind;
  std::string message;
};

// The uid text of the client's socket, nothing when the kernel has no socket with an owner
// there, or why it could not be told.
using Owner = std::expected<std::optional<std::string>, LookupError>;

LookupError failure(std::string_view path, int error) {
  return LookupError{LookupError::Kind::failed, fmt::format("{}: {}", path, std::system_category().message(error))};
}

// The files under /proc/net report a size of 0: read until the end instead.
std::expected<std::string, LookupError> read_table(std::string_view path) {
  FileDescriptor file(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    int code = errno;
    auto error = failure(path, code);
    if (code == ENOENT) error.kind = LookupError::Kind::absent;
    return std::unexpected(std::move(error));
  }
  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(path, errno));
    }
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

Owner look_up_owner(std::span<const std::string_view> tables, std::uint16_t peer_port, std::uint16_t proxy_port) {
  for (auto path : tables) {
    auto table = read_table(path);
    if (!table) return std::unexpected(std::move(table.error()));
    if (auto owner = find_owner(*table, peer_port, proxy_port)) return owner;
  }
  return std::optional<std::string>{};
}

// The kernel's answer for one socket, by its exact addresses: the sock_diag netlink lookup
// costs the same however many sockets the machine has, where the text tables grow with every
// connection (TIME_WAIT ones included) and take milliseconds to read on a busy machine.
constexpr unsigned char TCP_LISTEN_STATE = 10;

struct DiagQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Owner ask_kernel(std::uint16_t peer_port, std::uint16_t proxy_port) {
  FileDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) {
    int code = errno;
    auto error = failure("sock_diag", code);
    // A kernel built without netlink or without its socket lookup.
    if (code == EAFNOSUPPORT || code == EPROTONOSUPPORT) error.kind = LookupError::Kind::absent;
    return std::unexpected(std::move(error));
  }
  DiagQuery query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;  // an IPv6 socket on an IPv4-mapped address is found too
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(peer_port);
  query.request.id.idiag_dport = htons(proxy_port);
  query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(failure("sock_diag", errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> answer;
  ssize_t size;
  do {
    size = ::recv(socket.get(), answer.data(), answer.size(), 0);
  } while (size < 0 && errno == EINTR);
  if (size < 0) return std::unexpected(failure("sock_diag", errno));
  auto* message = reinterpret_cast<nlmsghdr*>(answer.data());
  // What NLMSG_OK checks, without its mix of signed and unsigned lengths.
  auto length = static_cast<std::size_t>(size);
  if (length < sizeof(nlmsghdr) || message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > length) {
    return std::unexpected(LookupError{LookupError::Kind::failed, "sock_diag: a short answer"});
  }
  if (message->nlmsg_type == NLMSG_ERROR) {
    int error = -static_cast<nlmsgerr*>(NLMSG_DATA(message))->error;
    if (error == ENOENT) return std::optional<std::string>{};
    return std::unexpected(failure("sock_diag", error));
  }
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::unexpected(LookupError{LookupError::Kind::failed, "sock_diag: an answer of another kind"});
  }
  const auto* socket_found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
  // Only the client's own socket counts: not a listener the lookup fell back to, and not a
  // socket without an owner (TIME_WAIT, or closed by its process).
  bool exact = socket_found->id.idiag_sport == htons(peer_port) && socket_found->id.idiag_dport == htons(proxy_port) &&
               socket_found->idiag_state != TCP_LISTEN_STATE;
  if (!exact || socket_found->idiag_inode == 0) return std::optional<std::string>{};
  return std::optional<std::string>(std::to_string(socket_found->idiag_uid));
}

bool verdict(std::uint16_t peer_port, const Owner& owner) {
  if (!owner && owner.error().kind == LookupError::Kind::failed) {
    log::warn(TARGET, "proxy: refused loopback peer :{} (the peer check failed: {})", peer_port, owner.error().message);
    return false;
  }
  if (!owner) {
    // The flag goes up even when the logger filters the record out.
    if (!PEER_WARNED.exchange(true)) {
      log::warn(TARGET, "proxy: peer check unavailable ({}) — allowing :{} on the Host/Origin gate alone (said once)",
                owner.error().message, peer_port);
    }
    return true;
  }
  if (!owner->has_value()) {
    log::warn(TARGET, "proxy: refused loopback peer :{} (no socket with an owner in the kernel's tables)", peer_port);
    return false;
  }
  // Compared as text, the way the kernel prints it.
  if (**owner == std::to_string(::getuid())) return true;
  auto reason = fmt::format("uid {}", **owner);
  log::warn(TARGET, "proxy: refused loopback peer :{} owned by another user ({})", peer_port, reason);
  return false;
}

}  // namespace

std::optional<std::string> find_owner(std::string_view table, std::uint16_t local_port, std::uint16_t remote_port) {
  constexpr std::string_view BLANKS = " \t\r";
  while (!table.empty()) {
    auto end = table.find('\n');
    auto line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    std::size_t count = 0;
    while (count < fields.size()) {
      auto start = line.find_first_not_of(BLANKS);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto stop = std::min(line.find_first_of(BLANKS), line.size());
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (count < fields.size() || fields[9] == "0") continue;
    if (is_loopback_endpoint(fields[1], local_port) && is_loopback_endpoint(fields[2], remote_port)) {
      return std::string(fields[7]);
    }
  }
  return std::nullopt;
}

bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port, std::span<const std::string_view> tables) {
  return verdict(peer_port, look_up_owner(tables, peer_port, proxy_port));
}

bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port) {
  auto owner = ask_kernel(peer_port, proxy_port);
  // A kernel without the netlink lookup still prints its tables.
  if (!owner && owner.error().kind == LookupError::Kind::absent) {
    owner = look_up_owner(KERNEL_TABLES, peer_port, proxy_port);
  }
  return verdict(peer_port, owner);
}

}  // namespace quillmore::shell_core::peer
