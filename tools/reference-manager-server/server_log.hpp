#pragma once
// What the server tells: log lines for people (standard error and every open console) and,
// when QUILLMORE_SERVER_RECORD names a file, JSON lines for tests. Neither ever carries a
// cookie value, a challenge or a key: those go only to the secrets file that
// QUILLMORE_SERVER_SECRETS may name, for tests that look for them where they must not be.
// Safe to use from any thread.

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::manager_server {

// The time now in UTC, to the millisecond: "2026-03-01T12:00:00.000Z".
std::string utc_now_text();

// A fingerprint as log lines show it: its first 12 characters and "…"; "none" for none.
std::string short_fingerprint(const std::optional<std::string>& fingerprint);

class ServerLog {
 public:
  // Takes one line: must not block, for it is called with the log's lock held.
  using Listener = std::function<void(const std::string&)>;

  // Keeps a listener for as long as it lives.
  class Subscription {
   public:
    Subscription(ServerLog& log, std::uint64_t id) : log_(log), id_(id) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    ServerLog& log_;
    std::uint64_t id_;
  };

  // Records into the file at `record_path`, and secrets into the one at `secrets_path`, when
  // given (appending).
  explicit ServerLog(std::optional<std::string> record_path, std::optional<std::string> secrets_path = {});

  // One line, stamped with the time, to standard error and every listener.
  void note(std::string_view line);
  // One JSON line in the record file, stamped with "atMs"; nothing without a file.
  void record(nlohmann::ordered_json entry);
  // One JSON line in the secrets file, stamped likewise; nothing without a file.
  void record_secret(nlohmann::ordered_json entry);

  std::unique_ptr<Subscription> subscribe(Listener listener);

  // The completion of a task of the server's: an exception that escaped it is noted as
  // "{what}: {reason}".
  auto noting_failure(std::string what) {
    return [this, what = std::move(what)](const std::exception_ptr& escaped) {
      if (!escaped) return;
      try {
        std::rethrow_exception(escaped);
      } catch (const std::exception& failure) {
        note(what + ": " + failure.what());
      }
    };
  }

 private:
  std::mutex mutex_;
  std::optional<std::ofstream> record_;
  std::optional<std::ofstream> secrets_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 0;
};

}  // namespace quillmore::manager_server
