// The desktop program. For now it brings up diagnostics and reports what it would show.
#include <cstdio>

#include "view/logging.hpp"

int main() {
  using namespace quillmore;
  view::init_with_dir("desktop", view::log_dir());
  view::install_panic_hook();
  std::fputs("Quillmore Manager: the window shell is not part of this build yet.\n", stderr);
  return 0;
}
