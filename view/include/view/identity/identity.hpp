#pragma once
// The machine identity: the key pair and certificate by which this device proves itself to
// remote Manager servers. Two PEM files in the instances root, shared with the product's
// other components; whoever finds both missing first mints them, under a lock file.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace quillmore::view {

struct Identity {
  std::string cert_pem;     // the certificate file's text as read or written
  std::string key_pem;      // the private key file's text as read or written
  std::string fingerprint;  // of the certificate, 64 lower-case hex digits
};

namespace identity {

// QUILLMORE_INSTANCES_ROOT (relative values joined to the working directory), else the
// library root.
std::expected<std::filesystem::path, std::string> instances_root();
// Loads the identity, or mints it when both files are missing; sets IDENTITY once.
std::expected<void, std::string> init();
// The identity once init has succeeded; nullptr before.
const Identity* get();
// The command's answer: null, or {"desktop", "fingerprint", "nickname"} in that order.
nlohmann::ordered_json app_identity();

}  // namespace identity
}  // namespace quillmore::view
