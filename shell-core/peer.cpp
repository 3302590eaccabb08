#include "shell-core/peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <expected>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "shell-core/log.hpp"

namespace quillmore::shell_core::peer {
namespace {

constexpr std::string_view TARGET = "quillmore_shell_core::peer";

// A verdict is reused while fewer than 5 whole seconds have passed; entries 20 seconds old
// or older go at every store, so the map holds only the ports of the last 20 seconds.
constexpr std::chrono::seconds REUSE_VERDICT_FOR{5};
constexpr std::chrono::seconds PRUNE_AFTER{20};

// The "st" column: TCP_ESTABLISHED. A closed connection lingers in TIME_WAIT with uid 0.
constexpr unsigned ESTABLISHED = 0x01;

using Word = std::array<std::uint8_t, 4>;
constexpr Word ZERO_WORD = {0, 0, 0, 0};
constexpr Word MAPPED_WORD = {0, 0, 0xff, 0xff};  // ::ffff:a.b.c.d
constexpr Word LOOPBACK = {127, 0, 0, 1};

struct Verdict {
  std::chrono::steady_clock::time_point checked;
  bool same_user;
};

// Keyed by the client's port alone, whatever proxy it connected to.
struct PeerCache {
  std::mutex mutex;
  std::unordered_map<std::uint16_t, Verdict> verdicts;
};

// Never destroyed: the blocking pool may still be checking a peer while the process exits.
PeerCache& PEER_CACHE = *new PeerCache;
std::atomic<bool> PEER_WARNED{false};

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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string error_text(std::string_view path, int error) {
  return fmt::format("{}: {}", path, std::system_category().message(error));
}

// The files under /proc/net report a size of 0: read until the end instead.
std::expected<std::string, std::string> read_table(std::string_view path) {
  FileDescriptor file(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(error_text(path, errno));
  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(path, errno));
    }
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

// The uid text of the client's socket, nothing when no table holds it, or why a table could
// not be read.
std::expected<std::optional<std::string>, std::string> look_up_owner(std::span<const std::string_view> tables,
                                                                     std::uint16_t peer_port,
                                                                     std::uint16_t proxy_port) {
  for (auto path : tables) {
    auto table = read_table(path);
    if (!table) return std::unexpected(std::move(table.error()));
    if (auto owner = find_owner(*table, peer_port, proxy_port)) return owner;
  }
  return std::optional<std::string>{};
}

bool check(std::uint16_t peer_port, std::uint16_t proxy_port, std::span<const std::string_view> tables) {
  auto owner = look_up_owner(tables, peer_port, proxy_port);
  if (!owner) {
    // The flag goes up even when the logger filters the record out.
    if (!PEER_WARNED.exchange(true)) {
      log::warn(TARGET, "proxy: peer check unavailable ({}) — allowing :{} on the Host/Origin gate alone (said once)",
                owner.error(), peer_port);
    }
    return true;
  }
  // A client that is gone already, or reached the proxy from another address, is not in the
  // tables under this 4-tuple.
  if (!owner->has_value()) return true;
  // Compared as text, the way the table prints it.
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
    std::array<std::string_view, 8> fields;
    std::size_t count = 0;
    while (count < fields.size()) {
      auto start = line.find_first_not_of(BLANKS);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto stop = std::min(line.find_first_of(BLANKS), line.size());
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (count < fields.size() || parse_hex<unsigned>(fields[3]) != ESTABLISHED) continue;
    if (is_loopback_endpoint(fields[1], local_port) && is_loopback_endpoint(fields[2], remote_port)) {
      return std::string(fields[7]);
    }
  }
  return std::nullopt;
}

bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port, std::span<const std::string_view> tables, Clock now) {
  {
    auto asked = now();
    std::lock_guard lock(PEER_CACHE.mutex);
    auto cached = PEER_CACHE.verdicts.find(peer_port);
    if (cached != PEER_CACHE.verdicts.end() && asked - cached->second.checked < REUSE_VERDICT_FOR) {
      return cached->second.same_user;
    }
  }
  // Not under the lock: two checks of one port may run at once, and the later store wins.
  bool verdict = check(peer_port, proxy_port, tables);
  auto checked = now();
  std::lock_guard lock(PEER_CACHE.mutex);
  std::erase_if(PEER_CACHE.verdicts, [&](const auto& entry) { return checked - entry.second.checked >= PRUNE_AFTER; });
  PEER_CACHE.verdicts.insert_or_assign(peer_port, Verdict{checked, verdict});
  return verdict;
}

bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port) {
  return same_user(peer_port, proxy_port, KERNEL_TABLES, [] { return std::chrono::steady_clock::now(); });
}

}  // namespace quillmore::shell_core::peer
