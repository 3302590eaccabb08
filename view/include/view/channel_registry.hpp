#pragma once
// The end-to-end channels of the web view's WebSockets: at most one cached channel per server
// address, reopened when it has died, skipped for a server that has no channel endpoint,
// refused (and logged loudly) for one that shows the wrong identity key. A WebSocket that gets
// no stream here goes over the proxy's own TLS connection instead, unless the route is fronted
// and that connection would end at the front: then the WebSocket is refused (see `websocket`).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell-core/base/async_queue.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "shell-core/vex1/channel_client.hpp"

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

  // Why `channel_for` has no channel.
  enum class NoChannel {
    transport_only,     // the server said it has no channel endpoint (on a direct route), earlier or now
    wrong_key,          // the server, or whoever stands at the address, showed another identity key
    wrong_certificate,  // the address showed another certificate than the pinned transport's
    proxy_certificate,  // the same, met through the system's proxy (which may have put it there)
    unavailable,        // anything else; the next call tries again
  };

  // The live channel to `address`, opened when there is none (or only a dead one); none for a
  // server without a channel endpoint, one showing the wrong identity key, or one that cannot
  // be reached right now. A 404 counts as "no channel endpoint" on a direct route only: a front
  // may answer it for a server that has one. No lock is held while connecting.
  boost::asio::awaitable<std::expected<std::shared_ptr<ServerChannel>, NoChannel>> channel_for(
      std::optional<shell_core::ChannelIdentity> identity, std::string address, std::string fingerprint,
      bool transport_pinned);

  // A stream to `path` on the server at `address`; a channel that fails while the stream opens
  // is reopened once. Without a stream, the WebSocket falls back to the transport route, but
  // never on a fronted route (`transport_pinned` false) once the server has shown the wrong key
  // there, or once a channel to the server (its fingerprint) has opened in this run: there the
  // transport ends at the front, which is what the channel keeps the messages from.
  // Why `websocket` gives no stream: what the proxy is told, and whether the address, taken for
  // direct, showed another certificate than the server's own (a front after all, or, when the
  // channel went through the system's proxy, maybe that proxy's own certificate).
  struct NoStream {
    shell_core::NoChannelStream hook;
    bool another_certificate = false;
    bool through_proxy = false;
  };

  boost::asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, NoStream>> websocket(
      std::string address, std::string fingerprint, bool transport_pinned, std::string path,
      std::map<std::string, std::string> headers);

  // Takes a turn among the route probes, which block a thread of the blocking pool for up to
  // ten seconds or more each: a few at a time.
  boost::asio::awaitable<shell_core::AsyncLock::Guard> probe_turn();

 private:
  void forget(const std::string& address);
  bool has_opened(const std::string& fingerprint);

  shell_core::ChannelTimings timings_;
  std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<ServerChannel>, std::less<>> channels_;
  std::mutex transport_only_mutex_;
  std::set<std::string, std::less<>> transport_only_;
  // Fingerprints of the servers to which a channel has opened in this run.
  std::mutex opened_mutex_;
  std::set<std::string, std::less<>> opened_;
  shell_core::AsyncLock probes_;
};

// The proxy's channel hook for the server at `address`: the stream, or why there is none (the
// proxy then takes its own TLS connection, or answers 502 when the refusal says so).
boost::asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream>>
open_channel_websocket(AppState& state, std::string address, std::string path, shell_core::HeaderList headers);

}  // namespace quillmore::view
