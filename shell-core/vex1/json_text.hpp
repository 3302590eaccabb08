#pragma once
// JSON strings as the channel's envelopes hold them: written byte for byte as the JSON library
// writes them, read and checked as it reads them, and plain text (nearly every byte of a busy
// channel) passed through without either. The envelope code builds on these. The reading side
// is inline here: it runs for every record, and a call into another file cost a text frame's
// reading a fifth of its time.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/vex1/channel.hpp"

namespace quillmore::shell_core::json_text {

// Printable ASCII without quote or backslash: the same in JSON as it stands. Base64 data and
// the ids are always plain, and they make up nearly every byte of a busy channel.
// Eight bytes at a time: a channel carries megabytes of base64 a second through this test.
inline bool is_plain(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
  // Whether any byte of `word` is zero (exact, without false positives).
  auto has_zero = [](std::uint64_t word) { return ((word - ONES) & ~word & HIGHS) != 0; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // A byte below 0x20 borrows into its top bit, one from 0x7f up carries into it or has it
    // (a false alarm in a higher byte only follows a byte that is not plain anyway).
    bool outside = (((word - 0x20 * ONES) | word | (word + ONES)) & HIGHS) != 0;
    if (outside || has_zero(word ^ ('"' * ONES)) || has_zero(word ^ ('\\' * ONES))) return false;
  }
  bool plain = true;
  for (unsigned char c : text.substr(at)) plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain;
}

// Appends bytes to either kind of output buffer.
inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(Bytes& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}
template <class Out>
void append(Out& out, char c) {
  out.push_back(static_cast<typename Out::value_type>(c));
}

// Grows `out` ahead of `more` bytes, by no less than doubling, so that appending stays linear.
template <class Out>
void make_room(Out& out, std::size_t more) {
  if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// Text from a page may hold anything; what is not UTF-8 goes as U+FFFD instead of failing. The
// output is the JSON library's own (its dump without ASCII escaping, replacing bad UTF-8): the
// short escapes where JSON has them, \u00xx for the other control characters, one U+FFFD for each
// ill-formed start of a sequence.
template <class Out>
void append_json_string(Out& out, std::string_view text);
extern template void append_json_string(std::string& out, std::string_view text);
extern template void append_json_string(Bytes& out, std::string_view text);

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at `at` (a byte from 0x80 up), or zero with
// `skip` set to the bytes that make the ill-formed start: the lead byte alone when it cannot lead,
// else the bytes before the one that breaks the sequence (which is read again on its own), or the
// rest of the text when it ends inside the sequence.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& skip) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t follow = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    if (at + k >= text.size()) {
      skip = text.size() - at;
      return 0;
    }
    auto byte = static_cast<unsigned char>(text[at + k]);
    if (byte < low || byte > high) {
      skip = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return follow + 1;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or nothing.
inline std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Writes the UTF-8 of `code_point` at `out`; gives the place after it.
inline char* put_utf8(char* out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | code_point >> 6);
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | code_point >> 12);
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | code_point >> 18);
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// The JSON string that starts at `from` (after its opening quote) and has something to unescape
// or check, unescaped into `decoded`, and the place after its closing quote.
inline std::optional<std::size_t> unescape_json_string(std::string_view text, std::size_t from, std::string& decoded) {
  // Unescaped, a string is never longer than it was written.
  decoded.resize(text.size() - from);
  // A byte at a time: the runs between escapes are short, too short for a copy to pay.
  char* out = decoded.data();
  std::size_t i = from;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *out++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t skip = 0;
      std::size_t length = utf8_sequence(text, i, skip);
      if (length == 0) return std::nullopt;
      for (std::size_t end = i + length; i < end; ++i) *out++ = text[i];
      continue;
    }
    if (c == '"') {
      decoded.resize(static_cast<std::size_t>(out - decoded.data()));
      return i + 1;
    }
    if (c != '\\' || ++i >= text.size()) return std::nullopt;  // a raw control character, or the end
    switch (text[i++]) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '/':
        *out++ = '/';
        break;
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        // Six characters written give four bytes at most.
        auto unit = hex4(text, i);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
        i += 4;
        std::uint32_t code_point = *unit;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          // A high surrogate stands only before a low one.
          if (i + 2 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
          auto low = hex4(text, i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        out = put_utf8(out, code_point);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Reads the JSON string whose opening quote is at `at` and moves `at` past its closing quote:
// a view of the text itself when nothing in it needs unescaping, else of `decoded`, which then
// holds it unescaped. Nothing for whatever the JSON library would refuse (a raw control
// character, an unknown escape, a lone surrogate, ill-formed UTF-8, no closing quote). Inlined:
// left a call, it made reading a small plain envelope a tenth slower.
[[gnu::always_inline]] inline std::optional<std::string_view> json_string(std::string_view text, std::size_t& at,
                                                                          std::string& decoded) {
  std::size_t from = at + 1;
  auto end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  if (auto whole = text.substr(from, end - from); is_plain(whole)) {
    at = end + 1;
    return whole;
  }
  auto after = unescape_json_string(text, from, decoded);
  if (!after) return std::nullopt;
  at = *after;
  return decoded;
}

}  // namespace quillmore::shell_core::json_text
