#pragma once
// A Secret Service of the test's own: a session bus and an unlocked GNOME Keyring on it, so a
// test can stall the keyring without disturbing the tests that run beside it.
//
// From construction on, the process's DBUS_SESSION_BUS_ADDRESS names that bus: construct it
// before anything reaches the session bus (libsecret, GTK), which keep their first connection.
// Both daemons end with the handle, and with the thread that made it should that end first.
// Neither has a display, so that the keyring never waits on a prompt.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillmore::testing {

class PrivateKeyring {
 public:
  // Throws std::runtime_error when a daemon does not start.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Stops the keyring daemon (SIGSTOP): from here every call to the secret service waits,
  // as it does while a locked keyring asks the user.
  void stall();
  // Lets it answer again (SIGCONT); the calls that waited go on.
  void resume();
  // Locks the keyring's login collection, as a screen lock or the user does. The daemons have
  // no display: unlocking asks a prompt that cannot show, as when the user dismisses it.
  // Throws std::runtime_error when the keyring does not lock.
  void lock();

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  std::optional<std::string> previous_address_;
};

}  // namespace quillmore::testing
