#pragma once
// The read and replace rules for the desktop's small files: a store that is damaged never
// stops the application, and a file is replaced whole or not at all.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmore::view {

// The path of a store file in the application data directory. Without an application data
// directory the application cannot work at all: this aborts with "failed to resolve app data dir".
std::filesystem::path store_path(std::string_view file_name);

// Where a damaged store is set aside: its extension replaced by "json.corrupt".
std::filesystem::path quarantine_path(const std::filesystem::path& store);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

// The JSON text, strictly parsed: a member named twice in one object is an error.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

namespace detail {
// Reads `path` and hands its strictly parsed JSON to `decode`. A file that cannot be read
// whole (missing, not permitted, not a regular file, a read failing part-way) or is not UTF-8
// answers false silently and stays where it is; a parse or decode failure of text read whole
// is logged, the file is set aside, and the answer is false.
bool read_store(const std::filesystem::path& path, const std::function<void(const nlohmann::json&)>& decode);
}  // namespace detail

// Loads a store of type T, whose `from_json(const nlohmann::json&, T&)` throws on a value
// of the wrong shape (a missing required member among them). Never fails: anything but a
// valid store gives T's empty default.
template <typename T>
T load_json_or_quarantine(const std::filesystem::path& path) {
  T value{};
  bool loaded = detail::read_store(path, [&value](const nlohmann::json& json) { from_json(json, value); });
  return loaded ? value : T{};
}

// Replaces `path` with `bytes`: written to a temporary file beside it (mode 0600), synced,
// then renamed over the target. On every failure (a full disk among them) the target is
// untouched and the temporary file removed.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillmore::view
