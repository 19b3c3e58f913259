// Clocks and time conversions. DOS date/time conversions make no time-zone change; file times of host
// files are UTC as on Windows.
#pragma once

#include "platform/wintypes.h"

// Milliseconds since some fixed point (monotonic), wrapping at 2^32.
DWORD GetTickCount();
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTime(LPSYSTEMTIME st);
void GetSystemTimeAsFileTime(LPFILETIME ft);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
// Refuses (FALSE, ERROR_INVALID_PARAMETER) a date that is not real: month outside 1-12, day 0 or past the
// month's end, hour > 23, minute > 59, second > 59; the DOS year range is 1980-2107 by construction.
BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, LPFILETIME ft);
// Fails for times before 1980 or after 2107.
BOOL FileTimeToDosDateTime(const FILETIME* ft, WORD* fatDate, WORD* fatTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

namespace platform {

// Seconds since 1970 (UTC) and nanoseconds, to and from FILETIME.
FILETIME UnixToFileTime(int64_t seconds, uint32_t nanoseconds);
int64_t FileTimeToUnix(const FILETIME& ft, uint32_t* nanoseconds = nullptr);

}  // namespace platform
