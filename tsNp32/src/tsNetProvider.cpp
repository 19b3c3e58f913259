// The network provider entry points the router calls: connect (map, serve, notify), disconnect (unmap first,
// then clear and stop), the connection and display-name queries, capabilities and the empty enumeration.
// Threading: any thread; the mapping layer and the servicer serialise themselves.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CTesselDrive.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "cxTools/cxTokens.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tsApp.h"
#include "tsNp32/tsNp32.h"

namespace {

const DWORD kEnumTag = 0x454E554D;
const size_t kEnumBlockSize = 4660;
const int kDriveIconResource = 122;
const char kDriveIconsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\";

// The enumeration handle: tag, kind, the driver query and its result area (4660 bytes).
struct tsEnumBlock {
  DWORD m_dwTag;                            // kEnumTag while the handle is open
  DWORD m_dwKind;                           // 1 top level, 2 one server, 3 a server's shares
  BYTE m_abQuery[TSD_NETWORK_RECORD_SIZE];  // the generic network request sent to the driver
  BYTE m_abResult[4096];                    // result area (never filled: the network is empty)
};
static_assert(sizeof(tsEnumBlock) <= kEnumBlockSize, "enumeration block fits its 4660 bytes");

bool _equalNoCase(const char* a, const char* b) { return a && b && platform::AsciiCompareNoCase(a, b) == 0; }

std::string _lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string _upper(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits a remote name: 0 nothing usable; 1 a bare name (the server); 2 '\\server'; 3 '\\server\share'.
int _splitRemoteName(const char* name, std::string& server, std::string& share) {
  server.clear();
  share.clear();
  if (!name) return 0;
  if (name[0] != '\\') {
    server.assign(name, std::min<size_t>(std::strlen(name), 256));
    return 1;
  }
  const char* p = std::strstr(name, "\\\\");
  if (!p) return 0;
  p += 2;
  if (!*p) return 0;
  const char* end = std::strchr(p, '\\');
  size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
  server.assign(p, std::min<size_t>(length, 256));
  if (!end || !end[1]) return 2;
  p = end + 1;
  end = std::strchr(p, '\\');
  length = end ? static_cast<size_t>(end - p) : std::strlen(p);
  share.assign(p, std::min<size_t>(length, 256));
  return 3;
}

std::string _iconKey(char letter) { return std::string(kDriveIconsKey) + letter; }

void _writeDriveIcon(char letter) {
  char path[1024] = "";
  if (!GetModuleFileNameA(ModuleFromAddress(reinterpret_cast<const void*>(&_writeDriveIcon)), path, sizeof path))
    return;
  char value[1100];
  std::snprintf(value, sizeof value, "%s,-%d", path, kDriveIconResource);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, (_iconKey(letter) + "\\DefaultIcon").c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(key);
}

void _deleteDriveIcon(char letter) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, (_iconKey(letter) + "\\DefaultIcon").c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, _iconKey(letter).c_str());
}

// Orders connects and disconnects: a servicer is started or stopped only together with the drive table it was
// decided on.
std::mutex g_connectionLock;

// The site id in a remote name's last parentheses ('\\Skybin\host(3)' -> 3), 0 when there is none.
DWORD _siteIdOf(const char* remote) {
  const char* open = remote ? std::strrchr(remote, '(') : nullptr;
  return open ? static_cast<DWORD>(std::strtoul(open + 1, nullptr, 10)) : 0;
}

// Finds a drive of this provider redirected to siteId, other than exceptLocal (null: any); true with *found
// filled when there is one.
bool _findSiteDrive(DWORD siteId, const char* exceptLocal, _mapped_drive_struct_* found) {
  for (WORD index = 0; index < 26; ++index) {
    _mapped_drive_struct_ entry;
    std::memset(&entry, 0, sizeof entry);
    if (TSKRNL_DevGetFromIndex(index, &entry) != 0) return false;
    if (entry.m_wStatus != 0 || !entry.m_szLocalName[0] || !tsApp::IsOurRemoteName(entry.m_szRemoteName)) continue;
    if (_siteIdOf(entry.m_szRemoteName) != siteId) continue;
    if (exceptLocal && _equalNoCase(entry.m_szLocalName, exceptLocal)) continue;
    *found = entry;
    return true;
  }
  return false;
}

// A site's drives all reach the one service its servicer was started for: a drive of the site under another
// remote name (another service host) is refused and shown. True when refused.
bool _connectedElsewhere(const cxSiteParams& site, const char* local, const std::string& registered) {
  _mapped_drive_struct_ other;
  if (!_findSiteDrive(site.GetSiteId(), local, &other) || _equalNoCase(other.m_szRemoteName, registered.c_str())) {
    return false;
  }
  char text[2048];
  std::snprintf(text, sizeof text, TSNP_Text(IDS_TSNP_SITE_ELSEWHERE), other.m_szLocalName, other.m_szRemoteName,
                other.m_szLocalName, registered.c_str());
  CX_MSG(text, MB_ICONINFORMATION);
  return true;
}

std::string _registeredName(const cxSiteParams& site) {
  char registered[600];
  std::snprintf(registered, sizeof registered, "\\\\%s\\%s(%lu)", TSD_PROVIDER_NAME, site.GetURL(),
                static_cast<unsigned long>(site.GetSiteId()));
  return registered;
}

// Takes the drive letter off the site again after a failed mapping.
void _undoRecord(cxSiteParams& site) {
  site.SetTessel("");
  site.SITE_ClearDirectoryCache(nullptr);
  site.SITE_ClearFileCache(nullptr);
  site.SITE_SaveParams(site.GetSiteName());
}

DWORD _addConnection(LPNETRESOURCEA resource, LPSTR password, LPSTR userId) {
  if (!resource || !resource->lpLocalName || !*resource->lpLocalName || !resource->lpRemoteName ||
      !*resource->lpRemoteName) {
    return ERROR_BAD_NET_NAME;
  }
  const char* local = resource->lpLocalName;
  const char* remote = resource->lpRemoteName;
  if (std::strchr(remote, '\\') && !std::strchr(remote, '(')) return ERROR_NOT_SUPPORTED;
  tsApp::Get().StartThreads();
  if (!_equalNoCase(resource->lpProvider, TSD_PROVIDER_NAME) || !_equalNoCase(userId, TSD_PROVIDER_NAME) ||
      !_equalNoCase(password, TSD_PROVIDER_NAME)) {
    return ERROR_NOT_SUPPORTED;
  }

  cxSiteParams site;
  bool recorded = false;
  std::lock_guard<std::mutex> connectionLock(g_connectionLock);
  if (_upper(remote).find("\\\\" + _upper(TSD_PROVIDER_NAME) + "\\") != std::string::npos) {
    cxTokens tokens("()");
    if (tokens.Parse(remote) < 2 || !tokens[1][0]) return ERROR_GEN_FAILURE;
    if (!site.SITE_LoadParams(static_cast<DWORD>(std::strtoul(tokens[1], nullptr, 10)))) return ERROR_GEN_FAILURE;
    const char* tessel = site.GetTessel();
    if (tessel[0] && tessel[0] != local[0]) {
      std::string drive = tessel;
      char text[2048];
      std::snprintf(text, sizeof text, TSNP_Text(IDS_TSNP_ALREADY_MAPPED), remote, drive.c_str(), drive.c_str());
      CX_MSG(text, MB_ICONINFORMATION);
      return ERROR_BAD_NET_NAME;
    }
    if (_connectedElsewhere(site, local, _registeredName(site))) return ERROR_BAD_NET_NAME;
    site.SetTessel(local);
    site.SITE_ClearDirectoryCache(nullptr);
    site.SITE_ClearFileCache(nullptr);
    site.SITE_SaveParams(site.GetSiteName());
    recorded = true;
  } else if (!std::strchr(remote, '\\') && site.SITE_LoadParams(CXSITE_SKYBIN_NAME)) {
    // The launcher's bare service host: the site "Skybin" as it stands.
    if (_connectedElsewhere(site, local, _registeredName(site))) return ERROR_BAD_NET_NAME;
  } else {
    return ERROR_GEN_FAILURE;
  }

  std::string registeredName = _registeredName(site);
  const char* registered = registeredName.c_str();
  _mapped_drive_struct_ entry;
  std::memset(&entry, 0, sizeof entry);
  DWORD mapped = 0;
  if (TSKRNL_DevGetFromLocalName(local, &entry) == 0 && entry.m_wStatus == 0) {
    // Already mapped counts only when it is mapped to this remote name.
    if (!_equalNoCase(entry.m_szRemoteName, registered)) mapped = ERROR_ALREADY_ASSIGNED;
  } else {
    mapped = TSKRNL_DevMapLocalToRemote(local, registered);
  }
  if (mapped != 0) {
    if (recorded) _undoRecord(site);
    return mapped;
  }
  // A second drive of a served site shares its volume, its servicer and its session.
  CTesselDrive& drive = CTesselDrive::ForSite(site.GetSiteId());
  if (!drive.IsStarted()) drive.StartService(site.GetSiteId());
  tsMonitor::NotifyMonitor(1, FALSE);
  _writeDriveIcon(local[0]);
  return 0;
}

DWORD _cancelConnection(LPSTR name, BOOL force) {
  if (!name || !*name) return ERROR_NOT_SUPPORTED;
  _mapped_drive_struct_ entry;
  std::memset(&entry, 0, sizeof entry);
  WORD found = TSKRNL_DevGetFromLocalName(name, &entry);
  // A letter that is not connected changes nothing, least of all the drives that are.
  if (found == ERROR_NO_MORE_FILES) return ERROR_NOT_CONNECTED;
  if (found != 0) return found;
  if (!tsApp::IsOurRemoteName(entry.m_szRemoteName)) return ERROR_NOT_SUPPORTED;
  DWORD siteId = _siteIdOf(entry.m_szRemoteName);
  // Unmapped first: a drive with open files stays connected and untouched.
  WORD unmapped = TSKRNL_DevUnmapLocal(name, force);
  if (unmapped == ERROR_OPEN_FILES) return ERROR_OPEN_FILES;
  if (unmapped == ERROR_INVALID_DRIVE) return ERROR_NOT_CONNECTED;  // disconnected meanwhile
  if (unmapped != 0) return ERROR_NOT_SUPPORTED;                    // still connected, still served
  std::lock_guard<std::mutex> connectionLock(g_connectionLock);
  _deleteDriveIcon(name[0]);
  _mapped_drive_struct_ other;
  // The site's servicer, session and cache serve its other drives until the last one goes.
  if (_findSiteDrive(siteId, nullptr, &other)) return 0;
  cxSiteParams site;
  if (site.SITE_LoadParams(siteId)) {
    site.SITE_ClearDirectoryCache(nullptr);
    site.SITE_ClearFileCache(nullptr);
    if (!site.GetSaveUserPass()) {
      site.SetUsername("");
      site.SetPassword("");
    }
    site.SITE_SaveParams(site.GetSiteName());
  }
  if (CTesselDrive* drive = CTesselDrive::Find(siteId)) drive->StopService();
  return 0;
}

}  // namespace

DWORD NPAddConnection(HWND, LPNETRESOURCEA lpNetResource, LPSTR lpPassword, LPSTR lpUserID, DWORD, LPSTR, LPDWORD,
                      LPDWORD) {
  try {
    return _addConnection(lpNetResource, lpPassword, lpUserID);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return ERROR_GEN_FAILURE;
  }
}

DWORD NPCancelConnection(LPSTR lpName, BOOL fForce, DWORD) {
  try {
    return _cancelConnection(lpName, fForce);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return ERROR_GEN_FAILURE;
  }
}

DWORD NPGetConnection(LPSTR lpLocalName, LPSTR lpRemoteName, LPDWORD lpnBufferLen) {
  try {
    if (!lpLocalName || !*lpLocalName || !lpRemoteName || !lpnBufferLen) return ERROR_BAD_NET_NAME;
    _mapped_drive_struct_ entry;
    std::memset(&entry, 0, sizeof entry);
    if (TSKRNL_DevGetFromLocalName(lpLocalName, &entry) != 0) return ERROR_BAD_NET_NAME;
    DWORD length = static_cast<DWORD>(std::strlen(entry.m_szRemoteName));
    if (*lpnBufferLen < length + 2) {
      *lpnBufferLen = length + 2;
      return ERROR_MORE_DATA;
    }
    if (!tsApp::IsOurRemoteName(entry.m_szRemoteName)) return ERROR_NOT_SUPPORTED;
    std::string lower = _lower(entry.m_szRemoteName);
    if (lower.find(_lower(TSD_PROVIDER_NAME)) == std::string::npos) return ERROR_BAD_NET_NAME;
    std::memcpy(lpRemoteName, lower.c_str(), lower.size() + 1);
    return 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return ERROR_BAD_NET_NAME;
  }
}

DWORD NPFormatNetworkName(LPSTR lpRemoteName, LPSTR lpFormattedName, LPDWORD lpnLength, DWORD, DWORD) {
  try {
    if (!tsApp::IsOurRemoteName(lpRemoteName)) return ERROR_NOT_SUPPORTED;
    if (!lpFormattedName || !lpnLength) return ERROR_INVALID_PARAMETER;
    std::string server, share;
    _splitRemoteName(lpRemoteName, server, share);
    size_t paren = share.find('(');
    if (paren != std::string::npos) share.erase(paren);
    std::string display = _lower(share.c_str());
    if (*lpnLength < display.size() + 1) {
      *lpnLength = static_cast<DWORD>(display.size() + 1);
      return ERROR_MORE_DATA;
    }
    std::memcpy(lpFormattedName, display.c_str(), display.size() + 1);
    return 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

DWORD NPGetConnectionPerformance(LPCSTR lpRemoteName, LPNETCONNECTINFOSTRUCT lpNetConnectInfo) {
  try {
    if (!lpRemoteName || !lpNetConnectInfo) return ERROR_BAD_NET_NAME;
    if (!tsApp::IsOurRemoteName(lpRemoteName)) return ERROR_NOT_SUPPORTED;
    lpNetConnectInfo->dwFlags = 4;
    lpNetConnectInfo->dwSpeed = 60;
    lpNetConnectInfo->dwDelay = 0;
    lpNetConnectInfo->dwOptDataSize = 2048;
    return 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return ERROR_GEN_FAILURE;
  }
}

DWORD NPGetCaps(DWORD nIndex) {
  switch (nIndex) {
    case 1:
      return 0x00050001;
    case 2:
      return 0x00120000;
    case 3:
      return 0x00010001;
    case 6:
      return 0x2F;
    case 8:
      return 0x980;
    case 12:
      return 1;
    default:
      return 0;
  }
}

DWORD NPOpenEnum(DWORD dwScope, DWORD, DWORD, LPNETRESOURCEA lpNetResource, PHANDLE lphEnum) {
  try {
    if (dwScope != RESOURCE_GLOBALNET) return ERROR_NOT_SUPPORTED;
    if (!lpNetResource || !lphEnum) return ERROR_INVALID_PARAMETER;
    DWORD kind = 1;
    std::string server, share;
    if (lpNetResource->lpRemoteName) {
      int split = _splitRemoteName(lpNetResource->lpRemoteName, server, share);
      if (split == 1) {
        kind = 2;
      } else if (split == 2) {
        kind = 3;
      } else {
        return ERROR_NOT_SUPPORTED;
      }
    }
    tsEnumBlock* block = static_cast<tsEnumBlock*>(std::calloc(1, kEnumBlockSize));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    block->m_dwTag = kEnumTag;
    block->m_dwKind = kind;
    // The driver's generic request: class and sub-function in the first word, names at their offsets.
    WORD function = kind == 1 ? 0x0102 : kind == 2 ? 0x0202 : 0x0507;
    std::memcpy(block->m_abQuery, &function, sizeof function);
    if (kind == 2) std::memcpy(block->m_abQuery + 20, server.data(), std::min<size_t>(server.size(), 256));
    if (kind == 3) std::memcpy(block->m_abQuery + 278, server.data(), std::min<size_t>(server.size(), 256));
    HANDLE vxd = TSKRNL_GetVxD();
    if (vxd != INVALID_HANDLE_VALUE) {
      platform::IfsDeviceIoControl(vxd, TSD_IOCTL_NETWORK, block->m_abQuery, sizeof block->m_abQuery, nullptr, 0,
                                   nullptr);
    }
    *lphEnum = block;
    return 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return ERROR_GEN_FAILURE;
  }
}

DWORD NPEnumResource(HANDLE hEnum, LPDWORD, LPVOID, DWORD, LPDWORD) {
  return hEnum ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE;
}

DWORD NPCloseEnum(HANDLE hEnum) {
  if (!hEnum) return ERROR_INVALID_HANDLE;
  tsEnumBlock* block = static_cast<tsEnumBlock*>(hEnum);
  if (block->m_dwTag == kEnumTag) {
    block->m_dwTag = 0;
    std::free(block);
  }
  return 0;
}
