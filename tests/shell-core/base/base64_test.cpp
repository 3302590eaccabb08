// The table-driven codec against a reference that goes one bit at a time: every length near the
// edges of its wide steps, every byte value, and a bad symbol at every place of its groups.
#include "shell-core/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmore::shell_core {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_bit_by_bit(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  std::size_t bits = bytes.size() * 8;
  for (std::size_t at = 0; at < bits; at += 6) {
    unsigned value = 0;
    for (std::size_t bit = at; bit < at + 6; ++bit) {
      value = value << 1 | (bit < bits ? (bytes[bit / 8] >> (7 - bit % 8)) & 1 : 0);
    }
    text += ALPHABET[value];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Bytes 0, 1, 2, ... 255, 0, ... scrambled a little, so that each length sees many values.
std::vector<std::uint8_t> sample(std::size_t size, std::size_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) * 167 + (i >> 3));
  return bytes;
}

TEST(Base64, EveryLengthAndByteRoundTripsAsTheReferenceEncodes) {
  for (std::size_t size = 0; size <= 80; ++size) {
    for (std::size_t seed = 0; seed < 4; ++seed) {
      auto bytes = sample(size, seed);
      std::string text = base64_encode(bytes);
      ASSERT_EQ(text, encode_bit_by_bit(bytes)) << size;
      ASSERT_EQ(base64_decoded_size(text), size);
      ASSERT_EQ(base64_decode(text), bytes) << text;
    }
  }
  std::vector<std::uint8_t> every(256 * 3);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i % 3 == 0 ? i / 3 : 255 - i / 3);
  EXPECT_EQ(base64_encode(every), encode_bit_by_bit(every));
  EXPECT_EQ(base64_decode(base64_encode(every)), every);
}

TEST(Base64, TheFirstBadSymbolIsReportedWhereverItStands) {
  // 60 symbols: three steps of four groups, then three single groups.
  const std::string good = base64_encode(sample(45, 1));
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char bad : {'*', '=', '\x80', '\0'}) {
      std::string text = good;
      text[at] = bad;
      if (at + 5 < text.size()) text[at + 5] = '*';  // a later one is not the one reported
      auto decoded = base64_decode(text);
      ASSERT_FALSE(decoded) << at;
      if (bad == '=' && at == good.size() - 1) {
        EXPECT_EQ(decoded.error(), "invalid last symbol at offset 58") << at;  // taken as padding
      } else if (bad == '=') {
        EXPECT_EQ(decoded.error(), "invalid padding at offset " + std::to_string(at));
      } else {
        EXPECT_EQ(decoded.error(), "invalid symbol " + std::to_string(static_cast<unsigned char>(bad)) + " at offset " +
                                       std::to_string(at));
      }
    }
  }
  EXPECT_EQ(base64_decode("QUJD*").error(), "invalid length 5");
  EXPECT_EQ(base64_decode("====").error(), "invalid padding at offset 0");
  EXPECT_EQ(base64_decode("QUI=QUI=").error(), "invalid padding at offset 3");
}

// What was decoded before the failure may be part of a key.
TEST(Base64, DecodingIntoABufferWipesWhatItWroteWhenItFails) {
  const auto bytes = sample(48, 2);
  std::string text = base64_encode(bytes);
  std::vector<std::uint8_t> out(base64_decoded_size(text));
  ASSERT_EQ(base64_decode_into(text, out.data()), out.size());
  EXPECT_EQ(out, bytes);
  text.back() = '*';
  ASSERT_FALSE(base64_decode_into(text, out.data()));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));

  std::string padded = base64_encode(sample(47, 3));
  padded[padded.size() - 2] = 'B';  // stray bits under the padding
  out.assign(base64_decoded_size(padded), 0xAA);
  ASSERT_FALSE(base64_decode_into(padded, out.data()));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
}

}  // namespace
}  // namespace quillmore::shell_core
