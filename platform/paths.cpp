#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::platform {
namespace {

// An XDG variable counts only when it holds an absolute path; a relative one is ignored,
// as the base directory rules ask.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  // An unset, empty or relative value falls through to the home folder: XDG_CONFIG_HOME=/tmp/c
  // gives /tmp/c, while "c" gives ~/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null. The strings of
  // `entry` lie in `buffer`, so the path is copied out before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> log_dir() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return *dir / "Quillmore";
}

std::optional<std::filesystem::path> app_data_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / APP_IDENTIFIER;
}

std::optional<std::filesystem::path> library_root() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "Quillmore";
}

std::optional<std::filesystem::path> web_data_dir() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / APP_IDENTIFIER;
}

std::optional<std::filesystem::path> web_cache_dir() {
  auto dir = cache_dir();
  if (!dir) return std::nullopt;
  return *dir / APP_IDENTIFIER;
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // stat follows symbolic links, so a link to a folder counts as one.
  auto is_folder = [](const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  };
  if (is_folder(dir)) return {};
  std::filesystem::path made;
  // Grows the path one part at a time: for /a/b it tries "/", "/a", then "/a/b". EEXIST is passed
  // over, which covers existing parents and a folder another process makes meanwhile.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + made.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the last part is checked
  // again.
  if (!is_folder(dir)) return std::unexpected(dir.string() + " is not a folder");
  return {};
}

std::optional<std::filesystem::path> download_dir() {
  auto config = config_dir();
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  // Lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads": a quoted value that is either
  // absolute or starts with $HOME; the last assignment wins, as when a shell sources it.
  for (std::string line; std::getline(file, line);) {
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(KEY)) continue;
    rest.remove_prefix(KEY.size());
    if (rest.size() < 2 || rest.front() != '"') continue;
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = rest.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      auto home = home_dir();
      if (!home) continue;
      value.remove_prefix(5);
      while (value.starts_with('/')) value.remove_prefix(1);
      found = value.empty() ? *home : *home / value;
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code error;
  // The kernel's link names the running binary whatever the working directory or argv[0]; the
  // error_code overload turns a failed read into none instead of an exception.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return executable.parent_path();
}

}  // namespace quillmore::platform
