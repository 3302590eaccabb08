#pragma once
// The product's library root, shared with its other components.

#include <expected>
#include <filesystem>
#include <string>

namespace quillmore::view {

// $XDG_DATA_HOME/Quillmore (or ~/.local/share/Quillmore); "no home dir" without a home.
std::expected<std::filesystem::path, std::string> default_root();

// Whether `path` names the default root, compared component by component (a trailing slash
// or a "." component makes no difference). No when the home directory is unknown.
bool is_default_root(const std::filesystem::path& path);

}  // namespace quillmore::view
