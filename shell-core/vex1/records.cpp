// The sealed records that follow the handshake: AES-256-GCM, one key and one sequence number
// per direction; the sequence number makes the nonce and is the additional data.

#include "shell-core/vex1/channel.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "shell-core/base/openssl_ptr.hpp"

namespace quillmore::shell_core {
namespace {

using CipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr std::size_t TAG_SIZE = RECORD_OVERHEAD;
constexpr std::uint64_t COUNTER_LIMIT = std::uint64_t{1} << 63;
// EVP update calls take an int length; longer inputs go through in pieces.
constexpr std::size_t MAX_UPDATE = std::size_t{1} << 30;

constexpr std::string_view AUTHENTICATION_FAILED =
    "vex1: record failed authentication (tampered, replayed, or out of order)";

void put_counter(std::uint8_t* out, std::uint64_t counter) {
  for (int i = 7; i >= 0; --i, counter >>= 8) out[i] = static_cast<std::uint8_t>(counter);
}

// Each record sets only its nonce on a context that holds the key from the start: the key
// schedule is computed once per direction, not once per record.
CipherContextPtr gcm_context(const SecretKey& key, bool sealing) {
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (context == nullptr) return nullptr;
  int set = sealing ? EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.bytes().data(), nullptr, nullptr)
                    : EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.bytes().data(), nullptr, nullptr);
  if (set != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

// Starts the record with sequence number `counter`: its nonce, then its additional data.
bool start_record(EVP_CIPHER_CTX* context, std::uint64_t counter, bool sealing) {
  std::array<std::uint8_t, 12> nonce{};
  put_counter(nonce.data() + 4, counter);
  std::array<std::uint8_t, 8> additional{};
  put_counter(additional.data(), counter);
  int written = 0;
  int started = sealing ? EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr)
                        : EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr);
  return started == 1 && EVP_CipherUpdate(context, nullptr, &written, additional.data(), additional.size()) == 1;
}

bool transform(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in, std::uint8_t* out) {
  while (!in.empty()) {
    int piece = static_cast<int>(std::min(in.size(), MAX_UPDATE));
    int written = 0;
    if (EVP_CipherUpdate(context, out, &written, in.data(), piece) != 1 || written != piece) return false;
    in = in.subspan(piece);
    out += piece;
  }
  return true;
}

}  // namespace

struct Sealer::State {
  CipherContextPtr context;
};

Sealer::Sealer(const SecretKey& key, std::uint64_t counter)
    : state_(std::make_unique<State>(gcm_context(key, true))), counter_(counter) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

namespace {

// Seals `plaintext` into `out` (the same place or another, as long as `out` has room for it) and
// the tag after it, with the record's counter.
bool seal_record(EVP_CIPHER_CTX* context, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                 std::uint8_t* out) {
  std::uint8_t* tag = out + plaintext.size();
  int written = 0;
  if (context == nullptr || !start_record(context, counter, true) || !transform(context, plaintext, out) ||
      EVP_EncryptFinal_ex(context, tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

std::expected<Bytes, std::string> Sealer::seal(std::span<const std::uint8_t> plaintext) {
  if (counter_ >= COUNTER_LIMIT) return std::unexpected("vex1: send counter exhausted");
  Bytes record(plaintext.size() + TAG_SIZE);
  if (!seal_record(state_ ? state_->context.get() : nullptr, counter_, plaintext, record.data())) {
    return std::unexpected("vex1: seal failed");
  }
  ++counter_;
  return record;
}

std::expected<void, std::string> Sealer::seal_in_place(Bytes& buffer, std::size_t from) {
  if (counter_ >= COUNTER_LIMIT) return std::unexpected("vex1: send counter exhausted");
  if (from > buffer.size()) return std::unexpected("vex1: seal failed");
  std::size_t end = buffer.size();
  buffer.resize(end + TAG_SIZE);
  // GCM encrypts a block at a time into the same place, each block read before it is written.
  if (!seal_record(state_ ? state_->context.get() : nullptr, counter_, std::span(buffer).subspan(from, end - from),
                   buffer.data() + from)) {
    buffer.resize(end);
    OPENSSL_cleanse(buffer.data() + from, end - from);
    return std::unexpected("vex1: seal failed");
  }
  ++counter_;
  return {};
}

struct Opener::State {
  CipherContextPtr context;
};

Opener::Opener(const SecretKey& key, std::uint64_t counter)
    : state_(std::make_unique<State>(gcm_context(key, false))), counter_(counter) {}
Opener::Opener(Opener&&) noexcept = default;
Opener& Opener::operator=(Opener&&) noexcept = default;
Opener::~Opener() = default;

namespace {

// Opens `record` into `out` (its own first bytes or another place with room for its ciphertext);
// what a record that fails left in `out` is wiped.
bool open_record(EVP_CIPHER_CTX* context, std::uint64_t counter, std::span<const std::uint8_t> record,
                 std::uint8_t* out) {
  if (context == nullptr || record.size() < TAG_SIZE) return false;
  auto ciphertext = record.first(record.size() - TAG_SIZE);
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::copy(record.end() - TAG_SIZE, record.end(), tag.begin());
  std::uint8_t final_block[16];
  int written = 0;
  if (!start_record(context, counter, false) || !transform(context, ciphertext, out) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context, final_block, &written) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out, ciphertext.size());
    return false;
  }
  return true;
}

}  // namespace

std::expected<Bytes, std::string> Opener::open(std::span<const std::uint8_t> record) {
  Bytes plaintext(record.size() < TAG_SIZE ? 0 : record.size() - TAG_SIZE);
  if (!open_record(state_ ? state_->context.get() : nullptr, counter_, record, plaintext.data())) {
    return std::unexpected(std::string(AUTHENTICATION_FAILED));
  }
  ++counter_;
  return plaintext;
}

std::expected<std::span<std::uint8_t>, std::string> Opener::open_in_place(std::span<std::uint8_t> record) {
  if (!open_record(state_ ? state_->context.get() : nullptr, counter_, record, record.data())) {
    return std::unexpected(std::string(AUTHENTICATION_FAILED));
  }
  ++counter_;
  return record.first(record.size() - TAG_SIZE);
}

}  // namespace quillmore::shell_core
