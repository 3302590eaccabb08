#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace quillmore::platform {
namespace {

using testing::TempHome;

TEST(DownloadDir, ReadFromTheUserDirectoriesFile) {
  TempHome home;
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
  std::filesystem::remove(home.path() / ".config" / "user-dirs.dirs");
  EXPECT_EQ(download_dir(), std::nullopt);
}

TEST(CreatePrivateDirs, MakesWhatIsMissingOwnerOnlyAndLeavesTheRest) {
  TempHome home;
  using testing::mode_of;
  const auto& base = home.path();
  std::filesystem::create_directory(base / "shared");
  std::filesystem::permissions(base / "shared", std::filesystem::perms(0755));
  std::filesystem::create_directory(base / "open");
  std::filesystem::permissions(base / "open", std::filesystem::perms(0755));

  ASSERT_TRUE(create_private_dirs(base / "shared/state/Quillmore"));
  EXPECT_EQ(mode_of(base / "shared"), 0755u) << "a folder that was there";
  EXPECT_EQ(mode_of(base / "shared/state"), 0700u);
  EXPECT_EQ(mode_of(base / "shared/state/Quillmore"), 0700u);
  ASSERT_TRUE(create_private_dirs(base / "open"));
  EXPECT_EQ(mode_of(base / "open"), 0755u);

  testing::write_file(base / "file", "in the way");
  auto blocked = create_private_dirs(base / "file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create " + (base / "file/below").string() + ": Not a directory");
  auto taken = create_private_dirs(base / "file");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), (base / "file").string() + " is not a folder");
}

TEST(ResourceDir, IsTheExecutablesFolder) {
  auto dir = resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "paths_test"));
}

}  // namespace
}  // namespace quillmore::platform
