// Tests of the ring-3 request channel: block contents per kind, results and time-outs, matching of answers to
// requests by sequence, and one request per block under concurrency.
// Threading: the scripted servicer answers on its own threads; every thread a test starts is joined.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/files.h"

namespace sbnpfsd_test {
namespace {

// Drives the ring-3 requests of an FCB against a scripted servicer and checks four things: the
// call's result, the error left in the FCB, the requests the servicer recorded and the files in
// the cache folder. A test scripts the servicer first (remote files, delays, results, silence),
// then makes the call, which blocks until an answer or a time-out. The volume is connected before
// the servicer starts, and the servicer is deleted before the base class tears down. FCBs belong
// to the tests, which release them and so prove that no request kept a reference.
class Ring3Test : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_pVolume = Connect("host(5)");
    ASSERT_NE(m_pVolume, nullptr);
    // The 5 is the number in the share name 'host(5)', so servicer and volume speak of the same
    // site.
    m_pRing = new ScriptedRing3(5);
    ASSERT_TRUE(m_pRing->Start());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer may still be
    // null here; delete accepts that.
    delete m_pRing;
    DriverTest::TearDown();
  }
  // Short waits for the cases that let a request run out of time.
  static void Quick() { R3_SetTimeouts(vxdR3Timeouts{300, 300, 3000, 300, 300}); }
  // Gives the path in the driver's own form, as the requests expect it. For '\docs\a.txt' the copy
  // is 'root.docs.a.txt' and the listing, which belongs to the containing folder, is
  // 'root.docs.tsd'. Returning a string copies the text out of the local buffer.
  std::string Local(vxdFCB* fcb, bool listing) {
    char path[VXD_PATH_SIZE];
    if (listing) {
      FCB_GetListingPath(fcb, path, sizeof path);
    } else {
      FCB_GetCopyPath(fcb, path, sizeof path);
    }
    return path;
  }
  // Names the same cache file as Local, but as a path on the host, for looking at the result
  // without going through the driver.
  std::string Host(vxdFCB* fcb, bool listing) { return CacheHostPath(m_pVolume, listing ? fcb->m_szLDirName : fcb->m_szLName); }

  vxdVolume* m_pVolume = nullptr;
  // Owned by the fixture: created in SetUp, deleted in TearDown. A test may stop and restart it
  // but must not delete it.
  ScriptedRing3* m_pRing = nullptr;
};

// Makes seven calls in a fixed order, checks the effect of each on the remote side or in the
// cache, and afterwards compares the recorded blocks with a table in that same order. A call added
// or moved here needs its row added or moved too.
TEST_F(Ring3Test, EachKindFillsItsBlockAndSucceedsOnZero) {
  m_pRing->AddFolder("/docs/");
  m_pRing->AddFile("/docs/a.txt", "content of a");
  m_pRing->AddFile("/docs/gone.txt", "x");
  m_pRing->AddFile("/docs/old.txt", "o");
  vxdFCB* root = FCB_Create(m_pVolume, "\\");
  vxdFCB* a = FCB_Create(m_pVolume, "\\docs\\a.txt");
  vxdFCB* gone = FCB_Create(m_pVolume, "\\docs\\gone.txt");
  vxdFCB* oldName = FCB_Create(m_pVolume, "\\docs\\old.txt");
  vxdFCB* newName = FCB_Create(m_pVolume, "\\docs\\new.txt");
  vxdFCB* folder = FCB_Create(m_pVolume, "\\docs\\made");
  ASSERT_TRUE(root && a && gone && oldName && newName && folder);
  // 12 is the length of 'content of a'. The upload row below expects 12 as well, although 'new
  // content' has 11 bytes: the block carries this field, not the size of the copy.
  a->m_dwExpectedSize = 12;

  EXPECT_TRUE(FCB_R3_EXPLORE(root, Local(root, true).c_str()));
  EXPECT_EQ(ReadListing(Host(root, true)).size(), 1u) << "the root holds 'docs'";
  EXPECT_TRUE(FCB_R3_DOWNLOAD(a, Local(a, false).c_str()));
  EXPECT_EQ(skybin_test::ReadHostFile(Host(a, false)), "content of a");
  // Changes the cached copy behind the driver, so the upload can deliver 'new content' only by
  // reading the copy as it is now.
  skybin_test::WriteHostFile(Host(a, false), "new content");
  EXPECT_TRUE(FCB_R3_UPLOAD(a, Local(a, false).c_str()));
  EXPECT_EQ(m_pRing->RemoteContent("/docs/a.txt"), "new content");
  // Starts at 99 so that the zero checked below must have been written by the call.
  WORD error = 99;
  EXPECT_TRUE(FCB_R3_DELETE(gone, 0, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(m_pRing->HasRemote("/docs/gone.txt"));
  EXPECT_TRUE(FCB_R3_RENAME(oldName, newName));
  EXPECT_TRUE(m_pRing->HasRemote("/docs/new.txt"));
  EXPECT_TRUE(FCB_R3_MKDIR(folder));
  EXPECT_TRUE(m_pRing->HasRemote("/docs/made/"));
  EXPECT_TRUE(FCB_R3_RMDIR(folder));
  EXPECT_FALSE(m_pRing->HasRemote("/docs/made/"));

  std::vector<R3Request> requests = m_pRing->Requests();
  ASSERT_EQ(requests.size(), 7u);
  struct Expected {
    vxdR3Kind m_kind;
    vxdFCB* m_fcb;
    std::string m_sPath1;
    std::string m_sPath2;
    DWORD m_dwSize;
  } expected[] = {
      {R3_KIND_EXPLORE, root, "/", Local(root, true), 0},
      {R3_KIND_DOWNLOAD, a, Local(a, false), "/docs/a.txt", 12},
      {R3_KIND_UPLOAD, a, Local(a, false), "/docs/a.txt", 12},
      {R3_KIND_DELETE, gone, "/docs/gone.txt", "", 0},
      {R3_KIND_RENAME, oldName, "/docs/old.txt", "/docs/new.txt", 0},
      {R3_KIND_MKDIR, folder, "/docs/made", "", 0},
      {R3_KIND_DELETE, folder, "/docs/made", "", 0},  // a folder removal travels as a delete
  };
  // Starting at 0 also requires the first sequence to be above zero; an answer with sequence 0
  // matches no request.
  ULONG_PTR lastSequence = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].m_kind, expected[i].m_kind);
    // The block carries the FCB's address as a number, which is how an answer later names the FCB
    // it belongs to.
    EXPECT_EQ(requests[i].m_fcb, reinterpret_cast<ULONG_PTR>(expected[i].m_fcb));
    EXPECT_EQ(requests[i].m_sPath1, expected[i].m_sPath1);
    EXPECT_EQ(requests[i].m_sPath2, expected[i].m_sPath2);
    EXPECT_EQ(requests[i].m_dwSize, expected[i].m_dwSize);
    EXPECT_GT(requests[i].m_sequence, lastSequence) << "every request has a new sequence";
    lastSequence = requests[i].m_sequence;
  }
  EXPECT_NE(Local(root, true).find("root.tsd"), std::string::npos);
  // 'newName' made no request of its own and served as the target of the rename; it must come back
  // without an extra reference too.
  for (vxdFCB* fcb : {root, a, gone, oldName, newName, folder}) {
    EXPECT_TRUE(ReleaseAndExpectFreed(fcb)) << "every request gave its reference back";
  }
}

// Each row scripts one kind to fail in one way and expects FALSE with a particular error. A
// refusal by number gives ERROR_UNEXP_NET_ERR, while silence, the service's own deadline and a
// pick-up without an end all give ERROR_SEM_TIMEOUT.
TEST_F(Ring3Test, FailuresAndTimeOutsFailWithTheirOwnErrors) {
  Quick();
  struct Case {
    const char* m_pszName;
    vxdR3Kind m_kind;
    bool m_bSilent;    // the servicer never answers
    // Silent rows hold 0, the value for success, so if it were delivered after all the request
    // would succeed and the row would fail.
    LONG m_nResult;    // else it answers this
    DWORD m_dwError;   // the error the request fails with
  } cases[] = {
      {"explore refused", R3_KIND_EXPLORE, false, 2, ERROR_UNEXP_NET_ERR},
      {"explore unanswered", R3_KIND_EXPLORE, true, 0, ERROR_SEM_TIMEOUT},
      {"explore past the service's deadline", R3_KIND_EXPLORE, false, R3_RESULT_TIMEOUT, ERROR_SEM_TIMEOUT},
      {"upload refused", R3_KIND_UPLOAD, false, -3, ERROR_UNEXP_NET_ERR},
      {"upload unanswered", R3_KIND_UPLOAD, true, 0, ERROR_SEM_TIMEOUT},
      {"upload with the service unreachable", R3_KIND_UPLOAD, false, R3_RESULT_UNREACHABLE, ERROR_HOST_UNREACHABLE},
      {"mkdir picked up but never finished", R3_KIND_MKDIR, false, R3_RESULT_WORKING, ERROR_SEM_TIMEOUT},
      {"mkdir unanswered", R3_KIND_MKDIR, true, 0, ERROR_SEM_TIMEOUT},
      {"mkdir with the session refused", R3_KIND_MKDIR, false, R3_RESULT_DENIED, ERROR_LOGON_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    m_pRing->SetSilent(c.m_kind, c.m_bSilent);
    m_pRing->SetResult(c.m_kind, c.m_nResult);
    // A new FCB for each row keeps the error of the previous row from being taken for this one's.
    vxdFCB* fcb = FCB_Create(m_pVolume, "\\f\\x.txt");
    ASSERT_NE(fcb, nullptr);
    BOOL result = FALSE;
    switch (c.m_kind) {
      case R3_KIND_EXPLORE: result = FCB_R3_EXPLORE(fcb, Local(fcb, true).c_str()); break;
      case R3_KIND_UPLOAD: result = FCB_R3_UPLOAD(fcb, Local(fcb, false).c_str()); break;
      default: result = FCB_R3_MKDIR(fcb); break;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(fcb->m_nR3Error, c.m_dwError);
    EXPECT_TRUE(R3_IsServiceFailure(fcb->m_nR3Error));
    // Holds for the timed-out rows too: a request that gives up must return its reference itself,
    // since no answer will do it.
    EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
    // The servicer is shared by all rows, and several use the same kind, so its script is put back
    // before the next one.
    m_pRing->SetSilent(c.m_kind, false);
    m_pRing->ClearResult(c.m_kind);
  }
}

// Runs the same delete once accepted (0) and once refused (7). The local copy and the pending
// entry go in both runs; what differs is the listing, which is edited after success and removed
// after a refusal.
TEST_F(Ring3Test, DeleteRemovesTheLocalCopyAndEntryEvenWhenTheServiceRefuses) {
  for (LONG result : {0L, 7L}) {
    SCOPED_TRACE(result);
    m_pRing->SetResult(R3_KIND_DELETE, result);
    vxdFCB* fcb = FCB_Create(m_pVolume, "\\b.txt");
    ASSERT_NE(fcb, nullptr);
    WriteListing(Host(fcb, true), {MakeRecord("a.txt", 32, 1), MakeRecord("b.txt", 32, 2)});
    skybin_test::WriteHostFile(Host(fcb, false), "bb");
    // Records the copy as unsynced, so that the check below proves the delete dropped an existing
    // entry.
    EXPECT_EQ(PENDING_Add(fcb), 0u);
    WORD error = 0;
    // The comparison with FALSE turns the BOOL into a bool, since a BOOL may be true with a value
    // other than 1.
    EXPECT_EQ(FCB_R3_DELETE(fcb, 0, &error) != FALSE, result == 0);
    EXPECT_EQ(error, result == 0 ? 0 : ERROR_UNEXP_NET_ERR);
    EXPECT_FALSE(skybin_test::HostFileExists(Host(fcb, false)));
    EXPECT_FALSE(PENDING_Contains(fcb));
    if (result == 0) {
      // The second record keeps its place with length 0, so records are not moved up and the first
      // one is untouched.
      std::vector<TsdListingRecord> records = ReadListing(Host(fcb, true));
      ASSERT_EQ(records.size(), 2u) << "the slot stays, blanked";
      EXPECT_EQ(static_cast<int>(records[0].m_wLength), TSD_RECORD_SIZE);
      EXPECT_EQ(static_cast<int>(records[1].m_wLength), 0) << "packed fields are compared by value";
    } else {
      // What the service holds after a refused delete is asked again at the next lookup.
      EXPECT_FALSE(skybin_test::HostFileExists(Host(fcb, true)));
    }
    FCB_Release(fcb);
  }
}

// ERROR_UNEXP_NET_ERR rather than ERROR_SEM_TIMEOUT shows that the request was turned away for
// lack of a servicer and did not wait for one.
TEST_F(Ring3Test, NoServicerFailsAtOnce) {
  m_pRing->Stop();  // withdraws every registration
  vxdFCB* fcb = FCB_Create(m_pVolume, "\\a");
  ASSERT_NE(fcb, nullptr);
  EXPECT_FALSE(FCB_R3_MKDIR(fcb));
  EXPECT_EQ(fcb->m_nR3Error, static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
  EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
}

// A download may wait twice: first for any sign from the servicer, then, once the pick-up is
// acknowledged, much longer for the final answer. The rows cover both waits and the change from
// one to the other.
TEST_F(Ring3Test, DownloadWaits) {
  m_pRing->AddFile("/slow.txt", "slow");
  m_pRing->AddFile("/fast.txt", "fast");
  m_pRing->AddFile("/none.txt", "none");
  m_pRing->AddFile("/late.txt", "late");
  // The delay of 800 in the first row exceeds every 300 here, so that download can succeed only
  // under the 5000. The delay of 100 in the last row fits within the first wait.
  R3_SetTimeouts(vxdR3Timeouts{300, 300, 5000, 300, 300});
  struct Case {
    const char* m_pszPath;
    bool m_bAck;      // the servicer reports the pick-up first
    DWORD m_dwDelay;  // then answers after this
    bool m_bResult;
  } cases[] = {
      {"\\slow.txt", true, 800, true},    // acknowledged, final answer well after the first wait
      {"\\fast.txt", true, 0, true},      // final answer right behind the acknowledgement is never lost
      {"\\none.txt", false, 5000, false}, // no acknowledgement within the first wait: no second wait
      {"\\late.txt", false, 100, true},   // a final answer inside the first wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszPath);
    m_pRing->SetAck(c.m_bAck);
    m_pRing->SetDelay(R3_KIND_DOWNLOAD, c.m_dwDelay);
    vxdFCB* fcb = FCB_Create(m_pVolume, c.m_pszPath);
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(FCB_R3_DOWNLOAD(fcb, Local(fcb, false).c_str()) != FALSE, c.m_bResult);
    FCB_Release(fcb);
    if (!c.m_bResult) {
      // Let the unanswered request end on the servicer's side before the next case.
      m_pRing->Stop();
      // The last row still has to find '/late.txt', so the remote files added above must outlast
      // this restart; acknowledgement and delay are set again for each row.
      ASSERT_TRUE(m_pRing->Start());
    }
  }
}

// With the no-wait setting on, a shortcut download returns FALSE with ERROR_IO_PENDING at once
// while the transfer goes on. Callers must tell this error from a real failure.
TEST_F(Ring3Test, ShortcutDownloadIsStartedWithoutWaiting) {
  R3_SetNoWaitNames(true);
  // The setting is switched off by a destructor because a failed ASSERT leaves the test early, and
  // the setting would otherwise stay on for the tests that follow.
  struct Off {
    ~Off() { R3_SetNoWaitNames(false); }
  } off;
  m_pRing->AddFile("/Report.LNK", "link");
  // Holds the answer back for 200 ms, so the transfer is still under way when the call returns.
  m_pRing->SetDelay(R3_KIND_DOWNLOAD, 200);
  vxdFCB* fcb = FCB_Create(m_pVolume, "\\Report.LNK");
  ASSERT_NE(fcb, nullptr);
  // Taken now because the FCB is freed below, long before the file is looked for.
  std::string host = Host(fcb, false);
  EXPECT_FALSE(FCB_R3_DOWNLOAD(fcb, Local(fcb, false).c_str()));
  EXPECT_EQ(fcb->m_nR3Error, static_cast<DWORD>(ERROR_IO_PENDING));
  // The FCB must go although its download has not ended: a request nobody waits for holds no
  // reference.
  EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
  EXPECT_TRUE(m_pRing->WaitForCount(R3_KIND_DOWNLOAD, 1, 5000));
  // The download goes on in the background; the next download of the kind waits for the block.
  m_pRing->AddFile("/next.txt", "next");
  vxdFCB* next = FCB_Create(m_pVolume, "\\next.txt");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(FCB_R3_DOWNLOAD(next, Local(next, false).c_str()));
  FCB_Release(next);
  // Polls for at most 200 times 10 ms, about two seconds, because no call reports the end of the
  // background download.
  for (int i = 0; i < 200 && !skybin_test::HostFileExists(host); ++i) Sleep(10);
  EXPECT_EQ(skybin_test::ReadHostFile(host), "link");
}

// Plays the servicer by hand: requests are recorded but not answered, and the test sends answers
// with chosen kind, FCB and sequence. An answer ends a wait only when all three match the request
// now in the block.
TEST_F(Ring3Test, LateAndForeignAnswersNeverSatisfyAWait) {
  Quick();
  m_pRing->SetSilent(R3_KIND_MKDIR, true);
  vxdFCB* fcb = FCB_Create(m_pVolume, "\\m");
  vxdFCB* other = FCB_Create(m_pVolume, "\\n");
  ASSERT_TRUE(fcb && other);
  EXPECT_FALSE(FCB_R3_MKDIR(fcb)) << "times out";
  ASSERT_EQ(m_pRing->Count(R3_KIND_MKDIR), 1u);
  ULONG_PTR firstSequence = m_pRing->Requests()[0].m_sequence;
  // Answers the request that has already timed out. Its reference was given back then, so giving
  // it back again here would free the FCB the test still uses.
  EXPECT_TRUE(m_pRing->Complete(R3_KIND_MKDIR, reinterpret_cast<ULONG_PTR>(fcb), 0, firstSequence));
  // AddRef returns null for an FCB that is no longer live, so this proves that the late answer
  // freed nothing; the extra reference is returned at once.
  EXPECT_EQ(FCB_AddRef(fcb), fcb);
  FCB_Release(fcb);

  // The second request must still be waiting after the five wrong answers and the pause of 100 ms,
  // so the quick times are replaced.
  R3_SetTimeouts(DriverTest::Short());
  // -1 is neither TRUE nor FALSE and therefore means that the call has not returned.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = FCB_R3_MKDIR(fcb); });
  // The second request must be recorded before its sequence can be read from index 1.
  ASSERT_TRUE(m_pRing->WaitForCount(R3_KIND_MKDIR, 2, 5000));
  ULONG_PTR secondSequence = m_pRing->Requests()[1].m_sequence;
  ULONG_PTR self = reinterpret_cast<ULONG_PTR>(fcb);
  int local = 0;
  struct Answer {
    vxdR3Kind m_kind;
    ULONG_PTR m_fcb;
    ULONG_PTR m_sequence;
  } ignored[] = {
      {R3_KIND_MKDIR, self, firstSequence},                               // late answer of the earlier request
      {R3_KIND_MKDIR, reinterpret_cast<ULONG_PTR>(other), secondSequence},  // another FCB
      {R3_KIND_MKDIR, reinterpret_cast<ULONG_PTR>(&local), secondSequence}, // not an FCB at all
      {R3_KIND_MKDIR, self, 0},                                           // no sequence
      {R3_KIND_RENAME, self, secondSequence},                             // another channel
  };
  // Complete reports TRUE even for answers that match nothing, so its result says nothing about
  // whether a wait ended.
  for (const Answer& answer : ignored) EXPECT_TRUE(m_pRing->Complete(answer.m_kind, answer.m_fcb, 0, answer.m_sequence));
  Sleep(100);
  EXPECT_EQ(result.load(), -1) << "still waiting";
  EXPECT_TRUE(m_pRing->Complete(R3_KIND_MKDIR, self, 0, secondSequence));
  waiter.join();
  EXPECT_EQ(result.load(), TRUE);
  EXPECT_TRUE(m_pRing->Complete(R3_KIND_MKDIR, self, 0, secondSequence)) << "a repeated answer is ignored";
  EXPECT_TRUE(FCB_IsFCB(fcb)) << "the repeated answer dropped no reference";
  EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
  EXPECT_TRUE(ReleaseAndExpectFreed(other));
}

// Every explore and download is answered twice. One request takes one reference, so the second
// answer must not give back another.
TEST_F(Ring3Test, DuplicateAnswersKeepReferencesBalanced) {
  m_pRing->SetDuplicate(R3_KIND_EXPLORE, true);
  m_pRing->SetDuplicate(R3_KIND_DOWNLOAD, true);
  m_pRing->AddFile("/d.txt", "d");
  vxdFCB* fcb = FCB_Create(m_pVolume, "\\d.txt");
  ASSERT_NE(fcb, nullptr);
  EXPECT_TRUE(FCB_R3_EXPLORE(fcb, Local(fcb, true).c_str()));
  EXPECT_TRUE(FCB_R3_DOWNLOAD(fcb, Local(fcb, false).c_str()));
  // Gives the second answers time to arrive before the references are checked.
  Sleep(50);
  EXPECT_TRUE(FCB_IsFCB(fcb)) << "no answer dropped the test's own reference";
  EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
}

TEST_F(Ring3Test, ConcurrentOpensOfOneUncachedFileDownloadOnce) {
  // Each opener has its own FCB and all ask at the same moment: only the first one's download reaches ring 3,
  // the others wait for it and find the copy. Several rounds, since a gap between looking and claiming shows
  // only now and then.
  m_pRing->SetDelay(R3_KIND_DOWNLOAD, 100);
  const int kThreads = 8;
  const int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A new name for each round, since the copy from the round before would be found in the cache
    // without any download.
    const std::string name = "big" + std::to_string(round) + ".bin";
    m_pRing->AddFile("/" + name, std::string(10000, 'b'));
    std::vector<vxdFCB*> fcbs;
    for (int t = 0; t < kThreads; ++t) {
      fcbs.push_back(FCB_Create(m_pVolume, ("\\" + name).c_str()));
      ASSERT_NE(fcbs.back(), nullptr);
    }
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (vxdFCB* fcb : fcbs) {
      // The pointer is captured by value because the loop moves on to the next FCB while the
      // thread runs.
      threads.emplace_back([&, fcb] {
        char local[VXD_PATH_SIZE];
        FCB_GetCopyPath(fcb, local, sizeof local);
        // The paths are built before this point, so all eight threads enter the download together.
        start.arrive_and_wait();
        if (FCB_R3_DOWNLOAD(fcb, local)) ++successes;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (vxdFCB* fcb : fcbs) FCB_Release(fcb);
    EXPECT_EQ(successes.load(), kThreads) << name;
    // The count runs over all rounds: after the third round it is 3, where a download per opener
    // would make 24.
    EXPECT_EQ(m_pRing->Count(R3_KIND_DOWNLOAD), static_cast<size_t>(round + 1)) << name;
  }
}

// Six threads make five folders each, so 30 requests share the volume's one block for this kind.
// If two overlapped, a path would be overwritten and its folder would be missing on the remote
// side.
TEST_F(Ring3Test, OneRequestPerBlockUnderConcurrency) {
  // Two milliseconds per answer keep the block busy long enough for the other threads to queue up.
  m_pRing->SetDelay(R3_KIND_MKDIR, 2);
  const int kThreads = 6;
  const int kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> successes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string path = "\\t" + std::to_string(t) + "_" + std::to_string(i);
        vxdFCB* fcb = FCB_Create(m_pVolume, path.c_str());
        // A failed create is not reported here but leaves the success count below 30, which is
        // checked after the join.
        if (!fcb) continue;
        if (FCB_R3_MKDIR(fcb)) ++successes;
        FCB_Release(fcb);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(successes.load(), kThreads * kRounds);
  std::vector<R3Request> requests = m_pRing->Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(m_pRing->HasRemote("/t" + std::to_string(t) + "_" + std::to_string(i) + "/"))
          << "each request's block reached the servicer unmixed";
    }
  }
}

// Cache names join the parts of a path with dots, so different items can get the same one:
// '\a.b\c' and '\a\b.c' both become 'root.a.b.c'. The first item keeps the name and the other is
// refused.
TEST_F(Ring3Test, CollidingCacheNamesAreRefused) {
  m_pRing->AddFolder("/a/");
  m_pRing->AddFolder("/a/b/");
  m_pRing->AddFile("/a.b/c", "first");
  m_pRing->AddFile("/a/b.c", "second");
  m_pRing->AddFile("/a/b.tsd", "not a listing");
  vxdFCB* first = FCB_Create(m_pVolume, "\\a.b\\c");
  vxdFCB* second = FCB_Create(m_pVolume, "\\a\\b.c");
  vxdFCB* file = FCB_Create(m_pVolume, "\\a\\b.tsd");
  vxdFCB* inFolder = FCB_Create(m_pVolume, "\\a\\b\\x");
  ASSERT_TRUE(first && second && file && inFolder);
  EXPECT_TRUE(FCB_R3_DOWNLOAD(first, Local(first, false).c_str()));
  EXPECT_FALSE(FCB_R3_DOWNLOAD(second, Local(second, false).c_str()));
  EXPECT_EQ(second->m_nR3Error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Exploring for '\a\b\x' stores the listing of '\a\b' as 'root.a.b.tsd', the very name the copy
  // of the file '\a\b.tsd' would need.
  EXPECT_TRUE(FCB_R3_EXPLORE(inFolder, Local(inFolder, true).c_str()));
  EXPECT_FALSE(FCB_R3_DOWNLOAD(file, Local(file, false).c_str())) << "the listing of '\\a\\b' holds the name";
  EXPECT_EQ(file->m_nR3Error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // One download for three attempts: the two refusals came before anything was sent to the
  // servicer.
  EXPECT_EQ(m_pRing->Count(R3_KIND_DOWNLOAD), 1u);
  for (vxdFCB* fcb : {first, second, file, inFolder}) FCB_Release(fcb);
}

// The number of values follows what a kind carries: FCB, one path and sequence make 3, a second
// path makes 4, and a size makes 5.
TEST_F(Ring3Test, RegistrationValues) {
  struct Case {
    vxdR3Kind m_kind;
    DWORD m_nValues;
  } cases[] = {{R3_KIND_EXPLORE, 4}, {R3_KIND_DOWNLOAD, 5}, {R3_KIND_UPLOAD, 5},
               {R3_KIND_DELETE, 3},  {R3_KIND_RENAME, 4},   {R3_KIND_MKDIR, 3}};
  for (const Case& c : cases) {
    ULONG_PTR out[5] = {};
    EXPECT_EQ(R3_Register(m_pVolume, c.m_kind, 0, 0, out), c.m_nValues);
    // A reference, not a copy: the returned values must be addresses inside the volume's own
    // block, where the servicer reads requests.
    vxdR3Block& block = m_pVolume->m_blocks[c.m_kind];
    EXPECT_EQ(out[0], reinterpret_cast<ULONG_PTR>(&block.m_pFCB));
    EXPECT_EQ(out[1], reinterpret_cast<ULONG_PTR>(block.m_szPath1));
    // The sequence comes last for every kind, at index 2 for a delete and index 4 for a download.
    EXPECT_EQ(out[c.m_nValues - 1], reinterpret_cast<ULONG_PTR>(&block.m_nSequence));
  }
  ULONG_PTR out[5] = {};
  int notAVolume = 0;
  // An address that is not a volume gives 0 values, so the caller can tell refusal from the 3 to 5
  // of a success.
  EXPECT_EQ(R3_Register(reinterpret_cast<vxdVolume*>(&notAVolume), R3_KIND_EXPLORE, 0, 0, out), 0u);
}

}  // namespace
}  // namespace sbnpfsd_test
