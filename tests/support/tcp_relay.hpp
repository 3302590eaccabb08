#pragma once
// A TCP relay on 127.0.0.1 with an ephemeral port, run on a thread of its own: every
// connection it accepts is counted and joined to a fresh connection to 127.0.0.1 at the
// target port (or closed when that cannot be reached). The target can be changed between
// connections, so one address can be made to present different servers.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmore::testing {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();

  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t connections() const;
  void set_target(std::uint16_t target_port);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 at which nothing listens (bound once, then released).
std::uint16_t closed_port();

}  // namespace quillmore::testing
