#include "shell-core/base/base64.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

// Encoding takes twelve bits at a time: the two symbols of every 12-bit value, in text order.
using SymbolPair = std::array<char, 2>;
constexpr std::array<SymbolPair, 4096> make_pairs() {
  std::array<SymbolPair, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {ALPHABET[i >> 6], ALPHABET[i & 0x3F]};
  return pairs;
}
constexpr auto PAIRS = make_pairs();

void put_pair(char* out, std::uint32_t twelve_bits) { std::memcpy(out, PAIRS[twelve_bits].data(), 2); }

// Decoding ORs one entry of each of four tables per group of four symbols: each entry holds its
// symbol's bits already in place as the group's three bytes in memory order, and every invalid
// entry has bit 24 set, which no valid group has, so one test checks a whole group.
constexpr std::uint32_t INVALID_GROUP = 0x01FFFFFF;
constexpr std::uint32_t INVALID_FLAG = 0x01000000;

// `position` 0–3 within the group; bytes in memory order (the first at the lowest address).
constexpr std::array<std::uint32_t, 256> make_decode_table(int position) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    std::uint32_t value = VALUES[c];
    if (value == INVALID) {
      table[c] = INVALID_GROUP;
      continue;
    }
    std::uint32_t group = value << (18 - 6 * position);  // the 24-bit group, first byte highest
    std::uint32_t in_memory_order = (group >> 16) | (group & 0xFF00) | ((group & 0xFF) << 16);
    table[c] = in_memory_order;
  }
  return table;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> DECODE = {make_decode_table(0), make_decode_table(1),
                                                                  make_decode_table(2), make_decode_table(3)};

std::uint32_t decode_group(const char* in) {
  return DECODE[0][static_cast<unsigned char>(in[0])] | DECODE[1][static_cast<unsigned char>(in[1])] |
         DECODE[2][static_cast<unsigned char>(in[2])] | DECODE[3][static_cast<unsigned char>(in[3])];
}

// Stores the group's three bytes and one byte more, which the next group overwrites.
void put_four(std::uint8_t* out, std::uint32_t group) {
  if constexpr (std::endian::native == std::endian::big) group = std::byteswap(group);
  std::memcpy(out, &group, 4);
}

void put_three(std::uint8_t* out, std::uint32_t group) {
  out[0] = static_cast<std::uint8_t>(group);
  out[1] = static_cast<std::uint8_t>(group >> 8);
  out[2] = static_cast<std::uint8_t>(group >> 16);
}

std::uint64_t load_big_endian(const std::uint8_t* in) {
  std::uint64_t word;
  std::memcpy(&word, in, 8);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

}  // namespace

std::size_t base64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  // Six bytes at a time out of an eight-byte load, while eight bytes are there to load.
  for (; i + 8 <= size; i += 6, out += 8) {
    std::uint64_t word = load_big_endian(in + i);
    put_pair(out, static_cast<std::uint32_t>(word >> 52));
    put_pair(out + 2, static_cast<std::uint32_t>(word >> 40) & 0xFFF);
    put_pair(out + 4, static_cast<std::uint32_t>(word >> 28) & 0xFFF);
    put_pair(out + 6, static_cast<std::uint32_t>(word >> 16) & 0xFFF);
  }
  for (; i + 3 <= size; i += 3, out += 4) {
    std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    put_pair(out, group >> 12);
    put_pair(out + 2, group & 0xFFF);
  }
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t group = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 0x3F];
    out[2] = rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
  }
  return base64_encoded_size(size);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64_encoded_size(bytes.size()), '\0');
  base64_encode_into(bytes, text.data());
  return text;
}

std::size_t base64_decoded_size(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return 0;
  std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - padding;
}

std::expected<std::size_t, std::string> base64_decode_into(std::string_view text, std::uint8_t* const out) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  const std::size_t size = base64_decoded_size(text);
  const char* in = text.data();

  // What was decoded before a failure may be part of a key: it is wiped.
  auto invalid_at = [&](std::size_t i) -> std::unexpected<std::string> {
    wipe(out, size);
    if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
    return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(text[i]), i));
  };
  // The first invalid symbol of the group at `i`, which has one.
  auto invalid_in_group = [&](std::size_t i) -> std::unexpected<std::string> {
    while (VALUES[static_cast<unsigned char>(text[i])] != INVALID) ++i;
    return invalid_at(i);
  };

  const std::size_t groups = symbols / 4;
  // Groups followed by at least one more byte of output may store four bytes.
  const std::size_t roomy_groups = size == 0 ? 0 : std::min(groups, (size - 1) / 3);
  std::size_t group = 0;
  // Four groups a step, checked together; a step with an invalid symbol is redone one group at
  // a time below, which finds the first.
  for (; group + 4 <= roomy_groups; group += 4) {
    const char* at = in + group * 4;
    std::uint32_t a = decode_group(at), b = decode_group(at + 4), c = decode_group(at + 8), d = decode_group(at + 12);
    if (((a | b | c | d) & INVALID_FLAG) != 0) break;
    std::uint8_t* to = out + group * 3;
    put_four(to, a);
    put_four(to + 3, b);
    put_four(to + 6, c);
    put_four(to + 9, d);
  }
  for (; group < groups; ++group) {
    std::uint32_t value = decode_group(in + group * 4);
    if ((value & INVALID_FLAG) != 0) return invalid_in_group(group * 4);
    if (group < roomy_groups) {
      put_four(out + group * 3, value);
    } else {
      put_three(out + group * 3, value);
    }
  }

  std::uint32_t last = 0;
  for (std::size_t i = groups * 4; i < symbols; ++i) {
    std::uint8_t value = VALUES[static_cast<unsigned char>(text[i])];
    if (value == INVALID) return invalid_at(i);
    last = last << 6 | value;
  }
  if (padding > 0) {
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
    std::size_t spare_bits = padding == 2 ? 4 : 2;
    if ((last & ((1u << spare_bits) - 1)) != 0) {
      wipe(out, size);
      return std::unexpected(fmt::format("invalid last symbol at offset {}", symbols - 1));
    }
    last >>= spare_bits;
    std::uint8_t* to = out + groups * 3;
    if (padding == 1) *to++ = static_cast<std::uint8_t>(last >> 8);
    *to = static_cast<std::uint8_t>(last);
  }
  return size;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes(base64_decoded_size(text));
  auto decoded = base64_decode_into(text, bytes.data());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return bytes;
}

}  // namespace quillmore::shell_core
