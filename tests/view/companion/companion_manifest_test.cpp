#include "view/companion/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/temp_home.hpp"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "desktop/app.hpp"
#include "shell-core/base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace {

using testing::eventually;

// The places a Linux system keeps the companion, the user's own first, PATH last; nothing of
// another system's (".exe", "Library/Application Support", LOCALAPPDATA).
const std::vector<std::string> LINUX_CANDIDATES = {
    "${XDG_DATA_HOME}/Quillmore/Manager/quillmore-manager",
    "~/.local/share/Quillmore/Manager/quillmore-manager",
    "/usr/local/lib/quillmore/manager/quillmore-manager",
    "/usr/lib/quillmore/manager/quillmore-manager",
    "/opt/quillmore/desktop/quillmore-manager",
    "/opt/quillmore/manager/quillmore-manager",
    "quillmore-manager",
};

TEST(Manifest, CompiledInManifestListsTheLinuxPlaces) {
  std::string_view text = desktop::companion_manifest_text();
  EXPECT_TRUE(text.starts_with("{\n  \"name\": ")) << text;
  EXPECT_TRUE(text.ends_with("]\n}\n"));
  auto value = parse_strict_json(text);
  ASSERT_TRUE(value) << value.error();
  auto manifest = parse_manifest(*value);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->name, "Quillmore Manager");
  EXPECT_FALSE(manifest->command);
  EXPECT_EQ(manifest->args, (std::vector<std::string>{"companion", "--announce-json"}));
  EXPECT_EQ(manifest->commands, LINUX_CANDIDATES);
  for (const auto& command : manifest->candidates()) {
    for (const char* foreign : {".exe", "Library", "LOCALAPPDATA", "USERPROFILE", "\\"}) {
      EXPECT_EQ(command.find(foreign), std::string::npos) << command;
    }
  }
  // Written back out, the members keep their documented order and "command" is null.
  std::string written = manifest_json(*manifest).dump();
  EXPECT_TRUE(written.starts_with(
      R"({"name":"Quillmore Manager","command":null,"commands":["${XDG_DATA_HOME}/Quillmore/Manager/quillmore-manager",)"))
      << written;
  EXPECT_TRUE(written.ends_with(R"("quillmore-manager"],"args":["companion","--announce-json"]})")) << written;
}

TEST(Manifest, ParsingTakesDefaultsAndRefusesWrongTypes) {
  auto minimal = parse_manifest(nlohmann::json::parse(R"({"name": "n", "command": null, "extra": 1})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (Manifest{.name = "n", .command = {}, .commands = {}, .args = {}}));
  auto with_command = parse_manifest(nlohmann::json::parse(R"({"name": "n", "command": "a", "commands": ["b", "c"]})"));
  ASSERT_TRUE(with_command);
  EXPECT_EQ(with_command->candidates(), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* bad : {R"({"commands": []})", R"({"name": 1})", R"({"name": "n", "command": 2})",
                          R"({"name": "n", "commands": "a"})", R"({"name": "n", "args": [1]})", "[]"}) {
    EXPECT_FALSE(parse_manifest(nlohmann::json::parse(bad))) << bad;
  }
}

// A temporary home with a resource folder, two PATH folders and a few executables:
//   home/resources/bin/quillmore-manager.exe, home/first/tool (a directory), home/second/tool,
//   home/apps/quillmore-manager, home/profile/apps/quillmore-manager, home/cwd/bin/quillmore-manager.exe
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"resources/bin/quillmore-manager.exe", "second/tool", "apps/quillmore-manager",
                             "profile/apps/quillmore-manager", "cwd/bin/quillmore-manager.exe", "apps/dir/keep"}) {
      testing::write_file(root() / file, "#!/bin/sh\n");
    }
    std::filesystem::create_directories(root() / "first/tool");
    ::setenv("PATH", fmt::format("{}:{}", (root() / "first").string(), (root() / "second").string()).c_str(), 1);
    ::setenv("QUILLMORE_TEST_ROOT", root().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("QUILLMORE_TEST_UNSET");
    ASSERT_EQ(::chdir((root() / "cwd").c_str()), 0);
  }
  void TearDown() override { (void)::chdir("/"); }

  const std::filesystem::path& root() const { return home_.path(); }
  std::filesystem::path resources() const { return root() / "resources"; }

 private:
  testing::TempHome home_;
};

TEST_F(Resolve, CommandsResolveToRegularFilesOnly) {
  struct Case {
    std::string command;
    std::optional<std::string> expected;  // below the temporary home
  };
  std::vector<Case> cases = {
      {"~/apps/quillmore-manager", "apps/quillmore-manager"},
      {"${QUILLMORE_TEST_ROOT}/apps/quillmore-manager", "apps/quillmore-manager"},
      {"${QUILLMORE_TEST_UNSET}/apps/quillmore-manager", std::nullopt},
      {"${QUILLMORE_TEST_ROOT/apps/quillmore-manager", std::nullopt},
      {"~/apps/dir", std::nullopt},  // a directory
      {"~/apps/missing", std::nullopt},
      // Two components: the resource folder, never the working directory.
      {"./bin/quillmore-manager.exe", "resources/bin/quillmore-manager.exe"},
      {"bin/quillmore-manager.exe", "resources/bin/quillmore-manager.exe"},
      {"./apps/quillmore-manager", std::nullopt},
      // A bare name: the first PATH folder holding a regular file of that name.
      {"tool", "second/tool"},
      {"quillmore-manager", std::nullopt},
      {"~", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_command(resources(), c.command);
    if (c.expected) {
      ASSERT_TRUE(resolved) << c.command;
      EXPECT_EQ(resolved->lexically_normal(), root() / *c.expected) << c.command;
    } else {
      EXPECT_EQ(resolved, std::nullopt) << c.command;
    }
  }
  EXPECT_EQ(resolve_command(resources(), (root() / "second/tool").string()), root() / "second/tool");
  EXPECT_EQ(resolve_command(resources(), (root() / "first/tool").string()), std::nullopt);
  EXPECT_EQ(resolve_command(std::nullopt, "./bin/quillmore-manager.exe"), std::nullopt);
  ::unsetenv("PATH");
  EXPECT_EQ(resolve_command(resources(), "tool"), std::nullopt);
}

TEST_F(Resolve, HomeFallsBackToUserProfileAndIsSkippedWithoutEither) {
  Manifest manifest{.name = "n",
                    .command = "~/apps/quillmore-manager",
                    .commands = {"${QUILLMORE_TEST_UNSET}/x", "tool"},
                    .args = {}};
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "apps/quillmore-manager");
  ::setenv("USERPROFILE", (root() / "profile").c_str(), 1);
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "profile/apps/quillmore-manager");
  ::unsetenv("USERPROFILE");
  // Neither: the command is skipped and the list goes on to PATH.
  EXPECT_EQ(resolve_candidates(resources(), manifest), root() / "second/tool");
  ::setenv("HOME", root().c_str(), 1);
  EXPECT_EQ(resolve_candidates(resources(), Manifest{.name = "n", .command = {}, .commands = {"x/y"}, .args = {}}),
            std::nullopt);
}

// The compiled-in candidates in their order: the user's own copy (below $XDG_DATA_HOME when it is
// set, else ~/.local/share), then the machine's (/usr/local before /usr, as on PATH; /opt after),
// then PATH.
TEST_F(Resolve, TheCompiledInManifestPrefersTheUsersOwnCopyAndEndsWithPath) {
  auto shipped = parse_manifest(*parse_strict_json(desktop::companion_manifest_text()));
  ASSERT_TRUE(shipped);
  testing::write_file(root() / "second/quillmore-manager", "#!/bin/sh\n");
  EXPECT_EQ(resolve_candidates(resources(), *shipped), root() / "second/quillmore-manager");
  testing::write_file(root() / ".local/share/Quillmore/Manager/quillmore-manager", "#!/bin/sh\n");
  EXPECT_EQ(resolve_candidates(resources(), *shipped), root() / ".local/share/Quillmore/Manager/quillmore-manager");
  ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  EXPECT_EQ(resolve_candidates(resources(), *shipped), root() / ".local/share/Quillmore/Manager/quillmore-manager");
  testing::write_file(root() / "data/Quillmore/Manager/quillmore-manager", "#!/bin/sh\n");
  EXPECT_EQ(resolve_candidates(resources(), *shipped), root() / "data/Quillmore/Manager/quillmore-manager");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quillmore::view
