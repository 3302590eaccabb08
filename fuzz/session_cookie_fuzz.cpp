// Set-Cookie values of a remote server's answers: whether one clears the session, and the
// session cookie the key sign-in keeps. No value crashes; a kept cookie is one
// "gatekeeperSession=…" pair, a value clearing the session sets that cookie, and it is seen
// in any header list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell-core/base/text.hpp"
#include "shell-core/proxy/proxy.hpp"
#include "view/identity/key_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmore;
  std::string_view value(reinterpret_cast<const char*>(data), size);

  if (auto cookie = view::extract_gatekeeper_cookie(value)) {
    if (!cookie->starts_with("gatekeeperSession=")) std::abort();
    if (cookie->find_first_of(";\n") != std::string::npos) std::abort();
    if (value.find(*cookie) == std::string_view::npos) std::abort();
  }

  bool cleared = shell_core::is_session_cleared({{"Set-Cookie", std::string(value)}});
  shell_core::HeaderList several = {
      {"content-type", "text/html"}, {"set-cookie", "theme=dark; Path=/"}, {"SET-COOKIE", std::string(value)}};
  if (shell_core::is_session_cleared(several) != cleared) std::abort();
  if (cleared && !shell_core::trim_blanks(value).starts_with("gatekeeperSession")) std::abort();
  if (shell_core::is_session_cleared({{"set-cookie2", std::string(value)}})) std::abort();
  return 0;
}
