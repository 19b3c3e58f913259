// Fuzz target: the free-form date parser of the listings' date column and the month-name look-ups, with the
// input as the C string the listing parser hands them (cut at its first NUL byte).
// Single-threaded: libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "cxTools/cxDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = skybin_fuzz::Text(data, size);
  CParseDate date;
  int known = date.Parse(text.c_str());
  // A known date has all three parts, as the contract says.
  if (known && (date.m_nYear == -1 || date.m_nMonth == -1 || date.m_nDay == -1)) __builtin_trap();
  CXDATE_MonthNum(text.c_str());
  CXDATE_IsMonth(text.c_str());
  return 0;
}
