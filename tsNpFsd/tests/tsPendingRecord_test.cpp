// Tests of the line format of the record of unsynced copies: old lines, every field, round trips, bad fields; and
// of the cache names every part of the system gives the same item.
#include "tsNpFsd/tsPendingRecord.h"

#include <gtest/gtest.h>

#include "platform/text.h"

TEST(PendingRecordTest, LinesParseAndRoundTrip) {
  struct Case {
    const char* line;
    const char* path;
    PendingState state;
    bool hasBase;
    uint64_t baseSize;
    uint64_t baseTime;
    uint32_t tries;
    int64_t next;
    const char* error;
  };
  const Case cases[] = {
      // A line of the first format: the path alone, a closed copy.
      {"\\a\\b.txt\r", "\\a\\b.txt", PendingState::kClosed, false, 0, 0, 0, 0, ""},
      {"\\x.doc\tstate=writing", "\\x.doc", PendingState::kWriting, false, 0, 0, 0, 0, ""},
      {"\\x.doc\tstate=closed\tbase=12,133456789012345678\ttries=3\tnext=1765000000\terror=59 no answer\tin time",
       "\\x.doc", PendingState::kClosed, true, 12, 133456789012345678ull, 3, 1765000000, "59 no answer\tin time"},
      // Malformed known fields read as absent; the path stays.
      {"\\y\tbase=12\ttries=-1\tnext=abc", "\\y", PendingState::kClosed, false, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PendingEntry entry;
    ASSERT_TRUE(PENDREC_ParseLine(c.line, &entry));
    EXPECT_EQ(entry.m_sPath, c.path);
    EXPECT_EQ(PENDREC_PathOf(c.line), c.path);
    EXPECT_EQ(entry.m_eState, c.state);
    EXPECT_EQ(entry.m_bHasBase, c.hasBase);
    EXPECT_EQ(entry.m_qwBaseSize, c.baseSize);
    EXPECT_EQ(entry.m_qwBaseTime, c.baseTime);
    EXPECT_EQ(entry.m_dwTries, c.tries);
    EXPECT_EQ(entry.m_llNextTry, c.next);
    EXPECT_EQ(entry.m_sLastError, c.error);
    PendingEntry again;
    ASSERT_TRUE(PENDREC_ParseLine(PENDREC_FormatLine(entry), &again));
    EXPECT_EQ(again.m_sPath, entry.m_sPath);
    EXPECT_EQ(again.m_eState, entry.m_eState);
    EXPECT_EQ(again.m_qwBaseTime, entry.m_qwBaseTime);
    EXPECT_EQ(again.m_dwTries, entry.m_dwTries);
    EXPECT_EQ(again.m_llNextTry, entry.m_llNextTry);
    // Tabs inside the error text do not survive a rewrite as field separators.
    EXPECT_EQ(PENDREC_FormatLine(again), PENDREC_FormatLine(entry));
  }
  PendingEntry empty;
  EXPECT_FALSE(PENDREC_ParseLine("\r", &empty));
}

TEST(PendingRecordTest, RecordsKeepOrderAndUnknownFields) {
  std::vector<PendingEntry> entries = PENDREC_ParseRecord("\\one\r\n\r\n\\two\tstate=writing\tfuture=1\n\\three");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].m_sPath, "\\two");
  ASSERT_EQ(entries[1].m_extra.size(), 1u);
  EXPECT_EQ(entries[1].m_extra[0], "future=1");
  EXPECT_EQ(PENDREC_FormatRecord(entries),
            "\\one\tstate=closed\r\n\\two\tstate=writing\tfuture=1\r\n\\three\tstate=closed\r\n");
}

TEST(PendingRecordTest, BackOffAndSideNames) {
  const int64_t expected[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (uint32_t tries = 0; tries < 12; ++tries) EXPECT_EQ(PENDREC_BackOffSeconds(tries), expected[tries]) << tries;
  EXPECT_EQ(PENDREC_BackOffSeconds(1000000), 300);
  EXPECT_EQ(PENDREC_SideName("report.doc", "conflict", 2026, 12, 3, 9, 5), "report (conflict 2026-12-03 0905).doc");
  EXPECT_EQ(PENDREC_SideName("Makefile", "recovered", 2026, 1, 2, 23, 59), "Makefile (recovered 2026-01-02 2359)");
  EXPECT_EQ(PENDREC_SideName(".bashrc", "recovered", 2026, 1, 2, 3, 4), ".bashrc (recovered 2026-01-02 0304)");
  EXPECT_EQ(PENDREC_SideName("a.tar.gz", "conflict", 2026, 1, 2, 3, 4), "a.tar (conflict 2026-01-02 0304).gz");
}

TEST(PendingRecordTest, CopyNamesOfDrivePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\docs\\Plan.doc", "root.docs.plan.doc"},
      {"X:\\docs\\a b.TXT", "root.docs.a b.txt"},
      {"docs/2024/x", "root.docs.2024.x"},
      {"\\", ""},
      {"\\docs\\", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(PENDREC_CopyName(path), name) << path;
}

TEST(PendingRecordTest, LongCacheNamesAreShortenedTheSameWayEverywhere) {
  const std::string longName = "root." + std::string(300, 'A');
  // Kept whole up to 249 bytes; past that, the first 232 characters, '~' and the hash of the whole name. The
  // hash is part of the cache's layout on disk: it never changes.
  EXPECT_EQ(PENDREC_CacheName("root." + std::string(244, 'a')), "root." + std::string(244, 'a'));
  const std::string shortened = PENDREC_CacheName(longName);
  EXPECT_EQ(shortened, longName.substr(0, 232) + "~ee83dfb7b613a90d");
  EXPECT_TRUE(PENDREC_IsShortened(shortened));
  EXPECT_TRUE(PENDREC_IsShortened(PENDREC_ListingName(longName)));
  EXPECT_FALSE(PENDREC_IsShortened(longName.substr(0, 249)));
  // Letter case makes no difference to which file it is (the cache's names are matched without it).
  EXPECT_EQ(platform::AsciiLower(PENDREC_CacheName("root." + std::string(300, 'a'))), platform::AsciiLower(shortened));
  EXPECT_EQ(PENDREC_CopyName("\\" + std::string(300, 'A')), platform::AsciiLower(shortened));
  EXPECT_NE(PENDREC_CacheName(longName + "b"), shortened);
  // A folder's listing, whichever separators its path has.
  for (const char* folder : {"", "/", "\\"}) EXPECT_EQ(PENDREC_FolderListingName(folder), "root.tsd") << folder;
  EXPECT_EQ(PENDREC_FolderListingName("/docs/2024/"), "root.docs.2024.tsd");
  EXPECT_EQ(PENDREC_FolderListingName("\\docs\\2024\\"), "root.docs.2024.tsd");
  EXPECT_EQ(PENDREC_FolderListingName("/" + std::string(300, 'A') + "/"), PENDREC_ListingName(longName));
  // Names below a folder: by prefix, and a shortened one by the part of the prefix it keeps.
  const std::string folder = "root." + std::string(240, 'f') + ".";
  struct Case {
    std::string m_sName;
    std::string m_sPrefix;
    bool m_bUnder;
  } cases[] = {
      {"root.docs.a.txt", "root.docs.", true},
      {"ROOT.DOCS.tsd", "root.docs.", true},
      {"root.docsold.a", "root.docs.", false},
      {PENDREC_CacheName(folder + "x.txt"), folder, true},
      {PENDREC_ListingName(folder.substr(0, folder.size() - 1)), folder, true},
      {PENDREC_CacheName("root." + std::string(240, 'g') + ".x"), folder, false},
      {PENDREC_CacheName(folder + "x.txt"), "root.other.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PENDREC_MayBeUnder(c.m_sName, c.m_sPrefix), c.m_bUnder) << c.m_sName;
}
