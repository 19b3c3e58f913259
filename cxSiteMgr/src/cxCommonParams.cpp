// cxCommonParams: the key path probes shared by the settings objects and the default directory.
// Plain values used by one thread at a time.
#include "cxSiteMgr/cxCommonParams.h"

#include <cstring>
#include <string>

#include "cxParamsText.h"
#include "cxTools/cxRegistry.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"

namespace cxparams {

// Holds the bounded text helpers and the base settings object, which keeps one registry path and
// probes it. SetParamsKeyPath has to run before COMMON_LoadParams or COMMON_SaveParams, since both
// open whatever m_szKeyPath holds. Loading tries the user's hive and then the machine's, while
// saving opens the user's hive alone. The text helpers measure first and copy last, so a refused
// text leaves the destination as it was.
int SetBoundedText(char* field, size_t fieldSize, const char* text, size_t maxChars) {
  if (!text) text = "";
  size_t length = std::strlen(text);
  // The second test keeps room for the terminator even when maxChars is too large for the field: 8
  // characters need a fieldSize of at least 9.
  if (length > maxChars || length >= fieldSize) return 0;
  // memmove, because text may point into field itself, as when a setter is given the object's own
  // value.
  std::memmove(field, text, length + 1);
  return 1;
}

int ReadBoundedText(cxRegistry& key, const char* name, char* field, size_t maxChars) {
  // The wrapper reads the stored terminator too, so maxChars characters need maxChars + 1 bytes of room.
  std::string buffer(maxChars + 2, '\0');
  if (!key.RegGetStr(name, buffer.data(), static_cast<DWORD>(maxChars + 1))) return 0;
  size_t length = std::strlen(buffer.c_str());
  // Text that fills all maxChars + 1 bytes without a terminator is refused here instead of being
  // cut.
  if (length > maxChars) return 0;
  std::memcpy(field, buffer.c_str(), length + 1);
  return 1;
}

int HasNoControlCharacters(const char* text) {
  // Read as unsigned: with a signed char, a byte such as 0xE9 would be negative and fail the test
  // below.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return 0;
  }
  return 1;
}

}  // namespace cxparams

cxCommonParams::cxCommonParams() { m_szKeyPath[0] = '\0'; }

cxCommonParams::cxCommonParams(const cxCommonParams& other) {
  std::memcpy(m_szKeyPath, other.m_szKeyPath, sizeof m_szKeyPath);
}

cxCommonParams& cxCommonParams::operator=(const cxCommonParams& other) {
  if (this != &other) std::memcpy(m_szKeyPath, other.m_szKeyPath, sizeof m_szKeyPath);
  return *this;
}

cxCommonParams::~cxCommonParams() = default;

int cxCommonParams::COMMON_InitParams(const cxCommonParams&) { return 1; }

int cxCommonParams::SetParamsKeyPath(const char* path) {
  if (!path) return 0;
  return cxparams::SetBoundedText(m_szKeyPath, sizeof m_szKeyPath, path, sizeof m_szKeyPath - 1);
}

int cxCommonParams::COMMON_LoadParams() {
  try {
    cxRegistry key;
    if (key.RegOpenRead(HKEY_CURRENT_USER, m_szKeyPath)) return 1;
    return key.RegOpenRead(HKEY_LOCAL_MACHINE, m_szKeyPath);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 1;
  }
}

int cxCommonParams::COMMON_SaveParams() {
  try {
    cxRegistry key;
    return key.RegOpenWrite(HKEY_CURRENT_USER, m_szKeyPath);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 1;
  }
}

char* cxCommonParams::GetDefaultDir(char* buffer, size_t size) {
  if (!buffer) return nullptr;
  if (size) buffer[0] = '\0';
  try {
    char folder[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPathA returns the needed size when the buffer is too small, so a large result is a
    // failure just as 0 is.
    if (length == 0 || length >= sizeof folder) {
      UINT windows = GetWindowsDirectoryA(folder, sizeof folder);
      if (windows == 0 || windows >= sizeof folder) folder[0] = '\0';
    }
    std::string dir = folder;
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    dir = platform::AsciiLower(dir + CXPARAMS_CACHE_FOLDER "\\");
    // The terminator needs one more byte, so a 20-character path needs size 21. On refusal buffer
    // still holds the empty string set above.
    if (dir.size() >= size) return nullptr;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return buffer;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return nullptr;
  }
}
