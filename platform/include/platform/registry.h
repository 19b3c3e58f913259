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

// Registry calls return a Windows status and leave the thread's last error alone, as on Windows. Handles are
// HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT or keys opened here; any other value gives
// ERROR_INVALID_HANDLE (6), a handle whose key was deleted ERROR_KEY_DELETED (1018). Access masks and options
// are accepted and not enforced. Key paths: null or empty is the key itself; one trailing backslash is
// ignored; a leading backslash gives ERROR_BAD_PATHNAME (161); a doubled backslash or a key name over 255
// characters gives ERROR_INVALID_PARAMETER (87). Names compare without regard to ASCII case and keep the case
// they were made with. A value name null or "" is the key's default value. A failing database gives
// ERROR_REGISTRY_IO_FAILED (1016), or ERROR_REGISTRY_CORRUPT (1015) when the file is not a sound database.

// Stands in for RegOpenKeyExA: opens an existing key below hKey. *result is a new handle for RegCloseKey on
// success and null otherwise; a missing key gives ERROR_FILE_NOT_FOUND (2).
LONG RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Stands in for RegCreateKeyExA: opens or creates the key, making every missing key on the way; *result as
// for RegOpenKeyExA. disposition (may be null) tells which. The class text and security are ignored.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM access,
                     void* security, PHKEY result, LPDWORD disposition);
// Stands in for RegCloseKey: ends a handle (root constants: no effect). A handle not open gives 6.
LONG RegCloseKey(HKEY hKey);
// Stands in for RegQueryValueExA. type and size may be null; data null asks for the size (data without size
// gives 87). A buffer smaller than the value gets ERROR_MORE_DATA (234), *type and *size = the size needed
// (data untouched). A missing value gives 2.
LONG RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Stands in for RegSetValueExA: writes size bytes of any type number (created at the end of the value order,
// or replaced where it stands, keeping its name's case). Null data with a non-zero size gives ERROR_NOACCESS.
LONG RegSetValueExA(HKEY hKey, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Stands in for RegDeleteValueA; a missing value gives 2.
LONG RegDeleteValueA(HKEY hKey, LPCSTR valueName);
// Stands in for RegDeleteKeyA: deletes a key that has no subkeys (values go with it); a key with subkeys or a
// root key gives ERROR_ACCESS_DENIED (5), a missing key 2. An empty subKey deletes hKey's own key. Open
// handles to a deleted key then fail with ERROR_KEY_DELETED (1018).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR subKey);
// Stands in for RegEnumKeyExA: subkeys by index in case-insensitive name order (ASCII letters folded to lower
// case); past the end ERROR_NO_MORE_ITEMS (259). *nameSize holds the buffer size in characters including the
// terminator on entry and the name length on return; a short buffer gives ERROR_MORE_DATA with *nameSize and
// the buffer untouched (256 characters always suffice). Class texts come back empty and lastWrite zero.
LONG RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, FILETIME* lastWrite);
// Stands in for RegEnumValueA: values by index in creation order; sizes as RegEnumKeyExA (name) and
// RegQueryValueExA (data: a short buffer gets the name, type and needed size, and ERROR_MORE_DATA).
LONG RegEnumValueA(HKEY hKey, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize);

namespace platform {

// Runs body as one registry transaction of the calling thread: every registry call body makes on this
// thread commits together or not at all, and no other process or thread writes in between. body returns
// a Windows status; anything but ERROR_SUCCESS (or an exception: ERROR_GEN_FAILURE) rolls back and is
// returned. A nested call joins the outer transaction; its failure undoes only its own changes and the outer
// body decides. Registry writes of other threads and processes wait meanwhile (up to 10 s), so body must not
// wait for them.
LONG RegRunAtomically(const std::function<LONG()>& body);

}  // namespace platform
