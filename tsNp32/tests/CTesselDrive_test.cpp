// Tests of the request servicer: the rename/move decision and the reply-text names, then the servicer end to
// end between the real driver and the real reference service (listing, transfers, delete, rename and move,
// folders, session renewal, monitor records) and its stop while a download is stalled.
// Threading: the servicer's threads answer the driver; every thread a test starts is joined.
#include "CTesselDrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "NpTestSupport.h"
#include "ScriptedPeer.h"
#include "ServerFixture.h"
#include "skybin_test/FaultProxy.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "platform/sync.h"
#include "tsApp.h"

namespace sbnp_test {
namespace {

TEST(RenamePlanTest, NeverThroughANameThatExists) {
  struct Case {
    const char* m_pszFrom;
    const char* m_pszTo;
    std::vector<std::string> m_sourceNames;
    const char* m_pszSteps;  // "R path>name" or "M path>folder", ';' between steps
  } cases[] = {
      {"/a/old.txt", "/a/new.txt", {}, "R /a/old.txt>new.txt"},
      {"/a/F.txt", "/a/f.txt", {}, "R /a/F.txt>f.txt"},  // letter case only: a rename
      {"/a/f.txt", "/b/f.txt", {}, "M /a/f.txt>/b"},
      {"/a/f.txt", "/f.txt", {}, "M /a/f.txt>"},  // the root folder is empty
      {"/f.txt", "/A/f.txt", {}, "M /f.txt>/A"},
      {"/a/f.txt", "/b/g.txt", {"f.txt"}, "R /a/f.txt>g.txt;M /a/g.txt>/b"},
      {"/a/F.txt", "/b/f.txt", {"F.txt"}, "R /a/F.txt>f.txt;M /a/f.txt>/b"},
      {"/a/f.txt", "/b/g.txt", {"f.txt", "G.TXT"}, "R /a/f.txt>~t;M /a/~t>/b;R /b/~t>g.txt"},
      {"/f.txt", "/b/g.txt", {"f.txt", "g.txt"}, "R /f.txt>~t;M /~t>/b;R /b/~t>g.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m_pszFrom) + " -> " + c.m_pszTo);
    std::string steps;
    for (const tsRenameStep& step : TSD_PlanRename(c.m_pszFrom, c.m_pszTo, c.m_sourceNames, "~t")) {
      if (!steps.empty()) steps += ";";
      steps += (step.m_bMove ? "M " : "R ") + step.m_sPath + ">" + step.m_sArgument;
      tsRenameStep back = step.Inverse();
      EXPECT_EQ(back.PathAfter(), step.m_sPath) << "the inverse puts the item back";
    }
    EXPECT_EQ(steps, c.m_pszSteps);
  }
}

TEST(ReplyTextTest, TildeAndTheListingsBaseName) {
  struct Case {
    const char* m_pszListing;
    const char* m_pszReply;
  } cases[] = {
      {"C:\\cache\\h(1)\\root.notes.tsd", "C:\\cache\\h(1)\\~root.notes.txt"},
      {"C:\\cache\\h(1)\\root.tsd", "C:\\cache\\h(1)\\~root.txt"},
      {"C:\\cache\\h(1)\\listing", "C:\\cache\\h(1)\\~listing.txt"},
      {"x.tsd", "~x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(TSD_ReplyTextPath(c.m_pszListing), c.m_pszReply);
}

// The servicer between the driver and a service: a site for the service, its volume connected, the servicer
// started and registered.
class ServicerTest : public NpTest {
 protected:
  void SetUp() override {
    NpTest::SetUp();
    tsMonitor::SetProgressInterval(10);
  }
  void TearDown() override {
    CTesselDrive::StopAll();
    m_pService.reset();
    NpTest::TearDown();
  }
  // Serves host (the reference service when empty) as site "Skybin" with an account of the service.
  void Start(const std::string& host = std::string(), const std::string& user = sbServerTest::kUser,
             const std::string& password = sbServerTest::kPassword) {
    std::string url = host;
    if (url.empty()) {
      m_pService = std::make_unique<sbServerTest::TestService>();
      ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
      url = "127.0.0.1:" + std::to_string(m_pService->Port());
    }
    m_dwSiteId = SaveSite("Skybin", url, "X:", user, password);
    ASSERT_NE(m_dwSiteId, 0u);
    m_pVolume = Connect(url + "(" + std::to_string(m_dwSiteId) + ")");
    ASSERT_NE(m_pVolume, nullptr);
    ASSERT_TRUE(CTesselDrive::ForSite(m_dwSiteId).StartService(m_dwSiteId));
    ASSERT_TRUE(WaitRegistered(true));
  }
  // Waits (bounded) until every channel's registration is in place (or withdrawn).
  bool WaitRegistered(bool registered, vxdVolume* volume = nullptr) {
    if (!volume) volume = m_pVolume;
    for (int i = 0; i < 500; ++i) {
      int count = 0;
      for (vxdR3Block& block : volume->m_blocks) {
        std::lock_guard<std::mutex> lock(block.m_lock);
        count += block.m_hEvent != 0 ? 1 : 0;
      }
      if (count == (registered ? R3_KIND_COUNT : 0)) return true;
      Sleep(10);
    }
    return false;
  }
  vxdFCB* Fcb(const std::string& drivePath) { return FCB_Create(m_pVolume, drivePath.c_str()); }
  std::string Listing(vxdFCB* fcb) {
    char path[VXD_PATH_SIZE];
    FCB_GetListingPath(fcb, path, sizeof path);
    return path;
  }
  std::string Copy(vxdFCB* fcb) {
    char path[VXD_PATH_SIZE];
    FCB_GetCopyPath(fcb, path, sizeof path);
    return path;
  }
  // Raises the upload of every FCB's copy at the same time, one thread each; 1 for each upload that succeeded.
  std::vector<int> UploadAllAtOnce(const std::vector<vxdFCB*>& fcbs) {
    std::vector<int> uploaded(fcbs.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fcbs.size(); ++i) {
      threads.emplace_back([&, i] { uploaded[i] = FCB_R3_UPLOAD(fcbs[i], Copy(fcbs[i]).c_str()) ? 1 : 0; });
    }
    for (std::thread& thread : threads) thread.join();
    return uploaded;
  }
  // Host paths of the service's storage and of the cache folder.
  std::string Remote(const std::string& path) { return m_pService->AccountDir() + path; }
  std::string Cached(const std::string& name) { return CacheHostPath(m_pVolume, name); }
  void PutRemote(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Remote(path)).parent_path());
    skybin_test::WriteHostFile(Remote(path), content);
  }
  static std::vector<std::string> Names(const std::vector<TsdListingRecord>& records) {
    std::vector<std::string> names;
    for (const TsdListingRecord& record : records) names.push_back(record.m_szName);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<sbServerTest::TestService> m_pService;
  DWORD m_dwSiteId = 0;
  vxdVolume* m_pVolume = nullptr;
};

TEST_F(ServicerTest, ExploreWritesTheListingAndLeavesCachedCopiesAlone) {
  MonitorWindow monitor;
  ASSERT_TRUE(monitor.Ok());
  Start();
  PutRemote("/notes.txt", "remote notes");
  PutRemote("/notes/inner.txt", "inner");
  std::filesystem::create_directories(Remote("/docs"));
  vxdFCB* root = Fcb("\\");
  vxdFCB* notes = Fcb("\\notes\\inner.txt");
  ASSERT_TRUE(root && notes);
  // A cached copy of the file '/notes.txt' carries the name a reply text of the folder 'notes' once took.
  skybin_test::WriteHostFile(Cached("root.notes.txt"), "cached copy");

  EXPECT_TRUE(FCB_R3_EXPLORE(root, Listing(root).c_str()));
  EXPECT_EQ(Names(sbnpfsd_test::ReadListing(Cached("root.tsd"))),
            (std::vector<std::string>{"docs", "notes", "notes.txt"}));
  EXPECT_TRUE(FCB_R3_EXPLORE(notes, Listing(notes).c_str()));
  EXPECT_EQ(Names(sbnpfsd_test::ReadListing(Cached("root.notes.tsd"))), (std::vector<std::string>{"inner.txt"}));
  EXPECT_EQ(skybin_test::ReadHostFile(Cached("root.notes.txt")), "cached copy");
  for (const char* left : {"~root.txt", "~root.tsd", "~root.ls", "~root.notes.txt", "~root.notes.tsd"}) {
    EXPECT_FALSE(skybin_test::HostFileExists(Cached(left))) << left;
  }
  EXPECT_TRUE(ReleaseAndExpectFreed(root));
  EXPECT_TRUE(ReleaseAndExpectFreed(notes));

  ASSERT_TRUE(monitor.WaitFor(
      [](const std::vector<_monitor_record_>& records) {
        int quotas = 0;
        for (const _monitor_record_& record : records) quotas += record.m_nKind == MON_QUOTA ? 1 : 0;
        return quotas == 2;
      },
      5000));
  ASSERT_TRUE(tsMonitor::Flush(5000));
  std::vector<std::string> texts = monitor.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Generating directory listing..."), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), ""), 2) << "one empty text per request";
  for (const _monitor_record_& record : monitor.Records()) {
    if (record.m_nKind != MON_QUOTA) continue;
    uint32_t used = record.m_dwFirst, total = record.m_dwSecond;  // copies: the record is packed
    EXPECT_EQ(total, sbServerTest::kQuota);
    EXPECT_GT(used, 0u);
  }
}

TEST_F(ServicerTest, TransfersDeleteRenameMoveAndFolders) {
  Start();
  PutRemote("/docs/a.txt", "content of a");
  PutRemote("/docs/b.txt", "b");
  PutRemote("/docs/c.txt", "c");
  PutRemote("/docs/gone.txt", "x");
  std::filesystem::create_directories(Remote("/other"));
  vxdFCB* a = Fcb("\\docs\\a.txt");
  ASSERT_NE(a, nullptr);
  a->m_dwExpectedSize = 12;
  EXPECT_TRUE(FCB_R3_DOWNLOAD(a, Copy(a).c_str()));
  EXPECT_EQ(skybin_test::ReadHostFile(Cached(a->m_szLName)), "content of a");
  skybin_test::WriteHostFile(Cached(a->m_szLName), "new content of a");
  a->m_dwExpectedSize = 16;
  EXPECT_TRUE(FCB_R3_UPLOAD(a, Copy(a).c_str()));
  EXPECT_EQ(skybin_test::ReadHostFile(Remote("/docs/a.txt")), "new content of a");

  vxdFCB* missing = Fcb("\\docs\\missing.txt");
  EXPECT_FALSE(FCB_R3_DOWNLOAD(missing, Copy(missing).c_str()));
  EXPECT_FALSE(skybin_test::HostFileExists(Cached(missing->m_szLName)));

  vxdFCB* gone = Fcb("\\docs\\gone.txt");
  WORD error = 99;
  EXPECT_TRUE(FCB_R3_DELETE(gone, 0, &error));
  EXPECT_FALSE(std::filesystem::exists(Remote("/docs/gone.txt")));

  struct Step {
    const char* m_pszFrom;
    const char* m_pszTo;
    const char* m_pszRemoteAfter;
  } steps[] = {
      {"\\docs\\b.txt", "\\docs\\B.txt", "/docs/B.txt"},                // letter case only
      {"\\docs\\B.txt", "\\other\\B.txt", "/other/B.txt"},              // move
      {"\\docs\\c.txt", "\\other\\renamed.txt", "/other/renamed.txt"},  // move and rename
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.m_pszTo);
    vxdFCB* from = Fcb(step.m_pszFrom);
    vxdFCB* to = Fcb(step.m_pszTo);
    EXPECT_TRUE(FCB_R3_RENAME(from, to));
    EXPECT_TRUE(std::filesystem::exists(Remote(step.m_pszRemoteAfter)));
    EXPECT_TRUE(ReleaseAndExpectFreed(from));
    EXPECT_TRUE(ReleaseAndExpectFreed(to));
  }
  EXPECT_EQ(skybin_test::ReadHostFile(Remote("/other/renamed.txt")), "c");
  EXPECT_FALSE(std::filesystem::exists(Remote("/docs/c.txt")));

  // A rename onto a folder that does not exist fails as a whole and leaves the item where it was.
  vxdFCB* from = Fcb("\\docs\\a.txt");
  vxdFCB* to = Fcb("\\nowhere\\z.txt");
  EXPECT_FALSE(FCB_R3_RENAME(from, to));
  EXPECT_TRUE(std::filesystem::exists(Remote("/docs/a.txt")));

  vxdFCB* made = Fcb("\\docs\\made");
  EXPECT_TRUE(FCB_R3_MKDIR(made));
  EXPECT_TRUE(std::filesystem::is_directory(Remote("/docs/made")));
  EXPECT_TRUE(FCB_R3_RMDIR(made));
  EXPECT_FALSE(std::filesystem::exists(Remote("/docs/made")));
  for (vxdFCB* fcb : {a, missing, gone, from, to, made}) EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
}

// Moving and renaming at once never replaces or loses an unrelated item: each case starts from its own tree
// below '/t<n>' and ends with the expected tree, byte for byte and nothing else.
TEST_F(ServicerTest, MoveAndRenameNeverDestroysAnUnrelatedItem) {
  Start();
  typedef std::map<std::string, std::string> Tree;  // path below the case's folder -> content ("/" = folder)
  struct Case {
    const char* m_pszName;
    Tree m_before;
    const char* m_pszFrom;
    const char* m_pszTo;
    bool m_bSucceeds;
    Tree m_after;
  } cases[] = {
      {"new name free in both folders",
       {{"/a/f.txt", "ours"}, {"/b/", "/"}},
       "/a/f.txt",
       "/b/g.txt",
       true,
       {{"/a/", "/"}, {"/b/g.txt", "ours"}}},
      {"the target folder holds a file of the old name",
       {{"/a/f.txt", "ours"}, {"/b/f.txt", "unrelated"}},
       "/a/f.txt",
       "/b/g.txt",
       true,
       {{"/a/", "/"}, {"/b/f.txt", "unrelated"}, {"/b/g.txt", "ours"}}},
      {"the new name is taken in the source folder",
       {{"/a/f.txt", "ours"}, {"/a/g.txt", "stays"}, {"/b/f.txt", "unrelated"}},
       "/a/f.txt",
       "/b/g.txt",
       true,
       {{"/a/g.txt", "stays"}, {"/b/f.txt", "unrelated"}, {"/b/g.txt", "ours"}}},
      {"the target folder holds a folder of the old name",
       {{"/a/f.txt", "ours"}, {"/b/f.txt/inner.txt", "inner"}},
       "/a/f.txt",
       "/b/g.txt",
       true,
       {{"/a/", "/"}, {"/b/f.txt/inner.txt", "inner"}, {"/b/g.txt", "ours"}}},
      {"the target folder holds a file of the new name: replaced, as a move onto it asks",
       {{"/a/f.txt", "ours"}, {"/b/g.txt", "old"}},
       "/a/f.txt",
       "/b/g.txt",
       true,
       {{"/a/", "/"}, {"/b/g.txt", "ours"}}},
      {"the move fails after the rename: put back",
       {{"/a/f.txt", "ours"}, {"/b/g.txt/inner.txt", "inner"}},
       "/a/f.txt",
       "/b/g.txt",
       false,
       {{"/a/f.txt", "ours"}, {"/b/g.txt/inner.txt", "inner"}}},
      {"the last rename fails after the move: put back",
       {{"/a/f.txt", "ours"}, {"/a/g.txt", "stays"}, {"/b/g.txt/inner.txt", "inner"}},
       "/a/f.txt",
       "/b/g.txt",
       false,
       {{"/a/f.txt", "ours"}, {"/a/g.txt", "stays"}, {"/b/g.txt/inner.txt", "inner"}}},
      {"the target folder does not exist",
       {{"/a/f.txt", "ours"}},
       "/a/f.txt",
       "/nowhere/g.txt",
       false,
       {{"/a/f.txt", "ours"}}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    std::string root = "/t" + std::to_string(++number);
    for (const auto& [path, content] : c.m_before) {
      if (content == "/") {
        std::filesystem::create_directories(Remote(root + path));
      } else {
        PutRemote(root + path, content);
      }
    }
    auto drivePath = [&](const char* path) {
      std::string drive = root + path;
      for (char& ch : drive) ch = ch == '/' ? '\\' : ch;
      return drive;
    };
    vxdFCB* from = Fcb(drivePath(c.m_pszFrom));
    vxdFCB* to = Fcb(drivePath(c.m_pszTo));
    ASSERT_TRUE(from && to);
    EXPECT_EQ(FCB_R3_RENAME(from, to) != FALSE, c.m_bSucceeds);
    EXPECT_TRUE(ReleaseAndExpectFreed(from));
    EXPECT_TRUE(ReleaseAndExpectFreed(to));
    Tree after;
    for (const auto& item : std::filesystem::recursive_directory_iterator(Remote(root))) {
      std::string path = item.path().string().substr(Remote(root).size());
      if (item.is_directory()) {
        if (std::filesystem::is_empty(item.path())) after[path + "/"] = "/";
      } else {
        after[path] = skybin_test::ReadHostFile(item.path().string());
      }
    }
    EXPECT_EQ(after, c.m_after);
  }
}

// A step whose reply broke off after the service carried it out is not taken for a failure: the service's
// folders are asked, and the rename goes on from there instead of leaving the item half-way under a name the user
// never chose.
TEST_F(ServicerTest, AMoveAndRenameGoesOnWhenAStepsReplyBreaksOffAfterTheWork) {
  m_pService = std::make_unique<sbServerTest::TestService>();
  ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
  skybin_test::FaultProxy proxy(m_pService->Port());
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();
  Start(proxy.HostPort());
  const char* steps[] = {"selected_rename.cgi", "buffer_paste.cgi"};
  int number = 0;
  for (const char* cut : steps) {
    SCOPED_TRACE(cut);
    std::string root = "/c" + std::to_string(++number);
    PutRemote(root + "/a/f.txt", "ours");
    std::filesystem::create_directories(Remote(root + "/b"));
    skybin_test::FaultPlan plan;
    plan.kind = skybin_test::Fault::kCutReply;
    plan.match = cut;
    proxy.Plan(plan);
    std::string fromPath = root + "\\a\\f.txt", toPath = root + "\\b\\g.txt";
    for (char& ch : fromPath) ch = ch == '/' ? '\\' : ch;
    for (char& ch : toPath) ch = ch == '/' ? '\\' : ch;
    vxdFCB* from = Fcb(fromPath);
    vxdFCB* to = Fcb(toPath);
    ASSERT_TRUE(from && to);
    EXPECT_TRUE(FCB_R3_RENAME(from, to));
    EXPECT_TRUE(ReleaseAndExpectFreed(from));
    EXPECT_TRUE(ReleaseAndExpectFreed(to));
    EXPECT_EQ(proxy.Count(skybin_test::Fault::kCutReply), static_cast<uint64_t>(number));
    EXPECT_EQ(skybin_test::ReadHostFile(Remote(root + "/b/g.txt")), "ours");
    EXPECT_TRUE(std::filesystem::is_empty(Remote(root + "/a")));
  }

  // The move is refused (a folder of the new name waits in the target) and the put-back's connection breaks
  // before the service saw it: the put-back is asked again, the item is where the drive shows it, the request
  // fails.
  PutRemote("/c3/a/f.txt", "ours");
  PutRemote("/c3/b/g.txt/inner.txt", "inner");
  std::atomic<int> renames{0};
  proxy.SetChooser([&renames](const std::string& requestLine) {
    skybin_test::FaultPlan plan;
    if (requestLine.find("selected_rename.cgi") != std::string::npos && ++renames == 2)
      plan.kind = skybin_test::Fault::kResetBeforeRequest;
    return plan;
  });
  vxdFCB* from = Fcb("\\c3\\a\\f.txt");
  vxdFCB* to = Fcb("\\c3\\b\\g.txt");
  ASSERT_TRUE(from && to);
  EXPECT_FALSE(FCB_R3_RENAME(from, to));
  EXPECT_TRUE(ReleaseAndExpectFreed(from));
  EXPECT_TRUE(ReleaseAndExpectFreed(to));
  EXPECT_EQ(renames.load(), 3) << "the rename, the put-back that broke, the put-back again";
  EXPECT_EQ(skybin_test::ReadHostFile(Remote("/c3/a/f.txt")), "ours");
  EXPECT_FALSE(std::filesystem::exists(Remote("/c3/a/g.txt")));
}

// Uploading a pending copy whose service version changed since the copy was taken keeps both: ours under a
// conflict name beside theirs. A base that still matches, an item gone, or a copy made here replace as usual.
TEST_F(ServicerTest, AnUploadNeverReplacesAVersionItWasNotBasedOn) {
  Start();
  struct Case {
    const char* m_pszName;
    bool m_bBase;           // the pending entry carries the listed version
    const char* m_pszThen;  // what another client made of the service's file after the copy was taken
    bool m_bConflict;       // ours is kept under a conflict name
  } cases[] = {
      {"base matches", true, nullptr, false},
      {"another client wrote", true, "their newer and longer version", true},
      {"another client deleted it", true, "", false},
      {"a copy made here", false, "their newer and longer version", false},
      // An earlier upload of this copy whose reply was lost: the service holds our bytes already.
      {"the service holds our copy already", true, "our edited copy", false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    std::string folder = "/u" + std::to_string(++number);
    std::string drive = "\\u" + std::to_string(number);
    PutRemote(folder + "/f.txt", "theirs");
    std::filesystem::last_write_time(Remote(folder + "/f.txt"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    vxdFCB* file = Fcb(drive + "\\f.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(FCB_R3_EXPLORE(file, Listing(file).c_str()));
    std::vector<TsdListingRecord> listed = sbnpfsd_test::ReadListing(Cached(file->m_szLDirName));
    ASSERT_EQ(listed.size(), 1u);
    PendingEntry entry;
    entry.m_sPath = drive + "\\f.txt";
    entry.m_bHasBase = c.m_bBase;
    entry.m_qwBaseSize = (static_cast<uint64_t>(listed[0].m_dwSizeHigh) << 32) | listed[0].m_dwSizeLow;
    entry.m_qwBaseTime =
        (static_cast<uint64_t>(listed[0].m_ftLastWrite.dwHighDateTime) << 32) | listed[0].m_ftLastWrite.dwLowDateTime;
    skybin_test::WriteHostFile(Cached("~pending"), "\\elsewhere.txt\r\n" + PENDREC_FormatLine(entry) + "\r\n");
    if (c.m_pszThen && *c.m_pszThen) {
      PutRemote(folder + "/f.txt", c.m_pszThen);
    } else if (c.m_pszThen) {
      std::filesystem::remove(Remote(folder + "/f.txt"));
    }
    skybin_test::WriteHostFile(Cached(file->m_szLName), "our edited copy");
    file->m_dwExpectedSize = 15;
    std::string before = TSD_ConflictName("f.txt", 0);
    EXPECT_TRUE(FCB_R3_UPLOAD(file, Copy(file).c_str())) << "the copy is safe on the service either way";
    std::string after = TSD_ConflictName("f.txt", 0);

    std::map<std::string, std::string> stored;
    for (const auto& item : std::filesystem::directory_iterator(Remote(folder))) {
      stored[item.path().filename().string()] = skybin_test::ReadHostFile(item.path().string());
    }
    if (c.m_bConflict) {
      ASSERT_EQ(stored.size(), 2u);
      EXPECT_EQ(stored["f.txt"], c.m_pszThen) << "theirs stays";
      std::string side = stored.count(before) ? before : after;
      EXPECT_EQ(stored[side], "our edited copy") << "ours kept as " << before;
      EXPECT_FALSE(skybin_test::HostFileExists(Cached(file->m_szLDirName))) << "the listing is fetched again";
      EXPECT_FALSE(skybin_test::HostFileExists(Cached(file->m_szLName))) << "the copy of the name is theirs again";
    } else {
      EXPECT_EQ(stored, (std::map<std::string, std::string>{{"f.txt", "our edited copy"}}));
    }
    EXPECT_TRUE(ReleaseAndExpectFreed(file));
  }
  for (const auto& item : std::filesystem::directory_iterator(Cached(""))) {
    EXPECT_NE(item.path().filename().string().rfind("~check", 0), 0u) << "no check listing is left behind";
  }
}

// Uploads raised at the same time from many threads run beside each other on the one session: each file arrives
// byte for byte under its own name, none with another's bytes.
TEST_F(ServicerTest, UploadsAtTheSameTimeNeverMixFiles) {
  Start();
  const int kFiles = 3 * TSD_MAX_UPLOADS;
  std::vector<vxdFCB*> fcbs;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    vxdFCB* fcb = Fcb("\\many\\f" + std::to_string(i) + ".bin");
    ASSERT_NE(fcb, nullptr);
    // Sizes differ from file to file, so that a body sent under another name shows.
    std::string content(1000 + 397 * i, '\0');
    for (size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>('a' + (at * 7 + i) % 26);
    skybin_test::WriteHostFile(Cached(fcb->m_szLName), content);
    fcb->m_dwExpectedSize = static_cast<DWORD>(content.size());
    fcbs.push_back(fcb);
    contents.push_back(content);
  }
  std::filesystem::create_directories(Remote("/many"));
  std::vector<int> uploaded = UploadAllAtOnce(fcbs);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uploaded[i], 1);
    EXPECT_EQ(skybin_test::ReadHostFile(Remote("/many/f" + std::to_string(i) + ".bin")), contents[i]);
    EXPECT_TRUE(ReleaseAndExpectFreed(fcbs[i]));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Remote("/many")), std::filesystem::directory_iterator()),
            kFiles);
  size_t logins = 0;
  for (const std::string& line : m_pService->LogLines()) logins += line.find("/login") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logins, 1u) << "every upload carries the one session";
}

// Two uploads of one service path (the second raised once the first was picked up, from another handle) keep
// their order: the service ends with the second one's bytes, even when the first takes much longer.
TEST_F(ServicerTest, UploadsOfOnePathLandInTheOrderTheyWereRaised) {
  m_pService = std::make_unique<sbServerTest::TestService>();
  ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
  // An account with room for a file whose upload takes a while.
  ASSERT_EQ(m_pService->Service().AddAccount("bob", "bob's password", 200u * 1000 * 1000),
            sbServer::AccountStore::AddResult::kAdded);
  sbServer::Account bob;
  ASSERT_TRUE(m_pService->Service().Accounts().FindAccount("bob", bob));
  const std::string storage = m_pService->Root() + "/files/" + std::to_string(bob.id);
  Start("127.0.0.1:" + std::to_string(m_pService->Port()), "bob", "bob's password");
  vxdFCB* first = Fcb("\\f.bin");
  vxdFCB* second = Fcb("\\f.bin");
  vxdFCB* bigSource = Fcb("\\big source.bin");
  vxdFCB* smallSource = Fcb("\\small source.bin");
  ASSERT_TRUE(first && second && bigSource && smallSource);
  const std::string big(24u * 1024 * 1024, 'b');
  skybin_test::WriteHostFile(Cached(bigSource->m_szLName), big);
  skybin_test::WriteHostFile(Cached(smallSource->m_szLName), "the later content");
  first->m_dwExpectedSize = static_cast<DWORD>(big.size());
  second->m_dwExpectedSize = 17;
  std::atomic<int> firstDone{-1};
  std::thread firstUpload([&] { firstDone = FCB_R3_UPLOAD(first, Copy(bigSource).c_str()) ? 1 : 0; });
  bool acked = false;
  for (int i = 0; i < 1000 && !acked; ++i) {
    {
      std::lock_guard<std::mutex> lock(first->m_stateLock);
      acked = first->m_bAcked || first->m_bDone;
    }
    if (!acked) Sleep(5);
  }
  ASSERT_TRUE(acked) << "the first upload was picked up";
  EXPECT_TRUE(FCB_R3_UPLOAD(second, Copy(smallSource).c_str()));
  firstUpload.join();
  EXPECT_EQ(firstDone.load(), 1);
  const std::string stored = skybin_test::ReadHostFile(storage + "/f.bin");
  EXPECT_TRUE(stored == "the later content") << "the service holds " << stored.size() << " bytes";
  for (vxdFCB* fcb : {first, second, bigSource, smallSource}) EXPECT_TRUE(ReleaseAndExpectFreed(fcb));
}

// A session that expired while uploads run is renewed once: every upload is refused once, the first to see it
// logs in again, and the others carry the new session.
TEST_F(ServicerTest, AnExpiredSessionIsRenewedOnceForUploadsAtTheSameTime) {
  Start();
  vxdFCB* root = Fcb("\\");
  ASSERT_TRUE(FCB_R3_EXPLORE(root, Listing(root).c_str()));
  m_pService->AdvanceClock(3 * 24 * 3600);
  const int kFiles = 2 * TSD_MAX_UPLOADS;
  std::vector<vxdFCB*> fcbs;
  for (int i = 0; i < kFiles; ++i) {
    vxdFCB* fcb = Fcb("\\r" + std::to_string(i) + ".txt");
    ASSERT_NE(fcb, nullptr);
    skybin_test::WriteHostFile(Cached(fcb->m_szLName), "renewed " + std::to_string(i));
    fcb->m_dwExpectedSize = static_cast<DWORD>(("renewed " + std::to_string(i)).size());
    fcbs.push_back(fcb);
  }
  std::vector<int> uploaded = UploadAllAtOnce(fcbs);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(uploaded[i], 1) << i;
    EXPECT_EQ(skybin_test::ReadHostFile(Remote("/r" + std::to_string(i) + ".txt")), "renewed " + std::to_string(i));
    EXPECT_TRUE(ReleaseAndExpectFreed(fcbs[i]));
  }
  size_t logins = 0;
  for (const std::string& line : m_pService->LogLines()) logins += line.find("/login") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logins, 2u) << "one login and one renewal";
  EXPECT_TRUE(ReleaseAndExpectFreed(root));
}

TEST_F(ServicerTest, AListingShowsPendingCopiesWithOrWithoutFields) {
  Start();
  PutRemote("/docs/a.txt", "a");
  skybin_test::WriteHostFile(Cached("root.docs.new.txt"), "new");
  skybin_test::WriteHostFile(Cached("root.docs.old.txt"), "old");
  skybin_test::WriteHostFile(Cached("~pending"),
                             "\\docs\\new.txt\tstate=closed\ttries=2\terror=reset by peer\r\n\\docs\\old.txt\r\n");
  vxdFCB* docs = Fcb("\\docs\\a.txt");
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(FCB_R3_EXPLORE(docs, Listing(docs).c_str()));
  EXPECT_EQ(Names(sbnpfsd_test::ReadListing(Cached("root.docs.tsd"))),
            (std::vector<std::string>{"a.txt", "new.txt", "old.txt"}));
  EXPECT_TRUE(ReleaseAndExpectFreed(docs));
}

// Two sites on two services, each on its own volume: each drive's requests reach its own service only, and
// stopping one site's servicer leaves the other's threads and session as they were.
TEST_F(ServicerTest, EachSiteHasItsOwnServicerAndSession) {
  Start();
  sbServerTest::TestService second;
  ASSERT_TRUE(second.Ok()) << second.Error();
  std::string secondUrl = "127.0.0.1:" + std::to_string(second.Port());
  DWORD secondId = SaveSite("Work", secondUrl, "Y:", sbServerTest::kUser, sbServerTest::kPassword);
  ASSERT_NE(secondId, 0u);
  vxdVolume* secondVolume = Connect(secondUrl + "(" + std::to_string(secondId) + ")");
  ASSERT_NE(secondVolume, nullptr);
  ASSERT_TRUE(CTesselDrive::ForSite(secondId).StartService(secondId));
  ASSERT_TRUE(WaitRegistered(true, secondVolume));
  ASSERT_TRUE(WaitRegistered(true)) << "the first site's channels stay registered";

  auto mkdir = [](vxdVolume* volume, const char* path) {
    vxdFCB* fcb = FCB_Create(volume, path);
    bool made = fcb && FCB_R3_MKDIR(fcb);
    EXPECT_TRUE(fcb && ReleaseAndExpectFreed(fcb));
    return made;
  };
  EXPECT_TRUE(mkdir(m_pVolume, "\\first"));
  EXPECT_TRUE(mkdir(secondVolume, "\\second"));
  EXPECT_TRUE(std::filesystem::is_directory(Remote("/first")));
  EXPECT_FALSE(std::filesystem::exists(Remote("/second")));
  EXPECT_TRUE(std::filesystem::is_directory(second.AccountDir() + "/second"));
  EXPECT_FALSE(std::filesystem::exists(second.AccountDir() + "/first"));

  // The first site moved to the second service while served: its drive keeps reaching the service it was
  // started for.
  {
    cxSiteParams site;
    site.SITE_LoadParams(m_dwSiteId);
    site.SetURL(secondUrl.c_str());
    site.SITE_SaveParams("Skybin");
  }
  CTesselDrive::ForSite(secondId).StopService();
  EXPECT_TRUE(WaitRegistered(false, secondVolume));
  EXPECT_TRUE(CTesselDrive::ForSite(m_dwSiteId).IsStarted());
  EXPECT_TRUE(mkdir(m_pVolume, "\\third"));
  EXPECT_TRUE(std::filesystem::is_directory(Remote("/third")));
  EXPECT_FALSE(std::filesystem::exists(second.AccountDir() + "/third"));
  for (const std::string& line : m_pService->LogLines()) {
    EXPECT_EQ(line.find("logout"), std::string::npos) << "the first service saw no logout: " << line;
  }
}

TEST_F(ServicerTest, AnExpiredSessionIsRenewedOnce) {
  Start();
  PutRemote("/docs/a.txt", "content of a");
  vxdFCB* root = Fcb("\\");
  vxdFCB* a = Fcb("\\docs\\a.txt");
  a->m_dwExpectedSize = 12;
  EXPECT_TRUE(FCB_R3_EXPLORE(root, Listing(root).c_str()));
  m_pService->AdvanceClock(3 * 24 * 3600);
  EXPECT_TRUE(FCB_R3_DOWNLOAD(a, Copy(a).c_str())) << "the transfer renews the session";
  m_pService->AdvanceClock(3 * 24 * 3600);
  EXPECT_TRUE(FCB_R3_EXPLORE(a, Listing(a).c_str())) << "the listing renews the session";
  EXPECT_EQ(Names(sbnpfsd_test::ReadListing(Cached("root.docs.tsd"))), (std::vector<std::string>{"a.txt"}));
  size_t logins = 0;
  for (const std::string& line : m_pService->LogLines()) logins += line.find("/login") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logins, 3u) << "one login and one renewal per expiry";
  EXPECT_TRUE(ReleaseAndExpectFreed(root));
  EXPECT_TRUE(ReleaseAndExpectFreed(a));
}

TEST_F(ServicerTest, StopWhileADownloadStallsFailsItAndLeavesNoCopy) {
  engine_test::ScriptedPeer peer;
  engine_test::PeerExchange login;
  login.reply = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/?sst=s1&sid=d1\r\nContent-length: 0\r\n\r\n";
  engine_test::PeerExchange stalled;
  stalled.reply = "HTTP/1.1 200 OK\r\nContent-length: 100000\r\n\r\nthe first bytes";
  stalled.ending = engine_test::PeerExchange::kStall;
  peer.Start({login, stalled});
  Start(peer.HostPort());
  vxdFCB* a = Fcb("\\docs\\a.txt");
  a->m_dwExpectedSize = 100000;
  std::atomic<int> result{-1};
  std::thread download([&] { result = FCB_R3_DOWNLOAD(a, Copy(a).c_str()) ? 1 : 0; });
  bool acked = false;
  for (int i = 0; i < 500 && !acked; ++i) {
    {
      std::lock_guard<std::mutex> lock(a->m_stateLock);
      acked = a->m_bAcked;
    }
    if (!acked) Sleep(10);
  }
  ASSERT_TRUE(acked);
  Sleep(200);  // lets the transfer reach its stalled body
  EXPECT_TRUE(CTesselDrive::ForSite(m_dwSiteId).StopService());
  download.join();
  EXPECT_EQ(result.load(), 0) << "the request in progress was completed with a failure";
  EXPECT_FALSE(CTesselDrive::ForSite(m_dwSiteId).IsStarted());
  EXPECT_TRUE(WaitRegistered(false)) << "all six registrations withdrawn";
  EXPECT_FALSE(skybin_test::HostFileExists(Cached(a->m_szLName)));
  peer.Finish();
  EXPECT_TRUE(ReleaseAndExpectFreed(a));
}

TEST_F(ServicerTest, StartTwiceRestartsAndServes) {
  Start();
  ASSERT_TRUE(CTesselDrive::ForSite(m_dwSiteId).StartService(m_dwSiteId));
  ASSERT_TRUE(WaitRegistered(true));
  vxdFCB* root = Fcb("\\");
  EXPECT_TRUE(FCB_R3_EXPLORE(root, Listing(root).c_str()));
  EXPECT_TRUE(ReleaseAndExpectFreed(root));
}

}  // namespace
}  // namespace sbnp_test
