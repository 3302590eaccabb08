// The trust store and the known managers cache as the loaders read them: from a file another
// component wrote. No text crashes a loader; a file that does not load gives the empty store
// and is set aside, and what loads is indexed and looked up as the proxies do.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "view/stores/manager_cache.hpp"
#include "view/stores/store_io.hpp"
#include "view/stores/trust_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmore::view;

// One folder for the whole run, removed when the process ends.
struct StoreFolder {
  StoreFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmore-store-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~StoreFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& folder() {
  static StoreFolder folder;
  return folder.path;
}

// The file holding `text`, and whether it was set aside after loading.
template <typename T>
std::pair<T, bool> load_from(std::string_view name, std::string_view text) {
  fs::path path = folder() / name;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  T loaded = load_json_or_quarantine<T>(path);
  std::error_code ignored;
  bool quarantined = fs::exists(quarantine_path(path), ignored);
  fs::remove(path, ignored);
  fs::remove(quarantine_path(path), ignored);
  return {std::move(loaded), quarantined};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [store, store_set_aside] = load_from<TrustStore>("trusted_servers.json", text);
  if (store_set_aside && !store.servers.empty()) std::abort();
  index_addresses(store);
  for (const auto& [id, server] : store.servers) {
    if (server_for_address(store, server.last_address) == nullptr) std::abort();
    (void)session_account(server.last_address);
    if (server.public_url) {
      if (auto address = address_from_url(*server.public_url)) (void)server_for_address(store, *address);
    }
    for (const auto& fronted : server.fronted_addresses) (void)address_from_url(fronted);
  }
  (void)address_from_url(text);

  auto [cache, cache_set_aside] = load_from<ManagerCache>("known_managers.json", text);
  if (cache_set_aside && !cache.managers.empty()) std::abort();
  return 0;
}
