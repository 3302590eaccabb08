// PEM blocks, base64 and PKCS#8 private keys: no input crashes, and base64 has exactly one
// accepted text per byte string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell-core/base/base64.hpp"
#include "shell-core/tls/private_key.hpp"
#include "shell-core/tls/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillmore::shell_core::pem_to_der(text);
  (void)quillmore::shell_core::read_private_key(text);

  if (auto decoded = quillmore::shell_core::base64_decode(text)) {
    if (quillmore::shell_core::base64_encode(*decoded) != text) std::abort();
  }
  auto encoded = quillmore::shell_core::base64_encode({data, size});
  auto round_trip = quillmore::shell_core::base64_decode(encoded);
  if (!round_trip || round_trip->size() != size || !std::equal(round_trip->begin(), round_trip->end(), data)) {
    std::abort();
  }
  return 0;
}
