#pragma once
// The loopback peer check: every account of the machine can reach the proxy's loopback port,
// so before a connection is served the proxy asks the kernel which user owns the client's end
// of it and turns away other users. Verdicts are kept per client port for a few seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmore::shell_core::peer {

// True lets the connection in: the client's socket (local 127.0.0.1:peer_port, remote
// 127.0.0.1:proxy_port) belongs to this process's user, is not in the kernel's tables, or the
// tables cannot be read (said once in the log; the Host/Origin gate is then all that is left).
// Blocking: it reads the kernel's socket tables, so call it on the blocking pool.
bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port);

// ---- The pieces of same_user, for tests ----

// The kernel's TCP socket tables, IPv4 first.
inline constexpr std::string_view KERNEL_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

using Clock = std::chrono::steady_clock::time_point (*)();

// same_user reading the given tables in order (stopping at the first that holds the client's
// socket) and taking the time from now, sharing the process's verdict cache.
bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port, std::span<const std::string_view> tables, Clock now);

// The uid column, as printed, of the ESTABLISHED socket in a /proc/net/tcp or /proc/net/tcp6
// text whose local address is 127.0.0.1:local_port and remote address 127.0.0.1:remote_port
// (on an IPv6 socket, the IPv4-mapped form of that address). Nothing when no line matches.
std::optional<std::string> find_owner(std::string_view table, std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace quillmore::shell_core::peer
