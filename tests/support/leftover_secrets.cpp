#include "support/leftover_secrets.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <span>
#include <stdexcept>

#include "shell-core/base/base64.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::testing {
namespace {

constexpr std::uint8_t MASK = 0x5A;
constexpr std::size_t PAGE = 4096;
// PKCS#8 version 1 of an Ed25519 key, up to its 32-byte seed (RFC 8410).
constexpr std::array<std::uint8_t, 16> ED25519_PKCS8_PREFIX = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                               0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

std::string certificate_for(EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("leftover"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  return text;
}

// Each place in `memory` (starting at address `at`) where the unmasked `masked` lies.
void find_masked(std::span<const std::uint8_t> memory, std::uintptr_t at, std::span<const std::uint8_t> masked,
                 std::vector<std::uintptr_t>& found) {
  if (memory.size() < masked.size()) return;
  for (std::size_t i = 0; i + masked.size() <= memory.size(); ++i) {
    std::size_t j = 0;
    while (j < masked.size() && (memory[i + j] ^ MASK) == masked[j]) ++j;
    // Room was made beforehand; what does not fit is one of many copies anyway.
    if (j == masked.size() && found.size() < found.capacity()) found.push_back(at + i);
  }
}

}  // namespace

LeftoverKeyFinder::LeftoverKeyFinder() : maps_(1 << 20), chunk_(1 << 20), resident_((1 << 20) / PAGE) {
  seeds_.reserve(256);
  texts_.reserve(256);
  std::array<std::uint8_t, 48> der{};
  std::copy(ED25519_PKCS8_PREFIX.begin(), ED25519_PKCS8_PREFIX.end(), der.begin());
  if (RAND_bytes(der.data() + 16, 32) != 1) throw std::runtime_error("no random bytes");
  for (std::size_t i = 0; i < 32; ++i) masked_seed_[i] = der[16 + i] ^ MASK;

  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + 16, 32);
  if (key == nullptr) throw std::runtime_error("no Ed25519 key");
  cert_pem_ = certificate_for(key);
  EVP_PKEY_free(key);
  auto cert_der = shell_core::pem_to_der(cert_pem_);
  fingerprint_ = shell_core::cert_fingerprint(*cert_der);

  std::string base64 = shell_core::base64_encode(der);
  OPENSSL_cleanse(der.data(), der.size());
  // The middle of the text: the first bytes of a freed block are overwritten by the allocator.
  for (std::size_t i = 24; i < 56; ++i) masked_base64_.push_back(static_cast<std::uint8_t>(base64[i]) ^ MASK);
  key_pem_.reserve(128);
  key_pem_.append("-----BEGIN PRIVATE KEY-----\n").append(base64).append("\n-----END PRIVATE KEY-----\n");
  OPENSSL_cleanse(base64.data(), base64.size());
}

std::vector<std::string> LeftoverKeyFinder::copies() const {
  // Nothing is allocated until the memory has been read: a block freed by the code under test
  // would be handed out again, and overwritten, at the first allocation.
  seeds_.clear();
  texts_.clear();
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::size_t length = 0;
  for (ssize_t got;
       maps >= 0 && length < maps_.size() && (got = ::read(maps, maps_.data() + length, maps_.size() - length)) > 0;) {
    length += static_cast<std::size_t>(got);
  }
  if (maps >= 0) ::close(maps);
  std::string_view listing(maps_.data(), length);
  auto buffer = reinterpret_cast<std::uintptr_t>(chunk_.data());
  while (memory >= 0 && !listing.empty()) {
    // "start-end perms offset dev inode path"
    auto line = listing.substr(0, listing.find('\n'));
    listing.remove_prefix(std::min(listing.size(), line.size() + 1));
    std::uint64_t start = 0, end = 0;
    auto dash = std::from_chars(line.data(), line.data() + line.size(), start, 16);
    if (dash.ptr == line.data() + line.size()) continue;
    auto stop = std::from_chars(dash.ptr + 1, line.data() + line.size(), end, 16);
    if (stop.ptr + 3 > line.data() + line.size() || stop.ptr[1] != 'r' || stop.ptr[2] != 'w') continue;
    // A sanitizer's shadow memory is vast and holds no copies. The calling thread's stack holds
    // what the processor's registers held when they were saved there (the dynamic linker's
    // first call of a function saves them all): not a copy anyone made, and nobody's to wipe.
    if (end - start > (std::uint64_t{1} << 30) || line.ends_with("[stack]")) continue;
    // The buffer holds what was read a moment ago (the key's PEM text among it).
    if (buffer >= start && buffer < end) continue;
    // Only pages that are in memory: one never touched holds nothing (and a sanitizer's
    // allocator reserves much that it never touches). Runs of pages in memory are read whole
    // (up to a megabyte), so that nothing lying across two pages is missed.
    for (auto block = start; block < end; block += chunk_.size()) {
      auto size = std::min<std::uint64_t>(chunk_.size(), end - block);
      // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from /proc/self/maps
      if (::mincore(reinterpret_cast<void*>(block), size, resident_.data()) != 0) continue;
      std::size_t pages = (size + PAGE - 1) / PAGE;
      for (std::size_t page = 0; page < pages;) {
        if ((resident_[page] & 1) == 0) {
          ++page;
          continue;
        }
        std::size_t first = page;
        while (page < pages && (resident_[page] & 1) != 0) ++page;
        auto at = block + first * PAGE;
        auto run = std::min<std::uint64_t>((page - first) * PAGE, end - at);
        auto got = ::pread(memory, chunk_.data(), run, static_cast<off_t>(at));
        if (got <= 0) continue;
        std::span<const std::uint8_t> read(chunk_.data(), static_cast<std::size_t>(got));
        find_masked(read, at, masked_seed_, seeds_);
        find_masked(read, at, masked_base64_, texts_);
      }
    }
  }
  if (memory < 0) return {"/proc/self/mem cannot be read"};
  ::close(memory);

  auto own_start = reinterpret_cast<std::uintptr_t>(key_pem_.data());
  auto own_end = own_start + key_pem_.size();
  std::set<std::string> copies;
  for (auto at : seeds_) copies.insert(fmt::format("seed at {:#x}", at));
  for (auto at : texts_) {
    if (at < own_start || at >= own_end) copies.insert(fmt::format("base64 text at {:#x}", at));
  }
  return {copies.begin(), copies.end()};
}

}  // namespace quillmore::testing
