// sbnp32's exported interface: the network provider entry points the router calls, the driver-bridge functions
// (TSKRNL_*) and the process attach/detach the hosting program calls. Threading: every function is safe from
// any thread; the drive-mapping calls are serialised inside the library.
#pragma once

#include <cstdarg>
#include <cstdint>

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
  WORD m_wStatus;            // entry status, 0 = valid entry
  char m_szLocalName[129];   // "X:"
  char m_szRemoteName[261];  // "\\Skybin\host(3)"
};
#pragma pack(pop)
static_assert(sizeof(_mapped_drive_struct_) == 392, "mapped drive record is 392 bytes");

typedef int _CX_RETCODE;  // 0 success, 255 failure

// Monitor records (3123 bytes, packed, zero-filled before they are filled in). A batch is a plain array of them,
// at most TSKRNL_MONITOR_MAX_BATCH per WM_COPYDATA.
#define MON_TEXT 1000      // text lines (CR LF between lines); an empty text ends an activity
#define MON_PROGRESS 1001  // transfer progress: bytes done, bytes total
#define MON_QUOTA 1003     // quota: bytes used, bytes total
#define TSKRNL_MONITOR_RECORD_SIZE 3123
#define TSKRNL_MONITOR_TEXT_SIZE 1033
#define TSKRNL_MONITOR_MAX_BATCH 50
#pragma pack(push, 1)
struct _monitor_record_ {
  int32_t m_nKind;                          // MON_*
  BYTE m_abZero1[1034];                     // zero
  char m_szText[TSKRNL_MONITOR_TEXT_SIZE];  // MON_TEXT: NUL-terminated text
  uint32_t m_dwFirst;                       // bytes done (MON_PROGRESS) or bytes used (MON_QUOTA)
  uint32_t m_dwSecond;                      // bytes total (MON_PROGRESS) or quota total (MON_QUOTA)
  BYTE m_abZero2[1044];                     // zero
};
#pragma pack(pop)
static_assert(sizeof(_monitor_record_) == TSKRNL_MONITOR_RECORD_SIZE, "monitor record is 3123 bytes");

// The data block of the login prompt, shown through platform::ShowDialog(owner, "dlgGetUPA", block): the
// presenter fills the controls from it and, on OK, copies the controls back and answers IDOK.
#define DLGGETUPA_NAME "dlgGetUPA"
struct dlgGetUPA {
  char m_szUsername[256];  // user name (edit control 1008)
  char m_szPassword[256];  // password, shown masked (edit control 1010)
  int m_nSave;             // 1: "Save this and don't prompt me again." (check box 1014)
};

// The shell's notification record passed to TSKRNL_ProcessEvent (not read).
struct _sock_notification_;

// Provider entry points (results are Win32/DOS error numbers; names of other providers give 50 so the router
// offers them elsewhere).
// The remote name of a local name, lower-cased: 0; 234 with *lpnBufferLen = length + 2 when the buffer is short;
// 67 for an unknown or empty local name; 50 when the drive belongs to another provider.
DWORD NPGetConnection(LPSTR lpLocalName, LPSTR lpRemoteName, LPDWORD lpnBufferLen);
// The capability table of the Windows 95 provider interface (0 for indexes not offered).
DWORD NPGetCaps(DWORD nIndex);
// Maps the local name to the site named by the remote name ("\\Skybin\host(id)", or a bare host for the site
// "Skybin"), starts the servicer for it and tells the monitor. 0; 67 bad names or the site is on another letter
// (shown to the user); 50 not ours (provider, user id and password must be "Skybin"); 31 no such site; 85 the
// letter is redirected to another remote name; another DOS error from the mapping (the site's record undone).
DWORD NPAddConnection(HWND hwndOwner, LPNETRESOURCEA lpNetResource, LPSTR lpPassword, LPSTR lpUserID, DWORD dwFlags,
                      LPSTR lpAccessName, LPDWORD lpBufferSize, LPDWORD lpResult);
// Unmaps the drive first. fForce: wait for files still open on the drive to reach their final close and upload;
// without it a drive with open files is left connected and untouched and 2401 is returned. Otherwise clears the
// site's caches (and credentials not kept), stops the servicer, removes the drive icon; 0, or 50 when the drive
// could not be unmapped.
DWORD NPCancelConnection(LPSTR lpName, BOOL fForce, DWORD dwFlags);
// Enumeration handles can be opened (scope RESOURCE_GLOBALNET only, else 50; 87 without a NETRESOURCE) but never
// yield entries (NPEnumResource: 50, or 6 for a null handle). NPCloseEnum frees the handle: 0, or 6 for null.
DWORD NPOpenEnum(DWORD dwScope, DWORD dwType, DWORD dwUsage, LPNETRESOURCEA lpNetResource, PHANDLE lphEnum);
DWORD NPEnumResource(HANDLE hEnum, LPDWORD lpcCount, LPVOID lpBuffer, DWORD cbBuffer, LPDWORD lpcbFree);
DWORD NPCloseEnum(HANDLE hEnum);
// The display form of one of our remote names: the service host, lower-cased. 0; 234 with *lpnLength set when
// the buffer is short; 50 for other providers' names.
DWORD NPFormatNetworkName(LPSTR lpRemoteName, LPSTR lpFormattedName, LPDWORD lpnLength, DWORD dwFlags,
                          DWORD dwAveCharPerLine);
// Fills a slow-link record (flags 4, speed 60, delay 0, best size 2048): 0; 67 null arguments; 50 not ours.
DWORD NPGetConnectionPerformance(LPCSTR lpRemoteName, LPNETCONNECTINFOSTRUCT lpNetConnectInfo);

// The hosting process's start-up and shutdown of the library (use count, logs of the first process, the
// shared section). skybind calls attach before serving anything and detach after its connections are gone.
void TSKRNL_ProcessAttach();
void TSKRNL_ProcessDetach();

// Driver bridge.
// The driver's handle, opened on first use (a failure is shown once per process and retried on every call);
// INVALID_HANDLE_VALUE when the driver cannot be opened. The library owns the handle.
HANDLE TSKRNL_GetVxD();
// Ids of the registered window messages "TesselKernelMsg" and "TesselKernelMsg1" (the same in every process).
UINT TSKRNL_GetGlobalMessage();
UINT TSKRNL_GetGlobalMessage1();
// Writes the formatted text (at most 2047 bytes) to the user-mode log; MONITORMSG also queues it for the monitor
// as one text record (an empty text ends an activity). Neither waits for the monitor.
void TSKRNL_DEBUGMSG(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TSKRNL_MONITORMSG(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Drive redirections through the driver. Results are DOS errors: 0 success, 18 no such entry, 31 the device
// call failed or the mapping layer is not available (the record is then untouched), others from the manager
// (85 letter taken, 2401 open files). Remote names are at most 510 characters.
WORD TSKRNL_DevMapLocalToRemote(const char* localName, const char* remoteName);
// force: sets bit 0 of EBX (wait for open files, then unmount); without it open files give 2401.
WORD TSKRNL_DevUnmapLocal(const char* localName, BOOL force = FALSE);
WORD TSKRNL_DevGetFromIndex(WORD index, _mapped_drive_struct_* record);
WORD TSKRNL_DevGetFromLocalName(const char* localName, _mapped_drive_struct_* record);
WORD TSKRNL_DevGetFromRemoteName(const char* remoteName, _mapped_drive_struct_* record);
// The site mapped to the drive of path, when that site still records that drive letter: 0 with siteId set; 255
// otherwise (the caller sets siteId to -1 before the call).
_CX_RETCODE TSKRNL_GetMappedSiteId(const char* path, long& siteId);
// Writes nothing and returns 0 (permissions stay as the caller prepared them).
_CX_RETCODE TSKRNL_GetPermissions(int driveNumber, long siteId, const char* path, char* permissions);

// The account quota the service last reported for a site (bytes); FALSE when none is known yet.
BOOL TSKRNL_GetLastQuota(DWORD siteId, ULONGLONG* used, ULONGLONG* total);
// Called (on a servicer thread) every time a listing reports the quota of a site; null removes it. The hosting
// process uses it to keep its drives' free-space figures current.
typedef void (*TSKRNL_QuotaListener)(DWORD siteId, ULONGLONG used, ULONGLONG total);
void TSKRNL_SetQuotaListener(TSKRNL_QuotaListener listener);
// Records a site's quota and tells the listener (the servicer calls it after each listing).
void TSKRNL_RecordQuota(DWORD siteId, ULONGLONG used, ULONGLONG total);
// Carries out a shell command for a site: 10021 clears its cached copies, 10022 its listings, 10025 shows the
// program options; other events do nothing. Always 0.
_CX_RETCODE TSKRNL_ProcessEvent(long siteId, int event, _sock_notification_* notification);
