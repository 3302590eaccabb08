#pragma once
// The trusted servers this device has paired with (read once from "trusted_servers.json",
// which another component of the product maintains) and their session cookies, kept in the
// desktop's secret store.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::view {

struct TrustedServer {
  std::string server_id;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::string fingerprint;
  std::string last_address;  // host:port at which the server was last reached directly
  std::optional<std::string> public_url;
  std::vector<std::string> fronted_addresses;

  bool operator==(const TrustedServer&) const = default;
};

struct TrustStore {
  std::map<std::string, TrustedServer> servers;  // by server id
};

// Throws on a value of the wrong shape, as load_json_or_quarantine expects.
void from_json(const nlohmann::json& value, TrustStore& store);

namespace trust_store {
// Reads the store file (a damaged one is set aside) and indexes its addresses.
TrustStore load();
}  // namespace trust_store

// Replaces the process-wide address index (ADDRESS_IDS) with the addresses of `store`.
void index_addresses(const TrustStore& store);
// "host:port" of a URL, the scheme's default port when none is given; none otherwise.
std::optional<std::string> address_from_url(std::string_view url);
// The server last reached at `address`, or published under it; none otherwise.
const TrustedServer* server_for_address(const TrustStore& store, std::string_view address);
TrustedServer* server_for_address(TrustStore& store, std::string_view address);
void set_fronted(TrustStore& store, std::string_view server_id, std::string_view address, bool fronted);

// The secret store account of an address: its server's id when the index knows it.
std::string session_account(std::string_view address);
std::optional<std::string> load_session_cookie(std::string_view address);
std::expected<void, std::string> save_session_cookie(std::string_view address, std::string_view cookie);
void delete_session_cookie(std::string_view address);

}  // namespace quillmore::view
