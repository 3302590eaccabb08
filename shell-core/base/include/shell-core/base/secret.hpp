#pragma once
// Copies of secrets (a private key's PEM text, its DER bytes) in owning types that wipe them when
// they go: memory handed back keeps what it held until something else is written there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmore::shell_core {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler cannot leave out.
void wipe(void* data, std::size_t size);
// The whole buffer of `text` or `bytes`, not only the part in use, then empties it.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

// Appends `more` to `text`; when that needs a larger buffer, the old one is wiped before it goes.
void append_wiping(std::string& text, std::string_view more);

// The text of a secret, wiped when it goes. Moving leaves nothing behind in the source.
class SecretText {
 public:
  SecretText() = default;
  // Implicit, so that a record holding one is built from plain text.
  SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const char* text) : text_(text) {}
  ~SecretText() { wipe(text_); }
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }

  std::string_view view() const { return text_; }
  // The text, for a holder that keeps it for good; this one is left empty.
  std::string take() && {
    std::string taken = std::move(text_);
    wipe(text_);
    return taken;
  }

 private:
  std::string text_;
};

// The bytes of a secret, wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { wipe(bytes_); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A moved vector takes its buffer along: nothing is left in the source.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quillmore::shell_core
