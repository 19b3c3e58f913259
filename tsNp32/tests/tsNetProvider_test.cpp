// Tests of the provider entry points against the real driver and the scripted DOS-call device: connect and its
// refusals, already-mapped checks, disconnect with open files, the queries, capabilities and enumeration.
// Threading: the servicer started by a connect runs its own threads; every test disconnects or detaches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CTesselDrive.h"
#include "NpTestSupport.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "platform/registry.h"
#include "tsNp32/tsNp32.h"

namespace sbnp_test {
namespace {

// Calls the provider entry points and compares the result code with what is left behind: the
// redirection table, the letter saved with the site, the running servicer and the drive's icon
// key. A site is saved first because a connect finds it by the id in parentheses at the end of the
// remote name, or, for a bare host, by the site name "Skybin". Connects that fail must leave these
// as they were, and a disconnect removes the servicer only with the site's last drive. The icon
// key is that of F:, so tests that look at the icon connect F:.
const char kIconKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\F";

class ProviderTest : public NpTest {
 protected:
  // The defaults are the provider, user and password that a connect accepts, so a test overrides
  // just the argument it is about. The casts are needed because the resource structure and the
  // entry point take non-const strings.
  DWORD Add(const char* local, const char* remote, const char* provider = "Skybin", const char* user = "Skybin",
            const char* password = "Skybin") {
    NETRESOURCEA resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = const_cast<LPSTR>(local);
    resource.lpRemoteName = const_cast<LPSTR>(remote);
    resource.lpProvider = const_cast<LPSTR>(provider);
    return NPAddConnection(nullptr, &resource, const_cast<LPSTR>(password), const_cast<LPSTR>(user), 0, nullptr,
                           nullptr, nullptr);
  }
  static std::string Tessel(DWORD siteId) {
    cxSiteParams site;
    return site.SITE_LoadParams(siteId) ? site.GetTessel() : "<none>";
  }
  static std::string IconValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kIconKey) + "\\DefaultIcon").c_str(), 0, KEY_READ, &key) != 0) {
      return "<none>";
    }
    char value[1200] = "";
    DWORD size = sizeof value;
    RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return value;
  }
  // Find returns null for a site without a servicer, so a site that was never connected counts as
  // not served.
  static bool Served(DWORD siteId) {
    CTesselDrive* drive = CTesselDrive::Find(siteId);
    return drive && drive->IsStarted();
  }
  static bool IconKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIconKey, 0, KEY_READ, &key) != 0) return false;
    RegCloseKey(key);
    return true;
  }
};

TEST_F(ProviderTest, AddRefusesBadNamesAndOtherProviders) {
  // The codes tell the refusals apart: 67 for a missing local or remote name, 50 for a wrong
  // provider, user or password, 31 for a site that cannot be found. host(99) passes the name and
  // credential checks and fails on the site alone.
  struct Case {
    const char* m_pszLocal;
    const char* m_pszRemote;
    const char* m_pszProvider;
    const char* m_pszUser;
    const char* m_pszPassword;
    DWORD m_dwResult;
  } cases[] = {
      {"F:", "\\\\server\\share", "Other", nullptr, nullptr, 50},  // no parentheses: refused before any check
      {"", "host", "Skybin", "Skybin", "Skybin", 67},
      {"F:", "", "Skybin", "Skybin", "Skybin", 67},
      {nullptr, "host", "Skybin", "Skybin", "Skybin", 67},
      {"F:", "host", "Other", "Skybin", "Skybin", 50},
      {"F:", "host", "Skybin", "bob", "Skybin", 50},
      {"F:", "host", "Skybin", "Skybin", nullptr, 50},
      {"F:", "\\\\Skybin\\host(99)", "Skybin", "Skybin", "Skybin", 31},  // no such site
      {"F:", "\\\\Skybin\\host()", "Skybin", "Skybin", "Skybin", 31},
      {"F:", "host", "Skybin", "Skybin", "Skybin", 31},  // no site "Skybin"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m_pszLocal ? c.m_pszLocal : "(null)") + " " + c.m_pszRemote);
    EXPECT_EQ(Add(c.m_pszLocal, c.m_pszRemote, c.m_pszProvider, c.m_pszUser, c.m_pszPassword), c.m_dwResult);
  }
  NETRESOURCEA* none = nullptr;
  EXPECT_EQ(NPAddConnection(nullptr, none, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 67u);
  // None of the refusals may get as far as asking the device for a redirection.
  EXPECT_EQ(ScriptedIfsMgr::CountCalls(DOSCALL_REDIRECT), 0u);
  EXPECT_FALSE(Served(99));
}

TEST_F(ProviderTest, BareHostMapsTheSkybinSiteAndServesIt) {
  DWORD id = SaveSite("Skybin", "files.example", "");
  ASSERT_NE(id, 0u);
  // Provider, user and password are given in lower case here, so all three must compare without
  // case.
  EXPECT_EQ(Add("F:", "files.example", "skybin", "skybin", "skybin"), 0u);
  std::vector<Redirection> entries = ScriptedIfsMgr::Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The bare host is expanded to the full remote name, with the id of the site "Skybin" added in
  // parentheses.
  EXPECT_EQ(entries[0].m_sRemote, "\\\\Skybin\\files.example(" + std::to_string(id) + ")");
  EXPECT_TRUE(Served(id));
  EXPECT_EQ(CTesselDrive::ForSite(id).GetSiteId(), id);
  std::string icon = IconValue();
  EXPECT_NE(icon.find("sbnp32"), std::string::npos) << icon;
  EXPECT_EQ(icon.substr(icon.size() - 5), ",-122");
  EXPECT_EQ(Tessel(id), "") << "the bare form records nothing";
}

TEST_F(ProviderTest, SiteOnAnotherLetterIsShownAndRefused) {
  DWORD id = SaveSite("Work", "host", "E:");
  std::string remote = "\\\\Skybin\\host(" + std::to_string(id) + ")";
  // Nothing is redirected on E: in the device; the letter saved with the site is enough to refuse
  // F:.
  EXPECT_EQ(Add("F:", remote.c_str()), 67u);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "Error: " + remote +
                               " is already mapped to your E: drive. If you want to change the mapping, you must "
                               "disconnect from your E: drive first.");
  EXPECT_EQ(Tessel(id), "E:");
  EXPECT_EQ(ScriptedIfsMgr::CountCalls(DOSCALL_REDIRECT), 0u);

  // The counterpart: a site without a saved letter connects, and the letter it gets is recorded.
  DWORD free = SaveSite("Free", "host2", "");
  std::string freeRemote = "\\\\Skybin\\host2(" + std::to_string(free) + ")";
  EXPECT_EQ(Add("F:", freeRemote.c_str()), 0u);
  EXPECT_EQ(Tessel(free), "F:");
}

TEST_F(ProviderTest, AlreadyMappedCountsOnlyWhenMappedToUs) {
  DWORD id = SaveSite("Work", "host", "");
  std::string remote = "\\\\Skybin\\host(" + std::to_string(id) + ")";
  // The entry is put in the table directly, so the connect finds F: already leading to the same
  // remote name. It must succeed without a new redirection and still record the letter.
  ScriptedIfsMgr::AddEntry("F:", remote);
  EXPECT_EQ(Add("F:", remote.c_str()), 0u);
  EXPECT_EQ(ScriptedIfsMgr::CountCalls(DOSCALL_REDIRECT), 0u) << "no second redirection";
  EXPECT_EQ(Tessel(id), "F:");

  // G: leads to a different remote name, so this connect fails with 85. Only what it did itself
  // may be undone; the first site must stay served.
  ScriptedIfsMgr::AddEntry("G:", "\\\\Skybin\\elsewhere(77)");
  DWORD other = SaveSite("Other", "host3", "");
  std::string otherRemote = "\\\\Skybin\\host3(" + std::to_string(other) + ")";
  EXPECT_EQ(Add("G:", otherRemote.c_str()), 85u);
  EXPECT_EQ(Tessel(other), "") << "the record is undone";
  EXPECT_TRUE(Served(id)) << "the servicer still serves the first site";
  EXPECT_FALSE(Served(other));
}

TEST_F(ProviderTest, MappingFailureLeavesNoTrace) {
  DWORD id = SaveSite("Work", "host", "");
  // The site exists and its name is valid, so the connect gets as far as the redirection and fails
  // there. The letter, the servicer and the icon key must all be absent afterwards.
  ScriptedIfsMgr::SetMapError(31);
  std::string remote = "\\\\Skybin\\host(" + std::to_string(id) + ")";
  EXPECT_EQ(Add("F:", remote.c_str()), 31u);
  EXPECT_EQ(Tessel(id), "");
  EXPECT_FALSE(Served(id));
  EXPECT_FALSE(IconKeyExists());
}

TEST_F(ProviderTest, CancelWithOpenFilesChangesNothingUnlessForced) {
  DWORD id = SaveSite("Work", "host", "");
  {
    cxSiteParams site;
    site.SITE_LoadParams(id);
    // With this setting off, the user name is cleared from the saved site on disconnect, which the
    // end of the test checks.
    site.SetSaveUserPass(0);
    site.SITE_SaveParams("Work");
  }
  std::string remote = "\\\\Skybin\\host(" + std::to_string(id) + ")";
  ASSERT_EQ(Add("F:", remote.c_str()), 0u);
  ScriptedIfsMgr::SetOpenFiles("F:", 2);
  char name[] = "F:";
  // Open files make the device refuse the cancel, and the drive stays in use. The servicer, icon
  // key and credentials must therefore survive until a cancel succeeds; losing the servicer here
  // would leave a mapped drive with nothing behind it.
  EXPECT_EQ(NPCancelConnection(name, FALSE, 0), 2401u);
  EXPECT_TRUE(Served(id));
  EXPECT_TRUE(IconKeyExists());
  cxSiteParams site;
  site.SITE_LoadParams(id);
  EXPECT_STREQ(site.GetUsername(), "alice");

  EXPECT_EQ(NPCancelConnection(name, TRUE, 0), 0u);
  EXPECT_FALSE(Served(id));
  EXPECT_FALSE(IconKeyExists());
  EXPECT_TRUE(ScriptedIfsMgr::Entries().empty());
  site.SITE_LoadParams(id);
  EXPECT_STREQ(site.GetUsername(), "") << "credentials not kept are cleared";
  EXPECT_STREQ(site.GetTessel(), "F:") << "the letter stays recorded";
}

TEST_F(ProviderTest, CancelOfALetterNotConnectedChangesNothing) {
  DWORD id = SaveSite("Work", "host", "");
  std::string remote = "\\\\Skybin\\host(" + std::to_string(id) + ")";
  ASSERT_EQ(Add("F:", remote.c_str()), 0u);
  char name[] = "X:";
  // X: has no redirection, so force makes no difference: both calls give 2250 and F: keeps its
  // servicer, icon and letter.
  EXPECT_EQ(NPCancelConnection(name, FALSE, 0), 2250u);
  EXPECT_EQ(NPCancelConnection(name, TRUE, 0), 2250u);
  EXPECT_TRUE(Served(id)) << "the connected drive is still served";
  EXPECT_EQ(ScriptedIfsMgr::Entries().size(), 1u);
  EXPECT_TRUE(IconKeyExists());
  EXPECT_EQ(Tessel(id), "F:");
  EXPECT_EQ(NPCancelConnection(nullptr, FALSE, 0), 50u);
}

// The drives of one site share its servicer until the last one goes; another site has its own; a site already
// connected to one service host cannot be connected to another beside it.
TEST_F(ProviderTest, EachSiteIsServedUntilItsLastDriveGoes) {
  DWORD skybin = SaveSite("Skybin", "files.example", "");
  DWORD work = SaveSite("Work", "work.example", "");
  std::string workRemote = "\\\\Skybin\\work.example(" + std::to_string(work) + ")";
  ASSERT_EQ(Add("F:", "files.example"), 0u);
  ASSERT_EQ(Add("G:", "files.example"), 0u);
  ASSERT_EQ(Add("H:", workRemote.c_str()), 0u);
  EXPECT_TRUE(Served(skybin));
  EXPECT_TRUE(Served(work));

  // The site "Skybin" moved to another host while F: and G: reach the first one.
  {
    // Changing the saved host does not change the live redirections: F: and G: still lead to
    // files.example.
    cxSiteParams site;
    site.SITE_LoadParams(skybin);
    site.SetURL("other.example");
    site.SITE_SaveParams("Skybin");
  }
  // The new host matches the saved site, but the site is still connected to the old one. The bare
  // form saves no letter, so the conflict has to be found in the redirection table; the message
  // names F:, the first of the two drives.
  EXPECT_EQ(Add("K:", "other.example"), 67u);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("is connected on your F: drive to \\\\Skybin\\files.example("), std::string::npos)
      << Messages()[0];
  EXPECT_EQ(ScriptedIfsMgr::Entries().size(), 3u);

  char g[] = "G:", f[] = "F:", h[] = "H:";
  // G: goes first and F: still needs the servicer; it stops when F: goes as well. H: belongs to
  // the other site and does not count.
  EXPECT_EQ(NPCancelConnection(g, FALSE, 0), 0u);
  EXPECT_TRUE(Served(skybin)) << "F: still uses the servicer";
  EXPECT_EQ(NPCancelConnection(f, FALSE, 0), 0u);
  EXPECT_FALSE(Served(skybin));
  EXPECT_TRUE(Served(work)) << "another site's servicer is not touched";
  EXPECT_EQ(NPCancelConnection(h, FALSE, 0), 0u);
  EXPECT_FALSE(Served(work));
}

TEST_F(ProviderTest, GetConnectionAsksForLengthPlusTwo) {
  ScriptedIfsMgr::AddEntry("F:", "\\\\Skybin\\Host(3)");
  ScriptedIfsMgr::AddEntry("G:", "\\\\Other\\share");
  char local[] = "f:";
  char buffer[64];
  const DWORD length = static_cast<DWORD>(std::strlen("\\\\Skybin\\Host(3)"));
  // The name has 16 characters, so 17 bytes would hold it with its NUL. The call still answers 234
  // and asks for 18, and the size it wrote back is then accepted.
  DWORD size = length + 1;
  EXPECT_EQ(NPGetConnection(local, buffer, &size), 234u);
  EXPECT_EQ(size, length + 2);
  EXPECT_EQ(NPGetConnection(local, buffer, &size), 0u);
  EXPECT_STREQ(buffer, "\\\\skybin\\host(3)");
  char other[] = "G:";
  // The full buffer size is restored so that the refusals below cannot come from a short buffer:
  // 50 for a drive of another provider, 67 for a letter not mapped or a null name.
  size = sizeof buffer;
  EXPECT_EQ(NPGetConnection(other, buffer, &size), 50u);
  char missing[] = "Q:";
  EXPECT_EQ(NPGetConnection(missing, buffer, &size), 67u);
  EXPECT_EQ(NPGetConnection(nullptr, buffer, &size), 67u);
}

TEST_F(ProviderTest, FormatNetworkNameGivesTheLowerCaseHost) {
  char remote[] = "\\\\Skybin\\Host.Example(3)";
  char buffer[64];
  // Here the text plus its NUL is enough: 12 + 1 = 13 bytes, without the extra byte that
  // NPGetConnection asks for.
  DWORD length = std::strlen("host.example") + 1;
  EXPECT_EQ(NPFormatNetworkName(remote, buffer, &length, 0, 0), 0u);
  EXPECT_STREQ(buffer, "host.example");
  // Too short a buffer gives 234 and the needed 13 in length, which the next call then passes on.
  length = 5;
  EXPECT_EQ(NPFormatNetworkName(remote, buffer, &length, 0, 0), 234u);
  EXPECT_EQ(length, 13u);
  char other[] = "\\\\Other\\x(1)";
  EXPECT_EQ(NPFormatNetworkName(other, buffer, &length, 0, 0), 50u);
}

TEST_F(ProviderTest, CapabilitiesPerformanceAndEnumeration) {
  struct Cap {
    DWORD m_dwIndex;
    DWORD m_dwValue;
  } caps[] = {{1, 0x00050001}, {2, 0x00120000}, {3, 0x00010001}, {4, 0},  {6, 0x2F},
              {8, 0x980},      {9, 0},          {11, 0},         {12, 1}, {13, 0}};
  for (const Cap& cap : caps) EXPECT_EQ(NPGetCaps(cap.m_dwIndex), cap.m_dwValue) << cap.m_dwIndex;

  NETCONNECTINFOSTRUCT info{};
  EXPECT_EQ(NPGetConnectionPerformance("\\\\skybin\\h(1)", &info), 0u);
  EXPECT_EQ(info.dwFlags, 4u);
  EXPECT_EQ(info.dwSpeed, 60u);
  EXPECT_EQ(info.dwOptDataSize, 2048u);
  EXPECT_EQ(NPGetConnectionPerformance("\\\\other\\h", &info), 50u);
  EXPECT_EQ(NPGetConnectionPerformance(nullptr, &info), 67u);

  NETRESOURCEA resource{};
  HANDLE handle = nullptr;
  // Connected resources cannot be enumerated, and a global enumeration needs a resource structure,
  // so a null one gives 87 instead of 50.
  EXPECT_EQ(NPOpenEnum(RESOURCE_CONNECTED, 0, 0, &resource, &handle), 50u);
  EXPECT_EQ(NPOpenEnum(RESOURCE_GLOBALNET, 0, 0, nullptr, &handle), 87u);
  // No name, a plain server and a server with backslashes can all be opened, but enumerating them
  // gives 50. The handle is real all the same and has to be closed; a name with a share is refused
  // on opening.
  const char* names[] = {nullptr, "server", "\\\\server"};
  for (const char* name : names) {
    resource.lpRemoteName = const_cast<LPSTR>(name);
    ASSERT_EQ(NPOpenEnum(RESOURCE_GLOBALNET, 0, 0, &resource, &handle), 0u);
    DWORD count = 1, free = 0;
    char buffer[16];
    EXPECT_EQ(NPEnumResource(handle, &count, buffer, sizeof buffer, &free), 50u);
    EXPECT_EQ(NPCloseEnum(handle), 0u);
  }
  resource.lpRemoteName = const_cast<LPSTR>("\\\\server\\share");
  EXPECT_EQ(NPOpenEnum(RESOURCE_GLOBALNET, 0, 0, &resource, &handle), 50u);
  // All the other pointers are null too, so the answer 6 shows that the handle is checked before
  // them.
  EXPECT_EQ(NPEnumResource(nullptr, nullptr, nullptr, 0, nullptr), 6u);
  EXPECT_EQ(NPCloseEnum(nullptr), 6u);
}

}  // namespace
}  // namespace sbnp_test
