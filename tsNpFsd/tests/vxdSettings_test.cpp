// Tests of the driver's settings reader (defaults, install folder, value rules) and its fixed-capacity text.
// Threading: single-threaded; each test has a fresh platform root and registry.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "skybin_test/TempRoot.h"
#include "tsNpFsd.h"

namespace {

// Writes registry values through small helpers, loads them with a new vxdAppParams and checks what
// the getters give. APP_LoadParams returns 1 when the settings key exists under the current user
// and 0 when it does not; values that break a rule fall back to their defaults without changing
// that result. The install folder comes from a separate key and shapes the defaults alone. The
// last test covers vxdString by itself.
class SettingsTest : public skybin_test::TempRootTest {
 protected:
  // Returns void because the ASSERT macros need it; a failed one leaves this helper but not the
  // calling test.
  static void SetText(HKEY root, const char* key, const char* name, const std::string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr), ERROR_SUCCESS);
    // The stored size counts the terminating zero, as REG_SZ data should.
    ASSERT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  static void SetSetting(const char* name, const std::string& value) {
    SetText(HKEY_CURRENT_USER, VXD_SETTINGS_KEY, name, value);
  }
  // The empty value name addresses the key's default value.
  static void SetInstallPath(const std::string& path) { SetText(HKEY_CLASSES_ROOT, VXD_SHELLEXT_SERVER_KEY, "", path); }
};

TEST_F(SettingsTest, DefaultsWithoutAnyKey) {
  vxdAppParams params;
  EXPECT_EQ(params.APP_LoadParams(), 0);
  EXPECT_EQ(params.GetDefCacheDir(), "c:\\windows\\temp\\sbcache\\") << "the user-mode default cache root";
  EXPECT_EQ(params.GetDebugLogNameTSD(), "\\skybin.log");
  EXPECT_EQ(params.GetDebugLogNameVXD(), "\\skybinvxd.log");
  EXPECT_EQ(params.GetDebugLogTSD(), 1);
  EXPECT_EQ(params.GetDebugLogVXD(), 0);
  EXPECT_EQ(vxdAppParams::APP_GetInstallFolder(), "");
}

// The folder is the server path up to its last backslash. The cache root is put in lower case, the
// log names keep their spelling, and the result is still 0 because the settings key itself is
// absent.
TEST_F(SettingsTest, DefaultsFromTheInstallFolder) {
  SetInstallPath("C:\\Program Files\\Skybin\\sbnp32.dll");
  vxdAppParams params;
  EXPECT_EQ(params.APP_LoadParams(), 0);
  EXPECT_EQ(vxdAppParams::APP_GetInstallFolder(), "C:\\Program Files\\Skybin");
  EXPECT_EQ(params.GetDefCacheDir(), "c:\\program files\\skybin\\sbcache\\");
  EXPECT_EQ(params.GetDebugLogNameTSD(), "C:\\Program Files\\Skybin\\skybin.log");
  EXPECT_EQ(params.GetDebugLogNameVXD(), "C:\\Program Files\\Skybin\\skybinvxd.log");
}

TEST_F(SettingsTest, ValuesAndTheirRules) {
  struct Case {
    const char* m_pszName;
    const char* m_pszValue;
    const char* m_pszCacheDir;  // expected cache root (null: not checked)
    int m_nLogTSD;              // expected, -1: not checked
    int m_nLogVXD;
    const char* m_pszLogVXD;    // expected driver log name (null: not checked)
  } cases[] = {
      {"DefCacheDir", "C:\\Cache", "c:\\cache\\", -1, -1, nullptr},
      {"DefCacheDir", "D:\\X\\", "d:\\x\\", -1, -1, nullptr},
      {"DefCacheDir", "", "c:\\windows\\temp\\sbcache\\", -1, -1, nullptr},
      {"DebugLog-VXD", "1", nullptr, 1, 1, nullptr},
      {"DebugLog-VXD", "5", nullptr, 1, 0, nullptr},
      {"DebugLog-VXD", "abc", nullptr, 1, 0, nullptr},
      {"DebugLog-TSD", "0", nullptr, 0, 0, nullptr},
      {"DebugLog-TSD", "7", nullptr, 1, 0, nullptr},
      {"DebugLogName-VXD", "  d:\\logs\\vxd.log \t", nullptr, -1, -1, "d:\\logs\\vxd.log"},
      {"DebugLogName-VXD", "   ", nullptr, -1, -1, "\\skybinvxd.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m_pszName) + "=" + c.m_pszValue);
    // Values stay in the registry from row to row. The row with DebugLog-TSD set to '0' therefore
    // runs with DebugLog-VXD still 'abc' and expects 0 for it.
    SetSetting(c.m_pszName, c.m_pszValue);
    vxdAppParams params;
    EXPECT_EQ(params.APP_LoadParams(), 1);
    if (c.m_pszCacheDir) {
      EXPECT_EQ(params.GetDefCacheDir(), c.m_pszCacheDir);
    }
    if (c.m_nLogTSD >= 0) {
      // Numbers other than 0 and 1 give the default, which differs between the logs: '7' leaves
      // this one at 1, while '5' leaves the driver's at 0.
      EXPECT_EQ(params.GetDebugLogTSD(), c.m_nLogTSD);
    }
    if (c.m_nLogVXD >= 0) {
      EXPECT_EQ(params.GetDebugLogVXD(), c.m_nLogVXD);
    }
    if (c.m_pszLogVXD) {
      EXPECT_EQ(params.GetDebugLogNameVXD(), c.m_pszLogVXD);
    }
  }
}

// The stored DWORD is 1 but the setting must be text, so the driver log keeps its default of 0.
TEST_F(SettingsTest, NumberValueOfAnotherTypeKeepsItsDefaultAndStays) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, VXD_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "DebugLog-VXD", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  vxdAppParams params;
  EXPECT_EQ(params.APP_LoadParams(), 1);
  EXPECT_EQ(params.GetDebugLogVXD(), 0);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "DebugLog-VXD", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS)
      << "the driver never writes the registry";
  RegCloseKey(key);
}

TEST_F(SettingsTest, KeyUnderLocalMachineOnlyIsNotRead) {
  SetText(HKEY_LOCAL_MACHINE, VXD_SETTINGS_KEY, "DefCacheDir", "e:\\elsewhere");
  vxdAppParams params;
  EXPECT_EQ(params.APP_LoadParams(), 0);
  EXPECT_EQ(params.GetDefCacheDir(), "c:\\windows\\temp\\sbcache\\");
}

TEST_F(SettingsTest, OverlongCacheRootKeepsTheDefault) {
  // The path has 603 characters. The load still returns 1, since the key exists, but the value is
  // dropped as a whole.
  SetSetting("DefCacheDir", "c:\\" + std::string(600, 'x'));
  vxdAppParams params;
  EXPECT_EQ(params.APP_LoadParams(), 1);
  EXPECT_EQ(params.GetDefCacheDir(), "c:\\windows\\temp\\sbcache\\") << "never a cut folder name";
}

TEST(vxdStringTest, CapacityRules) {
  // The capacity counts the terminating zero, so 8 leaves room for 7 characters.
  vxdString text(8);
  EXPECT_EQ(text.GetCapacity(), 8u);
  EXPECT_EQ(text.GetLength(), 0u);
  EXPECT_STREQ(text = "abcdefghijk", "abcdefg") << "assignment keeps capacity - 1 characters";
  EXPECT_EQ(text.GetLength(), 7u);
  // Assign refuses what does not fit and leaves the text empty, unlike the assignment above, which
  // cuts it.
  EXPECT_FALSE(text.Assign("abcdefgh"));
  EXPECT_EQ(text.GetLength(), 0u);
  EXPECT_TRUE(text.Assign("abcdefg"));
  EXPECT_STREQ(text.GetData(), "abcdefg");
  text.Clear();
  EXPECT_EQ(text.GetLength(), 0u);
  // Four characters of two bytes each need 8 bytes. Seven would fit, but that would split the
  // fourth, so three characters with 6 bytes remain.
  EXPECT_STREQ(text = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9") << "cut at a character";
}

}  // namespace
