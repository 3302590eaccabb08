#pragma once
// The end-to-end channels of the web view's WebSockets: at most one cached channel per server
// address, reopened when it has died, skipped for a server that has no channel endpoint,
// refused (and logged loudly) for one that shows the wrong identity key. A WebSocket that gets
// no stream here goes over the proxy's own TLS connection instead.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell-core/async_queue.hpp"
#include "shell-core/channel_client.hpp"
#include "shell-core/http_client.hpp"

namespace quillmore::view {

struct AppState;

class ChannelRegistry {
 public:
  // One channel client, shared by the table and whoever is opening a stream on it.
  struct ServerChannel {
    explicit ServerChannel(shell_core::ChannelClient client_) : client(std::move(client_)) {}
    shell_core::ChannelClient clone();

    std::mutex mutex;
    shell_core::ChannelClient client;
  };

  explicit ChannelRegistry(shell_core::ChannelTimings timings = {});

  // The live channel to `address`, opened when there is none (or only a dead one); none for a
  // server without a channel endpoint, one showing the wrong identity key, or one that cannot
  // be reached right now. No lock is held while connecting.
  boost::asio::awaitable<std::shared_ptr<ServerChannel>> channel_for(
      std::optional<shell_core::ChannelIdentity> identity, std::string address, std::string fingerprint,
      bool transport_pinned);

  // A stream to `path` on the server at `address`; a channel that fails while the stream opens
  // is reopened once.
  boost::asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, std::string>> websocket(
      std::string address, std::string fingerprint, bool transport_pinned, std::string path,
      std::map<std::string, std::string> headers);

  // Takes a turn among the route probes, which block a thread of the blocking pool for up to
  // ten seconds or more each: a few at a time.
  boost::asio::awaitable<shell_core::AsyncLock::Guard> probe_turn();

 private:
  void forget(const std::string& address);

  shell_core::ChannelTimings timings_;
  std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<ServerChannel>, std::less<>> channels_;
  std::mutex transport_only_mutex_;
  std::set<std::string, std::less<>> transport_only_;
  shell_core::AsyncLock probes_;
};

// The proxy's channel hook for the server at `address`: the stream, or why there is none (the
// proxy then takes its own TLS connection).
boost::asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, std::string>>
open_channel_websocket(AppState& state, std::string address, std::string path, shell_core::HeaderList headers);

}  // namespace quillmore::view
