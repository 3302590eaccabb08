#pragma once
// Text in the protocols' own alphabet: header names, host names and extensions compare
// without regard to ASCII case, whatever the process's locale.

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

}  // namespace quillmore::shell_core
