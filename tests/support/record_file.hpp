#pragma once
// Files that the reference programs append one JSON value per line to, read while they write.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmore::testing {

// Every line written so far, each parsed (a discarded value for a line that is not JSON).
std::vector<nlohmann::json> records(const std::filesystem::path& file);

// The first record that `match` accepts, waiting up to `limit` for it.
std::optional<nlohmann::json> wait_for_record(const std::filesystem::path& file,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillmore::testing
