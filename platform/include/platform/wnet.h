// The multiple-provider router's connection calls. The router lives in the system process (skybind); these
// calls reach it over the Unix socket in the platform root's run folder, starting the system process when it is
// not running. Message boxes the provider raises while serving a call are shown here through ui.h.
// Threading: every call is safe from any thread (one connection per call).
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

#define RESOURCE_CONNECTED 0x00000001
#define RESOURCE_GLOBALNET 0x00000002
#define RESOURCETYPE_ANY 0x00000000
#define RESOURCETYPE_DISK 0x00000001
#define RESOURCEDISPLAYTYPE_GENERIC 0x00000000
#define RESOURCEUSAGE_CONNECTABLE 0x00000001
#define CONNECT_UPDATE_PROFILE 0x00000001

struct NETRESOURCEA {
  DWORD dwScope;        // RESOURCE_*
  DWORD dwType;         // RESOURCETYPE_*
  DWORD dwDisplayType;  // RESOURCEDISPLAYTYPE_*
  DWORD dwUsage;        // RESOURCEUSAGE_*
  LPSTR lpLocalName;    // "X:" or null
  LPSTR lpRemoteName;   // "\\Skybin\host(3)" or a bare service host
  LPSTR lpComment;      // unused
  LPSTR lpProvider;     // "Skybin", or null for any provider
};
typedef NETRESOURCEA* LPNETRESOURCEA;

// Stand in for the router calls: the provider's result is returned unchanged (0, 50, 67, 85, 2401...);
// 1222 (ERROR_NO_NETWORK) when the system process cannot be reached or started.
DWORD WNetAddConnection2A(LPNETRESOURCEA resource, LPCSTR password, LPCSTR userName, DWORD flags);
DWORD WNetCancelConnection2A(LPCSTR name, DWORD flags, BOOL force);
DWORD WNetCancelConnectionA(LPCSTR name, BOOL force);
// remote receives the remote name of a local name; *length in/out as the provider sets it (234 more data).
DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remote, LPDWORD length);

namespace platform {

// One redirection as the system process reports it.
struct Redirection {
  std::string m_sLocal;          // "X:"
  std::string m_sRemote;         // "\\Skybin\host(3)"
  std::string m_sMountPoint;     // host folder of the drive
  int m_nOpenFiles = 0;          // files open on the drive now
  std::vector<std::string> m_unsynced;  // drive paths whose copies wait for their upload
};

// The system process's redirections; false (list empty) when it cannot be reached. Never starts it.
bool WNetListRedirections(std::vector<Redirection>* out);
// True when the system process answers on its socket (never starts it).
bool WNetSystemProcessRunning();
// Starts the system process when it is not running and waits (bounded, 10 s) until it answers. The program is
// $SKYBIN_SKYBIND, else "skybind" beside the calling program or in ../system/ of its folder (build tree), else
// on PATH. False with the last error when it could not be started.
bool WNetEnsureSystemProcess();

}  // namespace platform
