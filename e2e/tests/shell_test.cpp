// skybin-shell on a mounted drive, as the file managers' hooks run it: the Skybin submenu of an item, nothing for
// two items or a path off the drive, and its commands clearing the drive's cache (never a copy waiting for its
// upload). Threading: the test thread starts and stops every process by pid, bounded.
#include <algorithm>
#include <string>
#include <vector>

#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

class ShellTest : public DriveTest {
 protected:
  // skybin-shell without a display: no window, messages to standard error.
  Outcome Shell(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), SKYBIN_SHELL_PROGRAM);
    return RunProgram(arguments, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, seconds(60));
  }
  bool Cached(const std::string& name) {
    std::vector<std::string> names = CachedNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  bool AnyListingCached() {
    for (const std::string& name : CachedNames()) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tsd") == 0) return true;
    }
    return false;
  }
};

TEST_F(ShellTest, MenuListsTheSkybinSubmenuOfOneItemOnTheDrive) {
  fs::create_directories(Stored("docs"));
  WriteHostFile(Stored("docs/plan.txt"), "Plan\n");
  ASSERT_EQ(Sh("cat docs/plan.txt").out, "Plan\n");

  Outcome menu = Shell({"menu", Mount("docs/plan.txt")});
  ASSERT_EQ(menu.status, 0) << menu.err;
  const std::string lines = menu.out;
  EXPECT_EQ(lines.rfind("----\nSkybin >\n    0  Cancel processing\t", 0), 0u) << lines;
  for (const char* expected :
       {"\n    ----\n    2  Clear directory cache\tRemoves the folder listings",
        "\n    3  Clear file cache\tRemoves the drive's cached copies", "\n    ----\n    5  Program Options...\t"}) {
    EXPECT_TRUE(Contains(lines, expected)) << expected << "\n" << lines;
  }
  EXPECT_EQ(lines.substr(lines.size() - 5), "----\n") << lines;
  EXPECT_FALSE(Contains(lines, "FTP"));

  // The drive itself, reached by a relative path from the drives folder, has the submenu too.
  Outcome drive =
      RunProgram({"/bin/sh", "-c", "cd " + Quote(m_drives) + " && exec " + Quote(SKYBIN_SHELL_PROGRAM) + " menu X"},
                 {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, seconds(60));
  EXPECT_EQ(drive.status, 0) << drive.err;
  EXPECT_TRUE(Contains(drive.out, "Skybin >")) << drive.out;

  // Nothing for two items, for a path off the drive, or for a path longer than the shell hands over.
  WriteHostFile(m_local + "/here.txt", "local\n");
  const std::string tooLong = Mount(std::string(1100, 'a'));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* error;
  } cases[] = {
      {{"menu", Mount("docs/plan.txt"), Mount("docs")}, 1, "nothing of Skybin for"},
      {{"menu", m_local + "/here.txt"}, 1, "nothing of Skybin for"},
      {{"menu", tooLong}, 1, "the path is longer than 1024 characters"},
      {{"invoke", "Clear file cache", m_local + "/here.txt"}, 1, "nothing of Skybin for"},
      {{"invoke", "Defragment", Mount("docs/plan.txt")}, 2, "no command 'Defragment' here; the commands are:"},
      {{"launch", Mount("docs/plan.txt")}, 2, "unknown command launch\nusage: skybin-shell"},
      {{"properties", Mount("docs/plan.txt")}, 1, "properties needs a display"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Shell(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << c.arguments[0] << " " << c.arguments[1] << ": " << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, c.error)) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(ReadHostFile(m_local + "/here.txt"), "local\n");
}

TEST_F(ShellTest, InvokeClearsTheCachesButKeepsAWaitingCopy) {
  WriteHostFile(Stored("read.txt"), "read\n");
  ASSERT_EQ(Sh("cat read.txt").out, "read\n");
  ASSERT_TRUE(Cached("root.read.txt"));
  ASSERT_TRUE(AnyListingCached());

  // With the service away, a new file's copy waits for its upload.
  ASSERT_TRUE(m_service.Stop(SIGTERM, seconds(20)));
  ASSERT_EQ(Sh("printf 'kept\\n' > waiting.txt").status, 0);
  ASSERT_TRUE(Cached("root.waiting.txt"));

  Outcome files = Shell({"invoke", "Clear file cache", Mount("read.txt")});
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_FALSE(Cached("root.read.txt"));
  EXPECT_TRUE(Cached("root.waiting.txt"));
  EXPECT_TRUE(AnyListingCached());

  Outcome dirs = Shell({"invoke", "2", Mount("read.txt")});
  EXPECT_EQ(dirs.status, 0) << dirs.err;
  EXPECT_FALSE(AnyListingCached());
  EXPECT_TRUE(Cached("root.waiting.txt"));

  // The service back: the waiting copy reaches it, and the cleared file is read from it again.
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(ServiceHolds("waiting.txt", "kept\n"));
  EXPECT_EQ(Sh("cat read.txt").out, "read\n");
}

}  // namespace
}  // namespace skybin_e2e
