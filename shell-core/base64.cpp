#include "shell-core/base64.hpp"

#include <fmt/core.h>

#include <array>

namespace quillmore::shell_core {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// The reverse of ALPHABET: indexed by a character's byte, it gives 0 to 63, or INVALID for a byte
// that is no symbol, '=' included.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
  return values;
}
constexpr auto VALUES = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text += ALPHABET[group >> 18];
    text += ALPHABET[(group >> 12) & 0x3F];
    text += ALPHABET[(group >> 6) & 0x3F];
    text += ALPHABET[group & 0x3F];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += ALPHABET[group >> 18];
    text += ALPHABET[(group >> 12) & 0x3F];
    text += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t symbols = text.size() - padding;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    std::uint8_t value = VALUES[static_cast<unsigned char>(text[i])];
    if (value == INVALID) {
      if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(text[i]), i));
    }
    group = group << 6 | value;
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  if (padding > 0) {
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
    std::size_t spare_bits = padding == 2 ? 4 : 2;
    if ((group & ((1u << spare_bits) - 1)) != 0) {
      return std::unexpected(fmt::format("invalid last symbol at offset {}", symbols - 1));
    }
    group >>= spare_bits;
    if (padding == 1) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace quillmore::shell_core
