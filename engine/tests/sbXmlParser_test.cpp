// The listing parser: quota, records byte for byte, the text listing, hostile names, long lines, dates,
// and files that are replaced whole or not at all.
// Single-threaded.
#include "sbEngine/sbXmlParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wintime.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// Fixture that puts the listing in a cache folder of the temporary root. The same folder has two
// names here: the parser is given C:\cache, while the checks read drive_c/cache on the host
// through Host.
class sbXmlParserTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(Host(""));
  }
  std::string Host(const std::string& name) { return HostPath("drive_c/cache/" + name); }
  // Converts text written as root.docs.txt; returns the parser's result.
  int Convert(const std::string& text) {
    WriteHostFile(Host("root.docs.txt"), text);
    return parser.XML_ParseFile("C:\\cache\\root.docs.txt");
  }
  // Reads the binary listing as an array of fixed-size records. The size check does not stop the
  // test, and the division rounds down, so a torn last record is reported and then left out
  // instead of being read past the end of bytes.
  std::vector<sbListingRecord> Records() {
    std::string bytes = ReadHostFile(Host("root.docs.tsd"));
    EXPECT_EQ(bytes.size() % sizeof(sbListingRecord), 0u);
    std::vector<sbListingRecord> records(bytes.size() / sizeof(sbListingRecord));
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(sbListingRecord));
    return records;
  }
  sbXmlParser parser;
};

// Builds the expected time from packed DOS words: the date is (year - 1980) * 512 + month * 32 +
// day, the time is hour * 2048 + minute * 32 + second / 2. A failed conversion is reported but
// still returns a zero time.
FILETIME DosTime(WORD date, WORD time) {
  FILETIME ft{0, 0};
  EXPECT_TRUE(DosDateTimeToFileTime(date, time, &ft));
  return ft;
}

TEST_F(sbXmlParserTest, RecordAndTextLineByteForByte) {
  ASSERT_EQ(Convert("12,200\r\ndocs,1,0,1999-12-31 23:59:58\r\nPlan.doc,0,12345,1999-12-31 23:59:58\r\n"), 0);
  // The quota line counts in thousands, so 12,200 gives 12000 used and 200000 in total.
  EXPECT_EQ(parser.GetQuotaUsed(), 12000ul);
  EXPECT_EQ(parser.GetQuotaTotal(), 200000ul);
  EXPECT_STREQ(parser.GetBasePath(), "C:\\cache\\root.docs");

  // 0x279F is 19 * 512 + 12 * 32 + 31, the last day of 1999. 0xBF7D is 23 * 2048 + 59 * 32 + 29,
  // where 29 stands for 58 seconds; an odd second could not be expressed exactly.
  FILETIME ft = DosTime(0x279F, 0xBF7D);
  // A record is 595 bytes: 38 bytes of fixed fields and a 557-byte name. Starting from zeros also
  // demands that the rest of each name field is zero, so no stale memory may reach the file.
  std::string expected(2 * 595, '\0');
  // Writes the value low byte first whatever the host's byte order, so the expected bytes do not
  // depend on the struct under test.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) expected[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (int r = 0; r < 2; ++r) {
    size_t base = r * 595u;
    // Each record starts with its own length in two bytes, low byte first: 595 is 2 * 256 + 83.
    expected[base + 0] = static_cast<char>(595 & 0xff);
    expected[base + 1] = static_cast<char>(595 >> 8);
    // 16 is the Windows directory attribute and 32 the archive attribute, chosen by the second
    // column of the listing line.
    put32(base + 2, r == 0 ? 16 : 32);
    // The listing has one date, which fills the creation, access and write times alike.
    for (size_t t : {6u, 14u, 22u}) {
      put32(base + t, ft.dwLowDateTime);
      put32(base + t + 4, ft.dwHighDateTime);
    }
    // The high half of the size comes before the low half.
    put32(base + 30, 0);
    put32(base + 34, r == 0 ? 0 : 12345);
    const char* name = r == 0 ? "docs" : "Plan.doc";
    std::memcpy(&expected[base + 38], name, std::strlen(name));
  }
  EXPECT_TRUE(ReadHostFile(Host("root.docs.tsd")) == expected);
  EXPECT_EQ(ReadHostFile(Host("root.docs.ls")),
            "drwx------ owner group 0 1999-12-31 23:59:58 docs\r\n"
            "-rwx------ owner group 12345 1999-12-31 23:59:58 Plan.doc\r\n");
  // Output is built under names with a leading tilde; after a success neither of these may be left
  // behind.
  EXPECT_FALSE(HostFileExists(Host("~root.docs.tsd")));
  EXPECT_FALSE(HostFileExists(Host("~root.docs.ls")));
}

TEST_F(sbXmlParserTest, DescribedCases) {
  struct Case {
    std::string text;
    unsigned long used;
    unsigned long total;
    size_t records;
    uint32_t attributes;  // of the first record
    // Null skips the comparison of the text listing.
    const char* textListing;
  };
  // The rows show how damaged input is read: a quota that is not a number counts as 0, any nonzero
  // second column (even -2) makes a folder, a size such as x7 becomes 0, and a missing date leaves
  // two spaces before the name. Blank lines and lines with an empty name give no record.
  const Case cases[] = {
      {"5,10\r\n", 5000, 10000, 0, 0, ""},
      {"", 0, 0, 0, 0, ""},
      {"x,y\r\n", 0, 0, 0, 0, ""},
      {"1,2\r\na,1,7,bad date\r\n", 1000, 2000, 1, 16, "drwx------ owner group 7 bad date a\r\n"},
      {"1,2\r\na,0,7,d\r\n", 1000, 2000, 1, 32, "-rwx------ owner group 7 d a\r\n"},
      // Numbers read as the C library reads them: leading white space and a '+' sign are taken.
      {"\t+3, 4\r\na,\t+1, +7,d\r\n", 3000, 4000, 1, 16, "drwx------ owner group 7 d a\r\n"},
      {"1,2\r\na, -2,x7,d\r\n", 1000, 2000, 1, 16, "drwx------ owner group 0 d a\r\n"},
      {"1,2\r\na\r\n", 1000, 2000, 1, 32, "-rwx------ owner group 0  a\r\n"},
      {"1,2\r\n\r\n,1,2,3\r\nb,x,y,z\n", 1000, 2000, 1, 32, "-rwx------ owner group 0 z b\r\n"},
      {"1,2\r\n" + std::string(40, 'n') + ",0,1,2000-01-01\r\n", 1000, 2000, 1, 32, nullptr},
  };
  for (const Case& c : cases) {
    // A new parser for each row keeps one row's quota from passing for the next one's result.
    sbXmlParser fresh;
    WriteHostFile(Host("root.docs.txt"), c.text);
    ASSERT_EQ(fresh.XML_ParseFile("C:\\cache\\root.docs.txt"), 0) << c.text;
    EXPECT_EQ(fresh.GetQuotaUsed(), c.used) << c.text;
    EXPECT_EQ(fresh.GetQuotaTotal(), c.total) << c.text;
    std::vector<sbListingRecord> records = Records();
    ASSERT_EQ(records.size(), c.records) << c.text;
    if (!records.empty()) {
      // The unary plus passes a copy. The field lies at the unaligned offset 2, and the test
      // macros take their arguments by reference.
      EXPECT_EQ(+records[0].m_dwAttributes, c.attributes) << c.text;
    }
    if (c.textListing) {
      EXPECT_EQ(ReadHostFile(Host("root.docs.ls")), c.textListing) << c.text;
    }
  }
}

TEST_F(sbXmlParserTest, NamesOutsideTheAcceptedTableWriteNoRecord) {
  // Besides path separators and wildcards, the list holds the two dot names and control
  // characters, DEL included.
  const char* hostile[] = {".",    "..",  "a/b", "a\\b",      "c:x",      "a*b",    "a?b",
                           "a\"b", "<x>", "a|b", "tab\there", "bell\x07", "del\x7f"};
  std::string text = "1,1\r\n";
  for (const char* name : hostile) text += std::string(name) + ",0,1,2000-01-01\r\n";
  text += "fine name.txt,0,1,2000-01-01\r\n";
  // If this name were accepted, a later use of the record could lead outside the folder.
  text += "..\\..\\escape,0,1,2000-01-01\r\n";
  ASSERT_EQ(Convert(text), 0);
  std::vector<sbListingRecord> records = Records();
  // A refused name drops just its own line: the good name after thirteen bad ones is still
  // recorded.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].m_szName, "fine name.txt");
  EXPECT_EQ(ReadHostFile(Host("root.docs.ls")), "-rwx------ owner group 1 2000-01-01 fine name.txt\r\n");
}

// A folder of 10,000 entries: every record and text line, in order, with line ends of both kinds and names
// that differ only in case.
TEST_F(sbXmlParserTest, ALargeFolderGivesEveryEntryInOrder) {
  const int count = 10000;
  std::string input = "1,2\n";
  std::string expectedText;
  for (int i = 0; i < count; ++i) {
    // Neighbours share a number and differ in case. Entry 21, for instance, is Entry10.txt, a
    // folder of size 21 whose line ends in a bare LF.
    std::string name = (i % 2 ? "Entry" : "entry") + std::to_string(i / 2) + ".txt";
    input += name + "," + (i % 7 == 0 ? "1" : "0") + "," + std::to_string(i) + ",2000-01-02" + (i % 3 ? "\r\n" : "\n");
    expectedText += std::string(i % 7 == 0 ? "d" : "-") + "rwx------ owner group " + std::to_string(i) +
                    " 2000-01-02 " + name + "\r\n";
  }
  ASSERT_EQ(Convert(input), 0);
  std::vector<sbListingRecord> records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string name = (i % 2 ? "Entry" : "entry") + std::to_string(i / 2) + ".txt";
    ASSERT_EQ(std::string(records[i].m_szName), name) << i;
    ASSERT_EQ(+records[i].m_dwSizeLow, static_cast<uint32_t>(i)) << i;
    ASSERT_EQ(+records[i].m_dwAttributes, i % 7 == 0 ? 16u : 32u) << i;
  }
  EXPECT_TRUE(ReadHostFile(Host("root.docs.ls")) == expectedText);
}

TEST_F(sbXmlParserTest, LongLinesAreReadWholeAndLongNamesRefused) {
  // 556 characters and the closing NUL fill the 557-byte name field exactly; one more character
  // and the line is refused, not cut short.
  std::string fits(556, 'f');
  std::string tooLong(557, 't');
  std::string huge(20000, 'h');
  ASSERT_EQ(Convert("1,1\r\n" + fits + ",0,1,2000-01-01\r\n" + tooLong + ",0,2,2000-01-01\r\n" + huge +
                    ",0,3,2000-01-01\r\nlast,0,4,2000-01-01\r\n"),
            0);
  std::vector<sbListingRecord> records = Records();
  // Were the 20000-character line read in pieces, its tail would look like a line of its own and
  // add a third record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::string(records[0].m_szName), fits);
  EXPECT_EQ(records[0].m_szName[556], '\0');
  EXPECT_STREQ(records[1].m_szName, "last");
  EXPECT_EQ(+records[1].m_dwSizeLow, 4u);
}

TEST_F(sbXmlParserTest, SizesAndDates) {
  ASSERT_EQ(Convert("1,1\r\n"
                    "big,0,6000000000,2000-01-01\r\n"
                    "neg,0,-5,2000-01-01\r\n"
                    "old,0,1,1970-01-01 10:00:00\r\n"
                    "far,0,1,2200-01-01\r\n"
                    "feb,0,1,2001-02-30\r\n"
                    "text,0,1,22 Nov 1999 10:30:00\r\n"),
            0);
  std::vector<sbListingRecord> records = Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(+records[0].m_dwSizeHigh, 1u);
  // 6000000000 is 1 * 4294967296 + 1705032704, which gives the high and low halves.
  EXPECT_EQ(+records[0].m_dwSizeLow, static_cast<uint32_t>(6000000000ull - (1ull << 32)));
  EXPECT_EQ(+records[1].m_dwSizeLow, 0u);
  // DOS dates run from 1980 to 2107, so 1970 and 2200 have no form, nor has 30 February. The
  // record is still written, with a zero time.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(+records[i].m_ftLastWrite[0], 0u) << records[i].m_szName;
    EXPECT_EQ(+records[i].m_ftLastWrite[1], 0u) << records[i].m_szName;
  }
  FILETIME ft = DosTime(static_cast<WORD>((1999 - 1980) * 512 + 11 * 32 + 22), static_cast<WORD>(10 * 2048 + 30 * 32));
  EXPECT_EQ(+records[5].m_ftCreation[0], ft.dwLowDateTime);
  EXPECT_EQ(+records[5].m_ftLastAccess[1], ft.dwHighDateTime);
  EXPECT_EQ(+records[5].m_ftLastWrite[0], ft.dwLowDateTime);
}

// A month or hour past its range gives no time: it must neither spill into the next field of the DOS date (month
// 20 read as April of the next year) nor overflow.
TEST_F(sbXmlParserTest, DatesWithAMonthOrHourPastItsRangeGiveNoTime) {
  // The slash form is read month first and the dashed form year first, so rows a and b both have
  // month 20. In the last two rows, packing the value by 32 or 2048 would exceed 32 bits.
  ASSERT_EQ(Convert("1,1\r\n"
                    "a,0,1,20/05/1999\r\n"
                    "b,0,1,1999-20-05\r\n"
                    "c,0,1,1000000000/05/1999\r\n"
                    "d,0,1,1999-12-31 99999999:00:00\r\n"),
            0);
  std::vector<sbListingRecord> records = Records();
  ASSERT_EQ(records.size(), 4u);
  for (const sbListingRecord& record : records) {
    EXPECT_EQ(+record.m_ftLastWrite[0], 0u) << record.m_szName;
    EXPECT_EQ(+record.m_ftLastWrite[1], 0u) << record.m_szName;
  }
}

TEST_F(sbXmlParserTest, UnreadableInputAndUnwritableOutput) {
  // Input that cannot be opened gives 255 and creates no output, unlike the 1 returned below for
  // output that cannot be written.
  EXPECT_EQ(parser.XML_ParseFile("C:\\cache\\missing.txt"), 255);
  EXPECT_FALSE(HostFileExists(Host("missing.tsd")));

  // An earlier listing stays whole when the new one cannot be written.
  WriteHostFile(Host("root.docs.tsd"), "earlier tsd");
  WriteHostFile(Host("root.docs.ls"), "earlier ls");
  // A folder under the temporary name keeps the parser from creating its file there.
  std::filesystem::create_directories(Host("~root.docs.tsd"));
  EXPECT_EQ(Convert("1,1\r\na,0,1,2000-01-01\r\n"), 1);
  EXPECT_EQ(ReadHostFile(Host("root.docs.tsd")), "earlier tsd");
  EXPECT_EQ(ReadHostFile(Host("root.docs.ls")), "earlier ls");
  // The text listing's temporary file must go too, though it was the other output that failed.
  EXPECT_FALSE(HostFileExists(Host("~root.docs.ls")));
}

// The only dot is in the folder name. Cutting at the last dot of the whole path would give
// C:\cache\a and put the output beside the folder instead of in it.
TEST_F(sbXmlParserTest, TheExtensionIsTakenFromTheLastPathElementOnly) {
  std::filesystem::create_directories(Host("a.b"));
  WriteHostFile(Host("a.b/listing"), "1,1\r\nx,0,1,2000-01-01\r\n");
  ASSERT_EQ(parser.XML_ParseFile("C:\\cache\\a.b\\listing"), 0);
  EXPECT_STREQ(parser.GetBasePath(), "C:\\cache\\a.b\\listing");
  EXPECT_TRUE(HostFileExists(Host("a.b/listing.tsd")));
  EXPECT_FALSE(HostFileExists(Host("a.tsd")));
}

}  // namespace
