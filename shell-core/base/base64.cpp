#include "shell-core/base/base64.hpp"

#include <fmt/core.h>

#include <array>

#include "shell-core/base/secret.hpp"

namespace quillmore::shell_core {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
  return values;
}
constexpr auto VALUES = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  char* out = text.data();
  const std::uint8_t* in = bytes.data();
  std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    std::uint32_t group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 0x3F];
    out[2] = ALPHABET[(group >> 6) & 0x3F];
    out[3] = ALPHABET[group & 0x3F];
  }
  if (std::size_t rest = bytes.size() - whole; rest > 0) {
    std::uint32_t group = in[whole] << 16 | (rest == 2 ? in[whole + 1] << 8 : 0);
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 0x3F];
    out[2] = rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t symbols = text.size() - padding;

  std::vector<std::uint8_t> bytes(symbols / 4 * 3 + (padding > 0 ? 3 - padding : 0));
  std::uint8_t* out = bytes.data();
  // What was decoded before a failure may be part of a key: it is wiped.
  auto invalid_at = [&](std::size_t i) -> std::unexpected<std::string> {
    wipe(bytes);
    if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
    return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(text[i]), i));
  };
  // Whole groups of four symbols first, checked together: every invalid value has its top bit.
  std::size_t whole = symbols / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4, out += 3) {
    std::uint8_t a = VALUES[static_cast<unsigned char>(text[i])], b = VALUES[static_cast<unsigned char>(text[i + 1])],
                 c = VALUES[static_cast<unsigned char>(text[i + 2])],
                 d = VALUES[static_cast<unsigned char>(text[i + 3])];
    if (((a | b | c | d) & 0x80) != 0) {
      for (std::size_t j = i;; ++j) {
        if (VALUES[static_cast<unsigned char>(text[j])] == INVALID) return invalid_at(j);
      }
    }
    std::uint32_t group = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  std::uint32_t group = 0;
  for (std::size_t i = whole; i < symbols; ++i) {
    std::uint8_t value = VALUES[static_cast<unsigned char>(text[i])];
    if (value == INVALID) return invalid_at(i);
    group = group << 6 | value;
  }
  if (padding > 0) {
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
    std::size_t spare_bits = padding == 2 ? 4 : 2;
    if ((group & ((1u << spare_bits) - 1)) != 0) {
      wipe(bytes);
      return std::unexpected(fmt::format("invalid last symbol at offset {}", symbols - 1));
    }
    group >>= spare_bits;
    if (padding == 1) *out++ = static_cast<std::uint8_t>(group >> 8);
    *out = static_cast<std::uint8_t>(group);
  }
  return bytes;
}

}  // namespace quillmore::shell_core
