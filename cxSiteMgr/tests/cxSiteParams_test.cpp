// Tests of the site store: ids, load by name and id, stored passwords, limits, migration, delete, and two
// processes saving at once. Each test has a fresh platform root; the process test forks and waits by pid.
#include "cxSiteMgr/cxSiteParams.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cxTools/cxCrypto.h"
#include "cxTools/cxRegistry.h"
#include "skybin_test/TempRoot.h"

namespace {

// Checks a site object from two sides: through its own save, load, delete and enumerate calls, and
// through raw registry reads and writes that go around it. The fixture's static helpers do the raw
// side: PutText plants values as another program might leave them, while GetText, KeyExists and
// Index show what a call really left behind. A saved site lives in two places, an entry in the
// index key (id text to name) and a subkey of its own below that key. Ids depend on what the index
// already holds, so the order of saves in a test decides the ids it expects.
std::string SitePath(const std::string& name) { return std::string(CXSITE_INDEX_PATH) + "\\" + name; }

class cxSiteParamsTest : public skybin_test::TempRootTest {
 protected:
  // Tests use this on keys that do not exist yet, so it relies on RegOpenWrite creating them. It
  // returns void because gtest's ASSERT macros need that, and a failed ASSERT leaves only this
  // helper: the calling test carries on.
  static void PutText(HKEY root, const std::string& path, const char* name, const std::string& text) {
    cxRegistry key;
    ASSERT_EQ(1, key.RegOpenWrite(root, path.c_str()));
    ASSERT_EQ(1, key.RegPutStr(name, text.c_str()));
  }
  // A missing key or value gives "<missing>", so a test can tell a value that was never written
  // from one stored as an empty text.
  static std::string GetText(HKEY root, const std::string& path, const char* name) {
    cxRegistry key;
    char buffer[1100] = "";
    if (!key.RegOpenRead(root, path.c_str()) || !key.RegGetStr(name, buffer, 1024)) return "<missing>";
    return buffer;
  }
  static bool KeyExists(HKEY root, const std::string& path) {
    cxRegistry key;
    return key.RegOpenRead(root, path.c_str()) == 1;
  }
  // The user's index as id text -> site name.
  static std::map<std::string, std::string> Index() {
    std::map<std::string, std::string> index;
    cxRegistry key;
    if (!key.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) return index;
    char name[300];
    BYTE data[1100];
    // The first index that cannot be read ends the walk, and the cap of 1000 ends it even if
    // enumeration never fails. Ids are text of fixed width padded with zeros, so the map's text
    // order is also their numeric order.
    for (DWORD i = 0; i < 1000 && key.RegEnumVal(i, name, 256, data, 1024); ++i) {
      index[name] = reinterpret_cast<char*>(data);
    }
    return index;
  }
  // Returns the id the save gave the site, or -1 when the save failed, so one comparison checks
  // both. The object starts with id 0, which is why a save under a new name has to find it an id.
  static int SaveNew(const char* name, const char* url) {
    cxSiteParams site;
    site.SetURL(url);
    return site.SITE_SaveParams(name) ? static_cast<int>(site.GetSiteId()) : -1;
  }
};

TEST_F(cxSiteParamsTest, FreshSystemHasNoSitesAndDefaults) {
  cxSiteParams site;
  EXPECT_EQ(0, site.ENUM_SiteEnumerate());
  EXPECT_EQ(0, site.SITE_Exists(""));
  EXPECT_EQ(0, site.SITE_Exists(nullptr));
  EXPECT_EQ(0, site.SITE_Exists(CXSITE_SKYBIN_NAME));
  EXPECT_EQ(0, site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
  // The getters are read after failed loads, so they also show that a load that finds nothing
  // leaves the defaults standing.
  EXPECT_EQ(0u, site.GetSiteId());
  EXPECT_EQ(21, site.GetURLPort());
  EXPECT_STREQ("anonymous", site.GetUsername());
  EXPECT_EQ(80u, site.GetProxyPort());
  EXPECT_EQ(0, site.GetProxyEnabled());
  EXPECT_EQ(1, site.GetLaunchExplorer());
  EXPECT_EQ(1, site.GetSaveUserPass());
  // The key name is the id as ten digits padded with zeros: id 0 gives ten zeros, id 2 gives
  // 0000000002.
  EXPECT_STREQ("0000000000", site.GetSiteKeyName());
  EXPECT_EQ(0, site.SITE_LoadParams(DWORD{1}));
}

TEST_F(cxSiteParamsTest, IdsFollowTheLargestIdLeftInTheIndex) {
  EXPECT_EQ(1, SaveNew("A", "a.example"));
  EXPECT_EQ(2, SaveNew("B", "b.example"));
  cxSiteParams site;
  // Deletion goes by the name alone; this object never loaded A. With B left at id 2 the next id
  // is 2 + 1 = 3, so the freed id 1 is not handed out again.
  ASSERT_EQ(1, site.SITE_Delete("A"));
  EXPECT_EQ(3, SaveNew("C", "c.example"));
  std::map<std::string, std::string> expected = {{"0000000002", "B"}, {"0000000003", "C"}};
  EXPECT_EQ(expected, Index());
  EXPECT_EQ("0000000003", GetText(HKEY_CURRENT_USER, SitePath("C"), "SiteId"));

  // Saving a loaded site keeps its id.
  ASSERT_EQ(1, site.SITE_LoadParams("B"));
  ASSERT_EQ(1, site.SITE_SaveParams("B"));
  EXPECT_EQ(2u, site.GetSiteId());
  EXPECT_EQ(expected, Index());
}

TEST_F(cxSiteParamsTest, EveryValueSurvivesSaveAndLoadById) {
  cxSiteParams site;
  ASSERT_EQ(1, site.SetURL("files.example:8080"));
  // The port inside the URL text and the URL port are separate values: after the reload the text
  // still ends in 8080 while the port is 2121.
  ASSERT_EQ(1, site.SetURLPort(2121));
  ASSERT_EQ(1, site.SetUsername("bob"));
  ASSERT_EQ(1, site.SetPassword("s3cr\xC3\xA9t"));
  ASSERT_EQ(1, site.SetDescription("my files"));
  ASSERT_EQ(1, site.SetTessel("X:"));
  // To SITE_SaveParams this switch is one more value to store: the password is written all the
  // same and is expected back below. Keeping a password out of the registry is up to the caller.
  ASSERT_EQ(1, site.SetSaveUserPass(0));
  ASSERT_EQ(1, site.SetProxyAddress("proxy.local"));
  ASSERT_EQ(1, site.SetProxyPort(3128));
  ASSERT_EQ(1, site.SetProxyEnabled(1));
  ASSERT_EQ(1, site.SetLaunchExplorer(0));
  // Takes id 1 first, so the site under test gets 2 and the load by id has to pick the right one
  // of two sites.
  ASSERT_EQ(1, SaveNew("Other", "o.example"));
  ASSERT_EQ(1, site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
  ASSERT_EQ(2u, site.GetSiteId());
  EXPECT_STREQ("SoftWare\\Skybin\\FTP-Sites\\Skybin", site.GetFullSitePath());
  EXPECT_EQ("3128", GetText(HKEY_CURRENT_USER, SitePath("Skybin"), "ProxyPort"));

  // A second object, so that nothing read below can be left over from the setters.
  cxSiteParams loaded;
  ASSERT_EQ(1, loaded.SITE_LoadParams(DWORD{2}));
  EXPECT_STREQ(CXSITE_SKYBIN_NAME, loaded.GetSiteName());
  EXPECT_STREQ(CXSITE_SUBPATH, loaded.GetSiteSubPath());
  EXPECT_EQ(2u, loaded.GetSiteId());
  EXPECT_STREQ("files.example:8080", loaded.GetURL());
  EXPECT_EQ(2121, loaded.GetURLPort());
  EXPECT_STREQ("bob", loaded.GetUsername());
  EXPECT_STREQ("s3cr\xC3\xA9t", loaded.GetPassword());
  EXPECT_STREQ("my files", loaded.GetDescription());
  EXPECT_STREQ("X:", loaded.GetTessel());
  EXPECT_EQ(0, loaded.GetSaveUserPass());
  EXPECT_STREQ("proxy.local", loaded.GetProxyAddress());
  EXPECT_EQ(3128u, loaded.GetProxyPort());
  EXPECT_EQ(1, loaded.GetProxyEnabled());
  EXPECT_EQ(0, loaded.GetLaunchExplorer());
  EXPECT_EQ(0, loaded.SITE_LoadParams(DWORD{7}));
}

TEST_F(cxSiteParamsTest, PasswordsAreStoredInTheObfuscatedForm) {
  cxSiteParams site;
  ASSERT_EQ(1, site.SetPassword(""));
  ASSERT_EQ(1, site.SITE_SaveParams("S"));
  // An empty password is stored as the form byte alone, never as an empty value.
  EXPECT_EQ("\x7f", GetText(HKEY_CURRENT_USER, SitePath("S"), "PassWord"));
  ASSERT_EQ(1, site.SITE_LoadParams("S"));
  EXPECT_STREQ("", site.GetPassword());

  ASSERT_EQ(1, site.SetPassword("secret"));
  ASSERT_EQ(1, site.SITE_SaveParams("S"));
  std::string stored = GetText(HKEY_CURRENT_USER, SitePath("S"), "PassWord");
  // One form byte and one byte for each of the six characters of "secret": 1 + 6 = 7.
  ASSERT_EQ(7u, stored.size());
  EXPECT_EQ('\x7f', stored[0]);
  EXPECT_EQ(std::string::npos, stored.find("secret"));

  // A value written without a form byte is the password itself.
  PutText(HKEY_CURRENT_USER, SitePath("S"), "PassWord", "plain words");
  ASSERT_EQ(1, site.SITE_LoadParams("S"));
  EXPECT_STREQ("plain words", site.GetPassword());
}

TEST_F(cxSiteParamsTest, PasswordsTheStoredFormCannotCarryAreRefused) {
  char lost = 0;
  // Looks for the first byte the stored form cannot carry instead of naming it here. Byte 0 is
  // left out because it would end the text.
  for (int b = 1; b < 256 && !lost; ++b) {
    if (!CXCRYPTO_CanStorePassword(std::string(1, static_cast<char>(b)).c_str())) lost = static_cast<char>(b);
  }
  // Without a byte found, "ab" plus a zero byte would reach the setter as plain "ab" and be
  // accepted, so the test must stop here.
  ASSERT_NE(0, lost);
  cxSiteParams site;
  ASSERT_EQ(1, site.SetPassword("kept"));
  EXPECT_EQ(0, site.SetPassword((std::string("ab") + lost).c_str()));
  EXPECT_EQ(0, site.SetPassword(std::string(CXSITE_PASSWORD_MAX + 1, 'p').c_str()));
  // Both refusals leave the earlier password in the object.
  EXPECT_STREQ("kept", site.GetPassword());
  EXPECT_EQ(1, site.SetPassword(std::string(CXSITE_PASSWORD_MAX, 'p').c_str()));

  // A plain stored password too long for the form loads, and the site cannot be saved over it.
  ASSERT_EQ(1, site.SITE_SaveParams("S"));
  std::string longPlain(200, 'q');
  PutText(HKEY_CURRENT_USER, SitePath("S"), "PassWord", longPlain);
  ASSERT_EQ(1, site.SITE_LoadParams("S"));
  EXPECT_EQ(longPlain, site.GetPassword());
  site.SetDescription("changed");
  // The refusal covers the whole site: neither the password nor the new description reaches the
  // registry, so the check has to come before the first write.
  EXPECT_EQ(0, site.SITE_SaveParams("S"));
  EXPECT_EQ(longPlain, GetText(HKEY_CURRENT_USER, SitePath("S"), "PassWord"));
  // Empty and not "<missing>", because the first save already wrote the description as an empty
  // text.
  EXPECT_EQ("", GetText(HKEY_CURRENT_USER, SitePath("S"), "Description"));
}

// The longest text each setter accepts survives a reload; one more character is refused.
TEST_F(cxSiteParamsTest, TextsAreRefusedBeyondWhatTheirReadersTakeBack) {
  // Each row pairs a setter with its getter and its limit through member pointers, so a new text
  // value needs only one more row.
  const struct {
    int (cxSiteParams::*set)(const char*);
    const char* (cxSiteParams::*get)() const;
    size_t max;
  } cases[] = {
      {&cxSiteParams::SetURL, &cxSiteParams::GetURL, CXSITE_URL_MAX},
      {&cxSiteParams::SetUsername, &cxSiteParams::GetUsername, CXSITE_USERNAME_MAX},
      {&cxSiteParams::SetDescription, &cxSiteParams::GetDescription, CXSITE_DESCRIPTION_MAX},
      {&cxSiteParams::SetTessel, &cxSiteParams::GetTessel, CXSITE_TESSEL_MAX},
      {&cxSiteParams::SetProxyAddress, &cxSiteParams::GetProxyAddress, CXSITE_PROXY_MAX},
  };
  for (const auto& c : cases) {
    cxSiteParams site;
    // The default need not be empty (the user name starts as "anonymous"), so the refused call is
    // compared with what was there before.
    std::string before = (site.*c.get)();
    EXPECT_EQ(0, (site.*c.set)(std::string(c.max + 1, 'x').c_str())) << c.max;
    EXPECT_EQ(before, (site.*c.get)());
    std::string longest(c.max, 'y');
    ASSERT_EQ(1, (site.*c.set)(longest.c_str()));
    ASSERT_EQ(1, site.SITE_SaveParams("Long"));
    // Reading back through a new object is what shows a text cut short by the reader; the object
    // that was set would still hold it whole.
    cxSiteParams loaded;
    ASSERT_EQ(1, loaded.SITE_LoadParams("Long"));
    EXPECT_EQ(longest, (loaded.*c.get)()) << c.max;
  }
}

TEST_F(cxSiteParamsTest, InvalidSiteNamesAreNeitherSavedNorDeleted) {
  ASSERT_EQ(1, SaveNew("Keep", "k.example"));
  cxSiteParams site;
  // The four names are empty, one character too long, holding a backslash, which would split the
  // name into nested registry keys, and holding a control character.
  for (const std::string& name :
       {std::string(), std::string(CXSITE_NAME_MAX + 1, 'n'), std::string("a\\b"), std::string("tab\there")}) {
    EXPECT_EQ(0, site.SITE_SaveParams(name.c_str())) << name;
    EXPECT_EQ(0, site.SITE_Delete(name.c_str())) << name;
  }
  EXPECT_EQ(0, site.SITE_SaveParams(nullptr));
  EXPECT_EQ(0, site.SITE_Delete(nullptr));
  EXPECT_EQ(1u, Index().size());
  EXPECT_EQ(1, site.ENUM_SiteEnumerate());
  // The longest name is accepted and gets id 2, right after Keep's 1, so the refused saves used up
  // no id.
  EXPECT_EQ(2, SaveNew(std::string(CXSITE_NAME_MAX, 'n').c_str(), "n.example"));
}

// SITE_SetValue takes a value's name without regard to case and checks the text before storing it.
// Ports must be plain digits from 1 to 65535, so " 80" and "80a" fail, unlike in
// CXSMGR_ProxyPortFromText, which accepts both. Switches take only 0 or 1. Tessel and SiteId are
// stored values too, yet they are refused here just like an unknown name.
TEST_F(cxSiteParamsTest, UserEntriesAreChecked) {
  const struct {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"URL", "files.example", 1},
      {"url", "files.example:8080", 1},
      {"URL", "", 1},
      {"URL", "a\\b", 0},
      {"URL", "a/b", 0},
      {"URL", "..", 0},
      {"URL", "host..example", 0},
      {"URL", "a\tb", 0},
      {"URL", "host(2)", 0},
      {"URL", "ho*st", 0},
      {"URL", std::string(256, 'h'), 0},
      {"LoginName", "alice", 1},
      {"PassWord", "pw", 1},
      {"Description", std::string(256, 'd'), 0},
      {"ProxyAddress", "proxy", 1},
      {"ProxyPort", "8080", 1},
      {"ProxyPort", "0", 0},
      {"ProxyPort", "65536", 0},
      {"ProxyPort", "80a", 0},
      {"ProxyPort", " 80", 0},
      {"ProxyEnabled", "1", 1},
      {"proxyenabled", "0", 1},
      {"LaunchExplorer", "2", 0},
      {"SaveUserPass", "", 0},
      {"SaveUserPass", "0", 1},
      {"Tessel", "X:", 0},
      {"SiteId", "5", 0},
      {"Bogus", "x", 0},
  };
  for (const auto& c : cases) {
    cxSiteParams site;
    cxSiteParams before = site;
    EXPECT_EQ(c.result, site.SITE_SetValue(c.name, c.text.c_str())) << c.name << " '" << c.text << "'";
    // A refused entry must not be half applied, so values of the object are compared with the copy
    // taken before the call.
    if (!c.result) {
      EXPECT_STREQ(before.GetURL(), site.GetURL());
      EXPECT_EQ(before.GetProxyPort(), site.GetProxyPort());
      EXPECT_EQ(before.GetLaunchExplorer(), site.GetLaunchExplorer());
    }
  }
  // The table checks only the result for accepted entries; these two also check that the value
  // arrives, at the top of the port range and for a switch that starts at 1.
  cxSiteParams site;
  ASSERT_EQ(1, site.SITE_SetValue("ProxyPort", "65535"));
  EXPECT_EQ(65535u, site.GetProxyPort());
  ASSERT_EQ(1, site.SITE_SetValue("LaunchExplorer", "0"));
  EXPECT_EQ(0, site.GetLaunchExplorer());
}

TEST_F(cxSiteParamsTest, MachineWideSitesMoveIntoTheUsersHive) {
  ASSERT_EQ(1, SaveNew("Mine", "mine.example"));
  PutText(HKEY_LOCAL_MACHINE, CXSITE_INDEX_PATH, "0000000001", "Corp");
  PutText(HKEY_LOCAL_MACHINE, SitePath("Corp"), "SiteId", "0000000001");
  PutText(HKEY_LOCAL_MACHINE, SitePath("Corp"), "URL", "corp.example");
  PutText(HKEY_LOCAL_MACHINE, SitePath("Corp"), "LoginName", "carol");
  PutText(HKEY_LOCAL_MACHINE, SitePath("Corp"), "ProxyPort", "8080");
  // Lab has only its own key, with neither an index entry nor a SiteId, so the move must find
  // sites by their keys as well as through the index.
  PutText(HKEY_LOCAL_MACHINE, SitePath("Lab"), "URL", "lab.example");

  cxSiteParams list;
  // Enumerating is what carries out the move. It counts Mine and the two sites just moved, and the
  // machine's index key is gone afterwards.
  ASSERT_EQ(3, list.ENUM_SiteEnumerate());
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, CXSITE_INDEX_PATH));
  // Collected by name, so the test does not depend on the order of the list.
  std::map<std::string, DWORD> ids;
  for (int i = 0; i < list.ENUM_GetSiteCount(); ++i)
    ids[list.ENUM_GetSiteItem(i)->GetSiteName()] = list.ENUM_GetSiteItem(i)->GetSiteId();
  // Valid items run from 0 to count - 1, so with three sites item 3 is one past the end and gives
  // null.
  EXPECT_EQ(nullptr, list.ENUM_GetSiteItem(3));
  // Corp's id 1 already belonged to Mine, so Corp got a fresh one.
  std::map<std::string, DWORD> expectedIds = {{"Corp", 2}, {"Lab", 3}, {"Mine", 1}};
  EXPECT_EQ(expectedIds, ids);
  std::map<std::string, std::string> expectedIndex = {
      {"0000000001", "Mine"}, {"0000000002", "Corp"}, {"0000000003", "Lab"}};
  EXPECT_EQ(expectedIndex, Index());

  cxSiteParams corp;
  ASSERT_EQ(1, corp.SITE_LoadParams("Corp"));
  EXPECT_STREQ("corp.example", corp.GetURL());
  EXPECT_STREQ("carol", corp.GetUsername());
  EXPECT_EQ(8080u, corp.GetProxyPort());
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, SitePath("Corp")));
}

TEST_F(cxSiteParamsTest, UserSitesWithoutIdsGetUnusedIdsInMemory) {
  ASSERT_EQ(1, SaveNew("A", "a.example"));
  ASSERT_EQ(2, SaveNew("B", "b.example"));
  // A user's site key without an id. Ids 1 and 2 are taken, so the list gives it 3, but unlike a
  // site moved from the machine's hive it gets no SiteId written.
  PutText(HKEY_CURRENT_USER, SitePath("Bare"), "URL", "bare.example");
  cxSiteParams list;
  ASSERT_EQ(3, list.ENUM_SiteEnumerate());
  std::set<DWORD> ids;
  for (int i = 0; i < 3; ++i) ids.insert(list.ENUM_GetSiteItem(i)->GetSiteId());
  EXPECT_EQ((std::set<DWORD>{1, 2, 3}), ids);
  EXPECT_EQ("<missing>", GetText(HKEY_CURRENT_USER, SitePath("Bare"), "SiteId"));
}

TEST_F(cxSiteParamsTest, DeleteMatchesTheIndexWithoutRegardToCase) {
  ASSERT_EQ(1, SaveNew("Skybin", "files.example"));
  ASSERT_EQ(2, SaveNew("Other", "o.example"));
  // A machine-wide copy of the same name has to go as well, or a later enumeration would move it
  // into the user's hive and the deleted site would be back.
  PutText(HKEY_LOCAL_MACHINE, SitePath("Skybin"), "URL", "machine.example");
  cxSiteParams site;
  ASSERT_EQ(1, site.SITE_Delete("SKYBIN"));
  EXPECT_EQ(0, site.SITE_Exists("Skybin"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, SitePath("Skybin")));
  std::map<std::string, std::string> expected = {{"0000000002", "Other"}};
  EXPECT_EQ(expected, Index());
  EXPECT_EQ(1, site.SITE_Exists("other"));
}

// Two processes save different new sites at once; every site arrives with an id of its own.
TEST_F(cxSiteParamsTest, ProcessesSavingAtOnceGetDifferentIds) {
  const int kSites = 15;
  const char tags[] = {'P', 'Q'};
  // A gtest failure recorded in a forked child would not reach this process, so each child counts
  // its failed saves and answers with its return value.
  skybin_test::RunInChildren(2, [&](int child) {
    int failures = 0;
    for (int i = 0; i < kSites; ++i) {
      std::string name = std::string(1, tags[child]) + std::to_string(i);
      cxSiteParams site;
      site.SetURL((name + ".example").c_str());
      if (!site.SITE_SaveParams(name.c_str())) ++failures;
    }
    return failures == 0 ? 0 : 1;
  });

  std::map<std::string, std::string> index = Index();
  // The index is keyed by id, so two sites given the same id would leave a single entry and fewer
  // than 2 * 15 = 30 in all.
  EXPECT_EQ(static_cast<size_t>(2 * kSites), index.size());
  std::set<std::string> names;
  for (const auto& [id, name] : index) {
    names.insert(name);
    cxSiteParams site;
    ASSERT_EQ(1, site.SITE_LoadParams(name.c_str())) << name;
    // The id in the site's own key must agree with the index entry that led to it.
    EXPECT_EQ(id, site.GetSiteKeyName()) << name;
    EXPECT_EQ(name + ".example", site.GetURL());
  }
  // Thirty different names under thirty ids: no site is listed twice.
  EXPECT_EQ(static_cast<size_t>(2 * kSites), names.size());
}

}  // namespace
