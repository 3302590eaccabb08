#include "view/stores/store_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"
#include "view/file_log.hpp"
#include "view/stores/library_root.hpp"

namespace quillmore::view {

// A store of the usual shape: a version and a list of named servers; "name" is required.
struct SampleStore {
  int version = 0;
  std::vector<std::string> names;
  bool operator==(const SampleStore&) const = default;
};

void from_json(const nlohmann::json& json, SampleStore& store) {
  json.at("version").get_to(store.version);
  for (const auto& server : json.at("servers")) store.names.push_back(server.at("name").get<std::string>());
}

namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

class StoreFiles : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path store = store_path("trusted_servers.json");
  std::filesystem::path corrupt = home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json.corrupt";

  void SetUp() override { init_with_dir("desktop", home.path() / "logs"); }
  std::string logged() { return read_file(home.path() / "logs/desktop.log"); }
};

TEST_F(StoreFiles, ValidStoreLoads) {
  write_file(store, R"({"version": 2, "servers": [{"name": "a"}, {"name": "b", "extra": true}]})");
  EXPECT_EQ(load_json_or_quarantine<SampleStore>(store), (SampleStore{2, {"a", "b"}}));
  EXPECT_TRUE(std::filesystem::exists(store));
}

TEST_F(StoreFiles, MissingOrUnreadableStoreIsEmptyAndSilent) {
  struct Case {
    std::string what;
    std::function<void()> put;  // puts it in the store's place
  };
  std::vector<Case> cases = {
      {"nothing", [] {}},
      {"not UTF-8", [&] { write_file(store, "{\"version\": 1, \"servers\": [{\"name\": \"\xff\"}]}"); }},
      {"a folder", [&] { std::filesystem::create_directories(store / "inside"); }},
      // A regular file whose first read fails (EIO: nothing is mapped at address 0).
      {"a read error", [&] { std::filesystem::create_symlink("/proc/self/mem", store); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }},
  };
  // Permission bits do not stop root from reading: the read error above stands in for it then.
  if (::geteuid() != 0) {
    cases.push_back({"no read permission", [&] {
                       write_file(store, "{");
                       ::chmod(store.c_str(), 0);
                     }});
  }
  for (const auto& item : cases) {
    std::filesystem::remove_all(store);
    std::filesystem::remove_all(corrupt);
    std::filesystem::create_directories(store.parent_path());
    item.put();
    EXPECT_EQ(load_json_or_quarantine<SampleStore>(store), SampleStore{}) << item.what;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(store)), item.what != "nothing") << item.what;
    EXPECT_FALSE(std::filesystem::exists(corrupt)) << item.what;
  }
  EXPECT_THAT(logged(), ::testing::Not(HasSubstr("store")));
}

TEST_F(StoreFiles, InvalidStoresAreSetAside) {
  const std::string cases[] = {
      "",                                                            // empty: not JSON at all
      "[1, 2]",                                                      // JSON of the wrong shape
      R"({"version": 1, "version": 2, "servers": []})",              // a member named twice
      R"({"version": 1, "servers": [{"name": "a", "name": "b"}]})",  // ... at any depth
      R"({"version": 1, "servers": [{}]})",                          // a required member missing
      R"({"version": "one", "servers": []})",                        // a member of the wrong type
  };
  for (const auto& text : cases) {
    write_file(store, text);
    write_file(corrupt, "an older quarantine");
    EXPECT_EQ(load_json_or_quarantine<SampleStore>(store), SampleStore{}) << text;
    EXPECT_FALSE(std::filesystem::exists(store)) << text;
    EXPECT_EQ(read_file(corrupt), text);
  }
  EXPECT_THAT(logged(), HasSubstr("ERROR quillmore_view::store_io: store " + store.string() + " is unreadable ("));
  EXPECT_THAT(logged(), HasSubstr(") — setting it aside as " + corrupt.string() + " and starting fresh\n"));
  EXPECT_THAT(logged(), HasSubstr("duplicate member \"name\""));
  // The next start finds nothing and says nothing.
  auto lines_before = logged();
  EXPECT_EQ(load_json_or_quarantine<SampleStore>(store), SampleStore{});
  EXPECT_EQ(logged(), lines_before);
}

TEST(StrictJson, DuplicatesOnlyWithinOneObject) {
  EXPECT_TRUE(parse_strict_json(R"({"a": {"x": 1}, "b": {"x": 2}})").has_value());
  EXPECT_TRUE(parse_strict_json(R"([{"x": 1}, {"x": 2}])").has_value());
  EXPECT_EQ(parse_strict_json(R"({"a": {"x": 1, "y": {}, "x": 2}})").error(), "duplicate member \"x\"");
}

TEST(WriteAtomic, WritesWithOwnerOnlyModeAndLeavesNoTemporary) {
  TempHome home;
  auto target = home.path() / "manager-key.pem";
  for (std::string_view content : {"first version", ""}) {
    ASSERT_TRUE(write_atomic(target, content).has_value());
    EXPECT_EQ(read_file(target), content);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

TEST(WriteAtomic, TemporaryNameAndFailures) {
  TempHome home;
  // A stale temporary file of another mode is reused with mode 0600.
  auto target = home.path() / "manager-key.pem";
  auto temporary = home.path() / ("manager-key.tmp-" + std::to_string(::getpid()));
  write_file(temporary, "stale");
  ::chmod(temporary.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, "fresh").has_value());
  EXPECT_FALSE(std::filesystem::exists(temporary));

  // No folder: the temporary file cannot be opened.
  auto missing = home.path() / "absent" / "x.pem";
  EXPECT_EQ(write_atomic(missing, "x").error(),
            "write " + (home.path() / "absent" / ("x.tmp-" + std::to_string(::getpid()))).string() +
                ": No such file or directory");

  // The target is a folder: the rename fails, the temporary file goes, the folder stays.
  auto folder = home.path() / "folder.pem";
  std::filesystem::create_directories(folder / "inside");
  auto result = write_atomic(folder, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith("rename " + (home.path() / "folder.tmp-").string()));
  EXPECT_THAT(result.error(), HasSubstr(" → " + folder.string() + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ("folder.tmp-" + std::to_string(::getpid()))));
}

TEST(WriteAtomic, AFullDiskFailsAndLeavesTheTargetAsItWasWithNoTemporary) {
  TempHome home;
  auto target = home.path() / "manager-key.pem";
  write_file(target, "the key in use");
  // Room for 1000 bytes: the write fails part-way.
  auto failure = testing::with_file_size_limit(1000, [&] {
    auto written = write_atomic(target, std::string(4096, 'k'));
    return written ? std::string("written") : written.error();
  });
  EXPECT_THAT(failure,
              ::testing::MatchesRegex("write " + home.path().string() + "/manager-key\\.tmp-[0-9]+: File too large"));
  EXPECT_EQ(read_file(target), "the key in use");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1) << "a temporary file is left";
}

TEST(LibraryRoot, DefaultAndComparison) {
  TempHome home;
  auto root = home.path() / ".local/share/Quillmore";
  EXPECT_EQ(default_root(), root);
  EXPECT_TRUE(is_default_root(root));
  EXPECT_TRUE(is_default_root(root.string() + "/"));
  EXPECT_TRUE(is_default_root(home.path() / ".local/./share/Quillmore"));
  EXPECT_FALSE(is_default_root(home.path() / ".local/share/Quillmore/x/.."));
  EXPECT_FALSE(is_default_root(home.path() / ".local/share"));

  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(default_root(), home.path() / "data/Quillmore");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(default_root(), root);
  ::unsetenv("XDG_DATA_HOME");
}

TEST(StorePath, UnderTheApplicationDataDirectory) {
  TempHome home;
  EXPECT_EQ(store_path("known_managers.json"),
            home.path() / ".config/app.quillmore.manager.desktop/known_managers.json");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  EXPECT_EQ(store_path("known_managers.json"), home.path() / "cfg/app.quillmore.manager.desktop/known_managers.json");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillmore::view
