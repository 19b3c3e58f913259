// Tests of the version reader on a probe module with a known record, on files without one, and of the
// tool library's own version entry. Single-threaded.
#include "cxTools/cxVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "cxTools/cxDebugger.h"
#include "cxTools/cxStr.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/version.h"
#include "skybin_test/TempRoot.h"

// Reads version records through cxVersion and compares the resulting numbers and texts with known
// values. ModulePath turns the address of a probe's linked-in function into that module's path,
// which VerGetInfo takes; here 0 means a record was read and 1 means none was. The cases go from a
// full record, to one where only the texts can be used, to files with no record at all. The last
// case logs the library's own version line and reads the log back from the test's drive C:.
extern "C" int cxVersionProbeAnchor();
extern "C" int cxVersionProbeTextsAnchor();

namespace {

// Gives an empty string when the lookup returns length 0, so a caller can tell a failed lookup
// from a path.
std::string ModulePath(const void* address) {
  char path[1024];
  DWORD length = GetModuleFileNameA(ModuleFromAddress(address), path, sizeof path);
  return length ? std::string(path, length) : std::string();
}

class cxVersionTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    platform::DriveCDir();
  }
};

TEST_F(cxVersionTest, ReadsTheProbeRecord) {
  std::string probe = ModulePath(reinterpret_cast<const void*>(&cxVersionProbeAnchor));
  ASSERT_FALSE(probe.empty());
  cxVersion version;
  EXPECT_EQ(0, version.VerGetInfo(probe.c_str()));
  EXPECT_EQ(probe, version.m_szFileName);
  EXPECT_EQ(2, version.m_wFileMajor);
  EXPECT_EQ(0, version.m_wFileMinor);
  EXPECT_EQ(3, version.m_wFileBuildHigh);
  EXPECT_EQ(9, version.m_wFileBuildLow);
  EXPECT_EQ(2, version.m_wProductMajor);
  EXPECT_EQ(0, version.m_wProductMinor);
  EXPECT_EQ(3, version.m_wProductBuildHigh);
  EXPECT_EQ(0, version.m_wProductBuildLow);
  // The display minor is 3 although m_wFileMinor is 0, so the two can't stand in for each other.
  EXPECT_EQ(2u, version.VerGetDisplayMajor());
  EXPECT_EQ(3u, version.VerGetDisplayMinor());
  EXPECT_EQ(9u, version.VerGetBuild());
  EXPECT_EQ(VS_FFI_FILEFLAGSMASK, version.VerGetFilFlagsMask());
  EXPECT_EQ(0u, version.VerGetFilFlags());
  EXPECT_EQ(VOS__WINDOWS32, version.VerGetFilOS());
  EXPECT_EQ(VFT_DLL, version.VerGetFilType());
  EXPECT_EQ(0u, version.VerGetFilSubType());
  EXPECT_STREQ("Skybin", version.m_szProductName);
  EXPECT_STREQ("Skybin, Inc.", version.m_szCompanyName);
  EXPECT_STREQ("Version record probe", version.m_szFileDescription);
  EXPECT_STREQ("2, 0, 3, 9", version.m_szFileVersion);
  EXPECT_STREQ("2, 0, 3, 0", version.m_szProductVersion);
  EXPECT_STREQ("cxVersionProbe", version.m_szInternalName);
  EXPECT_STREQ("libcxVersionProbe.so", version.m_szOriginalFilename);
  EXPECT_STREQ("", version.m_szPrivateBuild);
  EXPECT_STREQ("English (United States)", version.m_szLanguage);

  // A later read without a path rereads the same file; the constructor's path is used the same way.
  EXPECT_EQ(0, version.VerGetInfo());
  EXPECT_EQ(9, version.m_wFileBuildLow);
  cxVersion byConstructor(probe.c_str());
  EXPECT_EQ(0, byConstructor.VerGetInfo(nullptr));
  EXPECT_EQ(3u, byConstructor.VerGetDisplayMinor());
}

TEST_F(cxVersionTest, WithoutAFixedBlockTheVersionTextsAreRead) {
  std::string probe = ModulePath(reinterpret_cast<const void*>(&cxVersionProbeTextsAnchor));
  cxVersion version;
  EXPECT_EQ(0, version.VerGetInfo(probe.c_str()));
  // The file text " 1, 2 ,3,4 " gives 1 to 4 in spite of its uneven blanks, and "5, 6, 7, 8" gives
  // the product numbers. Eight different values make a swapped field show.
  const WORD expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const WORD read[8] = {version.m_wFileMajor,        version.m_wFileMinor,      version.m_wFileBuildHigh,
                        version.m_wFileBuildLow,     version.m_wProductMajor,   version.m_wProductMinor,
                        version.m_wProductBuildHigh, version.m_wProductBuildLow};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], read[i]) << i;
  // The texts carry no file type, so it stays 0.
  EXPECT_EQ(0u, version.VerGetFilType());
  EXPECT_STREQ("Texts only", version.m_szFileDescription);
}

TEST_F(cxVersionTest, FileWithoutRecordLeavesEverythingEmpty) {
  std::string probe = ModulePath(reinterpret_cast<const void*>(&cxVersionProbeAnchor));
  skybin_test::WriteHostFile(HostPath("drive_c/plain.txt"), "no record here");
  cxVersion version;
  // A good read comes first, so the loop shows that a failed read clears what the object held
  // before.
  ASSERT_EQ(0, version.VerGetInfo(probe.c_str()));
  for (const char* path : {"C:\\plain.txt", "C:\\missing.dll"}) {
    EXPECT_EQ(1, version.VerGetInfo(path)) << path;
    EXPECT_STREQ(path, version.m_szFileName);
    EXPECT_STREQ("", version.m_szProductName);
    EXPECT_STREQ("", version.m_szLanguage);
    EXPECT_STREQ("", version.m_szFileVersion);
    EXPECT_EQ(0, version.m_wFileMajor);
    EXPECT_EQ(0, version.m_wFileBuildLow);
    EXPECT_EQ(0u, version.VerGetFilType());
  }
  // No path was ever given to this object, so null has no earlier file to fall back on.
  cxVersion unnamed;
  EXPECT_EQ(1, unnamed.VerGetInfo(nullptr));
}

TEST_F(cxVersionTest, DumpVersionWritesTheLibraryLine) {
  CXAPI_CreatePath("C:\\logs");
  cxDebugger log;
  log.SetLogName("C:\\logs\\skybin.log");
  log.DebuggerOn(1);
  CXTOOLS_DUMPVERSION(&log);
  // A null log must be accepted; the check below compares the whole file, so an extra line would
  // fail it.
  CXTOOLS_DUMPVERSION(nullptr);
  std::string expected = "LOG: Skybin - Ver. " + std::to_string(SBTOOLS_DISPLAY_MAJOR) + "." +
                         std::to_string(SBTOOLS_DISPLAY_MINOR) + " (Build " + std::to_string(SBTOOLS_BUILD) + ")\n";
  EXPECT_EQ(expected, skybin_test::ReadHostFile(HostPath("drive_c/logs/skybin.log")));
}

}  // namespace
