#include "support/headless_chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.hpp"

extern char** environ;

namespace quillmore::testing {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Living processes in `group`, or whose command line names `marker`: Chromium's crash
// handler leaves the group for a session of its own, but its database lies below our home.
std::vector<pid_t> living_processes(pid_t group, const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": the name in brackets may hold anything, even ')'.
    std::string stat = read_whole(entry.path() / "stat");
    auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    char state = 0;
    pid_t parent = 0, process_group = 0;
    if (!(fields >> state >> parent >> process_group) || state == 'Z') continue;
    if (process_group == group || read_whole(entry.path() / "cmdline").find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// The environment of the test, with HOME in `home`, no XDG folder elsewhere, and neither the
// test's display nor its session bus (which would start desktop services for the browser).
std::vector<std::string> browser_environment(const fs::path& home) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view entry(*variable);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_") ||
        entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    environment.emplace_back(entry);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=");
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

HeadlessChromium::HeadlessChromium(const std::string& url, const std::vector<std::string>& extra_arguments) {
  std::string pattern = (fs::temp_directory_path() / "quillmore-chromium-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  fs::create_directories(folder_ / "home");
  std::vector<std::string> arguments = {
      CHROMIUM,
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      // Cookies are kept without asking any keyring.
      "--password-store=basic",
      // Loopback goes direct (Chromium never proxies it); anything else goes to the discard
      // port, where nothing answers, and no name but 127.0.0.1 resolves.
      "--proxy-server=http://127.0.0.1:9",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--user-data-dir=" + (folder_ / "profile").string(),
  };
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  arguments.push_back(url);
  std::vector<std::string> environment = browser_environment(folder_ / "home");
  std::string log = (folder_ / "chromium.log").string();

  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t test = ::getpid();
  const std::string failed = std::string("cannot run ") + CHROMIUM + "\n";
  pid_ = input < 0 || output < 0 ? -1 : ::fork();
  if (pid_ == 0) {
    // System calls only from here on: the test has threads.
    // A process group of its own, so that ending it reaches every process the browser forks;
    // and the browser dies with the test, even one killed for running too long.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execve(CHROMIUM, argv.data(), envp.data());
    (void)!::write(STDERR_FILENO, failed.data(), failed.size());
    ::_exit(127);
  }
  // Also here, so that the group exists before the destructor can signal it.
  if (pid_ > 0) ::setpgid(pid_, pid_);
  if (input >= 0) ::close(input);
  if (output >= 0) ::close(output);
  if (pid_ < 0) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw std::runtime_error(std::string("cannot start ") + CHROMIUM);
  }
}

HeadlessChromium::~HeadlessChromium() {
  ::kill(-pid_, SIGKILL);
  if (!exited_) ::waitpid(pid_, nullptr, 0);
  // Processes die a moment after the signal; the folder goes once none is left to write in it.
  eventually(
      [this] {
        auto left = living_processes(pid_, folder_.string());
        for (pid_t process : left) ::kill(process, SIGKILL);
        return left.empty();
      },
      std::chrono::seconds(5));
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool HeadlessChromium::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  // A browser that has ended brings nothing more about: stop waiting then, with one last look
  // for what it did on its way out.
  bool held = false;
  eventually(
      [&] {
        held = condition();
        if (!held && !exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
        return held || exited_;
      },
      limit);
  return held || condition();
}

std::string HeadlessChromium::output() const { return read_whole(folder_ / "chromium.log"); }

}  // namespace quillmore::testing
