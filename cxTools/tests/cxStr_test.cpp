// Tests of the string edits and the file helpers on DOS paths.
// Single-threaded; file tests use a fresh platform root each.
#include "cxTools/cxStr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/root.h"
#include "skybin_test/TempRoot.h"

namespace {

// Tests text edits, size formatting and file helpers. The edits share one shape, taking a buffer
// and returning it, so a single table can drive them, with small adapters supplying the extra
// character some of them need. The file tests call the helpers with DOS paths and check the
// outcome through host paths beneath a temporary root.
typedef char* (*Edit)(char*);

struct EditCase {
  Edit edit;
  const char* name;
  const char* input;
  const char* expected;
};

char* StripA(char* text) { return CXSTR_StripChar(text, 'a'); }
// A9 is the second byte of é in UTF-8. Stripping it must leave that character whole instead of
// tearing it apart.
char* StripContinuation(char* text) { return CXSTR_StripChar(text, '\xA9'); }
char* AddSlash(char* text) { return CXSTR_DirSlashAdd(text, '\\'); }
char* RemoveSlash(char* text) { return CXSTR_DirSlashRemove(text, '\\'); }
// CXSTR_DirSlashRemove works with whatever character it is given, so it can also take a line feed
// off the end.
char* RemoveLf(char* text) { return CXSTR_DirSlashRemove(text, '\n'); }

TEST(cxStrTest, EditsInPlace) {
  // Trimming and squishing act on spaces only, so tabs stay. Squishing shortens a run at either
  // end to one space without removing it. CXSTR_DirSlashRemove takes off a single character even
  // when two stand there, and CXSTR_DirSlashAdd turns empty text into a lone slash.
  const EditCase cases[] = {
      {CXSTR_Trim, "Trim", "  a b  ", "a b"},
      {CXSTR_Trim, "Trim", "\ta\t", "\ta\t"},
      {CXSTR_Trim, "Trim", "   ", ""},
      {CXSTR_TrimLeft, "TrimLeft", "  \xC3\xA9 x ", "\xC3\xA9 x "},
      {CXSTR_TrimRight, "TrimRight", " x  ", " x"},
      {CXSTR_Squish, "Squish", "a    b", "a b"},
      {CXSTR_Squish, "Squish", "  a \t\t b  ", " a \t\t b "},
      {StripA, "StripChar", "banana", "bnn"},
      {StripContinuation, "StripChar", "x\xC3\xA9y", "x\xC3\xA9y"},
      {CXSTR_StripCRLF, "StripCRLF", "a\r\nb\nc\r", "abc"},
      {CXSTR_StripVersion, "StripVersion", "file.txt;2;3", "file.txt"},
      {CXSTR_StripVersion, "StripVersion", "file.txt", "file.txt"},
      {AddSlash, "DirSlashAdd", "", "\\"},
      {AddSlash, "DirSlashAdd", "C:\\a", "C:\\a\\"},
      {AddSlash, "DirSlashAdd", "C:\\a\\", "C:\\a\\"},
      {RemoveSlash, "DirSlashRemove", "C:\\a\\\\", "C:\\a\\"},
      {RemoveSlash, "DirSlashRemove", "C:\\a", "C:\\a"},
      {RemoveLf, "DirSlashRemove", "line\n", "line"},
  };
  for (const EditCase& c : cases) {
    // The edits write into their argument, so each literal is copied to a writable buffer first,
    // with room for the one character CXSTR_DirSlashAdd may append.
    char buffer[64];
    std::strcpy(buffer, c.input);
    // The edit must hand back the very pointer it was given, which lets callers nest the calls.
    EXPECT_EQ(buffer, c.edit(buffer)) << c.name;
    EXPECT_STREQ(c.expected, buffer) << c.name << " of \"" << c.input << "\"";
  }
  EXPECT_EQ(nullptr, CXSTR_Trim(nullptr));
  EXPECT_EQ(nullptr, CXSTR_Squish(nullptr));
}

TEST(cxStrTest, FormatsSizes) {
  // Kilobytes are the whole quotient plus one: 1023 gives 0 + 1, 1024 gives 1 + 1, and 1234567
  // gives 1205 + 1. At most two commas are set, so the largest size starts with the four-digit
  // group 4294.
  struct {
    DWORD size;
    const char* bytes;
    const char* kilobytes;
  } const cases[] = {
      {0u, "0", "1K"},
      {1023u, "1,023", "1K"},
      {1024u, "1,024", "2K"},
      {1234567u, "1,234,567", "1,206K"},
      {1000000u, "1,000,000", "977K"},
      {4294967295u, "4294,967,295", "4,194,304K"},
  };
  for (const auto& c : cases) {
    char out[16] = "junk";
    EXPECT_STREQ(c.bytes, CXSTR_FormatSize(c.size, out, 0)) << c.size;
    EXPECT_STREQ(c.kilobytes, CXSTR_FormatSize(c.size, out, 1)) << c.size;
  }
  char out[16];
  // The text form reads the leading number and ignores what follows it.
  EXPECT_STREQ("12,345", CXSTR_FormatSize("12345 bytes", out, 0));
  // The cast selects the text form, as a bare null would not name it clearly. Null text counts as
  // 0, whereas a null output buffer gives null back.
  EXPECT_STREQ("0", CXSTR_FormatSize(static_cast<const char*>(nullptr), out, 0));
  EXPECT_EQ(nullptr, CXSTR_FormatSize(5u, nullptr, 0));
}

// Plain integer literals, 0 included, must pick the number form rather than be ambiguous with the text one.
TEST(cxStrTest, FormatsSizesGivenAsPlainLiterals) {
  char out[16];
  EXPECT_STREQ("0", CXSTR_FormatSize(0, out, 0));
  EXPECT_STREQ("1K", CXSTR_FormatSize(0, out, 1));
  EXPECT_STREQ("1,234,567", CXSTR_FormatSize(1234567, out, 0));
  EXPECT_STREQ("1,206K", CXSTR_FormatSize(1234567, out, 1));
  EXPECT_STREQ("1,023", CXSTR_FormatSize(1023, out, 0));
  // This literal does not fit an int, so it has a wider signed type; with the ull and L suffixes
  // below, the overloads are tried with several integer types.
  EXPECT_STREQ("4294,967,295", CXSTR_FormatSize(4294967295, out, 0));
  EXPECT_STREQ("4294,967,295", CXSTR_FormatSize(4294967295ull, out, 0));
  EXPECT_STREQ("2K", CXSTR_FormatSize(1024L, out, 1));
}

class cxApiTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    platform::DriveCDir();
  }
};

TEST_F(cxApiTest, CreatePathMakesEveryFolder) {
  EXPECT_EQ(1, CXAPI_CreatePath("C:\\a\\b\\c"));
  EXPECT_TRUE(skybin_test::HostFileExists(HostPath("drive_c/a/b/c")));
  // A trailing slash must not upset the result, and a path that already exists counts as success,
  // so callers need not check first.
  EXPECT_EQ(1, CXAPI_CreatePath("C:\\a\\d\\"));
  EXPECT_TRUE(skybin_test::HostFileExists(HostPath("drive_c/a/d")));
  EXPECT_EQ(1, CXAPI_CreatePath("C:\\a\\b\\c"));
}

TEST_F(cxApiTest, FileExistsReportsSizeAndSharing) {
  // Starts at 99 so that the 0 expected afterwards shows the helper sets the size on failure too.
  DWORD size = 99;
  EXPECT_EQ(0, CXAPI_FileExists("C:\\missing.txt", &size));
  EXPECT_EQ(0u, size);

  skybin_test::WriteHostFile(HostPath("drive_c/five.txt"), "12345");
  EXPECT_EQ(1, CXAPI_FileExists("C:\\five.txt", &size));
  EXPECT_EQ(5u, size);

  // This handle shares reading only. While it is held the helper reports 0 and size 0 although the
  // file is there, so 0 does not prove that a file is missing.
  HANDLE held = CreateFileA("C:\\five.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  EXPECT_EQ(0, CXAPI_FileExists("C:\\five.txt", &size));
  EXPECT_EQ(0u, size);
  CloseHandle(held);
  EXPECT_EQ(1, CXAPI_FileExists("C:\\five.txt", &size));
}

TEST_F(cxApiTest, UnlinkFilesRemovesTheFileAndItsListing) {
  CXAPI_CreatePath("C:\\cache.d");
  // The listing is the same name with its last extension replaced by .tsd, or with .tsd added when
  // there is none, as for plain. The folder name cache.d has a dot too, which must not be taken
  // for the extension of plain.
  for (const char* name : {"root.docs.Plan.doc", "root.docs.Plan.tsd", "root.docs.Other.tsd", "plain", "plain.tsd"})
    skybin_test::WriteHostFile(HostPath(std::string("drive_c/cache.d/") + name), "x");
  CXAPI_UnlinkFiles("C:\\cache.d\\root.docs.Plan.doc");
  EXPECT_FALSE(skybin_test::HostFileExists(HostPath("drive_c/cache.d/root.docs.Plan.doc")));
  EXPECT_FALSE(skybin_test::HostFileExists(HostPath("drive_c/cache.d/root.docs.Plan.tsd")));
  EXPECT_TRUE(skybin_test::HostFileExists(HostPath("drive_c/cache.d/root.docs.Other.tsd")));
  CXAPI_UnlinkFiles("C:\\cache.d\\plain");
  EXPECT_FALSE(skybin_test::HostFileExists(HostPath("drive_c/cache.d/plain")));
  EXPECT_FALSE(skybin_test::HostFileExists(HostPath("drive_c/cache.d/plain.tsd")));
  CXAPI_UnlinkFiles("C:\\cache.d\\missing.doc");  // errors are ignored
}

}  // namespace
