/*
 * Stamps each line or JSON entry with the current time and passes it on under one mutex. Notes go
 * to standard error and to the subscribed listeners, while entries are appended to their file or
 * dropped when it is not usable. A subscription removes its listener under that same mutex, so
 * after its destructor returns the listener is not called again. The log must outlive its
 * subscriptions.
 */
#include "server_log.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillmore::manager_server {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string utc_now_text() {
  std::int64_t ms = now_ms();
  // Seconds and milliseconds are split by hand: 1007 ms gives second 1 and ".007".
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)), ms % 1000);
}

std::string short_fingerprint(const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return "none";
  return fingerprint->substr(0, 12) + "…";
}

ServerLog::Subscription::~Subscription() {
  std::lock_guard lock(log_.mutex_);
  log_.listeners_.erase(id_);
}

ServerLog::ServerLog(std::optional<std::string> record_path, std::optional<std::string> secrets_path) {
  if (record_path) {
    record_.emplace(*record_path, std::ios::app);
    if (!*record_) std::fprintf(stderr, "cannot open the record file %s: recording nothing\n", record_path->c_str());
  }
  if (secrets_path) {
    secrets_.emplace(*secrets_path, std::ios::app);
    if (!*secrets_) std::fprintf(stderr, "cannot open the secrets file %s: keeping nothing\n", secrets_path->c_str());
  }
}

void ServerLog::note(std::string_view line) {
  std::string stamped = fmt::format("{} {}", utc_now_text(), line);
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", stamped.c_str());
  std::fflush(stderr);
  // The mutex is not recursive, so a listener that calls note or destroys a subscription of this
  // log would deadlock.
  for (const auto& [id, listener] : listeners_) listener(stamped);
}

void ServerLog::record(nlohmann::ordered_json entry) {
  entry["atMs"] = now_ms();
  // An indent of -1 keeps the entry on one line, and `replace` turns invalid UTF-8 into U+FFFD
  // where dump would otherwise throw.
  std::string line = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (!record_ || !*record_) return;
  *record_ << line;
  record_->flush();
}

void ServerLog::record_secret(nlohmann::ordered_json entry) {
  entry["atMs"] = now_ms();
  std::string line = entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (!secrets_ || !*secrets_) return;
  *secrets_ << line;
  secrets_->flush();
}

std::unique_ptr<ServerLog::Subscription> ServerLog::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return std::make_unique<Subscription>(*this, id);
}

}  // namespace quillmore::manager_server
