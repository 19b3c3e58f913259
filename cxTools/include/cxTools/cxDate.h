// Month names (CXDATE_) and the free-form date parser CParseDate of the tool library. Text is UTF-8; month
// names with a or e accents are also accepted as single Windows-1252 bytes. CParseDate objects belong to one
// thread; the CXDATE_ functions keep no state.
#pragma once

#include "cxTools/cxTokens.h"

// A token's month number: its leading decimal value when that is 1 to 12, else its position in the first
// month table (English, French, German, Finnish) holding it as a whole word, ASCII case ignored; 0 for none
// and for null. Names with ä or é are accepted both in UTF-8 and as single Windows-1252 bytes.
int CXDATE_MonthNum(const char* token);
// 1 when token is a month name of any table (numbers are not), else 0; 0 for null.
int CXDATE_IsMonth(const char* token);

// Free-form date parser for the date column of the service's listings ("22 Nov 1999 10:30:00",
// "11/22/1999", "1999-11-22", "Mon, 22 Nov 1999", "Nov 22 10:30", "3 tammi 2000", ...).
class CParseDate {
 public:
  CParseDate();

  // Fills the six fields from text (hostile input is safe: at most 63 bytes are read, the time part at most
  // 31). Unknown parts stay -1; a missing year is taken from today so the date lies within the last twelve
  // months; a missing time is 00:00:00. Returns 1 when year, month and day are all known, else 0.
  int Parse(const char* text);

  int m_nYear;    // four-digit year, -1 while unset
  int m_nMonth;   // 1..12; 0 when a word that is no month took the month's place; -1 while unset
  int m_nDay;     // day of the month, -1 while unset
  int m_nHour;    // 0..23 (twelve am is 0, twelve pm is 12)
  int m_nMinute;  // 0 when not given
  int m_nSecond;  // 0 when not given

 private:
  static int isDOW(const char* token);
  static int isNUM(const char* token);

  char m_szDate[64];   // the lower-cased input, cut before the time
  char m_szTime[32];   // the time text
  char m_szInput[64];  // the input, unchanged
  cxTokens m_tokens;   // tokeniser for both parts
};
