#pragma once
// What every connection of the server shares, and what it knows of one connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server_log.hpp"
#include "sessions.hpp"

namespace quillmore::manager_server {

// Ways the channel misbehaves on purpose, one per server, for tests of the desktop's side.
enum class ChannelFault {
  none,
  other_key,       // the handshake shows a certificate other than the server's own
  close_at_hello,  // the hello is answered with a close
  end_at_hello,    // the hello is answered by dropping the connection
  tampered_ready,  // the Ready record does not open
  bad_ready,       // the Ready record has no "binding"
  no_pong,         // nothing is read after the Ready record, so pings go unanswered
  refuse_streams,  // every "open" gets an "error" envelope: "nope", status 403
  ignore_opens,    // no "open" is ever answered
  close_on_open,   // the second "open" closes the channel
  // The second "open" is answered with records that must not open, as an attacker between the
  // two ends could make them:
  tamper_on_open,    // a changed byte of the ciphertext
  tag_on_open,       // a changed byte of the tag
  truncate_on_open,  // the last byte cut off
  replay_on_open,    // the record sent before, again
  reorder_on_open,   // two records (the stream's "opened", then a frame) in swapped order
  skip_on_open,      // a record sealed under the counter after the one due, as if one were lost
  bad_protocol,      // "opened" names a subprotocol with a control character in it
  unavailable_once,  // the first WebSocket opening of "/vex1" is answered 503, later ones are served
  flood_streams,     // every stream, once opened, gets 64 KiB text frames as fast as the socket takes them
  close_as_told,     // a text frame "close {code} {reason}" makes the server close its stream so
  bad_base64,        // every stream, once opened, gets a text frame, then a frame whose "data" is not base64
};

struct ChannelSettings {
  bool offered = true;  // without it "/vex1" answers 404
  ChannelFault fault = ChannelFault::none;
  // The identity the handshake proves: the server's own, or another under other_key.
  std::string key_pem;
  std::vector<std::uint8_t> cert_der;
  // A channel on which nothing arrives for this long is closed; the server pings it halfway.
  std::chrono::milliseconds idle_limit{120'000};
  // Under unavailable_once: whether "/vex1" has answered its 503.
  std::atomic<bool> declined{false};
};

struct ServerState {
  std::string fingerprint;  // of the server's own certificate
  ChannelSettings channel{};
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
