#pragma once
// A temporary home folder for one test: HOME points at it and the XDG variables are unset,
// so every location of the desktop falls below it. Removed with everything in it at the end.

#include <filesystem>

namespace quillmore::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// The permission bits of what is at `path` (0 when nothing is).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace quillmore::testing
