#include "support/wayland_compositor.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/throwaway_user.hpp"
#include "xdg-activation-v1-client-protocol.h"

extern char** environ;

namespace quillmore::testing {
namespace {

using namespace std::chrono_literals;

// The test's environment with `replaced` set; an empty value removes the variable.
std::vector<std::string> environment_with(const Environment& replaced) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    bool kept = true;
    for (const auto& [name, value] : replaced) kept = kept && !variable.starts_with(name + "=");
    if (kept) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : replaced) {
    if (!value.empty()) variables.push_back(name + "=" + value);
  }
  return variables;
}

// What `argv` prints on standard output within five seconds.
std::string output_of(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (failed == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return output;
}

// The last lines of a compositor's log, for a failure's message.
std::string tail_of(const std::filesystem::path& log) {
  std::string text = read_file(log);
  constexpr std::size_t KEEP = 2000;
  return text.size() > KEEP ? text.substr(text.size() - KEEP) : text;
}

// The window nodes of sway's tree below `node`.
void collect_windows(const nlohmann::json& node, std::vector<nlohmann::json>& found) {
  if (!node.is_object()) return;
  if (node.contains("app_id") && node.contains("pid")) found.push_back(node);
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (node.contains(children) && node[children].is_array()) {
      for (const auto& child : node[children]) collect_windows(child, found);
    }
  }
}

}  // namespace

// ---- Compositor ----

Compositor::Compositor(std::unique_ptr<ThrowawayUser> user) : user_(std::move(user)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmore-wayland-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  runtime_dir_ = pattern;
  ::chmod(runtime_dir_.c_str(), 0700);
  if (user_ && ::chown(runtime_dir_.c_str(), user_->uid(), user_->gid()) != 0) {
    fail(fmt::format("cannot give {} to the compositor's user: {}", runtime_dir_.string(), std::strerror(errno)));
  }
}

Compositor::~Compositor() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    ::kill(-*it, SIGKILL);
    ::waitpid(*it, nullptr, 0);
  }
  // What the session bus started for the user's programs goes with the user.
  user_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(runtime_dir_, ignored);
}

Environment Compositor::environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_.string()}, {"WAYLAND_DISPLAY", socket_}, {"GDK_BACKEND", "wayland"}};
}

void Compositor::fail(std::string why, const std::string& name) {
  if (!failure_.empty()) return;
  failure_ = std::move(why);
  if (!name.empty()) failure_ += "\n" + tail_of(runtime_dir_ / (name + ".log"));
}

pid_t Compositor::start(const std::string& name, const std::vector<std::string>& argv, const Environment& environment) {
  if (!failure_.empty()) return -1;
  auto variables = environment_with(environment);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto log = runtime_dir_ / (name + ".log");
  int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) {
    fail(fmt::format("cannot open {}: {}", log.string(), std::strerror(errno)));
    return -1;
  }
  uid_t uid = user_ ? user_->uid() : ::getuid();
  gid_t gid = user_ ? user_->gid() : ::getgid();
  bool switch_user = user_ != nullptr;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    if (switch_user && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // After the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  if (pid < 0) {
    fail(fmt::format("cannot start {}: {}", name, std::strerror(errno)));
    return -1;
  }
  processes_.push_back(pid);
  return pid;
}

bool Compositor::wait_for(const std::string& file, pid_t process, const std::string& name) {
  if (!failure_.empty() || process < 0) return false;
  bool ended = false;
  eventually(
      [&] {
        if (std::filesystem::exists(runtime_dir_ / file)) return true;
        ended = ::waitpid(process, nullptr, WNOHANG) != 0;
        return ended;
      },
      10s);
  if (ended) std::erase(processes_, process);
  if (ended || !std::filesystem::exists(runtime_dir_ / file)) {
    fail(fmt::format("{} {} before making {} in {}", name, ended ? "ended" : "took too long", file,
                     runtime_dir_.string()),
         name);
    return false;
  }
  return true;
}

// ---- Weston ----

Weston::Weston() : Compositor(nullptr) {
  socket_ = "wayland-test";
  pid_t weston = start("weston",
                       {"weston", "--backend=headless-backend.so", "--socket=" + socket_, "--width=1400",
                        "--height=1000", "--use-pixman", "--idle-time=0", "--no-config"},
                       {{"XDG_RUNTIME_DIR", runtime_dir_.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  wait_for(socket_, weston, "weston");
}

// ---- Sway ----

namespace {

std::unique_ptr<ThrowawayUser> user_for_sway() {
  if (::geteuid() != 0) return nullptr;
  return std::make_unique<ThrowawayUser>(fmt::format("qm-sway-{}", ::getpid()));
}

}  // namespace

Sway::Sway(const std::filesystem::path& home) : Compositor(user_for_sway()) {
  if (user_ && !user_->created()) fail("useradd could not create the compositor's user");
  if (user_ && failure_.empty() && ::chown(home.c_str(), user_->uid(), user_->gid()) != 0) {
    fail(fmt::format("cannot give {} to the compositor's user: {}", home.string(), std::strerror(errno)));
  }
  if (!failure_.empty()) return;
  auto config = runtime_dir_ / "sway.config";
  std::ofstream(config) << "xwayland disable\nfocus_on_window_activation focus\n";
  Environment alone{{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                    {"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""},
                    {"SWAYSOCK", ""},        {"DBUS_SESSION_BUS_ADDRESS", ""}};
  pid_t bus = start(
      "dbus-daemon",
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + (runtime_dir_ / "bus").string()},
      alone);
  if (!wait_for("bus", bus, "dbus-daemon")) return;
  bus_address_ = "unix:path=" + (runtime_dir_ / "bus").string();

  Environment headless = alone;
  headless.insert(headless.end(), {{"WLR_BACKENDS", "headless"},
                                   {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                   {"WLR_RENDERER", "pixman"},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
  pid_t sway = start("sway", {"sway", "-c", config.string()}, headless);
  // Sway names its sockets itself: "wayland-N" and "sway-ipc.{uid}.{pid}.sock".
  std::string ipc = fmt::format("sway-ipc.{}.{}.sock", user_ ? user_->uid() : ::getuid(), sway);
  if (!wait_for(ipc, sway, "sway")) return;
  ipc_socket_ = runtime_dir_ / ipc;
  for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_)) {
    std::string file = entry.path().filename().string();
    if (file.starts_with("wayland-") && !file.ends_with(".lock")) socket_ = file;
  }
  if (socket_.empty()) fail("sway made no Wayland socket", "sway");
}

Environment Sway::environment() const {
  auto variables = Compositor::environment();
  variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  return variables;
}

std::vector<std::string> Sway::as_user(std::vector<std::string> argv) const {
  if (!user_) return argv;
  std::vector<std::string> wrapped{"setpriv", fmt::format("--reuid={}", user_->uid()),
                                   fmt::format("--regid={}", user_->gid()), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

nlohmann::json Sway::message(std::string_view type, std::string_view payload) const {
  std::vector<std::string> argv{"swaymsg", "-s", ipc_socket_.string(), "-r", "-t", std::string(type)};
  if (!payload.empty()) argv.emplace_back(payload);
  return nlohmann::json::parse(output_of(argv), nullptr, false);
}

std::optional<nlohmann::json> Sway::window_of(pid_t pid) const {
  std::vector<nlohmann::json> windows;
  collect_windows(message("get_tree"), windows);
  for (auto& window : windows) {
    if (window["pid"] == pid) return window;
  }
  return std::nullopt;
}

std::string Sway::focused_workspace() const {
  auto workspaces = message("get_workspaces");
  if (!workspaces.is_array()) return {};
  for (const auto& workspace : workspaces) {
    if (workspace.value("focused", false)) return workspace.value("name", "");
  }
  return {};
}

std::string Sway::activation_token(std::string_view app_id) const {
  struct Minting {
    xdg_activation_v1* activation = nullptr;
    std::string token;
  } minting;
  wl_display* display = wl_display_connect((runtime_dir_ / socket_).c_str());
  if (display == nullptr) return {};
  static const wl_registry_listener REGISTRY{
      .global =
          [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
              static_cast<Minting*>(data)->activation =
                  static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
            }
          },
      .global_remove = [](void*, wl_registry*, std::uint32_t) {},
  };
  static const xdg_activation_token_v1_listener TOKEN{
      .done = [](void* data, xdg_activation_token_v1*,
                 const char* token) { static_cast<Minting*>(data)->token = token; },
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &REGISTRY, &minting);
  wl_display_roundtrip(display);
  if (minting.activation != nullptr) {
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(minting.activation);
    xdg_activation_token_v1_add_listener(token, &TOKEN, &minting);
    xdg_activation_token_v1_set_app_id(token, std::string(app_id).c_str());
    xdg_activation_token_v1_commit(token);
    for (int round = 0; round < 5 && minting.token.empty(); ++round) wl_display_roundtrip(display);
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(minting.activation);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return minting.token;
}

}  // namespace quillmore::testing
