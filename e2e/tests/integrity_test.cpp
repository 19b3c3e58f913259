// Nothing written to the drive is lost: the drive behind a loopback proxy that breaks connections, cuts replies
// and stalls, and skybind killed in the middle of a copy. Every check is against the service's storage folder.
// Threading: the test thread drives the programs; the proxy runs its own threads and is stopped by the test.
#include <gtest/gtest.h>

#include "DriveFixture.h"
#include "skybin_test/FaultProxy.h"

using namespace skybin_e2e;

namespace {

// The drive connected through a fault-injecting proxy in front of the service.
class IntegrityTest : public ProxiedDriveTest {
 protected:
  // Runs command in the drive until it succeeds, at most rounds times: a user running it again after an error.
  Outcome UntilItWorks(const std::string& command, int rounds) {
    Outcome outcome;
    for (int round = 0; round < rounds; ++round) {
      outcome = Sh(command, seconds(300));
      if (outcome.status == 0) break;
    }
    return outcome;
  }

  // Waits (bounded) until `skybinctl sync` finds nothing left to upload.
  Outcome SyncAll(int waitSeconds) {
    return Ctl({"sync", "--wait", std::to_string(waitSeconds)}, seconds(waitSeconds + 60));
  }

  // What the proxy did, for the test's output.
  std::string ProxyCounts() const {
    using skybin_test::Fault;
    return std::to_string(m_proxy->Accepted()) +
           " connections: " + std::to_string(m_proxy->Count(Fault::kResetBeforeRequest)) + " reset before and " +
           std::to_string(m_proxy->Count(Fault::kResetAfterRequest)) + " after the request, " +
           std::to_string(m_proxy->Count(Fault::kCutReply)) + " replies cut, " +
           std::to_string(m_proxy->Count(Fault::kStall)) + " stalled, " +
           std::to_string(m_proxy->Count(Fault::kUnavailable)) + " answered 503";
  }
};

// A tree of files and folders: (relative path, content), sizes from empty to 5 MB, fixed by seed.
std::vector<std::pair<std::string, std::string>> MakeTree(size_t folders, size_t filesPerFolder, unsigned seed) {
  std::vector<std::pair<std::string, std::string>> tree;
  std::mt19937 generator(seed);
  for (size_t folder = 0; folder < folders; ++folder) {
    for (size_t file = 0; file < filesPerFolder; ++file) {
      size_t index = folder * filesPerFolder + file;
      size_t size = index % 30 == 7 ? (1u << 20) + generator() % (4u << 20) : generator() % 20000;
      if (index % 50 == 3) size = 0;
      std::string content = RandomBytes(size, seed + static_cast<unsigned>(index));
      // Text lines in the small files, so that sed has something to edit.
      if (size > 0 && size < 20000) content = "alpha line " + std::to_string(index) + "\n" + content;
      tree.emplace_back("d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt", content);
    }
  }
  return tree;
}

TEST_F(IntegrityTest, BrokenConnectionsLoseNothingWrittenMovedOrDeleted) {
  const std::string local = m_local + "/tree";
  for (const auto& [path, content] : MakeTree(6, 50, 2026)) {
    fs::create_directories(fs::path(local + "/" + path).parent_path());
    WriteHostFile(local + "/" + path, content);
  }

  // One connection in ten is reset, cut short, stalled or answered 503 (a fixed seed: the same run each time).
  using skybin_test::Fault;
  using skybin_test::FaultPlan;
  std::vector<FaultPlan> choices;
  for (Fault kind :
       {Fault::kResetBeforeRequest, Fault::kResetAfterRequest, Fault::kCutReply, Fault::kUnavailable, Fault::kStall}) {
    FaultPlan plan;
    plan.kind = kind;
    plan.stall = std::chrono::milliseconds(2000);
    choices.push_back(plan);
  }
  // SKYBIN_E2E_FAULT_ONE_IN and SKYBIN_E2E_FAULT_SEED try other rates and runs by hand.
  const char* oneIn = std::getenv("SKYBIN_E2E_FAULT_ONE_IN");
  const char* seed = std::getenv("SKYBIN_E2E_FAULT_SEED");
  m_proxy->SetRandom(oneIn ? static_cast<unsigned>(std::atoi(oneIn)) : 10u,
                     seed ? static_cast<uint32_t>(std::atoi(seed)) : 1234u, choices);
  m_proxy->SetEnabled(true);
  Outcome copy = UntilItWorks("cp -r " + Quote(local) + " .", 10);
  ASSERT_EQ(copy.status, 0) << copy.err;

  // Edits in place (a temporary file renamed over the old name), renames and moves across folders, deletes:
  // each command is one a user can run again after an error without changing its result.
  for (int i = 0; i < 10; ++i) {
    std::string file = "tree/d" + std::to_string(i % 6) + "/f" + std::to_string(10 + i) + ".txt";
    Outcome edit = UntilItWorks("sed -i 's/alpha/omega/' " + Quote(file), 6);
    EXPECT_EQ(edit.status, 0) << file << ": " << edit.err;
    EXPECT_EQ(RunProgram({"/bin/sed", "-i", "s/alpha/omega/", m_local + "/" + file}, {}, seconds(30)).status, 0);
  }
  for (int i = 0; i < 8; ++i) {
    std::string from = "tree/d" + std::to_string(i % 6) + "/f" + std::to_string(20 + i) + ".txt";
    std::string to = "tree/d" + std::to_string((i + 1) % 6) + (i % 2 ? "/moved" : "/f") + std::to_string(20 + i) +
                     (i % 2 ? ".txt" : ".txt");
    Outcome move = UntilItWorks(
        "[ ! -e " + Quote(from) + " ] && [ -e " + Quote(to) + " ] || mv " + Quote(from) + " " + Quote(to), 6);
    EXPECT_EQ(move.status, 0) << from << " -> " << to << ": " << move.err;
    fs::rename(m_local + "/" + from, m_local + "/" + to);
  }
  for (int i = 0; i < 8; ++i) {
    std::string file = "tree/d" + std::to_string(i % 6) + "/f" + std::to_string(40 + i) + ".txt";
    Outcome remove = UntilItWorks("rm -f " + Quote(file), 6);
    EXPECT_EQ(remove.status, 0) << file << ": " << remove.err;
    fs::remove(m_local + "/" + file);
  }
  std::fprintf(stderr, "note: the proxy saw %s\n", ProxyCounts().c_str());
  EXPECT_GT(m_proxy->Faults(), 0u);

  // Faults off: within a minute the service holds exactly the tree and nothing waits for an upload. A sed run
  // that failed may have left its temporary file (its removal failed, and sed said so): removed as its user would.
  m_proxy->SetEnabled(false);
  Outcome cleaned = Sh("rm -f tree/d*/sed*");
  EXPECT_EQ(cleaned.status, 0) << cleaned.err;
  Outcome synced = SyncAll(60);
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  Outcome same = RunProgram({"/usr/bin/diff", "-r", "-q", local, Stored("tree")}, {}, seconds(120));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  Outcome status = Ctl({"status"});
  EXPECT_TRUE(Contains(status.out, "unsynced copies: 0\n")) << status.out;
}

TEST_F(IntegrityTest, AListingCutShortNeverHidesAFile) {
  fs::create_directories(Stored("docs"));
  WriteHostFile(Stored("docs/keep.txt"), "the service's file\n");
  WriteHostFile(m_local + "/keep.txt", "a file that must not replace it\n");

  // Every listing reply is cut inside its script block.
  m_proxy->SetChooser([](const std::string& requestLine) {
    skybin_test::FaultPlan plan;
    if (requestLine.find("explorer_user_data.cgi") != std::string::npos) plan.kind = skybin_test::Fault::kCutReply;
    return plan;
  });
  m_proxy->SetEnabled(true);
  Outcome list = Sh("ls docs");
  EXPECT_NE(list.status, 0) << "a cut listing must fail, not look empty: " << list.out;
  Outcome copy = Sh("cp -n " + Quote(m_local + "/keep.txt") + " docs/keep.txt");
  m_proxy->SetEnabled(false);
  EXPECT_GT(m_proxy->Count(skybin_test::Fault::kCutReply), 0u);
  EXPECT_EQ(SyncAll(30).status, 0);
  EXPECT_EQ(ReadHostFile(Stored("docs/keep.txt")), "the service's file\n") << "cp -n: " << copy.status << copy.err;
  EXPECT_EQ(Sh("cat docs/keep.txt").out, "the service's file\n");
}

TEST_F(IntegrityTest, KillingSkybindMidCopyLosesNoClosedFile) {
  // The service holds a large file that a program is overwriting when skybind dies.
  const std::string old = RandomBytes(20u << 20, 7);
  WriteHostFile(Stored("big.bin"), old);
  fs::create_directories(m_local + "/src");
  for (int i = 0; i < 100; ++i) WriteHostFile(m_local + "/src/f" + std::to_string(i), RandomBytes(20000 + i, i));
  ASSERT_EQ(Sh("mkdir copied && cat big.bin > /dev/null").status, 0);

  // Files are written one after another; a name is logged only after its close returned.
  const std::string closed = m_base + "/closed.log";
  Background writer;
  ASSERT_TRUE(writer.Start({"/bin/sh", "-c",
                            "cd " + Quote(m_mount) + " && for i in $(seq 0 99); do cat " + Quote(m_local + "/src") +
                                "/f$i > copied/f$i && echo f$i >> " + Quote(closed) + "; done"},
                           {}, m_base + "/writer.log"));
  auto closedCount = [&] {
    std::string names = HostFileExists(closed) ? ReadHostFile(closed) : std::string();
    return std::count(names.begin(), names.end(), '\n');
  };
  const auto deadline = Clock::now() + seconds(120);
  while (Clock::now() < deadline && writer.Running() && closedCount() < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second program overwrites big.bin slowly; skybind dies while both write.
  Background overwriter;
  ASSERT_TRUE(overwriter.Start(
      {"/bin/sh", "-c", "cd " + Quote(m_mount) + " && { head -c 4000000 /dev/zero; sleep 30; } > big.bin"}, {},
      m_base + "/overwriter.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  m_skybind.Stop(SIGKILL, seconds(10));
  writer.Stop(SIGKILL, seconds(10));
  overwriter.Stop(SIGKILL, seconds(10));
  RunProgram({"/bin/sh", "-c", "fusermount3 -u -z " + Quote(m_mount)}, {}, seconds(30));

  // skybind again, the drive again: everything whose close had returned reaches the service.
  ASSERT_TRUE(m_skybind.Start({SKYBIND_PROGRAM}, {}, m_base + "/skybind.log"));
  const auto started = Clock::now() + seconds(20);
  while (!platform::WNetSystemProcessRunning() && m_skybind.Running() && Clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NO_FATAL_FAILURE(Connect(m_proxy->HostPort()));
  Outcome synced = SyncAll(90);
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  std::string names = ReadHostFile(closed);
  std::istringstream lines(names);
  std::string name;
  int count = 0;
  while (std::getline(lines, name)) {
    ++count;
    EXPECT_EQ(ReadHostFile(Stored("copied/" + name)), ReadHostFile(m_local + "/src/" + name)) << name;
  }
  EXPECT_GE(count, 30);
  // The torn overwrite never replaced the service's version: it is kept beside it.
  EXPECT_EQ(ReadHostFile(Stored("big.bin")), old) << "a torn copy was uploaded over the service's file";
  EXPECT_EQ(Sh("cmp big.bin /dev/stdin < " + Quote(Stored("big.bin"))).status, 0);
  bool recovered = false;
  for (const auto& entry : fs::directory_iterator(m_storage)) {
    if (entry.path().filename().string().rfind("big (recovered ", 0) == 0) recovered = true;
  }
  EXPECT_TRUE(recovered) << "the interrupted copy is kept as 'big (recovered ...).bin'";
}

}  // namespace
