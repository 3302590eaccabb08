#include "channel_endpoint.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "sessions.hpp"
#include "shell-core/base/async_queue.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/tls/tls.hpp"
#include "shell-core/vex1/channel.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = shell_core;
using WebSocket = websocket::stream<ServerStream>;
using Inbound = core::AsyncQueue<Message>;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

constexpr std::pair<std::string_view, ChannelFault> FAULT_NAMES[] = {
    {"other-key", ChannelFault::other_key},
    {"close-at-hello", ChannelFault::close_at_hello},
    {"end-at-hello", ChannelFault::end_at_hello},
    {"tampered-ready", ChannelFault::tampered_ready},
    {"bad-ready", ChannelFault::bad_ready},
    {"no-pong", ChannelFault::no_pong},
    {"refuse-streams", ChannelFault::refuse_streams},
    {"ignore-opens", ChannelFault::ignore_opens},
    {"close-on-open", ChannelFault::close_on_open},
    {"tamper-on-open", ChannelFault::tamper_on_open},
    {"tag-on-open", ChannelFault::tag_on_open},
    {"truncate-on-open", ChannelFault::truncate_on_open},
    {"replay-on-open", ChannelFault::replay_on_open},
    {"reorder-on-open", ChannelFault::reorder_on_open},
    {"skip-on-open", ChannelFault::skip_on_open},
    {"bad-protocol", ChannelFault::bad_protocol},
    {"unavailable-once", ChannelFault::unavailable_once},
    {"flood-streams", ChannelFault::flood_streams},
    {"close-as-told", ChannelFault::close_as_told},
    {"bad-base64", ChannelFault::bad_base64},
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The keys and the client's key fingerprint (when it proved one) of a finished handshake.
struct Agreed {
  core::ChannelKeys keys;
  std::optional<std::string> peer;
};

// One channel: its socket, its two record directions and its open streams. Shared by the
// connection's task and the tasks of its streams, all on the connection's strand.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `strand`: the connection's, on which every task of the channel runs. (The socket's own
  // executor is the listener's, shared by all connections.)
  Channel(ServerState& server, ConnectionInfo connection, WebSocket socket, asio::any_io_executor strand)
      : server_(server),
        connection_(std::move(connection)),
        socket_(std::move(socket)),
        strand_(strand),
        writer_(strand) {}

  asio::awaitable<void> serve();

  // Seals and sends one envelope; false once the socket has failed.
  asio::awaitable<bool> send(const core::StreamEnvelope& envelope);

  void forget(const std::string& id) { streams_.erase(id); }
  bool has(const std::string& id) const { return streams_.contains(id); }

 private:
  asio::awaitable<std::expected<Agreed, std::string>> handshake();
  asio::awaitable<bool> send_bytes(std::span<const std::uint8_t> bytes);
  asio::awaitable<void> close_with(websocket::close_code code, std::string_view reason);
  asio::awaitable<void> on_envelope(core::StreamEnvelope envelope, int& opens);
  asio::awaitable<void> send_bad_records(const std::string& id);
  asio::awaitable<void> open_stream(core::StreamEnvelope envelope);
  void note(std::string_view what) { server_.log.note(fmt::format("#{} channel {}", connection_.id, what)); }
  void record(std::string_view event, std::string_view detail);

  ServerState& server_;
  ConnectionInfo connection_;
  WebSocket socket_;
  asio::any_io_executor strand_;
  core::AsyncLock writer_;
  std::optional<core::Sealer> sealer_;
  std::optional<core::Opener> opener_;
  std::map<std::string, std::shared_ptr<Inbound>> streams_;
  core::Bytes last_record_;  // kept for replay_on_open only
};

// A stream of the channel as the WebSocket handlers see it.
class StreamPort final : public MessagePort {
 public:
  StreamPort(std::shared_ptr<Channel> channel, std::string id, std::shared_ptr<Inbound> inbound)
      : channel_(std::move(channel)), id_(std::move(id)), inbound_(std::move(inbound)) {}

  asio::awaitable<std::expected<Message, std::string>> receive() override {
    auto message = co_await inbound_->async_receive(asio::use_awaitable);
    if (!message) co_return std::unexpected("closed by the client");
    co_return std::move(*message);
  }

  asio::awaitable<std::expected<void, std::string>> send(Message message) override {
    core::StreamEnvelope frame{.id = id_, .ws = "frame"};
    if (message.text) {
      frame.text = std::move(message.payload);
    } else {
      frame.data = core::base64_encode(bytes_of(message.payload));
    }
    if (!channel_->has(id_)) co_return std::unexpected("closed by the client");
    if (!co_await channel_->send(frame)) co_return std::unexpected("the channel failed");
    co_return std::expected<void, std::string>{};
  }

  void abandon() override { inbound_->close(); }

 private:
  std::shared_ptr<Channel> channel_;
  std::string id_;
  std::shared_ptr<Inbound> inbound_;
};

void Channel::record(std::string_view event, std::string_view detail) {
  server_.log.record(
      {{"kind", "channel"},
       {"connection", connection_.id},
       {"event", event},
       {"detail", detail},
       {"clientFingerprint", connection_.client_fingerprint ? nlohmann::ordered_json(*connection_.client_fingerprint)
                                                            : nlohmann::ordered_json(nullptr)}});
}

asio::awaitable<bool> Channel::send_bytes(std::span<const std::uint8_t> bytes) {
  auto guard = co_await writer_.lock();
  auto [error, written] = co_await socket_.async_write(asio::buffer(bytes.data(), bytes.size()), no_throw);
  co_return !error;
}

asio::awaitable<bool> Channel::send(const core::StreamEnvelope& envelope) {
  std::string plaintext = core::write_envelope(envelope);
  auto guard = co_await writer_.lock();
  auto sealed = sealer_->seal(bytes_of(plaintext));
  if (!sealed) co_return false;
  if (server_.channel.fault == ChannelFault::replay_on_open) last_record_ = *sealed;
  auto [error, written] = co_await socket_.async_write(asio::buffer(*sealed), no_throw);
  co_return !error;
}

// Answers the "open" of stream `id` with records the client must refuse, as the fault says.
asio::awaitable<void> Channel::send_bad_records(const std::string& id) {
  auto seal = [this](const core::StreamEnvelope& envelope) {
    std::string text = core::write_envelope(envelope);
    return sealer_->seal(bytes_of(text)).value_or(core::Bytes{});
  };
  core::StreamEnvelope opened{.id = id, .ws = "opened"};
  core::StreamEnvelope frame{.id = id, .ws = "frame", .text = "out of turn"};
  auto guard = co_await writer_.lock();
  std::vector<core::Bytes> records;
  switch (server_.channel.fault) {
    case ChannelFault::tamper_on_open:
      records.push_back(seal(opened));
      records.back().front() ^= 0x01;
      break;
    case ChannelFault::tag_on_open:
      records.push_back(seal(opened));
      records.back().back() ^= 0x01;
      break;
    case ChannelFault::truncate_on_open:
      records.push_back(seal(opened));
      records.back().pop_back();
      break;
    case ChannelFault::replay_on_open:
      records.push_back(last_record_);
      break;
    case ChannelFault::reorder_on_open: {
      auto first = seal(opened);
      records.push_back(seal(frame));
      records.push_back(std::move(first));
      break;
    }
    case ChannelFault::skip_on_open:
      (void)seal(frame);  // never sent
      records.push_back(seal(opened));
      break;
    default:
      break;
  }
  for (const auto& record : records) {
    auto [error, written] = co_await socket_.async_write(asio::buffer(record), no_throw);
    if (error) co_return;
  }
}

asio::awaitable<void> Channel::close_with(websocket::close_code code, std::string_view reason) {
  auto guard = co_await writer_.lock();
  websocket::close_reason close(code, beast::string_view(reason.data(), reason.size()));
  co_await socket_.async_close(close, no_throw);
}

// The server's half of the handshake: reads the hello, answers Msg2, reads Msg3.
asio::awaitable<std::expected<Agreed, std::string>> Channel::handshake() {
  beast::flat_buffer buffer;
  auto [hello_error, hello_size] = co_await socket_.async_read(buffer, no_throw);
  if (hello_error) co_return std::unexpected(fmt::format("no hello: {}", hello_error.message()));
  if (server_.channel.fault == ChannelFault::close_at_hello) {
    co_await close_with(websocket::close_code::policy_error, "channel refused for this test");
    co_return std::unexpected("closed at the hello, as told");
  }
  if (server_.channel.fault == ChannelFault::end_at_hello) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
    co_return std::unexpected("dropped at the hello, as told");
  }
  auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  buffer.consume(buffer.size());
  if (!hello.is_object() || hello.value("v", 0) != 1 || !hello.contains("ce") || !hello["ce"].is_string()) {
    co_return std::unexpected("the hello is not {\"v\":1,\"ce\":…}");
  }
  auto client_ephemeral = core::base64_decode(hello["ce"].get<std::string>());
  if (!client_ephemeral) co_return std::unexpected(fmt::format("hello: {}", client_ephemeral.error()));

  auto ephemeral = core::EphemeralKey::generate();
  auto shared = ephemeral.shared_secret(*client_ephemeral);
  if (!shared) co_return std::unexpected(fmt::format("client ephemeral: {}", shared.error()));
  core::Bytes server_ephemeral = ephemeral.public_key();
  const auto& cert = server_.channel.cert_der;
  auto transcript = core::transcript_of(*client_ephemeral, server_ephemeral, cert);
  auto signature =
      core::sign_with_identity(server_.channel.key_pem, core::signing_input(core::SERVER_SIGNING_LABEL, transcript));
  if (!signature) co_return std::unexpected(signature.error());
  nlohmann::ordered_json msg2{{"v", 1},
                              {"se", core::base64_encode(server_ephemeral)},
                              {"cert", core::base64_encode(cert)},
                              {"sig", core::base64_encode(*signature)}};
  if (!co_await send_bytes(bytes_of(msg2.dump()))) co_return std::unexpected("Msg2 not sent");

  auto [msg3_error, msg3_size] = co_await socket_.async_read(buffer, no_throw);
  if (msg3_error) co_return std::unexpected(fmt::format("no Msg3: {}", msg3_error.message()));
  auto msg3 = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!msg3.is_object()) co_return std::unexpected("Msg3 is not an object");
  std::optional<std::string> peer;
  if (msg3.contains("cert") || msg3.contains("sig")) {
    auto cert_text = core::base64_decode(msg3.value("cert", ""));
    auto client_signature = core::base64_decode(msg3.value("sig", ""));
    if (!cert_text || !client_signature) co_return std::unexpected("Msg3: bad base64");
    auto client_cert = core::pem_to_der(text_of(*cert_text));
    if (!client_cert) co_return std::unexpected(fmt::format("Msg3 certificate: {}", client_cert.error()));
    auto verified = core::verify_with_cert(*client_cert, core::signing_input(core::CLIENT_SIGNING_LABEL, transcript),
                                           *client_signature);
    if (!verified) co_return std::unexpected(fmt::format("the client's proof: {}", verified.error()));
    peer = core::fingerprint_of(*client_cert);
  }
  co_return Agreed{core::derive_keys(*shared, transcript), std::move(peer)};
}

asio::awaitable<void> Channel::serve() {
  auto agreed = co_await handshake();
  if (!agreed) {
    note(fmt::format("refused: {}", agreed.error()));
    record("refused", agreed.error());
    if (socket_.is_open()) co_await close_with(websocket::close_code::policy_error, agreed.error());
    co_return;
  }
  sealer_.emplace(agreed->keys.server_to_client);
  opener_.emplace(agreed->keys.client_to_server);

  nlohmann::ordered_json ready{{"ready", true}};
  if (server_.channel.fault != ChannelFault::bad_ready) {
    auto binding = agreed->keys.binding.bytes();
    ready["binding"] = core::base64_encode(binding);
  }
  ready["peer"] = agreed->peer ? nlohmann::ordered_json(*agreed->peer) : nlohmann::ordered_json(nullptr);
  ready["setup"] = {{"server_id", server_.fingerprint.substr(0, 16)}, {"mode", "reference"}, {"version", "1"}};
  {
    std::string text = ready.dump();
    auto guard = co_await writer_.lock();
    auto sealed = sealer_->seal(bytes_of(text));
    if (server_.channel.fault == ChannelFault::tampered_ready) sealed->back() ^= 0x01;
    auto [error, written] = co_await socket_.async_write(asio::buffer(*sealed), no_throw);
    if (error) co_return;
  }
  note(fmt::format("opened (client key {})", short_fingerprint(agreed->peer)));
  record("opened", agreed->peer.value_or(""));

  if (server_.channel.fault == ChannelFault::no_pong) {
    // Pings are answered by reads; without reads the client hears nothing back.
    asio::steady_timer silence(strand_, 10min);
    co_await silence.async_wait(no_throw);
    co_return;
  }

  beast::flat_buffer buffer;
  int opens = 0;
  std::string ending;
  for (;;) {
    auto [error, size] = co_await socket_.async_read(buffer, no_throw);
    if (error) {
      ending = error == websocket::error::closed ? "closed by the client" : error.message();
      break;
    }
    auto data = buffer.cdata();
    auto plaintext = opener_->open({static_cast<const std::uint8_t*>(data.data()), data.size()});
    buffer.consume(size);
    if (!plaintext) {
      ending = plaintext.error();
      co_await close_with(websocket::close_code::policy_error, "record failed authentication");
      break;
    }
    auto envelope = core::read_envelope(text_of(*plaintext));
    if (!envelope) continue;
    co_await on_envelope(std::move(*envelope), opens);
    if (!socket_.is_open()) {
      ending = "closed by the server";
      break;
    }
  }
  for (auto& [id, inbound] : streams_) inbound->close();
  streams_.clear();
  note(fmt::format("closed: {}", ending));
  record("closed", ending);
}

asio::awaitable<void> Channel::on_envelope(core::StreamEnvelope envelope, int& opens) {
  if (envelope.ws == "open") {
    bool second = ++opens == 2;
    switch (server_.channel.fault) {
      case ChannelFault::refuse_streams: {
        core::StreamEnvelope refusal{.id = envelope.id, .ws = "error", .reason = "nope", .status = 403};
        co_await send(refusal);
        co_return;
      }
      case ChannelFault::ignore_opens:
        co_return;
      case ChannelFault::close_on_open:
        if (second) {
          co_await close_with(websocket::close_code::going_away, "closing the channel, as told");
          co_return;
        }
        break;
      case ChannelFault::tamper_on_open:
      case ChannelFault::tag_on_open:
      case ChannelFault::truncate_on_open:
      case ChannelFault::replay_on_open:
      case ChannelFault::reorder_on_open:
      case ChannelFault::skip_on_open:
        if (second) {
          co_await send_bad_records(envelope.id);
          co_return;
        }
        break;
      default:
        break;
    }
    co_await open_stream(std::move(envelope));
  } else if (envelope.ws == "frame") {
    auto found = streams_.find(envelope.id);
    if (found == streams_.end()) co_return;
    if (server_.channel.fault == ChannelFault::close_as_told && envelope.text && envelope.text->starts_with("close ")) {
      // "close {code} {reason}": the code as given, whatever it is, and the rest as the reason.
      std::string_view told = std::string_view(*envelope.text).substr(6);
      auto space = told.find(' ');
      std::uint16_t code = 0;
      std::from_chars(told.data(), told.data() + std::min(space, told.size()), code);
      core::StreamEnvelope closing{.id = envelope.id, .ws = "close", .code = code};
      if (space != std::string_view::npos) closing.reason = std::string(told.substr(space + 1));
      found->second->close();
      streams_.erase(found);
      co_await send(closing);
      co_return;
    }
    if (envelope.text) {
      found->second->push(Message{true, std::move(*envelope.text)});
    } else if (envelope.data) {
      auto bytes = core::base64_decode(*envelope.data).value_or(core::Bytes{});
      found->second->push(Message{false, text_of(bytes)});
    }
  } else if (envelope.ws == "close") {
    // The code and reason as the client sent them: the stream's own record only says it ended.
    auto given = [](const auto& value) {
      return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    server_.log.record({{"kind", "stream"},
                        {"connection", connection_.id},
                        {"id", envelope.id},
                        {"event", "close"},
                        {"code", given(envelope.code)},
                        {"reason", given(envelope.reason)}});
    if (auto found = streams_.find(envelope.id); found != streams_.end()) {
      found->second->close();
      streams_.erase(found);
    }
  }
}

asio::awaitable<void> run_stream(std::shared_ptr<Channel> channel, ServerState& server, std::uint64_t connection,
                                 WebSocketOpening opening, std::string id, std::shared_ptr<Inbound> inbound) {
  StreamPort port(channel, id, std::move(inbound));
  co_await run_websocket(server, connection, opening, "channel", port);
  // Ended on this side: the client hears of it.
  if (channel->has(id)) {
    channel->forget(id);
    core::StreamEnvelope closing{.id = id, .ws = "close", .code = 1000};
    co_await channel->send(closing);
  }
}

// Sends the stream 64 KiB text frames until the client closes it (or 64 MiB have gone).
asio::awaitable<void> flood_stream(std::shared_ptr<Channel> channel, std::string id) {
  core::StreamEnvelope frame{.id = id, .ws = "frame", .text = std::string(64 * 1024, 'f')};
  for (std::size_t sent = 0; sent < 64 * 1024 * 1024 && channel->has(id); sent += frame.text->size()) {
    if (!co_await channel->send(frame)) co_return;
  }
}

// Opens a stream onto the server's own WebSocket handlers, behind the login gate.
asio::awaitable<void> Channel::open_stream(core::StreamEnvelope envelope) {
  auto refuse = [&](std::string reason, std::uint16_t status) {
    return core::StreamEnvelope{.id = envelope.id, .ws = "error", .reason = std::move(reason), .status = status};
  };
  std::string path = envelope.path.value_or("");
  std::string bare_path = path.substr(0, path.find('?'));
  std::vector<std::string_view> cookies;
  std::optional<std::string> protocol;
  if (envelope.headers) {
    for (const auto& [name, value] : *envelope.headers) {
      std::string lowered = shell_core::ascii_lower(name);
      if (lowered == "cookie") cookies.push_back(value);
      // The first subprotocol the client offers: the server speaks whichever it is.
      if (lowered == "sec-websocket-protocol") {
        auto first = shell_core::trim_blanks(std::string_view(value).substr(0, value.find(',')));
        if (!first.empty()) protocol = std::string(first);
      }
    }
  }
  if (server_.channel.fault == ChannelFault::bad_protocol) protocol = "chat\x01";
  std::optional<WebSocketKind> kind;
  if (bare_path == "/ws/echo") kind = WebSocketKind::echo;
  if (bare_path == "/console/ws") kind = WebSocketKind::console;
  auto key = server_.sessions.find(session_cookies(cookies));
  if (!key || !kind || streams_.contains(envelope.id)) {
    auto refusal = !key    ? refuse("sign-in required", 401)
                   : !kind ? refuse("no WebSocket at this path", 404)
                           : refuse("stream id in use", 409);
    note(fmt::format("stream {} refused: {}", bare_path, *refusal.reason));
    co_await send(refusal);
    co_return;
  }
  auto inbound = std::make_shared<Inbound>(strand_);
  streams_[envelope.id] = inbound;
  core::StreamEnvelope opened{.id = envelope.id, .ws = "opened", .protocol = std::move(protocol)};
  if (!co_await send(opened)) co_return;

  if (server_.channel.fault == ChannelFault::bad_base64) {
    core::StreamEnvelope first{.id = envelope.id, .ws = "frame", .text = "before"};
    core::StreamEnvelope broken{.id = envelope.id, .ws = "frame", .data = "not base64!"};
    if (co_await send(first)) co_await send(broken);
  }
  if (server_.channel.fault == ChannelFault::flood_streams) {
    asio::co_spawn(strand_, flood_stream(shared_from_this(), envelope.id), asio::detached);
    co_return;
  }
  WebSocketOpening opening{*kind, bare_path, *key};
  asio::co_spawn(strand_,
                 run_stream(shared_from_this(), server_, connection_.id, std::move(opening), envelope.id, inbound),
                 [&server = server_, id = connection_.id](std::exception_ptr escaped) {
                   if (!escaped) return;
                   try {
                     std::rethrow_exception(escaped);
                   } catch (const std::exception& failure) {
                     server.log.note(fmt::format("#{} channel stream failed: {}", id, failure.what()));
                   }
                 });
}

}  // namespace

std::optional<ChannelFault> parse_channel_fault(std::string_view name) {
  for (auto [known, fault] : FAULT_NAMES) {
    if (known == name) return fault;
  }
  return std::nullopt;
}

asio::awaitable<void> serve_channel(ServerState& server, ConnectionInfo connection, ServerStream stream,
                                    Request upgrade) {
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  WebSocket socket(std::move(stream));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = 30s;
  // Without pings of its own, Beast counts the limit from the last message read: the desktop's
  // pings do not count, and a channel that only they keep alive would close after the limit.
  // With them, any frame, a ping or pong included, counts, and only a peer silent for a whole
  // half of the limit after the server's ping is dropped.
  limits.idle_timeout = server.channel.idle_limit;
  limits.keep_alive_pings = true;
  socket.set_option(limits);
  socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "quillmore-manager-server");
  }));
  socket.binary(true);
  socket.auto_fragment(false);
  auto [accept_error] = co_await socket.async_accept(upgrade, no_throw);
  if (accept_error) {
    server.log.note(fmt::format("#{} channel not opened: {}", connection.id, accept_error.message()));
    co_return;
  }
  auto strand = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(server, std::move(connection), std::move(socket), strand);
  co_await channel->serve();
}

}  // namespace quillmore::manager_server
