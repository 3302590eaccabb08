// Sealing and opening vex1 records against bare AES-256-GCM through OpenSSL's EVP interface,
// done as a careful user would: one context per direction with its key set once, the nonce set
// per record, output into buffers that are reused. Both seal a record and open it again; the
// rounds of the two alternate, so that other work on the machine slows both alike. Prints the
// median throughput of each and the ratio channel/bare (time per record).
//   quillmore-channel-bench [rounds, default 9]
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "shell-core/vex1/channel.hpp"

namespace {

using quillmore::shell_core::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TAG_SIZE = 16;
// Bytes sealed and opened per round, whatever the record size.
constexpr std::size_t BYTES_PER_ROUND = std::size_t{64} << 20;

const std::array<std::uint8_t, 32> KEY = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "{} failed\n", what);
  std::exit(1);
}

class BareGcm {
 public:
  BareGcm() {
    if (EVP_EncryptInit_ex2(sealing_, EVP_aes_256_gcm(), KEY.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(opening_, EVP_aes_256_gcm(), KEY.data(), nullptr, nullptr) != 1) {
      fail("bare key setup");
    }
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(sealing_);
    EVP_CIPHER_CTX_free(opening_);
  }

  // Seals `plaintext` into `record` (plaintext size + 16) and opens it into `opened`.
  bool round_trip(const Bytes& plaintext, Bytes& record, Bytes& opened) {
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 8> additional{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = additional[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    ++counter_;
    int size = static_cast<int>(plaintext.size());
    int written = 0;
    std::uint8_t* tag = record.data() + plaintext.size();
    return EVP_EncryptInit_ex2(sealing_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(sealing_, nullptr, &written, additional.data(), additional.size()) == 1 &&
           EVP_EncryptUpdate(sealing_, record.data(), &written, plaintext.data(), size) == 1 &&
           EVP_EncryptFinal_ex(sealing_, tag, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(sealing_, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1 &&
           EVP_DecryptInit_ex2(opening_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(opening_, nullptr, &written, additional.data(), additional.size()) == 1 &&
           EVP_DecryptUpdate(opening_, opened.data(), &written, record.data(), size) == 1 &&
           EVP_CIPHER_CTX_ctrl(opening_, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) == 1 &&
           EVP_DecryptFinal_ex(opening_, opened.data() + size, &written) == 1;
  }

 private:
  EVP_CIPHER_CTX* sealing_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* opening_ = EVP_CIPHER_CTX_new();
  std::uint64_t counter_ = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run(std::size_t record_size, int rounds) {
  const std::size_t records = BYTES_PER_ROUND / record_size;
  const Bytes plaintext(record_size, 0x5A);
  quillmore::shell_core::SecretKey key(KEY);
  quillmore::shell_core::Sealer sealer(key);
  quillmore::shell_core::Opener opener(key);
  BareGcm bare;
  Bytes record(record_size + TAG_SIZE), opened(record_size + 1);

  std::vector<double> channel_times, bare_times;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      auto sealed = sealer.seal(plaintext);
      if (!sealed || !opener.open(*sealed)) fail("channel round trip");
    }
    channel_times.push_back(seconds_since(start));

    start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      if (!bare.round_trip(plaintext, record, opened)) fail("bare round trip");
    }
    bare_times.push_back(seconds_since(start));
  }
  double channel = median(channel_times), plain = median(bare_times);
  auto mib_per_second = [&](double seconds) { return static_cast<double>(BYTES_PER_ROUND) / seconds / (1 << 20); };
  fmt::print(
      "{:>2} KiB records: channel {:7.1f} MiB/s ({:.2f} us/record)   bare {:7.1f} MiB/s ({:.2f} us/record)   "
      "channel/bare {:.2f}\n",
      record_size / 1024, mib_per_second(channel), channel / static_cast<double>(records) * 1e6, mib_per_second(plain),
      plain / static_cast<double>(records) * 1e6, channel / plain);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  fmt::print("seal + open, median of {} rounds of {} MiB each\n", rounds, BYTES_PER_ROUND >> 20);
  run(1024, rounds);
  run(16 * 1024, rounds);
}
