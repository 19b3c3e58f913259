// The registry, stood in for by one SQLite database under the platform root ("registry.db", mode 0600).
// Every call is atomic and safe from any thread and any process: WAL mode, a busy time-out and one
// connection per thread. Keys are backslash paths, case-insensitive and case-preserving.
#pragma once

#include <functional>

#include "platform/wintypes.h"

typedef struct PlatRegKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Opens an existing key below hKey (a root or an open key); subKey may be null or empty for hKey itself.
// Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (2) or ERROR_INVALID_HANDLE (6). The handle is closed with RegCloseKey.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Opens or creates the key, making every missing key on the way. disposition (may be null) tells which.
// The class text and security attributes are accepted and ignored.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM access,
                     void* security, PHKEY result, LPDWORD disposition);
LONG RegCloseKey(HKEY hKey);
// Win32 semantics: type and size may be null; data null asks for the size. A buffer smaller than the value
// gets ERROR_MORE_DATA (234) and *size = the size needed (data untouched). A missing value gives 2.
LONG RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Writes the value (created at the end of the value order, or replaced where it stands).
LONG RegSetValueExA(HKEY hKey, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY hKey, LPCSTR valueName);
// Deletes a key that has no subkeys (values go with it); a key with subkeys gives ERROR_ACCESS_DENIED (5),
// as on Windows NT. Open handles to a deleted key then fail with ERROR_KEY_DELETED (1018).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR subKey);
// Subkeys by index in case-insensitive name order; past the end ERROR_NO_MORE_ITEMS (259). *nameSize holds the
// buffer size on entry and the name length on return; a short buffer gives ERROR_MORE_DATA.
LONG RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, FILETIME* lastWrite);
// Values by index in creation order; sizes as RegEnumKeyExA (name) and RegQueryValueExA (data).
LONG RegEnumValueA(HKEY hKey, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize);

namespace platform {

// Runs body as one registry transaction of the calling thread: every registry call body makes on this
// thread commits together or not at all, and no other process or thread writes in between. body returns
// a Windows status; anything but ERROR_SUCCESS rolls back. Nested calls join the outer transaction.
LONG RegRunAtomically(const std::function<LONG()>& body);

}  // namespace platform
