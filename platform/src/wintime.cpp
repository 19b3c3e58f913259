// Clocks and the conversions between FILETIME, SYSTEMTIME, DOS date/time and Unix time.
// Threading: stateless apart from the system clocks; every function may be called from any thread.
#include "platform/wintime.h"

#include <time.h>

#include <cstdint>

namespace platform {
namespace {

// The 369 years hold 89 leap days: 369 * 365 + 89 = 134774 days of 86400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kDaysFrom1601To1970 = kSecondsFrom1601To1970 / 86400;
constexpr uint64_t kUnitsPerSecond = 10000000ULL;  // FILETIME counts 100 ns units
constexpr uint64_t kUnitsPerDay = kUnitsPerSecond * 86400;
constexpr uint64_t kLargestFileTime = 0x7FFFFFFFFFFFFFFFULL;  // larger values are not valid times

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 0 give 4294967296.
uint64_t ToUnits(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME FromUnits(uint64_t units) {
  return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table without a test.
int DaysInMonth(int64_t year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), valid for any year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the very end of a year, so January
  // and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: year -1 gives (-1 - 399) / 400 = -1, where plain division
  // would give 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // That day gives era 4 and day of era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The date of a day counted from 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Reverses DaysFromCivil, again counting from 0000-03-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this gives
  // 145999 / 365 = 399; without it the result would be year 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 / 153
  // = 1, April.
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// FILETIME units of a calendar time already checked to be real and not before 1601.
uint64_t UnitsFromFields(int64_t year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // A date before 1601 would make the sum negative, and the cast would turn it into a huge count.
  const uint64_t days = static_cast<uint64_t>(DaysFromCivil(year, month, day) + kDaysFrom1601To1970);
  const uint64_t seconds = static_cast<uint64_t>(hour) * 3600 + static_cast<uint64_t>(minute) * 60 + second;
  return days * kUnitsPerDay + seconds * kUnitsPerSecond + static_cast<uint64_t>(milliseconds) * 10000;
}

void FieldsFromUnits(uint64_t units, SYSTEMTIME* st) {
  const uint64_t days = units / kUnitsPerDay;
  const uint64_t rest = units % kUnitsPerDay;
  int64_t year;
  int month, day;
  CivilFromDays(static_cast<int64_t>(days) - kDaysFrom1601To1970, &year, &month, &day);
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  const uint64_t seconds = rest / kUnitsPerSecond;
  st->wHour = static_cast<WORD>(seconds / 3600);
  st->wMinute = static_cast<WORD>(seconds / 60 % 60);
  st->wSecond = static_cast<WORD>(seconds % 60);
  // The part below a millisecond is cut off, not rounded.
  st->wMilliseconds = static_cast<WORD>(rest % kUnitsPerSecond / 10000);
}

bool IsRealTime(int64_t year, int month, int day, int hour, int minute, int second) {
  // The month is tested before DaysInMonth uses it as an index.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace

FILETIME UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  // The last whole second that still begins within the valid range, counted from 1970.
  const int64_t largestSeconds = static_cast<int64_t>(kLargestFileTime / kUnitsPerSecond) - kSecondsFrom1601To1970;
  // Times out of range are clamped before the arithmetic below, which could otherwise wrap.
  if (seconds < -kSecondsFrom1601To1970) return FromUnits(0);
  if (seconds >= largestSeconds) return FromUnits(kLargestFileTime);
  // nanoseconds is expected to be below one second; what is less than 100 ns is lost.
  return FromUnits(static_cast<uint64_t>(seconds + kSecondsFrom1601To1970) * kUnitsPerSecond + nanoseconds / 100);
}

int64_t FileTimeToUnix(const FILETIME& ft, uint32_t* nanoseconds) {
  const uint64_t units = ToUnits(ft);
  // At most 9999999 * 100 = 999999900, which fits 32 bits. The fraction counts forward from the
  // returned second, also for times before 1970.
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>(units % kUnitsPerSecond * 100);
  return static_cast<int64_t>(units / kUnitsPerSecond) - kSecondsFrom1601To1970;
}

}  // namespace platform

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  // Keeps the low 32 bits, so the count starts again at 0 after about 49.7 days. Unsigned
  // subtraction of two counts still gives the right distance across one wrap.
  return static_cast<DWORD>(milliseconds);
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // The variant with a caller's buffer is used because localtime shares one result among threads.
  localtime_r(&now.tv_sec, &local);
  st->wYear = static_cast<WORD>(local.tm_year + 1900);
  st->wMonth = static_cast<WORD>(local.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  st->wDay = static_cast<WORD>(local.tm_mday);
  st->wHour = static_cast<WORD>(local.tm_hour);
  st->wMinute = static_cast<WORD>(local.tm_min);
  // A leap second shows as :60 in the C library; Win32 has no such second.
  st->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  st->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // UTC fields come from the same conversion that FileTimeToSystemTime uses, so the two agree.
  platform::FieldsFromUnits(platform::ToUnits(ft), st);
}

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (!ft) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  *ft = platform::UnixToFileTime(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  // The pointers are tested before the fields are read. wDayOfWeek is neither checked nor used,
  // and the upper year limit keeps the result within kLargestFileTime.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 ||
      !platform::IsRealTime(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond) ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ft = platform::FromUnits(platform::UnitsFromFields(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute,
                                                      st->wSecond, st->wMilliseconds));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || platform::ToUnits(*ft) > platform::kLargestFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::FieldsFromUnits(platform::ToUnits(*ft), st);
  return TRUE;
}

BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, LPFILETIME ft) {
  // The date packs 7 bits of year from 1980, 4 of month and 5 of day: 0x5A21 gives 45, 1 and 1,
  // which is 2025-01-01.
  const int year = 1980 + (fatDate >> 9);
  const int month = (fatDate >> 5) & 0x0F;
  const int day = fatDate & 0x1F;
  const int hour = fatTime >> 11;
  const int minute = (fatTime >> 5) & 0x3F;
  // Seconds are stored in steps of two. The stored values 30 and 31 would give 60 and 62, which
  // IsRealTime refuses, as it does month 0 and day 0.
  const int second = (fatTime & 0x1F) * 2;
  if (!ft || !platform::IsRealTime(year, month, day, hour, minute, second)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ft = platform::FromUnits(platform::UnitsFromFields(year, month, day, hour, minute, second, 0));
  return TRUE;
}

BOOL FileTimeToDosDateTime(const FILETIME* ft, WORD* fatDate, WORD* fatTime) {
  SYSTEMTIME st;
  // FileTimeToSystemTime also refuses a null ft, and st is read only after it has succeeded. 2107
  // is 1980 + 127, the last year that 7 bits can hold.
  if (!fatDate || !fatTime || !FileTimeToSystemTime(ft, &st) || st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fatDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *fatTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  // An odd second has been rounded down to the even one: 59 is stored as 29 and reads back as 58.
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // Both pointers must be valid. The halves are joined first so that the times compare as single
  // unsigned numbers.
  const uint64_t left = platform::ToUnits(*a);
  const uint64_t right = platform::ToUnits(*b);
  return left < right ? -1 : (left > right ? 1 : 0);
}
