#pragma once
// Copies of a private key left behind in this process's memory. The test's key is an Ed25519
// key made from random bytes that the test holds only masked (each byte XOR a constant), so the
// only copies of its seed in memory are those that the code under test makes; the key's PEM text
// lives in one buffer, and its base64 text anywhere else is a copy too. Memory is read through
// /proc/self/mem, so that freed memory can be looked at without tripping a sanitizer.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmore::testing {

class LeftoverKeyFinder {
 public:
  LeftoverKeyFinder();
  LeftoverKeyFinder(const LeftoverKeyFinder&) = delete;
  LeftoverKeyFinder& operator=(const LeftoverKeyFinder&) = delete;

  // The key as PKCS#8 PEM (pass it on by reference: a copy of it would count), and a
  // certificate for it with its fingerprint.
  const std::string& key_pem() const { return key_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // Where this process's writable memory (the main thread's stack left out) holds the key's
  // seed, or its base64 text outside key_pem's own buffer: one description each ("seed at 0x…").
  std::vector<std::string> copies() const;

 private:
  std::array<std::uint8_t, 32> masked_seed_{};
  std::vector<std::uint8_t> masked_base64_;
  std::string key_pem_, cert_pem_, fingerprint_;
  // Made beforehand: looking must allocate nothing.
  mutable std::vector<char> maps_;
  mutable std::vector<std::uint8_t> chunk_;
  mutable std::vector<unsigned char> resident_;
  mutable std::vector<std::uintptr_t> seeds_, texts_;
};

}  // namespace quillmore::testing
