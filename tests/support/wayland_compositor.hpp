#pragma once
// Headless Wayland compositors, one per test, each with a runtime folder of its own; a
// compositor and everything it started end with its handle.
//
//   Weston  weston 10: windows and their pages, but no activation (nothing can raise a window
//           there).
//   Sway    sway 1.7 with xdg-activation, set to focus a window whose activation is asked for, and
//           a session bus beside it. Sway refuses to run as root: a test run as root gets it as a
//           throw-away user, and starts the program as that user too (`as_user`).

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmore::testing {

class ThrowawayUser;

using Environment = std::vector<std::pair<std::string, std::string>>;

// A compositor's process, its runtime folder and the user it runs as.
class Compositor {
 public:
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  virtual ~Compositor();

  // Empty while it runs; otherwise why it does not, with the end of its output.
  const std::string& failure() const { return failure_; }
  // What a program needs to open its windows there and nowhere else: XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY and GDK_BACKEND (and the session bus, for Sway). DISPLAY is for the caller
  // to remove.
  virtual Environment environment() const;
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

 protected:
  // `user`: the compositor runs as that user; none: as the test itself.
  explicit Compositor(std::unique_ptr<ThrowawayUser> user);
  // Starts `argv` in a process group of its own, its output appended to the runtime folder's
  // "NAME.log". Answers the process id, or -1 (failure() says why).
  pid_t start(const std::string& name, const std::vector<std::string>& argv, const Environment& environment);
  // Waits a few seconds for `file` (a socket) to appear in the runtime folder.
  bool wait_for(const std::string& file, pid_t process, const std::string& name);
  void fail(std::string why, const std::string& name = "");

  std::unique_ptr<ThrowawayUser> user_;
  std::filesystem::path runtime_dir_;
  std::string socket_;
  std::string failure_;
  std::vector<pid_t> processes_;
};

class Weston : public Compositor {
 public:
  Weston();
};

class Sway : public Compositor {
 public:
  // `home` becomes the home of the compositor's user (given to the throw-away user).
  explicit Sway(const std::filesystem::path& home);

  Environment environment() const override;
  // `argv` run as the compositor's user.
  std::vector<std::string> as_user(std::vector<std::string> argv) const;
  // The answer of `swaymsg -t TYPE PAYLOAD` as JSON; null when there is none.
  nlohmann::json message(std::string_view type, std::string_view payload = "") const;
  // The window of process `pid` in the tree, as sway describes it; none while there is none.
  std::optional<nlohmann::json> window_of(pid_t pid) const;
  // The name of the focused workspace; empty when none is.
  std::string focused_workspace() const;
  // A fresh activation token for `app_id`, as a launcher asks one for the program it starts
  // (this one is tied to no input event); empty when the compositor gave none.
  std::string activation_token(std::string_view app_id) const;

 private:
  std::string bus_address_;
  std::filesystem::path ipc_socket_;
};

}  // namespace quillmore::testing
