#pragma once
// The known managers cache: Manager servers seen on the network, kept in
// "known_managers.json" by another component of the product and read once at start-up.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quillmore::view {

struct KnownManager {
  std::string address;  // host:port at which the manager was seen
  std::string hostname;
  std::int64_t last_seen_ms = 0;
  std::optional<std::int64_t> last_search_failed_ms;
  std::optional<std::string> fingerprint;

  bool operator==(const KnownManager&) const = default;
};

struct ManagerCache {
  // By a key that only the writer of the file interprets.
  std::map<std::string, KnownManager> managers;

  // The cache file in the application data directory, which is created when missing.
  static std::filesystem::path path();

  bool operator==(const ManagerCache&) const = default;
};

// Throws on a value of the wrong shape, as load_json_or_quarantine expects.
void from_json(const nlohmann::json& value, ManagerCache& cache);

// The loaded cache, registered with the window shell for the life of the process.
struct ManagerCacheState {
  std::mutex mutex;
  ManagerCache cache;
};

namespace manager_cache {
// Reads the cache file; a missing one gives an empty cache, a damaged one is set aside.
ManagerCache load();
}  // namespace manager_cache

}  // namespace quillmore::view
