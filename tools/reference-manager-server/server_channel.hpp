#pragma once
// One channel as the server holds it, shared by the channel's sources: the endpoint
// (channel_endpoint.cpp), its handshake (channel_handshake.cpp), its streams
// (channel_streams.cpp) and the faults it can be told to make (channel_faults.cpp).
// Heavy (Beast): include from .cpp files only.

#include <fmt/core.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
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

// One channel: its socket, its two record directions and its open streams. Shared by the
// connection's task and the tasks of its streams, all on the connection's strand.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `strand`: the connection's, on which every task of the channel runs. (The socket's own
  // executor is the listener's, shared by all connections.)
  Channel(ServerState& server, ConnectionInfo connection, WebSocket socket, boost::asio::any_io_executor strand)
      : server_(server),
        connection_(std::move(connection)),
        socket_(std::move(socket)),
        strand_(strand),
        writer_(strand) {}

  boost::asio::awaitable<void> serve();

  // Seals and sends one envelope; false once the socket has failed.
  boost::asio::awaitable<bool> send(const shell_core::StreamEnvelope& envelope);

  void forget(const std::string& id) { streams_.erase(id); }
  bool has(const std::string& id) const { return streams_.contains(id); }

 private:
  boost::asio::awaitable<std::expected<Agreed, std::string>> handshake();
  boost::asio::awaitable<bool> send_bytes(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<void> close_with(boost::beast::websocket::close_code code, std::string_view reason);
  boost::asio::awaitable<void> on_envelope(shell_core::StreamEnvelope envelope, int& opens);
  boost::asio::awaitable<void> send_bad_records(const std::string& id);
  boost::asio::awaitable<void> open_stream(shell_core::StreamEnvelope envelope);
  void note(std::string_view what) { server_.log.note(fmt::format("#{} channel {}", connection_.id, what)); }
  void record(std::string_view event, std::string_view detail);

  ServerState& server_;
  ConnectionInfo connection_;
  WebSocket socket_;
  boost::asio::any_io_executor strand_;
  shell_core::AsyncLock writer_;
  std::optional<shell_core::Sealer> sealer_;
  std::optional<shell_core::Opener> opener_;
  std::map<std::string, std::shared_ptr<Inbound>> streams_;
  shell_core::Bytes last_record_;  // kept for replay_on_open only
};

}  // namespace quillmore::manager_server
