// Tests of the record of unsynced copies around uploads: two handles on one copy, a close after a forced
// disconnect, a copy torn by a crash found at connect, the background retry with back-off, retry now, durable
// commits (fsync) and plain ones (flush). Threading: the scripted servicers and the retry workers are stopped by
// the fixture; every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/wintime.h"
#include "tsNpFsd/tsNpFsdSync.h"
#include "tsNpFsd/tsPendingRecord.h"

namespace sbnpfsd_test {
namespace {

const DWORD kShared = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
// 2026-01-02 03:04:05 UTC as a FILETIME: the service's last-write time of listed files in these tests.
const uint64_t kListedTime = 134118218450000000ull;

class PendingTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
    StartRing();
  }
  void TearDown() override {
    if (m_ring) m_ring->Stop();
    if (m_volume) Disconnect(m_volume);
    DriverTest::TearDown();
  }
  void StartRing() {
    if (m_ring) m_ring->Stop();
    m_ring = std::make_unique<ScriptedRing3>(5);
    ASSERT_TRUE(m_ring->Start());
    m_ring->AddFolder("/docs/");
  }
  // Disconnects the volume (files may stay open), then connects the share again.
  void Reconnect(bool disconnect = true) {
    if (m_ring) m_ring->Stop();
    m_ring.reset();
    if (disconnect) Disconnect(m_volume);
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
  }
  std::string Cache(const std::string& name) const { return CacheHostPath(m_volume, name); }
  std::vector<PendingEntry> Entries() const {
    if (!skybin_test::HostFileExists(Cache("~pending"))) return {};
    return PENDREC_ParseRecord(skybin_test::ReadHostFile(Cache("~pending")));
  }
  // The entry of drivePath; m_sPath empty when there is none.
  PendingEntry Entry(const std::string& drivePath) const {
    for (const PendingEntry& entry : Entries()) {
      if (entry.m_sPath == drivePath) return entry;
    }
    return PendingEntry();
  }
  // Waits (bounded) until the record satisfies done.
  template <class Done>
  bool WaitForRecord(Done done) const {
    for (int i = 0; i < 300; ++i) {
      if (done(Entries())) return true;
      Sleep(50);
    }
    return done(Entries());
  }
  bool WaitForNoEntries() const {
    return WaitForRecord([](const std::vector<PendingEntry>& entries) { return entries.empty(); });
  }
  // Lists a folder's file with the service's time, so that an open knows the version it starts from.
  void ListWithTime(const std::string& name, DWORD size) {
    TsdListingRecord record = MakeRecord(name, FILE_ATTRIBUTE_ARCHIVE, size);
    FILETIME time{static_cast<DWORD>(kListedTime), static_cast<DWORD>(kListedTime >> 32)};
    record.m_ftLastWrite = time;
    WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0)});
    WriteListing(Cache("root.docs.tsd"), {record});
  }

  int Open(const std::string& drivePath, DWORD action, vxdFCB** fcb) {
    TestRequest request;
    request.SetPath(m_volume, drivePath);
    request.ir()->ir_flags = kShared;
    request.ir()->ir_options = action;
    request.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
    int error = FS_OpenFile(request.ir());
    *fcb = static_cast<vxdFCB*>(request.ir()->ir_fh);
    return error;
  }
  TestRequest Handle(vxdFCB* fcb) {
    TestRequest request;
    request.ir()->ir_rh = m_volume;
    request.ir()->ir_fh = fcb;
    return request;
  }
  int Write(vxdFCB* fcb, LONGLONG position, const std::string& data) {
    std::string buffer = data;
    TestRequest request = Handle(fcb);
    request.ir()->ir_pos = position;
    request.ir()->ir_length = static_cast<DWORD>(buffer.size());
    request.ir()->ir_data = buffer.data();
    return g_vxdFileFunctions.hf_write(request.ir());
  }
  std::string ReadAll(vxdFCB* fcb) {
    std::string buffer(4096, '\0');
    TestRequest request = Handle(fcb);
    request.ir()->ir_length = static_cast<DWORD>(buffer.size());
    request.ir()->ir_data = buffer.data();
    EXPECT_EQ(g_vxdFileFunctions.hf_read(request.ir()), 0);
    return buffer.substr(0, request.ir()->ir_length);
  }
  int Misc(int slot, vxdFCB* fcb, DWORD flags, DWORD options = 0) {
    TestRequest request = Handle(fcb);
    request.ir()->ir_flags = flags;
    request.ir()->ir_options = options;
    return g_vxdFileFunctions.hf_misc->hm_func[slot](request.ir());
  }
  int Close(vxdFCB* fcb) { return Misc(HM_CLOSE, fcb, CLOSE_FINAL); }
  int Commit(vxdFCB* fcb, DWORD options) { return Misc(HM_COMMIT, fcb, 0, options); }

  vxdVolume* m_volume = nullptr;
  std::unique_ptr<ScriptedRing3> m_ring;
};

int64_t NowSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return platform::FileTimeToUnix(now);
}

// ---- what a session records ---------------------------------------------------------------------------------------

TEST_F(PendingTest, AChangedCopyIsWritingUntilItsFinalCloseAndKeepsTheVersionItStartedFrom) {
  struct Case {
    const char* m_pszPath;
    bool m_bListed;  // listed by the service (with its time) before the open
    DWORD m_dwAction;
    bool m_bHasBase;
  } cases[] = {
      {"\\docs\\listed.txt", true, ACTION_OPENEXISTING, true},
      {"\\docs\\new.txt", false, ACTION_CREATENEW, false},
  };
  for (const Case& c : cases) {
    if (c.m_bListed) {
      m_ring->AddFile("/docs/listed.txt", "12345");
      ListWithTime("listed.txt", 5);
    }
    m_ring->SetResult(R3_KIND_UPLOAD, 12);
    vxdFCB* fcb = nullptr;
    ASSERT_EQ(Open(c.m_pszPath, c.m_dwAction, &fcb), 0) << c.m_pszPath;
    EXPECT_EQ(Write(fcb, 0, "changed"), 0);
    PendingEntry entry = Entry(c.m_pszPath);
    EXPECT_EQ(entry.m_eState, PendingState::kWriting) << c.m_pszPath;
    EXPECT_EQ(entry.m_bHasBase, c.m_bHasBase) << c.m_pszPath;
    if (c.m_bHasBase) {
      EXPECT_EQ(entry.m_qwBaseSize, 5u);
      EXPECT_EQ(entry.m_qwBaseTime, kListedTime);
    }
    EXPECT_EQ(Close(fcb), 0) << "a failed upload does not fail the close";
    entry = Entry(c.m_pszPath);
    EXPECT_EQ(entry.m_eState, PendingState::kClosed) << c.m_pszPath;
    EXPECT_EQ(entry.m_bHasBase, c.m_bHasBase) << "the base survives the close";
    EXPECT_GE(entry.m_dwTries, 1u);
    EXPECT_GT(entry.m_llNextTry, 0);
    EXPECT_FALSE(entry.m_sLastError.empty());

    // Changed again: the entry starts again, still based on the same version.
    m_ring->ClearResult(R3_KIND_UPLOAD);
    ASSERT_EQ(Open(c.m_pszPath, ACTION_OPENEXISTING, &fcb), 0);
    EXPECT_EQ(Write(fcb, 0, "again"), 0);
    entry = Entry(c.m_pszPath);
    EXPECT_EQ(entry.m_eState, PendingState::kWriting);
    EXPECT_EQ(entry.m_dwTries, 0u);
    EXPECT_EQ(entry.m_llNextTry, 0);
    EXPECT_EQ(entry.m_sLastError, "");
    EXPECT_EQ(entry.m_bHasBase, c.m_bHasBase);
    EXPECT_EQ(Close(fcb), 0);
    EXPECT_TRUE(WaitForNoEntries()) << c.m_pszPath;
    EXPECT_EQ(m_ring->RemoteContent(std::string("/docs/") + (c.m_bListed ? "listed.txt" : "new.txt")), "agained");
  }
}

// ---- two handles ----------------------------------------------------------------------------------------------------

TEST_F(PendingTest, TheEntryGoesOnlyWithTheLastUploadOfTheCopy) {
  m_ring->AddFile("/docs/two.txt", "");
  vxdFCB* first = nullptr;
  vxdFCB* second = nullptr;
  ASSERT_EQ(Open("\\docs\\two.txt", ACTION_OPENEXISTING, &first), 0);
  ASSERT_EQ(Open("\\docs\\two.txt", ACTION_OPENEXISTING, &second), 0);
  EXPECT_EQ(Write(first, 0, "aaa"), 0);
  EXPECT_EQ(Write(second, 3, "bbb"), 0);
  EXPECT_EQ(Close(first), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/two.txt"), "aaabbb");
  PendingEntry entry = Entry("\\docs\\two.txt");
  EXPECT_EQ(entry.m_eState, PendingState::kWriting) << "the second handle still holds changes";
  EXPECT_EQ(Write(second, 6, "ccc"), 0);
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  EXPECT_EQ(Close(second), 0);
  entry = Entry("\\docs\\two.txt");
  EXPECT_EQ(entry.m_sPath, "\\docs\\two.txt") << "the failed last upload is recorded";
  EXPECT_EQ(entry.m_eState, PendingState::kClosed);
  EXPECT_GE(entry.m_dwTries, 1u);
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.docs.two.txt")), "aaabbbccc");

  m_ring->ClearResult(R3_KIND_UPLOAD);
  TSNPFSD_RetryPendingNow();
  EXPECT_TRUE(WaitForNoEntries());
  EXPECT_EQ(m_ring->RemoteContent("/docs/two.txt"), "aaabbbccc");
}

// ---- forced disconnect --------------------------------------------------------------------------------------------

TEST_F(PendingTest, AFinalCloseAfterADisconnectEndsTheHandleAndKeepsTheCopyForTheNextConnect) {
  m_ring->AddFile("/docs/d.txt", "old");
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\d.txt", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(Write(fcb, 0, "written before the disconnect"), 0);
  vxdVolume* old = m_volume;
  Reconnect();
  // The copy is still being written by a handle of this process: the new connect leaves it alone.
  EXPECT_EQ(Entry("\\docs\\d.txt").m_eState, PendingState::kWriting);
  EXPECT_TRUE(skybin_test::HostFileExists(Cache("root.docs.d.txt")));

  TestRequest close;
  close.ir()->ir_rh = old;
  close.ir()->ir_fh = fcb;
  close.ir()->ir_flags = CLOSE_FINAL;
  EXPECT_EQ(FS_CloseFile(close.ir()), 0);
  EXPECT_FALSE(FCB_IsFCB(fcb)) << "the handle is freed with its descriptor";
  EXPECT_EQ(Entry("\\docs\\d.txt").m_eState, PendingState::kClosed);

  StartRing();
  TSNPFSD_RetryPendingNow();
  EXPECT_TRUE(WaitForNoEntries());
  EXPECT_EQ(m_ring->RemoteContent("/docs/d.txt"), "written before the disconnect");
}

// ---- a copy torn by a crash ---------------------------------------------------------------------------------------

// A drive connects before its servicer has registered: the worker waits for it instead of counting failed tries
// (which would show a false error in the status and push the next try back).
TEST_F(PendingTest, WaitingCopiesWaitForTheServicerOfADriveThatJustConnected) {
  Reconnect();  // no servicer
  skybin_test::WriteHostFile(Cache("root.docs.w.txt"), "waiting");
  skybin_test::WriteHostFile(Cache("~pending"), "\\docs\\w.txt\tstate=closed\r\n");
  Reconnect();
  Sleep(1500);
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].m_dwTries, 0u) << Entries()[0].m_sLastError;
  StartRing();
  EXPECT_TRUE(WaitForNoEntries());
  EXPECT_EQ(m_ring->RemoteContent("/docs/w.txt"), "waiting");
}

TEST_F(PendingTest, ATornCopyIsKeptBesideTheFileAndNeverUploadedOverIt) {
  const std::string service(50, 'S');
  const std::string torn(15, 'T');
  Reconnect();  // no servicer: the state below is what a crash left
  ListWithTime("big.bin", 50);
  skybin_test::WriteHostFile(Cache("root.docs.big.bin"), torn);
  skybin_test::WriteHostFile(Cache("~pending"), "\\docs\\big.bin\tstate=writing\tbase=50," +
                                                    std::to_string(kListedTime) + "\tfuture=kept\r\n");
  Reconnect();

  std::vector<PendingEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  PendingEntry side = entries[0];
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(side.m_sPath, match, std::regex(R"(\\docs\\big \(recovered \d{4}-\d\d-\d\d \d{4}\)\.bin)")))
      << side.m_sPath;
  EXPECT_EQ(side.m_eState, PendingState::kClosed);
  EXPECT_FALSE(side.m_bHasBase) << "a new file for the service";
  EXPECT_EQ(side.m_extra, std::vector<std::string>{"future=kept"});
  std::string sideName = side.m_sPath.substr(6);
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.docs." + sideName)), torn);
  EXPECT_FALSE(skybin_test::HostFileExists(Cache("root.docs.big.bin")));

  // The file's own name gets the service's version; the side file goes up as a new file.
  StartRing();
  m_ring->AddFile("/docs/big.bin", service);
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\big.bin", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(ReadAll(fcb), service);
  EXPECT_EQ(Close(fcb), 0);
  TSNPFSD_RetryPendingNow();
  EXPECT_TRUE(WaitForNoEntries());
  EXPECT_EQ(m_ring->RemoteContent("/docs/big.bin"), service);
  EXPECT_EQ(m_ring->RemoteContent("/docs/" + sideName), torn);
  for (const R3Request& request : m_ring->Requests()) {
    EXPECT_FALSE(request.m_kind == R3_KIND_UPLOAD && request.m_sPath2 == "/docs/big.bin") << "never uploaded";
  }
}

// ---- background retry ---------------------------------------------------------------------------------------------

// A final close whose upload failed is retried after its back-off (a second), not at the worker's next regular
// look half a minute later: the worker that had nothing to do is woken by the failure.
TEST_F(PendingTest, AFailedCloseIsRetriedAfterItsBackOffNotTheNextRescan) {
  Sleep(300);  // the worker's first look at connect found nothing and it sleeps
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\s.txt", ACTION_CREATENEW, &fcb), 0);
  EXPECT_EQ(Write(fcb, 0, "soon"), 0);
  EXPECT_EQ(Close(fcb), 0);
  m_ring->ClearResult(R3_KIND_UPLOAD);
  // Bounded well below the regular look (30 s); the back-off brings the try after a second.
  for (int i = 0; i < 150 && !Entries().empty(); ++i) Sleep(100);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(m_ring->RemoteContent("/docs/s.txt"), "soon");
}

TEST_F(PendingTest, FailedUploadsAreRetriedWithBackOffUntilOneSucceeds) {
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\r.txt", ACTION_CREATENEW, &fcb), 0);
  EXPECT_EQ(Write(fcb, 0, "retry me"), 0);
  int64_t before = NowSeconds();
  EXPECT_EQ(Close(fcb), 0);
  PendingEntry entry = Entry("\\docs\\r.txt");
  EXPECT_EQ(entry.m_dwTries, 1u);
  EXPECT_GE(entry.m_llNextTry, before + 1) << "one second after the first failure";
  EXPECT_NE(entry.m_sLastError, "");

  // Each failed retry doubles the wait; retry now makes the entry due at once.
  for (uint32_t tries = 2; tries <= 3; ++tries) {
    before = NowSeconds();
    TSNPFSD_RetryPendingNow();
    ASSERT_TRUE(WaitForRecord([&](const std::vector<PendingEntry>& entries) {
      return entries.size() == 1 && entries[0].m_dwTries >= tries;
    })) << tries;
    entry = Entry("\\docs\\r.txt");
    EXPECT_GE(entry.m_llNextTry, before + PENDREC_BackOffSeconds(entry.m_dwTries));
    EXPECT_EQ(entry.m_eState, PendingState::kClosed);
  }
  m_ring->ClearResult(R3_KIND_UPLOAD);
  EXPECT_TRUE(WaitForNoEntries()) << "the worker's own back-off brings the next try";
  EXPECT_EQ(m_ring->RemoteContent("/docs/r.txt"), "retry me");
}

// An item operation on a name waits for an upload of that name in flight: a retry of an older copy that landed
// after a rename onto the name would put the old content back over the new (an editor saving through a
// temporary file while the worker retries the file).
TEST_F(PendingTest, ARenameOntoANameWaitsForItsUploadInFlight) {
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\f.txt", ACTION_CREATENEW, &fcb), 0);
  EXPECT_EQ(Write(fcb, 0, "old"), 0);
  EXPECT_EQ(Close(fcb), 0);
  m_ring->ClearResult(R3_KIND_UPLOAD);
  ASSERT_EQ(Open("\\docs\\tmp", ACTION_CREATENEW, &fcb), 0);
  EXPECT_EQ(Write(fcb, 0, "new"), 0);
  EXPECT_EQ(Close(fcb), 0);
  ASSERT_EQ(m_ring->RemoteContent("/docs/tmp"), "new");

  std::atomic<bool> started{false};
  std::atomic<bool> landed{false};
  // The retry reads the copy as it starts and lands a while later, as a real transfer does.
  m_ring->SetHandler(R3_KIND_UPLOAD, [this, &started, &landed](const R3Request& request) {
    if (request.m_sPath2 != "/docs/f.txt") return m_ring->Serve(request);
    std::string host;
    if (!platform::DosPathToHost(request.m_sPath1.c_str(), host)) return LONG{12};
    std::string content = skybin_test::ReadHostFile(host);
    started = true;
    Sleep(500);
    m_ring->AddFile(request.m_sPath2, content);
    landed = true;
    return LONG{0};
  });
  TSNPFSD_RetryPendingNow();
  // Bounds wide enough for a busy machine: the worker may first wait for the servicer of the new connection.
  for (int i = 0; i < 1500 && !started; ++i) Sleep(10);
  ASSERT_TRUE(started) << "the worker retries the old copy";
  TestRequest rename;
  rename.SetPath(m_volume, "\\docs\\f.txt");
  rename.SetParsed("\\docs\\tmp");
  EXPECT_EQ(FS_RenameFile(rename.ir()), 0);
  for (int i = 0; i < 1500 && !landed; ++i) Sleep(10);
  EXPECT_TRUE(landed);
  EXPECT_TRUE(WaitForNoEntries());
  EXPECT_EQ(m_ring->RemoteContent("/docs/f.txt"), "new") << "the old copy landed after the rename";
  EXPECT_FALSE(m_ring->HasRemote("/docs/tmp"));
  m_ring->SetHandler(R3_KIND_UPLOAD, nullptr);
}

TEST_F(PendingTest, AClosedEntryWhoseCopyIsGoneIsDropped) {
  skybin_test::WriteHostFile(Cache("~pending"),
                             "\\docs\\gone.txt\tstate=closed\r\n\\docs\\kept.txt\tstate=writing\r\n");
  TSNPFSD_RetryPendingNow();
  ASSERT_TRUE(WaitForRecord([](const std::vector<PendingEntry>& entries) { return entries.size() == 1; }));
  EXPECT_EQ(Entries()[0].m_sPath, "\\docs\\kept.txt") << "a copy still being written is never dropped";
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u);
}

// ---- commits ----------------------------------------------------------------------------------------------------

TEST_F(PendingTest, ADurableCommitUploadsAndWaitsAPlainOneDoesNot) {
  struct Case {
    const char* m_pszName;
    LONG m_nUploadResult;  // 0 = the service takes it
    int m_nError;
  } cases[] = {
      {"ok.txt", 0, 0},
      {"down.txt", 12, ERROR_UNEXP_NET_ERR},
  };
  for (const Case& c : cases) {
    std::string drivePath = std::string("\\docs\\") + c.m_pszName;
    std::string remote = std::string("/docs/") + c.m_pszName;
    if (c.m_nUploadResult != 0) {
      m_ring->SetResult(R3_KIND_UPLOAD, c.m_nUploadResult);
    } else {
      m_ring->ClearResult(R3_KIND_UPLOAD);
    }
    size_t uploads = m_ring->Count(R3_KIND_UPLOAD);
    vxdFCB* fcb = nullptr;
    ASSERT_EQ(Open(drivePath, ACTION_CREATENEW, &fcb), 0);
    EXPECT_EQ(Write(fcb, 0, "durable"), 0);
    EXPECT_EQ(Commit(fcb, 0), 0) << "flush";
    EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), uploads) << "a plain commit never uploads";
    EXPECT_EQ(Commit(fcb, COMMIT_DURABLE), c.m_nError) << c.m_pszName;
    EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), uploads + 1) << c.m_pszName;
    if (c.m_nError == 0) {
      EXPECT_EQ(m_ring->RemoteContent(remote), "durable");
      EXPECT_EQ(Entry(drivePath).m_sPath, "") << "nothing left to upload";
      EXPECT_EQ(Write(fcb, 7, "!"), 0);
      EXPECT_EQ(Entry(drivePath).m_eState, PendingState::kWriting) << "a change after the commit is recorded again";
    } else {
      PendingEntry entry = Entry(drivePath);
      EXPECT_EQ(entry.m_eState, PendingState::kWriting) << "the handle is still open";
      EXPECT_EQ(entry.m_dwTries, 1u);
      m_ring->ClearResult(R3_KIND_UPLOAD);
    }
    EXPECT_EQ(Close(fcb), 0);
    EXPECT_TRUE(WaitForNoEntries()) << c.m_pszName << ": the final close still uploads what is unsynced";
    EXPECT_EQ(m_ring->RemoteContent(remote), c.m_nError == 0 ? "durable!" : "durable");
  }
}

}  // namespace
}  // namespace sbnpfsd_test
