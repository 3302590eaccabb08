#pragma once
// The desktop program as a user starts it, and its window on the (virtual) display, for the
// tests that drive the whole program. Header-only: its users link Xlib and gdk-pixbuf.
// GoogleTest before Xlib: Xlib's macros (None, Bool) would break GoogleTest's own names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "support/eventually.hpp"

extern char** environ;

namespace quillmore::testing {

using namespace std::chrono_literals;

// A started program in a process group of its own, with its output in `output`; the whole
// group (the web engine's helper processes too) is killed when the test leaves it running.
class Process {
 public:
  Process(const char* program, const std::filesystem::path& output,
          std::vector<std::pair<std::string, std::string>> extra_environment = {})
      : Process({program}, Output{.path = output}, std::move(extra_environment)) {}
  // The same with standard output and error on the descriptor `output_fd` (a pipe, say).
  Process(const char* program, int output_fd, std::vector<std::pair<std::string, std::string>> extra_environment = {})
      : Process({program}, Output{.fd = output_fd}, std::move(extra_environment)) {}
  // A command line (its program looked up on PATH), such as a program run as another user.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& output,
          std::vector<std::pair<std::string, std::string>> extra_environment = {})
      : Process(argv, Output{.path = output}, std::move(extra_environment)) {}
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  // The exit status once the process has ended within `limit`; -1 for a signal.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually([this] { return ended(); }, limit);
    return status_;
  }
  bool running() { return !wait(0ms); }
  pid_t pid() const { return pid_; }

 private:
  struct Output {
    std::filesystem::path path{};
    int fd = -1;
  };

  Process(const std::vector<std::string>& command, const Output& output,
          std::vector<std::pair<std::string, std::string>> extra_environment) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view inherited(*entry);
      bool replaced = false;
      for (auto& [name, value] : extra_environment) replaced |= inherited.starts_with(name + "=");
      if (!replaced) environment.emplace_back(inherited);
    }
    for (auto& [name, value] : extra_environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output.fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // None of the test's own descriptors (Asio opens its sockets inheritable): a peer of the
    // test's would otherwise never see a connection end that the program holds too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }

  // Whether the process has ended; its status is kept when it has.
  bool ended() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's top-level window on the display, found by its title.
class Display {
 public:
  // A busy virtual display may turn a connection away for a moment: try for a while. Other
  // tests' windows come and go while the window tree is walked, and Xlib's own handler would
  // end the test at the first request about a window that is already gone: the call that met
  // the error fails instead.
  Display() {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    eventually([this] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, 10s);
  }
  ~Display() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ::Display* get() { return display_; }

  // Windows of process `pid` with this title; other programs on the display (such as other
  // tests' windows) are left out.
  std::vector<Window> windows_titled(const std::string& title, pid_t pid) {
    std::vector<Window> found;
    collect(DefaultRootWindow(display_), title, pid, found);
    return found;
  }
  std::optional<Window> wait_for_window(const std::string& title, pid_t pid, std::chrono::milliseconds limit = 20s) {
    std::optional<Window> shown;
    eventually(
        [&] {
          for (Window window : windows_titled(title, pid)) {
            if (viewable(window)) {
              shown = window;
              return true;
            }
          }
          return false;
        },
        limit);
    return shown;
  }
  // Asks the window to close, as the window manager's close button does.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }
  // The window's content as a PNG file.
  bool save_png(Window window, const std::filesystem::path& path) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(pixel & image->blue_mask);
      }
    }
    XDestroyImage(image);
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
  }
  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

 private:
  std::optional<pid_t> owner(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr) {
      if (format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return pid;
  }

  void collect(Window window, const std::string& title, pid_t pid, std::vector<Window>& found) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name != nullptr) {
      if (title == name && owner(window) == pid) found.push_back(window);
      XFree(name);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) collect(children[i], title, pid, found);
    if (children != nullptr) XFree(children);
  }

  ::Display* display_ = nullptr;
};

}  // namespace quillmore::testing
