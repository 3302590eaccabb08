#include "view/stores/trust_store.hpp"

#include <fmt/core.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/text.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace keyring = platform::keyring;

namespace {

constexpr std::string_view KEYRING_SERVICE = "app.quillmore.client";
constexpr std::string_view TARGET = "quillmore_view::trust_store";

// Address → server id, for every trusted server's last address and public URL address.
struct AddressIndex {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> ids;
};
// Never destroyed: proxy connections may still look an account up while the process exits.
AddressIndex& ADDRESS_IDS = *new AddressIndex;

// A keyring that cannot be read (none on the session bus, or one that refuses) is said once:
// every stored session is looked up through it, on start-up and for each page WebSocket.
void report_unreadable_keyring(const std::string& error) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  shell_core::log::warn(
      TARGET, "keyring unavailable: {} — stored sessions cannot be read, so servers ask for a new sign-in", error);
}

[[noreturn]] void wrong_shape(std::string_view what) { throw std::invalid_argument(std::string(what)); }

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string required_string(const nlohmann::json& object, std::string_view name, std::string_view server) {
  const auto* value = member(object, name);
  if (value == nullptr) wrong_shape(fmt::format("server \"{}\": missing member \"{}\"", server, name));
  if (!value->is_string()) wrong_shape(fmt::format("server \"{}\": \"{}\" must be a string", server, name));
  return value->get<std::string>();
}

std::optional<std::string> optional_string(const nlohmann::json& object, std::string_view name,
                                           std::string_view server) {
  const auto* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_shape(fmt::format("server \"{}\": \"{}\" must be a string or null", server, name));
  return value->get<std::string>();
}

TrustedServer server_from_json(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) wrong_shape(fmt::format("server \"{}\" must be an object", key));
  TrustedServer server;
  server.server_id = required_string(value, "server_id", key);
  server.name = optional_string(value, "name", key);
  server.label = optional_string(value, "label", key);
  server.fingerprint = required_string(value, "fingerprint", key);
  server.last_address = required_string(value, "last_address", key);
  server.public_url = optional_string(value, "public_url", key);
  if (const auto* fronted = member(value, "fronted_addresses")) {
    if (!fronted->is_array()) wrong_shape(fmt::format("server \"{}\": \"fronted_addresses\" must be an array", key));
    for (const auto& address : *fronted) {
      if (!address.is_string()) {
        wrong_shape(fmt::format("server \"{}\": \"fronted_addresses\" must hold strings", key));
      }
      server.fronted_addresses.push_back(address.get<std::string>());
    }
  }
  return server;
}

bool url_yields(const std::optional<std::string>& url, std::string_view address) {
  if (!url) return false;
  auto yielded = address_from_url(*url);
  return yielded && *yielded == address;
}

std::string account_label(std::string_view account) { return fmt::format("Quillmore session for {}", account); }

}  // namespace

void from_json(const nlohmann::json& value, TrustStore& store) {
  if (!value.is_object()) wrong_shape("the trust store must be an object");
  const auto* servers = member(value, "servers");
  if (servers == nullptr) wrong_shape("missing member \"servers\"");
  if (!servers->is_object()) wrong_shape("\"servers\" must be an object");
  TrustStore loaded;
  for (const auto& [key, server] : servers->items()) loaded.servers.emplace(key, server_from_json(server, key));
  store = std::move(loaded);
}

namespace trust_store {

TrustStore load() {
  auto path = store_path("trusted_servers.json");
  // A folder that cannot be made shows when the store is written.
  (void)platform::create_private_dirs(path.parent_path());
  auto store = load_json_or_quarantine<TrustStore>(path);
  index_addresses(store);
  return store;
}

}  // namespace trust_store

void index_addresses(const TrustStore& store) {
  std::map<std::string, std::string, std::less<>> ids;
  for (const auto& [id, server] : store.servers) {
    ids.insert_or_assign(server.last_address, server.server_id);
    if (server.public_url) {
      if (auto address = address_from_url(*server.public_url))
        ids.insert_or_assign(std::move(*address), server.server_id);
    }
  }
  std::lock_guard lock(ADDRESS_IDS.mutex);
  ADDRESS_IDS.ids = std::move(ids);
}

std::optional<std::string> address_from_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_type() == boost::urls::host_type::none) return std::nullopt;
  const auto& view = *parsed;

  std::uint16_t port = 0;
  bool special = true;
  switch (view.scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::ws:
      port = 80;
      break;
    case boost::urls::scheme::https:
    case boost::urls::scheme::wss:
      port = 443;
      break;
    case boost::urls::scheme::ftp:
      port = 21;
      break;
    default:
      special = false;
  }
  if (view.has_port() && !view.port().empty()) {
    std::uint32_t number = 0;
    for (char digit : view.port()) {
      number = number * 10 + static_cast<std::uint32_t>(digit - '0');
      if (number > 65535) return std::nullopt;
    }
    port = static_cast<std::uint16_t>(number);
  } else if (!special) {
    return std::nullopt;
  }

  std::string host(view.encoded_host());
  if (host.empty()) return std::nullopt;
  // Host names of the web's own schemes are case-insensitive and read in lower case.
  if (special) host = shell_core::ascii_lower(host);
  return fmt::format("{}:{}", host, port);
}

const TrustedServer* server_for_address(const TrustStore& store, std::string_view address) {
  for (const auto& [id, server] : store.servers) {
    if (server.last_address == address || url_yields(server.public_url, address)) return &server;
  }
  return nullptr;
}

TrustedServer* server_for_address(TrustStore& store, std::string_view address) {
  return const_cast<TrustedServer*>(server_for_address(std::as_const(store), address));
}

void set_fronted(TrustStore& store, std::string_view server_id, std::string_view address, bool fronted) {
  auto found = store.servers.find(std::string(server_id));
  if (found == store.servers.end()) return;
  auto& addresses = found->second.fronted_addresses;
  std::erase(addresses, address);
  if (fronted) addresses.emplace_back(address);
}

std::string session_account(std::string_view address) {
  std::lock_guard lock(ADDRESS_IDS.mutex);
  auto found = ADDRESS_IDS.ids.find(address);
  return found == ADDRESS_IDS.ids.end() ? std::string(address) : found->second;
}

std::optional<std::string> load_session_cookie(std::string_view address) {
  auto account = session_account(address);
  auto cookie = keyring::lookup_password(KEYRING_SERVICE, account);
  if (!cookie) {
    report_unreadable_keyring(cookie.error());
    return std::nullopt;
  }
  if (*cookie) return std::move(*cookie);
  if (account == address) return std::nullopt;

  // Cookies were once kept under the plain address; move such an item to the server id.
  auto old = keyring::lookup_password(KEYRING_SERVICE, address);
  if (!old) report_unreadable_keyring(old.error());
  if (!old || !*old) return std::nullopt;
  // The old item goes only once the new one holds the cookie: a failed save must not lose it.
  if (save_session_cookie(address, **old)) (void)keyring::clear_password(KEYRING_SERVICE, address);
  return std::move(*old);
}

std::expected<void, std::string> save_session_cookie(std::string_view address, std::string_view cookie) {
  auto account = session_account(address);
  if (auto connected = keyring::connect(); !connected) {
    return std::unexpected(fmt::format("Keyring error: {}", connected.error()));
  }
  if (auto stored = keyring::store_password(KEYRING_SERVICE, account, account_label(account), cookie); !stored) {
    return std::unexpected(fmt::format("Failed to save session: {}", stored.error()));
  }
  return {};
}

void delete_session_cookie(std::string_view address) {
  (void)keyring::clear_password(KEYRING_SERVICE, session_account(address));
  (void)keyring::clear_password(KEYRING_SERVICE, address);
}

}  // namespace quillmore::view
