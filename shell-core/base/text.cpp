#include "shell-core/base/text.hpp"

namespace quillmore::shell_core {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// How many bytes of the sequence that `bytes` starts with are well-formed: its whole length
// when valid, else the maximal prefix that could still have begun a valid sequence (at least 1).
// `valid` says which.
std::size_t sequence_length(std::string_view bytes, bool& valid) {
  auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  unsigned char lead = byte(0);
  valid = lead < 0x80;
  if (valid) return 1;
  // Expected length, and the range of the second byte (which rules out overlong forms,
  // surrogates and code points past U+10FFFF).
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t seen = 1;
  while (length != 0 && seen < length && seen < bytes.size()) {
    unsigned char next = byte(seen);
    if (next < (seen == 1 ? low : 0x80) || next > (seen == 1 ? high : 0xBF)) break;
    ++seen;
  }
  valid = length != 0 && seen == length;
  return seen;
}

}  // namespace

std::optional<Utf8Sequence> decode_utf8_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool valid = false;
  std::size_t length = sequence_length(text, valid);
  if (!valid) return std::nullopt;
  auto lead = static_cast<unsigned char>(text[0]);
  char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return Utf8Sequence{code_point, length};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = false;
    std::size_t length = sequence_length(bytes, valid);
    if (valid) {
      text.append(bytes.substr(0, length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (true) {
    auto front = decode_utf8_front(text);
    if (!front || !is_white_space(front->code_point)) break;
    text.remove_prefix(front->length);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto back = decode_utf8_front(text.substr(start));
    if (!back || back->length != text.size() - start || !is_white_space(back->code_point)) break;
    text.remove_suffix(back->length);
  }
  return text;
}

std::string escape_log_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&out](unsigned char byte) {
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  };
  auto plain = [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; };
  while (!text.empty()) {
    // A run of plain ASCII, the most of every message, goes in whole.
    std::size_t run = 0;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          escape_byte(c);
      }
      text.remove_prefix(1);
      continue;
    }
    bool valid = false;
    std::size_t length = sequence_length(text, valid);
    bool c1_control = valid && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (valid && !c1_control) {
      out.append(text.substr(0, length));
    } else {
      for (std::size_t i = 0; i < length; ++i) escape_byte(static_cast<unsigned char>(text[i]));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace quillmore::shell_core
