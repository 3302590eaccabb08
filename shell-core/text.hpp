#pragma once
// Text in the protocols' own alphabet: header names, host names and extensions compare
// without regard to ASCII case, whatever the process's locale; header values and cookie pairs
// are trimmed of the blanks HTTP allows around them, and read as text only when visible.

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

}  // namespace quillmore::shell_core
