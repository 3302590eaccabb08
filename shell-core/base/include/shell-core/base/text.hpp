#pragma once
// Text helpers. In the protocols' own alphabet: header names, host names and extensions
// compare without regard to ASCII case, whatever the process's locale; header values and
// cookie pairs are trimmed of the blanks HTTP allows around them, and read as text only when
// visible. In UTF-8: bytes from outside made into text, and text trimmed of Unicode white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmore::shell_core {

inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

// Without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Visible ASCII, space and tab only.
inline bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// One UTF-8 sequence at the front of `text`: its code point and length; none when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and code points past U+10FFFF included).
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8Sequence> decode_utf8_front(std::string_view text);

// The bytes as UTF-8 text, each maximal broken sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Without the Unicode White_Space characters around it; stops at bytes that are not UTF-8.
std::string_view trim_white_space(std::string_view text);

// A DNS name as a TLS server name: dot-separated labels of 1 to 63 letters, digits, hyphens
// and underscores, no label beginning or ending with a hyphen, 253 characters at most (a
// trailing dot allowed).
bool is_dns_name(std::string_view name);

// The text as a log line or a line on standard error may carry it: nothing in it ends the line,
// moves the cursor or starts a terminal sequence, and the bytes can be read back exactly. A
// backslash is written "\\", line feed, carriage return and tab "\n", "\r" and "\t"; every other
// C0 control, DEL, each byte of a C1 control (U+0080 to U+009F, so "\xc2\x85" for U+0085) and
// each byte that is not part of valid UTF-8 "\xNN" with two lower-case hex digits. All other
// UTF-8 ("—", "…") stays as it is.
std::string escape_log_text(std::string_view text);

// Someone else's text (a server's body, a close reason, a status line) inside a message: in
// double quotes, a quote inside written twice. The rest is left to escape_log_text at the sink,
// so that the quoted part reads the same as the line around it.
std::string quoted(std::string_view text);

}  // namespace quillmore::shell_core
