// Tests of the drive-mapping layer and the site lookup over it, against the real driver (provider id) and the
// scripted DOS-call device.
// Threading: the calls run on the test thread; the device is in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NpTestSupport.h"
#include "tsApp.h"
#include "tsNp32/tsNp32.h"

namespace sbnp_test {
namespace {

// Exercises the calls that look up, add and cancel drive redirections, then reads back the result
// code, the filled record or the registers the scripted device recorded. The device keeps its
// redirection table and call log between calls, so the order of calls within a test matters and
// the indexes into Calls() follow it. The last test works one layer higher: it resolves a path to
// a site id, which takes both a redirection and a saved site.
class DoscallsTest : public NpTest {};

TEST_F(DoscallsTest, LookupsByNameHandleEmptyNullAndMissingEntries) {
  _mapped_drive_struct_ record;
  EXPECT_EQ(TSKRNL_DevGetFromLocalName("", &record), 18);
  EXPECT_EQ(TSKRNL_DevGetFromLocalName(nullptr, &record), 18);
  EXPECT_EQ(TSKRNL_DevGetFromLocalName("X:", nullptr), 31);
  EXPECT_EQ(TSKRNL_DevGetFromRemoteName("", &record), 18);
  EXPECT_EQ(TSKRNL_DevGetFromRemoteName("\\\\skybin\\h(1)", nullptr), 31);
  for (int i = 0; i < 26; ++i) {
    // Fills A: to Z: with shares numbered by position, so Q: must give share16 and D: share3
    // below.
    ScriptedIfsMgr::AddEntry(std::string(1, static_cast<char>('A' + i)) + ":", "\\\\Other\\share" + std::to_string(i));
  }
  EXPECT_EQ(TSKRNL_DevGetFromLocalName("AB:", &record), 18) << "26 valid entries, none matching";
  EXPECT_EQ(TSKRNL_DevGetFromLocalName("q:", &record), 0) << "local names compare without case";
  EXPECT_STREQ(record.m_szRemoteName, "\\\\Other\\share16");
  EXPECT_EQ(TSKRNL_DevGetFromRemoteName("\\\\OTHER\\SHARE3", &record), 0);
  EXPECT_STREQ(record.m_szLocalName, "D:");
}

TEST_F(DoscallsTest, GetFromIndexReportsTheEntryStatusAndTheEnd) {
  ScriptedIfsMgr::AddEntry("X:", "\\\\Skybin\\h(1)", 0);
  ScriptedIfsMgr::AddEntry("Y:", "\\\\Skybin\\h(2)", 2);
  _mapped_drive_struct_ record;
  // The fill pattern makes sure that the zero status checked next was written by the call.
  std::memset(&record, 0x55, sizeof record);
  EXPECT_EQ(TSKRNL_DevGetFromIndex(0, &record), 0);
  EXPECT_EQ(record.m_wStatus, 0);
  EXPECT_STREQ(record.m_szLocalName, "X:");
  EXPECT_EQ(TSKRNL_DevGetFromIndex(1, &record), 0);
  EXPECT_EQ(record.m_wStatus, 2);
  EXPECT_EQ(TSKRNL_DevGetFromIndex(2, &record), 18);
  // Running past the end clears the record: status 2 and "Y:" from the call before must not
  // remain.
  EXPECT_EQ(record.m_wStatus, 0);
  EXPECT_EQ(record.m_szLocalName[0], '\0');
  for (const DosCallRecord& call : ScriptedIfsMgr::Calls()) {
    EXPECT_EQ(static_cast<LONG>(call.m_nProviderId), platform::IfsFindProvider(WNNC_NET_SKYBIN));
  }
}

TEST_F(DoscallsTest, RedirectCarriesUpTo510CharactersAndAnEmptyPassword) {
  // The prefix takes 9 characters, so 501 more make exactly 510.
  std::string longest = "\\\\Skybin\\" + std::string(501, 'h');
  ASSERT_EQ(longest.size(), 510u);
  EXPECT_EQ(TSKRNL_DevMapLocalToRemote("X:", longest.c_str()), 0);
  std::vector<DosCallRecord> calls = ScriptedIfsMgr::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].m_eax, static_cast<DWORD>(DOSCALL_REDIRECT));
  EXPECT_EQ(calls[0].m_ebx, 4u);
  EXPECT_EQ(calls[0].m_ecx, 0x1234u);
  EXPECT_EQ(calls[0].m_sRemote, longest);
  EXPECT_EQ(calls[0].m_sPassword, "");
  EXPECT_EQ(TSKRNL_DevMapLocalToRemote("Y:", (longest + "h").c_str()), 31) << "a longer name is refused";
  EXPECT_EQ(ScriptedIfsMgr::Calls().size(), 1u) << "without a device call";
  // X: was redirected above and x: counts as the same letter, so the device refuses it as already
  // assigned.
  EXPECT_EQ(TSKRNL_DevMapLocalToRemote("x:", "\\\\Skybin\\h(1)"), 85) << "the device's error comes back as it is";
}

TEST_F(DoscallsTest, CancelSetsForceOnlyWhenAsked) {
  ScriptedIfsMgr::AddEntry("X:", "\\\\Skybin\\h(1)");
  ScriptedIfsMgr::AddEntry("Y:", "\\\\Skybin\\h(2)");
  // One open file makes the plain cancel fail and keeps the entry, so the forced cancel still has
  // something to remove.
  ScriptedIfsMgr::SetOpenFiles("X:", 1);
  _mapped_drive_struct_ record;
  EXPECT_EQ(TSKRNL_DevGetFromIndex(1, &record), 0) << "leaves an odd index in EBX";
  EXPECT_EQ(TSKRNL_DevUnmapLocal("X:"), 2401);
  EXPECT_EQ(TSKRNL_DevUnmapLocal("X:", TRUE), 0);
  EXPECT_EQ(TSKRNL_DevUnmapLocal("X:"), 15) << "gone";
  std::vector<DosCallRecord> calls = ScriptedIfsMgr::Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Bit 0 of EBX is the force flag. Call 0 is the lookup with index 1, call 1 the plain cancel,
  // call 2 the forced one. If the index stayed in EBX, the plain cancel would go out as forced.
  EXPECT_EQ(calls[1].m_ebx & 1, 0u);
  EXPECT_EQ(calls[2].m_ebx & 1, 1u);
}

TEST_F(DoscallsTest, WithoutTheDeviceEveryCallGives31AndLeavesTheRecord) {
  ScriptedIfsMgr::Remove();
  TSNP_ResetDoscalls();
  _mapped_drive_struct_ record;
  std::memset(&record, 0x41, sizeof record);
  EXPECT_EQ(TSKRNL_DevGetFromIndex(0, &record), 31);
  EXPECT_EQ(record.m_wStatus, 0x4141) << "untouched";
  EXPECT_EQ(TSKRNL_DevMapLocalToRemote("X:", "\\\\Skybin\\h(1)"), 31);
  EXPECT_EQ(TSKRNL_DevUnmapLocal("X:"), 31);
  // There is no reset after this, so 18 (an empty table) instead of 31 shows that a failed start
  // is not remembered.
  ScriptedIfsMgr::Install();
  EXPECT_EQ(TSKRNL_DevGetFromIndex(0, &record), 18) << "initialised once the device exists";
}

TEST_F(DoscallsTest, MappedSiteIdNeedsTheSitesOwnLetter) {
  DWORD y = SaveSite("OnY", "host", "Y:");
  DWORD z = SaveSite("OnZ", "host2", "Z:");
  ASSERT_TRUE(y && z);
  ScriptedIfsMgr::AddEntry("Y:", "\\\\Skybin\\host(" + std::to_string(y) + ")");
  ScriptedIfsMgr::AddEntry("W:", "\\\\Skybin\\host2(" + std::to_string(z) + ")");
  ScriptedIfsMgr::AddEntry("V:", "\\\\Skybin\\plain");
  struct Case {
    const char* m_pszPath;
    _CX_RETCODE m_nResult;
    long m_nSiteId;
  } cases[] = {
      {"Y:\\dir", 0, static_cast<long>(y)},
      {"y:\\dir\\file.txt", 0, static_cast<long>(y)},
      {"W:\\dir", 255, -1},  // site recorded on Z:
      {"V:\\", 255, -1},     // no site id in the name
      {"Q:\\", 255, -1},     // not mapped
      {"", 255, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszPath);
    // Starts at -1 in every round, so an id found for an earlier case cannot pass for this one.
    long siteId = -1;
    EXPECT_EQ(TSKRNL_GetMappedSiteId(c.m_pszPath, siteId), c.m_nResult);
    EXPECT_EQ(siteId, c.m_nSiteId);
  }
}

}  // namespace
}  // namespace sbnp_test
