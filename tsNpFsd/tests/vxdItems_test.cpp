// Tests of the directory and item operations: delete, make and remove folders, rename and move, attributes,
// folder checks and queries, and the small volume answers, with the failure cases of an unreachable service,
// non-empty folders and unsynced copies. Threading: single-threaded; the scripted servicer is stopped by the fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/text.h"
#include "vxdOps.h"

namespace sbnpfsd_test {
namespace {

typedef std::vector<std::string> Names;

class ItemsTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
    m_ring = std::make_unique<ScriptedRing3>(5);
    ASSERT_TRUE(m_ring->Start());
    m_ring->AddFolder("/docs/");
    m_ring->AddFile("/docs/a.txt", "aaa");
    m_ring->AddFile("/docs/b.txt", "bb");
    m_ring->AddFolder("/other/");
  }
  void TearDown() override {
    if (m_ring) m_ring->Stop();
    if (m_volume) Disconnect(m_volume);
    DriverTest::TearDown();
  }
  std::string Cache(const std::string& name) const { return CacheHostPath(m_volume, name); }
  bool Cached(const std::string& name) const { return skybin_test::HostFileExists(Cache(name)); }
  // The drive paths of the record of unsynced copies, each followed by "\r\n".
  std::string Pending() const {
    std::string paths;
    if (!Cached("~pending")) return paths;
    for (const PendingEntry& entry : PENDREC_ParseRecord(skybin_test::ReadHostFile(Cache("~pending")))) {
      paths += entry.m_sPath + "\r\n";
    }
    return paths;
  }
  // Live record names of a listing, in order.
  Names Listed(const std::string& listing) const {
    Names names;
    if (!Cached(listing)) return names;
    for (const TsdListingRecord& record : ReadListing(Cache(listing))) {
      if (record.m_wLength != 0) names.push_back(record.m_szName);
    }
    return names;
  }
  int Dir(DWORD function, const std::string& drivePath, ParsedPath* out = nullptr) {
    TestRequest request;
    request.SetPath(m_volume, drivePath);
    request.ir()->ir_flags = function;
    request.ir()->ir_aux1.aux_ptr = out;
    return FS_Dir(request.ir());
  }
  int Delete(const std::string& drivePath) {
    TestRequest request;
    request.SetPath(m_volume, drivePath);
    return FS_DeleteFile(request.ir());
  }
  int Rename(const std::string& from, const std::string& to) {
    TestRequest request;
    request.SetPath(m_volume, to);  // the destination is the unparsed path and name
    request.SetParsed(from);        // the source is the parsed path
    return FS_RenameFile(request.ir());
  }
  // Opens, writes and closes a file through the driver (making a cached copy and, with upload, an upload).
  void WriteThrough(const std::string& drivePath, const std::string& data) {
    TestRequest open;
    open.SetPath(m_volume, drivePath);
    open.ir()->ir_flags = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
    open.ir()->ir_options = ACTION_OPENALWAYS;
    ASSERT_EQ(FS_OpenFile(open.ir()), 0) << drivePath;
    std::string buffer = data;
    TestRequest write;
    write.ir()->ir_rh = m_volume;
    write.ir()->ir_fh = open.ir()->ir_fh;
    write.ir()->ir_length = static_cast<DWORD>(buffer.size());
    write.ir()->ir_data = buffer.data();
    EXPECT_EQ(FS_WriteFile(write.ir()), 0);
    TestRequest close;
    close.ir()->ir_rh = m_volume;
    close.ir()->ir_fh = open.ir()->ir_fh;
    close.ir()->ir_flags = CLOSE_FINAL;
    EXPECT_EQ(FS_CloseFile(close.ir()), 0);
  }

  // Creates a file (open with create, final close); returns the open's ir_error.
  int Create(const std::string& drivePath) {
    TestRequest open;
    open.SetPath(m_volume, drivePath);
    open.ir()->ir_flags = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
    open.ir()->ir_options = ACTION_CREATENEW;
    int error = FS_OpenFile(open.ir());
    if (error != 0) return error;
    TestRequest close;
    close.ir()->ir_rh = m_volume;
    close.ir()->ir_fh = open.ir()->ir_fh;
    close.ir()->ir_flags = CLOSE_FINAL;
    EXPECT_EQ(FS_CloseFile(close.ir()), 0);
    return 0;
  }
  // Forgets every cache-name claim, as a new connection of the drive starts without any.
  void ForgetClaims() {
    std::lock_guard<std::mutex> lock(m_volume->m_claimLock);
    m_volume->m_claims.clear();
  }

  vxdVolume* m_volume = nullptr;
  std::unique_ptr<ScriptedRing3> m_ring;
};

// ---- delete ----------------------------------------------------------------------------------------------------

TEST_F(ItemsTest, DeleteRemovesCopyRecordAndRemoteItem) {
  WriteThrough("\\docs\\a.txt", "changed");
  ASSERT_TRUE(Cached("root.docs.a.txt"));
  EXPECT_EQ(Delete("\\docs\\A.txt"), 0);
  EXPECT_FALSE(Cached("root.docs.a.txt"));
  EXPECT_EQ(Listed("root.docs.tsd"), (Names{"b.txt"}));
  EXPECT_FALSE(m_ring->HasRemote("/docs/a.txt"));
  std::vector<R3Request> requests = m_ring->Requests();
  EXPECT_EQ(requests.back().m_kind, R3_KIND_DELETE);
  EXPECT_EQ(requests.back().m_sPath1, "/docs/a.txt");
}

TEST_F(ItemsTest, DeleteFailures) {
  // A name that is not listed is not found, and the service is not asked.
  EXPECT_EQ(Delete("\\docs\\none.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m_ring->Count(R3_KIND_DELETE), 0u);
  // A folder is not a file.
  EXPECT_EQ(Delete("\\other"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(m_ring->HasRemote("/other/"));
  EXPECT_EQ(Delete("\\"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Listed("root.tsd"), (Names{"docs", "other"}));
  EXPECT_EQ(m_ring->Count(R3_KIND_DELETE), 0u);
  // A refused remote delete is reported; the folder's listing is fetched again (see below).
  m_ring->SetResult(R3_KIND_DELETE, 12);
  EXPECT_EQ(Delete("\\docs\\b.txt"), ERROR_UNEXP_NET_ERR);
  EXPECT_FALSE(Cached("root.docs.tsd"));
  m_ring->ClearResult(R3_KIND_DELETE);
  // Service down while exploring: not "not found".
  m_ring->SetResult(R3_KIND_EXPLORE, 12);
  EXPECT_EQ(Delete("\\unknown\\x.txt"), ERROR_UNEXP_NET_ERR);
}

// ---- folders ---------------------------------------------------------------------------------------------------

TEST_F(ItemsTest, MakeFolderAppendsItsRecordOnlyToAnExistingListing) {
  EXPECT_EQ(Dir(CHECK_DIR, "\\docs"), 0);  // fetches the root listing
  EXPECT_EQ(Dir(CREATE_DIR, "\\New"), 0);
  EXPECT_EQ(Listed("root.tsd"), (Names{"docs", "other", "New"}));
  EXPECT_EQ(+ReadListing(Cache("root.tsd")).back().m_dwAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(m_ring->HasRemote("/New/"));
  size_t explores = m_ring->Count(R3_KIND_EXPLORE);
  EXPECT_EQ(Dir(CHECK_DIR, "\\New"), 0) << "known without another explore";
  EXPECT_EQ(m_ring->Count(R3_KIND_EXPLORE), explores);
  EXPECT_EQ(Dir(CREATE_DIR, "\\new"), ERROR_ALREADY_EXISTS);

  // The parent's listing is appended to only while it exists (here it vanishes while the folder is made).
  std::string rootListing = Cache("root.tsd");
  m_ring->SetHandler(R3_KIND_MKDIR, [this, rootListing](const R3Request& request) {
    std::remove(rootListing.c_str());
    return m_ring->Serve(request);
  });
  EXPECT_EQ(Dir(CREATE_DIR, "\\Later"), 0);
  EXPECT_FALSE(Cached("root.tsd")) << "no one-record listing";
  EXPECT_TRUE(m_ring->HasRemote("/Later/"));
  m_ring->SetHandler(R3_KIND_MKDIR, [this](const R3Request& request) { return m_ring->Serve(request); });
  m_ring->SetResult(R3_KIND_MKDIR, 12);
  EXPECT_EQ(Dir(CREATE_DIR, "\\docs\\refused"), ERROR_DIRECTORY);
  EXPECT_FALSE(Cached("root.docs.tsd")) << "the folder is listed again next time";
}

TEST_F(ItemsTest, RemoveFolderOnlyWhenEmpty) {
  m_ring->AddFolder("/empty/");
  m_ring->AddFolder("/dots/");
  EXPECT_EQ(Dir(DELETE_DIR, "\\docs"), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(m_ring->Count(R3_KIND_DELETE), 0u);
  EXPECT_TRUE(m_ring->HasRemote("/docs/a.txt"));
  EXPECT_EQ(Listed("root.tsd"), (Names{"docs", "dots", "empty", "other"}));

  EXPECT_EQ(Dir(DELETE_DIR, "\\empty"), 0);
  EXPECT_EQ(Listed("root.tsd"), (Names{"docs", "dots", "other"}));
  EXPECT_FALSE(m_ring->HasRemote("/empty/"));
  EXPECT_FALSE(Cached("root.empty.tsd")) << "a folder made again under its name starts empty";
  EXPECT_EQ(m_ring->Requests().back().m_sPath1, "/empty");

  // A listing holding only "." and ".." is empty.
  WriteListing(Cache("root.dots.tsd"), {MakeRecord(".", FILE_ATTRIBUTE_DIRECTORY, 0),
                                        MakeRecord("..", FILE_ATTRIBUTE_DIRECTORY, 0)});
  EXPECT_EQ(Dir(DELETE_DIR, "\\dots"), 0);

  struct Case {
    const char* m_pszPath;
    int m_nError;
  } cases[] = {{"\\docs\\a.txt", ERROR_DIRECTORY}, {"\\missing", ERROR_FILE_NOT_FOUND}, {"\\", ERROR_ACCESS_DENIED}};
  for (const Case& c : cases) EXPECT_EQ(Dir(DELETE_DIR, c.m_pszPath), c.m_nError) << c.m_pszPath;

  m_ring->SetResult(R3_KIND_DELETE, 12);
  EXPECT_EQ(Dir(DELETE_DIR, "\\other"), ERROR_DIRECTORY);
  EXPECT_FALSE(Cached("root.tsd")) << "the folder is listed again next time";
  m_ring->ClearResult(R3_KIND_DELETE);
  m_ring->AddFolder("/down/");
  WriteListing(Cache("root.tsd"), {MakeRecord("down", FILE_ATTRIBUTE_DIRECTORY, 0)});
  m_ring->SetResult(R3_KIND_EXPLORE, 12);
  EXPECT_EQ(Dir(DELETE_DIR, "\\down"), ERROR_UNEXP_NET_ERR) << "contents unknown: nothing is removed";
  EXPECT_TRUE(m_ring->HasRemote("/down/"));
}

TEST_F(ItemsTest, CheckAndQueryFolders) {
  m_ring->AddFolder("/docs/Year 2024/");
  struct Case {
    const char* m_pszPath;
    int m_nError;
  } cases[] = {{"\\docs", 0}, {"\\DOCS\\year 2024", 0}, {"\\", 0}, {"\\docs\\a.txt", ERROR_FILE_NOT_FOUND},
               {"\\nothing", ERROR_FILE_NOT_FOUND}};
  for (const Case& c : cases) EXPECT_EQ(Dir(CHECK_DIR, c.m_pszPath), c.m_nError) << c.m_pszPath;

  alignas(8) BYTE buffer[MAX_PARSEDPATH_BYTES];
  auto* out = reinterpret_cast<ParsedPath*>(buffer);
  EXPECT_EQ(Dir(QUERYLONG_DIR, "\\DOCS\\YEAR 2024", out), 0);
  ASSERT_EQ(platform::ParsedPathElementCount(out), 2);
  EXPECT_EQ(platform::Utf16ToUtf8(platform::PathElementText(platform::ParsedPathElement(out, 0))), "docs");
  EXPECT_EQ(platform::Utf16ToUtf8(platform::PathElementText(platform::ParsedPathElement(out, 1))), "Year 2024");
  EXPECT_EQ(Dir(QUERY83_DIR, "\\docs\\zzz", out), ERROR_NO_MORE_FILES);
  EXPECT_EQ(Dir(QUERYLONG_DIR, "\\", out), 0);
  EXPECT_EQ(platform::ParsedPathElementCount(out), 0);
  EXPECT_EQ(Dir(9, "\\docs"), 0) << "an unknown sub-function does nothing";
}

// ---- rename and move -------------------------------------------------------------------------------------------

TEST_F(ItemsTest, RenameMovesTheRecordAndTheCopy) {
  WriteThrough("\\docs\\a.txt", "aaa");
  EXPECT_EQ(Rename("\\docs\\a.txt", "\\docs\\c.txt"), 0);
  EXPECT_EQ(Listed("root.docs.tsd"), (Names{"b.txt", "c.txt"})) << "to the end of the listing";
  EXPECT_FALSE(Cached("root.docs.a.txt"));
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.docs.c.txt")), "aaa");
  EXPECT_EQ(m_ring->RemoteContent("/docs/c.txt"), "aaa");

  // Into another folder whose listing is known; a source that is not cached.
  EXPECT_EQ(Dir(CHECK_DIR, "\\other\\x"), ERROR_FILE_NOT_FOUND);  // fetches the listing of \other
  EXPECT_EQ(Rename("\\docs\\b.txt", "\\other\\b.txt"), 0);
  EXPECT_EQ(Listed("root.docs.tsd"), (Names{"c.txt"}));
  EXPECT_EQ(Listed("root.other.tsd"), (Names{"b.txt"}));
  EXPECT_TRUE(m_ring->HasRemote("/other/b.txt"));
  std::vector<R3Request> requests = m_ring->Requests();
  EXPECT_EQ(requests.back().m_sPath1, "/docs/b.txt");
  EXPECT_EQ(requests.back().m_sPath2, "/other/b.txt");

  // Onto an existing name: the old record goes, the service replaced the file.
  EXPECT_EQ(Rename("\\other\\b.txt", "\\docs\\c.txt"), 0);
  EXPECT_EQ(Listed("root.docs.tsd"), (Names{"c.txt"}));
  EXPECT_EQ(+ReadListing(Cache("root.docs.tsd")).back().m_dwSizeLow, 2u);
  EXPECT_FALSE(Cached("root.docs.c.txt")) << "the replaced copy is gone";
  EXPECT_EQ(m_ring->RemoteContent("/docs/c.txt"), "bb");

  EXPECT_EQ(Rename("\\docs\\none", "\\docs\\x"), ERROR_FILE_NOT_FOUND);
  TestRequest wild;
  wild.SetPath(m_volume, "\\docs\\*.txt");
  wild.ir()->ir_attr = FILE_FLAG_WILDCARDS;
  wild.ir()->ir_error = 1234;
  EXPECT_EQ(FS_RenameFile(wild.ir()), -1);
  EXPECT_EQ(wild.ir()->ir_error, 1234);
}

TEST_F(ItemsTest, AFailedRemoteRenameMovesNoLocalCopy) {
  WriteThrough("\\docs\\a.txt", "aaa");
  m_ring->SetResult(R3_KIND_RENAME, 12);
  EXPECT_EQ(Rename("\\docs\\a.txt", "\\docs\\z.txt"), ERROR_UNEXP_NET_ERR);
  EXPECT_TRUE(Cached("root.docs.a.txt"));
  EXPECT_FALSE(Cached("root.docs.z.txt"));
}

// An item operation whose answer never came may or may not have happened at the service: the folder's listing
// is not trusted afterwards but fetched again, so that what programs see next, and what they do again, follows
// the service. Before, a delete that failed at the service left the item hidden forever (a second `rm -f` found
// nothing to delete), and a folder made by the service before its reply broke off could never be used.
TEST_F(ItemsTest, AFailedItemOperationShowsWhatTheServiceHoldsNext) {
  struct Case {
    const char* what;
    bool serviceDidIt;  // the service did the work and only the reply was lost
    char operation;     // 'd' delete \docs\a.txt, 'r' rename it to z.txt, 'm' make folder \docs\new
    Names listedAfter;  // the folder as the next lookup shows it
  };
  const Case cases[] = {
      {"delete, not done", false, 'd', {"a.txt", "b.txt"}},
      {"delete, done", true, 'd', {"b.txt"}},
      {"rename, not done", false, 'r', {"a.txt", "b.txt"}},
      {"rename, done", true, 'r', {"b.txt", "z.txt"}},
      {"mkdir, done", true, 'm', {"a.txt", "b.txt", "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_EQ(Delete("\\docs\\none.txt"), ERROR_FILE_NOT_FOUND);  // the folder is listed
    for (vxdR3Kind kind : {R3_KIND_DELETE, R3_KIND_RENAME, R3_KIND_MKDIR}) {
      bool did = c.serviceDidIt;
      m_ring->SetHandler(kind, [this, did](const R3Request& request) {
        if (did) m_ring->Serve(request);
        return LONG{12};
      });
    }
    int result = c.operation == 'd'   ? Delete("\\docs\\a.txt")
                 : c.operation == 'r' ? Rename("\\docs\\a.txt", "\\docs\\z.txt")
                                      : Dir(CREATE_DIR, "\\docs\\new");
    EXPECT_EQ(result, c.operation == 'm' ? ERROR_DIRECTORY : ERROR_UNEXP_NET_ERR);
    EXPECT_FALSE(Cached("root.docs.tsd")) << "the listing that may be wrong is dropped";
    size_t explored = m_ring->Count(R3_KIND_EXPLORE);
    EXPECT_EQ(Delete("\\docs\\none.txt"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_ring->Count(R3_KIND_EXPLORE), explored + 1);
    EXPECT_EQ(Listed("root.docs.tsd"), c.listedAfter);
  }
}

TEST_F(ItemsTest, RenameKeepsThePendingRecordTrue) {
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  WriteThrough("\\docs\\a.txt", "unsynced");
  EXPECT_EQ(Pending(), "\\docs\\a.txt\r\n");
  EXPECT_EQ(Rename("\\docs\\a.txt", "\\docs\\moved.txt"), 0);
  EXPECT_EQ(Pending(), "\\docs\\moved.txt\r\n");
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.docs.moved.txt")), "unsynced");
  // A folder holding an unsynced copy is not renamed until the copy is uploaded.
  EXPECT_EQ(Rename("\\docs", "\\papers"), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(m_ring->Count(R3_KIND_RENAME), 1u);
  EXPECT_EQ(Delete("\\docs\\moved.txt"), 0);
  EXPECT_EQ(Pending(), "");

  // A copy whose first upload failed is not on the service: the rename uploads it, then renames it there.
  WriteThrough("\\docs\\new.txt", "made here");
  EXPECT_EQ(Pending(), "\\docs\\new.txt\r\n");
  EXPECT_FALSE(m_ring->HasRemote("/docs/new.txt"));
  m_ring->ClearResult(R3_KIND_UPLOAD);
  EXPECT_EQ(Rename("\\docs\\new.txt", "\\docs\\renamed.txt"), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/renamed.txt"), "made here");
  EXPECT_FALSE(m_ring->HasRemote("/docs/new.txt"));
  EXPECT_EQ(Pending(), "");
}

TEST_F(ItemsTest, RenamingAFolderDropsItsCacheFiles) {
  m_ring->AddFolder("/docs/sub/");
  m_ring->AddFile("/docs/sub/deep.txt", "d");
  WriteThrough("\\docs\\sub\\deep.txt", "d");
  WriteThrough("\\docs\\a.txt", "aaa");
  ASSERT_TRUE(Cached("root.docs.tsd"));
  ASSERT_TRUE(Cached("root.docs.sub.tsd"));
  EXPECT_EQ(Rename("\\docs", "\\papers"), 0);
  EXPECT_EQ(Listed("root.tsd"), (Names{"other", "papers"}));
  for (const char* name : {"root.docs.tsd", "root.docs.sub.tsd", "root.docs.a.txt", "root.docs.sub.deep.txt"}) {
    EXPECT_FALSE(Cached(name)) << name;
  }
  EXPECT_TRUE(m_ring->HasRemote("/papers/sub/deep.txt"));
  // The renamed folder is fetched again under its new name.
  EXPECT_EQ(Dir(CHECK_DIR, "\\papers\\sub"), 0);
  EXPECT_EQ(Listed("root.papers.tsd"), (Names{"a.txt", "b.txt", "sub"}));
}

// '\report' and '\report.doc' share the cache prefix 'root.report': dropping the folder's cache keeps the unsynced
// copy of the file beside it, also when no claim says whose the name is (claims start empty at each connection).
TEST_F(ItemsTest, RenamingAFolderKeepsUnsyncedCopiesOfLookAlikeNames) {
  m_ring->AddFolder("/report/");
  m_ring->AddFile("/report/x.txt", "x");
  m_ring->AddFile("/report.doc", "old");
  m_ring->AddFile("/reporting.x", "r");
  WriteThrough("\\report\\x.txt", "x");
  WriteThrough("\\reporting.x", "r");
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  WriteThrough("\\report.doc", "unsynced");
  m_ring->ClearResult(R3_KIND_UPLOAD);
  ASSERT_NE(Pending().find("\\report.doc"), std::string::npos);
  ASSERT_TRUE(Cached("root.report.tsd"));
  ForgetClaims();

  EXPECT_EQ(Rename("\\report", "\\papers"), 0);
  EXPECT_FALSE(Cached("root.report.tsd"));
  EXPECT_FALSE(Cached("root.report.x.txt"));
  ASSERT_TRUE(Cached("root.report.doc"));
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.report.doc")), "unsynced");
  EXPECT_NE(Pending().find("\\report.doc"), std::string::npos);
  EXPECT_TRUE(Cached("root.reporting.x"));
}

// A name claimed for a create, a new folder or a rename's destination that then fails goes back: a real item of
// the same cache name ('\a.b' and '\a\b' are both 'root.a.b') can be made afterwards.
TEST_F(ItemsTest, AFailedOperationGivesItsCacheNameBack) {
  struct Case {
    const char* m_pszLabel;
    std::function<int()> m_fail;  // the failing operation (its error is checked against m_nError)
    int m_nError;
    std::function<int()> m_real;  // makes the real item of the same cache name
  } cases[] = {
      {"create (folder not listable)", [&] { return Create("\\p.q\\f.txt"); }, ERROR_UNEXP_NET_ERR,
       [&] { return Dir(CREATE_DIR, "\\p") == 0 ? Dir(CREATE_DIR, "\\p\\q") : -1; }},
      {"create (copy cannot be made)",
       [&] {
         CreateDirectoryA("c:\\windows\\temp\\sbcache\\host(5)\\root.m.n", nullptr);
         int error = Create("\\m.n");
         RemoveDirectoryA("c:\\windows\\temp\\sbcache\\host(5)\\root.m.n");
         return error;
       },
       ERROR_FILE_EXISTS, [&] { return Dir(CREATE_DIR, "\\m") == 0 ? Create("\\m\\n") : -1; }},
      {"mkdir",
       [&] {
         m_ring->SetResult(R3_KIND_MKDIR, 12);
         int error = Dir(CREATE_DIR, "\\a.b");
         m_ring->ClearResult(R3_KIND_MKDIR);
         return error;
       },
       ERROR_DIRECTORY, [&] { return Dir(CREATE_DIR, "\\a") == 0 ? Dir(CREATE_DIR, "\\a\\b") : -1; }},
      {"rename",
       [&] {
         m_ring->SetResult(R3_KIND_RENAME, 12);
         int error = Rename("\\docs\\a.txt", "\\x.y");
         m_ring->ClearResult(R3_KIND_RENAME);
         return error;
       },
       ERROR_UNEXP_NET_ERR, [&] { return Dir(CREATE_DIR, "\\x") == 0 ? Create("\\x\\y") : -1; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m_fail(), c.m_nError) << c.m_pszLabel;
    EXPECT_EQ(c.m_real(), 0) << c.m_pszLabel;
  }
  // A claim the failing operation did not make stays: the open file's name is not given to another item.
  TestRequest open;
  open.SetPath(m_volume, "\\docs\\b.txt");
  open.ir()->ir_flags = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
  open.ir()->ir_options = ACTION_OPENEXISTING;
  ASSERT_EQ(FS_OpenFile(open.ir()), 0);
  m_ring->SetResult(R3_KIND_RENAME, 12);
  EXPECT_EQ(Rename("\\docs\\a.txt", "\\docs\\b.txt"), ERROR_UNEXP_NET_ERR);
  m_ring->ClearResult(R3_KIND_RENAME);
  EXPECT_EQ(VCB_ClaimCacheName(m_volume, "root.docs.b.txt", "\\docs.b.txt"), ERROR_SHARING_VIOLATION);
  TestRequest close;
  close.ir()->ir_rh = m_volume;
  close.ir()->ir_fh = open.ir()->ir_fh;
  close.ir()->ir_flags = CLOSE_FINAL;
  EXPECT_EQ(FS_CloseFile(close.ir()), 0);
}

// ---- attributes and volume answers ------------------------------------------------------------------------------

TEST_F(ItemsTest, Attributes) {
  struct Case {
    const char* m_pszPath;
    DWORD m_dwFunction;
    int m_nError;
    DWORD m_dwAttributes;
  } cases[] = {
      {"\\docs\\a.txt", GET_ATTRIBUTES, 0, FILE_ATTRIBUTE_ARCHIVE},
      {"\\docs", GET_ATTRIBUTES, 0, FILE_ATTRIBUTE_DIRECTORY},
      {"\\", GET_ATTRIBUTES, 0, FILE_ATTRIBUTE_DIRECTORY},
      {"\\docs\\missing", GET_ATTRIBUTES, ERROR_FILE_NOT_FOUND, 0},
      {"\\docs\\a.txt", SET_ATTRIBUTES, 0, FILE_ATTRIBUTE_READONLY},
      {"\\docs\\a.txt", 7, ERROR_BAD_COMMAND, FILE_ATTRIBUTE_READONLY},
  };
  for (const Case& c : cases) {
    TestRequest request;
    request.SetPath(m_volume, c.m_pszPath);
    request.ir()->ir_flags = c.m_dwFunction;
    request.ir()->ir_attr = FILE_ATTRIBUTE_READONLY;
    EXPECT_EQ(FS_FileAttributes(request.ir()), c.m_nError) << c.m_pszPath << " " << c.m_dwFunction;
    if (c.m_nError == 0) {
      EXPECT_EQ(request.ir()->ir_attr, c.m_dwAttributes) << c.m_pszPath;
    }
  }
  EXPECT_EQ(Listed("root.docs.tsd"), (Names{"a.txt", "b.txt"})) << "setting attributes changes nothing";

  m_ring->SetResult(R3_KIND_EXPLORE, 12);
  TestRequest down;
  down.SetPath(m_volume, "\\other\\x.txt");
  EXPECT_EQ(FS_FileAttributes(down.ir()), ERROR_UNEXP_NET_ERR);
}

TEST_F(ItemsTest, VolumeAnswers) {
  TestRequest request;
  request.ir()->ir_rh = m_volume;
  EXPECT_EQ(FS_FlushVolume(request.ir()), 0);
  EXPECT_EQ(FS_GetDiskParms(request.ir()), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(FS_GetDiskInfo(request.ir()), 0);
  CLIENT_REGS regs = {};
  regs.Client_EDX = 0x12340000;
  regs.Client_EFlags = CF_MASK;
  request.ir()->ir_aux2.aux_ptr = &regs;
  EXPECT_EQ(FS_Ioctl16Drive(request.ir()), 0);
  EXPECT_EQ(regs.Client_EDX, 0x123480C0u);
  EXPECT_EQ(regs.Client_EFlags & CF_MASK, 0u);
  request.ir()->ir_flags = 1;
  EXPECT_EQ(FS_Ioctl16Drive(request.ir()), -1);

  int local = 0;
  TestRequest notVolume;
  notVolume.ir()->ir_rh = &local;
  EXPECT_EQ(FS_Dir(notVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(FS_DeleteFile(notVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(FS_RenameFile(notVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(FS_FileAttributes(notVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);
}

}  // namespace
}  // namespace sbnpfsd_test
