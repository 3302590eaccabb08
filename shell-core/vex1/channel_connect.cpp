// Opening a channel: the WebSocket over TLS, the handshake, the Ready record, and then the
// reader and keepalive tasks.

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "channel_keepalive.hpp"
#include "channel_reader.hpp"
#include "channel_state.hpp"
#include "channel_writer.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::shell_core {
namespace {

using Failure = ChannelConnectError::Kind;

std::unexpected<ChannelConnectError> failed(Failure kind, std::string message) {
  return std::unexpected(ChannelConnectError{kind, std::move(message)});
}

// Unsent bytes the kernel may hold for the channel's socket before it counts as full. The writer
// decides the order of the streams' records; bytes already in the socket go first whatever comes
// after them, so the socket keeps little more than this: a 64 KiB message is in flight in two
// writes, and a console's keystroke never waits behind megabytes of another page's.
constexpr int NOTSENT_LOW_WATER = 32 * 1024;

void keep_send_queue_short(asio::ip::tcp::socket& socket) {
  int value = NOTSENT_LOW_WATER;
  // A kernel without the option keeps its own bound, the send buffer: slower to turn, no worse.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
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
  keep_send_queue_short(beast::get_lowest_layer(socket).socket());
  std::string peer_fingerprint = finished->session.server_fingerprint();
  auto [sealer, opener] = split(std::move(finished->session));
  auto state = std::make_shared<ChannelState>(strand, std::move(socket), std::move(sealer), timings);
  // Lives in the socket, which lives in the state.
  state->socket.control_callback([raw = state.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) heard_from(*raw);
  });
  co_return Connected{std::move(state), std::move(opener), std::move(peer_fingerprint), std::move(*ready)};
}

// What the channel's tasks run on, one at a time. A loop that only one thread runs (an io_context
// made with a concurrency hint of 1, as the runtime's loops are) has them one at a time already;
// a strand over it would hand every completion through its own queue as well.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  const asio::io_context* loop = nullptr;
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    loop = &plain->context();
  } else if (const auto* tracked =
                 executor.target<decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                                        asio::execution::outstanding_work.tracked))>()) {
    loop = &tracked->context();
  }
  if (loop != nullptr) {
    auto& scheduler = asio::use_service<asio::detail::scheduler>(const_cast<asio::io_context&>(*loop));
    if (scheduler.concurrency_hint() == 1) return executor;
  }
  return asio::make_strand(executor);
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
  asio::any_io_executor strand = serial_executor(executor);
  auto connecting =
      asio::co_spawn(strand,
                     connect_on_strand(strand, std::move(identity), std::move(url), std::move(expected_fingerprint),
                                       std::move(transport_pin), timings),
                     asio::use_awaitable);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto state = connected->state;
  spawn(strand, read_loop(state, std::move(*connected->opener)), LOG_TARGET, "vex1 reader");
  spawn(strand, write_loop(state), LOG_TARGET, "vex1 writer");
  spawn(strand, keepalive(state, timings), LOG_TARGET, "vex1 keepalive");
  co_return ChannelClient(std::move(connected->peer_fingerprint), std::move(connected->ready.binding),
                          std::move(connected->ready.setup), std::make_shared<Inner>(std::move(state)));
}

}  // namespace quillmore::shell_core
