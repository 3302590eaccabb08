#include "view/channel_registry.hpp"

#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell-core/base/log.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/http/header_policy.hpp"
#include "view/routing_state.hpp"

namespace quillmore::view {
namespace log = shell_core::log;
namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "quillmore_view::channel_registry";
// The fallback warning of open_channel_websocket is logged under this target, apart from the
// registry's own lines.
constexpr std::string_view HOOK_TARGET = "quillmore_view::server_proxy";
// Route probes running at once; the blocking pool keeps its other threads for other work.
constexpr std::size_t PROBES_AT_ONCE = 2;

}  // namespace

std::shared_ptr<ChannelRegistry> make_channel_registry() { return std::make_shared<ChannelRegistry>(); }

// Callers work on their own copy of the client, so the mutex is not held while a stream is being
// opened.
shell_core::ChannelClient ChannelRegistry::ServerChannel::clone() {
  std::scoped_lock lock(mutex);
  return client;
}

ChannelRegistry::ChannelRegistry(shell_core::ChannelTimings timings)
    : timings_(timings), probes_(shell_core::Runtime::global().executor(), PROBES_AT_ONCE) {}

// The turn lasts as long as the returned guard lives; when PROBES_AT_ONCE guards are out, the next
// caller waits without blocking a thread.
asio::awaitable<shell_core::AsyncLock::Guard> ChannelRegistry::probe_turn() { return probes_.lock(); }

// Only the map's reference goes. A call that still holds the shared pointer can finish with the
// channel.
void ChannelRegistry::forget(const std::string& address) {
  std::scoped_lock lock(channels_mutex_);
  channels_.erase(address);
}

asio::awaitable<std::expected<std::shared_ptr<ChannelRegistry::ServerChannel>, ChannelRegistry::NoChannel>>
ChannelRegistry::channel_for(std::optional<shell_core::ChannelIdentity> identity, std::string address,
                             std::string fingerprint, bool transport_pinned) {
  {
    std::scoped_lock lock(transport_only_mutex_);
    if (transport_only_.contains(address)) co_return std::unexpected(NoChannel::transport_only);
  }
  std::shared_ptr<ServerChannel> cached;
  {
    std::scoped_lock lock(channels_mutex_);
    if (auto found = channels_.find(address); found != channels_.end()) cached = found->second;
  }
  if (cached) {
    auto dead = cached->clone().dead_reason();
    if (!dead) co_return cached;
    log::warn(TARGET, "vex1: cached channel to {} is dead ({}) — reopening", address, *dead);
  }

  auto executor = co_await asio::this_coro::executor;
  std::string url = fmt::format("wss://{}/vex1", address);
  std::optional<std::string> pin;
  if (transport_pinned) pin = fingerprint;
  auto connecting = shell_core::ChannelClient::connect_with_transport_pin(executor, std::move(identity), std::move(url),
                                                                          fingerprint, pin, timings_);
  auto connected = co_await std::move(connecting);
  if (connected) {
    auto channel = std::make_shared<ServerChannel>(std::move(*connected));
    {
      std::scoped_lock lock(channels_mutex_);
      channels_[address] = channel;
    }
    {
      std::scoped_lock lock(opened_mutex_);
      opened_.insert(fingerprint);
    }
    log::info(TARGET, "vex1: end-to-end channel open to {}", address);
    co_return channel;
  }
  using Failure = shell_core::ChannelConnectError::Kind;
  const auto& failure = connected.error();
  if (failure.kind == Failure::wrong_key || failure.kind == Failure::wrong_certificate) {
    log::error(TARGET, "vex1: {} presented the WRONG identity key — refusing: {}", address, failure.message);
    if (failure.kind == Failure::wrong_key) co_return std::unexpected(NoChannel::wrong_key);
    co_return std::unexpected(failure.through_proxy ? NoChannel::proxy_certificate : NoChannel::wrong_certificate);
  }
  // Through a front the 404 may be the front's own: only a pinned transport's is the server's.
  if (failure.kind == Failure::http_status && failure.status == 404 && transport_pinned) {
    log::info(TARGET, "vex1: {} has no end-to-end channel ({}) — staying transport-bound", address, failure.message);
    std::scoped_lock lock(transport_only_mutex_);
    transport_only_.insert(address);
    co_return std::unexpected(NoChannel::transport_only);
  }
  log::warn(TARGET, "vex1: {} channel not available right now ({}) — will retry", address, failure.message);
  co_return std::unexpected(NoChannel::unavailable);
}

bool ChannelRegistry::has_opened(const std::string& fingerprint) {
  std::scoped_lock lock(opened_mutex_);
  return opened_.contains(fingerprint);
}

asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, ChannelRegistry::NoStream>>
ChannelRegistry::websocket(std::string address, std::string fingerprint, bool transport_pinned, std::string path,
                           std::map<std::string, std::string> headers) {
  // Behind a front the transport ends there: a server known to have a channel gets its
  // WebSockets through one, or not at all. An address taken for direct that shows another
  // certificate than the server's own is a front after all (one the route probe did not see):
  // the transport route, pinned to the hand-off's certificate, would end there too.
  auto no_stream = [&](std::string reason, std::optional<NoChannel> why = std::nullopt) {
    bool through_proxy = why == NoChannel::proxy_certificate;
    bool another_certificate = why == NoChannel::wrong_certificate || through_proxy;
    bool refuse =
        another_certificate || (!transport_pinned && (why == NoChannel::wrong_key || has_opened(fingerprint)));
    return std::unexpected(NoStream{{std::move(reason), refuse}, another_certificate, through_proxy});
  };
  auto finding = channel_for(std::nullopt, address, fingerprint, transport_pinned);
  auto channel = co_await std::move(finding);
  if (!channel) co_return no_stream("no end-to-end channel to this server", channel.error());

  // The client is named: the stream's opening runs on it across awaits.
  auto client = (*channel)->clone();
  auto opening = client.open_websocket(path, headers);
  auto opened = co_await std::move(opening);
  if (opened) co_return std::make_shared<shell_core::ChannelWebSocket>(std::move(*opened));
  if (!opened.error().channel_failed) {
    co_return no_stream(fmt::format("vex1 stream to {} refused: {}", address, opened.error().message));
  }

  std::string first_failure = opened.error().message;
  forget(address);
  log::warn(TARGET, "vex1: channel to {} died mid-open ({}) — reopening once", address, first_failure);
  auto reopening = channel_for(std::nullopt, address, fingerprint, transport_pinned);
  auto reopened = co_await std::move(reopening);
  if (!reopened) {
    co_return no_stream(fmt::format("vex1 channel to {} failed and did not reopen: {}", address, first_failure),
                        reopened.error());
  }
  auto second_client = (*reopened)->clone();
  auto again = second_client.open_websocket(std::move(path), std::move(headers));
  auto second = co_await std::move(again);
  if (second) co_return std::make_shared<shell_core::ChannelWebSocket>(std::move(*second));
  if (!second.error().channel_failed) {
    co_return no_stream(fmt::format("vex1 stream to {} refused: {}", address, second.error().message));
  }
  forget(address);
  co_return no_stream(fmt::format("vex1 channel to {} failed twice: {}", address, second.error().message));
}

asio::awaitable<std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream>>
open_channel_websocket(AppState& state, std::string address, std::string path, shell_core::HeaderList headers) {
  // A stream's headers hold one value per name: repeated names joined as the header table says.
  std::map<std::string, std::string> table = shell_core::one_value_per_name(headers);

  // The route may need a certificate probe, which blocks: on the blocking pool, a few at a time.
  std::optional<ChannelTarget> target;
  {
    auto turn = co_await state.channels->probe_turn();
    auto decide = [&state, address] { return channel_target(state.trust_store_mutex, state.trust_store, address); };
    auto deciding = shell_core::run_blocking(shell_core::Runtime::global().blocking(), std::move(decide));
    target = co_await std::move(deciding);
  }
  std::expected<std::shared_ptr<shell_core::ChannelWebSocket>, shell_core::NoChannelStream> stream =
      std::unexpected(shell_core::NoChannelStream{"server is not trusted"});
  if (target) {
    auto opening = state.channels->websocket(address, target->fingerprint, target->transport_pinned, path, table);
    auto opened = co_await std::move(opening);
    if (!opened && opened.error().another_certificate) {
      // The probe did not see the front (it failed, or the address was the server's last one):
      // the route is taken as fronted from now on, and this WebSocket tries the channel so.
      // Through the system's proxy the certificate may be the proxy's: this WebSocket tries the
      // channel so, but nothing is marked.
      if (!opened.error().through_proxy) mark_fronted(state.trust_store_mutex, state.trust_store, address);
      auto again = state.channels->websocket(address, target->fingerprint, false, std::move(path), std::move(table));
      opened = co_await std::move(again);
    }
    if (opened) {
      stream = std::move(*opened);
    } else {
      stream = std::unexpected(std::move(opened.error().hook));
    }
  }
  if (!stream && stream.error().refuse) {
    log::warn(HOOK_TARGET,
              "ws: no channel stream to {} ({}) — refusing the WebSocket: behind a TLS front it goes end to end or not "
              "at all",
              address, stream.error().reason);
  } else if (!stream) {
    log::warn(HOOK_TARGET, "ws: no channel stream to {} ({}) — the proxy falls back to transport", address,
              stream.error().reason);
  }
  co_return stream;
}

}  // namespace quillmore::view
