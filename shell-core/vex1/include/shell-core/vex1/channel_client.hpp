#pragma once
// One live vex1 channel to a remote Manager server: a single WebSocket to "wss://{address}/vex1"
// over which the handshake has run, then sealed records both ways, each one JSON envelope.
// A reader task opens and routes every record the server sends; a keepalive task pings the
// server and declares the channel dead when it stops answering. A dead channel stays dead.
//
// Many WebSocket streams share one channel, each named by an id: `open_websocket` opens one
// and hands back a `ChannelWebSocket` to exchange frames through.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell-core/vex1/channel.hpp"

namespace quillmore::shell_core {

// What the server reports about itself in its Ready record, kept as given.
struct ChannelSetup {
  std::optional<std::string> server_id;        // "server_id"
  std::optional<std::string> server_id_camel;  // "serverId": a key of its own, never merged
  std::optional<std::string> mode;
  std::optional<std::string> toolbox;
  std::optional<std::string> version;
  std::optional<std::string> public_url;  // "publicUrl"
};

// The first record a server sends once the handshake is done.
struct ReadyRecord {
  bool ready = false;  // the server's flag; read, not acted on
  std::string binding;
  std::optional<std::string> peer;
  std::optional<ChannelSetup> setup;
};

// A key given twice in the record or in its "setup" makes it invalid ("duplicate field").
std::expected<ReadyRecord, std::string> read_ready_record(std::string_view text);

// The channel's clock; tests shorten it.
struct ChannelTimings {
  // A ping goes out every `ping_interval`; a channel from which nothing has come for
  // `ping_interval` and `pong_wait` is dead.
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds pong_wait{3'000};
  // From asking for a stream (its "open" not sent yet, maybe) to the server's answer.
  std::chrono::milliseconds open_wait{8'000};
  // The whole opening: TCP, TLS, the WebSocket opening, the handshake and the Ready record.
  std::chrono::milliseconds handshake_limit{10'000};
  // One record or ping on the socket; a write that takes longer kills the channel.
  std::chrono::milliseconds write_limit{20'000};
  // The payload bytes a stream may hold that its reader has not taken yet; a stream over it is
  // closed both ways with 1008, and the channel goes on.
  std::size_t stream_budget = 16 * 1024 * 1024;
};

// One envelope of a stream. Written with its keys in this order, absent ones left out.
struct StreamEnvelope {
  std::string id;
  std::string ws;
  std::optional<std::string> path{};
  std::optional<std::map<std::string, std::string>> headers{};
  std::optional<std::string> protocol{};
  std::optional<std::string> text{};
  std::optional<std::string> data{};  // base64
  std::optional<std::uint16_t> code{};
  std::optional<std::string> reason{};
  std::optional<std::uint16_t> status{};
};

std::string write_envelope(const StreamEnvelope& envelope);
// Appends to `out` exactly what write_envelope writes for this envelope.
void append_envelope(Bytes& out, const StreamEnvelope& envelope);
// Appends the "frame" envelope of one message, byte for byte as write_envelope writes it:
// {"id":…,"ws":"frame","text":…} for text (the payload JSON-escaped, what is not UTF-8 as
// U+FFFD), {"id":…,"ws":"frame","data":…} (the payload in base64) for binary.
void append_frame_envelope(Bytes& out, std::string_view id, bool text, std::span<const std::uint8_t> payload);
// "id" and "ws" required, the rest may be missing or null, unknown keys ignored, a key given
// twice keeps its last value. Fails with the reason the text does not fit.
std::expected<StreamEnvelope, std::string> read_envelope(std::string_view text);

// A frame of a stream, as its reader receives it.
struct TextFrame {
  std::string text;
};
struct BinaryFrame {
  Bytes bytes;
};
struct CloseFrame {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
};
using WsFrame = std::variant<TextFrame, BinaryFrame, CloseFrame>;

// A "frame" envelope read straight out of a record's plaintext.
struct FrameEnvelope {
  std::string_view id;  // a view into the text read
  WsFrame frame;        // a TextFrame, or a BinaryFrame with the data decoded; never a CloseFrame
};
// The frame of an envelope whose keys are "id", "ws" (which is "frame"), "text" and "data" alone,
// in any order, the id and the data without escapes, a text or a decodable data present: what
// read_envelope and a base64 decoding of its data give for it. Nothing for anything else, which
// the caller reads with read_envelope (that is the rule; this only reads a common case sooner).
std::optional<FrameEnvelope> read_frame_envelope(std::string_view text);

// A random unsigned 64-bit number in lower-case hex without leading zeros.
std::string new_id();

class ChannelWebSocket;

// Why a channel did not open: the message, and the kind of failure callers decide by.
struct ChannelConnectError {
  enum class Kind {
    setup,              // the URL or the transport pin cannot be used
    wrong_certificate,  // the transport's certificate is not the pinned one
    wrong_key,          // the handshake proved another identity key than the expected one
    http_status,        // the server answered the WebSocket opening with an HTTP status (`status`): 404 has no channel
    transport,          // resolving, connecting, TLS, the WebSocket opening or the socket failed, or the time ran out
    handshake,          // the server closed or broke the handshake: Msg2, its signature, the Ready record
  };
  Kind kind;
  std::string message;
  unsigned status = 0;  // the answer's status, for http_status
  // The transport went through the system's proxy: a wrong certificate may be the proxy's own.
  bool through_proxy = false;
};

struct ChannelOpenError {
  std::string message;
  // Set for every failure but a refusal by the server: the channel itself is in doubt.
  bool channel_failed = true;
};

class ChannelClient {
 public:
  struct Inner;

  // Opens the WebSocket (TLS pinned to `transport_pin`, or accepting any certificate without
  // one; no client certificate), runs the handshake with `identity` against
  // `expected_fingerprint`, reads the Ready record and starts the reader and keepalive tasks
  // on `executor`.
  static boost::asio::awaitable<std::expected<ChannelClient, ChannelConnectError>> connect_with_transport_pin(
      boost::asio::any_io_executor executor, std::optional<ChannelIdentity> identity, std::string url,
      std::string expected_fingerprint, std::optional<std::string> transport_pin, ChannelTimings timings = {});

  const std::string& peer_fingerprint() const { return peer_fingerprint_; }
  const std::string& binding() const { return binding_; }
  const std::optional<ChannelSetup>& setup() const { return setup_; }

  // Why the channel died; nothing while it lives.
  std::optional<std::string> dead_reason() const;
  std::optional<std::string> is_dead() const { return dead_reason(); }

  // Seals and sends one envelope. A failed send kills the channel.
  boost::asio::awaitable<std::expected<void, std::string>> send_record(std::string plaintext) const;

  // Opens a stream to `path` on the server; waits for its answer `open_wait` at most.
  boost::asio::awaitable<std::expected<ChannelWebSocket, ChannelOpenError>> open_websocket(
      std::string path, std::map<std::string, std::string> headers) const;

 private:
  ChannelClient(std::string peer_fingerprint, std::string binding, std::optional<ChannelSetup> setup,
                std::shared_ptr<Inner> inner);

  std::string peer_fingerprint_;
  std::string binding_;
  std::optional<ChannelSetup> setup_;
  std::shared_ptr<Inner> inner_;

  friend class ChannelWebSocket;
};

// One open stream. Dropping it takes it out of the channel's table without telling the server;
// only `close` does that.
class ChannelWebSocket {
 public:
  ChannelWebSocket(ChannelWebSocket&&) noexcept;
  ChannelWebSocket& operator=(ChannelWebSocket&&) noexcept;
  ~ChannelWebSocket();

  const std::string& id() const { return id_; }
  const std::optional<std::string>& protocol() const { return protocol_; }
  // Why the channel the stream runs on died; nothing while it lives.
  std::optional<std::string> channel_dead_reason() const;
  // Where the channel's own tasks run, and the stream's frames arrive: what bridges the stream
  // runs best there too, moving each frame without waking another thread.
  boost::asio::any_io_executor executor() const;

  // An envelope of this stream of kind `ws`, every other key absent.
  StreamEnvelope envelope(std::string ws) const;
  boost::asio::awaitable<std::expected<void, std::string>> send_stream(const StreamEnvelope& envelope) const;
  // Sends the close envelope once; later calls succeed without sending.
  boost::asio::awaitable<std::expected<void, std::string>> close(std::optional<std::uint16_t> code,
                                                                 std::optional<std::string> reason);

  // The next frame from the server, or nothing when the stream has ended.
  boost::asio::awaitable<std::optional<WsFrame>> receive();

  // The stream's queue of frames; its sending end sits in the channel's table.
  struct Frames;

 private:
  ChannelWebSocket(ChannelClient client, std::string id, std::shared_ptr<Frames> frames,
                   std::optional<std::string> protocol);

  std::optional<ChannelClient> client_;
  std::string id_;
  std::shared_ptr<Frames> frames_;
  std::optional<std::string> protocol_;
  bool closed_ = false;

  friend class ChannelClient;
};

}  // namespace quillmore::shell_core
