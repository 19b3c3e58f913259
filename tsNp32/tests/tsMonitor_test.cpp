// Tests of the monitor channel: records reach a window titled "Skybin Monitor" in order and in batches of at most
// 50, progress is coalesced with the last one always sent, a monitor that does not answer never holds a caller,
// notices are posted, and the monitor program is started only with a display and at most once in 30 s.
// Threading: the window answers on its own thread; the channel's sender is stopped after every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "NpTestSupport.h"
#include "cxSiteMgr/cxAppParams.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "tsApp.h"

namespace sbnp_test {
namespace {

class MonitorTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    skybin_test::TempRootTest::SetUp();
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    m_sDisplay = display ? display : "";
    m_sWayland = wayland ? wayland : "";
    m_bHadDisplay = display != nullptr;
    m_bHadWayland = wayland != nullptr;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    tsMonitor::Stop();
    tsMonitor::SetProgressInterval(0);
    if (m_bHadDisplay) setenv("DISPLAY", m_sDisplay.c_str(), 1);
    if (m_bHadWayland) setenv("WAYLAND_DISPLAY", m_sWayland.c_str(), 1);
    skybin_test::TempRootTest::TearDown();
  }
  static void Text(const std::string& text) {
    _monitor_record_ record;
    TSNP_MakeTextRecord(&record, text.c_str());
    tsMonitor::SendToMonitor(1, &record);
  }
  static void Progress(uint32_t done, uint32_t total) {
    _monitor_record_ record;
    TSNP_MakeCountRecord(&record, MON_PROGRESS, done, total);
    tsMonitor::SendToMonitor(1, &record);
  }

  std::string m_sDisplay, m_sWayland;
  bool m_bHadDisplay = false, m_bHadWayland = false;
};

TEST_F(MonitorTest, TextsArriveInOrderAndNoneIsDropped) {
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  std::vector<std::string> sent;
  for (int i = 0; i < 120; ++i) sent.push_back("line " + std::to_string(i));
  sent.push_back("");
  for (const std::string& text : sent) Text(text);
  TSKRNL_MONITORMSG("Downloading %s", "/docs/a.txt");
  sent.push_back("Downloading /docs/a.txt");
  ASSERT_TRUE(tsMonitor::Flush(10000));
  EXPECT_EQ(monitor.Texts(), sent);
  EXPECT_GE(monitor.Batches(), 3u) << "at most 50 records a batch";
}

TEST_F(MonitorTest, ProgressIsCoalescedAndTheLastAlwaysArrives) {
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  tsMonitor::SetProgressInterval(200);
  Text("Downloading /big");
  for (uint32_t done = 1; done <= 2000; ++done) Progress(done, 2000);
  Text("");
  ASSERT_TRUE(tsMonitor::Flush(10000));
  std::vector<_monitor_record_> records = monitor.Records();
  size_t progress = 0;
  uint32_t last = 0;
  for (const _monitor_record_& record : records) {
    if (record.m_nKind != MON_PROGRESS) continue;
    ++progress;
    uint32_t done = record.m_dwFirst, total = record.m_dwSecond;  // copies: the record is packed
    EXPECT_GT(done, last) << "progress never goes back";
    last = done;
    EXPECT_EQ(total, 2000u);
  }
  EXPECT_LT(progress, 100u) << "coalesced";
  EXPECT_EQ(last, 2000u) << "the last one is sent";
  ASSERT_GE(records.size(), 2u);
  int first = records.front().m_nKind, final = records.back().m_nKind;
  EXPECT_EQ(first, MON_TEXT);
  EXPECT_EQ(final, MON_TEXT) << "the end of the activity comes after the last progress";
}

// A copy of many small files: each transfer's text, progress and end interleave. Progress of a transfer that
// has moved on is worth nothing, so it must not hold the texts behind it (it once cut every batch short and kept
// the monitor minutes behind the drive).
TEST_F(MonitorTest, ProgressOfManyShortTransfersNeverHoldsTheTextsBack) {
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  constexpr int kFiles = 2000;
  std::vector<std::string> sent;
  for (int i = 0; i < kFiles; ++i) {
    sent.push_back("Uploading /copy/f" + std::to_string(i));
    Text(sent.back());
    Progress(50, 100);
    Progress(100, 100);
    sent.push_back("");
    Text("");
  }
  Text("Downloading /big");
  sent.push_back("Downloading /big");
  Progress(7, 1000);
  ASSERT_TRUE(tsMonitor::Flush(30000)) << "the records of 2,000 files are still queued after 30 s";
  EXPECT_EQ(monitor.Texts(), sent);
  std::vector<_monitor_record_> records = monitor.Records();
  ASSERT_FALSE(records.empty());
  // Each ended transfer keeps its last progress; only the out-of-date ones are gone.
  size_t finals = 0;
  for (const _monitor_record_& record : records) {
    if (record.m_nKind != MON_PROGRESS) continue;
    uint32_t first = record.m_dwFirst;
    if (first == 100) ++finals;
  }
  EXPECT_EQ(finals, static_cast<size_t>(kFiles));
  uint32_t done = records.back().m_dwFirst, total = records.back().m_dwSecond;
  int kind = records.back().m_nKind;
  EXPECT_EQ(kind, MON_PROGRESS);
  EXPECT_EQ(done, 7u) << "the current transfer is shown last";
  EXPECT_EQ(total, 1000u);
}

// Transfers on different threads keep their own latest progress; one thread's progress replaces only its own.
TEST_F(MonitorTest, EachTransferKeepsItsOwnLatestProgress) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  monitor.HoldFirstBatch(release);  // the queue builds up behind a monitor that is busy
  Text("held");
  // Three transfers at once (threads kept alive together, so each has its own identity).
  HANDLE sent[3];
  std::vector<std::thread> transfers;
  for (uint32_t thread = 1; thread <= 3; ++thread) {
    sent[thread - 1] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    transfers.emplace_back([thread, &sent, release] {
      for (uint32_t done = 1; done <= 100; ++done) Progress(done, thread * 1000);
      SetEvent(sent[thread - 1]);
      WaitForSingleObject(release, 10000);
    });
  }
  for (HANDLE event : sent) WaitForSingleObject(event, 10000);
  SetEvent(release);
  for (std::thread& transfer : transfers) transfer.join();
  for (HANDLE event : sent) CloseHandle(event);
  ASSERT_TRUE(tsMonitor::Flush(10000));
  std::vector<uint32_t> latest;
  for (const _monitor_record_& record : monitor.Records()) {
    if (record.m_nKind != MON_PROGRESS) continue;
    uint32_t done = record.m_dwFirst, total = record.m_dwSecond;
    if (done == 100) latest.push_back(total);
  }
  std::sort(latest.begin(), latest.end());  // the transfers ran at once: their order is any
  EXPECT_EQ(latest, (std::vector<uint32_t>{1000, 2000, 3000}));
  CloseHandle(release);
}

TEST_F(MonitorTest, AMonitorThatDoesNotAnswerNeverHoldsTheCaller) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  platform::WindowHost host;
  std::atomic<int> received{0};
  ASSERT_TRUE(host.Create("Skybin Monitor", [&](UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message == WM_COPYDATA) {
      ++received;
      WaitForSingleObject(release, 20000);
    }
    return 1;
  }));
  for (int i = 0; i < 200; ++i) Text("text " + std::to_string(i));
  for (uint32_t done = 1; done <= 200; ++done) Progress(done, 200);
  // Every call above returned although the window is stuck in its first batch.
  SetEvent(release);
  EXPECT_TRUE(tsMonitor::Flush(30000));
  host.Destroy();
  CloseHandle(release);
  EXPECT_GE(received.load(), 1);
}

TEST_F(MonitorTest, WithoutAWindowRecordsAreDroppedAndNoticesBroadcast) {
  Text("nobody listens");
  EXPECT_TRUE(tsMonitor::Flush(10000));
  tsMonitor::NotifyMonitor(1, FALSE);  // broadcast: nothing to reach, nothing waits
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  tsMonitor::NotifyMonitor(1, FALSE);
  tsMonitor::NotifyMonitor(2, TRUE);
  ASSERT_TRUE(monitor.WaitForPosted(1, 5000));
  tsMonitor::NotifyMonitor(3, FALSE);
  ASSERT_TRUE(monitor.WaitForPosted(2, 5000));
  EXPECT_EQ(monitor.Posted(), (std::vector<WPARAM>{1, 3})) << "a quiet notice posts nothing";
  EXPECT_TRUE(monitor.Texts().empty());
}

TEST_F(MonitorTest, TheMonitorProgramStartsOnlyWithADisplayAndAtMostEvery30Seconds) {
  std::string marker = root() + "/started";
  std::string script = root() + "/monitor.sh";
  skybin_test::WriteHostFile(script, "#!/bin/sh\necho started >> '" + marker + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  cxAppParams app;
  app.APP_LoadParams();
  ASSERT_TRUE(app.SetTsdMonLoc(platform::HostPathToDos(script).c_str()));
  ASSERT_TRUE(app.APP_SaveParams());

  tsMonitor::NotifyMonitor(1, TRUE);
  Sleep(300);
  EXPECT_FALSE(skybin_test::HostFileExists(marker)) << "no display: not started";
  setenv("DISPLAY", ":99", 1);
  tsMonitor::NotifyMonitor(1, TRUE);
  tsMonitor::NotifyMonitor(1, TRUE);
  for (int i = 0; i < 250 && !skybin_test::HostFileExists(marker); ++i) Sleep(20);
  Sleep(300);
  EXPECT_EQ(skybin_test::ReadHostFile(marker), "started\n") << "started once";
}

}  // namespace
}  // namespace sbnp_test
