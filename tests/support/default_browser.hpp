#pragma once
// A default web browser for the test's home (see TempHome): a launcher entry that handles http
// and https, named the default for both in the home's mimeapps.list, whose program only writes
// down each address it is given. Make it before anything in the process (or a program started
// later) asks GLib for the user's folders.

#include <filesystem>
#include <string>
#include <vector>

namespace quillmore::testing {

class DefaultBrowser {
 public:
  explicit DefaultBrowser(const std::filesystem::path& home);

  // The addresses opened so far, in order.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path record_;
};

}  // namespace quillmore::testing
