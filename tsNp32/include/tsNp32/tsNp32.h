// sbnp32's exported interface: the network provider entry points the router calls, the driver-bridge functions
// (TSKRNL_*) and the process attach/detach the hosting program calls. Threading: every function is safe from
// any thread; the drive-mapping calls are serialised inside the library.
#pragma once

#include <cstdarg>

#include "platform/wintypes.h"
#include "platform/wnet.h"

// Connection performance record filled by NPGetConnectionPerformance.
struct NETCONNECTINFOSTRUCT {
  DWORD cbStructure;    // size of the record
  DWORD dwFlags;        // 4: slow link
  DWORD dwSpeed;        // units of 100 bits per second
  DWORD dwDelay;        // milliseconds
  DWORD dwOptDataSize;  // best request size in bytes
};
typedef NETCONNECTINFOSTRUCT* LPNETCONNECTINFOSTRUCT;

// One entry of the drive redirection list (392 bytes, packed).
#pragma pack(push, 1)
struct _mapped_drive_struct_ {
  WORD m_wStatus;           // entry status, 0 = valid entry
  char m_szLocalName[129];  // "X:"
  char m_szRemoteName[261];  // "\\Skybin\host(3)"
};
#pragma pack(pop)
static_assert(sizeof(_mapped_drive_struct_) == 392, "mapped drive record is 392 bytes");

typedef int _CX_RETCODE;  // 0 success, 255 failure

// Provider entry points (results are Win32/DOS error numbers).
DWORD NPGetConnection(LPSTR lpLocalName, LPSTR lpRemoteName, LPDWORD lpnBufferLen);
DWORD NPGetCaps(DWORD nIndex);
DWORD NPAddConnection(HWND hwndOwner, LPNETRESOURCEA lpNetResource, LPSTR lpPassword, LPSTR lpUserID, DWORD dwFlags,
                      LPSTR lpAccessName, LPDWORD lpBufferSize, LPDWORD lpResult);
// fForce: wait for files still open on the drive to reach their final close and upload; without it a drive with
// open files is left connected and 2401 is returned.
DWORD NPCancelConnection(LPSTR lpName, BOOL fForce, DWORD dwFlags);
DWORD NPOpenEnum(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEA lpNetResource, PHANDLE lphEnum);
DWORD NPEnumResource(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, DWORD cbBuffer, LPDWORD lpcbFree);
DWORD NPCloseEnum(HANDLE hEnum);
DWORD NPFormatNetworkName(LPSTR lpRemoteName, LPSTR lpFormattedName, LPDWORD lpnLength, DWORD dwFlags,
                          DWORD dwAveCharPerLine);
DWORD NPGetConnectionPerformance(LPCSTR lpRemoteName, LPNETCONNECTINFOSTRUCT lpNetConnectInfo);

// The hosting process's start-up and shutdown of the library (use count, logs of the first process, the
// shared section). skybind calls attach before serving anything and detach after its connections are gone.
void TSKRNL_ProcessAttach();
void TSKRNL_ProcessDetach();

// Driver bridge.
HANDLE TSKRNL_GetVxD();
UINT TSKRNL_GetGlobalMessage();
UINT TSKRNL_GetGlobalMessage1();
void TSKRNL_DEBUGMSG(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TSKRNL_MONITORMSG(const char* format, ...) __attribute__((format(printf, 1, 2)));
WORD TSKRNL_DevMapLocalToRemote(const char* localName, const char* remoteName);
// force: sets bit 0 of EBX (wait for open files, then unmount); without it open files give 2401.
WORD TSKRNL_DevUnmapLocal(const char* localName, BOOL force = FALSE);
WORD TSKRNL_DevGetFromIndex(WORD index, _mapped_drive_struct_* record);
WORD TSKRNL_DevGetFromLocalName(const char* localName, _mapped_drive_struct_* record);
WORD TSKRNL_DevGetFromRemoteName(const char* remoteName, _mapped_drive_struct_* record);
_CX_RETCODE TSKRNL_GetMappedSiteId(const char* path, long& siteId);
_CX_RETCODE TSKRNL_GetPermissions(int driveNumber, long siteId, const char* path, char* permissions);
