// Tests of the UTF-8/UTF-16 conversions, UTF-8 stepping and cutting, and ASCII-only case folding.
// Threading: single-threaded.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks UTF-8 and UTF-16 conversion along two routes, the platform:: helpers and the Win32-style
// calls, against one table of paired encodings, and then gives malformed text to both. On bad
// input the helpers still return text, with U+FFFD in it, while the Win32-style calls return 0 and
// leave the reason in the last error. The loops over refused input clear that error before the
// call, so a code left by an earlier case cannot satisfy the check. The remaining tests cover
// stepping through UTF-8, ASCII-only comparison, and cutting text to a byte limit.
struct Pair {
  std::string utf8;
  std::u16string utf16;
};

// The multi-byte rows sit at the edges of each sequence length: U+0080 and U+07FF for two bytes,
// U+0800 and U+FFFF for three, U+10000 and U+10FFFF for four. U+D7FF and U+E000 lie on either side
// of the surrogate range. For a surrogate pair, take F0 9F 98 80, which is U+1F600: subtracting
// 0x10000 leaves 0xF600, whose upper ten bits give 0xD800 + 0x3D = 0xD83D and lower ten 0xDC00 +
// 0x200 = 0xDE00.
const std::vector<Pair>& ValidPairs() {
  static const std::vector<Pair> pairs = {
      {"", u""},
      {"A", u"A"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC2\x80", u"\u0080"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"x\xC3\xA9\xF0\x9F\x98\x80y", {u'x', 0x00E9, 0xD83D, 0xDE00, u'y'}},
  };
  return pairs;
}

TEST(TextTest, ValidTextConvertsBothWays) {
  for (const Pair& p : ValidPairs()) {
    SCOPED_TRACE(testing::PrintToString(p.utf8));
    EXPECT_TRUE(platform::IsValidUtf8(p.utf8.data(), p.utf8.size()));
    EXPECT_EQ(platform::Utf8ToUtf16(p.utf8), p.utf16);
    EXPECT_EQ(platform::Utf16ToUtf8(p.utf16), p.utf8);
    if (p.utf8.empty()) continue;  // an explicit length of 0 is refused by the Win32 calls

    const int units = static_cast<int>(p.utf16.size());
    const int bytes = static_cast<int>(p.utf8.size());
    // Two units longer than the result, while the call is told of only 'units', so wide[units] is
    // a guard that can be read without leaving the string.
    std::u16string wide(p.utf16.size() + 2, u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, p.utf8.data(), bytes, nullptr, 0), units);
    // An exact fit is enough because an explicit input length adds no terminator. CP_ACP has to
    // give the same result as CP_UTF8 in the size query above.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, p.utf8.data(), bytes, wide.data(), units), units);
    EXPECT_EQ(wide.substr(0, units), p.utf16);
    EXPECT_EQ(wide[units], u'#');  // nothing written past the converted text

    std::string narrow(p.utf8.size() + 2, '#');
    // Starts as TRUE so that the final check proves the call stored FALSE.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, p.utf16.data(), units, nullptr, 0, nullptr, nullptr), bytes);
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, p.utf16.data(), units, narrow.data(), bytes, "?", &usedDefault), bytes);
    EXPECT_EQ(narrow.substr(0, bytes), p.utf8);
    EXPECT_EQ(narrow[bytes], '#');
    EXPECT_FALSE(usedDefault);
  }
}

TEST(TextTest, MalformedUtf8IsRefused) {
  // Covers lone continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF,
  // bytes that UTF-8 does not use, truncated sequences, a lead followed by a plain letter, and a
  // surplus continuation byte. As an overlong example, C1 BF would decode to (1 << 6) | 0x3F =
  // 0x7F, which belongs in one byte.
  const std::string cases[] = {
      "\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xE2\x82",
      "a\xE2\x82",
      "\xC3\x41",
      "\xF0\x9F\x98",
      "\xE2\x82\xAC\xAC",
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(platform::IsValidUtf8(bad.data(), bad.size()));
    // The longest case has four bytes, so 16 units rule out lack of space as the reason for the
    // failure.
    char16_t wide[16];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad.data(), static_cast<int>(bad.size()), wide, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // The size query has to refuse as well, or a caller would allocate for text that cannot be
    // converted. No case contains a NUL, so -1 covers the same bytes.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad.c_str(), -1, nullptr, 0), 0);
    EXPECT_NE(platform::Utf8ToUtf16(bad).find(u'\uFFFD'), std::u16string::npos);
  }
}

TEST(TextTest, LoneSurrogatesAreRefused) {
  // In order: a high surrogate at the end, a low one alone, a high one followed by a letter, a low
  // one after a letter, and a pair in the wrong order.
  const std::u16string cases[] = {{0xD800}, {0xDC00}, {0xD83D, u'a'}, {u'a', 0xDE00}, {0xDE00, 0xD83D}};
  for (const std::u16string& bad : cases) {
    char narrow[16];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, bad.data(), static_cast<int>(bad.size()), narrow, 16, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_NE(platform::Utf16ToUtf8(bad).find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(TextTest, Win32SizeRules) {
  const char* text = "h\xC3\xA9llo";  // 6 bytes, 5 characters
  char16_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 6);  // terminator counted
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 6), 6);
  EXPECT_EQ(std::u16string(wide), u"h\u00E9llo");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 6, wide, 5), 5);  // explicit length: no terminator
  SetLastError(0);
  // Five units would hold the characters but not the terminator that -1 includes, so the call
  // fails and does not report a shortened count.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  const char16_t smile[] = {0xD83D, 0xDE00, 0};
  char narrow[8];
  // Four bytes for the one character plus the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, -1, nullptr, 0, nullptr, nullptr), 5);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, -1, narrow, 5, nullptr, nullptr), 5);
  EXPECT_STREQ(narrow, "\xF0\x9F\x98\x80");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, -1, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  struct Refused {
    UINT codePage;
    const char* input;
    int inputSize;
    int outputSize;
  };
  // Each row breaks one rule: zero length, a negative length other than -1, null input, an
  // unsupported code page, and a negative output size.
  const Refused refused[] = {{CP_UTF8, text, 0, 8},
                             {CP_UTF8, text, -2, 8},
                             {CP_UTF8, nullptr, -1, 8},
                             {1252, text, -1, 8},
                             {CP_UTF8, text, -1, -1}};
  for (const Refused& r : refused) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(r.codePage, 0, r.input, r.inputSize, wide, r.outputSize), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // A null output buffer is accepted only together with size 0, which asks for the length.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TextTest, CharNextAndPrevStepWholeCharacters) {
  // 'a', e-acute (2), euro (3), emoji (4), then the terminator at 10.
  const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::vector<int> starts = {0, 1, 3, 6, 10};
  // Each neighbouring pair of offsets is stepped in both directions: from 1 forward to 3, then
  // from 3 back to 1.
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    EXPECT_EQ(CharNextA(text + starts[i]), text + starts[i + 1]) << starts[i];
    EXPECT_EQ(CharPrevA(text, text + starts[i + 1]), text + starts[i]) << starts[i + 1];
  }
  EXPECT_EQ(CharNextA(text + 10), text + 10);  // never past the terminator
  EXPECT_EQ(CharPrevA(text, text), text);      // never before the start

  // Bytes that are not UTF-8 are single steps, and a cut-off character stops at the terminator.
  const char* stray =
      "a\x80\x80"
      "b";
  // The literal is split because "\x80b" would take the b as another hex digit. The last step
  // forward goes from b at offset 3 to the terminator at 4.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CharNextA(stray + i), stray + i + 1);
    EXPECT_EQ(CharPrevA(stray, stray + i + 1), stray + i);
  }
  const char* cutOff = "\xE2\x82";
  EXPECT_EQ(CharNextA(cutOff), cutOff + 1);
  EXPECT_EQ(CharNextA(cutOff + 1), cutOff + 2);
  EXPECT_EQ(CharNextA(cutOff + 2), cutOff + 2);
  // The lead byte E2 announces three bytes but only two are there, so stepping back does not join
  // them.
  EXPECT_EQ(CharPrevA(cutOff, cutOff + 2), cutOff + 1);
  // The euro sign's last two bytes, seen from a start inside it: each stands alone.
  EXPECT_EQ(CharPrevA(text + 4, text + 6), text + 5);
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The row with C3 89 and C3 A9 compares capital and small e-acute: they stay different, ordered
  // by their second bytes. A string that is a prefix of the other sorts first.
  const Case cases[] = {{"abc", "ABC", 0},
                        {"Path\\File", "path\\FILE", 0},
                        {"a", "b", -1},
                        {"B", "a", 1},
                        {"abc", "ab", 1},
                        {"", "", 0},
                        {"", "a", -1},
                        {"\xC3\x89", "\xC3\xA9", -1},
                        {"\xC3\xA9", "\xC3\xA9", 0}};
  // Only the sign of a comparison is checked, so a result of -32 counts as -1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(lstrcmpiA(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(platform::AsciiCompareNoCase(c.a, c.b)), c.sign);
  }
  // '[' comes directly after 'Z' in ASCII and would show a range check that is one too wide.
  EXPECT_EQ(platform::AsciiLower(std::string("ABC\xC3\x89z[")), "abc\xC3\x89z[");
  EXPECT_EQ(platform::AsciiLower('Q'), 'q');
  EXPECT_EQ(platform::AsciiLower('\xC9'), '\xC9');
}

TEST(TextTest, CutsFallOnCharacterBoundaries) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // 1 + 2 + 3 bytes
  // Indexed by max. A limit of 2 would split the e-acute at offsets 1 and 2, so 1 byte fits; 3 to
  // 5 stop ahead of the euro sign; 7 is more than the text and gives its full 6.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t max = 0; max < 8; ++max) {
    EXPECT_EQ(platform::Utf8FitLength(text.data(), text.size(), max), expected[max]) << max;
  }
  EXPECT_EQ(platform::Utf8FitLength("\xF0\x9F\x98\x80", 4, 3), 0u);
  EXPECT_EQ(platform::Utf8FitLength("\xFF\xFF\xFF", 3, 2), 2u);  // stray bytes are one character each

  struct Copy {
    size_t size;
    const char* source;
    const char* result;
    bool whole;
  };
  // The size includes the terminator. Size 7 takes all six bytes, size 6 leaves five and drops
  // only the c, and size 5 leaves four, too few for the euro sign after "ab". Size 1 has room for
  // the terminator alone, which is a complete copy only of an empty source.
  const Copy copies[] = {{7,
                          "ab\xE2\x82\xAC"
                          "c",
                          "ab\xE2\x82\xAC"
                          "c",
                          true},
                         {6,
                          "ab\xE2\x82\xAC"
                          "c",
                          "ab\xE2\x82\xAC", false},
                         {5,
                          "ab\xE2\x82\xAC"
                          "c",
                          "ab", false},
                         {1, "x", "", false},
                         {1, "", "", true}};
  for (const Copy& c : copies) {
    char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_EQ(platform::CopyTextCut(buffer, c.size, c.source), c.whole) << c.size;
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the buffer
  }
  // With size 0 not even a terminator fits, so the call reports a cut and leaves the byte alone.
  char untouched = '#';
  EXPECT_FALSE(platform::CopyTextCut(&untouched, 0, "x"));
  EXPECT_EQ(untouched, '#');
}

}  // namespace
