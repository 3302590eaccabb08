#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace quillmore::platform {
namespace {

using testing::TempHome;

TEST(DownloadDir, ReadFromTheUserDirectoriesFile) {
  TempHome home;
  // $HOME is expanded, leading blanks are allowed and the last entry wins, so two entries for A
  // and B give B. A relative or unquoted value gives no folder.
  const std::pair<std::string, std::optional<std::filesystem::path>> cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home.path() / "Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", home.path() / "B"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home.path()},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
  };
  for (const auto& [file, expected] : cases) {
    testing::write_file(home.path() / ".config" / "user-dirs.dirs", file);
    EXPECT_EQ(download_dir(), expected) << file;
  }
  // With the file gone the answer is empty, not a guessed folder under the home.
  std::filesystem::remove(home.path() / ".config" / "user-dirs.dirs");
  EXPECT_EQ(download_dir(), std::nullopt);
}

TEST(ResourceDir, IsTheExecutablesFolder) {
  auto dir = resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "paths_test"));
}

}  // namespace
}  // namespace quillmore::platform
