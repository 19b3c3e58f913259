// In-place string edits (CXSTR_) and file helpers on DOS paths (CXAPI_).
// No shared state: callable from any thread.
#include "cxTools/cxStr.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// Edits C strings in the caller's own buffer, formats sizes with thousands separators, and
// creates, probes and deletes files. The edits hand back the pointer they were given, so calls can
// be nested; adding a separator is the one edit that needs a spare byte. The numeric size
// overloads narrow their argument to 32 bits and end in the text overload, which parses the digits
// back into a number and groups them. A failed directory creation or file deletion is not reported
// to the caller.
DWORD _strTextToNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  DWORD value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<DWORD>(*text - '0');
  return negative ? 0u - value : value;
}

// Start of the extension of the last component of a DOS path (its last '.' that is not the component's
// first character), or the path's end when it has none.
const char* _strExtension(const char* path) {
  // Dots in directory names must not count, so the search starts after the last separator:
  // C:\a.b\c has no extension, and neither has .profile.
  const char* component = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') component = p + 1;
  }
  const char* dot = std::strrchr(component, '.');
  return dot && dot > component ? dot : component + std::strlen(component);
}

}  // namespace

// Only blanks are removed; tabs and line ends stay.
char* CXSTR_TrimRight(char* text) {
  if (!text) return nullptr;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') --length;
  text[length] = '\0';
  return text;
}

char* CXSTR_TrimLeft(char* text) {
  if (!text) return nullptr;
  size_t skip = std::strspn(text, " ");
  // The ranges overlap, hence memmove; the + 1 moves the terminator along.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

char* CXSTR_Trim(char* text) { return CXSTR_TrimLeft(CXSTR_TrimRight(text)); }

char* CXSTR_StripChar(char* text, char c) {
  if (!text || !c) return text;
  // Walk whole characters so that a byte of a multibyte character is never taken for c.
  char* out = text;
  for (char* p = text; *p;) {
    char* next = CharNextA(p);
    // Guarantees progress should CharNextA not move on; otherwise the loop would not end.
    if (next <= p) next = p + 1;
    if (!(next == p + 1 && *p == c)) {
      while (p < next) *out++ = *p++;
    }
    p = next;
  }
  *out = '\0';
  return text;
}

// Removes every CR and LF wherever it stands, not just at the end: "a\r\nb" becomes "ab".
char* CXSTR_StripCRLF(char* text) {
  if (!text) return nullptr;
  CXSTR_StripChar(text, '\r');
  return CXSTR_StripChar(text, '\n');
}

// Cuts at the first semicolon: "A.TXT;1" becomes "A.TXT".
char* CXSTR_StripVersion(char* text) {
  if (!text) return nullptr;
  char* semicolon = std::strchr(text, ';');
  if (semicolon) *semicolon = '\0';
  return text;
}

char* CXSTR_Squish(char* text) {
  if (!text) return nullptr;
  char* out = text;
  for (const char* p = text; *p; ++p) {
    // Compares with the last character written, so a run shrinks to one blank, also at the start:
    // "  a   b" becomes " a b".
    if (*p == ' ' && out > text && out[-1] == ' ') continue;
    *out++ = *p;
  }
  *out = '\0';
  return text;
}

// The buffer must hold strlen(text) + 2 bytes, as the text may grow by one. Empty text becomes
// just c.
char* CXSTR_DirSlashAdd(char* text, char c) {
  if (!text) return nullptr;
  size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != c) {
    text[length] = c;
    text[length + 1] = '\0';
  }
  return text;
}

// Takes off one trailing c at most; of two, the first stays.
char* CXSTR_DirSlashRemove(char* text, char c) {
  if (!text) return nullptr;
  size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == c) text[length - 1] = '\0';
  return text;
}

char* CXSTR_FormatSize(DWORD size, char* out, int kilobytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(size));
  return CXSTR_FormatSize(text, out, kilobytes);
}

char* CXSTR_FormatSize(int size, char* out, int kilobytes) {
  return CXSTR_FormatSize(static_cast<DWORD>(size), out, kilobytes);
}

char* CXSTR_FormatSize(long size, char* out, int kilobytes) {
  return CXSTR_FormatSize(static_cast<DWORD>(size), out, kilobytes);
}

// This overload can stand beside the DWORD one only while DWORD is a type other than unsigned
// long.
char* CXSTR_FormatSize(unsigned long size, char* out, int kilobytes) {
  return CXSTR_FormatSize(static_cast<DWORD>(size), out, kilobytes);
}

char* CXSTR_FormatSize(long long size, char* out, int kilobytes) {
  return CXSTR_FormatSize(static_cast<DWORD>(size), out, kilobytes);
}

char* CXSTR_FormatSize(unsigned long long size, char* out, int kilobytes) {
  return CXSTR_FormatSize(static_cast<DWORD>(size), out, kilobytes);
}

char* CXSTR_FormatSize(const char* size, char* out, int kilobytes) {
  if (!out) return nullptr;
  // Clearing out comes before size is parsed, so the two must not share a buffer: the number would
  // read as 0.
  out[0] = '\0';
  unsigned long a = size ? _strTextToNumber(size) : 0u;
  const size_t kOut = 16;
  if (kilobytes) {
    // One is added to the whole kilobytes, so 0 bytes shows as 1K and 1024 as 2K. The largest
    // 32-bit size gives 4,194,304K, well within the 16 bytes that out must hold.
    unsigned long k = a / 1024u + 1u;
    unsigned long m = k / 1000000u, t = (k / 1000u) % 1000u, u = k % 1000u;
    if (m > 0) {
      std::snprintf(out, kOut, "%lu,%03lu,%03luK", m, t, u);
    } else if (k / 1000u > 0) {
      std::snprintf(out, kOut, "%lu,%03luK", k / 1000u, u);
    } else {
      std::snprintf(out, kOut, "%luK", u);
    }
  } else {
    // 1234567 splits into 1, 234 and 567 and prints as 1,234,567. The %03lu groups keep inner
    // zeros: 1000005 prints as 1,000,005.
    unsigned long m = a / 1000000u, t = (a / 1000u) % 1000u, u = a % 1000u;
    if (m > 0) {
      std::snprintf(out, kOut, "%lu,%03lu,%03lu", m, t, u);
    } else if (t > 0) {
      std::snprintf(out, kOut, "%lu,%03lu", t, u);
    } else {
      std::snprintf(out, kOut, "%lu", u);
    }
  }
  return out;
}

int CXAPI_CreatePath(const char* path) {
  try {
    if (!path) return 1;
    // Each prefix ending before a backslash, then the whole path: C:\a\b makes C:\a and C:\a\b.
    std::string prefix;
    for (const char* p = path;; ++p) {
      if (*p == '\\' || !*p) {
        // The test skips the empty prefix before a leading backslash and a prefix ending in one,
        // as after a doubled or trailing backslash.
        if (!prefix.empty() && prefix.back() != '\\') CreateDirectoryA(prefix.c_str(), nullptr);
        if (!*p) break;
      }
      prefix.push_back(*p);
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 1;
}

int CXAPI_FileExists(const char* path, DWORD* size) {
  if (size) *size = 0;
  if (!path) return 0;
  // Share mode 0 asks for exclusive use, so a file that is there but cannot be opened that way
  // also yields 0.
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(file);
  uint64_t bytes = 0;
  FILETIME lastWrite{};
  DWORD attributes = 0;
  // A failed stat still counts as an existing file, with *size left at 0. Sizes beyond 32 bits are
  // reported as 0xFFFFFFFF.
  if (size && platform::DosStat(path, &bytes, &lastWrite, &attributes)) {
    *size = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
  }
  return 1;
}

void CXAPI_UnlinkFiles(const char* path) {
  try {
    if (!path || !*path) return;
    DeleteFileA(path);
    // The companion file has the same path with its extension replaced: C:\d\x.txt also deletes
    // C:\d\x.tsd.
    std::string listing(path, _strExtension(path));
    listing += ".tsd";
    DeleteFileA(listing.c_str());
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}
