#pragma once
// What the channel client's tasks (connect, reader, writer, keepalive) and its handles share:
// the channel's state, its death, and its tables of streams being opened and streams open.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel_schedule.hpp"
#include "shell-core/base/async_queue.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace quillmore::shell_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using ChannelSocket = websocket::stream<TlsStream>;
// The outcome of opening a stream: the subprotocol the server accepted, or its refusal.
using OpenOutcome = std::expected<std::optional<std::string>, ChannelOpenError>;
using OpenSlot = AsyncQueue<OpenOutcome>;

inline constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// The log target of every part of the channel client.
inline constexpr std::string_view LOG_TARGET = "quillmore_shell_core::channel_client";

struct ChannelWebSocket::Frames : AsyncQueue<WsFrame> {
  Frames(asio::any_io_executor executor, std::shared_ptr<SendQueue> sending_)
      : AsyncQueue(std::move(executor)), sending(std::move(sending_)) {}
  // Payload bytes in the queue, counted against the stream's budget.
  std::atomic<std::size_t> held{0};
  // The stream's records towards the server: their senders stop waiting once the stream ends.
  std::shared_ptr<SendQueue> sending;
};

// What the reader, writer and keepalive tasks share with every handle on the channel.
// Everything that touches the socket runs on `strand`.
struct ChannelState {
  ChannelState(asio::any_io_executor strand_, ChannelSocket socket_, Sealer sealer_, ChannelTimings timings_)
      : strand(strand_),
        socket(std::move(socket_)),
        sealer(std::move(sealer_)),
        timings(timings_),
        schedule(timings_.send_bound),
        writer_wake(strand_) {}

  asio::any_io_executor strand;
  ChannelSocket socket;
  Sealer sealer;  // the writer's alone: records are sealed in the order they leave
  ChannelTimings timings;

  // The send queues and their order; `own` is the channel's: pings, records of its own, and the
  // closes the reader sends.
  std::mutex send_mutex;
  SendSchedule schedule;
  std::shared_ptr<SendQueue> own = std::make_shared<SendQueue>();
  bool writer_idle = false;  // the writer waits on `writer_wake` for the next push
  AsyncQueue<bool> writer_wake;

  std::mutex opening_mutex;
  std::map<std::string, std::shared_ptr<OpenSlot>> opening;
  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<ChannelWebSocket::Frames>, std::less<>> streams;
  std::mutex dead_mutex;
  std::optional<std::string> dead;
  // When the server was last heard from: a record, a pong or a ping.
  std::mutex heard_mutex;
  Clock::time_point last_heard = Clock::now();
  // A keepalive ping waits for the writer; the next one is not queued meanwhile.
  std::atomic<bool> ping_pending = false;
};

// The handles' share: when the last handle goes, the connection is let go too, which ends the
// reader task waiting on it.
struct ChannelClient::Inner {
  explicit Inner(std::shared_ptr<ChannelState> state_) : state(std::move(state_)) {}
  ~Inner() {
    asio::post(state->strand, [state = state] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(state->socket).socket().close(ignored);
    });
  }
  std::shared_ptr<ChannelState> state;
};

std::optional<std::string> dead_reason_of(ChannelState& state);

// Records the first reason only, and releases every waiter: streams being opened see their
// slot dropped, open streams get a close frame with the reason.
void mark_dead(ChannelState& state, std::string reason);

// The entry for `id`, taken out of the table of streams being opened or of streams open;
// `find_stream` leaves it there.
std::shared_ptr<OpenSlot> take_opening(ChannelState& state, const std::string& id);
std::shared_ptr<ChannelWebSocket::Frames> take_stream(ChannelState& state, std::string_view id);
std::shared_ptr<ChannelWebSocket::Frames> find_stream(ChannelState& state, std::string_view id);

// The stream of `queue` has ended: a sender waiting for room in it goes on at once, its record
// queued (the server drops what comes after a stream's end).
void let_senders_go(ChannelState& state, const std::shared_ptr<SendQueue>& queue);

// Takes the id out of both tables; its queue ends.
void forget_stream(ChannelState& state, const std::string& id);
// Ends the stream's queue with `last`, for its reader to see after the frames before it.
void end_stream(ChannelState& state, const std::string& id, CloseFrame last);

// The payload bytes of a frame, as they count against the stream's budget.
std::size_t payload_size(const WsFrame& frame);

void heard_from(ChannelState& state);
Clock::time_point last_heard(ChannelState& state);

}  // namespace quillmore::shell_core
