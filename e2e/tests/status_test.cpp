// What `skybinctl status` and `disconnect` tell a user: copies waiting for their upload as a count with bytes
// and the first ten (--all: every one) with their retry state; files whose descriptors are closed are not open
// files; a skybind serving another platform root is named. Threading: the test thread starts and stops every
// process by pid, bounded.
#include <string>
#include <vector>

#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

using skybin_test::Fault;
using skybin_test::FaultPlan;

// The lines of text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line))
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

TEST_F(DriveTest, WaitingCopiesShowAsACountWithBytesAndTheFirstTen) {
  ASSERT_EQ(Sh("ls").status, 0);  // the top folder's listing is cached before the service goes
  ASSERT_TRUE(m_service.Stop(SIGTERM, seconds(20)));
  ASSERT_EQ(
      Sh("for i in 01 02 03 04 05 06 07 08 09 10 11 12; do printf 'copy %s\\n' $i > w$i.txt || exit 1; done").status,
      0);

  Outcome status = Ctl({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // Twelve copies of 8 bytes each.
  EXPECT_TRUE(Contains(status.out, "  unsynced copies: 12 (96 bytes)\n")) << status.out;
  std::vector<std::string> shown = LinesStartingWith(status.out, "    \\w");
  EXPECT_EQ(shown.size(), 10u) << status.out;
  for (const std::string& line : shown) EXPECT_TRUE(Contains(line, "  8 bytes")) << line;
  EXPECT_TRUE(Contains(status.out, "    ... 2 more (skybinctl status --all)\n")) << status.out;

  // Every one with --all; each has been tried and failed by now, and says when it is tried again.
  Outcome all;
  const auto deadline = Clock::now() + seconds(60);
  do {
    all = Ctl({"status", "--all"});
    if (LinesStartingWith(all.out, "    \\w").size() == 12 && !Contains(all.out, "(open for writing)") &&
        LinesStartingWith(all.out, "    \\w").back().find("last error: ") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (Clock::now() < deadline);
  std::vector<std::string> every = LinesStartingWith(all.out, "    \\w");
  ASSERT_EQ(every.size(), 12u) << all.out;
  EXPECT_FALSE(Contains(all.out, "more (skybinctl status --all)")) << all.out;
  for (const std::string& line : every) {
    EXPECT_TRUE(Contains(line, "tries ")) << line;
    EXPECT_TRUE(Contains(line, "next try ")) << line;
    EXPECT_TRUE(Contains(line, "last error: ")) << line;
  }

  ASSERT_NO_FATAL_FAILURE(StartService());
  Outcome sync = Ctl({"sync", "--wait", "60"}, seconds(90));
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(ServiceHolds("w12.txt", "copy 12\n"));
  EXPECT_TRUE(Contains(Ctl({"status"}).out, "  unsynced copies: 0\n"));
}

// The upload at the final close waits on a stalled service.
class StalledUploadTest : public ProxiedDriveTest {};

// A file written and closed is no longer open, even while its upload at the final close still runs: status
// counts it as closed and disconnect goes ahead (the copy waits in the cache for the next connect).
TEST_F(StalledUploadTest, AFileWhoseDescriptorIsClosedIsNotOpen) {
  FaultPlan stall;
  stall.kind = Fault::kStall;
  stall.match = "file_save";
  stall.stall = std::chrono::seconds(60);
  m_proxy->Plan(stall);
  m_proxy->SetEnabled(true);
  ASSERT_EQ(Sh("printf 'written\\n' > written.txt").status, 0);
  const auto until = Clock::now() + seconds(30);
  while (m_proxy->Count(Fault::kStall) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(m_proxy->Count(Fault::kStall), 1u) << "the upload did not start";

  Outcome status = Ctl({"status"});
  EXPECT_TRUE(Contains(status.out, "  open files: 0\n")) << status.out;
  Outcome disconnect = Ctl({"disconnect", "X:"}, seconds(120));
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  if (disconnect.status == 0) m_bConnected = false;
  m_proxy->SetEnabled(false);

  ASSERT_NO_FATAL_FAILURE(Connect(m_proxy->HostPort()));
  EXPECT_TRUE(ServiceHolds("written.txt", "written\n"));
}

class OtherRootTest : public skybin_test::TempRootTest {};

// A skybind of this user that serves another platform root (the demo's, say) is named with that root.
TEST_F(OtherRootTest, StatusNamesTheRootOfAnotherSkybind) {
  const std::string base = fs::path(root()).parent_path().string();
  const std::string other = base + "/other-root";
  fs::create_directories(other);
  Background skybind;
  ASSERT_TRUE(skybind.Start({SKYBIND_PROGRAM}, {"SKYBIN_ROOT=" + other}, base + "/other-skybind.log"));
  Outcome there;
  const auto deadline = Clock::now() + seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    there = RunProgram({SKYBINCTL_PROGRAM, "status"}, {"SKYBIN_ROOT=" + other}, seconds(30));
  } while (!Contains(there.out, "no drives connected\n") && skybind.Running() && Clock::now() < deadline);
  ASSERT_TRUE(Contains(there.out, "no drives connected\n")) << there.out << ReadHostFile(base + "/other-skybind.log");

  Outcome here = RunProgram({SKYBINCTL_PROGRAM, "status"}, {}, seconds(30));
  EXPECT_EQ(here.status, 0) << here.err;
  const std::string named = "skybind runs as process " + std::to_string(skybind.Pid()) +
                            " for another platform root, " + other + "; to use it: export SKYBIN_ROOT=" + other + "\n";
  // Other tests may run skybinds of their own roots meanwhile: each is named on a line of its own.
  EXPECT_TRUE(Contains(here.out, "no drives connected (the system process skybind is not running)\n")) << here.out;
  EXPECT_TRUE(Contains(here.out, named)) << here.out;
  Outcome disconnect = RunProgram({SKYBINCTL_PROGRAM, "disconnect", "X:"}, {}, seconds(30));
  EXPECT_EQ(disconnect.status, 1);
  EXPECT_TRUE(Contains(disconnect.err, named)) << disconnect.err;

  EXPECT_TRUE(skybind.Stop(SIGTERM, seconds(60)));
  Outcome after = RunProgram({SKYBINCTL_PROGRAM, "status"}, {}, seconds(30));
  EXPECT_FALSE(Contains(after.out, other)) << after.out;
}

}  // namespace
}  // namespace skybin_e2e
