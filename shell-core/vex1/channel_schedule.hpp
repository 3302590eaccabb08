#pragma once
// The order in which the channel's writer puts records on the socket. Every stream has a send
// queue of its own (and the channel one for its own records and pings); the writer takes one
// record at a time from them in turn. A record is small when it is a ping, an "open" or a
// "close", or carries a message of at most `SMALL_RECORD` bytes: a queue whose next record is
// small goes before the queues whose next record is bulk, so a console's keystrokes do not wait
// behind another page's 64 KiB messages. Within one queue the order is kept: nothing overtakes.
//
// A stream's queue holds `bound` bytes of message payload; a record that does not fit waits with
// its sender until the records ahead of it have gone (a queue with nothing in it takes one
// message of any size). That wait is the back-pressure that stops a bridge reading its page.
//
// No locking of its own, no I/O: the channel keeps it under a mutex and calls what it hands back
// once that mutex is released.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell-core/vex1/channel.hpp"

namespace quillmore::shell_core {

// Messages up to this size go with the control envelopes, ahead of bulk.
inline constexpr std::size_t SMALL_RECORD = 1024;
// Small records in a row while a bulk record waits; then one bulk record goes.
inline constexpr unsigned SMALL_RUN = 16;

// One record (or ping) for the writer.
struct Outgoing {
  Bytes plaintext{};        // the envelope; the writer seals it in place
  std::size_t payload = 0;  // the message bytes it carries, its share of its queue's bound
  bool control = false;     // "open", "close", or a record of the channel's own: small, never waits
  bool ping = false;
  // Told how the write went, when somebody waits for it.
  std::move_only_function<void(std::expected<void, std::string>)> written{};

  bool small() const { return control || ping || payload <= SMALL_RECORD; }
};

// Tells a waiting sender that its record is in its queue (nothing), or why not (a text).
using Admit = std::move_only_function<void(std::optional<std::string>)>;

struct SendQueue {
  struct Entry {
    Outgoing record;
    Admit admit;  // set while its sender waits for room
  };
  std::deque<Entry> entries;
  std::size_t held = 0;    // payload of every entry, waiting ones too
  bool in_turn = false;    // has entries, and a place in the schedule's turn
  bool unbounded = false;  // its stream has ended: senders no longer wait
};

class SendSchedule {
 public:
  explicit SendSchedule(std::size_t bound) : bound_(bound) {}

  enum class Admission {
    admitted,  // the record is in the queue
    full,      // not taken: the queue has no room and no `admit` was given
    waiting,   // in the queue with its `admit`, called once there is room
    refused,   // the schedule has failed (the channel is dead); nothing taken
  };
  // Puts `record` at the end of `queue`. Without room, a given `admit` waits with it.
  Admission push(const std::shared_ptr<SendQueue>& queue, Outgoing& record, Admit* admit = nullptr);

  struct Taken {
    Outgoing record;
    std::vector<Admit> admitted;  // senders whose records now have room
  };
  // The next record in the writer's order, or nothing when every queue is empty.
  std::optional<Taken> next();

  // The queue's stream has ended: its waiting senders, whose records stay, to be let go.
  std::vector<Admit> unbound(const std::shared_ptr<SendQueue>& queue);

  struct Dropped {
    std::vector<Admit> admits;
    std::vector<std::move_only_function<void(std::expected<void, std::string>)>> writes;
  };
  // Empties every queue; later pushes are refused. What waited, to be told `reason`.
  Dropped fail(std::string reason);
  const std::optional<std::string>& failed() const { return failed_; }

 private:
  std::size_t bound_;
  // The queues that hold entries, in the order of their turns.
  std::deque<std::shared_ptr<SendQueue>> turn_;
  unsigned small_run_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace quillmore::shell_core
