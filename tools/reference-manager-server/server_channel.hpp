#pragma once
// One channel as the server holds it, shared by the channel's sources: the endpoint
// (channel_endpoint.cpp), its handshake (channel_handshake.cpp), its writer
// (channel_writer.cpp), its streams (channel_streams.cpp) and the faults it can be told to
// make (channel_faults.cpp).
// Heavy (Beast): include from .cpp files only.

#include <fmt/core.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "routes.hpp"
#include "server_state.hpp"
#include "shell-core/base/async_queue.hpp"
#include "shell-core/vex1/channel.hpp"
#include "shell-core/vex1/channel_client.hpp"
#include "websocket_sessions.hpp"

namespace quillmore::manager_server {

using WebSocket = boost::beast::websocket::stream<ServerStream>;
using Inbound = shell_core::AsyncQueue<Message>;
inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The keys and the client's key fingerprint (when it proved one) of a finished handshake.
struct Agreed {
  shell_core::ChannelKeys keys;
  std::optional<std::string> peer;
};

// Payload bytes a stream may have queued to send before its source waits for the writer: four
// 64 KiB messages. A message is taken whatever its size while the queue holds less.
inline constexpr std::size_t SEND_QUEUE_BOUND = 256 * 1024;
// Payload bytes of a stream that its handler has not taken yet before the channel's reader
// waits for it (and so every stream's frames wait behind it).
inline constexpr std::size_t UNREAD_BOUND = 1024 * 1024;
// Messages of at most this many payload bytes, and envelopes that are not frames, go ahead of
// larger messages.
inline constexpr std::size_t SMALL_MESSAGE = 1024;
// Bytes the kernel may hold unsent on the channel's socket: beyond them the writer waits, so the
// order of the streams' turns is decided in their queues, not in the socket's buffer.
inline constexpr int UNSENT_BOUND = 32 * 1024;

// Wakes the tasks that wait on it, on the channel's strand; each waiter checks again what it
// waits for.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<void> wait() { co_await timer_.async_wait(no_throw); }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// What a stream has to send: an envelope, or a message whose frame envelope the writer makes
// straight from its payload when its turn comes.
struct Outgoing {
  std::optional<shell_core::StreamEnvelope> envelope{};
  Message message{};

  // Payload bytes, as the stream's bound counts them.
  std::size_t size() const { return envelope ? 0 : message.size(); }
  bool small() const { return size() <= SMALL_MESSAGE; }
};

// One stream of the channel: what arrives for its handler and what it sends, each bounded.
struct ChannelStream {
  ChannelStream(std::string id_, boost::asio::any_io_executor strand)
      : id(std::move(id_)), inbound(strand), read_room(strand), send_room(strand) {}

  std::string id;
  Inbound inbound;
  std::size_t unread = 0;  // payload bytes in `inbound`
  Wakeup read_room;        // the channel's reader, while `unread` is at its bound
  std::deque<Outgoing> outgoing;
  std::size_t queued = 0;  // payload bytes in `outgoing`
  Wakeup send_room;        // the stream's source, while `queued` is at its bound
  bool ended = false;      // its close is queued: no frame may follow
  bool gone = false;       // closed by the client: what it had queued is dropped
  bool waiting = false;    // in the writer's turns
};

// One channel: its socket, its two record directions and its open streams. Shared by the
// connection's task, the channel's writer and the tasks of its streams, all on the connection's
// strand.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `strand`: the connection's, on which every task of the channel runs. (The socket's own
  // executor is the listener's, shared by all connections.)
  Channel(ServerState& server, ConnectionInfo connection, WebSocket socket, boost::asio::any_io_executor strand)
      : server_(server),
        connection_(std::move(connection)),
        socket_(std::move(socket)),
        strand_(strand),
        work_(strand),
        writer_end_(strand) {}

  boost::asio::awaitable<void> serve();

  // Queues one message of `stream`, waiting while the stream's queue is full; false once the
  // stream or the channel has ended.
  boost::asio::awaitable<bool> send_frame(std::shared_ptr<ChannelStream> stream, Message message);
  // Queues an envelope of `stream` after what the stream has queued (a "close" ends what it
  // sends); false once the channel has failed.
  bool send_envelope(const std::shared_ptr<ChannelStream>& stream, const shell_core::StreamEnvelope& envelope);
  // Queues an envelope ahead of every stream's (an open's refusal); false once the channel has
  // failed.
  bool send_control(const shell_core::StreamEnvelope& envelope);

  // The server has ended stream `id`: its frames are no longer taken.
  void forget(const std::string& id);
  bool has(std::string_view id) const { return streams_.contains(id); }
  // Takes the next message that arrived for `stream`, or nothing once it has ended.
  boost::asio::awaitable<std::optional<Message>> receive(ChannelStream& stream);

 private:
  // What the writer sends ahead of the streams: an envelope, the records of a fault, or the
  // channel's close.
  struct Control {
    enum class Kind { envelope, bad_records, close } kind;
    shell_core::StreamEnvelope envelope{};
    std::string text{};  // the stream id of the bad records, or the close reason
    boost::beast::websocket::close_code code{};
  };

  boost::asio::awaitable<std::expected<Agreed, std::string>> handshake();
  boost::asio::awaitable<bool> send_bytes(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<bool> seal_and_write();
  boost::asio::awaitable<void> close_with(boost::beast::websocket::close_code code, std::string_view reason);
  boost::asio::awaitable<void> write_turns(std::shared_ptr<Channel> self);
  boost::asio::awaitable<bool> write_bad_records(const std::string& id);
  void queue_turn(const std::shared_ptr<ChannelStream>& stream, Outgoing item);
  std::shared_ptr<ChannelStream> next_turn();
  void start_writer();
  void end_writer();
  boost::asio::awaitable<void> on_envelope(shell_core::StreamEnvelope envelope, int& opens);
  boost::asio::awaitable<void> on_frame(std::string_view id, Message message);
  boost::asio::awaitable<void> deliver(std::shared_ptr<ChannelStream> stream, Message message);
  boost::asio::awaitable<void> open_stream(shell_core::StreamEnvelope envelope);
  void note(std::string_view what) { server_.log.note(fmt::format("#{} channel {}", connection_.id, what)); }
  void record(std::string_view event, std::string_view detail);

  ServerState& server_;
  ConnectionInfo connection_;
  WebSocket socket_;
  boost::asio::any_io_executor strand_;
  std::optional<shell_core::Sealer> sealer_;
  std::optional<shell_core::Opener> opener_;
  std::map<std::string, std::shared_ptr<ChannelStream>, std::less<>> streams_;

  // The writer, started after the Ready record: the only task that writes to the socket then.
  bool writing_ = false;
  bool failed_ = false;  // a write failed, or the channel ended: nothing more is queued
  std::deque<Control> controls_;
  // Streams with something queued, in the order of their turns: one message a turn.
  std::deque<std::shared_ptr<ChannelStream>> turns_;
  std::size_t small_run_ = 0;  // small payload bytes sent while a large message waited
  Wakeup work_;                // the writer, while nothing is queued
  bool writer_ended_ = false;
  Wakeup writer_end_;              // whoever waits for the writer's close of the channel
  shell_core::Bytes record_;       // the record being written, sealed in place; its buffer kept for the next
  shell_core::Bytes last_record_;  // kept for replay_on_open only
};

}  // namespace quillmore::manager_server
