// Tests of the application settings: defaults on a fresh system, value forms on reload, length limits.
// Single-threaded; each test has a fresh platform root.
#include "cxSiteMgr/cxAppParams.h"

#include <gtest/gtest.h>

#include <string>

#include "cxTools/cxRegistry.h"
#include "skybin_test/TempRoot.h"

namespace {

// Ends in a backslash, so the tests can append a log file name directly. The text is 24
// characters, or 25 bytes with its terminator.
const char kDefaultDir[] = "c:\\windows\\temp\\sbcache\\";

class cxAppParamsTest : public skybin_test::TempRootTest {
 protected:
  // Writes straight to the registry, bypassing the setters, so a test can store forms that only
  // the loader has to cope with. A failed ASSERT here leaves this helper only; the calling test
  // runs on.
  static void PutText(HKEY root, const char* name, const char* text) {
    cxRegistry key;
    ASSERT_EQ(1, key.RegOpenWrite(root, CXAPP_SETTINGS_PATH));
    ASSERT_EQ(1, key.RegPutStr(name, text));
  }
  // Reads the raw stored text without going through cxAppParams. A key that won't open and a value
  // that can't be read both give "<missing>", which keeps them apart from a value stored as empty
  // text.
  static std::string GetText(const char* name) {
    cxRegistry key;
    char buffer[1100] = "";
    if (!key.RegOpenRead(HKEY_CURRENT_USER, CXAPP_SETTINGS_PATH) || !key.RegGetStr(name, buffer, 1024)) {
      return "<missing>";
    }
    return buffer;
  }
};

TEST_F(cxAppParamsTest, FreshSystemGivesDefaults) {
  char dir[64];
  ASSERT_NE(nullptr, cxCommonParams::GetDefaultDir(dir, sizeof dir));
  EXPECT_STREQ(kDefaultDir, dir);
  // Ten bytes can't hold the 25 needed, and the answer is null instead of a shortened path.
  EXPECT_EQ(nullptr, cxCommonParams::GetDefaultDir(dir, 10));
  EXPECT_EQ(nullptr, cxCommonParams::GetDefaultDir(nullptr, 10));

  cxAppParams app;
  // The 0 means no stored settings were found; the object is still usable and holds the defaults
  // checked below.
  EXPECT_EQ(0, app.APP_LoadParams());
  EXPECT_EQ(1, app.GetTSDLogfileEnabled());
  EXPECT_EQ(0, app.GetVXDLogfileEnabled());
  EXPECT_STREQ(kDefaultDir, app.GetDefCacheDir());
  EXPECT_EQ(std::string(kDefaultDir) + "skybin.log", app.GetTSDLogfileName());
  EXPECT_EQ(std::string(kDefaultDir) + "skybinvxd.log", app.GetVXDLogfileName());
  EXPECT_STREQ("", app.GetTsdMonLoc());
  EXPECT_STREQ(CXAPP_SETTINGS_PATH, app.GetParamsKeyPath());
  EXPECT_EQ("<missing>", GetText("DefCacheDir"));  // loading writes nothing
}

TEST_F(cxAppParamsTest, StoredValuesAreNormalisedOnLoad) {
  // Out-of-range numbers fall back to each switch's own default: "7" gives 1 for TSD but 0 for
  // VXD, and so do "-1" and "2". Text is read up to the first non-digit, so "1x" counts as 1 and
  // "abc" as 0, not as the default. Names lose their outer blanks, and a blank name becomes the
  // default one.
  const struct {
    const char* tsdSwitch;
    const char* vxdSwitch;
    const char* tsdName;
    int tsdEnabled;
    int vxdEnabled;
    std::string expectedName;
  } cases[] = {
      {"7", "7", "   ", 1, 0, std::string(kDefaultDir) + "skybin.log"},
      {"0", "1", "  c:\\logs\\a.log  ", 0, 1, "c:\\logs\\a.log"},
      {"-1", "2", "", 1, 0, std::string(kDefaultDir) + "skybin.log"},
      {"abc", "1x", "d:\\b.log", 0, 1, "d:\\b.log"},
  };
  // Each row overwrites the same three values and loads into a new object, so no earlier row can
  // influence the result.
  for (const auto& c : cases) {
    PutText(HKEY_CURRENT_USER, "DebugLog-TSD", c.tsdSwitch);
    PutText(HKEY_CURRENT_USER, "DebugLog-VXD", c.vxdSwitch);
    PutText(HKEY_CURRENT_USER, "DebugLogName-TSD", c.tsdName);
    cxAppParams app;
    EXPECT_EQ(1, app.APP_LoadParams());
    EXPECT_EQ(c.tsdEnabled, app.GetTSDLogfileEnabled()) << c.tsdSwitch;
    EXPECT_EQ(c.vxdEnabled, app.GetVXDLogfileEnabled()) << c.vxdSwitch;
    EXPECT_EQ(c.expectedName, app.GetTSDLogfileName()) << "'" << c.tsdName << "'";
  }
}

TEST_F(cxAppParamsTest, SaveWritesSixTextValuesThatReloadUnchanged) {
  cxAppParams app;
  ASSERT_EQ(1, app.SetTsdMonLoc("C:\\Program Files\\Skybin\\sbMon.exe"));
  // Both switches are set to the opposite of their defaults (TSD 1, VXD 0), so a reload that fell
  // back to defaults would fail below.
  ASSERT_EQ(1, app.SetTSDLogfileEnabled(0));
  ASSERT_EQ(1, app.SetTSDLogfileName("c:\\logs\\tsd.log"));
  ASSERT_EQ(1, app.SetVXDLogfileEnabled(1));
  ASSERT_EQ(1, app.SetVXDLogfileName("c:\\logs\\vxd.log"));
  ASSERT_EQ(1, app.SetDefCacheDir("c:\\cache\\"));
  ASSERT_EQ(1, app.APP_SaveParams());

  EXPECT_EQ("0", GetText("DebugLog-TSD"));
  EXPECT_EQ("1", GetText("DebugLog-VXD"));
  EXPECT_EQ("c:\\cache\\", GetText("DefCacheDir"));
  // A second object has only the registry to draw on, which proves the values were stored.
  cxAppParams loaded;
  ASSERT_EQ(1, loaded.APP_LoadParams());
  EXPECT_STREQ(app.GetTsdMonLoc(), loaded.GetTsdMonLoc());
  EXPECT_EQ(0, loaded.GetTSDLogfileEnabled());
  EXPECT_STREQ("c:\\logs\\tsd.log", loaded.GetTSDLogfileName());
  EXPECT_EQ(1, loaded.GetVXDLogfileEnabled());
  EXPECT_STREQ("c:\\logs\\vxd.log", loaded.GetVXDLogfileName());
  EXPECT_STREQ("c:\\cache\\", loaded.GetDefCacheDir());
}

// A text the reader cannot take back is refused by its setter; the longest it takes survives a reload.
TEST_F(cxAppParamsTest, SettersRefuseTextsTheReaderCannotTakeBack) {
  // Member pointers let one loop run the same check on four setter and getter pairs. Here max
  // counts characters without the terminator.
  const struct {
    int (cxAppParams::*set)(const char*);
    const char* (cxAppParams::*get)() const;
    size_t max;
  } cases[] = {
      {&cxAppParams::SetTsdMonLoc, &cxAppParams::GetTsdMonLoc, CXAPP_PATH_MAX},
      {&cxAppParams::SetDefCacheDir, &cxAppParams::GetDefCacheDir, CXAPP_PATH_MAX},
      {&cxAppParams::SetTSDLogfileName, &cxAppParams::GetTSDLogfileName, CXAPP_LOGNAME_MAX},
      {&cxAppParams::SetVXDLogfileName, &cxAppParams::GetVXDLogfileName, CXAPP_LOGNAME_MAX},
  };
  for (const auto& c : cases) {
    cxAppParams app;
    // Kept as a string copy, to show that a refused text leaves the old value whole, neither cut
    // nor cleared.
    std::string before = (app.*c.get)();
    EXPECT_EQ(0, (app.*c.set)(std::string(c.max + 1, 'x').c_str())) << c.max;
    EXPECT_EQ(before, (app.*c.get)());
    // The prefix "c:\" takes three characters, so the total is exactly max.
    std::string longest = "c:\\" + std::string(c.max - 3, 'y');
    ASSERT_EQ(1, (app.*c.set)(longest.c_str()));
    ASSERT_EQ(1, app.APP_SaveParams());
    cxAppParams loaded;
    loaded.APP_LoadParams();
    EXPECT_EQ(longest, (loaded.*c.get)()) << c.max;
  }
}

TEST_F(cxAppParamsTest, MachineWideSettingsServeWhenTheUserHasNone) {
  // Only the machine root gets a value, so the user's root has nothing to offer the load.
  PutText(HKEY_LOCAL_MACHINE, "DefCacheDir", "d:\\shared cache\\");
  cxAppParams app;
  EXPECT_EQ(1, app.APP_LoadParams());
  EXPECT_STREQ("d:\\shared cache\\", app.GetDefCacheDir());
  // The default log name stays under the built-in folder; it doesn't follow the loaded cache
  // folder.
  EXPECT_EQ(std::string(kDefaultDir) + "skybin.log", app.GetTSDLogfileName());
}

}  // namespace
