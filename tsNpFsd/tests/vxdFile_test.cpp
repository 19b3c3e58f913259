// Tests of the file operations: open actions, downloads and uploads, reads, writes, size changes, seeks, locks, times,
// unsynced copies, an unreachable service, colliding names, over-long paths and many threads at once.
// Threading: every thread a test starts is joined by it; the scripted servicer is stopped by the fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace sbnpfsd_test {
namespace {

// Runs the driver's file entry points against a scripted servicer and checks what reaches the
// cache folder and the remote side. A test opens a drive path through the fixture, which fills a
// request and calls FS_OpenFile; the handle that comes back then goes through g_vxdFileFunctions
// for reading, writing, seeking and closing. Results are judged from the cached copies, the
// listings, the record of unsynced copies and the servicer's request counts and contents. Order
// matters: an upload can be checked once the CLOSE_FINAL call has been made, because the earlier
// kinds of close send nothing.
const DWORD kShared = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

// The volume name and the servicer share the number 5, which is how requests for this volume reach
// this servicer.
class FileTest : public DriverTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, so m_volume and
  // m_ring may be null there.
  void SetUp() override {
    DriverTest::SetUp();
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
    m_ring = std::make_unique<ScriptedRing3>(5);
    ASSERT_TRUE(m_ring->Start());
    // Folders are given to the servicer with slashes and a trailing slash; the tests open the same
    // folder as \docs\.
    m_ring->AddFolder("/docs/");
  }
  // Undoes SetUp in reverse: the servicer's threads stop before the volume they serve is
  // disconnected, and the base class is torn down last.
  void TearDown() override {
    if (m_ring) m_ring->Stop();
    if (m_volume) Disconnect(m_volume);
    DriverTest::TearDown();
  }
  // Cache names are flattened: the parts of a drive path are joined with dots after "root". The
  // copy of \docs\a.txt is root.docs.a.txt, and the listing of \docs is root.docs.tsd.
  std::string Cache(const std::string& name) const { return CacheHostPath(m_volume, name); }
  // The drive paths of the record of unsynced copies, each followed by "\r\n".
  std::string Pending() const {
    // A missing record reads as empty, so tests can compare with "" whether the record was never
    // made or has been emptied.
    if (!skybin_test::HostFileExists(Cache("~pending"))) return "";
    std::string paths;
    for (const PendingEntry& entry : PENDREC_ParseRecord(skybin_test::ReadHostFile(Cache("~pending")))) {
      paths += entry.m_sPath + "\r\n";
    }
    return paths;
  }

  // Opens drivePath; returns ir_error. *fcb receives the handle, *taken the action taken.
  int Open(const std::string& drivePath, DWORD action, vxdFCB** fcb, DWORD* taken = nullptr, DWORD mode = kShared) {
    TestRequest request;
    request.SetPath(m_volume, drivePath);
    request.ir()->ir_flags = mode;
    // ir_options works in both directions: the wanted action goes in, and after the call the
    // action taken is read from the same field.
    request.ir()->ir_options = action;
    request.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
    int error = FS_OpenFile(request.ir());
    *fcb = static_cast<vxdFCB*>(request.ir()->ir_fh);
    if (taken) *taken = request.ir()->ir_options;
    if (error == 0) {
      EXPECT_EQ(request.ir()->ir_hfunc, &g_vxdFileFunctions);
    }
    return error;
  }
  // Builds a request for an open handle, with the volume in ir_rh and the handle in ir_fh. The
  // handle is not checked here, so tests can pass closed or bogus ones on purpose.
  TestRequest Handle(vxdFCB* fcb) {
    TestRequest request;
    request.ir()->ir_rh = m_volume;
    request.ir()->ir_fh = fcb;
    return request;
  }
  int Read(vxdFCB* fcb, LONGLONG position, DWORD length, std::string* data) {
    std::string buffer(length, '\0');
    TestRequest request = Handle(fcb);
    request.ir()->ir_pos = position;
    request.ir()->ir_length = length;
    request.ir()->ir_data = buffer.data();
    int error = g_vxdFileFunctions.hf_read(request.ir());
    // The call overwrites ir_length with the number of bytes read, so the buffer is cut to it.
    // Asking for 100 bytes at position 3 of "hello" leaves 2, giving "lo".
    if (data) *data = buffer.substr(0, request.ir()->ir_length);
    return error;
  }
  // Makes a single read of 4096 bytes from the start, so a longer file would come back cut without
  // a failure.
  std::string ReadAll(vxdFCB* fcb) {
    std::string data;
    EXPECT_EQ(Read(fcb, 0, 4096, &data), 0);
    return data;
  }
  // The request needs a writable buffer, hence the copy. Empty data sends length 0, which sets the
  // file size to the given position instead of writing.
  int Write(vxdFCB* fcb, LONGLONG position, const std::string& data) {
    std::string buffer = data;
    TestRequest request = Handle(fcb);
    request.ir()->ir_pos = position;
    request.ir()->ir_length = static_cast<DWORD>(buffer.size());
    request.ir()->ir_data = buffer.data();
    return g_vxdFileFunctions.hf_write(request.ir());
  }
  // Calls one entry of the hm_func table. Answers such as ir_pos or ir_dostime are left in the
  // request, so a caller that needs them passes out to get the request as it is after the call.
  int Misc(int slot, vxdFCB* fcb, DWORD flags, LONGLONG position = 0, TestRequest* out = nullptr) {
    TestRequest request = Handle(fcb);
    request.ir()->ir_flags = flags;
    request.ir()->ir_pos = position;
    int error = g_vxdFileFunctions.hf_misc->hm_func[slot](request.ir());
    if (out) *out = request;
    return error;
  }
  // The default kind ends the handle's life: it uploads a changed copy, and later calls with the
  // same handle get ERROR_INVALID_HANDLE.
  int Close(vxdFCB* fcb, DWORD kind = CLOSE_FINAL) { return Misc(HM_CLOSE, fcb, kind); }

  vxdVolume* m_volume = nullptr;
  std::unique_ptr<ScriptedRing3> m_ring;
};

// ---- opening, reading, writing ------------------------------------------------------------------------------------

TEST_F(FileTest, ListedAndCachedFileOpensWithoutAnyRequest) {
  // Both levels are listed, docs in the root and a.txt in docs, and the copy has the listed 5
  // bytes, so the open has nothing to ask the servicer for.
  WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0)});
  WriteListing(Cache("root.docs.tsd"), {MakeRecord("a.txt", FILE_ATTRIBUTE_ARCHIVE, 5)});
  skybin_test::WriteHostFile(Cache("root.docs.a.txt"), "hello");
  vxdFCB* fcb = nullptr;
  DWORD taken = 0;
  // The letter case differs from the listing on purpose; names are matched without regard to case.
  ASSERT_EQ(Open("\\docs\\A.TXT", ACTION_OPENEXISTING, &fcb, &taken), 0);
  EXPECT_EQ(taken, static_cast<DWORD>(ACTION_OPENED));
  EXPECT_EQ(ReadAll(fcb), "hello");
  std::string tail;
  EXPECT_EQ(Read(fcb, 3, 100, &tail), 0);
  EXPECT_EQ(tail, "lo");
  // Position 50 lies well past the 5 bytes of the file; the read succeeds with length 0.
  EXPECT_EQ(Read(fcb, 50, 10, &tail), 0) << "reading at the end is no error";
  EXPECT_EQ(tail, "");
  EXPECT_EQ(Close(fcb), 0);
  // Checked after the close as well, so it also proves that an unchanged copy is not uploaded.
  EXPECT_TRUE(m_ring->Requests().empty());
}

TEST_F(FileTest, OpenActionsOfAListedFileThatIsNotCached) {
  // One row for each open action. The rows that replace the file expect no download, since the old
  // content is about to be dropped anyway.
  struct Case {
    DWORD m_dwAction;
    int m_nError;
    DWORD m_dwTaken;
    size_t m_nDownloads;
    const char* m_pszCopy;    // content of the copy after the open, null when none
    const char* m_pszRemote;  // remote content after the final close
  } cases[] = {
      {ACTION_OPENEXISTING, 0, ACTION_OPENED, 1, "remote!", "remote!"},
      {ACTION_OPENALWAYS, 0, ACTION_OPENED, 1, "remote!", "remote!"},  // never an empty copy of a real file
      {ACTION_CREATENEW, ERROR_FILE_EXISTS, 0, 0, nullptr, "remote!"},
      {ACTION_REPLACEEXISTING, 0, ACTION_REPLACED, 0, "", ""},  // empty copy, uploaded
      {ACTION_CREATEALWAYS, 0, ACTION_REPLACED, 0, "", ""},
  };
  for (const Case& c : cases) {
    // The content is put back each round because the replacing rows upload an empty file; without
    // this the last row would start from "".
    m_ring->AddFile("/docs/f.txt", "remote!");
    // Removing the copy makes the file uncached again, while the servicer still has it.
    DeleteFileA("c:\\windows\\temp\\sbcache\\host(5)\\root.docs.f.txt");
    // The servicer's count runs on over all the rows, so each row compares the difference from
    // this starting value.
    size_t downloads = m_ring->Count(R3_KIND_DOWNLOAD);
    vxdFCB* fcb = nullptr;
    DWORD taken = 0;
    EXPECT_EQ(Open("\\docs\\f.txt", c.m_dwAction, &fcb, &taken), c.m_nError) << c.m_dwAction;
    EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD) - downloads, c.m_nDownloads) << c.m_dwAction;
    // A null copy marks the row whose open fails; there is no handle to read or close and no
    // action taken to compare.
    if (c.m_pszCopy) {
      EXPECT_EQ(taken, c.m_dwTaken) << c.m_dwAction;
      EXPECT_EQ(ReadAll(fcb), c.m_pszCopy) << c.m_dwAction;
      EXPECT_EQ(Close(fcb), 0);
    } else {
      EXPECT_FALSE(skybin_test::HostFileExists(Cache("root.docs.f.txt")));
    }
    // Comes after the close, since the empty copy of a replacing open reaches the remote side
    // then.
    EXPECT_EQ(m_ring->RemoteContent("/docs/f.txt"), c.m_pszRemote) << c.m_dwAction;
  }
}

TEST_F(FileTest, CreatingAFileAppendsItsRecordAndTheFinalCloseUploadsIt) {
  m_ring->AddFile("/docs/old.txt", "o");
  vxdFCB* fcb = nullptr;
  DWORD taken = 0;
  ASSERT_EQ(Open("\\docs\\New.txt", ACTION_CREATENEW, &fcb, &taken), 0);
  EXPECT_EQ(taken, static_cast<DWORD>(ACTION_CREATED));
  // Two records are expected: old.txt from exploring the folder and New.txt added by the driver. A
  // listing holding New.txt alone would hide the remote files of the folder.
  std::vector<TsdListingRecord> records = ReadListing(Cache("root.docs.tsd"));
  ASSERT_EQ(records.size(), 2u) << "appended to the whole listing";
  EXPECT_STREQ(records[1].m_szName, "New.txt");
  // The plus passes a copied value. The record is packed, and EXPECT_EQ takes its arguments by
  // reference, which cannot be bound to a packed field.
  EXPECT_EQ(+records[1].m_dwAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(+records[1].m_dwSizeLow, 0u);
  EXPECT_EQ(Pending(), "\\docs\\New.txt\r\n") << "an unsynced copy is recorded from its creation";

  EXPECT_EQ(Write(fcb, 0, "0123456789"), 0);
  // Closing one handle or one process's use is not the end of the file: the count stays 0 until
  // the final close below.
  EXPECT_EQ(Close(fcb, CLOSE_HANDLE), 0);
  EXPECT_EQ(Close(fcb, CLOSE_FOR_PROCESS), 0);
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u);
  EXPECT_EQ(Close(fcb), 0);
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 1u);
  EXPECT_EQ(m_ring->RemoteContent("/docs/New.txt"), "0123456789");
  // The size in the listing follows the upload, from 0 at creation to the 10 bytes written.
  EXPECT_EQ(+ReadListing(Cache("root.docs.tsd"))[1].m_dwSizeLow, 10u);
  EXPECT_EQ(Pending(), "");

  // An unchanged file is not uploaded again; a closed handle is no longer one.
  ASSERT_EQ(Open("\\docs\\New.txt", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(Close(fcb), 0);
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 1u);
  EXPECT_EQ(Read(fcb, 0, 1, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, SizeChangesAndSeeks) {
  m_ring->AddFile("/docs/s.bin", "0123456789");
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\s.bin", ACTION_OPENEXISTING, &fcb), 0);
  TestRequest seek;
  // The distance counts from the end of the file: 10 bytes minus 2 gives position 8.
  EXPECT_EQ(Misc(HM_SEEK, fcb, FILE_END, -2, &seek), 0);
  EXPECT_EQ(seek.ir()->ir_pos, 8);
  EXPECT_EQ(Misc(HM_SEEK, fcb, FILE_BEGIN, 4, &seek), 0);
  EXPECT_EQ(seek.ir()->ir_pos, 4);
  // An empty write sets the size: this one grows the file from 10 to 100 bytes, and the one at
  // position 5 cuts it to "01234".
  EXPECT_EQ(Write(fcb, 100, ""), 0);
  EXPECT_EQ(ReadAll(fcb).size(), 100u);
  EXPECT_EQ(Write(fcb, 5, ""), 0);
  EXPECT_EQ(ReadAll(fcb), "01234");
  EXPECT_EQ(Close(fcb), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/s.bin"), "01234") << "a size change is a change";
}

TEST_F(FileTest, HandleFunctionsCheckTheirHandleAndSubFunction) {
  int local = 0;
  // The address of a local variable stands in for a handle; the driver must recognise that it
  // never gave this pointer out.
  EXPECT_EQ(Read(reinterpret_cast<vxdFCB*>(&local), 0, 1, nullptr), ERROR_INVALID_HANDLE);
  TestRequest notVolume;
  notVolume.ir()->ir_rh = &local;
  // FS_ReadFile is called directly with a volume that is none, and the error names the volume
  // rather than the handle.
  EXPECT_EQ(FS_ReadFile(notVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);

  m_ring->AddFile("/docs/l.txt", "locks");
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\l.txt", ACTION_OPENEXISTING, &fcb), 0);
  // An unknown kind of close is refused without closing; the calls below go on using the same
  // handle.
  EXPECT_EQ(Close(fcb, 9), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Misc(HM_COMMIT, fcb, 0), 0);
  TestRequest lock = Handle(fcb);
  lock.ir()->ir_flags = LOCK_REGION;
  lock.ir()->ir_pos = 1;
  // The lock covers 2 bytes from position 1. The unlock reuses the same range, so the first one
  // succeeds and the repeated one finds nothing locked.
  lock.ir()->ir_aux2.aux_ul = 2;
  EXPECT_EQ(FS_LockFile(lock.ir()), 0);
  lock.ir()->ir_flags = UNLOCK_REGION;
  EXPECT_EQ(FS_LockFile(lock.ir()), 0);
  EXPECT_EQ(FS_LockFile(lock.ir()), ERROR_NOT_LOCKED);
  lock.ir()->ir_flags = 5;
  EXPECT_EQ(FS_LockFile(lock.ir()), -1);
  // ir_flags still holds the unknown value 5, yet the error changes from -1 to
  // ERROR_INVALID_FUNCTION: ir_options is looked at first.
  lock.ir()->ir_options = 1;
  EXPECT_EQ(FS_LockFile(lock.ir()), ERROR_INVALID_FUNCTION);

  // Times come from the listing entry; the modification time is looked up again first.
  FILETIME time1, time2;
  DosDateTimeToFileTime(0x279F, 0xBF7D, &time1);
  DosDateTimeToFileTime(0x3021, 0x0000, &time2);
  std::vector<TsdListingRecord> records = ReadListing(Cache("root.docs.tsd"));
  BYTE* record = reinterpret_cast<BYTE*>(&records[0]);  // packed: times are written as bytes
  memcpy(record + offsetof(TsdListingRecord, m_ftCreation), &time1, sizeof time1);
  memcpy(record + offsetof(TsdListingRecord, m_ftLastAccess), &time2, sizeof time2);
  // Rewrites the listing behind the open handle, which still holds the entry it found at the open.
  WriteListing(Cache("root.docs.tsd"), records);
  TestRequest times;
  EXPECT_EQ(Misc(HM_FILETIMES, fcb, GET_LAST_ACCESS_DATETIME, 0, &times), 0);
  EXPECT_EQ(times.ir()->ir_dostime, 0u) << "the entry as it was at the open";
  // The order of these queries matters. This one reads the listing again and refreshes the
  // handle's entry, so the creation time asked for afterwards is the new one and not the old.
  EXPECT_EQ(Misc(HM_FILETIMES, fcb, GET_MODIFY_DATETIME, 0, &times), 0);
  EXPECT_EQ(times.ir()->ir_dostime, 0x30210000u);
  EXPECT_EQ(Misc(HM_FILETIMES, fcb, GET_CREATION_DATETIME, 0, &times), 0);
  // The date is in the high word and the time in the low word: 0x279F and 0xBF7D give 0x279FBF7D.
  EXPECT_EQ(times.ir()->ir_dostime, 0x279FBF7Du);
  EXPECT_EQ(Misc(HM_FILETIMES, fcb, SET_MODIFY_DATETIME, 0, &times), 0);
  EXPECT_EQ(Close(fcb), 0);
  EXPECT_EQ(Misc(HM_FILETIMES, fcb, GET_CREATION_DATETIME), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, ShortcutsAndScriptsWaitForTheirDownloadLikeAnyOtherFile) {
  // Every first open of an uncached file waits for its download, whatever its extension.
  m_ring->SetDelay(R3_KIND_DOWNLOAD, 100);
  // The extensions are in mixed case, and plain.txt is there for comparison. Each file's content
  // is its own name, so a mix-up between files would show in the read.
  const char* const names[] = {"Start.lnk", "run.BAT", "go.cmd", "old.pif", "site.url", "plain.txt"};
  for (const char* name : names) m_ring->AddFile(std::string("/docs/") + name, name);
  size_t downloads = 0;
  for (const char* name : names) {
    vxdFCB* fcb = nullptr;
    ASSERT_EQ(Open((std::string("\\docs\\") + name).c_str(), ACTION_OPENEXISTING, &fcb), 0) << name;
    EXPECT_EQ(ReadAll(fcb), name);
    EXPECT_EQ(Close(fcb), 0);
    EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), ++downloads) << name;
  }
}

TEST_F(FileTest, NonWaitingExtensionFailsOnceAndIsThereLaterWhereTheHostAsksForIt) {
  R3_SetNoWaitNames(true);
  // Its destructor switches the setting off again even when an ASSERT leaves the test early;
  // otherwise later tests would run with it on.
  struct Off {
    ~Off() { R3_SetNoWaitNames(false); }
  } off;
  m_ring->AddFile("/docs/Start.lnk", "shortcut");
  m_ring->SetDelay(R3_KIND_DOWNLOAD, 100);
  vxdFCB* fcb = nullptr;
  // The open fails at once instead of waiting out the 100 ms delay, but its download goes on in
  // the background.
  EXPECT_EQ(Open("\\docs\\Start.lnk", ACTION_OPENEXISTING, &fcb), ERROR_UNEXP_NET_ERR);
  EXPECT_TRUE(m_ring->WaitForCount(R3_KIND_DOWNLOAD, 1, 5000));
  int error = -1;
  // Polls for at most about 5 seconds, 100 rounds of 50 ms, and starts from error -1 so that the
  // first round runs.
  for (int attempt = 0; attempt < 100 && error != 0; ++attempt) {
    Sleep(50);
    // The copy must have all 8 bytes of "shortcut" before it is opened, so a file that is still
    // arriving is not taken for the finished one.
    if (skybin_test::HostFileExists(Cache("root.docs.Start.lnk")) &&
        skybin_test::ReadHostFile(Cache("root.docs.Start.lnk")).size() == 8) {
      error = Open("\\docs\\Start.lnk", ACTION_OPENEXISTING, &fcb);
    }
  }
  ASSERT_EQ(error, 0);
  EXPECT_EQ(ReadAll(fcb), "shortcut");
  EXPECT_EQ(Close(fcb), 0);
  // Still one download: the later open was answered from the copy that the failed one had started
  // to fetch.
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 1u);
}

// ---- the failure cases ------------------------------------------------------------------------------------------

TEST_F(FileTest, AnUnreachableServiceNeverMakesAFileLookNew) {
  struct Case {
    const char* m_pszName;
    vxdR3Kind m_kind;       // the request that fails
    bool m_bListed;         // the listing is present and names the file
    DWORD m_dwAction;
    int m_nError;
  } cases[] = {
      {"explore fails, open", R3_KIND_EXPLORE, false, ACTION_OPENEXISTING, ERROR_UNEXP_NET_ERR},
      {"explore fails, create", R3_KIND_EXPLORE, false, ACTION_OPENALWAYS, ERROR_UNEXP_NET_ERR},
      {"explore fails, create new", R3_KIND_EXPLORE, false, ACTION_CREATENEW, ERROR_UNEXP_NET_ERR},
      {"download fails, open", R3_KIND_DOWNLOAD, true, ACTION_OPENEXISTING, ERROR_UNEXP_NET_ERR},
      {"download fails, open always", R3_KIND_DOWNLOAD, true, ACTION_OPENALWAYS, ERROR_UNEXP_NET_ERR},
  };
  for (const Case& c : cases) {
    // With both listings gone the open must explore, which is the request that fails in the
    // unlisted rows; the listed rows write them again below.
    DeleteFileA("c:\\windows\\temp\\sbcache\\host(5)\\root.docs.tsd");
    DeleteFileA("c:\\windows\\temp\\sbcache\\host(5)\\root.tsd");
    if (c.m_bListed) {
      WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0)});
      WriteListing(Cache("root.docs.tsd"), {MakeRecord("x.txt", FILE_ATTRIBUTE_ARCHIVE, 4)});
    }
    m_ring->SetResult(c.m_kind, 12);
    vxdFCB* fcb = nullptr;
    // The error must differ from "not found". If the failure passed for absence, ACTION_OPENALWAYS
    // and ACTION_CREATENEW would create an empty file and could upload it over the real one.
    EXPECT_EQ(Open("\\docs\\x.txt", c.m_dwAction, &fcb), c.m_nError) << c.m_pszName;
    EXPECT_FALSE(skybin_test::HostFileExists(Cache("root.docs.x.txt"))) << c.m_pszName;
    // A listing must not appear from a failed explore: one made to hold the new name alone would
    // hide everything else in the folder.
    EXPECT_EQ(skybin_test::HostFileExists(Cache("root.docs.tsd")), c.m_bListed) << "no one-record listing";
    EXPECT_EQ(Pending(), "") << c.m_pszName;
    // Clears the failure so that the next row fails on its own kind of request and not on one left
    // over from this row.
    m_ring->ClearResult(c.m_kind);
  }
}

TEST_F(FileTest, AFailedUploadKeepsThePendingEntryAndTheRetryUploadsIt) {
  m_ring->AddFile("/docs/w.txt", "old");
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\docs\\w.txt", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(Pending(), "") << "an unchanged copy is not recorded";
  // The entry is written at the first change and not at the close, so the unsynced copy is already
  // known while the file is open.
  EXPECT_EQ(Write(fcb, 0, "new"), 0);
  EXPECT_EQ(Pending(), "\\docs\\w.txt\r\n");
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  EXPECT_EQ(Close(fcb), 0) << "the close itself succeeds";
  EXPECT_EQ(Pending(), "\\docs\\w.txt\r\n");
  EXPECT_EQ(m_ring->RemoteContent("/docs/w.txt"), "old");

  m_ring->ClearResult(R3_KIND_UPLOAD);
  // Opening again must use the local copy, which is newer than the remote "old"; a fresh download
  // here would lose the change.
  ASSERT_EQ(Open("\\docs\\w.txt", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(ReadAll(fcb), "new") << "the cached copy keeps the change";
  EXPECT_EQ(Close(fcb), 0);
  // The retry runs on its own in the background, so the test polls for up to 10 seconds, 200
  // rounds of 50 ms, and stops early once the record is empty.
  for (int i = 0; i < 200 && Pending() != ""; ++i) Sleep(50);
  EXPECT_EQ(Pending(), "") << "the background retry uploaded it";
  EXPECT_EQ(m_ring->RemoteContent("/docs/w.txt"), "new");
}

TEST_F(FileTest, CollidingCacheNamesAreRefused) {
  // Both \a.b\c and \a\b.c flatten to the cache name root.a.b.c. The first one opened owns the
  // name, and the second must be refused, or it would be given the content "first".
  m_ring->AddFolder("/a.b/");
  m_ring->AddFile("/a.b/c", "first");
  m_ring->AddFolder("/a/");
  m_ring->AddFile("/a/b.c", "second");
  m_ring->AddFolder("/a/b/");
  vxdFCB* fcb = nullptr;
  ASSERT_EQ(Open("\\a.b\\c", ACTION_OPENEXISTING, &fcb), 0);
  EXPECT_EQ(Close(fcb), 0);
  EXPECT_EQ(Open("\\a\\b.c", ACTION_OPENEXISTING, &fcb), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open("\\A.B\\C", ACTION_OPENEXISTING, &fcb), 0) << "the same item in other letters is no collision";
  EXPECT_EQ(ReadAll(fcb), "first");
  EXPECT_EQ(Close(fcb), 0);

  // Two folders share a listing name as well.
  TestRequest find;
  // The folder \a\b would keep its listing in root.a.b.tsd, which already holds the listing of
  // \a.b.
  find.SetPath(m_volume, "\\a\\b\\*.*");
  WIN32_FIND_DATAW data;
  find.ir()->ir_data = &data;
  EXPECT_EQ(PLFSD_FindFirst(find.ir()), ERROR_SHARING_VIOLATION);
}

TEST_F(FileTest, AFileNamedLikeAListingIsRefused) {
  m_ring->AddFolder("/x/");
  // The copy of \x\y.tsd and the listing of the folder \x\y would both be root.x.y.tsd, so opening
  // the file would read or overwrite a listing.
  m_ring->AddFile("/x/y.tsd", "a file named like a listing");
  m_ring->AddFolder("/x/y/");
  TestRequest find;
  find.SetPath(m_volume, "\\x\\y\\*.*");
  WIN32_FIND_DATAW data;
  find.ir()->ir_data = &data;
  EXPECT_EQ(PLFSD_FindFirst(find.ir()), ERROR_FILE_NOT_FOUND) << "an empty folder";
  vxdFCB* fcb = nullptr;
  EXPECT_EQ(Open("\\x\\y.tsd", ACTION_OPENEXISTING, &fcb), ERROR_SHARING_VIOLATION);
  // The replacing open is the harmful one: it would empty the listing, then upload that over the
  // remote file. The two checks below show that nothing was sent.
  EXPECT_EQ(Open("\\x\\y.tsd", ACTION_CREATEALWAYS, &fcb), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(m_ring->RemoteContent("/x/y.tsd"), "a file named like a listing");
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u);
}

TEST_F(FileTest, OverLongPathsAreRefusedNotCut) {
  std::string name(250, 'n');
  // Each part is 250 characters, but the whole path comes to 1264: 6 for \docs\, 1250 for the
  // names, 4 separators and 4 for the extension. Cut to fit, it would name a different item.
  std::string path = "\\docs\\" + name + "\\" + name + "\\" + name + "\\" + name + "\\" + name + ".txt";
  vxdFCB* fcb = nullptr;
  EXPECT_EQ(Open(path, ACTION_OPENALWAYS, &fcb), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 0u);
}

TEST_F(FileTest, ConcurrentOpensOfOneUncachedNameDownloadItOnce) {
  m_ring->AddFile("/docs/big.txt", std::string(3000, 'b'));
  // The listings are in place beforehand, so the threads go straight to the download.
  WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0)});
  WriteListing(Cache("root.docs.tsd"), {MakeRecord("big.txt", FILE_ATTRIBUTE_ARCHIVE, 3000)});
  // The delay keeps the first download running while the other threads arrive at the same name.
  m_ring->SetDelay(R3_KIND_DOWNLOAD, 300);
  const int kThreads = 4;
  std::atomic<int> ready{0};
  // Each thread writes its own slot of errors and contents, so no lock is needed; the slots are
  // read after the joins.
  std::vector<int> errors(kThreads, -1);
  std::vector<std::string> contents(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A start line: each thread counts itself in and spins until all four are there, so the
      // opens overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      vxdFCB* fcb = nullptr;
      errors[i] = Open("\\docs\\big.txt", ACTION_OPENEXISTING, &fcb);
      if (errors[i] == 0) {
        Read(fcb, 0, 4096, &contents[i]);
        Close(fcb);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], 0);
    EXPECT_EQ(contents[i], std::string(3000, 'b'));
  }
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 1u);
}

// A download moves the fetched file onto the copy at its end (as the servicer does): an open that replaces the
// file meanwhile must not have its new content replaced by the old, nor the old uploaded over the new.
TEST_F(FileTest, AReplacingOpenDuringADownloadKeepsTheNewContent) {
  m_ring->AddFile("/docs/a.txt", "old content");
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  // Takes over the servicer's download so that the test decides when it ends. The handler waits
  // for release, for 5 seconds at most, so a failure elsewhere cannot hang it for good.
  m_ring->SetHandler(R3_KIND_DOWNLOAD, [&](const R3Request& request) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait_for(guard, std::chrono::seconds(5), [&] { return release; });
    }
    // The temporary file lies in the same folder as the copy: the path is kept up to its last
    // backslash and "~download" is added. The finished file can then be moved over the copy in one
    // step.
    std::string temp = request.m_sPath1.substr(0, request.m_sPath1.rfind('\\') + 1) + "~download";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LONG{5};
    std::string content = m_ring->RemoteContent(request.m_sPath2);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExA(temp.c_str(), request.m_sPath1.c_str(), MOVEFILE_REPLACE_EXISTING) ? LONG{0} : LONG{5};
  });
  vxdFCB* reader = nullptr;
  int readerError = -1;
  std::thread reading([&] { readerError = Open("\\docs\\a.txt", ACTION_OPENEXISTING, &reader); });
  // The replacing open must not start before the download is under way, or the two would not meet.
  ASSERT_TRUE(m_ring->WaitForCount(R3_KIND_DOWNLOAD, 1, 5000));

  vxdFCB* writer = nullptr;
  int writerError = -1;
  std::atomic<bool> written{false};
  std::thread writing([&] {
    writerError = Open("\\docs\\a.txt", ACTION_CREATEALWAYS, &writer);
    if (writerError == 0) {
      EXPECT_EQ(Write(writer, 0, "new"), 0);
    }
    written = true;
  });
  // Give the replacing open the chance to finish before the download lands (it may also wait for it).
  for (int i = 0; i < 30 && !written.load(); ++i) Sleep(10);
  {
    // The flag is set under the lock so that the handler cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  reading.join();
  writing.join();
  ASSERT_EQ(readerError, 0);
  ASSERT_EQ(writerError, 0);
  // The reader closes first. Its close must neither upload the old content nor disturb the
  // writer's copy, which is read right after it.
  EXPECT_EQ(Close(reader), 0);
  EXPECT_EQ(ReadAll(writer), "new");
  EXPECT_EQ(Close(writer), 0);
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.docs.a.txt")), "new");
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "new");
}

// Many threads open, read and close different and equal names at once (checked under ThreadSanitizer).
TEST_F(FileTest, ManyThreadsOpenReadAndClose) {
  const int kThreads = 8;
  const int kRounds = 10;
  for (int i = 0; i < kThreads; ++i) m_ring->AddFile("/docs/own" + std::to_string(i) + ".txt", "own" + std::to_string(i));
  m_ring->AddFile("/docs/shared.txt", "shared");
  vxdFCB* first = nullptr;
  ASSERT_EQ(Open("\\docs\\shared.txt", ACTION_OPENEXISTING, &first), 0);  // fetched before the threads start
  EXPECT_EQ(Close(first), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // Even rounds use the thread's own file and odd rounds the shared one, 5 of each, so both
        // separate and common names are under load.
        std::string name = (round % 2 == 0) ? "own" + std::to_string(i) : "shared";
        vxdFCB* fcb = nullptr;
        if (Open("\\docs\\" + name + ".txt", ACTION_OPENEXISTING, &fcb) != 0) {
          // Threads count their failures in one atomic, and a failed open skips the rest of the
          // round because there is no handle to use.
          ++failures;
          continue;
        }
        std::string data;
        // Each file's content equals its name without the extension, so the name is the expected
        // data.
        if (Read(fcb, 0, 100, &data) != 0 || data != name) ++failures;
        // Rounds 0, 3, 6 and 9 ask for the modification time, which reads the listing again while
        // other threads use it.
        if (round % 3 == 0) {
          TestRequest times;
          Misc(HM_FILETIMES, fcb, GET_MODIFY_DATETIME, 0, &times);
        }
        if (Close(fcb) != 0) ++failures;
        // In round 5 each thread also starts a search of the same folder and closes it, mixing
        // find handles with file handles.
        if (round == kRounds / 2) {
          TestRequest find;
          find.SetPath(m_volume, "\\docs\\*.txt");
          WIN32_FIND_DATAW entry;
          find.ir()->ir_data = &entry;
          if (PLFSD_FindFirst(find.ir()) != 0) {
            ++failures;
          } else {
            TestRequest close = Handle(nullptr);
            close.ir()->ir_fh = find.ir()->ir_fh;
            PLFSD_FindClose(close.ir());
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u);
  // One download for each of the 8 own files and one for the shared file, 9 in all; the later
  // opens must be answered from the cache.
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), static_cast<size_t>(kThreads + 1));
}

}  // namespace
}  // namespace sbnpfsd_test
