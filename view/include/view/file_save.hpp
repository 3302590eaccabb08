#pragma once
// Saving a file that a framed page exports: the boot page relays the request, the user
// picks the place in the save dialog, and the decoded bytes are written there.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace quillmore::view {

// 64 MB of content per save, counted on the base64 text: 64 × 1,048,576 ÷ 3, rounded down, × 4.
inline constexpr std::size_t MAX_SAVE_MB = 64;
inline constexpr std::size_t MAX_BASE64_CHARS = MAX_SAVE_MB * 1'048'576 / 3 * 4;

struct SaveRequest {
  std::string name;
  std::optional<std::string> mime;  // accepted, not used
  std::string data_base64;
};

// {"status": "saved" | "cancelled", "path": text or null}.
struct SaveResult {
  std::string status;
  std::optional<std::string> path;
};
void to_json(nlohmann::json& json, const SaveResult& result);

using SaveDone = std::function<void(std::expected<SaveResult, std::string>)>;
// The dialog as save_file uses it: returns at once and calls its second argument with the
// answer once the user gives it, once, on any thread.
using SaveDialog = std::function<void(const platform::SaveDialogOptions&, platform::SaveDialogDone)>;

// The proposed file name: "/", ":", "\" and NUL become "_", white space and "." are trimmed
// from both ends until neither is left there, and nothing left gives "download".
std::string sanitize_filename(std::string_view name);

// The lower-case extension of the name's final component, none without one.
std::optional<std::string> file_extension(std::string_view name);

// Runs on the async runtime; while the dialog is open no thread waits for it. `done` is
// called once, on a runtime thread. The dialog is the one registered with the window shell.
void save_file(platform::AppHandle app, SaveRequest request, SaveDone done);
// The same with the dialog given.
void save_file_with(SaveDialog dialog, std::optional<std::filesystem::path> downloads, SaveRequest request,
                    SaveDone done);

}  // namespace quillmore::view
