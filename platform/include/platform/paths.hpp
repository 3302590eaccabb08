#pragma once
// Where the desktop keeps its files on Linux: the XDG base directories stand in for the
// user's Library folders. Every location honours its XDG variable, so a test can point
// the whole application at a temporary HOME.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::platform {

// $HOME, or the account's home directory from the password database; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> state_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();

// The folder for the desktop's log files: state dir / "Quillmore".
std::optional<std::filesystem::path> log_dir();
// The application's identifier: its GApplication id and the name of its data folder.
inline constexpr std::string_view APP_IDENTIFIER = "app.quillmore.manager.desktop";

// The application data directory: config dir / APP_IDENTIFIER.
std::optional<std::filesystem::path> app_data_dir();
// The product's library root, shared with its other components: data dir / "Quillmore".
std::optional<std::filesystem::path> library_root();
// The web engine's folders: what pages store (local storage, databases) in data dir /
// APP_IDENTIFIER, and its cache (the HSTS list too) in cache dir / APP_IDENTIFIER.
std::optional<std::filesystem::path> web_data_dir();
std::optional<std::filesystem::path> web_cache_dir();

// Makes the folder `dir` for the application's own files (logs, keys, stores), with whichever
// of its parents are missing, each with mode 0700, as `mkdir -p` does under a umask of 077.
// Folders already there keep their mode: the user's own, and those shared with the product's
// other components. (The web engine's own folders are narrowed by the window shell.)
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// The user's Downloads folder as the XDG user directories name it (XDG_DOWNLOAD_DIR in
// config dir / "user-dirs.dirs"); none when the file does not name one.
std::optional<std::filesystem::path> download_dir();
// The folder of the running executable, where resources shipped beside it are found.
std::optional<std::filesystem::path> resource_dir();

}  // namespace quillmore::platform
