// Tests of the site cache maintenance: which files each clearing removes, what always stays (the system's
// '~' files, pending copies, held-open files), and the usage sum. Single-threaded; fresh root per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxRegistry.h"
#include "platform/files.h"
#include "skybin_test/TempRoot.h"

namespace {

typedef std::set<std::string> Names;

class cxSiteCacheTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    cxAppParams app;
    ASSERT_EQ(1, app.SetDefCacheDir("C:\\cache\\"));
    ASSERT_EQ(1, app.APP_SaveParams());
    ASSERT_EQ(1, m_site.SetURL("host"));
    m_site.SetSiteId(1);
    m_folder = HostPath("drive_c/cache/host(1)");
  }
  void Make(const Names& names, size_t size = 10) {
    std::filesystem::create_directories(m_folder);
    for (const std::string& name : names) skybin_test::WriteHostFile(m_folder + "/" + name, std::string(size, 'c'));
  }
  Names Remaining() const {
    Names names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  void Reset() { std::filesystem::remove_all(m_folder); }
  cxSiteParams m_site;
  std::string m_folder;
};

TEST_F(cxSiteCacheTest, ClearingRemovesExactlyTheSelectedNames) {
  enum Kind { kListings, kCopies };
  const struct {
    Kind kind;
    const char* key;
    Names present;
    Names remaining;
  } cases[] = {
      {kListings,
       nullptr,
       {"root.tsd", "root.docs.tsd", "root.x.TSD", "root.a.txt", "root.docs.txt"},
       {"root.a.txt", "root.docs.txt"}},
      // A key selects whole path components: 'docsold' is another folder.
      {kListings,
       "docs",
       {"root.tsd", "root.docs.tsd", "root.docs.2024.tsd", "root.docsold.tsd", "root.docs.a.txt"},
       {"root.tsd", "root.docsold.tsd", "root.docs.a.txt"}},
      {kListings, "", {"root.tsd", "root.a.txt"}, {"root.a.txt"}},
      {kCopies,
       nullptr,
       {"root.tsd", "root.b.tsd", "root.c.TSD", "root.a.txt", "root.b.c.doc", "noext"},
       {"root.tsd", "root.b.tsd", "root.c.TSD"}},
      {kCopies,
       "docs",
       {"root.docs.tsd", "root.docs.a.txt", "root.docs.2024.b.txt", "root.docsold.a.txt", "root.a.txt"},
       {"root.docs.tsd", "root.docsold.a.txt", "root.a.txt"}},
      {kCopies, "docs\\2024", {"root.docs.2024.b.txt", "root.docs.a.txt"}, {"root.docs.a.txt"}},
      {kCopies, "DOCS", {"root.docs.a.txt"}, {}},
      // The key is literal text: wildcard characters in a remote name match only themselves.
      {kCopies, "d*", {"root.d*.a.txt", "root.docs.a.txt"}, {"root.docs.a.txt"}},
      {kCopies, "doc?", {"root.docs.a.txt"}, {"root.docs.a.txt"}},
      {kListings, "*", {"root.docs.tsd", "root.*.tsd"}, {"root.docs.tsd"}},
      // The system's own '~' files stay, whatever they are called.
      {kCopies, nullptr, {"~tmp", "~root.a.txt", "root.a.txt"}, {"~tmp", "~root.a.txt"}},
      {kListings, nullptr, {"~x.tsd", "root.tsd"}, {"~x.tsd"}},
  };
  for (const auto& c : cases) {
    Reset();
    Make(c.present);
    int result = c.kind == kListings ? m_site.SITE_ClearDirectoryCache(c.key) : m_site.SITE_ClearFileCache(c.key);
    EXPECT_EQ(1, result);
    EXPECT_EQ(c.remaining, Remaining()) << (c.kind == kListings ? "listings " : "copies ") << (c.key ? c.key : "<all>");
  }
}

TEST_F(cxSiteCacheTest, PendingCopiesStay) {
  Make({"root.docs.Plan.doc", "root.Readme.txt", "root.other.txt", "root.docs.tsd"});
  skybin_test::WriteHostFile(m_folder + "/~pending", "\\docs\\plan.doc\r\nX:\\Readme.txt\n\n\\\n");
  EXPECT_EQ(1, m_site.SITE_ClearFileCache(nullptr));
  EXPECT_EQ((Names{"~pending", "root.docs.Plan.doc", "root.Readme.txt", "root.docs.tsd"}), Remaining());
  EXPECT_EQ(1, m_site.SITE_ClearFileCache("docs"));
  EXPECT_EQ(1, m_site.SITE_ClearDirectoryCache(nullptr));
  EXPECT_EQ((Names{"~pending", "root.docs.Plan.doc", "root.Readme.txt"}), Remaining());
}

// '\report' and '\report.doc' share the cache prefix 'root.report': clearing the folder's cache by its key keeps
// the unsynced copy of the file beside it, and never touches 'root.reporting...'.
TEST_F(cxSiteCacheTest, ClearingAFolderKeepsUnsyncedCopiesOfLookAlikeNames) {
  Make({"root.report.tsd", "root.report.sub.tsd", "root.report.x.txt", "root.report.doc", "root.reporting.tsd",
        "root.reporting.x"});
  skybin_test::WriteHostFile(m_folder + "/~pending", "\\report.doc\tstate=closed\ttries=3\terror=no route\r\n");
  EXPECT_EQ(1, m_site.SITE_ClearFileCache("report"));
  EXPECT_EQ(1, m_site.SITE_ClearDirectoryCache("report"));
  EXPECT_EQ((Names{"~pending", "root.report.doc", "root.reporting.tsd", "root.reporting.x"}), Remaining());
}

// Each copy is checked just before it goes: one that is pending (the record may have changed since the walk began)
// or open by any handle stays; an old copy that is neither goes.
TEST_F(cxSiteCacheTest, ClearingNeverDeletesACopyThatIsPendingOrOpen) {
  const std::string target = "root.docs.a.txt";
  const char* const targetDos = "C:\\cache\\host(1)\\root.docs.a.txt";
  // Rewrites the record whole and renames it into place, as the driver does.
  auto writeRecord = [this](const std::string& content) {
    skybin_test::WriteHostFile(m_folder + "/~pending.new", content);
    ASSERT_TRUE(
        MoveFileExA("C:\\cache\\host(1)\\~pending.new", "C:\\cache\\host(1)\\~pending", MOVEFILE_REPLACE_EXISTING));
  };
  struct Case {
    const char* m_pszLabel;
    std::string m_sRecord;                      // the record when the clearing starts
    std::function<void(const char*)> m_onStep;  // runs as the walk reaches each file
    bool m_bOpen;                               // the copy is held open meanwhile
    bool m_bStays;
  } cases[] = {
      {"pending, with the state fields", "\\docs\\a.txt\tstate=closed\ttries=2\r\n", nullptr, false, true},
      {"named as pending while the walk runs", "\\other.txt\r\n",
       [&](const char* name) {
         if (target == name) writeRecord("\\other.txt\r\n\\docs\\a.txt\tstate=closed\r\n");
       },
       false, true},
      {"open by another handle that shares everything", "", nullptr, true, true},
      {"neither pending nor open", "\\other.txt\r\n", nullptr, false, false},
  };
  for (const Case& c : cases) {
    Reset();
    Make({target, "root.docs.b.txt"});
    writeRecord(c.m_sRecord);
    HANDLE open = INVALID_HANDLE_VALUE;
    if (c.m_bOpen) {
      open = CreateFileA(targetDos, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, open) << c.m_pszLabel;
    }
    std::function<void(const char*)> onStep = c.m_onStep;
    CXSITE_SetCacheStepHook(
        [](const char* name, void* context) {
          auto& step = *static_cast<std::function<void(const char*)>*>(context);
          if (step) step(name);
        },
        &onStep);
    EXPECT_EQ(1, m_site.SITE_ClearFileCache(nullptr));
    CXSITE_SetCacheStepHook(nullptr, nullptr);
    if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
    Names expected = {"~pending"};
    if (c.m_bStays) expected.insert(target);
    EXPECT_EQ(expected, Remaining()) << c.m_pszLabel;
  }
}

// While the pending record exists but cannot be read, nothing is known to be safe: nothing goes.
TEST_F(cxSiteCacheTest, AnUnreadablePendingRecordKeepsEverything) {
  Make({"root.a.txt", "root.tsd"});
  skybin_test::WriteHostFile(m_folder + "/~pending", "\\b.txt\n");
  HANDLE record = CreateFileA("C:\\cache\\host(1)\\~pending", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, record);
  m_site.SITE_ClearFileCache(nullptr);
  m_site.SITE_ClearDirectoryCache(nullptr);
  EXPECT_EQ((Names{"~pending", "root.a.txt", "root.tsd"}), Remaining());
  CloseHandle(record);
  m_site.SITE_ClearFileCache(nullptr);
  EXPECT_EQ((Names{"~pending", "root.tsd"}), Remaining());
}

TEST_F(cxSiteCacheTest, HeldOpenFilesAndFoldersStayAndTheWalkGoesOn) {
  Make({"root.a.txt", "root.b.txt", "root.c.txt"});
  std::filesystem::create_directories(m_folder + "/root.sub.tsd");
  HANDLE held =
      CreateFileA("C:\\cache\\host(1)\\root.b.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  EXPECT_EQ(1, m_site.SITE_ClearFileCache(nullptr));
  EXPECT_EQ(1, m_site.SITE_ClearDirectoryCache(nullptr));
  EXPECT_EQ((Names{"root.b.txt", "root.sub.tsd"}), Remaining());
  CloseHandle(held);
}

TEST_F(cxSiteCacheTest, UsageSumsTheFolderAndSaturates) {
  EXPECT_EQ(0u, m_site.SITE_GetCacheUsage());  // no folder yet
  EXPECT_EQ(1, m_site.SITE_ClearFileCache(nullptr));
  EXPECT_EQ(1, m_site.SITE_ClearDirectoryCache("docs"));

  Make({"root.tsd"}, 100);
  Make({"root.a.txt"}, 2000);
  std::filesystem::create_directories(m_folder + "/sub");
  skybin_test::WriteHostFile(m_folder + "/sub/inner.txt", std::string(500, 'i'));
  EXPECT_EQ(2100u, m_site.SITE_GetCacheUsage());

  // A sparse 5 GiB copy must not read as a nearly empty cache.
  std::filesystem::resize_file(m_folder + "/root.a.txt", 5ull << 30);
  EXPECT_EQ(4294967295u, m_site.SITE_GetCacheUsage());
}

TEST_F(cxSiteCacheTest, UsageLoadsTheSiteByNameWhenItHasNoURL) {
  ASSERT_EQ(1, m_site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
  Make({"root.tsd"}, 100);
  cxSiteParams byName;
  ASSERT_EQ(1, byName.SetSiteName(CXSITE_SKYBIN_NAME));
  EXPECT_EQ(100u, byName.SITE_GetCacheUsage());
  EXPECT_STREQ("host", byName.GetURL());
  char folder[600];
  ASSERT_EQ(1, byName.SITE_GetCacheFolder(folder, sizeof folder));
  EXPECT_STREQ("C:\\cache\\host(1)\\", folder);
}

// A URL that reached the registry by another way never points the walk outside the cache root.
TEST_F(cxSiteCacheTest, AStoredURLThatEscapesTheCacheRootIsNotUsed) {
  ASSERT_EQ(1, m_site.SITE_SaveParams("Odd"));
  cxRegistry key;
  ASSERT_EQ(1, key.RegOpenWrite(HKEY_CURRENT_USER, CXSITE_INDEX_PATH "\\Odd"));
  ASSERT_EQ(1, key.RegPutStr("URL", "..\\victim"));
  key.RegClose();
  std::string victim = HostPath("drive_c/victim(1)");
  std::filesystem::create_directories(victim);
  skybin_test::WriteHostFile(victim + "/root.tsd", "listing");
  skybin_test::WriteHostFile(victim + "/root.a.txt", "copy");

  cxSiteParams odd;
  ASSERT_EQ(1, odd.SITE_LoadParams("Odd"));
  EXPECT_EQ(1, odd.SITE_ClearDirectoryCache(nullptr));
  EXPECT_EQ(1, odd.SITE_ClearFileCache(nullptr));
  EXPECT_EQ(0u, odd.SITE_GetCacheUsage());
  EXPECT_TRUE(skybin_test::HostFileExists(victim + "/root.tsd"));
  EXPECT_TRUE(skybin_test::HostFileExists(victim + "/root.a.txt"));
}

}  // namespace
