// Store files are written by other programs: strict parsing never crashes on any text.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "view/stores/store_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillmore::view::parse_strict_json({reinterpret_cast<const char*>(data), size});
  return 0;
}
