// Tests of the clocks and of the FILETIME, SYSTEMTIME, DOS and Unix time conversions.
// Threading: single-threaded; the local-time test sets TZ for its own duration only.
#include "platform/wintime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The cast to 64 bits comes before the shift, since shifting a 32-bit DWORD by 32 is undefined. A
// high half of 1 and a low half of 0 give 0x100000000.
uint64_t Units(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The inverse of Units: the mask keeps the low 32 bits and the shift moves the high 32 bits down,
// so both casts fit a DWORD.
FILETIME FileTime(uint64_t units) {
  return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

// The values are cast without a check, so that the tests can build unreal times such as month 13.
// wDayOfWeek stays 0, which shows that SystemTimeToFileTime does not depend on it.
SYSTEMTIME Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

// The year counted from 1980 starts at bit 9, the month at bit 5 and the day at bit 0: 2024-02-29
// gives 44 << 9 | 2 << 5 | 29 = 0x585D. The month has four bits, so the unreal months 13 and 15
// can still be encoded.
WORD DosDate(int year, int month, int day) { return static_cast<WORD>(((year - 1980) << 9) | (month << 5) | day); }
// The last argument counts steps of two seconds: 29 stands for 58 seconds, and 30 encodes the
// unreal 60. 12:30 with 15 steps gives 0x63CF.
WORD DosTime(int hour, int minute, int secondUnits) {
  return static_cast<WORD>((hour << 11) | (minute << 5) | secondUnits);
}

TEST(WinTimeTest, SystemTimeAndFileTimeConvertBothWays) {
  struct Case {
    SYSTEMTIME fields;
    uint64_t units;
    // Sunday is 0, so 1601-01-01, a Monday, expects 1. It stands apart from the fields because
    // only the way back fills in a weekday.
    WORD dayOfWeek;
  };
  // Units are 100 ns steps since 1601-01-01. The 1970 row is 11644473600 seconds times 10,000,000,
  // and the 789 ms of the 2000 row are the 7890000 at the end of its number.
  const Case cases[] = {
      {Fields(1601, 1, 1), 0, 1},
      {Fields(1970, 1, 1), 116444736000000000ULL, 4},
      {Fields(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ULL, 2},
      {Fields(9999, 12, 31, 23, 59, 59, 999), 2650467743999990000ULL, 5},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &ft)) << c.fields.wYear;
    EXPECT_EQ(Units(ft), c.units);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.fields.wYear);
    EXPECT_EQ(back.wMonth, c.fields.wMonth);
    EXPECT_EQ(back.wDay, c.fields.wDay);
    EXPECT_EQ(back.wHour, c.fields.wHour);
    EXPECT_EQ(back.wMinute, c.fields.wMinute);
    EXPECT_EQ(back.wSecond, c.fields.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.fields.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
}

TEST(WinTimeTest, SystemTimeToFileTimeRefusesUnrealTimes) {
  // Each row breaks one limit. 1600-12-31 is the day before the first FILETIME, and 1900 is no
  // leap year because it divides by 100 but not by 400, unlike 2000 in the test above.
  const SYSTEMTIME cases[] = {Fields(1600, 12, 31),
                              Fields(2023, 0, 1),
                              Fields(2023, 13, 1),
                              Fields(2023, 2, 29),
                              Fields(1900, 2, 29),
                              Fields(2023, 6, 31),
                              Fields(2023, 6, 0),
                              Fields(2023, 6, 1, 24),
                              Fields(2023, 6, 1, 0, 60),
                              Fields(2023, 6, 1, 0, 0, 60),
                              Fields(2023, 6, 1, 0, 0, 0, 1000)};
  for (const SYSTEMTIME& st : cases) {
    FILETIME ft{};
    // Clearing the error first ensures that the code checked below was set by this call and not
    // left by the previous row.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // With the top bit set the value exceeds the signed 64-bit range, and the conversion must refuse
  // it.
  FILETIME tooLarge = FileTime(0x8000000000000000ULL);
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
}

TEST(WinTimeTest, DosDateTimeAcceptsOnlyRealDates) {
  struct Case {
    WORD date;
    WORD time;
    bool real;
    SYSTEMTIME fields;  // expected when real
  };
  const Case cases[] = {
      {DosDate(1980, 1, 1), DosTime(0, 0, 0), true, Fields(1980, 1, 1)},
      {DosDate(2107, 12, 31), DosTime(23, 59, 29), true, Fields(2107, 12, 31, 23, 59, 58)},
      {DosDate(2024, 2, 29), DosTime(12, 30, 15), true, Fields(2024, 2, 29, 12, 30, 30)},
      {DosDate(2000, 2, 29), DosTime(0, 0, 1), true, Fields(2000, 2, 29, 0, 0, 2)},
      {DosDate(2023, 1, 31), DosTime(0, 0, 0), true, Fields(2023, 1, 31)},
      {DosDate(2023, 4, 30), DosTime(0, 0, 0), true, Fields(2023, 4, 30)},
      {DosDate(2023, 2, 29), 0, false, {}},  // not a leap year
      {DosDate(2100, 2, 29), 0, false, {}},  // century, not a leap year
      {DosDate(2024, 2, 30), 0, false, {}},
      {DosDate(2023, 4, 31), 0, false, {}},
      {DosDate(2023, 0, 10), 0, false, {}},
      {DosDate(2023, 13, 10), 0, false, {}},
      {DosDate(2023, 15, 10), 0, false, {}},
      {DosDate(2023, 5, 0), 0, false, {}},
      {0, 0, false, {}},  // month 0, day 0: the all-zero stamp of an unset field
      {DosDate(2023, 5, 1), DosTime(24, 0, 0), false, {}},
      {DosDate(2023, 5, 1), DosTime(0, 60, 0), false, {}},
      {DosDate(2023, 5, 1), DosTime(0, 0, 30), false, {}},  // 60 seconds
  };
  for (const Case& c : cases) {
    // A start value that matches no expected result, so a call that reports success without
    // writing the time fails the comparison.
    FILETIME ft = FileTime(12345);
    SetLastError(0);
    BOOL ok = DosDateTimeToFileTime(c.date, c.time, &ft);
    EXPECT_EQ(ok != FALSE, c.real) << std::hex << c.date << " " << c.time;
    if (!c.real) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      continue;
    }
    // The expected time comes from SystemTimeToFileTime, so this test leans on the conversions
    // checked above. The way back must return the same two words, as the seconds here are even and
    // carry no milliseconds.
    FILETIME expected{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &expected));
    EXPECT_EQ(Units(ft), Units(expected)) << std::hex << c.date << " " << c.time;
    WORD date = 0, time = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
  }
}

TEST(WinTimeTest, FileTimeToDosDateTimeKeepsTheDosRangeAndEvenSeconds) {
  WORD date = 0, time = 0;
  SYSTEMTIME st = Fields(2023, 7, 14, 9, 41, 57, 999);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
  EXPECT_EQ(date, DosDate(2023, 7, 14));
  // 57.999 seconds become 28 steps, that is 56 seconds: the odd second and the milliseconds are
  // cut off, not rounded up to 29.
  EXPECT_EQ(time, DosTime(9, 41, 28));

  // The first time is one second before the DOS range. The second needs a year offset of 128,
  // which does not fit the seven bits of the year. Both are valid FILETIMEs, so only the DOS step
  // may fail.
  for (const SYSTEMTIME& outside : {Fields(1979, 12, 31, 23, 59, 59), Fields(2108, 1, 1)}) {
    ASSERT_TRUE(SystemTimeToFileTime(&outside, &ft));
    SetLastError(0);
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &date, &time)) << outside.wYear;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(WinTimeTest, CompareFileTimeOrdersAll64Bits) {
  struct Case {
    uint64_t a, b;
    LONG expected;
  };
  // The fourth row fails if the low halves are compared first, as 0 is below 0xFFFFFFFF there. The
  // last fails under a signed comparison, where 0x8000000000000000 would be negative.
  const Case cases[] = {{0, 0, 0},
                        {1, 2, -1},
                        {2, 1, 1},
                        {0x100000000ULL, 0xFFFFFFFFULL, 1},
                        {0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, -1}};
  for (const Case& c : cases) {
    FILETIME a = FileTime(c.a), b = FileTime(c.b);
    EXPECT_EQ(CompareFileTime(&a, &b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(WinTimeTest, UnixTimeConvertsWithOffsetAndHundredNanosecondUnits) {
  EXPECT_EQ(Units(platform::UnixToFileTime(0, 0)), 116444736000000000ULL);
  EXPECT_EQ(Units(platform::UnixToFileTime(-11644473600LL, 0)), 0u);
  EXPECT_EQ(Units(platform::UnixToFileTime(-11644473601LL, 0)), 0u);  // before 1601: the earliest time
  // This many seconds times 10,000,000 would overflow, so the result must stop at the largest
  // signed 64-bit value.
  EXPECT_EQ(Units(platform::UnixToFileTime(INT64_MAX, 0)), 0x7FFFFFFFFFFFFFFFULL);

  uint32_t nanoseconds = 1;
  FILETIME ft = platform::UnixToFileTime(1700000000, 123456789);
  EXPECT_EQ(platform::FileTimeToUnix(ft, &nanoseconds), 1700000000);
  // 123456789 ns hold 1234567 whole units of 100 ns, so the last 89 ns are lost and 123456700 come
  // back.
  EXPECT_EQ(nanoseconds, 123456700u);
  EXPECT_EQ(platform::FileTimeToUnix(platform::UnixToFileTime(-1, 0)), -1);

  SYSTEMTIME st{};
  ft = platform::UnixToFileTime(-1, 0);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 1969);
  EXPECT_EQ(st.wSecond, 59);
}

TEST(WinTimeTest, ClocksAgreeWithTheSystemClock) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t difference = platform::FileTimeToUnix(now) - static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(difference), 60);

  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  FILETIME fromFields{};
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &fromFields));
  EXPECT_LE(std::llabs(platform::FileTimeToUnix(fromFields) - platform::FileTimeToUnix(now)), 60);

  // With the zone set to UTC, local time is UTC.
  const char* savedZone = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. After this,
  // savedZone only tells whether TZ was set at all.
  const std::string saved = savedZone ? savedZone : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  SYSTEMTIME local{};
  GetLocalTime(&local);
  // An unset TZ is removed again rather than set to empty text. The zone is restored before the
  // next ASSERT, which would leave the function on failure with TZ still changed.
  if (savedZone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  FILETIME fromLocal{};
  ASSERT_TRUE(SystemTimeToFileTime(&local, &fromLocal));
  EXPECT_LE(std::llabs(platform::FileTimeToUnix(fromLocal) - platform::FileTimeToUnix(now)), 60);

  const DWORD first = GetTickCount();
  const DWORD second = GetTickCount();
  // The unsigned difference stays right when the counter wraps: from 0xFFFFFFFF to 4 is 5. A step
  // backwards would give a huge number and fail.
  EXPECT_LT(static_cast<DWORD>(second - first), 3600u * 1000u);  // never goes backwards
}

}  // namespace
