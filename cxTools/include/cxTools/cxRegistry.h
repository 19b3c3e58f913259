// cxRegistry: a wrapper around one open key of the registry; every persistent setting goes through it.
// Not locked: an object belongs to one thread at a time (callers keep short-lived objects on the stack).
#pragma once

#include "platform/registry.h"

// Every operation returns 1 on success and 0 on failure unless its comment says otherwise. Operations that
// need an open key return 0 at once, without touching the last error, when none is open. A buffer passed
// with size n must hold n + 1 bytes: the terminating zero may be written at index n.
class cxRegistry {
 public:
  cxRegistry();
  ~cxRegistry();
  cxRegistry(const cxRegistry&) = delete;
  cxRegistry& operator=(const cxRegistry&) = delete;

  // Opens an existing key (read access plus set-value and create-subkey); never creates one.
  int RegOpenRead(HKEY root, const char* path);
  // Opens the key, creating it and every missing key above it.
  int RegOpenWrite(HKEY root, const char* path);
  // Closes the key if one is open. Always 1.
  int RegClose();

  // Zeroes size bytes of buffer and reads at most size bytes of the value. A value larger than size fails
  // (0, last error ERROR_MORE_DATA). A value that is not REG_SZ is read raw and then deleted from the key.
  int RegGetStr(const char* name, char* buffer, DWORD size);
  // Writes text as REG_SZ; a text longer than 1023 bytes is cut (at a character boundary) to fit 1023.
  int RegPutStr(const char* name, const char* text);

  // Reads a number stored as decimal text (converted like atol, modulo 2^32) or as REG_DWORD. Fails (0, value
  // untouched) when the value is missing or 64 bytes or longer; any other type leaves the value untouched
  // and returns 1.
  int RegGetNum(const char* name, DWORD* value);
  // Same reading; the variable's current value stays when nothing is read. The WORD form keeps the low bits.
  int RegGetNum(const char* name, int& value);
  int RegGetNum(const char* name, unsigned int& value);
  int RegGetNum(const char* name, WORD& value);
  // Writes the number as "%lu" text in a REG_SZ value.
  int RegPutNum(const char* name, DWORD value);
  // Writes a REG_BINARY value of at most 131 bytes (longer data is cut).
  int RegPutBin(const char* name, const void* data, DWORD count);

  int RegDeleteValueA(const char* name);
  // Stores the name of subkey index (0-based) in buffer (names up to size - 1 bytes). Failure (last error set,
  // ERROR_NO_MORE_ITEMS past the end) ends an enumeration.
  int RegEnumKeyA(DWORD index, char* buffer, DWORD size);
  // Identical to RegEnumKeyA: enumerates SUBKEY names (the settings store lists its sites with it).
  int RegEnumStr(DWORD index, char* buffer, DWORD size);
  // Stores the name and the raw data (any type) of value index; both terminated.
  int RegEnumVal(DWORD index, char* name, DWORD nameSize, BYTE* data, DWORD dataSize);
  // Closes this object's key, then deletes root\path with everything below it. Success when the key itself
  // was deleted; a missing key gives 0 with last error ERROR_FILE_NOT_FOUND.
  int RegDeleteKeyA(HKEY root, const char* path);
  // Status of the most recent platform call of a value, key or enumeration operation (0 = success).
  LONG RegGetLastError() const { return m_lLastError; }

 private:
  int _regGetNumber(const char* name, DWORD* value);

  HKEY m_hKey;        // the one key this object has open, null when none
  LONG m_lLastError;  // status of the most recent platform call
};
