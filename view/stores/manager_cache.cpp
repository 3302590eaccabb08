#include "view/stores/manager_cache.hpp"

#include <fmt/core.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace {

[[noreturn]] void wrong_shape(std::string_view what) { throw std::invalid_argument(std::string(what)); }

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool is_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

std::string required_string(const nlohmann::json& object, std::string_view name, std::string_view key) {
  const auto* value = member(object, name);
  if (value == nullptr) wrong_shape(fmt::format("manager \"{}\": missing member \"{}\"", key, name));
  if (!value->is_string()) wrong_shape(fmt::format("manager \"{}\": \"{}\" must be a string", key, name));
  return value->get<std::string>();
}

KnownManager manager_from_json(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) wrong_shape(fmt::format("manager \"{}\" must be an object", key));
  KnownManager manager;
  manager.address = required_string(value, "address", key);
  manager.hostname = required_string(value, "hostname", key);

  const auto* last_seen = member(value, "lastSeenMs");
  if (last_seen == nullptr) wrong_shape(fmt::format("manager \"{}\": missing member \"lastSeenMs\"", key));
  if (!is_int64(*last_seen)) wrong_shape(fmt::format("manager \"{}\": \"lastSeenMs\" must be an integer", key));
  manager.last_seen_ms = last_seen->get<std::int64_t>();

  if (const auto* failed = member(value, "lastSearchFailedMs"); failed && !failed->is_null()) {
    if (!is_int64(*failed)) {
      wrong_shape(fmt::format("manager \"{}\": \"lastSearchFailedMs\" must be an integer or null", key));
    }
    manager.last_search_failed_ms = failed->get<std::int64_t>();
  }
  if (const auto* fingerprint = member(value, "fingerprint"); fingerprint && !fingerprint->is_null()) {
    if (!fingerprint->is_string()) {
      wrong_shape(fmt::format("manager \"{}\": \"fingerprint\" must be a string or null", key));
    }
    manager.fingerprint = fingerprint->get<std::string>();
  }
  return manager;
}

}  // namespace

std::filesystem::path ManagerCache::path() {
  auto path = store_path("known_managers.json");
  // A folder that cannot be made shows when the store is written.
  (void)platform::create_private_dirs(path.parent_path());
  return path;
}

void from_json(const nlohmann::json& value, ManagerCache& cache) {
  if (!value.is_object()) wrong_shape("the known managers cache must be an object");
  const auto* managers = member(value, "managers");
  if (managers == nullptr) wrong_shape("missing member \"managers\"");
  if (!managers->is_object()) wrong_shape("\"managers\" must be an object");
  ManagerCache loaded;
  for (const auto& [key, manager] : managers->items()) loaded.managers.emplace(key, manager_from_json(manager, key));
  cache = std::move(loaded);
}

namespace manager_cache {

ManagerCache load() { return load_json_or_quarantine<ManagerCache>(ManagerCache::path()); }

}  // namespace manager_cache

}  // namespace quillmore::view
