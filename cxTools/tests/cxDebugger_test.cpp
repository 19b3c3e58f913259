// Tests of the debug log: entry form, switching, rotation, cutting, and whole entries from two processes.
// The two-process test forks; every child is waited for by pid with a bounded wait.
#include "cxTools/cxDebugger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "platform/root.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// Runs cxDebugger on a log beneath a temporary platform root, so that a DOS name such as
// C:\logs\skybin.log is also a host file the tests can read directly. A log gets its name first,
// then DebuggerOn starts it, where 1 rotates the existing file and 0 keeps it, and DEBUGMSG adds
// entries until DebuggerOff. Most checks compare the complete file content, so a stray or missing
// byte shows.
class cxDebuggerTest : public skybin_test::TempRootTest {
 protected:
  // The order matters: the base prepares the root, the C drive is made in it, and only then can
  // the logs folder be created there. Setting the name creates no log file yet, which the first
  // test relies on.
  void SetUp() override {
    TempRootTest::SetUp();
    platform::DriveCDir();
    CXAPI_CreatePath("C:\\logs");
    m_log.SetLogName("C:\\logs\\skybin.log");
  }
  std::string Log() { return ReadHostFile(HostPath("drive_c/logs/skybin.log")); }
  cxDebugger m_log;
};

TEST_F(cxDebuggerTest, WritesEntriesOnlyWhileOn) {
  EXPECT_EQ(0, m_log.IsDebuggerOn());
  m_log.DEBUGMSG("dropped %d", 1);
  EXPECT_FALSE(HostFileExists(HostPath("drive_c/logs/skybin.log")));

  m_log.DebuggerOn(0);
  EXPECT_EQ(1, m_log.IsDebuggerOn());
  m_log.DEBUGMSG("value %d", 42);
  m_log.DEBUGMSG("two\nlines");
  m_log.DEBUGMSG("ends\n");
  m_log.DEBUGMSG(IDS_CXTOOLS_COMPANY);
  m_log.DebuggerOff();
  m_log.DEBUGMSG("after off");
  // A line feed is added only to a message that holds none: "value 42" gets one, "ends\n" gets no
  // second, and "two\nlines" gets none, so the next entry follows it on the same line.
  EXPECT_EQ("LOG: value 42\nLOG: two\nlinesLOG: ends\nLOG: Skybin, Inc.\n", Log());
}

TEST_F(cxDebuggerTest, SwitchingOnRotatesOrKeeps) {
  WriteHostFile(HostPath("drive_c/logs/skybin.log"), "previous\n");
  WriteHostFile(HostPath("drive_c/logs/skybin.old"), "older\n");
  m_log.DebuggerOn(0);
  EXPECT_EQ("previous\n", Log());
  // Rotation also happens when the log is already on: the current text replaces the older .old
  // file and the log restarts empty.
  m_log.DebuggerOn(1);
  EXPECT_EQ("", Log());
  EXPECT_EQ("previous\n", ReadHostFile(HostPath("drive_c/logs/skybin.old")));

  // With no earlier log there is nothing to rotate, so switching on creates the new log but no
  // .old file.
  cxDebugger fresh;
  fresh.SetLogName("C:\\logs\\new.log");
  fresh.DebuggerOn(1);
  EXPECT_TRUE(HostFileExists(HostPath("drive_c/logs/new.log")));
  EXPECT_FALSE(HostFileExists(HostPath("drive_c/logs/new.old")));
}

TEST_F(cxDebuggerTest, RotationNameLooksOnlyAtTheLastComponent) {
  // Only a dot in the file name marks an extension, and only the last one is replaced: a.b.c
  // becomes a.b.old, while the dot in the folder .cache is left alone and skybin simply gains
  // .old.
  const struct {
    const char* dosFolder;
    const char* hostFolder;
    const char* name;
    const char* rotated;
  } cases[] = {
      {"C:\\x\\.cache", "drive_c/x/.cache", "skybin", "skybin.old"},
      {"C:\\logs", "drive_c/logs", "trace", "trace.old"},
      {"C:\\v1.2", "drive_c/v1.2", "driver.log", "driver.old"},
      {"C:\\logs", "drive_c/logs", "a.b.c", "a.b.old"},
  };
  for (const auto& c : cases) {
    CXAPI_CreatePath(c.dosFolder);
    std::string host = HostPath(std::string(c.hostFolder) + "/" + c.name);
    WriteHostFile(host, "kept\n");
    cxDebugger log;
    log.SetLogName((std::string(c.dosFolder) + "\\" + c.name).c_str());
    log.DebuggerOn(1);
    EXPECT_EQ("kept\n", ReadHostFile(HostPath(std::string(c.hostFolder) + "/" + c.rotated))) << c.name;
    EXPECT_EQ("", ReadHostFile(host)) << c.name;
  }
}

TEST_F(cxDebuggerTest, LongMessagesAreCutAtACharacterBoundary) {
  m_log.DebuggerOn(1);
  m_log.DEBUGMSG("%s", std::string(3000, 'a').c_str());
  std::string e;
  for (int i = 0; i < 1500; ++i) e += "\xC3\xA9";
  m_log.DEBUGMSG("%s", e.c_str());
  // The text is held to 2040 bytes, and the prefix and line feed come on top, 2046 in all. For the
  // two-byte characters that is 1020 whole ones out of 1500.
  std::string expected = "LOG: " + std::string(2040, 'a') + "\n" + "LOG: " + e.substr(0, 2040) + "\n";
  EXPECT_EQ(expected, Log());
}

// Each child writes its entries through its own writer; the parent checks that every line came out whole.
TEST_F(cxDebuggerTest, EntriesOfTwoProcessesNeverInterleave) {
  const int kEntries = 200;
  // The parent rotates once before the children start. They switch on with 0, so neither moves
  // away what the other has already written.
  m_log.DebuggerOn(1);
  const char tags[] = {'A', 'B'};
  skybin_test::RunInChildren(
      2,
      [&](int child) {
        cxDebugger writer;
        writer.SetLogName("C:\\logs\\skybin.log");
        writer.DebuggerOn(0);
        std::string body(1500, tags[child]);
        for (int i = 0; i < kEntries; ++i) writer.DEBUGMSG("%c%04d %s", tags[child], i, body.c_str());
        return 0;
      },
      std::chrono::seconds(60));

  std::istringstream lines(Log());
  std::string line;
  int counts[2] = {0, 0};
  int total = 0;
  // The cap of 2000 lines ends the loop even if the log is far longer than the 400 entries
  // expected.
  while (std::getline(lines, line) && total < 10 * kEntries) {
    ++total;
    // 5 bytes of prefix, 6 for the tag, four digits and a space, then the body of 1500: 1511 in
    // total. A torn or merged entry would change this length.
    ASSERT_EQ(5u + 6u + 1500u, line.size()) << "line " << total;
    ASSERT_EQ("LOG: ", line.substr(0, 5));
    char tag = line[5];
    // This must stop the test on a wrong tag, because the tag is used below as an index into
    // counts.
    ASSERT_TRUE(tag == 'A' || tag == 'B');
    EXPECT_EQ(std::string(1500, tag), line.substr(11)) << "line " << total;
    ++counts[tag - 'A'];
  }
  EXPECT_EQ(kEntries, counts[0]);
  EXPECT_EQ(kEntries, counts[1]);
}

}  // namespace
