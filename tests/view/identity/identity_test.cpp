#include "view/identity/identity.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "shell-core/tls/tls.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/file_size_limit.hpp"
#include "support/leftover_secrets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

// IDENTITY is set once per process: every case expects a process of its own, as ctest runs them.

namespace quillmore::view {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::log_capture;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

constexpr std::string_view TARGET = "quillmore_view::identity";

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string fingerprint_of(const std::string& cert_pem) {
  auto der = shell_core::pem_to_der(cert_pem);
  return der ? shell_core::cert_fingerprint(*der) : "";
}

// The start-up line: "identity: loaded …" or "identity: MINTED …".
std::string start_message(std::string_view origin, const std::string& fingerprint, const std::filesystem::path& root) {
  return fmt::format("identity: {} {}… from {}", origin, fingerprint.substr(0, 12), root.string());
}

class IdentityInit : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture().clear();
    ::setenv("QUILLMORE_INSTANCES_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUILLMORE_INSTANCES_ROOT"); }

  std::filesystem::path cert_path() const { return root_ / "manager-cert.pem"; }
  std::filesystem::path key_path() const { return root_ / "manager-key.pem"; }
  std::filesystem::path lock_path() const { return root_ / ".identity-mint.lock"; }

  void create_lock(std::chrono::seconds age) {
    write_file(lock_path(), "");
    auto then = std::chrono::system_clock::now() - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(then);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_path().c_str(), times, 0), 0);
  }

  // Runs the probe program: its log lines and its last line ("ok FINGERPRINT" or "error …").
  static std::vector<std::string> probe_output(testing::ChildProcess& probe) {
    std::vector<std::string> lines;
    while (auto line = probe.read_line(30s)) lines.push_back(*line);
    return lines;
  }

  testing::TempHome home_;
  std::filesystem::path root_ = home_.path() / "instances";
};

TEST_F(IdentityInit, EmptyRootMintsTwoPrivateFilesAndLeavesNoLock) {
  ASSERT_TRUE(identity::init()) << "init";

  EXPECT_EQ(files_in(root_), (std::set<std::string>{"manager-cert.pem", "manager-key.pem"}));
  EXPECT_EQ(mode_of(cert_path()), 0600u);
  EXPECT_EQ(mode_of(key_path()), 0600u);

  const Identity* machine = identity::get();
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(machine->cert_pem, read_file(cert_path()));
  EXPECT_EQ(machine->key_pem, read_file(key_path()));
  EXPECT_EQ(machine->fingerprint, fingerprint_of(machine->cert_pem));
  EXPECT_THAT(log_capture().lines_of(TARGET),
              ElementsAre("INFO " + start_message("MINTED", machine->fingerprint, root_)));

  // Once set, the identity stays, whatever happens to the files.
  std::filesystem::remove(cert_path());
  EXPECT_TRUE(identity::init());
  EXPECT_EQ(identity::get(), machine);
}

TEST_F(IdentityInit, AppIdentityIsNullBeforeInitAndNamesTheFingerprintAfter) {
  EXPECT_TRUE(identity::app_identity().is_null());
  ASSERT_TRUE(identity::init());
  const std::string& fingerprint = identity::get()->fingerprint;
  auto nickname = shell_core::nickname_from_fingerprint(fingerprint);
  ASSERT_TRUE(nickname);
  EXPECT_EQ(identity::app_identity().dump(),
            fmt::format(R"({{"desktop":true,"fingerprint":"{}","nickname":"{}"}})", fingerprint, *nickname));
}

TEST_F(IdentityInit, MintedCertificateIsASelfSignedEd25519ClientCertificate) {
  ASSERT_TRUE(identity::init());
  const Identity* machine = identity::get();

  BIO* cert_bio = BIO_new_mem_buf(machine->cert_pem.data(), static_cast<int>(machine->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_THAT(machine->cert_pem, ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));

  const X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char common_name[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name);
  EXPECT_STREQ(common_name, "quillmore-client");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  using namespace std::chrono;
  auto epoch_seconds = [](sys_days day) { return static_cast<time_t>(day.time_since_epoch() / 1s); };
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), epoch_seconds(year{2026} / January / 1)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), epoch_seconds(year{2126} / January / 1)), 0);
  // RFC 5280: UTCTime up to 2049, GeneralizedTime from 2050.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(X509_get_ext_count(cert), 0);

  EVP_PKEY* public_key = X509_get0_pubkey(cert);
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_id(public_key), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(cert, public_key), 1);

  EXPECT_THAT(machine->key_pem, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  BIO* key_bio = BIO_new_mem_buf(machine->key_pem.data(), static_cast<int>(machine->key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
  X509_free(cert);
}

TEST_F(IdentityInit, AnotherProcessLoadsTheSameIdentity) {
  ASSERT_TRUE(identity::init());
  std::string fingerprint = identity::get()->fingerprint;

  testing::ChildProcess probe({testing::built_program("quillmore-identity-probe")});
  EXPECT_THAT(probe_output(probe),
              ElementsAre("INFO quillmore_view::identity: " + start_message("loaded", fingerprint, root_),
                          "ok " + fingerprint));
}

TEST_F(IdentityInit, ProcessesStartingTogetherOnAnEmptyRootShareOneIdentity) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto root = home_.path() / fmt::format("together-{}", attempt);
    auto go = home_.path() / fmt::format("go-{}", attempt);
    ::setenv("QUILLMORE_INSTANCES_ROOT", root.c_str(), 1);
    std::vector<std::unique_ptr<testing::ChildProcess>> probes;
    for (int i = 0; i < 6; ++i) {
      probes.push_back(std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{testing::built_program("quillmore-identity-probe"), go.string()}));
    }
    // All of them at the starting line before they go.
    for (auto& probe : probes) ASSERT_EQ(probe->read_line(), "waiting");
    write_file(go, "");

    int minted = 0;
    std::set<std::string> outcomes;
    for (auto& probe : probes) {
      auto lines = probe_output(*probe);
      ASSERT_FALSE(lines.empty());
      outcomes.insert(lines.back());
      for (const auto& line : lines) minted += line.find("identity: MINTED") != std::string::npos;
    }
    std::string on_disk = fingerprint_of(read_file(root / "manager-cert.pem"));
    EXPECT_EQ(outcomes, std::set<std::string>{"ok " + on_disk}) << "attempt " << attempt;
    EXPECT_EQ(minted, 1) << "attempt " << attempt;
    EXPECT_EQ(files_in(root), (std::set<std::string>{"manager-cert.pem", "manager-key.pem"}));
  }
}

TEST_F(IdentityInit, DamagedPairIsRefusedAndLeftAsItIs) {
  auto other = testing::make_cert({.key = testing::KeyKind::ed25519});
  struct Case {
    std::optional<std::string> cert;  // none: no file; "/": a directory in its place
    std::optional<std::string> key;
    std::string slots;  // the parenthesis of the message
  };
  const Case cases[] = {
      {std::nullopt, other.key_pem, "manager-cert.pem: No such file or directory; manager-key.pem: present"},
      {other.cert_pem, std::nullopt, "manager-cert.pem: present; manager-key.pem: No such file or directory"},
      {other.cert_pem, "/", "manager-cert.pem: present; manager-key.pem: Is a directory"},
      {std::string("\xff\xfe not text"), other.key_pem, "manager-cert.pem: not valid UTF-8; manager-key.pem: present"},
      {std::string("/"), std::nullopt, "manager-cert.pem: Is a directory; manager-key.pem: No such file or directory"},
  };
  for (const auto& test : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto place = [](const std::filesystem::path& path, const std::optional<std::string>& content) {
      if (!content) return;
      if (*content == "/") {
        std::filesystem::create_directory(path);
      } else {
        write_file(path, *content);
      }
    };
    place(cert_path(), test.cert);
    place(key_path(), test.key);
    auto before = files_in(root_);

    auto started = identity::init();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              fmt::format("machine identity at {} is unreadable or half-present ({}) — refusing to mint a new key over "
                          "it, because every server this device deployed is locked to the existing one; fix or move "
                          "the files and relaunch",
                          root_.string(), test.slots));
    EXPECT_EQ(files_in(root_), before) << test.slots;
    if (test.key && *test.key != "/") {
      EXPECT_EQ(read_file(key_path()), *test.key);
    }
    if (test.cert && *test.cert != "/") {
      EXPECT_EQ(read_file(cert_path()), *test.cert);
    }
  }
  EXPECT_EQ(identity::get(), nullptr);
  EXPECT_TRUE(log_capture().lines_of(TARGET).empty());
}

// A full disk while minting: the start fails with the write's message and leaves nothing
// behind, neither a key without its certificate nor a temporary file, so that the next start,
// with room again, mints.
TEST_F(IdentityInit, AFullDiskWhileMintingLeavesNothingBehind) {
  struct Case {
    std::uintmax_t room;  // bytes a file may hold: none for the key, or the key (119) alone
    std::string failed_file;
  };
  for (const auto& test : {Case{64, "manager-key"}, Case{200, "manager-cert"}}) {
    std::filesystem::remove_all(root_);
    auto failure = testing::with_file_size_limit(test.room, [] {
      auto started = identity::init();
      return started ? std::string("started") : started.error();
    });
    EXPECT_THAT(failure, ::testing::MatchesRegex("write " + root_.string() + "/" + test.failed_file +
                                                 "\\.tmp-[0-9]+: File too large"));
    EXPECT_EQ(files_in(root_), std::set<std::string>{}) << test.failed_file;
  }
  ASSERT_TRUE(identity::init());
  EXPECT_THAT(log_capture().lines_of(TARGET), ElementsAre(::testing::StartsWith("INFO identity: MINTED ")));
}

// A key refused (its certificate missing) leaves no copy of its text in memory.
TEST_F(IdentityInit, AKeyLeftWithoutItsCertificateIsNotKeptInMemory) {
  testing::LeftoverKeyFinder key;
  std::filesystem::create_directories(root_);
  // Written straight from the one buffer: a stream's buffer would be a copy of its own.
  int fd = ::open(key_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, key.key_pem().data(), key.key_pem().size()), static_cast<ssize_t>(key.key_pem().size()));
  ::close(fd);
  ASSERT_EQ(key.copies(), std::vector<std::string>{}) << "copies before the key was read";
  auto result = identity::init();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("half-present"));
  EXPECT_EQ(key.copies(), std::vector<std::string>{});
}

TEST_F(IdentityInit, CertificateWithoutPemBlockIsUnparsable) {
  auto other = testing::make_cert({.key = testing::KeyKind::ed25519});
  write_file(cert_path(), "MIIB not a PEM file\n");
  write_file(key_path(), other.key_pem);
  auto started = identity::init();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "identity cert unparsable: no PEM block found");
  EXPECT_EQ(identity::get(), nullptr);
}

TEST_F(IdentityInit, YoungLockHeldByNobodyFailsAfterAboutTenSeconds) {
  std::filesystem::create_directories(root_);
  create_lock(5s);
  auto started_at = std::chrono::steady_clock::now();
  auto started = identity::init();
  auto waited = std::chrono::steady_clock::now() - started_at;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "machine identity: another component held the mint lock for too long");
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 15s);
  EXPECT_EQ(files_in(root_), std::set<std::string>{".identity-mint.lock"});
}

TEST_F(IdentityInit, LockOlderThanAMinuteIsTakenOver) {
  std::filesystem::create_directories(root_);
  create_lock(120s);
  auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(identity::init());
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2s);
  EXPECT_EQ(files_in(root_), (std::set<std::string>{"manager-cert.pem", "manager-key.pem"}));
  EXPECT_THAT(log_capture().lines_of(TARGET), ElementsAre(HasSubstr("identity: MINTED ")));
}

// Another component holds the lock and writes its pair (key first) while this one waits:
// whether it has written nothing or only the key when we look, we load what it wrote.
class WaitingForAnotherMinter : public IdentityInit, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitingForAnotherMinter, LoadsItsPair) {
  bool key_already_written = GetParam();
  auto other = testing::make_cert({.key = testing::KeyKind::ed25519});
  std::filesystem::create_directories(root_);
  create_lock(0s);
  if (key_already_written) write_file(key_path(), other.key_pem);
  std::thread minter([&] {
    // Long enough for init to find the lock taken and wait on it.
    std::this_thread::sleep_for(400ms);
    // Each file appears whole, as a minter's atomic writes make it (a file being written in
    // place could be read half-written).
    auto write_whole = [](const std::filesystem::path& path, std::string_view text) {
      auto part = std::filesystem::path(path).concat(".part");
      write_file(part, text);
      std::filesystem::rename(part, path);
    };
    write_whole(key_path(), other.key_pem);
    write_whole(cert_path(), other.cert_pem);
    std::filesystem::remove(lock_path());
  });
  auto started = identity::init();
  minter.join();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(identity::get()->fingerprint, other.fingerprint);
  EXPECT_EQ(identity::get()->key_pem, other.key_pem);
  EXPECT_THAT(log_capture().lines_of(TARGET), ElementsAre("INFO " + start_message("loaded", other.fingerprint, root_)));
}

INSTANTIATE_TEST_SUITE_P(KeyWritten, WaitingForAnotherMinter, ::testing::Bool());

TEST_F(IdentityInit, RelativeInstancesRootLiesBelowTheWorkingDirectory) {
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(home_.path());
  ::setenv("QUILLMORE_INSTANCES_ROOT", "relative/instances", 1);
  auto root = identity::instances_root();
  auto started = identity::init();
  std::filesystem::current_path(previous);

  ASSERT_TRUE(root);
  EXPECT_EQ(*root, home_.path() / "relative/instances");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(files_in(home_.path() / "relative/instances"),
            (std::set<std::string>{"manager-cert.pem", "manager-key.pem"}));
}

TEST_F(IdentityInit, InstancesRootDefaultsToTheLibraryRoot) {
  ::setenv("QUILLMORE_INSTANCES_ROOT", "/srv/quillmore", 1);
  EXPECT_EQ(identity::instances_root(), std::filesystem::path("/srv/quillmore"));
  // A value that is not Unicode counts as unset.
  ::setenv("QUILLMORE_INSTANCES_ROOT", "/srv/\xff", 1);
  EXPECT_EQ(identity::instances_root(), home_.path() / ".local/share/Quillmore");
  ::unsetenv("QUILLMORE_INSTANCES_ROOT");
  EXPECT_EQ(identity::instances_root(), home_.path() / ".local/share/Quillmore");
}

}  // namespace
}  // namespace quillmore::view
