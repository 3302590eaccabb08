// Fingerprint texts and nicknames: no input crashes, and what parses prints back canonically.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell-core/tls/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = quillmore::shell_core::parse_fingerprint(text)) {
    auto printed = quillmore::shell_core::fingerprint_text(*parsed);
    auto again = quillmore::shell_core::parse_fingerprint(printed);
    // Compares parsed values, not texts, so an input spelled differently from the printed form
    // still passes.
    if (!again || *again != *parsed) std::abort();
  }
  if (auto nickname = quillmore::shell_core::nickname_from_fingerprint(text)) {
    // A nickname needs at least three hyphen-separated parts: "a-b-c" has two hyphens and passes,
    // "a-b" aborts.
    if (std::count(nickname->begin(), nickname->end(), '-') < 2) std::abort();
  }
  return 0;
}
