// Tests of the tokeniser: counts, empty tokens, limits, separator persistence and UTF-8 text.
// Single-threaded.
#include "cxTools/cxTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds cxTokens texts with different separators and limits. Parse splits the text into the
// object's table and returns the count, which GetCount repeats, and operator[] then reads single
// tokens. Both the table and the separator set stay in the object, so several tests reuse one
// object to see what a later Parse keeps and what it clears.
struct TokenCase {
  const char* text;
  const char* separators;
  int maxCount;
  int count;
  std::vector<std::string> tokens;  // entries 0.. as read by operator[]
};

TEST(cxTokensTest, SplitsAsDescribed) {
  // A separator at the end opens no further token, so "a," gives 1 and ",,," gives 3. A limit of 3
  // drops "d" rather than joining it to "c". Without separators the whole text is one token.
  const TokenCase cases[] = {
      {"a,,b", ",", 1024, 2, {"a", "", "b", ""}},
      {"a,b,c", ",", 1024, 3, {"a", "b", "c"}},
      {"a,", ",", 1024, 1, {"a", ""}},
      {"a,b,c,d", ",", 3, 3, {"a", "b", "c", ""}},
      {"", ",", 1024, 0, {""}},
      {",,,", ",", 1024, 3, {"", "", "", ""}},
      {"abc def", "", 1024, 1, {"abc def"}},
      {"22 nov/1999-10", " /-,", 1024, 4, {"22", "nov", "1999", "10"}},
      {"\xC3\xA4,\xC3\xB6", ",", 1024, 2, {"\xC3\xA4", "\xC3\xB6"}},
      // A multibyte separator splits only at whole characters: è (C3 A8) is not é (C3 A9).
      {"a\xC3\xA9"
       "b\xC3\xA9"
       "c",
       "\xC3\xA9",
       1024,
       3,
       {"a", "b", "c"}},
      {"a\xC3\xA8"
       "b",
       "\xC3\xA9",
       1024,
       1,
       {"a\xC3\xA8"
        "b",
        ""}},
      {"a,b", ",", 0, 0, {"", ""}},
  };
  for (const TokenCase& c : cases) {
    cxTokens tokens;
    EXPECT_EQ(c.count, tokens.Parse(c.maxCount, c.text, c.separators)) << c.text;
    EXPECT_EQ(c.count, tokens.GetCount());
    // Several rows list one entry more than the count, which checks that reading just past the
    // last token gives empty text.
    for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(c.tokens[i], tokens[static_cast<int>(i)]) << c.text;
  }
}

TEST(cxTokensTest, IndexOutsideTheTableGivesEmptyText) {
  cxTokens tokens(",");
  tokens.Parse("a,b");
  // Covers indexes below zero, unused ones inside the 1024 entries, and ones beyond them.
  for (int index : {-1, -1000, 2, 500, 1023, 1024, 1025, 100000}) {
    ASSERT_NE(nullptr, tokens[index]);
    EXPECT_STREQ("", tokens[index]) << index;
  }
}

TEST(cxTokensTest, StopsAt1024Tokens) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += i ? ",x" : "x";
  cxTokens tokens(",");
  EXPECT_EQ(1024, tokens.Parse(text.c_str()));
  // The last index in use is 1023; the 976 tokens after it are dropped.
  EXPECT_STREQ("x", tokens[1023]);
  EXPECT_STREQ("", tokens[1024]);
}

TEST(cxTokensTest, SeparatorSetPersistsUntilReplaced) {
  cxTokens tokens(";");
  EXPECT_EQ(2, tokens.Parse("a;b"));
  EXPECT_EQ(2, tokens.Parse("c;d,e"));
  // The comma is still ordinary text here, since the set is ";" from the constructor.
  EXPECT_STREQ("d,e", tokens[1]);
  EXPECT_EQ(3, tokens.Parse("c;d,e", ";,"));
  // Splits at the comma because the set given with the previous call has replaced the
  // constructor's.
  EXPECT_EQ(2, tokens.Parse("f,g"));
}

TEST(cxTokensTest, NullTextClearsTheTable) {
  cxTokens tokens(",");
  tokens.Parse("a,b");
  EXPECT_EQ(0, tokens.Parse(nullptr));
  // The earlier tokens must be gone as well, not just the count.
  EXPECT_STREQ("", tokens[0]);
  EXPECT_EQ(0, tokens.GetCount());
}

TEST(cxTokensTest, LongTextIsCutAtACharacterBoundary) {
  std::string text(10239, 'a');
  text += "\xC3\xA9";  // would end at byte 10241: it does not fit and is dropped whole
  cxTokens tokens(",");
  EXPECT_EQ(1, tokens.Parse(text.c_str()));
  EXPECT_EQ(10239u, std::string(tokens[0]).size());
}

}  // namespace
