#pragma once
// The loopback peer check: every account of the machine can reach the proxy's loopback port,
// so before a connection is served the proxy asks the kernel which user owns the client's end
// of it and turns away other users. Every connection is checked afresh: a verdict kept for a
// port would let in whoever binds that port next.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmore::shell_core::peer {

// True lets the connection in: the client's socket (local 127.0.0.1:peer_port, remote
// 127.0.0.1:proxy_port) belongs to this process's user, or the kernel has no way of telling
// (neither the netlink lookup nor a table: said once in the log; the Host/Origin gate is then
// all that is left). A socket that the tables do not show with an owner is refused: the kernel
// lists every live socket, so one missing there has been closed, and nobody can be asked whose
// it was. A lookup that fails this time (no descriptor or memory left, a table that exists but
// cannot be read) refuses the connection too, and says why in the log.
// The kernel is asked for exactly that socket over sock_diag netlink (its text tables when
// that lookup is not available). Blocking: call it off the runtime's workers.
bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port);

// ---- The pieces of same_user, for tests ----

// The kernel's TCP socket tables, IPv4 first.
inline constexpr std::string_view KERNEL_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// same_user reading the given tables in order, stopping at the first that holds the client's
// socket.
bool same_user(std::uint16_t peer_port, std::uint16_t proxy_port, std::span<const std::string_view> tables);

// The uid column, as printed, of the socket in a /proc/net/tcp or /proc/net/tcp6 text whose
// local address is 127.0.0.1:local_port and remote address 127.0.0.1:remote_port (on an IPv6
// socket, the IPv4-mapped form of that address), in whatever state it is. Lines without an
// owner (inode 0: TIME_WAIT, or a socket its process has closed) are passed over, as the
// kernel prints uid 0 for them. Nothing when no line with an owner matches.
std::optional<std::string> find_owner(std::string_view table, std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace quillmore::shell_core::peer
