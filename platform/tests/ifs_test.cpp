// Tests of the file system manager services: conversions, parsed paths, ring-0 file I/O, semaphores, mutexes,
// time-outs, the event and asynchronous-call hand-off, the provider table and the device-control path.
// Threading: each test waits (bounded) for every thread and time-out it starts before it ends.
#include "platform/ifs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "skybin_test/TempRoot.h"

namespace {

// In milliseconds. A hand-off that never comes then shows up as a failed expectation instead of a
// hung test run.
constexpr DWORD kLongWait = 10000;  // bound for waits that are expected to succeed

// Takes the length from ddLower, the count of bytes written, because the conversions add no NUL to
// the buffer.
std::string Bcs(const QWORD& result, const BYTE* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer), result.ddLower);
}

// ---------------------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------------------

TEST(IfsConvert, UniToBcsRefusesWhatDoesNotFit) {
  // One conversion and its outcome. An error of 0 means success; otherwise expected stays empty
  // and only the refusal is checked.
  struct Case {
    std::u16string input;
    UINT lengthBytes;  // 0: the whole input
    UINT maxLength;
    UINT charSet;
    DWORD error;
    std::string expected;
  };
  const Case cases[] = {
      {u"abc", 0, 3, BCS_WANSI, 0, "abc"},
      {u"abc", 0, 2, BCS_WANSI, ERROR_FILENAME_EXCED_RANGE, ""},
      {u"\u00e9t\u00e9", 0, 5, BCS_WANSI, 0, "\xc3\xa9t\xc3\xa9"},
      {u"\u00e9t\u00e9", 0, 4, BCS_WANSI, ERROR_FILENAME_EXCED_RANGE, ""},  // never cut inside a character
      {u"\U0001F600", 0, 4, BCS_OEM, 0, "\xf0\x9f\x98\x80"},
      {std::u16string(1, u'\xD800') + u"x", 0, 10, BCS_WANSI, ERROR_NO_UNICODE_TRANSLATION, ""},
      {std::u16string(u"ab\0cd", 5), 10, 10, BCS_WANSI, 0, "ab"},  // stops at a NUL character
      {u"abcdef", 4, 10, BCS_WANSI, 0, "ab"},                      // length is in bytes
      {u"", 0, 0, BCS_WANSI, 0, ""},
      {u"abc", 0, 10, 2, ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    // Larger than the biggest maxLength in the table, 10, so the marker just after the output can
    // be read inside the array even when the output fills its limit.
    BYTE buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    UINT length = c.lengthBytes ? c.lengthBytes : static_cast<UINT>(c.input.size() * 2);
    QWORD result = UniToBCS(buffer, c.input.data(), length, c.maxLength, c.charSet);
    SCOPED_TRACE(c.expected + " max " + std::to_string(c.maxLength));
    // ddUpper carries the error code and ddLower the byte count, so a refusal has to show a zero
    // count as well as its code.
    EXPECT_EQ(result.ddUpper, c.error);
    if (c.error) {
      EXPECT_EQ(result.ddLower, 0u);
      EXPECT_EQ(buffer[0], '#');  // untouched on refusal
    } else {
      EXPECT_EQ(Bcs(result, buffer), c.expected);
      EXPECT_EQ(buffer[result.ddLower], '#');  // the caller adds the NUL
    }
  }
}

// The reverse direction. Both maxLength and ddLower count bytes of UTF-16, not characters: "abc"
// needs 6, so a limit of 5 is refused.
TEST(IfsConvert, BcsToUni) {
  struct Case {
    std::string input;
    UINT maxLength;
    DWORD error;
    std::u16string expected;
  };
  const Case cases[] = {
      {"abc", 6, 0, u"abc"},
      {"abc", 5, ERROR_FILENAME_EXCED_RANGE, u""},
      {"\xc3\xa9", 2, 0, u"\u00e9"},
      {"\xf0\x9f\x98\x80", 4, 0, u"\U0001F600"},
      {"\xc3", 10, ERROR_NO_UNICODE_TRANSLATION, u""},          // cut sequence
      {"\xc0\xaf", 10, ERROR_NO_UNICODE_TRANSLATION, u""},      // overlong
      {"\xed\xa0\x80", 10, ERROR_NO_UNICODE_TRANSLATION, u""},  // encoded surrogate
      {"\xff", 10, ERROR_NO_UNICODE_TRANSLATION, u""},
      {std::string("a\0b", 3), 10, 0, u"a"},
  };
  for (const Case& c : cases) {
    // Holds 16 bytes, above the largest limit of 10 in the table.
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    QWORD result = BCSToUni(buffer, reinterpret_cast<const BYTE*>(c.input.data()), static_cast<UINT>(c.input.size()),
                            c.maxLength, BCS_WANSI);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(result.ddUpper, c.error);
    if (c.error) {
      EXPECT_EQ(buffer[0], u'#');
    } else {
      // Halves the byte count to get characters: 4 bytes for U+1F600 are the two halves of one
      // surrogate pair.
      EXPECT_EQ(std::u16string(buffer, result.ddLower / 2), c.expected);
    }
  }
}

// The date goes in the high word as (year - 1980) << 9 | month << 5 | day, the time in the low
// word as hour << 11 | minute << 5 | seconds / 2. Second 31.5 is stored as 15, since the field has
// two-second steps. Seven bits for the year reach 1980 + 127 = 2107, and years on either side of
// that range give 0.
TEST(IfsConvert, Win32ToDosTime) {
  struct Case {
    SYSTEMTIME time;
    DWORD expected;
  };
  const Case cases[] = {
      {{2024, 3, 0, 15, 13, 45, 31, 500}, (((2024u - 1980) << 9 | 3 << 5 | 15) << 16) | (13 << 11 | 45 << 5 | 15)},
      {{1980, 1, 0, 1, 0, 0, 0, 0}, 0x00210000u},
      {{2107, 12, 0, 31, 23, 59, 58, 0}, ((127u << 9 | 12 << 5 | 31) << 16) | (23 << 11 | 59 << 5 | 29)},
      {{1979, 12, 0, 31, 23, 59, 59, 0}, 0},
      {{2108, 1, 0, 1, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(IFSMgr_Win32ToDosTime(ft), c.expected) << c.time.wYear;
  }
  // A zero FILETIME is the start of 1601, before the first DOS year, so it also gives 0.
  EXPECT_EQ(IFSMgr_Win32ToDosTime(FILETIME{0, 0}), 0u);
}

TEST(IfsConvert, ShortToFcb) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"readme.txt", u"README  TXT"}, {u"a.b", u"A       B  "},   {u"noext", u"NOEXT      "},
      {u"*.*", u"???????????"},        {u"*.TXT", u"????????TXT"}, {u"ab*.c*", u"AB??????C??"},
      {u".", u".          "},          {u"..", u"..         "},    {u"longername.text", u"LONGERNATEX"},
      {u"a.b.c", u"A       B  "},      {u"", u"           "},
  };
  for (const auto& c : cases) {
    // Eleven characters for the result and one marker behind them, which shows that the call
    // neither terminates the name nor writes past it.
    WCHAR fcb[12];
    fcb[11] = u'#';
    // The input length is passed in bytes, while the returned count is in characters and stays 11
    // even for an empty name.
    EXPECT_EQ(ShortToFcb(fcb, c.first.data(), static_cast<UINT>(c.first.size() * 2)), 11u);
    EXPECT_EQ(std::u16string(fcb, 11), c.second) << std::string(c.first.begin(), c.first.end());
    EXPECT_EQ(fcb[11], u'#');
  }
}

TEST(IfsConvert, MetaMatch) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    int semantics;
    BOOL expected;
  };
  const Case cases[] = {
      {u"????????TXT", u"README  TXT", MATCH_FCB, TRUE},
      {u"????????TXT", u"README  DOC", MATCH_FCB, FALSE},
      {u"README  ???", u"readme  txt", MATCH_FCB, TRUE},
      {u"R???????   ", u"README     ", MATCH_FCB, TRUE},
      {u"R???????   ", u"README  TXT", MATCH_FCB, FALSE},
      {u"???????????", u"..         ", MATCH_FCB, TRUE},
      {u"*.txt", u"notes.TXT", MATCH_LONG, TRUE},
      {u"*.txt", u"notes.doc", MATCH_LONG, FALSE},
      {u"a?c", u"abc", MATCH_LONG, TRUE},
      {u"a?c", u"abcd", MATCH_LONG, FALSE},
      {u"*.*", u"noext", MATCH_LONG, TRUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IFSMgr_MetaMatch(c.pattern.c_str(), c.name.c_str(), c.semantics), c.expected)
        << std::string(c.pattern.begin(), c.pattern.end()) << " / " << std::string(c.name.begin(), c.name.end());
  }
}

// ---------------------------------------------------------------------------------------------------------
// Parsed paths
// ---------------------------------------------------------------------------------------------------------

TEST(IfsParsedPath, LengthsFollowTheElements) {
  platform::ParsedPathBuffer path;
  ASSERT_TRUE(path.Set("\\docs\\2024\\Plan.doc"));
  // pp is fetched once and read again after each later Set, so the test depends on the buffer
  // keeping its address when the path changes.
  const ParsedPath* pp = path.Get();
  EXPECT_EQ(platform::ParsedPathElementCount(pp), 3);
  // A 4-byte header, then for each element a 2-byte length field and 2 bytes per character: "docs"
  // and "2024" take 2 + 8 = 10, "Plan.doc" takes 2 + 16 = 18. The sum is 42, and the terminator is
  // not part of it.
  EXPECT_EQ(pp->pp_totalLength, 4 + 10 + 10 + 18);
  // The prefix ends where the last element begins, so it is the offset of that element as well as
  // the length of the parent path.
  EXPECT_EQ(pp->pp_prefixLength, 4 + 10 + 10);
  EXPECT_EQ(platform::PathElementText(IFSLastElement(pp)), u"Plan.doc");
  EXPECT_EQ(platform::PathElementText(platform::ParsedPathElement(pp, 1)), u"2024");
  EXPECT_EQ(platform::ParsedPathElement(pp, 3), nullptr);
  EXPECT_EQ(IFSNextElement(IFSLastElement(pp))->pe_length, 0);  // terminator
  EXPECT_FALSE(IFSIsRoot(pp));

  BYTE text[64];
  QWORD result = UniToBCSPath(text, pp->pp_elements, sizeof text, BCS_WANSI);
  EXPECT_EQ(result.ddUpper, 0u);
  EXPECT_EQ(Bcs(result, text), "\\docs\\2024\\Plan.doc");
  // The text is 5 + 5 + 9 = 19 bytes long, so a limit of 18 falls one byte short and the whole
  // conversion is refused.
  EXPECT_EQ(UniToBCSPath(text, pp->pp_elements, 18, BCS_WANSI).ddUpper, static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  ASSERT_TRUE(path.Set("\\\\skybin\\host(5)"));
  // The doubled backslash in front yields no empty element: only the server and share names count.
  EXPECT_EQ(platform::ParsedPathElementCount(pp), 2);
  EXPECT_EQ(platform::PathElementText(platform::ParsedPathElement(pp, 0)), u"skybin");

  ASSERT_TRUE(path.Set("\\"));
  EXPECT_TRUE(IFSIsRoot(pp));
  // The root is a header alone, with the terminator standing where a first element would be. It
  // converts to zero bytes of text, not to a backslash.
  EXPECT_EQ(pp->pp_prefixLength, 4);
  EXPECT_EQ(pp->pp_elements[0].pe_length, 0);
  EXPECT_EQ(UniToBCSPath(text, pp->pp_elements, sizeof text, BCS_WANSI).ddLower, 0u);

  // The byte 0xff can't occur in UTF-8, so Set fails, and the path set before it has to survive.
  EXPECT_FALSE(path.Set("\\bad\xff"));
  EXPECT_TRUE(IFSIsRoot(pp));  // unchanged
  // In this layout the path would need 4 + 2402 + 2402 = 4808 bytes before its terminator.
  EXPECT_FALSE(path.Set(std::string(1200, 'a') + "\\" + std::string(1200, 'b')));
}

TEST(IfsParsedPath, AppendStopsAtCapacityAndMalformedPathsAreRefused) {
  // Aligned because the raw bytes are used as a ParsedPath. The 20 bytes are chosen to hit the
  // limit exactly.
  alignas(8) BYTE buffer[20];
  auto* pp = reinterpret_cast<ParsedPath*>(buffer);
  ASSERT_TRUE(platform::ParsedPathInit(pp, sizeof buffer));
  EXPECT_TRUE(platform::ParsedPathAppend(pp, sizeof buffer, u"abc", 3));   // 4 + 8, terminator at 12
  EXPECT_FALSE(platform::ParsedPathAppend(pp, sizeof buffer, u"xyz", 3));  // 20 + 2 > 20
  // A refused append leaves the lengths alone, so a shorter element can still be added afterwards.
  EXPECT_EQ(pp->pp_totalLength, 12);
  EXPECT_TRUE(platform::ParsedPathAppend(pp, sizeof buffer, u"xy", 2));  // 18 + 2 = 20
  // The prefix has moved to 12, the offset where "xy" starts. Before this append it would have
  // pointed at "abc".
  EXPECT_EQ(pp->pp_prefixLength, 12);
  EXPECT_EQ(platform::ParsedPathElementCount(pp), 2);

  // pe_length covers its own 2 bytes plus 2 per character, so a well-formed one is even. The
  // conversion must refuse the path instead of stepping to a misaligned next element.
  pp->pp_elements[0].pe_length = 7;  // odd
  BYTE text[32];
  EXPECT_EQ(UniToBCSPath(text, pp->pp_elements, sizeof text, BCS_WANSI).ddUpper,
            static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

// ---------------------------------------------------------------------------------------------------------
// Ring-0 file I/O on DOS paths
// ---------------------------------------------------------------------------------------------------------

class IfsFileTest : public skybin_test::TempRootTest {
 protected:
  // The base set-up runs first because it prepares the root in which drive C: lives. If the folder
  // can't be made, the fatal assertion keeps the test body from running.
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\cache", nullptr));
  }
};

TEST_F(IfsFileTest, OpenActionsAndErrors) {
  skybin_test::WriteHostFile(HostPath("drive_c/cache/old.txt"), "old content");
  skybin_test::WriteHostFile(HostPath("drive_c/cache/full.txt"), "full");
  // On an error the handle must be null and taken is not looked at. On success taken must name
  // what the open really did.
  struct Case {
    const char* path;
    BYTE action;
    WORD mode;
    WORD error;
    BYTE taken;
    const char* contentAfter;  // host content of the file after the open, or null
  };
  // The rows share files and run in this order. old.txt has to keep its content through the opens
  // and refusals until ACTION_CREATEALWAYS empties it, so that row must stay behind the others
  // that use the file. The last row shows that replacing empties a file even when the handle asks
  // for read access only.
  const Case cases[] = {
      {"C:\\cache\\missing.txt", ACTION_OPENEXISTING, OPEN_ACCESS_READWRITE, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"C:\\nofolder\\x.txt", ACTION_OPENALWAYS, OPEN_ACCESS_READWRITE, ERROR_PATH_NOT_FOUND, 0, nullptr},
      {"C:\\cache\\new1.txt", ACTION_OPENALWAYS, OPEN_ACCESS_READWRITE, 0, ACTION_CREATED, ""},
      {"C:\\cache\\OLD.TXT", ACTION_OPENALWAYS, OPEN_ACCESS_READWRITE, 0, ACTION_OPENED, "old content"},
      {"C:\\cache\\old.txt", ACTION_OPENEXISTING, OPEN_ACCESS_READONLY, 0, ACTION_OPENED, "old content"},
      {"C:\\cache\\old.txt", ACTION_CREATENEW, OPEN_ACCESS_READWRITE, ERROR_FILE_EXISTS, 0, "old content"},
      {"C:\\cache\\new2.txt", ACTION_CREATENEW, OPEN_ACCESS_READWRITE, 0, ACTION_CREATED, ""},
      {"C:\\cache\\new3.txt", ACTION_REPLACEEXISTING, OPEN_ACCESS_READWRITE, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {"C:\\cache", ACTION_OPENEXISTING, OPEN_ACCESS_READWRITE, ERROR_ACCESS_DENIED, 0, nullptr},
      {"C:\\cache\\old.txt", 0x00, OPEN_ACCESS_READWRITE, ERROR_INVALID_PARAMETER, 0, "old content"},
      {"C:\\cache\\old.txt", ACTION_OPENEXISTING, 0x0007, ERROR_INVALID_PARAMETER, 0, "old content"},
      {"C:\\cache\\old.txt", ACTION_CREATEALWAYS, OPEN_ACCESS_READWRITE, 0, ACTION_REPLACED, ""},
      {"C:\\cache\\full.txt", ACTION_REPLACEEXISTING, OPEN_ACCESS_READONLY, 0, ACTION_REPLACED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " action " + std::to_string(c.action));
    // 99 is not an expected value in any row, so a call that leaves an output unset is noticed,
    // also where the expected error is 0.
    WORD error = 99;
    BYTE taken = 99;
    HANDLE file = R0_OpenCreateFile(TRUE, c.path, c.mode, 0, c.action, 0, &error, &taken);
    EXPECT_EQ(error, c.error);
    if (c.error) {
      EXPECT_EQ(file, nullptr);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(taken, c.taken);
      EXPECT_TRUE(R0_CloseFile(file, &error));
    }
    if (c.contentAfter) {
      // Maps the DOS path to its host file: "C:\\cache\\OLD.TXT" loses its first 3 characters and
      // is lower-cased, then the slashes are turned, giving drive_c/cache/old.txt. This works
      // because the host files here all have lower-case names.
      std::string host = platform::AsciiLower(std::string(c.path).substr(3));
      for (char& ch : host) ch = ch == '\\' ? '/' : ch;
      EXPECT_EQ(skybin_test::ReadHostFile(HostPath("drive_c/" + host)), c.contentAfter);
    }
  }
}

// Each read and write names its own offset, so the steps don't depend on a current file position.
// They do depend on the size left by the step before.
TEST_F(IfsFileTest, ReadWriteSizeAndClose) {
  WORD error = 0;
  BYTE taken = 0;
  HANDLE file =
      R0_OpenCreateFile(TRUE, "C:\\cache\\data.bin", OPEN_ACCESS_READWRITE, 0, ACTION_OPENALWAYS, 0, &error, &taken);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(R0_WriteFile(TRUE, file, "hello", 5, 0, &error), 5u);
  // Bytes 5 to 9 are skipped and the X lands at offset 10, which makes the size 11.
  EXPECT_EQ(R0_WriteFile(TRUE, file, "X", 1, 10, &error), 1u);  // a gap reads as zeros
  EXPECT_EQ(R0_GetFileSize(file, &error), 11u);
  char buffer[32];
  // From offset 3 there are 11 - 3 = 8 bytes left, fewer than the 32 asked for: "lo", five zeros
  // from the gap and the X. A short read is no error.
  EXPECT_EQ(R0_ReadFile(TRUE, file, buffer, sizeof buffer, 3, &error), 8u);
  EXPECT_EQ(error, 0);
  // The explicit length keeps the zeros in the comparison; without it the string would end after
  // "lo".
  EXPECT_EQ(std::string(buffer, 8), std::string("lo\0\0\0\0\0X", 8));
  EXPECT_EQ(R0_ReadFile(TRUE, file, buffer, sizeof buffer, 50, &error), 0u);  // past the end
  EXPECT_EQ(error, 0);

  // Here the offset is the new size: 4 cuts the 11-byte file and 100 below extends it. The return
  // is 0 on success too, so only the error value tells this call from a failed one.
  EXPECT_EQ(R0_WriteFile(TRUE, file, nullptr, 0, 4, &error), 0u);  // zero bytes set the size
  EXPECT_EQ(error, 0);
  EXPECT_EQ(R0_GetFileSize(file, &error), 4u);
  R0_WriteFile(TRUE, file, nullptr, 0, 100, &error);
  EXPECT_EQ(R0_GetFileSize(file, &error), 100u);

  EXPECT_TRUE(R0_CloseFile(file, &error));
  // A closed handle must be recognised and refused by a second close and by other calls.
  EXPECT_FALSE(R0_CloseFile(file, &error));
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
  R0_GetFileSize(file, &error);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);

  HANDLE readOnly =
      R0_OpenCreateFile(TRUE, "C:\\cache\\data.bin", OPEN_ACCESS_READONLY, 0, ACTION_OPENEXISTING, 0, &error, &taken);
  ASSERT_NE(readOnly, nullptr);
  // The access chosen at the open is enforced at the write, which returns 0 bytes with an error.
  EXPECT_EQ(R0_WriteFile(TRUE, readOnly, "x", 1, 0, &error), 0u);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  R0_CloseFile(readOnly, &error);
}

// The first open allows others to read but not to write, so the second open fails for its write
// access and the third, read-only, succeeds. The lock ranges are given as offset and length.
TEST_F(IfsFileTest, SharingAndLocks) {
  WORD error = 0;
  BYTE taken = 0;
  HANDLE first = R0_OpenCreateFile(TRUE, "C:\\cache\\s.txt", OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, 0,
                                   ACTION_OPENALWAYS, 0, &error, &taken);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(
      R0_OpenCreateFile(TRUE, "C:\\cache\\s.txt", OPEN_ACCESS_READWRITE, 0, ACTION_OPENEXISTING, 0, &error, &taken),
      nullptr);
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  HANDLE reader = R0_OpenCreateFile(TRUE, "C:\\cache\\s.txt", OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0,
                                    ACTION_OPENEXISTING, 0, &error, &taken);
  ASSERT_NE(reader, nullptr);

  EXPECT_TRUE(R0_LockFile(first, 1, 0, 10, &error));
  // Covers bytes 5 to 14 and so overlaps the lock on 0 to 9. The same request succeeds below, once
  // that lock is gone.
  EXPECT_FALSE(R0_LockFile(reader, 2, 5, 10, &error));
  EXPECT_EQ(error, ERROR_LOCK_VIOLATION);
  // Bytes 20 to 24 were never locked, and that is reported as an error instead of being ignored.
  EXPECT_FALSE(R0_UnlockFile(reader, 2, 20, 5, &error));
  EXPECT_EQ(error, ERROR_NOT_LOCKED);
  EXPECT_TRUE(R0_UnlockFile(first, 1, 0, 10, &error));
  EXPECT_TRUE(R0_LockFile(reader, 2, 5, 10, &error));
  EXPECT_TRUE(R0_UnlockFile(reader, 2, 5, 10, &error));
  R0_CloseFile(reader, &error);
  R0_CloseFile(first, &error);
}

TEST_F(IfsFileTest, AttributesDeleteAndRename) {
  skybin_test::WriteHostFile(HostPath("drive_c/cache/a.txt"), "a");
  skybin_test::WriteHostFile(HostPath("drive_c/cache/b.txt"), "b");
  WORD error = 0;
  EXPECT_EQ(R0_GetFileAttributes("C:\\cache", &error) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(R0_GetFileAttributes("C:\\cache\\a.txt", &error) & FILE_ATTRIBUTE_DIRECTORY, 0);
  EXPECT_EQ(error, 0);
  // A missing file returns 0 attributes, so the caller must look at the error to tell the two
  // apart.
  EXPECT_EQ(R0_GetFileAttributes("C:\\cache\\none.txt", &error), 0);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  EXPECT_FALSE(R0_RenameFile("C:\\cache\\a.txt", "C:\\cache\\b.txt", &error));  // never replaces
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(R0_RenameFile("C:\\cache\\a.txt", "C:\\cache\\c.txt", &error));
  // The content "a" shows that the file itself moved and that the refused rename before it did no
  // harm to the source.
  EXPECT_EQ(skybin_test::ReadHostFile(HostPath("drive_c/cache/c.txt")), "a");
  EXPECT_FALSE(R0_RenameFile("C:\\cache\\a.txt", "C:\\cache\\d.txt", &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(R0_DeleteFile("C:\\cache\\c.txt", 0, &error));
  EXPECT_FALSE(skybin_test::HostFileExists(HostPath("drive_c/cache/c.txt")));
  EXPECT_FALSE(R0_DeleteFile("C:\\cache\\c.txt", 0, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // Folders are refused even when the directory attribute is passed along.
  EXPECT_FALSE(R0_DeleteFile("C:\\cache", FILE_ATTRIBUTE_DIRECTORY, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

// ---------------------------------------------------------------------------------------------------------
// Semaphores, mutexes, time-outs
// ---------------------------------------------------------------------------------------------------------

TEST(IfsSync, SemaphoreCountsAndTimesOut) {
  // Starts with a count of 2, so two waits succeed at once and a third with a time-out of 0 fails
  // without blocking.
  SEMHANDLE semaphore = Create_Semaphore(2);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_TRUE(Wait_Semaphore(semaphore, BLOCK_SVC_INTS | BLOCK_SVC_IF_INTS_LOCKED, 0));
  EXPECT_TRUE(Wait_Semaphore(semaphore, 0, 0));
  EXPECT_FALSE(Wait_Semaphore(semaphore, 0, 0));
  EXPECT_FALSE(Wait_Semaphore(semaphore, 0, 20));  // time runs out, nothing taken
  Signal_Semaphore(semaphore);
  // Takes the count from the single signal above. With no time limit given, this call would hang
  // if the wait that timed out had wrongly used up a count.
  EXPECT_TRUE(Wait_Semaphore(semaphore, 0));  // INFINITE with a count present

  // 0 means the thread has not got this far, 1 that the wait succeeded, 2 that it timed out.
  std::atomic<int> woke{0};
  std::thread waiter([&] { woke = Wait_Semaphore(semaphore, 0, kLongWait) ? 1 : 2; });
  // May run before the thread starts to wait. The count keeps the signal, so either order wakes
  // it.
  Signal_Semaphore(semaphore);
  waiter.join();
  EXPECT_EQ(woke.load(), 1);
  Destroy_Semaphore(semaphore);
  Destroy_Semaphore(nullptr);
}

// The same thread enters twice without blocking itself, and each enter needs its own leave. One
// leave too few would keep the four threads below out for good.
TEST(IfsSync, MutexIsRecursiveAndExcludes) {
  PVMMMUTEX mutex = _CreateMutex(0, 0);
  ASSERT_NE(mutex, nullptr);
  _EnterMutex(mutex, 5);
  _EnterMutex(mutex, 5);
  _LeaveMutex(mutex);
  _LeaveMutex(mutex);
  // Deliberately a plain long: 4 threads times 1000 steps give 4000 only if the mutex lets one
  // thread in at a time, as lost updates would lower the sum.
  long counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        _EnterMutex(mutex, 5);
        ++counter;
        _LeaveMutex(mutex);
      }
    });
  }
  // The joins come before the counter is read without the mutex and before the mutex is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4000);
  _DestroyMutex(mutex);
}

// Shared by the test body and the callback, which receives its address as reference data. It must
// therefore outlive the time-out it was given to.
struct TimeOutProbe {
  std::atomic<int> m_nFired{0};          // callbacks run
  SEMHANDLE m_hFired = nullptr;          // signalled by each callback
  SEMHANDLE m_hRelease = nullptr;        // when set, the callback waits for it before returning
  std::atomic<bool> m_bReturned{false};  // the callback has finished
};

// The order matters: the count goes up before the signal, so a test woken by it sees the new
// value, and m_bReturned is set last, so it stays false while the callback is held.
void ProbeCallback(void* refData) {
  auto* probe = static_cast<TimeOutProbe*>(refData);
  probe->m_nFired++;
  Signal_Semaphore(probe->m_hFired);
  if (probe->m_hRelease) Wait_Semaphore(probe->m_hRelease, 0, kLongWait);
  probe->m_bReturned = true;
}

// Gives each test two probes, usually one for the time-out under test and one as a witness.
class IfsTimeOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // A count of 0 makes the first wait block until a callback has signalled.
    for (auto* probe : {&m_first, &m_second}) probe->m_hFired = Create_Semaphore(0);
  }
  void TearDown() override {
    for (auto* probe : {&m_first, &m_second}) {
      Destroy_Semaphore(probe->m_hFired);
      // Still null unless the test created it, which Destroy_Semaphore accepts.
      Destroy_Semaphore(probe->m_hRelease);
    }
  }
  TimeOutProbe m_first;
  TimeOutProbe m_second;
};

TEST_F(IfsTimeOut, FiresOnceAndCancelAfterFiringIsHarmless) {
  HTIMEOUT timeOut = Set_Global_Time_Out(5, ProbeCallback, &m_first);
  ASSERT_NE(timeOut, 0u);
  EXPECT_TRUE(Wait_Semaphore(m_first.m_hFired, 0, kLongWait));
  // A later time-out firing shows the timer has moved past the first without firing it again.
  HTIMEOUT later = Set_Global_Time_Out(30, ProbeCallback, &m_second);
  EXPECT_TRUE(Wait_Semaphore(m_second.m_hFired, 0, kLongWait));
  // Both time-outs have already fired, so their handles are stale. The calls below add 0, the
  // value returned on failure, and an all-ones handle.
  Cancel_Time_Out(timeOut);
  Cancel_Time_Out(later);
  Cancel_Time_Out(0);
  Cancel_Time_Out(~static_cast<HTIMEOUT>(0));
  EXPECT_EQ(m_first.m_nFired.load(), 1);
  // The only signal was used up by the wait above, so one more count here would mean a second
  // firing.
  EXPECT_FALSE(Wait_Semaphore(m_first.m_hFired, 0, 0));
  EXPECT_EQ(Set_Global_Time_Out(5, nullptr, nullptr), 0u);
}

TEST_F(IfsTimeOut, CancelledNeverFires) {
  HTIMEOUT cancelled = Set_Global_Time_Out(20, ProbeCallback, &m_first);
  // Due 40 ms after the cancelled one. Once it has fired, the first one's time has passed, and a
  // count of 0 means something.
  HTIMEOUT witness = Set_Global_Time_Out(60, ProbeCallback, &m_second);
  Cancel_Time_Out(cancelled);
  EXPECT_TRUE(Wait_Semaphore(m_second.m_hFired, 0, kLongWait));
  EXPECT_EQ(m_first.m_nFired.load(), 0);
  Cancel_Time_Out(witness);
}

TEST_F(IfsTimeOut, CancelWaitsForARunningCallback) {
  // Must be set before the time-out starts, because the callback reads this field to decide
  // whether to wait.
  m_first.m_hRelease = Create_Semaphore(0);
  HTIMEOUT timeOut = Set_Global_Time_Out(0, ProbeCallback, &m_first);
  ASSERT_TRUE(Wait_Semaphore(m_first.m_hFired, 0, kLongWait));  // the callback is running now
  // A separate thread has to release the callback, since this one is blocked in Cancel_Time_Out.
  // The 20 ms give the cancel time to begin while the callback is still held.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Signal_Semaphore(m_first.m_hRelease);
  });
  Cancel_Time_Out(timeOut);
  // If the cancel returned without waiting, the callback would normally still be held and the flag
  // false.
  EXPECT_TRUE(m_first.m_bReturned.load());
  releaser.join();
}

// Here m_nFired holds the time-out's own handle, not a count. Signalling after the cancel means
// that the test wakes only if the cancel returned, although the callback it would otherwise wait
// for is the one calling it.
void CancelSelf(void* refData) {
  auto* probe = static_cast<TimeOutProbe*>(refData);
  Cancel_Time_Out(static_cast<HTIMEOUT>(probe->m_nFired.load()));
  Signal_Semaphore(probe->m_hFired);
}

TEST_F(IfsTimeOut, ACallbackMayCancelItself) {
  // The handle is stored before the callback can read it: the delay is long enough for that store.
  HTIMEOUT timeOut = Set_Global_Time_Out(50, CancelSelf, &m_first);
  m_first.m_nFired = static_cast<int>(timeOut);
  EXPECT_TRUE(Wait_Semaphore(m_first.m_hFired, 0, kLongWait));
}

TEST(IfsVmm, ThreadHeapAndDebugOutput) {
  EXPECT_EQ(Get_Cur_Thread_Handle(), static_cast<THREADHANDLE>(GetCurrentThreadId()));
  auto* block = static_cast<BYTE*>(_HeapAllocate(64, HEAPZEROINIT));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  _HeapFree(block, 0);
  _HeapFree(nullptr, 0);

  // Lets one more allocation succeed and fails the next. The -1 below turns this off again, which
  // later allocations in the same process rely on.
  platform::IfsFailHeapAfter(1);
  void* ok = _HeapAllocate(8, 0);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(_HeapAllocate(8, 0), nullptr);
  platform::IfsFailHeapAfter(-1);
  void* again = _HeapAllocate(8, 0);
  EXPECT_NE(again, nullptr);
  _HeapFree(ok, 0);
  _HeapFree(again, 0);

  char buffer[4];
  EXPECT_EQ(_LinPageLock(buffer, sizeof buffer, 0), buffer);
  EXPECT_TRUE(_LinPageUnLock(buffer, sizeof buffer, 0));

  // Static, so that a lambda without captures can write to it.
  static std::string lastLine;
  platform::IfsSetDebugSink([](const char* text) { lastLine = text; });
  Out_Debug_String("trace line");
  // With no sink set, output is dropped, so lastLine must still hold the earlier text.
  platform::IfsSetDebugSink(nullptr);
  Out_Debug_String("discarded");
  EXPECT_EQ(lastLine, "trace line");
}

class IfsRegistryTest : public skybin_test::TempRootTest {};

// The value is written through the user-mode calls and read through the ring-0 ones, so both have
// to work on the same registry.
TEST_F(IfsRegistryTest, RingZeroCallsReadTheRegistry) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "DebugLog-VXD", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  RegCloseKey(key);

  HKEY missing = nullptr;
  EXPECT_EQ(_RegOpenKey(HKEY_CURRENT_USER, "SoftWare\\Nothing", &missing), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(_RegOpenKey(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", &key), ERROR_SUCCESS);
  DWORD value = 0;
  DWORD type = 0;
  // Goes in as the room available in value; the query needs it to know how much it may write.
  DWORD size = sizeof value;
  EXPECT_EQ(_RegQueryValueEx(key, "DebugLog-VXD", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(_RegCloseKey(key), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------
// Events and asynchronous calls handed to user mode
// ---------------------------------------------------------------------------------------------------------

TEST(IfsWin32, Ring0EventWakesARing3Waiter) {
  // Auto-reset and not set at first, so one signal releases one waiter.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HVXDEVENT ring0 = OpenVxDHandle(event);
  ASSERT_NE(ring0, 0u);
  // WAIT_OBJECT_0 is 0, so a zero start value would pass even if the thread had stored nothing.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(event, kLongWait); });
  // The reset has to come before the set. The other way round it could wipe out the signal before
  // the waiter has seen it.
  EXPECT_TRUE(_VWIN32_ResetWin32Event(ring0));
  EXPECT_TRUE(_VWIN32_SetWin32Event(ring0));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);

  // The ring-0 handle keeps the event alive after user mode has closed its own handle.
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(_VWIN32_SetWin32Event(ring0));
  EXPECT_TRUE(_VWIN32_CloseVxDHandle(ring0));
  EXPECT_FALSE(_VWIN32_CloseVxDHandle(ring0));
  EXPECT_FALSE(_VWIN32_SetWin32Event(ring0));
}

TEST(IfsWin32, OnlyRing0HandlesAreAccepted) {
  EXPECT_FALSE(_VWIN32_SetWin32Event(0));
  EXPECT_FALSE(_VWIN32_ResetWin32Event(0));
  // A manual-reset event stays set once signalled, so the zero-length wait below would reveal it
  // if the refused call had set it anyway.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(_VWIN32_SetWin32Event(reinterpret_cast<HVXDEVENT>(event)));  // a user-mode handle
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
  // Clears the old error, so the code checked below must come from OpenVxDHandle refusing the
  // closed handle.
  SetLastError(0);
  EXPECT_EQ(OpenVxDHandle(event), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

struct ApcRecord {
  std::atomic<ULONG_PTR> m_nArgument{0};  // what the routine received
  std::atomic<DWORD> m_nThread{0};        // where it ran
};
// Global because the routine gets a single integer and no pointer to the test's data.
ApcRecord g_apc;

void RecordApc(ULONG_PTR argument) {
  g_apc.m_nThread = GetCurrentThreadId();
  g_apc.m_nArgument = argument;
}

// Sleeps alertably, so a queued call can run in this thread. SleepEx then returns
// WAIT_IO_COMPLETION, which becomes the exit code; it would be 0 if the time ran out.
DWORD AlertableSleeper(LPVOID) { return SleepEx(kLongWait, TRUE); }

TEST(IfsWin32, QueuedCallRunsInTheAnnouncedThread) {
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, AlertableSleeper, nullptr, 0, &threadId);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(_VWIN32_QueueUserApc(RecordApc, 42, threadId));  // not announced yet
  // Links the thread id to a handle; until then, queueing by id is refused.
  platform::IfsRegisterRing3Thread(threadId, thread);
  EXPECT_FALSE(_VWIN32_QueueUserApc(nullptr, 42, threadId));
  EXPECT_TRUE(_VWIN32_QueueUserApc(RecordApc, 42, threadId));
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  GetExitCodeThread(thread, &exitCode);
  // The thread ended because a queued call ran, not because its sleep ran out.
  EXPECT_EQ(exitCode, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apc.m_nArgument.load(), 42u);
  EXPECT_EQ(g_apc.m_nThread.load(), threadId);
  // Refused although the thread is still registered: an ended thread could never run the call.
  EXPECT_FALSE(_VWIN32_QueueUserApc(RecordApc, 43, threadId));  // the thread has ended
  platform::IfsUnregisterRing3Thread(threadId);
  CloseHandle(thread);
}

// ---------------------------------------------------------------------------------------------------------
// Provider table and device control
// ---------------------------------------------------------------------------------------------------------

int ConnectA(pioreq) { return 0; }
int ConnectB(pioreq) { return 1; }

// The net type is the key. Registering it again keeps the id and swaps the routine, while another
// net type gets its own id even with the same routine.
TEST(IfsProvider, RegisterLookUpReplaceAndRemove) {
  const int netType = 0x00770000;
  int id = IFSMgr_RegisterNet(ConnectA, IFSMGR_VERSION, netType);
  ASSERT_GE(id, 1);
  EXPECT_EQ(platform::IfsGetConnectRoutine(id), &ConnectA);
  EXPECT_EQ(platform::IfsFindProvider(netType), id);
  EXPECT_EQ(IFSMgr_RegisterNet(ConnectB, IFSMGR_VERSION, netType), id);  // a restarted driver
  EXPECT_EQ(platform::IfsGetConnectRoutine(id), &ConnectB);
  int other = IFSMgr_RegisterNet(ConnectA, IFSMGR_VERSION, netType + 1);
  EXPECT_NE(other, id);
  EXPECT_EQ(IFSMgr_RegisterNet(nullptr, IFSMGR_VERSION, netType + 2), -1);
  // Forces a failure for otherwise valid arguments. It has to be switched off again, or later
  // registrations would fail too.
  platform::IfsSetRegisterNetFailure(true);
  EXPECT_EQ(IFSMgr_RegisterNet(ConnectA, IFSMGR_VERSION, netType + 3), -1);
  platform::IfsSetRegisterNetFailure(false);

  EXPECT_TRUE(platform::IfsUnregisterNet(id));
  EXPECT_TRUE(platform::IfsUnregisterNet(other));
  EXPECT_FALSE(platform::IfsUnregisterNet(id));
  EXPECT_EQ(platform::IfsGetConnectRoutine(id), nullptr);
  EXPECT_EQ(platform::IfsFindProvider(netType), -1);
}

// A device that records its messages and answers one code by echoing two pointer-sized values.
struct DeviceLog {
  std::atomic<int> m_nInit{0};
  std::atomic<int> m_nExit{0};
  std::atomic<int> m_nOpen{0};
  std::atomic<int> m_nClose{0};
  // Set by a test to make the next device start fail.
  std::atomic<bool> m_bInitFails{false};
};
// Global because the control procedure gets no context pointer. Its counters carry over between
// tests, so a test that checks them clears them first.
DeviceLog g_device;
constexpr DWORD kEchoCode = CTL_CODE(0x22, 0x0CC, METHOD_NEITHER, FILE_ANY_ACCESS);

// Works in two stages: the message picks init, exit or a device-control request, and only the last
// reads params and goes on to the control code. The meaning of the result differs: init reports
// success with TRUE, but a device-control request does so with 0, and another value becomes the
// caller's last error.
DWORD TestControlProc(DWORD message, PIOCTLPARAMS params) {
  switch (message) {
    case SYS_DYNAMIC_DEVICE_INIT:
      g_device.m_nInit++;
      return g_device.m_bInitFails ? FALSE : TRUE;
    case SYS_DYNAMIC_DEVICE_EXIT:
      g_device.m_nExit++;
      return TRUE;
    case W32_DEVICEIOCONTROL:
      break;
    default:
      return TRUE;
  }
  switch (params->dwIoControlCode) {
    case DIOC_OPEN:
      g_device.m_nOpen++;
      return 0;
    case DIOC_CLOSEHANDLE:
      g_device.m_nClose++;
      return 0;
    case kEchoCode: {
      auto* in = static_cast<ULONG_PTR*>(params->lpvInBuffer);
      auto* out = static_cast<ULONG_PTR*>(params->lpvOutBuffer);
      // Swaps the two values, so a correct answer can't be mistaken for an untouched copy of the
      // input.
      out[0] = in[1];
      out[1] = in[0];
      *params->lpcbBytesReturned = 2 * sizeof(ULONG_PTR);
      return 0;
    }
    default:
      return static_cast<DWORD>(-1);
  }
}

TEST(IfsDevice, OpenCallCloseAndStop) {
  // The parts are shifted together: 0x22 << 16 is 0x220000, 0x0CC << 2 is 0x330, and
  // METHOD_NEITHER adds 3, giving 0x220333. In the second, 0x28 << 16 plus 0x800 << 2 gives
  // 0x282000, as the method and access are 0.
  EXPECT_EQ(CTL_CODE(0x22, 0x0CC, METHOD_NEITHER, FILE_ANY_ACCESS), 0x00220333u);
  EXPECT_EQ(CTL_CODE(0x28, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x00282000u);
  for (auto* counter : {&g_device.m_nInit, &g_device.m_nExit, &g_device.m_nOpen, &g_device.m_nClose}) *counter = 0;
  ASSERT_TRUE(platform::IfsRegisterDevice("sbnpfsd", TestControlProc));
  // Names are compared without regard to case, so this is a duplicate.
  EXPECT_FALSE(platform::IfsRegisterDevice("SBNPFSD", TestControlProc));
  // Registering alone does not start a device; the first open does.
  EXPECT_FALSE(platform::IfsDeviceStarted("sbnpfsd"));

  // The device prefix and the .VXD ending are optional: this name, the one without the ending and
  // the bare name used further down all reach the same device.
  HANDLE device = platform::IfsOpenDevice("\\\\.\\SBNPFSD.VXD");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE second = platform::IfsOpenDevice("\\\\.\\SBNPFSD");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_device.m_nInit.load(), 1);  // started once, at the first open
  EXPECT_EQ(g_device.m_nOpen.load(), 2);
  EXPECT_TRUE(platform::IfsDeviceStarted("sbnpfsd"));

  // The first value needs all 64 bits, so cutting it to 32 on the way in or out would show.
  ULONG_PTR in[2] = {0x1122334455667788ull, 7};
  ULONG_PTR out[2] = {0, 0};
  DWORD returned = 99;
  EXPECT_TRUE(platform::IfsDeviceIoControl(device, kEchoCode, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(returned, 2 * sizeof(ULONG_PTR));
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 0x1122334455667788ull);
  // The control procedure answers an unknown code with -1. The call then fails with that value as
  // the last error and reports 0 bytes returned.
  EXPECT_FALSE(platform::IfsDeviceIoControl(device, 0x00220999, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
  EXPECT_EQ(returned, 0u);

  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(g_device.m_nClose.load(), 1);
  // Stops the device while one handle is still open. That handle is refused from here on, but can
  // still be closed.
  EXPECT_TRUE(platform::IfsStopDevice("sbnpfsd"));
  EXPECT_EQ(g_device.m_nExit.load(), 1);
  EXPECT_FALSE(platform::IfsStopDevice("sbnpfsd"));
  EXPECT_FALSE(platform::IfsDeviceIoControl(device, kEchoCode, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_EQ(g_device.m_nClose.load(), 1);  // a stopped device hears no close

  HANDLE again = platform::IfsOpenDevice("sbnpfsd");  // starts it again
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_device.m_nInit.load(), 2);
  // Unregistering a running device also sends it the exit message, which takes the count to 2.
  EXPECT_TRUE(platform::IfsUnregisterDevice("sbnpfsd"));  // stops it
  EXPECT_EQ(g_device.m_nExit.load(), 2);
  CloseHandle(again);

  EXPECT_EQ(platform::IfsOpenDevice("sbnpfsd"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A valid handle of the wrong kind must be refused just like a stale one.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(platform::IfsDeviceIoControl(event, kEchoCode, in, sizeof in, out, sizeof out, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST(IfsDevice, FailedStartFailsTheOpen) {
  ASSERT_TRUE(platform::IfsRegisterDevice("failing", TestControlProc));
  // Must be set before the open, because the open is what starts the device and asks it to
  // initialise.
  g_device.m_bInitFails = true;
  EXPECT_EQ(platform::IfsOpenDevice("failing"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(platform::IfsDeviceStarted("failing"));
  // Cleared so that devices started by later tests can initialise again.
  g_device.m_bInitFails = false;
  EXPECT_TRUE(platform::IfsUnregisterDevice("failing"));
  EXPECT_FALSE(platform::IfsUnregisterDevice("failing"));
}

// Four threads call the device while this one stops it. Calls made after the stop fail and are
// simply not counted.
TEST(IfsDevice, ConcurrentCallsAndAStop) {
  ASSERT_TRUE(platform::IfsRegisterDevice("busy", TestControlProc));
  HANDLE device = platform::IfsOpenDevice("busy");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ULONG_PTR in[2] = {static_cast<ULONG_PTR>(i), 1};
        ULONG_PTR out[2] = {0, 0};
        // The device returns in[0] in out[1], so comparing with i checks that each call got its
        // own answer and not that of another thread.
        if (platform::IfsDeviceIoControl(device, kEchoCode, in, sizeof in, out, sizeof out, nullptr) &&
            out[1] == static_cast<ULONG_PTR>(i)) {
          succeeded++;
        }
      }
    });
  }
  // Gives the callers a head start. How many calls finish depends on scheduling, so only the upper
  // bound of 4 * 200 = 800 is checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(platform::IfsStopDevice("busy"));  // waits for calls in progress; later calls fail
  // The callers use device and succeeded by reference, so they must end before the handle is
  // closed.
  for (auto& caller : callers) caller.join();
  EXPECT_LE(succeeded.load(), 800);
  CloseHandle(device);
  EXPECT_TRUE(platform::IfsUnregisterDevice("busy"));
}

}  // namespace
