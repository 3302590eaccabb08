#include "shell-core/vex1/channel_client.hpp"

#include <fmt/core.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <mutex>

#include "shell-core/base/async_queue.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/tls/tls_stream.hpp"

namespace quillmore::shell_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using ChannelSocket = websocket::stream<TlsStream>;
// The outcome of opening a stream: the subprotocol the server accepted, or its refusal.
using OpenOutcome = std::expected<std::optional<std::string>, ChannelOpenError>;
using OpenSlot = AsyncQueue<OpenOutcome>;

struct ChannelWebSocket::Frames : AsyncQueue<WsFrame> {
  using AsyncQueue::AsyncQueue;
  // Payload bytes in the queue, counted against the stream's budget.
  std::atomic<std::size_t> held{0};
};

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOG_TARGET = "quillmore_shell_core::channel_client";

// What the reader and keepalive tasks share with every handle on the channel. Everything that
// touches the socket runs on `strand`.
struct ChannelState {
  ChannelState(asio::any_io_executor strand_, ChannelSocket socket_, Sealer sealer_, ChannelTimings timings_)
      : strand(strand_), socket(std::move(socket_)), sealer(std::move(sealer_)), writer(strand_), timings(timings_) {}

  asio::any_io_executor strand;
  ChannelSocket socket;
  Sealer sealer;     // under the writer lock
  AsyncLock writer;  // held while one record (or a ping) is sealed and sent
  ChannelTimings timings;

  std::mutex opening_mutex;
  std::map<std::string, std::shared_ptr<OpenSlot>> opening;
  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<ChannelWebSocket::Frames>> streams;
  std::mutex dead_mutex;
  std::optional<std::string> dead;
  // When the server was last heard from: a record, a pong or a ping.
  std::mutex heard_mutex;
  Clock::time_point last_heard = Clock::now();
  // A keepalive ping waits for the writer; the next one is not started meanwhile. On the strand.
  bool ping_pending = false;
};

}  // namespace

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

namespace {

std::optional<std::string> dead_reason_of(ChannelState& state) {
  std::scoped_lock lock(state.dead_mutex);
  return state.dead;
}

// Records the first reason only, and releases every waiter: streams being opened see their
// slot dropped, open streams get a close frame with the reason.
void mark_dead(ChannelState& state, std::string reason) {
  {
    std::scoped_lock lock(state.dead_mutex);
    if (state.dead) return;
    state.dead = reason;
  }
  log::emit(log::Level::debug, LOG_TARGET, "vex1: channel died — {}", reason);
  decltype(state.opening) opening;
  {
    std::scoped_lock lock(state.opening_mutex);
    opening.swap(state.opening);
  }
  for (auto& [id, slot] : opening) slot->close();
  decltype(state.streams) streams;
  {
    std::scoped_lock lock(state.streams_mutex);
    streams.swap(state.streams);
  }
  for (auto& [id, frames] : streams) {
    frames->push(CloseFrame{std::nullopt, reason});
    frames->close();
  }
}

// Takes the entry for `id` out of one of the channel's tables, under that table's lock.
template <typename Table>
typename Table::mapped_type take_entry(std::mutex& mutex, Table& table, const std::string& id) {
  std::scoped_lock lock(mutex);
  auto found = table.find(id);
  if (found == table.end()) return nullptr;
  auto entry = std::move(found->second);
  table.erase(found);
  return entry;
}

std::shared_ptr<OpenSlot> take_opening(ChannelState& state, const std::string& id) {
  return take_entry(state.opening_mutex, state.opening, id);
}

std::shared_ptr<ChannelWebSocket::Frames> take_stream(ChannelState& state, const std::string& id) {
  return take_entry(state.streams_mutex, state.streams, id);
}

std::shared_ptr<ChannelWebSocket::Frames> find_stream(ChannelState& state, const std::string& id) {
  std::scoped_lock lock(state.streams_mutex);
  auto found = state.streams.find(id);
  return found == state.streams.end() ? nullptr : found->second;
}

// Takes the id out of both tables; its queue ends.
void forget_stream(ChannelState& state, const std::string& id) {
  take_opening(state, id);
  if (auto frames = take_stream(state, id)) frames->close();
}

void end_stream(ChannelState& state, const std::string& id, CloseFrame last) {
  if (auto frames = take_stream(state, id)) {
    frames->push(std::move(last));
    frames->close();
  }
}

std::size_t payload_size(const WsFrame& frame) {
  if (const auto* text = std::get_if<TextFrame>(&frame)) return text->text.size();
  if (const auto* binary = std::get_if<BinaryFrame>(&frame)) return binary->bytes.size();
  return 0;
}

asio::awaitable<std::expected<void, std::string>> send_on_strand(std::shared_ptr<ChannelState> state,
                                                                 std::string plaintext);

// Tells the server that a stream is over, on a task of its own: the reader does not wait for the
// writer.
void send_close(const std::shared_ptr<ChannelState>& state, const std::string& id, std::uint16_t code,
                std::string reason) {
  StreamEnvelope closing{.id = id, .ws = "close", .code = code, .reason = std::move(reason)};
  spawn(
      state->strand,
      [state, text = write_envelope(closing)]() -> asio::awaitable<void> {
        auto sending = send_on_strand(state, text);
        co_await std::move(sending);
      },
      LOG_TARGET, "vex1 stream close");
}

// Queues a frame for its stream. A stream whose reader lets more than the budget pile up is
// closed both ways: its queue gives the reader the close alone, and the server is told.
void deliver(const std::shared_ptr<ChannelState>& state, const std::string& id, WsFrame frame) {
  auto frames = find_stream(*state, id);
  if (!frames) return;
  std::size_t size = payload_size(frame);
  std::size_t budget = state->timings.stream_budget;
  if (frames->held.fetch_add(size) + size <= budget) {
    frames->push(std::move(frame));
    return;
  }
  if (!take_stream(*state, id)) return;
  double mib = static_cast<double>(budget) / (1024 * 1024);
  log::warn(LOG_TARGET, "vex1: stream {} has more than {:g} MiB its page has not read — closing it with 1008", id, mib);
  std::string reason = fmt::format("more than {:g} MiB the page has not read", mib);
  frames->close_with(CloseFrame{1008, reason});
  send_close(state, id, 1008, std::move(reason));
}

// Hands one opened record to whoever waits for it; what nobody can use is dropped.
void route(const std::shared_ptr<ChannelState>& shared, std::string_view plaintext) {
  auto& state = *shared;
  // What does not read as a stream envelope is dropped: broken JSON, and answers to requests
  // (objects without "ws"), which nobody waits for since the channel carries streams only.
  auto envelope = read_envelope(plaintext);
  if (!envelope) return;
  if (envelope->ws == "opened") {
    if (auto slot = take_opening(state, envelope->id)) slot->push(OpenOutcome(envelope->protocol));
  } else if (envelope->ws == "frame") {
    std::optional<WsFrame> frame;
    if (envelope->text) {
      frame = TextFrame{std::move(*envelope->text)};
    } else if (envelope->data) {
      auto bytes = base64_decode(*envelope->data);
      if (!bytes) {
        // The frames before it still reach the reader; the stream ends after them.
        if (!find_stream(state, envelope->id)) return;
        log::warn(LOG_TARGET, "vex1: stream {} got a frame whose data is not base64 — closing it with 1007",
                  envelope->id);
        std::string reason = "a frame's data is not valid base64";
        end_stream(state, envelope->id, CloseFrame{1007, reason});
        send_close(shared, envelope->id, 1007, std::move(reason));
        return;
      }
      frame = BinaryFrame{std::move(*bytes)};
    }
    if (!frame) return;
    deliver(shared, envelope->id, std::move(*frame));
  } else if (envelope->ws == "close") {
    end_stream(state, envelope->id, CloseFrame{envelope->code, std::move(envelope->reason)});
  } else if (envelope->ws == "error") {
    std::string message = envelope->reason ? shell_core::quoted(*envelope->reason) : std::string("stream refused");
    if (envelope->status) message = fmt::format("{} (status {})", message, *envelope->status);
    if (auto slot = take_opening(state, envelope->id)) slot->push(std::unexpected(ChannelOpenError{message, false}));
    end_stream(state, envelope->id, CloseFrame{std::nullopt, message});
  }
}

// Why a read ended, as the channel's death reason.
std::string read_ending(const boost::system::error_code& error, const websocket::close_reason& close) {
  if (error == websocket::error::closed) {
    if (close.code == websocket::close_code::none) return "server closed the channel";
    return fmt::format("server closed the channel: {} {}", static_cast<unsigned>(close.code),
                       shell_core::quoted(close.reason.c_str()));
  }
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return "socket ended";
  return fmt::format("socket error: {}", error.message());
}

void heard_from(ChannelState& state) {
  std::scoped_lock lock(state.heard_mutex);
  state.last_heard = Clock::now();
}

Clock::time_point last_heard(ChannelState& state) {
  std::scoped_lock lock(state.heard_mutex);
  return state.last_heard;
}

asio::awaitable<void> read_loop(std::shared_ptr<ChannelState> state, Opener opener) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await state->socket.async_read(buffer, no_throw);
    if (error) {
      mark_dead(*state, read_ending(error, state->socket.reason()));
      co_return;
    }
    heard_from(*state);
    auto data = buffer.cdata();
    auto plaintext = opener.open({static_cast<const std::uint8_t*>(data.data()), data.size()});
    buffer.consume(size);
    if (!plaintext) {
      mark_dead(*state, plaintext.error());
      co_return;
    }
    route(state, {reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
  }
}

std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g}s", std::chrono::duration<double>(limit).count());
}

// Ends a write that takes longer than the channel's write limit: the channel dies with `reason`
// and its socket is closed, which fails the write. Runs on the strand; cancelled when it goes.
class WriteDeadline {
 public:
  WriteDeadline(const std::shared_ptr<ChannelState>& state, std::string reason)
      : timer_(state->strand, state->timings.write_limit), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([state, reason = std::move(reason), fired = fired_](const boost::system::error_code& error) {
      if (error) return;
      *fired = true;
      mark_dead(*state, reason);
      boost::system::error_code ignored;
      beast::get_lowest_layer(state->socket).socket().close(ignored);
    });
  }
  ~WriteDeadline() { timer_.cancel(); }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// Runs on the strand.
asio::awaitable<std::expected<void, std::string>> send_on_strand(std::shared_ptr<ChannelState> state,
                                                                 std::string plaintext) {
  if (auto reason = dead_reason_of(*state)) {
    co_return std::unexpected(fmt::format("vex1: channel is closed ({})", *reason));
  }
  auto guard = co_await state->writer.lock();
  // The channel may have died while this record waited its turn.
  if (auto reason = dead_reason_of(*state)) {
    co_return std::unexpected(fmt::format("vex1: channel is closed ({})", *reason));
  }
  auto record = state->sealer.seal({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
  if (!record) co_return std::unexpected(record.error());
  std::string late = fmt::format("not written within {}", seconds(state->timings.write_limit));
  WriteDeadline deadline(state, fmt::format("send failed: {}", late));
  auto [error, written] = co_await state->socket.async_write(asio::buffer(*record), no_throw);
  if (deadline.fired()) co_return std::unexpected(fmt::format("vex1: send record: {}", late));
  if (error) {
    mark_dead(*state, fmt::format("send failed: {}", error.message()));
    co_return std::unexpected(fmt::format("vex1: send record: {}", error.message()));
  }
  co_return std::expected<void, std::string>{};
}

// One keepalive ping, on the strand, once the writer is free.
asio::awaitable<void> ping_on_strand(std::shared_ptr<ChannelState> state) {
  auto guard = co_await state->writer.lock();
  if (!dead_reason_of(*state)) {
    WriteDeadline deadline(
        state, fmt::format("keepalive ping failed: not written within {}", seconds(state->timings.write_limit)));
    auto [error] = co_await state->socket.async_ping({}, no_throw);
    // After the deadline the first reason, the deadline's, stays.
    if (error) mark_dead(*state, fmt::format("keepalive ping failed: {}", error.message()));
  }
  state->ping_pending = false;
}

// Pings every `ping_interval`; a channel from which nothing (a record, a pong) has come since
// the previous check, `ping_interval` and `pong_wait` ago, is dead. The ping waits for the
// writer on a task of its own, so that a record stuck on the socket does not hold the check up.
// Holds the channel only while it works, so that a channel nobody uses any more can go.
asio::awaitable<void> keepalive(std::weak_ptr<ChannelState> weak, ChannelTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto since = Clock::now();
  for (;;) {
    timer.expires_after(timings.ping_interval);
    co_await timer.async_wait(no_throw);
    {
      auto state = weak.lock();
      if (!state || dead_reason_of(*state)) co_return;
      if (!state->ping_pending) {
        state->ping_pending = true;
        spawn(state->strand, ping_on_strand(state), LOG_TARGET, "vex1 keepalive ping");
      }
    }
    timer.expires_after(timings.pong_wait);
    co_await timer.async_wait(no_throw);
    auto state = weak.lock();
    if (!state || dead_reason_of(*state)) co_return;
    if (last_heard(*state) < since) {
      mark_dead(*state, fmt::format("keepalive: no pong within {:g}s",
                                    std::chrono::duration<double>(timings.pong_wait).count()));
      co_return;
    }
    since = Clock::now();
  }
}

using Failure = ChannelConnectError::Kind;

std::unexpected<ChannelConnectError> failed(Failure kind, std::string message) {
  return std::unexpected(ChannelConnectError{kind, std::move(message)});
}

// The next data message of the handshake.
asio::awaitable<std::expected<Bytes, ChannelConnectError>> next_binary(ChannelSocket& socket) {
  beast::flat_buffer buffer;
  auto [error, size] = co_await socket.async_read(buffer, no_throw);
  if (error == websocket::error::closed) {
    const auto& close = socket.reason();
    std::string shown =
        close.code == websocket::close_code::none
            ? std::string("no reason given")
            : fmt::format("{} {}", static_cast<unsigned>(close.code), shell_core::quoted(close.reason.c_str()));
    co_return failed(Failure::handshake, fmt::format("vex1: server closed the channel: {}", shown));
  }
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    co_return failed(Failure::transport, "vex1: socket ended");
  }
  if (error) co_return failed(Failure::transport, fmt::format("vex1: socket error: {}", error.message()));
  auto data = buffer.cdata();
  auto bytes = static_cast<const std::uint8_t*>(data.data());
  co_return Bytes(bytes, bytes + data.size());
}

struct Connected {
  std::shared_ptr<ChannelState> state;
  std::optional<Opener> opener;
  std::string peer_fingerprint;
  ReadyRecord ready;
};

// Everything of the connect that touches the socket; runs on `strand`.
asio::awaitable<std::expected<Connected, ChannelConnectError>> connect_on_strand(
    asio::any_io_executor strand, std::optional<ChannelIdentity> identity, std::string url,
    std::string expected_fingerprint, std::optional<std::string> transport_pin, ChannelTimings timings) {
  std::optional<TlsConfig> config;
  if (transport_pin) {
    auto pinned = pinned_tls_config(*transport_pin);
    if (!pinned) co_return failed(Failure::setup, pinned.error());
    config = std::move(*pinned);
  } else {
    config = accept_any_tls_config();
  }
  auto cannot_open = [&url](Failure kind, std::string_view why) {
    return failed(kind, fmt::format("vex1: cannot open {}: {}", url, why));
  };

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return cannot_open(Failure::setup, parsed.error().message());
  if (parsed->scheme() != "wss") co_return cannot_open(Failure::setup, "only wss URLs are supported");
  std::string host(parsed->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("443");
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  // The whole opening, from the TCP connection to the Ready record, has one limit.
  auto deadline = Clock::now() + timings.handshake_limit;
  unsigned port_number = 0;
  auto [port_end, bad_port] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || bad_port != std::errc() || port_end != port.data() + port.size() || port_number > 65535) {
    co_return cannot_open(Failure::setup, "invalid port number");
  }
  auto connecting = connect_tls(host, static_cast<std::uint16_t>(port_number), *config, deadline - Clock::now());
  auto stream = co_await std::move(connecting);
  if (!stream) {
    using TlsKind = TlsConnectError::Kind;
    Failure kind = stream.error().kind == TlsKind::certificate ? Failure::wrong_certificate
                   : stream.error().kind == TlsKind::setup     ? Failure::setup
                                                               : Failure::transport;
    auto failure =
        cannot_open(kind, stream.error().kind == TlsKind::resolve ? std::string("could not resolve to any address")
                                                                  : stream.error().message);
    failure.error().through_proxy = stream.error().through_proxy;
    co_return failure;
  }

  ChannelSocket socket(std::move(*stream));
  beast::get_lowest_layer(socket).expires_at(deadline);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timings.handshake_limit;
  limits.idle_timeout = timings.handshake_limit;  // until the channel is ready; then the keepalive
  limits.keep_alive_pings = false;
  socket.set_option(limits);
  std::string authority(parsed->encoded_host_and_port());
  websocket::response_type answer;
  auto [opening_error] = co_await socket.async_handshake(answer, authority, target, no_throw);
  // A server without the channel answers with an HTTP status (404).
  if (opening_error == websocket::error::upgrade_declined) {
    auto declined = cannot_open(Failure::http_status, fmt::format("HTTP error: {} {}", answer.result_int(),
                                                                  shell_core::quoted(answer.reason())));
    declined.error().status = answer.result_int();
    co_return declined;
  }
  if (opening_error) co_return cannot_open(Failure::transport, opening_error.message());
  socket.binary(true);
  // Each record goes out as one frame, masked in large pieces: the library's defaults (frames of
  // 4 KiB, masking 4 KiB at a time) cost a TLS record and a system call per 4 KiB.
  socket.auto_fragment(false);
  socket.write_buffer_bytes(64 * 1024);

  ClientHandshake handshake(std::move(expected_fingerprint), std::move(identity));
  Bytes hello = handshake.hello();
  auto [hello_error, hello_sent] = co_await socket.async_write(asio::buffer(hello), no_throw);
  if (hello_error) co_return failed(Failure::transport, fmt::format("vex1: send hello: {}", hello_error.message()));

  auto msg2 = co_await next_binary(socket);
  if (!msg2) co_return std::unexpected(std::move(msg2.error()));
  auto finished = std::move(handshake).finish(*msg2);
  if (!finished) {
    co_return failed(finished.error().wrong_key ? Failure::wrong_key : Failure::handshake,
                     std::move(finished.error().message));
  }
  auto [auth_error, auth_sent] = co_await socket.async_write(asio::buffer(finished->msg3), no_throw);
  if (auth_error) co_return failed(Failure::transport, fmt::format("vex1: send auth: {}", auth_error.message()));

  auto first = co_await next_binary(socket);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto plaintext = finished->session.open(*first);
  if (!plaintext) co_return failed(Failure::handshake, plaintext.error());
  auto ready = read_ready_record({reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
  if (!ready) co_return failed(Failure::handshake, fmt::format("vex1: bad ready record: {}", ready.error()));

  limits.idle_timeout = websocket::stream_base::none();
  socket.set_option(limits);
  beast::get_lowest_layer(socket).expires_never();
  std::string peer_fingerprint = finished->session.server_fingerprint();
  auto [sealer, opener] = split(std::move(finished->session));
  auto state = std::make_shared<ChannelState>(strand, std::move(socket), std::move(sealer), timings);
  // Lives in the socket, which lives in the state.
  state->socket.control_callback([raw = state.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) heard_from(*raw);
  });
  co_return Connected{std::move(state), std::move(opener), std::move(peer_fingerprint), std::move(*ready)};
}

}  // namespace

ChannelClient::ChannelClient(std::string peer_fingerprint, std::string binding, std::optional<ChannelSetup> setup,
                             std::shared_ptr<Inner> inner)
    : peer_fingerprint_(std::move(peer_fingerprint)),
      binding_(std::move(binding)),
      setup_(std::move(setup)),
      inner_(std::move(inner)) {}

asio::awaitable<std::expected<ChannelClient, ChannelConnectError>> ChannelClient::connect_with_transport_pin(
    asio::any_io_executor executor, std::optional<ChannelIdentity> identity, std::string url,
    std::string expected_fingerprint, std::optional<std::string> transport_pin, ChannelTimings timings) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto connecting =
      asio::co_spawn(strand,
                     connect_on_strand(strand, std::move(identity), std::move(url), std::move(expected_fingerprint),
                                       std::move(transport_pin), timings),
                     asio::use_awaitable);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto state = connected->state;
  spawn(strand, read_loop(state, std::move(*connected->opener)), LOG_TARGET, "vex1 reader");
  spawn(strand, keepalive(state, timings), LOG_TARGET, "vex1 keepalive");
  co_return ChannelClient(std::move(connected->peer_fingerprint), std::move(connected->ready.binding),
                          std::move(connected->ready.setup), std::make_shared<Inner>(std::move(state)));
}

std::optional<std::string> ChannelClient::dead_reason() const { return dead_reason_of(*inner_->state); }

asio::awaitable<std::expected<void, std::string>> ChannelClient::send_record(std::string plaintext) const {
  auto sending =
      asio::co_spawn(inner_->state->strand, send_on_strand(inner_->state, std::move(plaintext)), asio::use_awaitable);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<ChannelWebSocket, ChannelOpenError>> ChannelClient::open_websocket(
    std::string path, std::map<std::string, std::string> headers) const {
  auto executor = co_await asio::this_coro::executor;
  auto& state = *inner_->state;
  std::string id = new_id();
  auto slot = std::make_shared<OpenSlot>(executor);
  auto frames = std::make_shared<ChannelWebSocket::Frames>(executor);
  {
    std::scoped_lock lock(state.opening_mutex);
    state.opening[id] = slot;
  }
  {
    std::scoped_lock lock(state.streams_mutex);
    state.streams[id] = frames;
  }
  // The wait starts before the "open" goes out: a record ahead of it on the socket counts too.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, state.timings.open_wait);
  // The "open" goes out on a task of its own, which no time-out interrupts half way. Its failure
  // comes through the slot, or, when the channel's death has closed the slot, through `sent`.
  auto sent = std::make_shared<AsyncQueue<std::expected<void, std::string>>>(executor);
  StreamEnvelope open{.id = id, .ws = "open", .path = std::move(path), .headers = std::move(headers)};
  spawn(
      state.strand,
      [shared = inner_->state, text = write_envelope(open), slot, sent]() -> asio::awaitable<void> {
        auto sending = send_on_strand(shared, text);
        auto result = co_await std::move(sending);
        if (!result) slot->push(std::unexpected(ChannelOpenError{result.error(), true}));
        sent->push(std::move(result));
      },
      LOG_TARGET, "vex1 stream open");

  auto waiting = slot->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(waiting);
  if (outcome.index() == 1) {
    forget_stream(state, id);
    // The server may open the stream still: it is told that nobody waits for it any more.
    send_close(inner_->state, id, 1001, "the stream did not open in time");
    co_return std::unexpected(ChannelOpenError{"vex1: the server did not open the stream in time", true});
  }
  auto& received = std::get<0>(outcome);
  if (!received) {
    forget_stream(state, id);
    // The channel died: of the failed "open" itself, if it failed, whose text then says so.
    auto sending = sent->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
    auto send_outcome = co_await std::move(sending);
    if (send_outcome.index() == 0) {
      auto& result = std::get<0>(send_outcome);
      if (result && !*result) co_return std::unexpected(ChannelOpenError{result->error(), true});
    }
    co_return std::unexpected(ChannelOpenError{fmt::format("vex1: channel ended before the stream opened ({})",
                                                           dead_reason_of(state).value_or("no reason recorded")),
                                               true});
  }
  if (!*received) {
    forget_stream(state, id);
    co_return std::unexpected(std::move(received->error()));
  }
  co_return ChannelWebSocket(*this, std::move(id), std::move(frames), std::move(**received));
}

ChannelWebSocket::ChannelWebSocket(ChannelClient client, std::string id, std::shared_ptr<Frames> frames,
                                   std::optional<std::string> protocol)
    : client_(std::move(client)), id_(std::move(id)), frames_(std::move(frames)), protocol_(std::move(protocol)) {}

ChannelWebSocket::ChannelWebSocket(ChannelWebSocket&& other) noexcept
    : client_(std::exchange(other.client_, std::nullopt)),
      id_(std::move(other.id_)),
      frames_(std::move(other.frames_)),
      protocol_(std::move(other.protocol_)),
      closed_(other.closed_) {}

ChannelWebSocket& ChannelWebSocket::operator=(ChannelWebSocket&& other) noexcept {
  if (this != &other) {
    ChannelWebSocket gone(std::move(*this));
    client_ = std::exchange(other.client_, std::nullopt);
    id_ = std::move(other.id_);
    frames_ = std::move(other.frames_);
    protocol_ = std::move(other.protocol_);
    closed_ = other.closed_;
  }
  return *this;
}

ChannelWebSocket::~ChannelWebSocket() {
  if (client_ && frames_) {
    if (auto frames = take_stream(*client_->inner_->state, id_)) frames->close();
  }
}

std::optional<std::string> ChannelWebSocket::channel_dead_reason() const {
  if (!client_) return std::nullopt;
  return client_->dead_reason();
}

StreamEnvelope ChannelWebSocket::envelope(std::string ws) const {
  return StreamEnvelope{.id = id_, .ws = std::move(ws)};
}

asio::awaitable<std::expected<void, std::string>> ChannelWebSocket::send_stream(const StreamEnvelope& envelope) const {
  auto sending = client_->send_record(write_envelope(envelope));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, std::string>> ChannelWebSocket::close(std::optional<std::uint16_t> code,
                                                                          std::optional<std::string> reason) {
  if (closed_) co_return std::expected<void, std::string>{};
  closed_ = true;
  StreamEnvelope closing = envelope("close");
  closing.code = code;
  closing.reason = std::move(reason);
  auto sending = send_stream(closing);
  auto sent = co_await std::move(sending);
  if (auto frames = take_stream(*client_->inner_->state, id_)) frames->close();
  co_return sent;
}

asio::awaitable<std::optional<WsFrame>> ChannelWebSocket::receive() {
  auto frame = co_await frames_->async_receive(asio::use_awaitable);
  if (frame) frames_->held -= payload_size(*frame);
  co_return frame;
}

}  // namespace quillmore::shell_core
