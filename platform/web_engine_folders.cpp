// The web engine's own folders. WebKit makes them, and the files in them, as the umask says
// (0755 and 0644 under the usual 022): readable by every user of the machine, though they hold
// what pages stored and which sites the user visited. So they are made private before the
// engine starts, and the folders an earlier version used are moved into place once.

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/paths.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {
namespace {

namespace log = shell_core::log;
using shell_core::GObjectPtr;

constexpr std::string_view TARGET = "quillmore_platform::window_shell";

// Moves the folder at `former` to `folder`, when nothing is at `folder` yet. A rename, within
// one file system: all of it moves or nothing does.
void move_former(const std::filesystem::path& former, const std::filesystem::path& folder) {
  if (former.empty()) return;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 || errno != ENOENT) return;
  if (::stat(former.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  if (auto parent = create_private_dirs(folder.parent_path()); !parent) {
    log::warn(TARGET, "web engine: {} stays where it is — {}", former.string(), parent.error());
    return;
  }
  if (::rename(former.c_str(), folder.c_str()) != 0) {
    log::warn(TARGET, "web engine: {} stays where it is — cannot move it to {}: {}", former.string(), folder.string(),
              std::strerror(errno));
    return;
  }
  log::info(TARGET, "web engine: moved {} to {}", former.string(), folder.string());
}

// Makes `folder` (and its missing parents) with mode 0700, or takes the group's and others'
// permissions off it.
void make_private(const std::filesystem::path& folder) {
  if (auto made = create_private_dirs(folder); !made) {
    log::warn(TARGET, "web engine: cannot make its folder: {}", made.error());
    return;
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return;
  mode_t mode = status.st_mode & 07777;
  if ((mode & 077) == 0) return;
  if (::chmod(folder.c_str(), mode & 0700) != 0) {
    log::warn(TARGET, "web engine: cannot narrow {} to {:04o}: {}", folder.string(), mode & 0700, std::strerror(errno));
    return;
  }
  log::info(TARGET, "web engine: narrowed {} from {:04o} to {:04o}", folder.string(), mode, mode & 0700);
}

}  // namespace

GObjectPtr<WebKitWebContext> make_web_context(const WebEngineFolders& folders) {
  if (folders.data.empty() || folders.cache.empty()) return GObjectPtr<WebKitWebContext>(webkit_web_context_new());
  move_former(folders.former_data, folders.data);
  move_former(folders.former_cache, folders.cache);
  make_private(folders.data);
  make_private(folders.cache);
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr));
  return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace quillmore::platform::detail
