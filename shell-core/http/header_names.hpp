#pragma once
// Header names compared as HTTP compares them, without regard to ASCII case: for the header
// table and the copies that apply it.

#include <algorithm>
#include <string_view>

namespace quillmore::shell_core::header_names {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Less, on text in lower case.
constexpr bool lower_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

constexpr bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quillmore::shell_core::header_names
