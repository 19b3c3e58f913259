// Month names (CXDATE_) and the free-form date parser CParseDate.
// The tables are constant; a CParseDate object belongs to one thread.
#include "cxTools/cxDate.h"

#include <cstring>

#include "cxTools/cxStr.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace {

// Each month may have a second spelling: the Windows-1252 bytes of names with a-umlaut (0xE4) or e-acute (0xE9).
// Names are written with octal escapes: UTF-8 \303\244 / \303\251, Windows-1252 \344 / \351.
struct MonthName {
  const char* name;
  // Null when the name is plain ASCII and has a single spelling.
  const char* legacy;
};

// The position gives the month: entry 0 is January, so a match at i means month i + 1.
const MonthName kEnglish[12] = {{"jan", nullptr}, {"feb", nullptr}, {"mar", nullptr}, {"apr", nullptr},
                                {"may", nullptr}, {"jun", nullptr}, {"jul", nullptr}, {"aug", nullptr},
                                {"sep", nullptr}, {"oct", nullptr}, {"nov", nullptr}, {"dec", nullptr}};
// An octal escape ends after three digits, so the c after \351 stays a letter; a hexadecimal
// escape would absorb it.
const MonthName kFrench[12] = {{"jan", nullptr},  {"f\303\251v", "f\351v"}, {"mar", nullptr},
                               {"apr", nullptr},  {"mai", nullptr},         {"juin", nullptr},
                               {"juil", nullptr}, {"aug", nullptr},         {"sept", nullptr},
                               {"oct", nullptr},  {"nov", nullptr},         {"d\303\251c", "d\351c"}};
const MonthName kGerman[12] = {{"jan", nullptr}, {"feb", nullptr}, {"m\303\244r", "m\344r"}, {"apr", nullptr},
                               {"mai", nullptr}, {"jun", nullptr}, {"jul", nullptr},         {"aug", nullptr},
                               {"sep", nullptr}, {"okt", nullptr}, {"nov", nullptr},         {"dez", nullptr}};
const MonthName kFinnish[12] = {
    {"tammi", nullptr}, {"helmi", nullptr},         {"maalis", nullptr},          {"huhti", nullptr},
    {"touko", nullptr}, {"kes\303\244", "kes\344"}, {"hein\303\244", "hein\344"}, {"elo", nullptr},
    {"syys", nullptr},  {"loka", nullptr},          {"marras", nullptr},          {"joulu", nullptr}};
// Names shared by several tables, such as "mai", stand for the same month in each, so the search
// order does not change the result. A new table has to keep this.
const MonthName* const kTables[] = {kEnglish, kFrench, kGerman, kFinnish};

const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

bool _dateSameName(const char* token, const MonthName& month) {
  return platform::AsciiCompareNoCase(token, month.name) == 0 ||
         (month.legacy && platform::AsciiCompareNoCase(token, month.legacy) == 0);
}

int _dateMonthByName(const char* token) {
  for (const MonthName* table : kTables) {
    for (int i = 0; i < 12; ++i) {
      if (_dateSameName(token, table[i])) return i + 1;
    }
  }
  return 0;
}

// atoi's leading value, saturated instead of overflowing.
int _dateLeadingValue(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Growth stops at 1000000000, so value stays below ten billion and cannot overflow; further
    // digits are consumed without effect, and the clamp below brings the result into int range.
    if (value < 1000000000LL) value = value * 10 + (*text - '0');
  }
  if (value > 1000000000LL) value = 1000000000LL;
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

int CXDATE_MonthNum(const char* token) {
  if (!token) return 0;
  int value = _dateLeadingValue(token);
  // A leading number wins over a name, so "7" and "7th" both give 7. "13" is out of range, goes to
  // the name search and ends as 0.
  if (value >= 1 && value <= 12) return value;
  return _dateMonthByName(token);
}

// Unlike CXDATE_MonthNum, accepts names only: "7" gives 0 here.
int CXDATE_IsMonth(const char* token) {
  if (!token) return 0;
  return _dateMonthByName(token) ? 1 : 0;
}

CParseDate::CParseDate()
    : m_nYear(0), m_nMonth(0), m_nDay(0), m_nHour(0), m_nMinute(0), m_nSecond(0), m_tokens(nullptr) {
  m_szDate[0] = '\0';
  m_szTime[0] = '\0';
  m_szInput[0] = '\0';
}

int CParseDate::isDOW(const char* token) {
  for (const char* day : kWeekdays) {
    if (platform::AsciiCompareNoCase(token, day) == 0) return 1;
  }
  return 0;
}

// An empty token counts as a number, so Parse tests for emptiness before it calls this.
int CParseDate::isNUM(const char* token) {
  for (; *token; ++token) {
    if (*token < '0' || *token > '9') return 0;
  }
  return 1;
}

// Works in three passes: cuts the text at its first colon into date and time, sorts the date
// tokens into year, month and day, then reads the time. While tokens are being sorted, -1 means
// "not found yet". The result 1 says that all three date fields were filled, not that they form a
// real calendar date.
int CParseDate::Parse(const char* text) {
  m_nYear = m_nMonth = m_nDay = m_nHour = m_nMinute = m_nSecond = -1;
  if (!text) text = "";
  // Bounded copies: the text comes from the network.
  platform::CopyTextCut(m_szInput, sizeof m_szInput, text);
  platform::CopyTextCut(m_szDate, sizeof m_szDate, text);
  for (char* p = m_szDate; *p; ++p) *p = platform::AsciiLower(*p);

  m_szTime[0] = '\0';
  char* colon = std::strchr(m_szDate, ':');
  if (colon) {
    if (colon - m_szDate < 3) {
      // A colon this early leaves no room for a date before the time.
      m_nHour = m_nMinute = m_nSecond = 0;
      // The date fields are still -1 here, which tells this exit from a parsed date.
      return 0;
    }
    // The hour is the (one or two) digits before the colon; the character before the hour separates it
    // from the date and goes.
    char* hour = colon;
    while (hour > m_szDate && colon - hour < 2 && hour[-1] >= '0' && hour[-1] <= '9') --hour;
    platform::CopyTextCut(m_szTime, sizeof m_szTime, hour);
    // In "6 nov 1994 08:49" the colon is at 13 and the hour at 11, so the cut at 10 leaves "6 nov
    // 1994" and the time is "08:49".
    m_szDate[hour > m_szDate ? hour - m_szDate - 1 : 0] = '\0';
  }
  CXSTR_Squish(CXSTR_Trim(m_szDate));
  CXSTR_Squish(CXSTR_Trim(m_szTime));

  m_tokens.Parse(m_szDate, " /-,");
  m_nYear = m_nMonth = m_nDay = -1;
  // The entry count is needed because empty entries take up positions: "a,,b" fills three entries
  // but counts as 2, and a loop over the count would miss the last one.
  int entries = m_tokens.GetEntryCount();
  for (int i = 0; i < entries; ++i) {
    const char* token = m_tokens[i];
    if (!*token || isDOW(token)) continue;
    if (!isNUM(token)) {
      if (m_nMonth == -1) m_nMonth = CXDATE_MonthNum(token);
      continue;
    }
    int value = _dateLeadingValue(token);
    // Above 31 it can be neither day nor month, so it is the year, wherever it stands; the first
    // such number is kept.
    if (value > 31) {
      if (m_nYear == -1) m_nYear = value;
    } else if (m_nYear != -1) {
      // After a leading year the order is month, then day: "1994-11-06" gives 11 and 6.
      if (m_nMonth == -1) {
        m_nMonth = value;
      } else if (m_nDay == -1) {
        m_nDay = value;
      }
    } else if (m_nMonth == -1 && m_nDay == -1) {
      bool monthFollows = false;
      // The first small number is ambiguous, so the rest is searched for a month name. "6 nov
      // 1994" has one, which makes 6 the day; "11/6/94" has none, which makes 11 the month and 6
      // the day.
      for (int k = i + 1; k < entries && !monthFollows; ++k) {
        const char* later = m_tokens[k];
        monthFollows = *later && !isNUM(later) && CXDATE_MonthNum(later) != 0;
      }
      if (monthFollows) {
        m_nDay = value;
      } else {
        m_nMonth = value;
      }
    } else if (m_nDay == -1) {
      m_nDay = value;
    } else if (m_nMonth == -1) {
      m_nMonth = value;
    } else {
      // Month and day are taken, so a third small number is the year: "11/6/30" gives 30, which
      // becomes 1930 below.
      m_nYear = value;
    }
  }
  if (m_nYear != -1 && m_nYear < 100) m_nYear += 1900;
  if (m_nYear == -1) {
    // A date without a year lies within the last twelve months.
    SYSTEMTIME today{};
    GetLocalTime(&today);
    // On 15 March 1999, "mar 20" is still to come and gets 1998, while "mar 15" gets 1999. With no
    // month found, -1 compares as earlier and the current year is used.
    bool later = m_nMonth > today.wMonth || (m_nMonth == today.wMonth && m_nDay > today.wDay);
    m_nYear = later ? today.wYear - 1 : today.wYear;
  }

  m_nHour = m_nMinute = m_nSecond = 0;
  bool am = false, pm = false;
  // The time was cut from the lower-cased date text, so "AM" and "PM" match as well. Everything
  // from the marker on is dropped.
  if (char* marker = std::strstr(m_szTime, "am")) {
    *marker = '\0';
    am = true;
  }
  if (char* marker = std::strstr(m_szTime, "pm")) {
    *marker = '\0';
    pm = true;
  }
  m_tokens.Parse(m_szTime, ":");
  // Absent parts read as "" and count as 0, so "8:49" has second 0. This parse reuses the work
  // buffer, so the date tokens are no longer valid.
  m_nHour += _dateLeadingValue(m_tokens[0]);
  m_nMinute += _dateLeadingValue(m_tokens[1]);
  m_nSecond += _dateLeadingValue(m_tokens[2]);
  // 1 pm becomes 13 and 12 pm stays 12; 12 am becomes 0.
  if (pm && m_nHour < 12) m_nHour += 12;
  if (am && m_nHour == 12) m_nHour = 0;

  return m_nYear != -1 && m_nMonth != -1 && m_nDay != -1 ? 1 : 0;
}
