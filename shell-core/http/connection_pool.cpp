#include "connection_pool.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "shell-core/base/close_on_exec.hpp"
#include "shell-core/base/resolve.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

const asio::execution_context& loop_of(Connection& connection) {
  return asio::query(connection.tcp().get_executor(), asio::execution::context);
}

}  // namespace

std::unique_ptr<Connection> HttpClient::Shared::take(const asio::execution_context& loop, const std::string& key) {
  std::vector<std::unique_ptr<Connection>> expired;  // closed once the lock is released
  std::unique_ptr<Connection> found;
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex);
    auto on_loop = idle.find(&loop);
    if (on_loop == idle.end()) return nullptr;
    auto it = on_loop->second.find(key);
    if (it == on_loop->second.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty() && !found) {
      auto connection = std::move(list.back());
      list.pop_back();
      if (now - connection->idle_since < options.idle_timeout) {
        found = std::move(connection);
      } else {
        expired.push_back(std::move(connection));
      }
    }
  }
  return found;
}

void HttpClient::Shared::give_back(const std::shared_ptr<Shared>& self, std::unique_ptr<Connection> connection) {
  if (self->options.idle_timeout <= Clock::duration::zero()) return;
  connection->tcp().expires_never();
  connection->idle_since = Clock::now();
  bool arm = false;
  {
    const auto* loop = &loop_of(*connection);
    std::lock_guard lock(self->mutex);
    const std::string& key = connection->pool_key;
    self->idle[loop][key].push_back(std::move(connection));
    arm = !std::exchange(self->sweeping, true);
  }
  if (arm) arm_sweep(self, self->options.idle_timeout);
}

void HttpClient::Shared::arm_sweep(const std::shared_ptr<Shared>& self, Clock::duration after) {
  self->sweep_timer.expires_after(after);
  self->sweep_timer.async_wait([weak = std::weak_ptr<Shared>(self)](error_code error) {
    if (error) return;
    if (auto alive = weak.lock()) sweep(alive);
  });
}

// The sweep closes connections of every loop on the timer's: none of them has an operation
// pending while it is idle, and a socket may be closed from any thread.
void HttpClient::Shared::sweep(const std::shared_ptr<Shared>& self) {
  std::vector<std::unique_ptr<Connection>> expired;
  std::optional<Clock::duration> next;
  {
    std::lock_guard lock(self->mutex);
    auto now = Clock::now();
    for (auto& [loop, on_loop] : self->idle) {
      for (auto& [key, list] : on_loop) {
        // Oldest first: connections are appended as they come back.
        auto kept = std::find_if(list.begin(), list.end(), [&](const auto& connection) {
          return now - connection->idle_since < self->options.idle_timeout;
        });
        std::move(list.begin(), kept, std::back_inserter(expired));
        list.erase(list.begin(), kept);
        if (!list.empty()) {
          auto wait = list.front()->idle_since + self->options.idle_timeout - now;
          next = next ? std::min(*next, wait) : wait;
        }
      }
    }
    self->sweeping = next.has_value();
  }
  if (next) arm_sweep(self, *next);
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(HttpClient::Shared& shared,
                                                                               const Target& target,
                                                                               Clock::time_point deadline,
                                                                               std::string_view url) {
  auto connect_error = [&](std::string_view detail) {
    bool timed_out = Clock::now() >= deadline;
    return send_error(url, fmt::format("connect: {}", timed_out ? "operation timed out" : detail), true, timed_out);
  };
  if (Clock::now() >= deadline) co_return std::unexpected(connect_error(""));
  // A remote server (every one is TLS) is reached as the system's proxy settings say; plain
  // HTTP is the companion's, on loopback, and goes straight to it.
  if (target.https) {
    // Without a limit on the exchange, connecting still ends when the system gives up.
    auto limit = deadline == NO_DEADLINE ? Clock::duration(std::chrono::hours(24)) : deadline - Clock::now();
    auto stream = co_await connect_tls(target.host, target.port, shared.tls(), limit);
    if (!stream) co_return std::unexpected(connect_error(stream.error().message));
    error_code ignored;
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::make_unique<Connection>(std::move(*stream), target.pool_key);
  }
  auto executor = co_await asio::this_coro::executor;
  auto resolving = resolve(target.host, target.port);
  auto [resolve_error, endpoints] = co_await std::move(resolving);
  if (resolve_error) {
    co_return std::unexpected(connect_error(fmt::format("resolve {}: {}", target.host, resolve_error.message())));
  }
  beast::tcp_stream stream(executor);
  expire_at(stream, deadline);
  auto [error, endpoint] = co_await stream.async_connect(endpoints, no_throw);
  if (error) co_return std::unexpected(connect_error(error.message()));
  keep_from_children(stream.socket().native_handle());
  error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::make_unique<Connection>(std::move(stream), target.pool_key);
}

}  // namespace quillmore::shell_core
