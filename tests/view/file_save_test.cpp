#include "view/file_save.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell-core/base/runtime.hpp"
#include "support/temp_home.hpp"

namespace quillmore::view {
namespace {

using testing::read_file;
using testing::TempHome;

TEST(SanitizeFilename, ProposedNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../etc", "_etc"},
      {"  .report.csv.  ", "report.csv"},
      {"a:b\\c", "a_b_c"},
      {"", "download"},
      {" \t\n ", "download"},
      {"...", "download"},
      // Trimmed until neither white space nor a dot is left at an end.
      {". .", "download"},
      {". a .", "a"},
      {" .\t. report.csv . ", "report.csv"},
      {std::string_view("a\0b", 3), "a_b"},
      {"\u00a0\u3000name\u2003", "name"},  // Unicode white space at both ends
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
      {"/", "_"},
      {"summary.PDF", "summary.PDF"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(sanitize_filename(name), expected) << "name: " << name;
  }
}

struct Outcome {
  std::expected<SaveResult, std::string> result;
  std::vector<platform::SaveDialogOptions> asked;
};

// Runs one save with a dialog that answers `answer` and records what it was asked.
Outcome save(SaveRequest request, platform::SaveDialogAnswer answer,
             std::optional<std::filesystem::path> downloads = std::nullopt) {
  auto asked = std::make_shared<std::vector<platform::SaveDialogOptions>>();
  std::promise<std::expected<SaveResult, std::string>> done;
  auto result = done.get_future();
  save_file_with(
      [asked, answer](const platform::SaveDialogOptions& options, platform::SaveDialogDone answered) {
        asked->push_back(options);
        answered(answer);
      },
      std::move(downloads), std::move(request), [&done](auto outcome) { done.set_value(std::move(outcome)); });
  auto value = result.get();
  return Outcome{std::move(value), *asked};
}

const platform::SaveDialogAnswer CANCEL = std::optional<std::filesystem::path>{};

TEST(SaveFile, DialogGetsNameFilterAndDownloadsFolder) {
  struct Case {
    std::string name;
    std::string proposed;
    std::vector<platform::FileFilter> filters;
  };
  const Case cases[] = {
      {"  .report.csv.  ", "report.csv", {{"CSV", {"csv"}}}},
      {"summary.PDF", "summary.PDF", {{"PDF", {"pdf"}}}},
      {"archive.tar.gz", "archive.tar.gz", {{"GZ", {"gz"}}}},
      {"README", "README", {}},
      {"", "download", {}},
      {"...", "download", {}},
  };
  for (const auto& item : cases) {
    auto outcome = save({.name = item.name, .mime = std::nullopt, .data_base64 = "aGk="}, CANCEL, "/home/u/Downloads");
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(outcome.result->status, "cancelled");
    EXPECT_EQ(outcome.result->path, std::nullopt);
    ASSERT_EQ(outcome.asked.size(), 1u);
    EXPECT_EQ(outcome.asked[0].file_name, item.proposed);
    ASSERT_EQ(outcome.asked[0].filters.size(), item.filters.size()) << item.name;
    for (std::size_t i = 0; i < item.filters.size(); ++i) {
      EXPECT_EQ(outcome.asked[0].filters[i].name, item.filters[i].name);
      EXPECT_EQ(outcome.asked[0].filters[i].extensions, item.filters[i].extensions);
    }
    EXPECT_EQ(outcome.asked[0].directory, std::filesystem::path("/home/u/Downloads"));
  }
  EXPECT_EQ(save({.name = "a.txt", .mime = "text/plain", .data_base64 = ""}, CANCEL).asked.at(0).directory,
            std::nullopt);
}

TEST(SaveFile, WritesTheBytesAndAppendsTheExtensionLeftOff) {
  TempHome home;
  struct Case {
    std::string proposed;
    std::string typed;
    std::string written;
  };
  const Case cases[] = {
      {"summary.PDF", "summary", "summary.pdf"},
      {"summary.PDF", "summary.Pdf", "summary.Pdf"},
      {"notes", "notes", "notes"},
      {"data.csv", "other.txt", "other.txt"},
  };
  for (const auto& item : cases) {
    auto chosen = home.path() / item.typed;
    auto outcome =
        save({.name = item.proposed, .mime = std::nullopt, .data_base64 = "AAEC/w=="}, std::optional(chosen));
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(outcome.result->status, "saved");
    auto written = home.path() / item.written;
    EXPECT_EQ(outcome.result->path, written.string());
    EXPECT_EQ(read_file(written), std::string("\x00\x01\x02\xff", 4));
    std::filesystem::remove(written);
  }
  // An existing file is replaced whole.
  testing::write_file(home.path() / "old.txt", "a much longer previous content");
  auto outcome =
      save({.name = "old.txt", .mime = std::nullopt, .data_base64 = "aGk="}, std::optional(home.path() / "old.txt"));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(read_file(home.path() / "old.txt"), "hi");
}

TEST(SaveFile, LimitsAndErrors) {
  TempHome home;
  // Exactly at the limit: accepted and decoded (the dialog is asked); one more is refused first.
  std::string at_limit(MAX_BASE64_CHARS, 'A');
  EXPECT_EQ(MAX_BASE64_CHARS, 89'478'484u);
  auto accepted = save({.name = "big.bin", .mime = std::nullopt, .data_base64 = at_limit}, CANCEL);
  ASSERT_TRUE(accepted.result) << accepted.result.error();
  EXPECT_EQ(accepted.asked.size(), 1u);
  at_limit += 'A';
  auto refused = save({.name = "big.bin", .mime = std::nullopt, .data_base64 = std::move(at_limit)}, CANCEL);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), "File too large: max 64 MB per save");
  EXPECT_TRUE(refused.asked.empty());

  struct Case {
    std::string data;
    platform::SaveDialogAnswer answer;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"QUJ", CANCEL, "Bad base64 payload: "},  // three characters without padding
      {"aGk", CANCEL, "Bad base64 payload: "},
      {"a-k=", CANCEL, "Bad base64 payload: "},  // outside the standard alphabet
      {"aGk=", std::unexpected(std::string("portal failed")), "portal failed"},
      {"aGk=", std::optional(home.path() / "missing-dir" / "x.txt"), "No such file or directory"},
  };
  for (const auto& item : cases) {
    auto outcome = save({.name = "x.txt", .mime = std::nullopt, .data_base64 = item.data}, item.answer);
    ASSERT_FALSE(outcome.result) << item.data;
    EXPECT_TRUE(outcome.result.error().starts_with(item.error_prefix)) << outcome.result.error();
  }
}

using SaveOutcome = std::future<std::expected<SaveResult, std::string>>;

// A dialog that keeps every save's callback until the test answers.
struct HeldDialogs {
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<platform::SaveDialogDone> waiting;

  SaveDialog dialog() {
    return [this](const platform::SaveDialogOptions&, platform::SaveDialogDone done) {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(done));
      asked.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return asked.wait_for(lock, std::chrono::seconds(10), [&] { return waiting.size() == count; });
  }
};

SaveOutcome start_save(HeldDialogs& dialogs) {
  auto promise = std::make_shared<std::promise<std::expected<SaveResult, std::string>>>();
  auto outcome = promise->get_future();
  save_file_with(dialogs.dialog(), std::nullopt, {.name = "f", .mime = std::nullopt, .data_base64 = "aGk="},
                 [promise](auto result) { promise->set_value(std::move(result)); });
  return outcome;
}

TEST(SaveFile, SeveralSavesWaitForTheirDialogsAtOnce) {
  TempHome home;
  HeldDialogs dialogs;
  std::vector<SaveOutcome> results;
  for (int i = 0; i < 3; ++i) results.push_back(start_save(dialogs));
  // All three dialogs are open together: the saves do not queue behind one another.
  ASSERT_TRUE(dialogs.wait_for(3));
  for (std::size_t i = 0; i < 3; ++i) dialogs.waiting[i](std::optional(home.path() / ("file" + std::to_string(i))));
  // The dialogs opened in any order: a file is whole once every save has answered.
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto value = result.get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->status, "saved");
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(home.path() / ("file" + std::to_string(i))), "hi");
}

TEST(SaveFile, OpenDialogsHoldNoBlockingThread) {
  TempHome home;
  HeldDialogs dialogs;
  std::vector<SaveOutcome> results;
  // More open dialogs than the blocking pool has threads.
  for (int i = 0; i < 5; ++i) results.push_back(start_save(dialogs));
  ASSERT_TRUE(dialogs.wait_for(5));

  std::promise<void> ran;
  auto job = ran.get_future();
  boost::asio::post(shell_core::Runtime::global().blocking(), [&ran] { ran.set_value(); });
  EXPECT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  for (auto& done : dialogs.waiting) done(CANCEL);
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto value = result.get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->status, "cancelled");
  }
  job.wait();
}

TEST(SaveResult, Json) {
  EXPECT_EQ(nlohmann::json(SaveResult{.status = "cancelled", .path = std::nullopt}).dump(),
            R"({"path":null,"status":"cancelled"})");
  EXPECT_EQ(nlohmann::json(SaveResult{.status = "saved", .path = "/tmp/a"}).dump(),
            R"({"path":"/tmp/a","status":"saved"})");
}

}  // namespace
}  // namespace quillmore::view
