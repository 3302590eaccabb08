// The program's own command line, as someone at a terminal without a desktop session meets it:
// no display, no session bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace quillmore {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

struct Run {
  std::string output;         // standard output
  std::optional<int> status;  // as waitpid gives it
};

// The program's standard output, and its standard error too with `errors`.
Run run_program(const std::vector<std::string>& arguments, bool errors = false) {
  std::vector<std::string> argv{QUILLMORE_DESKTOP};
  if (errors) argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", QUILLMORE_DESKTOP};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing::ChildProcess program(argv);
  Run run;
  while (auto line = program.read_line(20s)) run.output += *line + "\n";
  run.status = program.wait(20s);
  return run;
}

bool exited_with_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* variable :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUILLMORE_INSTANCES_ROOT"}) {
      ::unsetenv(variable);
    }
  }
  TempHome home_;
};

const std::string VERSION_LINE = "quillmore-manager-desktop " QUILLMORE_EXPECTED_VERSION "\n";
const std::string HELP_START = "quillmore-manager-desktop " QUILLMORE_EXPECTED_VERSION ": the Quillmore Manager";

TEST_F(CommandLine, VersionAndHelpAnswerAndExitWithoutStartingTheApplication) {
  struct Case {
    std::vector<std::string> arguments;
    bool version;  // the version line alone; else the help text
  };
  const Case cases[] = {
      {{"--version"}, true},
      {{"--help"}, false},
      {{"-V"}, true},
      {{"-h"}, false},
      {{"-h", "--version"}, false},
      {{"--help", "--version"}, false},
      {{"--version", "--help"}, true},
      {{"--something-else", "--version"}, true},
  };
  for (const auto& test : cases) {
    auto run = run_program(test.arguments);
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    if (test.version) {
      EXPECT_EQ(run.output, VERSION_LINE);
    } else {
      EXPECT_TRUE(run.output.starts_with(HELP_START)) << run.output;
    }
    EXPECT_TRUE(exited_with_zero(run.status)) << run.status.value_or(-1);
  }
  // Neither answer opened the log or any other file of the application.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// Anything else still goes to the application, which needs a display; options after "--" are
// arguments, not options.
TEST_F(CommandLine, OtherArgumentsAreLeftToTheApplication) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--versions"}, {"-v"}, {"--", "--help"}}) {
    auto run = run_program(arguments);
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(run.output, "");
    ASSERT_TRUE(run.status);
    EXPECT_FALSE(exited_with_zero(run.status));
  }
}

// Started from a terminal outside a desktop session: one sentence saying what is missing, and
// a failure status, not a crash report.
TEST_F(CommandLine, WithoutADisplayItSaysSoAndEnds) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    auto run = run_program(arguments, true);
    EXPECT_EQ(run.output,
              "cannot open the display: set DISPLAY or WAYLAND_DISPLAY, or start it from a desktop session\n");
    ASSERT_TRUE(run.status);
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 1) << *run.status;
  }
}

TEST_F(CommandLine, HelpShowsWhereTheFilesAreInThisEnvironment) {
  auto home = home_.path().string();
  auto run = run_program({"--help"});
  EXPECT_TRUE(exited_with_zero(run.status));
  for (const auto& expected :
       {home + "/.local/state/Quillmore/desktop.log", home + "/.config/app.quillmore.manager.desktop",
        home + "/.local/share/Quillmore", home + "/.local/share/app.quillmore.manager.desktop",
        home + "/.cache/app.quillmore.manager.desktop", std::string("app.quillmore.client")}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << " in\n" << run.output;
  }

  ::setenv("XDG_STATE_HOME", "/elsewhere/state", 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  ::setenv("XDG_DATA_HOME", "/elsewhere/data", 1);
  ::setenv("XDG_CACHE_HOME", "/elsewhere/cache", 1);
  ::setenv("QUILLMORE_INSTANCES_ROOT", "/elsewhere/instances", 1);
  run = run_program({"--help"});
  for (const char* expected :
       {"/elsewhere/state/Quillmore/desktop.log", "/elsewhere/config/app.quillmore.manager.desktop",
        "/elsewhere/instances", "/elsewhere/data/app.quillmore.manager.desktop",
        "/elsewhere/cache/app.quillmore.manager.desktop"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << " in\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmore
