#pragma once
// Base64 with the standard alphabet of RFC 4648 ("+" and "/"). Decoding is strict: padding
// required, no characters outside the alphabet, and no stray bits in the last symbol, so
// every byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmore::shell_core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quillmore::shell_core
