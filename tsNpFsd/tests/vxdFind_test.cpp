// Tests of the listing cache reader: pattern matching, the FCB and handle readers on good and hostile listings,
// find-first/next/close, the DOS-style search and long-name resolution. Threading: single-threaded tests; the
// scripted servicer runs its own threads and is stopped by each test's fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "vxdOps.h"

namespace sbnpfsd_test {
namespace {

// Feeds listing files to the driver's lookups and checks which names, sizes and errors come out.
// Most tests write a listing into the cache folder and query it through the FCB reader, the handle
// reader, the PLFSD find calls or the DOS search. The servicer comes in where a listing is missing
// or too old, and its request count shows whether the cache was enough. A search runs in a fixed
// order: find first, find next until ERROR_NO_MORE_FILES, then close. This constant is the drive
// path of the folder that Cache reaches by host path.
const char kSite[] = "c:\\windows\\temp\\sbcache\\host(5)";

// SetUp starts no servicer, so a test that writes its own listings also shows that they are enough
// by themselves.
class FindTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
  }
  // Either member may be null here: m_ring when the test never called Ring, m_volume when SetUp
  // failed.
  void TearDown() override {
    if (m_ring) m_ring->Stop();
    if (m_volume) Disconnect(m_volume);
    DriverTest::TearDown();
  }
  std::string Cache(const std::string& name) const { return CacheHostPath(m_volume, name); }
  // Starts the servicer on first use and returns the same one afterwards. EXPECT is used because
  // gtest's ASSERT macros work only in functions that return void.
  ScriptedRing3& Ring() {
    if (!m_ring) {
      m_ring = std::make_unique<ScriptedRing3>(5);
      EXPECT_TRUE(m_ring->Start());
    }
    return *m_ring;
  }
  // Names of every entry PLFSD_FindFirst/FindNext return for a drive path; the first call's error in *error.
  std::vector<std::string> FindAll(const std::string& drivePath, int* error, DWORD attributes = 0x16) {
    std::vector<std::string> names;
    TestRequest request;
    request.SetPath(m_volume, drivePath);
    WIN32_FIND_DATAW data;
    request.ir()->ir_data = &data;
    request.ir()->ir_attr = attributes;
    *error = PLFSD_FindFirst(request.ir());
    // A failed find-first gives no handle, so there is nothing to go on with or to close.
    if (*error != 0) return names;
    EXPECT_EQ(request.ir()->ir_hfunc, &g_vxdFindFunctions);
    // The handle is kept apart from the request because each later call is made with a fresh
    // request that carries only what that call needs.
    void* handle = request.ir()->ir_fh;
    names.push_back(platform::Utf16ToUtf8(data.cFileName));
    // The bound turns a search that never ends into a finished loop instead of a hanging test.
    for (int guard = 0; guard < 10000; ++guard) {
      TestRequest next;
      next.ir()->ir_rh = m_volume;
      next.ir()->ir_fh = handle;
      next.ir()->ir_data = &data;
      if (PLFSD_FindNext(next.ir()) != 0) {
        // The end of the search shows twice, as a non-zero return and as the error left in the
        // request.
        EXPECT_EQ(next.ir()->ir_error, ERROR_NO_MORE_FILES);
        break;
      }
      names.push_back(platform::Utf16ToUtf8(data.cFileName));
    }
    TestRequest close;
    close.ir()->ir_rh = m_volume;
    close.ir()->ir_fh = handle;
    EXPECT_EQ(PLFSD_FindClose(close.ir()), 0);
    return names;
  }

  vxdVolume* m_volume = nullptr;
  // Null until Ring is first called.
  std::unique_ptr<ScriptedRing3> m_ring;
};

// Expected lists are written as (Names{...}) in the checks; without the outer parentheses the
// macro would split them at the commas.
typedef std::vector<std::string> Names;

// ---- pattern matching ------------------------------------------------------------------------------------------

TEST(MatchPattern, SinglePassRules) {
  // The rows fix a matcher that never goes back. In "my.file.doc" against "*.doc" the star stops
  // at the first dot, "file" then fails against "doc", and the later dot is not tried. A pattern
  // with wildcards may match just the front of a name, as "a?c" does with "abcdef", while
  // "Readme.TXT" does not match "readme.txt2". Plain letters ignore case, but the letter after a
  // star is searched for exactly: "A*C" finds "abC" and not "abc".
  struct Case {
    const char* m_pszName;
    const char* m_pszPattern;
    bool m_bMatch;
  } cases[] = {
      {"abc", "A*C", false},          {"abC", "A*C", true},           {"abc", "a?C", true},
      {"abcdef", "a?c", true},        {"notes.txt.bak", "*.txt", true}, {"my.file.doc", "*.doc", false},
      {"readme.txt", "Readme.TXT", true}, {"readme.txt2", "Readme.TXT", false}, {"readme", "readme.txt", false},
      {"anything", "*", true},        {"ab", "a?c", false},           {"abc", "*?c", false}, {"ac", "*?c", true},
      {"\xC3\xA9t\xC3\xA9", "?t?", true},  // '?' steps over one character, not one byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTIL_MatchPattern(c.m_pszName, c.m_pszPattern) != FALSE, c.m_bMatch)
        << c.m_pszName << " ~ " << c.m_pszPattern;
  }
  // A null name is no match, even for the pattern that matches everything.
  EXPECT_FALSE(UTIL_MatchPattern(nullptr, "*"));
}

// ---- FCB reader ------------------------------------------------------------------------------------------------

TEST_F(FindTest, FcbReaderOnGoodAndHostileListings) {
  TsdListingRecord zeroed;
  memset(&zeroed, 0, sizeof zeroed);
  TsdListingRecord unterminated = MakeRecord("", FILE_ATTRIBUTE_ARCHIVE, 1);
  // Fills the whole name field so that no terminator is left; a reader that trusts the text to end
  // would run into the next record.
  memset(unterminated.m_szName, 'u', sizeof unterminated.m_szName);
  TsdListingRecord lengthOnly = MakeRecord("seven", FILE_ATTRIBUTE_ARCHIVE, 7);
  lengthOnly.m_wLength = 1;  // any non-zero length is live
  std::string longName(300, 'L');
  // The good records come after the bad ones, so they are found only if the reader steps over each
  // bad record by its fixed size.
  std::vector<TsdListingRecord> records = {
      zeroed,
      MakeRecord("..\\escape", FILE_ATTRIBUTE_ARCHIVE, 1),
      MakeRecord("bad\xFF", FILE_ATTRIBUTE_ARCHIVE, 1),
      unterminated,
      lengthOnly,
      MakeRecord(longName, FILE_ATTRIBUTE_ARCHIVE, 3),
      MakeRecord("readme.txt", FILE_ATTRIBUTE_ARCHIVE, 42),
  };
  WriteListing(Cache("root.tsd"), records);
  std::string listing = skybin_test::ReadHostFile(Cache("root.tsd"));
  // Adds 100 bytes, less than a whole record, so the file no longer ends on a record boundary.
  skybin_test::WriteHostFile(Cache("root.tsd"), listing + std::string(100, 'x'));  // a torn last record

  // "\*escape" and "\bad*" would match their records if these were visible, so the "not found"
  // results prove that the records themselves are skipped.
  struct Case {
    const char* m_pszPath;
    WORD m_wError;
    const char* m_pszFound;  // null when not found
    DWORD m_dwSize;
  } cases[] = {
      {"\\Readme.TXT", 0, "readme.txt", 42},
      {"\\readme.txt2", ERROR_NO_MORE_FILES, nullptr, 0},
      {"\\seven", 0, "seven", 7},
      {"\\*escape", ERROR_NO_MORE_FILES, nullptr, 0},
      {"\\bad*", ERROR_NO_MORE_FILES, nullptr, 0},
      {"\\nothere", ERROR_NO_MORE_FILES, nullptr, 0},
  };
  for (const Case& c : cases) {
    vxdFCB* fcb = FCB_Create(m_volume, c.m_pszPath);
    ASSERT_NE(fcb, nullptr);
    // Starts from a value no row expects, so a lookup that leaves the error unset is noticed.
    WORD error = 99;
    vxdFCB* found = FCB_CacheFindFirst(fcb, 0, &error, FALSE);
    EXPECT_EQ(error, c.m_wError) << c.m_pszPath;
    EXPECT_EQ(found != nullptr, c.m_pszFound != nullptr) << c.m_pszPath;
    if (found) {
      EXPECT_STREQ(fcb->m_findResult.cFileName, c.m_pszFound);
      EXPECT_EQ(fcb->m_findResult.nFileSizeLow, c.m_dwSize);
      FCB_CacheFindClose(fcb, &error);
    }
    EXPECT_EQ(fcb->m_ffi.m_hCacheDirFile, nullptr) << "a failed lookup leaves nothing open";
    FCB_Release(fcb);
  }

  // Enumeration: the zeroed, separator and invalid-text records are invisible; so are the 557-byte unterminated
  // name and the 300-character name (no request could serve them: cut, they would name another item); the torn
  // tail ends the scan.
  vxdFCB* all = FCB_Create(m_volume, "\\");
  WORD error = 0;
  // The path ends in its separator and names no item, so the search returns every visible record.
  ASSERT_NE(FCB_CacheFindFirst(all, 0, &error, FALSE), nullptr);
  Names names = {all->m_findResult.cFileName};
  while (FCB_CacheFindNext(all, &error)) names.push_back(all->m_findResult.cFileName);
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  FCB_CacheFindClose(all, &error);
  FCB_Release(all);
  // Seven records and a torn tail leave two names, in listing order.
  EXPECT_EQ(names, (Names{"seven", "readme.txt"}));
}

TEST_F(FindTest, EmptyListingIsNotFoundWithoutExplore) {
  // An empty file is a valid listing of an empty folder and must not be confused with a missing
  // one.
  skybin_test::WriteHostFile(Cache("root.tsd"), "");
  // The servicer runs although no request is expected, because the count of 0 below proves nothing
  // unless an explore could have been served.
  Ring();
  vxdFCB* fcb = FCB_Create(m_volume, "\\a.txt");
  WORD error = 0;
  // TRUE lets the lookup ask the servicer for a listing it lacks; the tests that read prepared
  // listings pass FALSE.
  EXPECT_EQ(FCB_CacheFindFirst(fcb, 0, &error, TRUE), nullptr);
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  EXPECT_EQ(Ring().Count(R3_KIND_EXPLORE), 0u);
  FCB_Release(fcb);
}

TEST_F(FindTest, MissingListingIsExploredOnceAndFailureIsNotAbsence) {
  // The three failing rows must give a network error. Reporting the file as missing would let a
  // caller create it over one that exists.
  struct Case {
    const char* m_pszName;
    bool m_bServicer;  // a servicer is registered
    LONG m_nResult;    // its explore result, -1 for serving the folder
    WORD m_wError;     // lookup result
    size_t m_nExplores;
  } cases[] = {
      {"served", true, -1, 0, 1},
      {"service down", true, 12, ERROR_UNEXP_NET_ERR, 1},
      {"success without listing", true, 0, ERROR_UNEXP_NET_ERR, 1},
      {"no servicer", false, 0, ERROR_UNEXP_NET_ERR, 0},
  };
  for (const Case& c : cases) {
    DeleteFileA((std::string(kSite) + "\\root.docs.tsd").c_str());
    // Deleting the file is not enough: the driver also remembers failed fetches, and the failure
    // of one row could answer for the next.
    R3_ForgetListing((std::string(kSite) + "\\root.docs.tsd").c_str());  // each case is a fresh start
    std::unique_ptr<ScriptedRing3> ring;
    if (c.m_bServicer) {
      ring = std::make_unique<ScriptedRing3>(5);
      ASSERT_TRUE(ring->Start());
      ring->AddFolder("/docs/");
      ring->AddFile("/docs/plan.doc", "12345");
      // A result of 0 or more replaces the servicer's normal answer. With 0 it reports success
      // without writing a listing, which the lookup must still treat as a failure.
      if (c.m_nResult >= 0) ring->SetResult(R3_KIND_EXPLORE, c.m_nResult);
    }
    vxdFCB* fcb = FCB_Create(m_volume, "\\docs\\Plan.DOC");
    WORD error = 0;
    vxdFCB* found = FCB_CacheFindFirst(fcb, 0, &error, TRUE);
    EXPECT_EQ(error, c.m_wError) << c.m_pszName;
    EXPECT_EQ(found != nullptr, c.m_wError == 0) << c.m_pszName;
    if (found) {
      EXPECT_STREQ(fcb->m_findResult.cFileName, "plan.doc");
      EXPECT_EQ(fcb->m_findResult.nFileSizeLow, 5u);
      FCB_CacheFindClose(fcb, &error);
    }
    // The FCB is released whether or not the lookup succeeded; closing the search above does not
    // free it.
    FCB_Release(fcb);
    if (ring) {
      EXPECT_EQ(ring->Count(R3_KIND_EXPLORE), c.m_nExplores) << c.m_pszName;
      std::vector<R3Request> requests = ring->Requests();
      ASSERT_FALSE(requests.empty());
      // The explore request carries the remote folder first and the listing file to write second.
      EXPECT_EQ(requests[0].m_sPath1, "/docs/");
      EXPECT_NE(requests[0].m_sPath2.find("root.docs.tsd"), std::string::npos);
      // Each row registers its own servicer, so this one must be gone before the next row starts,
      // above all before the row that wants none.
      ring->Stop();
    }
  }
}

// A listing is answered from the cache during its lifetime and fetched again after it; a fetch that failed is
// remembered a few seconds instead of being asked again by every lookup; a refresh that fails keeps the older
// listing in use.
TEST_F(FindTest, ListingsAreFetchedAgainPastTheirLifetimeAndFailuresAreRemembered) {
  const std::string listing = std::string(kSite) + "\\root.docs.tsd";
  R3_ForgetListing(listing.c_str());  // what earlier tests left of this listing
  ScriptedRing3& ring = Ring();
  ring.AddFolder("/docs/");
  ring.AddFile("/docs/plan.doc", "12345");
  // Does one complete lookup with a new FCB, so nothing carries over between calls except what the
  // driver itself remembers.
  auto lookup = [&](WORD* error) {
    vxdFCB* fcb = FCB_Create(m_volume, "\\docs\\plan.doc");
    vxdFCB* found = FCB_CacheFindFirst(fcb, 0, error, TRUE);
    if (found) FCB_CacheFindClose(fcb, error);
    FCB_Release(fcb);
    return found != nullptr;
  };
  // The lifetime is a global setting, so it is saved here and put back at the end for the tests
  // that follow.
  const DWORD lifetime = glb_appParams.GetListingLifetime();
  glb_appParams.SetListingLifetime(1);
  WORD error = 0;
  EXPECT_TRUE(lookup(&error));
  EXPECT_TRUE(lookup(&error));
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 1u) << "answered from the cache during its lifetime";
  // Waits a little over the lifetime of 1 second, so the next lookup finds the listing too old.
  Sleep(1100);
  EXPECT_TRUE(lookup(&error));
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 2u) << "fetched again once it is older";

  // The service times out: the older listing stays in use, and the failure is not asked again at once.
  ring.SetResult(R3_KIND_EXPLORE, R3_RESULT_TIMEOUT);
  Sleep(1100);
  // The refresh is tried, which raises the count to 3, and fails; the name is still found because
  // the older listing was left in place.
  EXPECT_TRUE(lookup(&error)) << error;
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 3u);
  EXPECT_TRUE(lookup(&error));
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 3u) << "a failure a moment ago is not asked again";

  // Without a listing the remembered failure is the lookup's error, for every lookup, with no request.
  DeleteFileA(listing.c_str());
  // Drops the remembered failure along with the file, so the next lookup asks once more. That is
  // the fourth explore, and the three lookups in the loop add none.
  R3_ForgetListing(listing.c_str());
  EXPECT_FALSE(lookup(&error));
  EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lookup(&error));
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
  }
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 4u);
  // A refusal that comes at once is asked again by the next lookup.
  ring.SetResult(R3_KIND_EXPLORE, 12);
  // Needed so that the remembered timeout does not answer in place of the new result.
  R3_ForgetListing(listing.c_str());
  EXPECT_FALSE(lookup(&error));
  EXPECT_FALSE(lookup(&error));
  EXPECT_EQ(error, ERROR_UNEXP_NET_ERR);
  // Two lookups made two requests, 4 plus 2: unlike the timeout, this failure is not remembered.
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 6u);

  // Lifetime 0: a listing in place is kept until it is dropped.
  ring.ClearResult(R3_KIND_EXPLORE);
  R3_ForgetListing(listing.c_str());
  glb_appParams.SetListingLifetime(0);
  // The file is missing, so this lookup fetches it, the seventh explore. With lifetime 0 the
  // lookup after the wait uses it however old it is.
  EXPECT_TRUE(lookup(&error));
  Sleep(1100);
  EXPECT_TRUE(lookup(&error));
  EXPECT_EQ(ring.Count(R3_KIND_EXPLORE), 7u);
  glb_appParams.SetListingLifetime(lifetime);
  R3_ForgetListing(listing.c_str());
}

TEST_F(FindTest, ScanModesBlankAndResizeInPlace) {
  WriteListing(Cache("root.tsd"), {MakeRecord("a.txt", FILE_ATTRIBUTE_ARCHIVE, 1),
                                   MakeRecord("b.txt", FILE_ATTRIBUTE_ARCHIVE, 2)});
  vxdFCB* fcb = FCB_Create(m_volume, "\\b.txt");
  WORD error = 0;
  ASSERT_NE(FCB_CacheFindFirst(fcb, 0, &error, FALSE), nullptr);
  // The scan works on the record that the last find stopped at, so it needs a successful find
  // first and the listing still open. Here it writes the new size into that record.
  EXPECT_TRUE(FCB_CacheScan(fcb, &error, FCB_SCAN_SETSIZE, 77));
  FCB_CacheFindClose(fcb, &error);
  std::vector<TsdListingRecord> records = ReadListing(Cache("root.tsd"));
  // The record is changed where it lies: the count stays 2 and the name is untouched.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(+records[1].m_dwSizeLow, 77u);
  EXPECT_STREQ(records[1].m_szName, "b.txt");

  vxdFCB* first = FCB_Create(m_volume, "\\a.txt");
  ASSERT_NE(FCB_CacheFindFirst(first, 0, &error, FALSE), nullptr);
  // Deleting blanks the record with zeros instead of removing it, so the records behind it keep
  // their positions.
  EXPECT_TRUE(FCB_CacheScan(first, &error, FCB_SCAN_DELETE, 0));
  FCB_CacheFindClose(first, &error);
  EXPECT_EQ(skybin_test::ReadHostFile(Cache("root.tsd")).size(), 2u * TSD_RECORD_SIZE) << "the slot stays";
  records = ReadListing(Cache("root.tsd"));
  TsdListingRecord zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&records[0], &zero, sizeof zero), 0);
  EXPECT_EQ(FCB_CacheFindFirst(first, 0, &error, FALSE), nullptr) << "a blanked record is invisible";
  // The failed find just above closed the listing, so the scan has no current record and must
  // refuse.
  EXPECT_FALSE(FCB_CacheScan(first, &error, FCB_SCAN_DELETE, 0)) << "no listing open";
  FCB_Release(first);
  FCB_Release(fcb);
}

// ---- lookups in large listings ----------------------------------------------------------------------------------

// What a lookup of name in the folder \big finds: "" when nothing, else the record's name and its size.
std::pair<std::string, DWORD> LookUpInBig(vxdVolume* volume, const std::string& name) {
  vxdFCB* fcb = FCB_Create(volume, ("\\big\\" + name).c_str());
  EXPECT_NE(fcb, nullptr);
  // EXPECT does not stop the function, so the null case has to return by itself.
  if (fcb == nullptr) return {};
  WORD error = 0;
  std::pair<std::string, DWORD> found;
  if (FCB_CacheFindFirst(fcb, 0, &error, FALSE) != nullptr) {
    found = {fcb->m_findResult.cFileName, fcb->m_findResult.nFileSizeLow};
    FCB_CacheFindClose(fcb, &error);
  } else {
    EXPECT_EQ(error, ERROR_NO_MORE_FILES) << name;
  }
  FCB_Release(fcb);
  return found;
}

TEST_F(FindTest, LookupsInALargeListingFindEveryNameAndFollowTheListingsChanges) {
  // 10,000 records; a few names sit where the readers' blocks begin, one slot is blank, two names differ only in
  // case (the first in the listing is the one found).
  std::vector<TsdListingRecord> records;
  // The size equals the record's index, so a found size tells which record was read.
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    snprintf(name, sizeof name, "file%05d", i);
    records.push_back(MakeRecord(name, FILE_ATTRIBUTE_ARCHIVE, i));
  }
  records[110] = MakeRecord("AtBlockStart", FILE_ATTRIBUTE_ARCHIVE, 110);
  records[1700] = MakeRecord("AtIndexBlockStart", FILE_ATTRIBUTE_ARCHIVE, 1700);
  // The twins lie 4000 records apart, so the order of the listing decides between them and not
  // their nearness.
  records[5000] = MakeRecord("Twin", FILE_ATTRIBUTE_ARCHIVE, 5000);
  records[9000] = MakeRecord("TWIN", FILE_ATTRIBUTE_ARCHIVE, 9000);
  records[42] = MakeRecord("ghost", FILE_ATTRIBUTE_ARCHIVE, 42);
  // A length of 0 marks the slot as unused even though the name "ghost" is still in it; a reader
  // that compared names alone would find it.
  records[42].m_wLength = 0;
  WriteListing(Cache("root.big.tsd"), records);
  struct timespec tenSecondsAgo[2];
  clock_gettime(CLOCK_REALTIME, &tenSecondsAgo[0]);
  // Moves the file's times 10 seconds back so that the listing does not look freshly written.
  tenSecondsAgo[0].tv_sec -= 10;
  tenSecondsAgo[1] = tenSecondsAgo[0];
  ASSERT_EQ(utimensat(AT_FDCWD, Cache("root.big.tsd").c_str(), tenSecondsAgo, 0), 0);  // its index is kept

  struct Case {
    const char* m_lookup;
    const char* m_found;  // "" when nothing is found
    DWORD m_size;
  };
  // The rows around record 110 check both of its neighbours. "file0000" and "file000001" are one
  // digit short and one digit too long, so a match on just part of a name would show.
  const Case cases[] = {
      {"file00000", "file00000", 0},
      {"FILE09999", "file09999", 9999},
      {"file00109", "file00109", 109},
      {"file00111", "file00111", 111},
      {"atblockstart", "AtBlockStart", 110},
      {"ATINDEXBLOCKSTART", "AtIndexBlockStart", 1700},
      {"twin", "Twin", 5000},
      {"ghost", "", 0},
      {"file0000", "", 0},
      {"file000001", "", 0},
      {"nothere", "", 0},
  };
  for (int round = 0; round < 2; ++round) {  // the first round builds the index, the second uses it
    for (const Case& c : cases) {
      auto found = LookUpInBig(m_volume, c.m_lookup);
      EXPECT_EQ(found.first, c.m_found) << c.m_lookup << " round " << round;
      // The size is compared only when the name is right, so one wrong lookup is not reported
      // twice.
      if (found.first == c.m_found) {
        EXPECT_EQ(found.second, c.m_size) << c.m_lookup;
      }
    }
  }

  // Changes this driver makes in place: a blanked record, a new size, an added record.
  WORD error = 0;
  // With the first twin blanked, the lookup must move on to the second at 9000, so a remembered
  // position for the name may not be used unchecked.
  vxdFCB* twin = FCB_Create(m_volume, "\\big\\twin");
  ASSERT_NE(FCB_CacheFindFirst(twin, 0, &error, FALSE), nullptr);
  EXPECT_TRUE(FCB_CacheScan(twin, &error, FCB_SCAN_DELETE, 0));
  FCB_CacheFindClose(twin, &error);
  FCB_Release(twin);
  EXPECT_EQ(LookUpInBig(m_volume, "Twin"), std::make_pair(std::string("TWIN"), DWORD{9000}));
  vxdFCB* resized = FCB_Create(m_volume, "\\big\\file00005");
  ASSERT_NE(FCB_CacheFindFirst(resized, 0, &error, FALSE), nullptr);
  EXPECT_TRUE(FCB_CacheScan(resized, &error, FCB_SCAN_SETSIZE, 555));
  FCB_CacheFindClose(resized, &error);
  FCB_Release(resized);
  // The size must come from the changed record and not from what was read before, which was 5.
  EXPECT_EQ(LookUpInBig(m_volume, "file00005").second, 555u);
  TsdListingRecord added;
  ASSERT_EQ(LISTING_MakeRecord(&added, FILE_ATTRIBUTE_ARCHIVE, "Newcomer"), 0u);
  char listing[VXD_PATH_SIZE];
  {
    // This FCB serves only to work out the listing's path; the item x need not exist.
    vxdFCB* any = FCB_Create(m_volume, "\\big\\x");
    ASSERT_EQ(FCB_GetListingPath(any, listing, sizeof listing), 0u);
    FCB_Release(any);
  }
  ASSERT_EQ(LISTING_Append(listing, added), 0u);
  EXPECT_EQ(LookUpInBig(m_volume, "NEWCOMER").first, "Newcomer");
  // The last of the original records must still be found after the append.
  EXPECT_EQ(LookUpInBig(m_volume, "file09999").second, 9999u);

  // A listing fetched again replaces the file: the new one is read.
  std::string fresh = Cache("root.big.tsd") + ".new";
  WriteListing(fresh, {MakeRecord("replaced", FILE_ATTRIBUTE_ARCHIVE, 7)});
  // The rename puts a different file under the same name. Names known from the old one must no
  // longer be found, even though this driver did not make the change.
  ASSERT_EQ(rename(fresh.c_str(), Cache("root.big.tsd").c_str()), 0);
  EXPECT_EQ(LookUpInBig(m_volume, "file00000").first, "");
  EXPECT_EQ(LookUpInBig(m_volume, "replaced").first, "replaced");

  // Written over in place at once with the same length (the same clock tick, perhaps): still the new names.
  WriteListing(Cache("root.big.tsd"), {MakeRecord("other", FILE_ATTRIBUTE_ARCHIVE, 8)});
  EXPECT_EQ(LookUpInBig(m_volume, "replaced").first, "");
  EXPECT_EQ(LookUpInBig(m_volume, "other").first, "other");
  WriteListing(Cache("root.big.tsd"), {MakeRecord("third", FILE_ATTRIBUTE_ARCHIVE, 9)});
  EXPECT_EQ(LookUpInBig(m_volume, "third").first, "third");
}

// ---- handle reader ---------------------------------------------------------------------------------------------

TEST_F(FindTest, HandleReaderReadsLargeListingsInBlocks) {
  std::vector<TsdListingRecord> records;
  // The size again equals the index, so the loop below can check both name and size from its
  // counter.
  for (int i = 0; i < 500; ++i) records.push_back(MakeRecord("f" + std::to_string(i), FILE_ATTRIBUTE_ARCHIVE, i));
  WriteListing(Cache("root.docs.tsd"), records);
  WIN32_FIND_DATAA found;
  WORD error = 0;
  TsdFindHandle* handle =
      TSDR0_FindFirstFile(nullptr, m_volume, (std::string(kSite) + "\\docs\\*.*").c_str(), 0, &found, &error, FALSE);
  ASSERT_NE(handle, nullptr);
  // These fields are derived from the path given: the folder docs under the site folder gives the
  // listing root.docs.tsd, the remote path root|docs and the prefix root.docs. for cached copies;
  // the 5 comes from "host(5)".
  EXPECT_STREQ(handle->m_szListingName, "root.docs.tsd");
  EXPECT_STREQ(handle->m_szRemotePath, "root|docs");
  EXPECT_STREQ(handle->m_szDottedPrefix, "root.docs.");
  EXPECT_EQ(handle->m_nSiteId, 5u);
  // Starts at 1 because find-first has already returned f0.
  int count = 1;
  EXPECT_STREQ(found.cFileName, "f0");
  while (TSDR0_FindNextFile(m_volume, handle, &found, &error)) {
    EXPECT_EQ(found.cFileName, "f" + std::to_string(count));
    EXPECT_EQ(found.nFileSizeLow, static_cast<DWORD>(count));
    ++count;
  }
  EXPECT_EQ(count, 500);
  EXPECT_TRUE(TSDR0_FindCloseFile(m_volume, handle, &error));
  // A null handle is refused with an error and leaves the result alone.
  EXPECT_FALSE(TSDR0_FindNextFile(m_volume, nullptr, &found, &error));
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(FindTest, HandleReaderTakesTheSiteFolderFromThePath) {
  // A site on another host name: its share folder comes from the path, not from a fixed host name.
  CreateDirectoryA("c:\\windows\\temp\\sbcache\\files.example(9)", nullptr);
  WriteListing(HostPath("drive_c/windows/temp/sbcache/files.example(9)/root.tsd"),
               {MakeRecord("x.txt", FILE_ATTRIBUTE_ARCHIVE, 1)});
  WIN32_FIND_DATAA found;
  WORD error = 0;
  TsdFindHandle* handle = TSDR0_FindFirstFile(nullptr, m_volume, "c:\\windows\\temp\\sbcache\\files.example(9)\\x*",
                                              0, &found, &error, FALSE);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->m_nSiteId, 9u);
  EXPECT_STREQ(found.cFileName, "x.txt");
  TSDR0_FindCloseFile(m_volume, handle, &error);

  // A path outside the cache root finds nothing and raises nothing.
  EXPECT_EQ(TSDR0_FindFirstFile(nullptr, m_volume, "C:\\Skybin\\*.*", 0, &found, &error, TRUE), nullptr);
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
}

// ---- find-first/next/close -------------------------------------------------------------------------------------

TEST_F(FindTest, FindFirstSkipsDotsAndFindNextReturnsTheRest) {
  // The last ".." is deliberate: find-first skips the dot entries at the front, but find-next
  // returns such a record when it meets one later.
  WriteListing(Cache("root.docs.tsd"), {MakeRecord(".", FILE_ATTRIBUTE_DIRECTORY, 0),
                                        MakeRecord("..", FILE_ATTRIBUTE_DIRECTORY, 0),
                                        MakeRecord("a.txt", FILE_ATTRIBUTE_ARCHIVE, 3),
                                        MakeRecord("sub", FILE_ATTRIBUTE_DIRECTORY, 0),
                                        MakeRecord("..", FILE_ATTRIBUTE_DIRECTORY, 0)});
  WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0)});
  int error = -1;
  EXPECT_EQ(FindAll("\\docs\\*.*", &error), (Names{"a.txt", "sub", ".."}));
  EXPECT_EQ(error, 0);
  // The pattern's extension is in capitals and the listed name is not; they still match.
  EXPECT_EQ(FindAll("\\docs\\*.TXT", &error), (Names{"a.txt"}));
  FindAll("\\docs\\*.doc", &error);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  // A folder with only dot entries ends in ERROR_NO_MORE_FILES, while a pattern that matches
  // nothing gives ERROR_FILE_NOT_FOUND. Callers can tell the two apart.
  WriteListing(Cache("root.dots.tsd"), {MakeRecord(".", FILE_ATTRIBUTE_DIRECTORY, 0),
                                        MakeRecord("..", FILE_ATTRIBUTE_DIRECTORY, 0)});
  WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 0),
                                   MakeRecord("dots", FILE_ATTRIBUTE_DIRECTORY, 0)});
  FindAll("\\dots\\*.*", &error);
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
}

TEST_F(FindTest, FindHandlesAreCheckedAndFindFirstReportsAnUnreachableService) {
  TestRequest bogus;
  bogus.ir()->ir_rh = m_volume;
  int local = 0;
  bogus.ir()->ir_fh = &local;
  EXPECT_EQ(PLFSD_FindNext(bogus.ir()), ERROR_INVALID_HANDLE);
  // Find-close returns -1 and leaves the reason in ir_error, whereas find-next returns the error
  // itself.
  EXPECT_EQ(PLFSD_FindClose(bogus.ir()), -1);
  EXPECT_EQ(bogus.ir()->ir_error, ERROR_INVALID_HANDLE);
  bogus.ir()->ir_rh = &local;
  EXPECT_EQ(PLFSD_FindNext(bogus.ir()), ERROR_UNRECOGNIZED_VOLUME);

  // A handle of another volume is refused; after the close the handle is gone.
  WriteListing(Cache("root.tsd"), {MakeRecord("a", FILE_ATTRIBUTE_ARCHIVE, 1), MakeRecord("b", FILE_ATTRIBUTE_ARCHIVE, 1)});
  TestRequest first;
  first.SetPath(m_volume, "\\*.*");
  WIN32_FIND_DATAW data;
  first.ir()->ir_data = &data;
  ASSERT_EQ(PLFSD_FindFirst(first.ir()), 0);
  // A second volume makes the handle genuine but wrong: it is open, yet it belongs to the first
  // volume.
  vxdVolume* other = Connect("other(6)");
  TestRequest wrong;
  wrong.ir()->ir_rh = other;
  wrong.ir()->ir_fh = first.ir()->ir_fh;
  EXPECT_EQ(PLFSD_FindNext(wrong.ir()), ERROR_INVALID_HANDLE);
  TestRequest close;
  close.ir()->ir_rh = m_volume;
  close.ir()->ir_fh = first.ir()->ir_fh;
  EXPECT_EQ(PLFSD_FindClose(close.ir()), 0);
  // The handle was closed just before, so the second close must recognise it as stale instead of
  // freeing it again.
  EXPECT_EQ(PLFSD_FindClose(close.ir()), -1);
  Disconnect(other);

  // Service down: the folder is not reported empty or missing.
  Ring().SetResult(R3_KIND_EXPLORE, 12);
  int error = 0;
  // The folder remote has no listing, so the search must explore and fails there.
  FindAll("\\remote\\*.*", &error);
  EXPECT_EQ(error, ERROR_UNEXP_NET_ERR);
}

TEST_F(FindTest, VolumeLabel) {
  // The label is made from the volume name by dropping the site number and the dot:
  // "host.example(5)" gives "hostexample".
  vxdVolume* volume = Connect("host.example(5)");
  TestRequest request;
  request.SetPath(volume, "\\*.*");
  request.ir()->ir_attr = FILE_ATTRIBUTE_LABEL;
  WIN32_FIND_DATAW data;
  request.ir()->ir_data = &data;
  EXPECT_EQ(PLFSD_FindFirst(request.ir()), 0);
  EXPECT_EQ(platform::Utf16ToUtf8(data.cFileName), "hostexample");
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_LABEL);
  // A label search has one answer and opens no handle, so nothing has to be closed.
  EXPECT_EQ(request.ir()->ir_fh, nullptr);

  TestRequest search;
  search.SetPath(volume, "\\????????.???");
  srch_entry entry;
  memset(&entry, 0, sizeof entry);
  search.ir()->ir_data = &entry;
  search.ir()->ir_attr = FILE_ATTRIBUTE_LABEL;
  EXPECT_EQ(FS_SearchFile(search.ir()), 0);
  EXPECT_STREQ(entry.se_name, "hostexample");
  EXPECT_EQ(entry.se_attrib, FILE_ATTRIBUTE_LABEL);
  Disconnect(volume);
}

// ---- DOS-style search ------------------------------------------------------------------------------------------

TEST_F(FindTest, DosSearchFiltersByAttributesAndPattern) {
  TsdListingRecord big = MakeRecord("big.bin", FILE_ATTRIBUTE_ARCHIVE, 5);
  // With the high half set the size is 4 GB plus 5 bytes, too large for the 32-bit se_size; the
  // search is expected to report 0xFFFFFFFF rather than the low half, 5.
  big.m_dwSizeHigh = 1;
  TsdListingRecord dated = MakeRecord("a.txt", FILE_ATTRIBUTE_ARCHIVE, 10);
  FILETIME written;
  DosDateTimeToFileTime(0x279F, 0xBF7D, &written);
  memcpy(reinterpret_cast<BYTE*>(&dated) + offsetof(TsdListingRecord, m_ftLastWrite), &written, sizeof written);
  // The directories are listed with size 9 on purpose: the DOS search must still report 0 for
  // them.
  WriteListing(Cache("root.tsd"), {MakeRecord("docs", FILE_ATTRIBUTE_DIRECTORY, 9)});
  WriteListing(Cache("root.docs.tsd"), {dated, MakeRecord("sub", FILE_ATTRIBUTE_DIRECTORY, 9), big,
                                        MakeRecord("hid.txt", FILE_ATTRIBUTE_HIDDEN, 1),
                                        MakeRecord("b.TXT", FILE_ATTRIBUTE_ARCHIVE, 2)});
  // The attributes add to the result: plain files come back even with 0, while sub and hid.txt
  // appear only when their own attribute is asked for.
  struct Case {
    const char* m_pszPath;
    BYTE m_bAttributes;
    Names m_names;
  } cases[] = {
      {"\\docs\\????????.???", 0, {"a.txt", "big.bin", "b.TXT"}},
      {"\\docs\\????????.???", FILE_ATTRIBUTE_DIRECTORY, {"a.txt", "sub", "big.bin", "b.TXT"}},
      {"\\docs\\*.txt", FILE_ATTRIBUTE_HIDDEN, {"a.txt", "hid.txt", "b.TXT"}},
      {"\\DOCS\\b*.*", 0, {"big.bin", "b.TXT"}},
  };
  for (const Case& c : cases) {
    TestRequest request;
    request.SetPath(m_volume, c.m_pszPath);
    srch_entry entry;
    memset(&entry, 0, sizeof entry);
    request.ir()->ir_data = &entry;
    request.ir()->ir_attr = c.m_bAttributes;
    request.ir()->ir_flags = SEARCH_FIRST;
    Names names;
    int result = FS_SearchFile(request.ir());
    for (int guard = 0; result == 0 && guard < 20; ++guard) {
      // The length is bounded by the field, so a name that fills se_name without a terminator is
      // still read correctly.
      names.push_back(std::string(entry.se_name, strnlen(entry.se_name, sizeof entry.se_name)));
      if (names.back() == "sub") {
        EXPECT_EQ(+entry.se_size, 0u);
      }
      if (names.back() == "big.bin") {
        EXPECT_EQ(+entry.se_size, 0xFFFFFFFFu);
      }
      if (names.back() == "a.txt") {
        EXPECT_EQ(+entry.se_date, 0x279F);
        EXPECT_EQ(+entry.se_time, 0xBF7D);
        EXPECT_EQ(+entry.se_size, 10u);
      }
      // The same request and entry are used again because the search goes on from what the
      // previous call left in them.
      request.ir()->ir_flags = SEARCH_NEXT;
      result = FS_SearchFile(request.ir());
    }
    EXPECT_EQ(result, ERROR_NO_MORE_FILES) << c.m_pszPath;
    EXPECT_EQ(names, c.m_names) << c.m_pszPath;
  }
  TestRequest none;
  none.SetPath(m_volume, "\\docs\\*.xyz");
  srch_entry entry;
  memset(&entry, 0, sizeof entry);
  none.ir()->ir_data = &entry;
  // Here the first call already reports ERROR_NO_MORE_FILES when nothing matches, unlike
  // PLFSD_FindFirst with its ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(FS_SearchFile(none.ir()), ERROR_NO_MORE_FILES);
  none.ir()->ir_flags = 7;
  EXPECT_EQ(FS_SearchFile(none.ir()), ERROR_INVALID_FUNCTION);
}

// ---- long names ------------------------------------------------------------------------------------------------

TEST_F(FindTest, ResolveLongNamesExploresTopDownAndTakesTheListingSpelling) {
  Ring().AddFolder("/Docs/");
  Ring().AddFolder("/Docs/Year 2024/");
  Ring().AddFile("/Docs/Year 2024/Plan.doc", "x");
  // The path is spelled differently from the servicer's folders at all three levels, so each part
  // has to be corrected from a listing.
  vxdFCB* fcb = FCB_Create(m_volume, "\\DOCS\\year 2024\\PLAN.DOC");
  WORD error = 0;
  EXPECT_TRUE(FCB_ResolveLongNamesEx(fcb, &error));
  EXPECT_STREQ(fcb->m_szOrigName, "\\Docs\\Year 2024\\Plan.doc");
  // The flattened cache name is built from the corrected spelling too, so one item keeps one cache
  // name however it was typed.
  EXPECT_STREQ(fcb->m_szLName, "root.Docs.Year 2024.Plan.doc");
  std::vector<R3Request> requests = Ring().Requests();
  // One explore for each folder on the way, parents first, because a folder's listing can be named
  // properly only once its own spelling is known.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].m_sPath1, "/");
  EXPECT_EQ(requests[1].m_sPath1, "/Docs/");
  EXPECT_EQ(requests[2].m_sPath1, "/Docs/Year 2024/");
  FCB_Release(fcb);

  // When the service is down the walk stops at the first listing it cannot fetch.
  Ring().SetResult(R3_KIND_EXPLORE, 12);
  vxdFCB* down = FCB_Create(m_volume, "\\other\\deeper\\x.txt");
  EXPECT_FALSE(FCB_ResolveLongNamesEx(down, &error));
  EXPECT_EQ(error, ERROR_UNEXP_NET_ERR);
  // One more than the 3 above: the root listing is already cached, the explore of other fails, and
  // deeper is never asked for.
  EXPECT_EQ(Ring().Count(R3_KIND_EXPLORE), 4u);
  FCB_Release(down);
}

}  // namespace
}  // namespace sbnpfsd_test
