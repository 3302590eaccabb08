// Writing JSON strings: the escapes and the replacement of what is not UTF-8, as the JSON library
// has them.

#include "json_text.hpp"

#include <array>

namespace quillmore::shell_core::json_text {
namespace {

// Which bytes stand in a JSON string as they are (printable ASCII without quote or backslash).
constexpr std::array<bool, 256> PLAIN_BYTES = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

template <class Out>
void append_json_string(Out& out, std::string_view text) {
  append(out, '"');
  if (is_plain(text)) {
    append(out, text);
    append(out, '"');
    return;
  }
  // A byte at a time through a small buffer: escapes are short and many, and each append to
  // `out` has its cost.
  char buffer[512];
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (used >= sizeof buffer - 8) {
      append(out, std::string_view(buffer, used));
      used = 0;
    }
    // The plain bytes up to the next other one, as many as the buffer takes.
    for (std::size_t stop = std::min(text.size(), at + (sizeof buffer - 8 - used));
         at < stop && PLAIN_BYTES[static_cast<unsigned char>(text[at])];) {
      buffer[used++] = text[at++];
    }
    if (at >= text.size()) break;
    auto c = static_cast<unsigned char>(text[at]);
    if (PLAIN_BYTES[c]) continue;  // the buffer is full
    if (c >= 0x80) {
      std::size_t skip = 0;
      std::size_t length = utf8_sequence(text, at, skip);
      if (length > 0) {
        for (std::size_t end = at + length; at < end; ++at) buffer[used++] = text[at];
      } else {
        for (char byte : {'\xEF', '\xBF', '\xBD'}) buffer[used++] = byte;
        at += skip;
      }
      continue;
    }
    ++at;
    buffer[used++] = '\\';
    switch (c) {
      case '"':
        buffer[used++] = '"';
        break;
      case '\\':
        buffer[used++] = '\\';
        break;
      case '\b':
        buffer[used++] = 'b';
        break;
      case '\t':
        buffer[used++] = 't';
        break;
      case '\n':
        buffer[used++] = 'n';
        break;
      case '\f':
        buffer[used++] = 'f';
        break;
      case '\r':
        buffer[used++] = 'r';
        break;
      default: {
        constexpr std::string_view HEX = "0123456789abcdef";
        for (char digit : {'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]}) buffer[used++] = digit;
      }
    }
  }
  buffer[used++] = '"';
  append(out, std::string_view(buffer, used));
}

template void append_json_string(std::string& out, std::string_view text);
template void append_json_string(Bytes& out, std::string_view text);

}  // namespace quillmore::shell_core::json_text
