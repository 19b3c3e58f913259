// Version records read back from ELF files.
#include "platform/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "skybin_test/TempRoot.h"

// Reads a version record back from the module that contains this function, whose address leads to
// the file's path. The calls build on one another: the size query gives the byte count,
// GetFileVersionInfoA fills a buffer of that size, and VerQueryValueA picks values out of it by
// path. A second test checks that files without a record are reported as such.
extern "C" int skybin_version_fixture_anchor();

namespace {

std::string FixturePath() {
  char path[4096];
  EXPECT_GT(GetModuleFileNameA(ModuleFromAddress(reinterpret_cast<const void*>(&skybin_version_fixture_anchor)),
                               path, sizeof path),
            0u);
  return path;
}

TEST(VersionRecord, ReadsFixedBlockStringsAndTranslation) {
  std::string path = FixturePath();
  EXPECT_EQ(path.rfind("Z:\\", 0), 0u) << path;
  // Starts at a nonzero value so that the later check proves the call cleared it.
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_EQ(size, sizeof(PLAT_VERSION_RECORD));
  EXPECT_EQ(handle, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", &value, &length));
  // VS_FIXEDFILEINFO is 13 DWORDs, 52 bytes.
  ASSERT_EQ(length, 52u);
  auto* fixed = static_cast<VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  // Each DWORD packs two version parts, the first in the high half: 2 and 0 here, 3 and 9 in the
  // next, matching the string "2, 0, 3, 9" below.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, (3u << 16) | 9u);
  EXPECT_EQ(fixed->dwProductVersionLS, (3u << 16) | 0u);

  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  // These two words, language and code page, written in hex form the "040904b0" key of the string
  // paths below.
  EXPECT_EQ(static_cast<WORD*>(value)[0], 0x0409);
  EXPECT_EQ(static_cast<WORD*>(value)[1], 0x04b0);
  char language[64];
  VerLanguageNameA(0x0409, language, sizeof language);
  EXPECT_STREQ(language, "English (United States)");

  ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\ProductName", &value, &length));
  EXPECT_STREQ(static_cast<char*>(value), "Skybin");
  // The length includes the terminator: six letters plus one.
  EXPECT_EQ(length, 7u);
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
  EXPECT_STREQ(static_cast<char*>(value), "2, 0, 3, 9");
  // Empty and unknown values are absent.
  EXPECT_FALSE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\SpecialBuild", &value, &length));
  EXPECT_FALSE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\NoSuchName", &value, &length));
}

class VersionFiles : public skybin_test::TempRootTest {};

TEST_F(VersionFiles, FilesWithoutRecordHaveNone) {
  skybin_test::WriteHostFile(HostPath("drive_c/plain.txt"), "not an ELF file");
  // Has the ELF magic but ends inside the 16-byte identification, so a reader must check the
  // length before using the header. The literal is split because E would be taken as a hex digit
  // of \x7f.
  skybin_test::WriteHostFile(HostPath("drive_c/short.so"), std::string("\x7f" "ELF\x02\x01", 6));
  // A missing file gives the same error as a file that has no record.
  for (const char* path : {"C:\\plain.txt", "C:\\short.so", "C:\\missing.so", "Z:\\bin\\sh"}) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA(path, nullptr), 0u) << path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND)) << path;
  }
}

}  // namespace
