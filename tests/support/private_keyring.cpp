#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.hpp"

extern char** environ;

namespace quillmore::testing {
namespace {

// These deleters let unique_ptr own GLib objects. A unique_ptr never calls its deleter on null, so
// the null results of failed calls need no check of their own.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The process's environment with `replaced` set (an empty value removes the variable).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& replaced) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    bool kept = true;
    // The "=" is part of the comparison, so replacing HOME drops "HOME=/root" but keeps
    // "HOMEPAGE=x".
    for (const auto& [name, value] : replaced) kept = kept && !variable.starts_with(name + "=");
    if (kept) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : replaced) {
    if (!value.empty()) variables.push_back(name + "=" + value);
  }
  return variables;
}

// Starts `argv` (looked up on PATH) with standard input from `input` and standard output to
// `output` (-1: /dev/null), standard error to /dev/null. The child is killed should the
// calling thread end first.
//
// The child leads a process group of its own, tied to the session through this process alone.
// The kernel sends SIGHUP and SIGCONT to a process group that is orphaned while a member is
// stopped; the group the tests run in is orphaned whenever its last tie goes (a shell that
// started the run in the background exits, say), and the stalled keyring would quit mid-test.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int input, int output) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables;
  for (const auto& variable : environment) variables.push_back(const_cast<char*>(variable.c_str()));
  variables.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(input >= 0 ? input : null, STDIN_FILENO);
    ::dup2(output >= 0 ? output : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvpe(args[0], args.data(), variables.data());
    ::_exit(127);
  }
  return pid;
}

// Kills and reaps a daemon, even one stopped by stall(). The guard matters because kill(-1) would
// signal every process it may reach; setting pid to -1 afterwards makes a second call do nothing.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The first line `fd` gives within ten seconds; empty when none comes.
std::string first_line(int fd) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos) {
    // The time left is worked out anew on each turn, so output arriving in pieces cannot stretch
    // the limit: after 3 seconds the next poll waits at most 7000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd wait{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // End of file before a newline means the writer has gone, so a partial line is not returned as
    // an address.
    if (got <= 0) return {};
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// Whether the keyring has taken its name on the bus at `address` within ten seconds. Asked
// over a connection of its own: the process's shared one must first be made with the
// bus address already set.
bool secrets_owned(const std::string& address) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  Error error(raw);
  if (!connection) return false;
  // The question goes to the bus daemon itself, and NameHasOwner does not start a service. It is
  // repeated because the keyring takes its name some time after its process starts.
  return eventually(
      [&] {
        GError* failure = nullptr;
        std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &failure));
        Error failed(failure);
        // A failed call leaves this FALSE and so counts as not owned yet; the next try may still
        // succeed.
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        return owned == TRUE;
      },
      std::chrono::seconds(10));
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmore-keyring-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  // The daemons and what the bus starts keep their files below the folder.
  auto environment = [this](std::string bus_address) {
    return environment_with({{"HOME", (dir_ / "home").string()},
                             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                             {"XDG_DATA_HOME", ""},
                             {"XDG_CONFIG_HOME", ""},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"DBUS_SESSION_BUS_ADDRESS", std::move(bus_address)}});
  };

  try {
    int address_pipe[2];
    // Close-on-exec keeps the pipe's own descriptors out of the daemon; the copy that dup2 makes
    // as standard output does not inherit the flag.
    if (::pipe2(address_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent must close its write end after this, or first_line() would see no end of file
    // when the daemon exits early, and would wait out its ten seconds.
    bus_ = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment(""), -1, address_pipe[1]);
    ::close(address_pipe[1]);
    std::string address = first_line(address_pipe[0]);
    ::close(address_pipe[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");

    // The password waits in the pipe before the daemon starts: no write can meet a closed end.
    int password_pipe[2];
    if (::pipe2(password_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // These 12 bytes fit in an empty pipe, so the write cannot block although nothing reads yet.
    // Closing the write end afterwards gives the daemon an end of file after the password.
    constexpr std::string_view PASSWORD = "test-keyring";
    bool written = ::write(password_pipe[1], PASSWORD.data(), PASSWORD.size()) == std::ssize(PASSWORD);
    ::close(password_pipe[1]);
    if (written) {
      keyring_ = start({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                       environment(address), password_pipe[0], -1);
    }
    ::close(password_pipe[0]);
    // Thrown only here, once both ends of the pipe are closed, so the failure leaves no descriptor
    // open.
    if (!written) throw std::runtime_error("cannot hand gnome-keyring-daemon its password");
    if (!secrets_owned(address)) throw std::runtime_error("gnome-keyring-daemon did not take its name on the bus");

    address_ = address;
    // The old address is saved before setenv replaces it. Both steps come after the last check
    // that can fail, so a constructor that throws for a daemon leaves the environment as it was.
    if (const char* previous = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the cleanup is
    // repeated here. end() passes over a daemon that was never started, as its pid is still -1.
    end(keyring_);
    end(bus_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PrivateKeyring::~PrivateKeyring() {
  // The process's shared connection ends the process when its bus goes away (GLib's
  // exit-on-close); this bus goes now.
  std::unique_ptr<GDBusConnection, ObjectUnref> shared(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // This has to happen while the bus still runs, before end(bus_) closes the connection from the
  // other side.
  if (shared) g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
  end(keyring_);
  end(bus_);
  // An address that was unset before is unset again, not left as an empty string.
  if (previous_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivateKeyring::stall() { ::kill(keyring_, SIGSTOP); }

void PrivateKeyring::resume() { ::kill(keyring_, SIGCONT); }

// Uses a connection of its own to address_, so it does not depend on which bus the process's
// shared connection belongs to.
void PrivateKeyring::lock() {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> connection(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  Error error(raw);
  if (!connection) throw std::runtime_error("no connection to the keyring's bus");
  // The "^ao" format reads a null-terminated array of object paths, hence the closing nullptr.
  const char* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GError* failure = nullptr;
  // The call gives up after 10000 ms, so a keyring stopped by stall() makes lock() throw instead
  // of waiting forever.
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", collections), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure));
  Error failed(failure);
  if (!reply) throw std::runtime_error(std::string("the keyring did not lock: ") + (failure ? failure->message : ""));
}

}  // namespace quillmore::testing
