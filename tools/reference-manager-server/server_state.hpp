#pragma once
// What every connection of the server shares, and what it knows of one connection.

#include <cstdint>
#include <optional>
#include <string>

#include "server_log.hpp"
#include "sessions.hpp"

namespace quillmore::manager_server {

struct ServerState {
  std::string fingerprint;  // of the server's own certificate
  ChallengeBook challenges{};
  SessionBook sessions{};
  ServerLog log;
};

struct ConnectionInfo {
  std::uint64_t id = 0;
  // Of the certificate the TLS client presented; none when it presented none.
  std::optional<std::string> client_fingerprint;
};

}  // namespace quillmore::manager_server
