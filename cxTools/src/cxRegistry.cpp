// cxRegistry: one open registry key with Win32-shaped reads and writes and a kept last status.
// Not locked: an object belongs to one thread at a time.
#include "cxTools/cxRegistry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxTools/cxText.h"
#include "platform/text.h"

namespace {

// Wraps a single registry key: a caller opens or creates it, then reads, writes, enumerates or
// deletes through the kept handle. Calls that need the handle return 0 at once while none is open
// and leave the last status as it was. Win32 results are kept and turned into 1 or 0. Numbers are
// written as decimal text, and the number readers share one routine that accepts text or a DWORD.
// Opening again first closes the previous key, and deleting a tree works from a root and path
// instead of the open handle.
const REGSAM kAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
const size_t kMaxStoredText = 1023;
const DWORD kMaxBinary = 131;
const DWORD kNumberRead = 63;

// atol's reading, kept modulo 2^32: leading white space, an optional sign, digits up to the first non-digit.
DWORD _regTextToNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  DWORD value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<DWORD>(*text - '0');
  // Unsigned subtraction wraps: "-5" gives 4294967291, which the int overload of RegGetNum casts
  // back to -5.
  return negative ? 0u - value : value;
}

}  // namespace

cxRegistry::cxRegistry() : m_hKey(nullptr), m_lLastError(0) {}

cxRegistry::~cxRegistry() { RegClose(); }

int cxRegistry::RegOpenRead(HKEY root, const char* path) {
  try {
    RegClose();
    // KEY_SET_VALUE is part of the rights even here, because RegGetStr may delete a value of the
    // wrong type. Unlike RegOpenWrite, this treats a missing key as an error.
    m_lLastError = RegOpenKeyExA(root, path, 0, kAccess, &m_hKey);
    if (m_lLastError != ERROR_SUCCESS) m_hKey = nullptr;
  } catch (...) {
    m_lLastError = ERROR_NOT_ENOUGH_MEMORY;
    CX_CAUGHT_EXCEPTION();
  }
  return m_lLastError == ERROR_SUCCESS && m_hKey ? 1 : 0;
}

int cxRegistry::RegOpenWrite(HKEY root, const char* path) {
  try {
    RegClose();
    char className[] = "REG_SZ";
    DWORD disposition = 0;
    // An existing key is opened and a missing one created; disposition would tell which, but both
    // count as success.
    m_lLastError =
        RegCreateKeyExA(root, path, 0, className, REG_OPTION_NON_VOLATILE, kAccess, nullptr, &m_hKey, &disposition);
    if (m_lLastError != ERROR_SUCCESS) m_hKey = nullptr;
  } catch (...) {
    m_lLastError = ERROR_NOT_ENOUGH_MEMORY;
    CX_CAUGHT_EXCEPTION();
  }
  return m_lLastError == ERROR_SUCCESS && m_hKey ? 1 : 0;
}

// Leaves m_lLastError alone, so the status of the last operation can still be read after closing.
// Clearing the handle makes a second call do nothing.
int cxRegistry::RegClose() {
  if (m_hKey) {
    RegCloseKey(m_hKey);
    m_hKey = nullptr;
  }
  return 1;
}

// size does not count the terminator: the closing zero may land at buffer[size], so the buffer
// needs size + 1 bytes.
int cxRegistry::RegGetStr(const char* name, char* buffer, DWORD size) {
  if (!m_hKey || !buffer) return 0;
  std::memset(buffer, 0, size);
  DWORD type = REG_NONE;
  DWORD read = size;
  m_lLastError = RegQueryValueExA(m_hKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &read);
  if (m_lLastError != ERROR_SUCCESS) return 0;
  // Every value is kept as text; one of another type is dropped so the next save rewrites it properly.
  if (type != REG_SZ) ::RegDeleteValueA(m_hKey, name);
  buffer[read < size ? read : size] = '\0';
  return 1;
}

int cxRegistry::RegPutStr(const char* name, const char* text) {
  if (!m_hKey) return 0;
  if (!text) text = "";
  size_t length = platform::Utf8FitLength(text, std::strlen(text), kMaxStoredText);
  char stored[kMaxStoredText + 1];
  std::memcpy(stored, text, length);
  stored[length] = '\0';
  // length + 1 makes the terminator part of the stored value.
  m_lLastError =
      RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(stored), static_cast<DWORD>(length + 1));
  return m_lLastError == ERROR_SUCCESS ? 1 : 0;
}

// Leaves *value as it was when the read fails or the value is neither text nor a full DWORD; in
// the second case the result is still 1.
int cxRegistry::_regGetNumber(const char* name, DWORD* value) {
  if (!m_hKey) return 0;
  // The last byte lies outside the size given to the query and stays zero, so 63 bytes of text
  // without a terminator still end.
  char buffer[kNumberRead + 1];
  std::memset(buffer, 0, sizeof buffer);
  DWORD type = REG_NONE;
  DWORD read = kNumberRead;
  m_lLastError = RegQueryValueExA(m_hKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &read);
  if (m_lLastError != ERROR_SUCCESS) return 0;
  if (type == REG_SZ) {
    *value = _regTextToNumber(buffer);
  } else if (type == REG_DWORD && read >= sizeof(DWORD)) {
    std::memcpy(value, buffer, sizeof(DWORD));
  }
  return 1;
}

int cxRegistry::RegGetNum(const char* name, DWORD* value) {
  if (!value) return 0;
  return _regGetNumber(name, value);
}

int cxRegistry::RegGetNum(const char* name, int& value) {
  // Seeded with the caller's value, so a default set before the call survives a failed read.
  DWORD number = static_cast<DWORD>(value);
  int result = _regGetNumber(name, &number);
  value = static_cast<int>(number);
  return result;
}

int cxRegistry::RegGetNum(const char* name, unsigned int& value) {
  DWORD number = value;
  int result = _regGetNumber(name, &number);
  value = number;
  return result;
}

int cxRegistry::RegGetNum(const char* name, WORD& value) {
  DWORD number = value;
  int result = _regGetNumber(name, &number);
  // Keeps the low 16 bits: a stored "70000" comes back as 4464.
  value = static_cast<WORD>(number & 0xFFFFu);
  return result;
}

int cxRegistry::RegPutNum(const char* name, DWORD value) {
  if (!m_hKey) return 0;
  char text[16];
  // The longest text, 4294967295, takes 11 bytes with its terminator.
  int length = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  m_lLastError =
      RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(length + 1));
  return m_lLastError == ERROR_SUCCESS ? 1 : 0;
}

int cxRegistry::RegPutBin(const char* name, const void* data, DWORD count) {
  if (!m_hKey) return 0;
  if (!data) count = 0;
  // Longer data is cut, not refused: of 200 bytes the first 131 are stored.
  if (count > kMaxBinary) count = kMaxBinary;
  m_lLastError = RegSetValueExA(m_hKey, name, 0, REG_BINARY, static_cast<const BYTE*>(data), count);
  return m_lLastError == ERROR_SUCCESS ? 1 : 0;
}

int cxRegistry::RegDeleteValueA(const char* name) {
  if (!m_hKey) return 0;
  m_lLastError = ::RegDeleteValueA(m_hKey, name);
  return m_lLastError == ERROR_SUCCESS ? 1 : 0;
}

// Returns 0 past the last subkey, which ends a loop counting up from index 0. The buffer needs
// size + 1 bytes.
int cxRegistry::RegEnumKeyA(DWORD index, char* buffer, DWORD size) {
  if (!m_hKey || !buffer) return 0;
  std::memset(buffer, 0, size);
  DWORD length = size;
  m_lLastError = RegEnumKeyExA(m_hKey, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
  if (m_lLastError != ERROR_SUCCESS) return 0;
  buffer[size] = '\0';
  return 1;
}

int cxRegistry::RegEnumStr(DWORD index, char* buffer, DWORD size) { return RegEnumKeyA(index, buffer, size); }

// name and data each need one byte more than the size given, for the closing zero. The value's
// type is not passed on to the caller.
int cxRegistry::RegEnumVal(DWORD index, char* name, DWORD nameSize, BYTE* data, DWORD dataSize) {
  if (!m_hKey || !name || !data) return 0;
  std::memset(name, 0, nameSize);
  std::memset(data, 0, dataSize);
  DWORD nameLength = nameSize;
  DWORD dataLength = dataSize;
  DWORD type = REG_NONE;
  m_lLastError = RegEnumValueA(m_hKey, index, name, &nameLength, nullptr, &type, data, &dataLength);
  if (m_lLastError != ERROR_SUCCESS) return 0;
  name[nameLength < nameSize ? nameLength : nameSize] = '\0';
  data[dataLength < dataSize ? dataLength : dataSize] = 0;
  return 1;
}

int cxRegistry::RegDeleteKeyA(HKEY root, const char* path) {
  try {
    RegClose();
    // An empty path would name the root itself: the whole tree below it would go.
    if (!path || !*path) {
      m_lLastError = ERROR_INVALID_PARAMETER;
      return 0;
    }
    // Names are collected first, because deleting subkeys while enumerating would shift the
    // indexes of the rest. The block below also closes its key before the first deletion.
    std::vector<std::string> subkeys;
    {
      cxRegistry key;
      if (key.RegOpenRead(root, path)) {
        char name[256];
        for (DWORD index = 0; key.RegEnumKeyA(index, name, sizeof name - 1); ++index) subkeys.emplace_back(name);
      }
    }
    for (const std::string& subkey : subkeys) {
      std::string child = std::string(path) + "\\" + subkey;
      // Subkeys go first, since the Win32 call refuses a key that still has some: for A with
      // subkeys B and C the order is A\B, A\C, A. The result here is not used; the final delete
      // decides the status.
      RegDeleteKeyA(root, child.c_str());
    }
    m_lLastError = ::RegDeleteKeyA(root, path);
  } catch (...) {
    m_lLastError = ERROR_NOT_ENOUGH_MEMORY;
    CX_CAUGHT_EXCEPTION();
  }
  return m_lLastError == ERROR_SUCCESS ? 1 : 0;
}
