// UTF-8 (the ANSI code page here) and UTF-16 conversions, UTF-8 character stepping and cutting, and
// ASCII-only case folding. Threading: stateless; every function may be called from any thread.
#include "platform/text.h"

#include <climits>
#include <cstring>

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 character at p, reading at most avail bytes; 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF included). Bytes are read one by one and
// the first bad one stops the read, so a zero-terminated text may be passed with avail = SIZE_MAX.
size_t DecodeUtf8(const unsigned char* p, size_t avail, char32_t* codePoint) {
  if (avail == 0) return 0;
  const unsigned lead = p[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (avail < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned byte = p[i];
    if (byte < (i == 1 ? low : 0x80u) || byte > (i == 1 ? high : 0xBFu)) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  *codePoint = value;
  return length;
}

// The code point of the UTF-16 unit(s) at text[i] and how many units it takes; 0 for a lone surrogate.
size_t DecodeUtf16(const char16_t* text, size_t length, size_t i, char32_t* codePoint) {
  const char32_t unit = text[i];
  if (unit < 0xD800 || unit > 0xDFFF) {
    *codePoint = unit;
    return 1;
  }
  if (unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return 2;
  }
  return 0;
}

// Writes the UTF-8 form of codePoint to out (room for 4) and returns its length.
size_t EncodeUtf8(char32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

// Writes the UTF-16 form of codePoint to out (room for 2) and returns its length.
size_t EncodeUtf16(char32_t codePoint, char16_t* out) {
  if (codePoint < 0x10000) {
    out[0] = static_cast<char16_t>(codePoint);
    return 1;
  }
  codePoint -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  return 2;
}

bool IsUtf8CodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

size_t WideLength(const char16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& text) {
  // Bytes that are not UTF-8 each become U+FFFD: a caller with no error path still gets every other
  // character, and the damage is visible.
  std::u16string result;
  result.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t codePoint;
    size_t length = DecodeUtf8(bytes + i, text.size() - i, &codePoint);
    if (length == 0) {
      result.push_back(kReplacement);
      ++i;
      continue;
    }
    char16_t units[2];
    result.append(units, EncodeUtf16(codePoint, units));
    i += length;
  }
  return result;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  // A lone surrogate becomes U+FFFD, as in Utf8ToUtf16.
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t codePoint;
    size_t length = DecodeUtf16(text.data(), text.size(), i, &codePoint);
    if (length == 0) {
      codePoint = kReplacement;
      length = 1;
    }
    char bytes[4];
    result.append(bytes, EncodeUtf8(codePoint, bytes));
    i += length;
  }
  return result;
}

bool IsValidUtf8(const char* text, size_t length) {
  if (!text) return length == 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    char32_t codePoint;
    size_t step = DecodeUtf8(bytes + i, length - i, &codePoint);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

size_t Utf8FitLength(const char* text, size_t length, size_t maxBytes) {
  if (length <= maxBytes) return length;
  // Walks forward so that a byte which is not UTF-8 counts as a character of its own, as CharNextA does.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t fit = 0;
  while (fit < length) {
    char32_t codePoint;
    size_t step = DecodeUtf8(bytes + fit, length - fit, &codePoint);
    if (step == 0) step = 1;
    if (fit + step > maxBytes) break;
    fit += step;
  }
  return fit;
}

bool CopyTextCut(char* dst, size_t size, const char* src) {
  const size_t length = src ? std::strlen(src) : 0;
  if (!dst || size == 0) return length == 0;
  const size_t fit = Utf8FitLength(src, length, size - 1);
  if (fit > 0) std::memmove(dst, src, fit);
  dst[fit] = '\0';
  return fit == length;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(const std::string& text) {
  std::string result(text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

int AsciiCompareNoCase(const char* a, const char* b) {
  // A null text sorts before every other text, the empty one included.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  for (;; ++a, ++b) {
    const auto left = static_cast<unsigned char>(AsciiLower(*a));
    const auto right = static_cast<unsigned char>(AsciiLower(*b));
    if (left != right) return left < right ? -1 : 1;
    if (left == 0) return 0;
  }
}

}  // namespace platform

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR multiByte, int cbMultiByte, LPWSTR wide, int cchWideChar) {
  if (!platform::IsUtf8CodePage(codePage) || !multiByte || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t length = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
  size_t needed = 0;
  for (size_t i = 0; i < length;) {
    char32_t codePoint;
    size_t step = platform::DecodeUtf8(bytes + i, length - i, &codePoint);
    if (step == 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    needed += codePoint >= 0x10000 ? 2 : 1;
    i += step;
  }
  if (needed > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cchWideChar == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t written = 0;
  for (size_t i = 0; i < length;) {
    char32_t codePoint;
    i += platform::DecodeUtf8(bytes + i, length - i, &codePoint);
    written += platform::EncodeUtf16(codePoint, wide + written);
  }
  return static_cast<int>(written);
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int cchWideChar, LPSTR multiByte, int cbMultiByte, LPCSTR,
                        BOOL* usedDefault) {
  if (!platform::IsUtf8CodePage(codePage) || !wide || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !multiByte)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Every character has a UTF-8 form, so the default character is never used; a lone surrogate fails.
  if (usedDefault) *usedDefault = FALSE;
  const size_t length = cchWideChar == -1 ? platform::WideLength(wide) + 1 : static_cast<size_t>(cchWideChar);
  size_t needed = 0;
  for (size_t i = 0; i < length;) {
    char32_t codePoint;
    size_t step = platform::DecodeUtf16(wide, length, i, &codePoint);
    if (step == 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    needed += codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    i += step;
  }
  if (needed > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cbMultiByte == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t written = 0;
  for (size_t i = 0; i < length;) {
    char32_t codePoint;
    i += platform::DecodeUtf16(wide, length, i, &codePoint);
    written += platform::EncodeUtf8(codePoint, multiByte + written);
  }
  return static_cast<int>(written);
}

LPSTR CharNextA(LPCSTR p) {
  if (!p || *p == '\0') return const_cast<LPSTR>(p);
  char32_t codePoint;
  size_t step = platform::DecodeUtf8(reinterpret_cast<const unsigned char*>(p), SIZE_MAX, &codePoint);
  return const_cast<LPSTR>(p + (step == 0 ? 1 : step));
}

LPSTR CharPrevA(LPCSTR start, LPCSTR p) {
  if (!start || !p || p <= start) return const_cast<LPSTR>(start);
  // The character before p starts at the nearest lead byte within four bytes, provided the character
  // there ends exactly at p; otherwise the byte before p stands alone (as CharNextA steps over it).
  for (size_t back = 1; back <= 4 && back <= static_cast<size_t>(p - start); ++back) {
    const auto* q = reinterpret_cast<const unsigned char*>(p - back);
    if ((*q & 0xC0) == 0x80) continue;
    char32_t codePoint;
    if (platform::DecodeUtf8(q, back, &codePoint) == back) return const_cast<LPSTR>(p - back);
    break;
  }
  return const_cast<LPSTR>(p - 1);
}

int lstrcmpiA(LPCSTR a, LPCSTR b) { return platform::AsciiCompareNoCase(a, b); }
