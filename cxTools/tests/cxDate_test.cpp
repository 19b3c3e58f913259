// Tests of month-name recognition and the free-form date parser, hostile inputs included.
// Single-threaded.
#include "cxTools/cxDate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/wintime.h"

namespace {

// Checks month recognition through two free functions, then whole dates through CParseDate, whose
// Parse returns 1 or 0 and leaves its results in the m_n fields. Tables pair each input with its
// expected values, and the loops stream the input so that a failure names its row. Each pass of a
// parsing loop makes a fresh CParseDate, so no field can carry over from the text before it.
TEST(cxDateTest, MonthNumbers) {
  struct {
    const char* token;
    int month;
    // Kept apart from month because a number gives a month without being a name: "3" yields month
    // 3 but isMonth 0, while "mar" yields 3 and 1.
    int isMonth;
  } const cases[] = {
      {"3", 3, 0},
      {"12abc", 12, 0},
      {"13", 0, 0},
      {"0", 0, 0},
      {"mar", 3, 1},
      {"MAR", 3, 1},
      {"m\xC3\xA4r", 3, 1},
      {"m\xE4r", 3, 1},
      {"f\xC3\xA9v", 2, 1},
      {"f\xE9v", 2, 1},
      {"d\303\251c", 12, 1},
      {"d\351c", 12, 1},
      {"juin", 6, 1},
      {"juil", 7, 1},
      {"sept", 9, 1},
      {"okt", 10, 1},
      {"dez", 12, 1},
      {"mai", 5, 1},
      {"tammi", 1, 1},
      {"kes\xC3\xA4", 6, 1},
      {"kes\xE4", 6, 1},
      {"hein\xC3\xA4", 7, 1},
      {"hein\xE4", 7, 1},
      {"Joulu", 12, 1},
      {"xyz", 0, 0},
      {"ma", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.month, CXDATE_MonthNum(c.token)) << c.token;
    EXPECT_EQ(c.isMonth, CXDATE_IsMonth(c.token)) << c.token;
  }
  EXPECT_EQ(0, CXDATE_MonthNum(nullptr));
  EXPECT_EQ(0, CXDATE_IsMonth(nullptr));
}

struct DateCase {
  const char* text;
  int result;
  // A part missing from the text is expected as 0, and a two-digit year in full: "99" gives 1999.
  int year, month, day, hour, minute, second;
};

TEST(cxDateTest, ParsesDatesAndTimes) {
  // The am and pm rows pin the 12-hour rules: 12:15 am becomes hour 0, 12:15 pm stays 12, and
  // 3:05:09 PM becomes 15.
  const DateCase cases[] = {
      {"22 Nov 1999 10:30:00", 1, 1999, 11, 22, 10, 30, 0},
      {"11/22/1999", 1, 1999, 11, 22, 0, 0, 0},
      {"1999-11-22", 1, 1999, 11, 22, 0, 0, 0},
      {"Mon, 22 Nov 1999", 1, 1999, 11, 22, 0, 0, 0},
      {"22 juin 1999", 1, 1999, 6, 22, 0, 0, 0},
      {"3 tammi 2000", 1, 2000, 1, 3, 0, 0, 0},
      {"22 d\303\251c 99", 1, 1999, 12, 22, 0, 0, 0},
      {"22 Nov 1999 9:30", 1, 1999, 11, 22, 9, 30, 0},
      {"22 Nov 1999 12:15 pm", 1, 1999, 11, 22, 12, 15, 0},
      {"22 Nov 1999 12:15 am", 1, 1999, 11, 22, 0, 15, 0},
      {"22 Nov 1999 3:05:09 PM", 1, 1999, 11, 22, 15, 5, 9},
      {"22 Nov 1999 11:59am", 1, 1999, 11, 22, 11, 59, 0},
  };
  for (const DateCase& c : cases) {
    CParseDate date;
    EXPECT_EQ(c.result, date.Parse(c.text)) << c.text;
    EXPECT_EQ(c.year, date.m_nYear) << c.text;
    EXPECT_EQ(c.month, date.m_nMonth) << c.text;
    EXPECT_EQ(c.day, date.m_nDay) << c.text;
    EXPECT_EQ(c.hour, date.m_nHour) << c.text;
    EXPECT_EQ(c.minute, date.m_nMinute) << c.text;
    EXPECT_EQ(c.second, date.m_nSecond) << c.text;
  }
}

TEST(cxDateTest, DateWithoutYearLiesInTheLastTwelveMonths) {
  SYSTEMTIME today{};
  GetLocalTime(&today);
  CParseDate date;
  EXPECT_EQ(1, date.Parse("Nov 22 10:30"));
  EXPECT_EQ(11, date.m_nMonth);
  EXPECT_EQ(22, date.m_nDay);
  EXPECT_EQ(10, date.m_nHour);
  EXPECT_EQ(30, date.m_nMinute);
  // The comparison is strict, so 22 November itself already belongs to the current year: on 21
  // November 2030 the expected year is 2029, a day later 2030.
  bool notYet = today.wMonth < 11 || (today.wMonth == 11 && today.wDay < 22);
  EXPECT_EQ(notYet ? today.wYear - 1 : today.wYear, date.m_nYear);
}

TEST(cxDateTest, HostileInputsAreSafe) {
  const std::string longText = "22 Nov 1999 " + std::string(5000, 'x') + " 10:30";
  const std::string longTime = "22 Nov 1999 10:" + std::string(5000, '5');
  std::string longUtf8;
  for (int i = 0; i < 40; ++i) longUtf8 += "\xC3\xA9";
  longUtf8 += " 22 Nov 1999";
  const std::string colons(300, ':');
  const char* inputs[] = {
      ":",
      "1:",
      "12:",
      ":30 22 Nov 1999",
      "1:23 Nov 1999",
      "12:30 22 Nov 1999",
      "",
      "   ",
      "a:b:c:d:e",
      longText.c_str(),
      longTime.c_str(),
      longUtf8.c_str(),
      colons.c_str(),
      "99999999999999999999 Nov 3",
      "22 Nov 1999 99999999999999:99999999999:9999999999",
  };
  for (const char* input : inputs) {
    CParseDate date;
    int result = date.Parse(input);
    // Either result will do here; what counts is that Parse comes back with a proper 0 or 1 on
    // overlong tokens and overflowing numbers.
    EXPECT_TRUE(result == 0 || result == 1) << input;
  }
  // A colon ahead of the date must give exactly 0, even where a complete date follows it.
  for (const char* early : {":", "1:", "12:", ":30 22 Nov 1999", "1:23 Nov 1999", "12:30 22 Nov 1999"}) {
    CParseDate date;
    EXPECT_EQ(0, date.Parse(early)) << early;
  }
  // Only the date fields are compared, since they come before the 5000-byte token; the result of
  // this Parse is left open.
  CParseDate date;
  date.Parse(longText.c_str());
  EXPECT_EQ(1999, date.m_nYear);
  EXPECT_EQ(11, date.m_nMonth);
  EXPECT_EQ(22, date.m_nDay);
  EXPECT_EQ(0, date.Parse(nullptr));
}

}  // namespace
