// The channel's writer: after the Ready record, the one task that seals and writes the channel's
// records. Each stream queues what it sends, up to its bound; the writer takes turns among the
// streams with something queued, one message a turn, small messages and envelopes that are not
// frames ahead of large messages, and the channel's own controls (refusals, the records of a
// fault, the close) ahead of all. The socket keeps little unsent, so that a small message waits
// behind at most the large one being written, not behind megabytes in the kernel's buffer.

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include "server_channel.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = shell_core;

// Small payload bytes that may go ahead of a waiting large message before it gets its turn:
// small messages overtake large ones, but a stream of them does not starve the large.
constexpr std::size_t SMALL_RUN = 64 * 1024;

}  // namespace

void Channel::forget(const std::string& id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  found->second->read_room.notify();  // the reader drops what it held for it
  streams_.erase(found);
}

asio::awaitable<bool> Channel::send_frame(std::shared_ptr<ChannelStream> stream, Message message) {
  while (!failed_ && !stream->ended && stream->queued >= SEND_QUEUE_BOUND) co_await stream->send_room.wait();
  if (failed_ || stream->ended) co_return false;
  queue_turn(stream, Outgoing{.message = std::move(message)});
  co_return true;
}

bool Channel::send_envelope(const std::shared_ptr<ChannelStream>& stream, const core::StreamEnvelope& envelope) {
  if (failed_) return false;
  if (stream->ended) return true;  // closed already: the client has heard the last of it
  if (envelope.ws == "close") {
    stream->ended = true;
    stream->send_room.notify();
  }
  queue_turn(stream, Outgoing{.envelope = envelope});
  return true;
}

bool Channel::send_control(const core::StreamEnvelope& envelope) {
  if (failed_) return false;
  controls_.push_back(Control{.kind = Control::Kind::envelope, .envelope = envelope});
  work_.notify();
  return true;
}

void Channel::queue_turn(const std::shared_ptr<ChannelStream>& stream, Outgoing item) {
  stream->queued += item.size();
  stream->outgoing.push_back(std::move(item));
  if (!stream->waiting) {
    stream->waiting = true;
    turns_.push_back(stream);
  }
  work_.notify();
}

asio::awaitable<std::optional<Message>> Channel::receive(ChannelStream& stream) {
  auto message = co_await stream.inbound.async_receive(asio::use_awaitable);
  if (message) {
    stream.unread -= message->size();
    stream.read_room.notify();
  }
  co_return message;
}

// The stream whose message goes next, taken out of the turns (it goes to their end while it has
// more), or none. The first small message in turn order, unless large ones have waited long
// enough; else the first large one.
std::shared_ptr<ChannelStream> Channel::next_turn() {
  std::erase_if(turns_, [](const std::shared_ptr<ChannelStream>& stream) {
    if (!stream->outgoing.empty()) return false;
    stream->waiting = false;  // closed by the client, its queue dropped
    return true;
  });
  if (turns_.empty()) return nullptr;
  auto small = std::ranges::find_if(turns_, [](const auto& stream) { return stream->outgoing.front().small(); });
  auto large = std::ranges::find_if(turns_, [](const auto& stream) { return !stream->outgoing.front().small(); });
  auto chosen = small;
  if (large == turns_.end()) {
    small_run_ = 0;
  } else if (small == turns_.end() || small_run_ >= SMALL_RUN) {
    chosen = large;
    small_run_ = 0;
  } else {
    // An envelope counts as a small message's worth, so that a run of them ends too.
    small_run_ += std::max<std::size_t>(small->get()->outgoing.front().size(), 64);
  }
  auto stream = std::move(*chosen);
  turns_.erase(chosen);
  return stream;
}

// `self` keeps the channel for as long as the writer runs.
asio::awaitable<void> Channel::write_turns([[maybe_unused]] std::shared_ptr<Channel> self) {
  while (!failed_) {
    if (!controls_.empty()) {
      Control control = std::move(controls_.front());
      controls_.pop_front();
      if (control.kind == Control::Kind::close) {
        websocket::close_reason close(control.code, beast::string_view(control.text.data(), control.text.size()));
        co_await socket_.async_close(close, no_throw);
        break;
      }
      if (control.kind == Control::Kind::bad_records) {
        if (!co_await write_bad_records(control.text)) break;
        continue;
      }
      record_.clear();
      core::append_envelope(record_, control.envelope);
      if (!co_await seal_and_write()) break;
      continue;
    }
    auto stream = next_turn();
    if (!stream) {
      co_await work_.wait();
      continue;
    }
    Outgoing item = std::move(stream->outgoing.front());
    stream->outgoing.pop_front();
    if (!item.envelope) {
      stream->queued -= item.size();
      stream->send_room.notify();
    }
    if (stream->outgoing.empty()) {
      stream->waiting = false;
    } else {
      turns_.push_back(stream);
    }
    // The frame envelope made straight from the payload, sealed where it lies: one copy.
    record_.clear();
    if (item.envelope) {
      core::append_envelope(record_, *item.envelope);
    } else {
      core::append_frame_envelope(record_, stream->id, item.message.text, item.message.bytes());
    }
    if (!co_await seal_and_write()) break;
  }
  end_writer();
}

// Seals the plaintext in `record_` and writes it.
asio::awaitable<bool> Channel::seal_and_write() {
  if (!sealer_->seal_in_place(record_)) co_return false;
  if (server_.channel.fault == ChannelFault::replay_on_open) last_record_ = record_;
  auto [error, written] = co_await socket_.async_write(asio::buffer(record_), no_throw);
  co_return !error;
}

// Nothing more is written: every source waiting for room hears that the channel failed.
void Channel::end_writer() {
  failed_ = true;
  for (const auto& stream : turns_) {
    stream->outgoing.clear();
    stream->queued = 0;
    stream->waiting = false;
    stream->send_room.notify();
  }
  turns_.clear();
  controls_.clear();
  for (const auto& [id, stream] : streams_) stream->send_room.notify();
  writer_ended_ = true;
  writer_end_.notify();
}

void Channel::start_writer() {
  // The kernel keeps at most this much unsent; a write beyond it waits for the peer.
  int unsent = UNSENT_BOUND;
  ::setsockopt(beast::get_lowest_layer(socket_).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
               sizeof unsent);
  writing_ = true;
  asio::co_spawn(strand_, write_turns(shared_from_this()),
                 server_.log.noting_failure(fmt::format("#{} channel writer failed", connection_.id)));
}

asio::awaitable<void> Channel::close_with(websocket::close_code code, std::string_view reason) {
  if (!writing_) {
    websocket::close_reason close(code, beast::string_view(reason.data(), reason.size()));
    co_await socket_.async_close(close, no_throw);
    co_return;
  }
  controls_.push_back(Control{.kind = Control::Kind::close, .text = std::string(reason), .code = code});
  work_.notify();
  while (!writer_ended_) co_await writer_end_.wait();
}

}  // namespace quillmore::manager_server
