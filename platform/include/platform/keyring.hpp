#pragma once
// The desktop secret store (Secret Service through libsecret): password items of the default
// collection, each named by a service and an account, as a keychain names them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::platform::keyring {

// Reaches the secret service and opens a session with it; fails when none answers.
std::expected<void, std::string> connect();

// The password of the item (service, account); none when there is no such item.
std::expected<std::optional<std::string>, std::string> lookup_password(std::string_view service,
                                                                       std::string_view account);

// Creates the item (service, account) or replaces its password; `label` is what a keyring
// manager shows for it.
std::expected<void, std::string> store_password(std::string_view service, std::string_view account,
                                                std::string_view label, std::string_view password);

// Removes the item (service, account); the answer says whether there was one.
std::expected<bool, std::string> clear_password(std::string_view service, std::string_view account);

}  // namespace quillmore::platform::keyring
