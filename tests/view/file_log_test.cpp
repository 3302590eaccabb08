#include "view/file_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "support/read_only_folder.hpp"
#include "support/temp_home.hpp"

namespace quillmore::view {
namespace {

namespace log = shell_core::log;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempHome;

TEST(TargetRule, OwnTargetsDownToDebugOthersWarnAndError) {
  struct Case {
    std::string_view target;
    log::Level level;
    bool written;
  };
  const Case cases[] = {
      {"quillmore_view::companion", log::Level::debug, true},
      {"quillmore_view::companion", log::Level::trace, false},
      {"quillmore", log::Level::debug, true},
      {"quillmor", log::Level::info, false},
      {"hyper::client", log::Level::info, false},
      {"hyper::client", log::Level::debug, false},
      {"hyper::client", log::Level::warn, true},
      {"hyper::client", log::Level::error, true},
      {"quillmore_view::companion", log::Level::warn, true},
      {"", log::Level::error, true},
      {"", log::Level::info, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(passes_target_rule(test.level, test.target), test.written)
        << test.target << " " << log::level_name(test.level);
  }
}

TEST(Timestamp, UtcWithMillisecondsAndNothingBeforeTheEpoch) {
  using namespace std::chrono;
  auto leap_noon = sys_days{year{2024} / February / 29} + hours{12} + milliseconds{500};
  EXPECT_EQ(format_timestamp(leap_noon), "2024-02-29 12:00:00.500Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point{} - hours{5}), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2126} / January / 1} - milliseconds{1}), "2125-12-31 23:59:59.999Z");
}

TEST(LineFormat, PadsTheLevelToFive) {
  EXPECT_EQ(format_line("T", log::Level::info, "quillmore_view", "hello"), "T INFO  quillmore_view: hello\n");
  EXPECT_EQ(format_line("T", log::Level::error, "x", "a — b"), "T ERROR x: a — b\n");
}

TEST(LineFormat, EscapesTheMessageAndKeepsTheBacktracesOwnLines) {
  EXPECT_EQ(format_line("T", log::Level::warn, "x", "a\nT INFO  x: forged\x1b[2J \\ \xc2\x9b \xff"),
            R"(T WARN  x: a\nT INFO  x: forged\x1b[2J \\ \xc2\x9b \xff)"
            "\n");
  EXPECT_EQ(format_line("T", log::Level::error, "x", "PANIC at here: boom\nfake", "   0: frame\x1b\n   1: main"),
            "T ERROR x: PANIC at here: boom\\nfake\n   0: frame\\x1b\n   1: main\n");
}

class FileLog : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path path = home.path() / "desktop.log";
  std::filesystem::path predecessor = home.path() / "desktop.log.1";

  void fill(std::uintmax_t size) {
    testing::write_file(path, "");
    std::filesystem::resize_file(path, size);
  }
};

TEST_F(FileLog, RotatesOnlyAboveFiveMebibytes) {
  for (std::uintmax_t size : {ROTATE_ABOVE_BYTES, ROTATE_ABOVE_BYTES + 1}) {
    fill(size);
    testing::write_file(predecessor, "older");
    auto logger = FileLogger::open(path);
    logger->log({log::Level::info, "quillmore_view", "next"});
    bool rotated = size > ROTATE_ABOVE_BYTES;
    EXPECT_EQ(std::filesystem::file_size(predecessor), rotated ? size : 5) << size;
    // The file the test wrote was readable by everyone: the log narrows it when it opens it,
    // and the file that follows a rotation is made for the user alone.
    EXPECT_EQ(testing::mode_of(path), 0600u) << size;
    if (rotated) {
      EXPECT_EQ(testing::mode_of(predecessor), 0600u);
    }
    auto content = read_file(path);
    EXPECT_THAT(content, ::testing::EndsWith("INFO  quillmore_view: next\n"));
    EXPECT_EQ(content.size() > size, !rotated);
    // Lines go on into the new file.
    logger->log({log::Level::warn, "other", "then"});
    EXPECT_THAT(read_file(path), ::testing::EndsWith("WARN  other: then\n"));
  }
}

TEST_F(FileLog, DropsWhatTheRuleRefuses) {
  auto logger = FileLogger::open(path);
  logger->log({log::Level::debug, "quillmore_view::companion", "kept"});
  logger->log({log::Level::debug, "rustls::client", "dropped"});
  logger->log({log::Level::warn, "rustls::client", "also kept"});
  auto content = read_file(path);
  EXPECT_THAT(content, HasSubstr("DEBUG quillmore_view::companion: kept\n"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("dropped")));
  EXPECT_THAT(content, HasSubstr("WARN  rustls::client: also kept\n"));
}

TEST_F(FileLog, LinesFromManyThreadsNeverInterleave) {
  auto logger = FileLogger::open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i)
        logger->log({log::Level::info, "quillmore_view", std::string(100, static_cast<char>('a' + t))});
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read_file(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_THAT(line, ::testing::MatchesRegex(".* INFO  quillmore_view: (a+|b+|c+|d+)"));
  }
  EXPECT_EQ(count, 800);
}

// A server's text that holds a whole record and a terminal sequence stays inside its one line,
// in the file and on standard error alike.
TEST_F(FileLog, AMessageCannotForgeALineOrReachTheTerminal) {
  auto logger = FileLogger::open(path);
  ::testing::internal::CaptureStderr();
  logger->log({log::Level::warn, "quillmore_view::key_session",
               "refused: \"no\n2025-01-01 00:00:00.000Z INFO  quillmore_view::key_session: session established "
               "\x1b[2J\x1b]0;owned\x07\r\""});
  auto printed = ::testing::internal::GetCapturedStderr();
  auto content = read_file(path);
  EXPECT_EQ(printed, content);
  ASSERT_THAT(content, ::testing::MatchesRegex("[0-9-]+ [0-9:.]+Z [^\n]*\n"));
  EXPECT_EQ(content.substr(content.find("WARN")),
            R"(WARN  quillmore_view::key_session: refused: "no\n2025-01-01 00:00:00.000Z INFO  )"
            R"(quillmore_view::key_session: session established \x1b[2J\x1b]0;owned\x07\r")"
            "\n");
}

// ---- the log folder changing under a running program ----

// The user deletes the log folder: the next line makes it, and the file, again.
TEST_F(FileLog, ARemovedFolderIsMadeAgainOnTheNextLine) {
  auto dir = home.path() / "state/Quillmore";
  auto file = dir / "desktop.log";
  std::filesystem::create_directories(dir);
  auto logger = FileLogger::open(file);
  logger->log({log::Level::info, "quillmore_view", "before"});
  std::filesystem::remove_all(home.path() / "state");
  logger->log({log::Level::info, "quillmore_view", "after"});
  EXPECT_THAT(read_file(file), ::testing::MatchesRegex("[^\n]* INFO  quillmore_view: after\n"));
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  EXPECT_EQ(testing::mode_of(file), 0600u);
}

// The folder cannot be made again (a file took its place): standard error goes on with every
// line and says once why the file has none; once the way is clear the file is back.
TEST_F(FileLog, AFolderThatCannotBeMadeAgainIsReportedOnceAndTriedLater) {
  using namespace std::chrono_literals;
  auto dir = home.path() / "state/Quillmore";
  auto file = dir / "desktop.log";
  std::filesystem::create_directories(dir);
  FileLogger logger(file, open_log_file(file), 100ms);
  std::filesystem::remove_all(home.path() / "state");
  testing::write_file(home.path() / "state", "a file where the folder was");

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) logger.log({log::Level::info, "quillmore_view", fmt::format("line {}", i)});
  std::this_thread::sleep_for(150ms);
  logger.log({log::Level::info, "quillmore_view", "still blocked"});
  auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("INFO  quillmore_view: line 49\n"));
  EXPECT_THAT(printed, HasSubstr("INFO  quillmore_view: still blocked\n"));
  const std::string lost = "WARN  quillmore_view::logging: log file " + file.string() +
                           " cannot be written (Not a directory) — logging to standard error only until it can\n";
  EXPECT_THAT(printed, HasSubstr(lost));
  EXPECT_EQ(printed.find(lost), printed.rfind(lost)) << "reported more than once";

  std::filesystem::remove(home.path() / "state");
  std::this_thread::sleep_for(150ms);
  logger.log({log::Level::info, "quillmore_view", "back"});
  EXPECT_THAT(read_file(file),
              ::testing::MatchesRegex("[^\n]* WARN  quillmore_view::logging: log file " + file.string() +
                                      " reopened — [^\n]*\n[^\n]* INFO  quillmore_view: back\n"));
  EXPECT_EQ(testing::mode_of(dir), 0700u);
}

// The folder turns read-only while the file is due for rotation: the lines go on into the file
// the logger has, and it rotates once the folder is writable again.
TEST_F(FileLog, AFolderMadeReadOnlyKeepsTheLinesInTheOpenFile) {
  using namespace std::chrono_literals;
  std::string unavailable;
  // On a thread of its own: that thread alone sees the folder read-only.
  std::thread([&] {
    testing::ReadOnlyFolder folder(home.path());
    fill(ROTATE_ABOVE_BYTES + 1);
    FileLogger logger(path, open_log_file(path), 50ms);
    if (!folder.make_read_only()) {
      unavailable = folder.unavailable();
      return;
    }
    logger.log({log::Level::info, "quillmore_view", "read-only"});
    logger.log({log::Level::info, "quillmore_view", "still read-only"});
    EXPECT_FALSE(std::filesystem::exists(predecessor));
    ASSERT_TRUE(folder.make_writable());
    auto written = read_file(path).substr(ROTATE_ABOVE_BYTES + 1);
    EXPECT_THAT(written, ::testing::MatchesRegex("[^\n]* read-only\n[^\n]* still read-only\n"));

    std::this_thread::sleep_for(100ms);
    logger.log({log::Level::info, "quillmore_view", "writable"});
    std::error_code absent;
    EXPECT_EQ(std::filesystem::file_size(predecessor, absent), ROTATE_ABOVE_BYTES + 1 + written.size());
    EXPECT_THAT(read_file(path), ::testing::MatchesRegex("[^\n]* INFO  quillmore_view: writable\n"));
  }).join();
  if (!unavailable.empty()) GTEST_SKIP() << "the folder cannot be made read-only here: " << unavailable;
}

TEST(InitWithDir, StartLineThenSecondInstallChangesNothing) {
  TempHome home;
  auto dir = log_dir();
  ASSERT_EQ(dir, home.path() / ".local/state/Quillmore");
  init_with_dir("desktop", dir);
  ASSERT_NE(log_path(), nullptr);
  EXPECT_EQ(*log_path(), *dir / "desktop.log");
  EXPECT_EQ(log::max_level(), log::Level::debug);
  log::debug("quillmore_view::test", "after {}", 1);
  log::emit(log::Level::trace, "quillmore_view::test", "never");

  auto other = home.path() / "other";
  init_with_dir("second", other);
  EXPECT_EQ(*log_path(), *dir / "desktop.log");
  EXPECT_EQ(read_file(other / "second.log"), "");

  auto content = read_file(*dir / "desktop.log");
  EXPECT_THAT(content, ::testing::MatchesRegex(
                           "[0-9-]+ [0-9:.]+Z INFO  quillmore_view::logging: quillmore desktop starting — log at " +
                           (*dir / "desktop.log").string() + "\n.*DEBUG quillmore_view::test: after 1\n"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("never")));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("second")));
}

TEST(InitWithDir, WithoutDirectoryLogsToStandardErrorOnly) {
  ::testing::internal::CaptureStderr();
  init_with_dir("desktop", std::nullopt);
  auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_path(), nullptr);
  EXPECT_THAT(printed, HasSubstr("INFO  quillmore_view::logging: quillmore desktop starting — log at (stderr only)\n"));
}

TEST(InitWithDir, UncreatableDirectoryStillNamesTheFile) {
  TempHome home;
  testing::write_file(home.path() / "blocked", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  init_with_dir("desktop", home.path() / "blocked");
  auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("log at " + (home.path() / "blocked" / "desktop.log").string()));
}

// ---- fatal failures: each case dies in a child process and leaves its report in the log ----

class PanicHook : public ::testing::Test {
 protected:
  TempHome home;

  void start_logging() {
    init_with_dir("desktop", log_dir());
    install_panic_hook();
  }
  std::string logged() { return read_file(home.path() / ".local/state/Quillmore/desktop.log"); }
};

TEST_F(PanicHook, UncaughtExceptionInAThread) {
  EXPECT_EXIT(
      {
        start_logging();
        std::thread([] { throw std::runtime_error("the disk is on fire"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto content = logged();
  EXPECT_THAT(content, HasSubstr("INFO  quillmore_view::logging: panic hook installed\n"));
  EXPECT_THAT(content, HasSubstr("ERROR quillmore_view::logging: PANIC at uncaught exception of type "
                                 "std::runtime_error: the disk is on fire\n"));
  // Reported once, with a backtrace below it.
  EXPECT_EQ(content.find("PANIC"), content.rfind("PANIC"));
  EXPECT_THAT(content, ::testing::ContainsRegex("PANIC.*\n +0: "));
}

TEST_F(PanicHook, PanicCarriesItsSourceLocation) {
  EXPECT_EXIT(
      {
        start_logging();
        log::panic("invalid compiled-in companion.json");
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at .*file_log_test.cpp:[0-9]+:[0-9]+: invalid compiled-in");
  EXPECT_THAT(logged(), ::testing::ContainsRegex(
                            "PANIC at [^ ]*file_log_test.cpp:[0-9]+:[0-9]+: invalid compiled-in companion.json\n"));
}

TEST_F(PanicHook, FatalSignalEndsAsItWouldHave) {
  EXPECT_EXIT(
      {
        // Whatever was there before (a sanitizer's own handler, say) is what ends the process.
        std::signal(SIGSEGV, SIG_DFL);
        start_logging();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_THAT(logged(), HasSubstr("PANIC at signal SIGSEGV"));
}

// A fatal failure's message may be anyone's text: it stays on the PANIC line, while the
// backtrace below it keeps a line per frame.
TEST_F(PanicHook, TheMessageIsEscapedTheBacktraceKeepsItsLines) {
  EXPECT_EXIT(
      {
        start_logging();
        std::thread([] {
          throw std::runtime_error("boom\n2025-01-01 00:00:00.000Z INFO  quillmore_view::logging: all is well\x1b[2J");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto content = logged();
  EXPECT_THAT(content, HasSubstr(R"(PANIC at uncaught exception of type std::runtime_error: boom\n2025-01-01 )"
                                 R"(00:00:00.000Z INFO  quillmore_view::logging: all is well\x1b[2J)"
                                 "\n"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("\x1b")));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("\n2025-01-01")));
  EXPECT_THAT(content, ::testing::ContainsRegex("PANIC[^\n]*\n +0: [^\n]*\n +1: "));
}

TEST_F(PanicHook, TheDefaultReportOnStandardErrorIsEscaped) {
  EXPECT_EXIT(log::panic("compiled-in data\nbroken\x1b[2J"), ::testing::KilledBySignal(SIGABRT),
              R"(panicked at .*file_log_test.cpp:[0-9]+:[0-9]+: compiled-in data\\nbroken\\x1b\[2J)"
              "\n");
}

TEST_F(PanicHook, NonStringPayload) {
  EXPECT_EXIT(
      {
        start_logging();
        std::thread([] { throw 42; }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(logged(), HasSubstr("PANIC at uncaught exception of type int: (non-string panic payload)\n"));
}

}  // namespace
}  // namespace quillmore::view
