// Files on DOS paths. System code keeps Windows paths; each call here translates at the boundary through
// DosPathToHost: C: is <root>/drive_c, Z: is /, a mapped letter is its mount point, '\' becomes '/', and a
// component that does not exist as spelt is matched without regard to case. Errors are Windows numbers.
#pragma once

#include <cstdio>
#include <string>

#include "platform/wintypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define DELETE_ACCESS 0x00010000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;       // FILE_ATTRIBUTE_* bits
  FILETIME ftCreationTime;      // status change time on Linux
  FILETIME ftLastAccessTime;    // last access
  FILETIME ftLastWriteTime;     // last modification
  DWORD nFileSizeHigh;          // size, high 32 bits
  DWORD nFileSizeLow;           // size, low 32 bits
  DWORD dwReserved0;            // zero
  DWORD dwReserved1;            // zero
  CHAR cFileName[MAX_PATH];     // the entry's own name (UTF-8)
  CHAR cAlternateFileName[14];  // empty: no short names here
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;      // FILE_ATTRIBUTE_* bits
  FILETIME ftCreationTime;     // status change time on Linux
  FILETIME ftLastAccessTime;   // last access
  FILETIME ftLastWriteTime;    // last modification
  DWORD dwVolumeSerialNumber;  // the device, folded to 32 bits
  DWORD nFileSizeHigh;         // size, high 32 bits
  DWORD nFileSizeLow;          // size, low 32 bits
  DWORD nNumberOfLinks;        // names of the file
  DWORD nFileIndexHigh;        // the file's number on its device (inode), high 32 bits
  DWORD nFileIndexLow;         // low 32 bits
};

// CreateFileA: access GENERIC_READ/GENERIC_WRITE (DELETE_ACCESS allowed), sharing FILE_SHARE_*, creation
// CREATE_NEW..TRUNCATE_EXISTING. Sharing is enforced across handles and processes with open-file-description
// locks: an open whose access another handle denies, or that denies an access another handle holds, fails
// with ERROR_SHARING_VIOLATION (32). CREATE_ALWAYS/OPEN_ALWAYS on an existing file set ERROR_ALREADY_EXISTS
// (183) and still succeed. Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);
// Win32 semantics with the optional high part; a negative resulting position fails with 131.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
// GetFileInformationByHandle: what fstat knows of the open file. A file replaced under its name has another
// index; one changed in place another size or times (to 100 ns).
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
// Byte-range locks, exclusive against every other handle in any process; a conflict gives 33.
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
// Closes any handle of the platform layer (files, searches excepted, events, semaphores, mutexes, threads).
BOOL CloseHandle(HANDLE handle);

// Fail with ERROR_SHARING_VIOLATION (32) while any handle in any process holds the file open without
// FILE_SHARE_DELETE. MoveFileA does not replace an existing target (183), and moves folders too.
BOOL DeleteFileA(LPCSTR path);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
// MoveFileA, and with MOVEFILE_REPLACE_EXISTING an existing target file is replaced atomically (rename(2)); the
// target, like the source, must not be held open without FILE_SHARE_DELETE (32); a folder in the way gives 5.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
BOOL CreateDirectoryA(LPCSTR path, void* security);
BOOL RemoveDirectoryA(LPCSTR path);
DWORD GetFileAttributesA(LPCSTR path);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);

// Windows wildcard rules on the last component: '*' any run of characters (dots included), '?' one
// character, case-insensitive for ASCII; "*.*" matches every name. "." and ".." are listed for folders.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);

// C:\windows\temp\ and C:\windows. Return the length written, or the size needed when the buffer is short.
DWORD GetTempPathA(DWORD size, LPSTR buffer);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
// root is "X:\" (or "X:" or null for C:). C: and Z: are DRIVE_FIXED; another letter is DRIVE_REMOTE when this
// system's file system is mounted at its folder, DRIVE_FIXED when something else is, else DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR root);
// Bit n set for each drive letter 'A' + n that exists: C:, Z: and every letter this system has mounted.
DWORD GetLogicalDrives();

namespace platform {

// The host path of a DOS path; false with the last error set (206 when it does not fit, 3 for a bad drive).
// Relative paths stay relative (separators turned). A letter and ':' only at the very start names a drive.
bool DosPathToHost(const char* dosPath, std::string& hostPath);
// The DOS path of a host path: below <root>/drive_c it is C:\..., under the drives folder X:\..., else Z:\....
std::string HostPathToDos(const std::string& hostPath);
// Called for a drive letter other than C: and Z:; returns its host folder, or "" when the letter is unmapped.
// Installed by the system process once it maps drives; the default uses <drives folder>/<letter> when that
// folder exists. A null resolver restores the default.
typedef std::string (*DriveResolver)(char letter);
void SetDriveResolver(DriveResolver resolver);
// Windows wildcard match of one name against one pattern (rules of FindFirstFileA); a trailing ".*" also
// matches a name without a dot, so "*.*" matches every name.
bool WildcardMatch(const char* pattern, const char* name);

// stdio on DOS paths: the C calls the system uses, with the path translated. Return as the C calls do, with
// errno set; the last error is set too. As the Windows C library does, DosRemove removes files only and obeys
// the sharing rule of DeleteFileA, and DosRename never replaces an existing target (EEXIST).
FILE* DosFopen(const char* dosPath, const char* mode);
int DosRemove(const char* dosPath);
int DosRename(const char* fromDos, const char* toDos);
int DosMkdir(const char* dosPath);
// Size and modification time of a file; false when it does not exist.
bool DosStat(const char* dosPath, uint64_t* size, FILETIME* lastWrite, DWORD* attributes);

}  // namespace platform
