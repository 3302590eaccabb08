#include "view/identity/identity.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "keys.hpp"
#include "platform/paths.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/base/secret.hpp"
#include "shell-core/tls/tls.hpp"
#include "view/stores/library_root.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view::identity {
namespace {

namespace log = shell_core::log;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "quillmore_view::identity";
constexpr std::string_view CERT_FILE = "manager-cert.pem";
constexpr std::string_view KEY_FILE = "manager-key.pem";
constexpr std::string_view LOCK_FILE = ".identity-mint.lock";
constexpr int MINT_ROUNDS = 100;
constexpr auto LOCK_POLL = 100ms;
// A lock older than this was left by a minter that died.
constexpr long STALE_LOCK_SECONDS = 60;

// Set once, never freed: readers keep the pointer for the rest of the process.
std::atomic<const Identity*> IDENTITY{nullptr};

struct ReadFailure {
  bool not_found = false;
  std::string message;
};
using ReadResult = std::expected<std::string, ReadFailure>;

// The key file is read as the certificate is, and what it leaves on the way (a buffer outgrown,
// the read buffer, a text given up) is wiped.
ReadResult read_text(const std::filesystem::path& path) {
  auto failure = [](int code) { return std::unexpected(ReadFailure{code == ENOENT, std::strerror(code)}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  char buffer[16 * 1024];
  struct WipedBuffer {
    char (&bytes)[16 * 1024];
    ~WipedBuffer() { shell_core::wipe(bytes, sizeof bytes); }
  } wiped_buffer{buffer};
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      ::close(fd);
      shell_core::wipe(text);
      return failure(code);
    }
    if (got == 0) break;
    shell_core::append_wiping(text, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  ::close(fd);
  if (!is_utf8(text)) {
    shell_core::wipe(text);
    return std::unexpected(ReadFailure{false, "not valid UTF-8"});
  }
  return text;
}

// Wipes the key text held in `held` (a read's result, the text kept) when it goes out of scope,
// unless it was moved on to the identity.
template <typename Held>
struct Wiped {
  Held& held;
  ~Wiped() {
    if (held) shell_core::wipe(*held);
  }
};

std::string slot(std::string_view file_name, const ReadResult& read) {
  if (read) return fmt::format("{}: present", file_name);
  return fmt::format("{}: {}", file_name, read.error().message);
}

// One file read and the other not there: what a minter leaves between its two writes.
bool one_of_two(const ReadResult& cert, const ReadResult& key) {
  return (cert && !key && key.error().not_found) || (key && !cert && cert.error().not_found);
}

enum class LockAge { absent, young, old };

// An age that cannot be read (a clock set back, say) counts as young.
LockAge lock_age(const std::filesystem::path& lock) {
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return errno == ENOENT ? LockAge::absent : LockAge::young;
  auto modified = std::chrono::system_clock::time_point{std::chrono::seconds(info.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - modified);
  return elapsed.count() > STALE_LOCK_SECONDS ? LockAge::old : LockAge::young;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Whether anything (even an unreadable file) is at `path`.
bool taken(const std::filesystem::path& path) {
  std::error_code error;
  bool there = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  return there || (error && error != std::errc::no_such_file_or_directory);
}

// Mints a new identity and writes it, key first. Called with the lock held.
std::expected<MintedIdentity, std::string> mint_and_write(const std::filesystem::path& cert_path,
                                                          const std::filesystem::path& key_path) {
  auto minted = mint_identity();
  if (!minted) return std::unexpected(minted.error());
  if (auto written = write_atomic(key_path, minted->key_pem.view()); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_atomic(cert_path, minted->cert_pem); !written) {
    // A key without its certificate would be refused as half-present by every later start,
    // for good. Nothing can be bound to this key yet: it goes, and the next start mints anew.
    remove_quietly(key_path);
    return std::unexpected(written.error());
  }
  return minted;
}

}  // namespace

std::expected<std::filesystem::path, std::string> instances_root() {
  const char* value = std::getenv("QUILLMORE_INSTANCES_ROOT");
  if (value != nullptr && is_utf8(value)) {
    std::filesystem::path root(value);
    if (root.is_absolute()) return root;
    std::error_code error;
    auto working = std::filesystem::current_path(error);
    if (error) return std::unexpected(error.message());
    return working / root;
  }
  return default_root();
}

std::expected<void, std::string> init() {
  if (IDENTITY.load(std::memory_order_acquire) != nullptr) return {};

  auto root = instances_root();
  if (!root) return std::unexpected(root.error());
  const auto cert_path = *root / CERT_FILE;
  const auto key_path = *root / KEY_FILE;
  const auto lock_path = *root / LOCK_FILE;

  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  Wiped<std::optional<std::string>> wiped_key_pem{key_pem};
  std::string_view origin;
  bool looked_again = false;
  for (int round = 0; round < MINT_ROUNDS && !cert_pem; ++round) {
    auto cert = read_text(cert_path);
    auto key = read_text(key_path);
    Wiped<ReadResult> wiped_key{key};
    if (cert && key) {
      cert_pem = std::move(*cert);
      key_pem = std::move(*key);
      origin = "loaded";
      break;
    }

    bool both_missing = !cert && !key && cert.error().not_found && key.error().not_found;
    if (!both_missing) {
      if (one_of_two(cert, key)) {
        // A minter writes the key, then the certificate, then drops its lock: a pair it is
        // still writing is waited for, and one it finished between our two reads is read again.
        if (lock_age(lock_path) == LockAge::young) {
          std::this_thread::sleep_for(LOCK_POLL);
          continue;
        }
        if (!looked_again) {
          looked_again = true;
          continue;
        }
      }
      return std::unexpected(fmt::format(
          "machine identity at {} is unreadable or half-present ({}; {}) — refusing to mint a new key over it, "
          "because every server this device deployed is locked to the existing one; fix or move the files and "
          "relaunch",
          root->string(), slot(CERT_FILE, cert), slot(KEY_FILE, key)));
    }

    if (auto created = platform::create_private_dirs(*root); !created) return std::unexpected(created.error());

    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      // Another starter may have minted and let go of the lock since our reads.
      if (taken(cert_path) || taken(key_path)) {
        remove_quietly(lock_path);
        continue;
      }
      auto minted = mint_and_write(cert_path, key_path);
      remove_quietly(lock_path);
      if (!minted) return std::unexpected(minted.error());
      cert_pem = std::move(minted->cert_pem);
      key_pem = std::move(minted->key_pem).take();
      origin = "MINTED";
      break;
    }
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("identity lock {}: {}", lock_path.string(), std::strerror(errno)));
    }
    if (lock_age(lock_path) == LockAge::old) {
      remove_quietly(lock_path);
      continue;
    }
    std::this_thread::sleep_for(LOCK_POLL);
  }
  if (!cert_pem) return std::unexpected("machine identity: another component held the mint lock for too long");

  auto der = shell_core::pem_to_der(*cert_pem);
  if (!der) return std::unexpected(fmt::format("identity cert unparsable: {}", der.error()));
  auto fingerprint = shell_core::cert_fingerprint(*der);
  log::info(TARGET, "identity: {} {}… from {}", origin, fingerprint.substr(0, 12), root->string());

  auto identity = new Identity{std::move(*cert_pem), std::move(*key_pem), std::move(fingerprint)};
  const Identity* expected = nullptr;
  if (!IDENTITY.compare_exchange_strong(expected, identity, std::memory_order_acq_rel)) {
    shell_core::wipe(identity->key_pem);
    delete identity;
  }
  return {};
}

const Identity* get() { return IDENTITY.load(std::memory_order_acquire); }

nlohmann::ordered_json app_identity() {
  const Identity* identity = get();
  if (identity == nullptr) return nullptr;
  nlohmann::ordered_json answer;
  answer["desktop"] = true;
  answer["fingerprint"] = identity->fingerprint;
  auto nickname = shell_core::nickname_from_fingerprint(identity->fingerprint);
  answer["nickname"] = nickname ? nlohmann::ordered_json(*nickname) : nlohmann::ordered_json(nullptr);
  return answer;
}

}  // namespace quillmore::view::identity
