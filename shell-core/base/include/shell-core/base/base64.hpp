#pragma once
// Base64 with the standard alphabet of RFC 4648 ("+" and "/"). Decoding is strict: padding
// required, no characters outside the alphabet, and no stray bits in the last symbol, so
// every byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::shell_core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The length of the text of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes the text of `bytes` to `out`, which has room for base64_encoded_size(bytes.size())
// characters (no terminator), and gives that length.
std::size_t base64_encode_into(std::span<const std::uint8_t> bytes, char* out);

// The number of bytes `text` decodes to when it is valid (its length and padding tell).
std::size_t base64_decoded_size(std::string_view text);
// Decodes `text` into `out`, which has room for base64_decoded_size(text) bytes, and gives that
// number; fails as base64_decode does, with what it wrote to `out` wiped.
std::expected<std::size_t, std::string> base64_decode_into(std::string_view text, std::uint8_t* out);

}  // namespace quillmore::shell_core
