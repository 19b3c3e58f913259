// The drive-mapping layer: redirect, cancel and list drive redirections through the file system manager's
// DOS-call device, routed to the driver by its provider id.
// Threading: the one request record and name buffer of the process are guarded by g_dosLock.
#include <cctype>
#include <cstring>
#include <mutex>

#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tsApp.h"
#include "tsNp32/tsNp32.h"

namespace {

const WORD kNoMoreEntries = 18;
const WORD kGeneralFailure = 31;
const size_t kNameBufferSize = 512;

std::mutex g_dosLock;                     // guards everything below
HANDLE g_hIfsMgr = INVALID_HANDLE_VALUE;  // the DOS-call device
DWORD g_dwProviderId = 0;                 // the driver's provider id
bool g_bInitialised = false;              // both of the above are valid
IfsDosCall g_request;                     // the request record, reused (fields a call does not set keep their values)
char g_szNames[kNameBufferSize];          // remote name, NUL, empty password's NUL

// Opens the device and asks the driver for its provider id, once per process (g_dosLock held).
bool _initialise() {
  if (g_bInitialised) return true;
  HANDLE vxd = TSKRNL_GetVxD();
  if (vxd == INVALID_HANDLE_VALUE) return false;
  HANDLE device = platform::IfsOpenDevice(TSD_IFSMGR_NAME);
  if (device == INVALID_HANDLE_VALUE) return false;
  DWORD providerId = 0;
  if (!platform::IfsDeviceIoControl(vxd, TSD_IOCTL_PROVIDER_ID, &providerId, sizeof providerId, nullptr, 0, nullptr)) {
    CloseHandle(device);
    return false;
  }
  g_hIfsMgr = device;
  g_dwProviderId = providerId;
  g_bInitialised = true;
  return true;
}

// Sends the request record (g_dosLock held): the DOS error, or 31 when the device call failed.
WORD _call() {
  DWORD returned = 0;
  if (!platform::IfsDeviceIoControl(g_hIfsMgr, IFSMGR_DOSCALL, &g_request, sizeof g_request, &g_request,
                                    sizeof g_request, &returned)) {
    return kGeneralFailure;
  }
  return g_request.m_wError;
}

bool _equalNoCase(const char* a, const char* b) { return platform::AsciiCompareNoCase(a, b) == 0; }

}  // namespace

void TSNP_ResetDoscalls() {
  std::lock_guard<std::mutex> lock(g_dosLock);
  if (g_hIfsMgr != INVALID_HANDLE_VALUE) CloseHandle(g_hIfsMgr);
  g_hIfsMgr = INVALID_HANDLE_VALUE;
  g_bInitialised = false;
}

WORD TSKRNL_DevMapLocalToRemote(const char* localName, const char* remoteName) {
  try {
    std::lock_guard<std::mutex> lock(g_dosLock);
    if (!_initialise() || !localName || !remoteName) return kGeneralFailure;
    size_t length = std::strlen(remoteName);
    if (length + 2 > kNameBufferSize) return kGeneralFailure;  // the name, its NUL and the password's NUL
    std::memcpy(g_szNames, remoteName, length);
    g_szNames[length] = '\0';
    g_szNames[length + 1] = '\0';
    g_request.m_nProviderId = g_dwProviderId;
    g_request.m_eax = DOSCALL_REDIRECT;
    g_request.m_ebx = 4;
    g_request.m_ecx = 0x1234;
    g_request.m_esi = reinterpret_cast<ULONG_PTR>(localName);
    g_request.m_edi = reinterpret_cast<ULONG_PTR>(g_szNames);
    return _call();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return kGeneralFailure;
  }
}

WORD TSKRNL_DevUnmapLocal(const char* localName, BOOL force) {
  try {
    std::lock_guard<std::mutex> lock(g_dosLock);
    if (!_initialise() || !localName) return kGeneralFailure;
    g_request.m_nProviderId = g_dwProviderId;
    g_request.m_eax = DOSCALL_CANCEL_REDIRECTION;
    // Set every time: a value left from an earlier call (an entry index) must never read as "force".
    g_request.m_ebx = force ? 1 : 0;
    g_request.m_esi = reinterpret_cast<ULONG_PTR>(localName);
    return _call();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return kGeneralFailure;
  }
}

WORD TSKRNL_DevGetFromIndex(WORD index, _mapped_drive_struct_* record) {
  try {
    std::lock_guard<std::mutex> lock(g_dosLock);
    if (!_initialise() || !record) return kGeneralFailure;
    record->m_wStatus = 0;
    record->m_szLocalName[0] = '\0';
    record->m_szRemoteName[0] = '\0';
    g_request.m_nProviderId = g_dwProviderId;
    g_request.m_eax = DOSCALL_GET_REDIRECTION;
    g_request.m_ebx = index;
    g_request.m_esi = reinterpret_cast<ULONG_PTR>(record->m_szLocalName);
    g_request.m_edi = reinterpret_cast<ULONG_PTR>(record->m_szRemoteName);
    WORD error = _call();
    // The device writes NUL-terminated names; the last bytes are forced so a faulty answer is never read past.
    record->m_szLocalName[sizeof record->m_szLocalName - 1] = '\0';
    record->m_szRemoteName[sizeof record->m_szRemoteName - 1] = '\0';
    if (error == 0) record->m_wStatus = static_cast<WORD>((g_request.m_ebx >> 8) & 0xFF);
    return error;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return kGeneralFailure;
  }
}

WORD TSKRNL_DevGetFromLocalName(const char* localName, _mapped_drive_struct_* record) {
  try {
    if (!localName || !*localName) return kNoMoreEntries;
    if (!record) return kGeneralFailure;
    for (WORD index = 0; index < 26; ++index) {
      WORD result = TSKRNL_DevGetFromIndex(index, record);
      if (result != 0) return result;
      if (record->m_szLocalName[0] && record->m_szRemoteName[0] && _equalNoCase(record->m_szLocalName, localName)) {
        return 0;
      }
    }
    return kNoMoreEntries;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return kGeneralFailure;
  }
}

WORD TSKRNL_DevGetFromRemoteName(const char* remoteName, _mapped_drive_struct_* record) {
  try {
    if (!remoteName || !*remoteName) return kNoMoreEntries;
    if (!record) return kGeneralFailure;
    for (WORD index = 0; index < 26; ++index) {
      WORD result = TSKRNL_DevGetFromIndex(index, record);
      if (result != 0) return result;
      if (record->m_szRemoteName[0] && _equalNoCase(record->m_szRemoteName, remoteName)) return 0;
    }
    return kNoMoreEntries;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return kGeneralFailure;
  }
}
