// The programs' own options: --help and --version print and exit (skybind starts nothing), skybinctl's help of
// each command, and a usage error names the command's usage. Threading: the test thread runs each program,
// bounded.
#include <string>
#include <vector>

#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

class ProgramsTest : public skybin_test::TempRootTest {};

TEST_F(ProgramsTest, HelpAndVersionPrintAndExit) {
  const std::string version = std::string(SKYBIN_VERSION) + " (build " + SKYBIN_BUILD + ")\n";
  struct Case {
    const char* program;
    const char* option;
    std::string expected;  // the start of standard output
  };
  std::vector<Case> cases = {
      {SKYBINCTL_PROGRAM, "--version", "skybinctl " + version},
      {SKYBIND_PROGRAM, "--version", "skybind " + version},
      {SKYBIN_SERVER_PROGRAM, "--version", "skybin-server " + version},
      {SKYBINCTL_PROGRAM, "--help", "usage: skybinctl "},
      {SKYBIND_PROGRAM, "--help", "usage: skybind "},
      {SKYBIN_SERVER_PROGRAM, "--help", "usage: skybin-server "},
  };
#ifdef SKYBIN_LAUNCHER_PROGRAM
  // The launcher answers them without a display.
  cases.push_back({SKYBIN_LAUNCHER_PROGRAM, "--version", "skybin " + version});
  cases.push_back({SKYBIN_LAUNCHER_PROGRAM, "--help", "usage: skybin "});
#endif
#ifdef SKYBIN_SHELL_PROGRAM
  cases.push_back({SKYBIN_SHELL_PROGRAM, "--version", "skybin-shell " + version});
  cases.push_back({SKYBIN_SHELL_PROGRAM, "--help", "usage: skybin-shell "});
#endif
  for (const Case& c : cases) {
    Outcome outcome = RunProgram({c.program, c.option}, {}, seconds(30));
    EXPECT_EQ(outcome.status, 0) << c.program << " " << c.option << ": " << outcome.err;
    EXPECT_EQ(outcome.out.substr(0, c.expected.size()), c.expected) << c.program << " " << c.option;
    EXPECT_EQ(outcome.err, "") << c.program << " " << c.option;
  }
  // skybind printed and ended: it took no lock and opened no socket in the root.
  EXPECT_FALSE(HostFileExists(HostPath("run/skybind.lock")));
  EXPECT_FALSE(platform::WNetSystemProcessRunning());

  Outcome unknown = RunProgram({SKYBIND_PROGRAM, "--bogus"}, {}, seconds(30));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(Contains(unknown.err, "skybind: unknown argument --bogus\nusage: skybind")) << unknown.err;
  EXPECT_FALSE(HostFileExists(HostPath("run/skybind.lock")));
}

TEST_F(ProgramsTest, EachSkybinctlCommandHasItsHelp) {
  const char* const commands[] = {"info",   "ls",      "get",    "put",      "mkdir",      "rm",
                                  "rename", "move",    "logout", "connect",  "disconnect", "status",
                                  "sync",   "monitor", "site",   "settings", "cache",      "complete"};
  for (const char* command : commands) {
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      std::vector<std::string> arguments = {SKYBINCTL_PROGRAM};
      arguments.insert(arguments.end(), form.begin(), form.end());
      Outcome outcome = RunProgram(arguments, {"SKYBIN_SKYBIND=/nonexistent/skybind"}, seconds(30));
      EXPECT_EQ(outcome.status, 0) << command << ": " << outcome.err;
      EXPECT_TRUE(Contains(outcome.out, std::string("skybinctl ")) && Contains(outcome.out, command))
          << command << ": " << outcome.out;
      EXPECT_EQ(outcome.out.rfind("usage: skybinctl ", 0), 0u) << command << ": " << outcome.out;
    }
  }
  // The help of a command with operands that would be used otherwise: nothing is done.
  Outcome withOperands =
      RunProgram({SKYBINCTL_PROGRAM, "--host", "127.0.0.1:9", "rm", "/x", "--help"}, {}, seconds(30));
  EXPECT_EQ(withOperands.status, 0) << withOperands.err;
  EXPECT_TRUE(Contains(withOperands.out, "usage: skybinctl [--host HOST[:PORT]] [--user NAME] rm PATH\n"));

  // PATHKEY is explained where it is used.
  Outcome cache = RunProgram({SKYBINCTL_PROGRAM, "cache", "--help"}, {}, seconds(30));
  EXPECT_TRUE(Contains(cache.out, "PATHKEY names the folder")) << cache.out;
  EXPECT_TRUE(Contains(cache.out, "'docs\\2026' for /docs/2026")) << cache.out;
  Outcome general = RunProgram({SKYBINCTL_PROGRAM, "--help"}, {}, seconds(30));
  EXPECT_TRUE(Contains(general.out, "PATHKEY names a folder")) << general.out;

  // A usage error shows the usage of that command, a wrong command the whole list.
  Outcome wrong = RunProgram({SKYBINCTL_PROGRAM, "sync", "--wait"}, {}, seconds(30));
  EXPECT_EQ(wrong.status, 2);
  EXPECT_TRUE(Contains(wrong.err, "usage: skybinctl sync [--wait SECONDS]\nTries every copy")) << wrong.err;
  Outcome unknownHelp = RunProgram({SKYBINCTL_PROGRAM, "help", "bogus"}, {}, seconds(30));
  EXPECT_EQ(unknownHelp.status, 2);
  EXPECT_TRUE(Contains(unknownHelp.err, "unknown command bogus\nusage: skybinctl [--host")) << unknownHelp.err;
}

}  // namespace
}  // namespace skybin_e2e
