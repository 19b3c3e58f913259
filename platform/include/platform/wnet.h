// The multiple-provider router's connection calls. The router lives in the system process (skybind); these
// calls reach it over the Unix socket in the platform root's run folder, starting the system process when it is
// not running. Message boxes the provider raises while serving a call are shown here through ui.h.
// Threading: every call is safe from any thread (one connection per call; a remote device handle keeps its own
// connection and a thread that reads it).
#pragma once

#include <optional>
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
  std::string m_sLocal;                 // "X:"
  std::string m_sRemote;                // "\\Skybin\host(3)"
  std::string m_sMountPoint;            // host folder of the drive
  int m_nOpenFiles = 0;                 // files open on the drive now
  unsigned long long m_nQuotaUsed = 0;  // the account's quota as the service last reported it (bytes)
  unsigned long long m_nQuotaTotal = 0; // 0: not known yet
  std::vector<std::string> m_unsynced;  // drive paths whose copies wait for their upload
  // For each of m_unsynced, what the record of unsynced copies says of it: tab-separated key=value fields
  // (state, size, tries, next try, last error...), "" when nothing is known.
  std::vector<std::string> m_unsyncedDetails;
};

// The system process's redirections; false (list empty) when it cannot be reached. Never starts it.
bool WNetListRedirections(std::vector<Redirection>* out);
// Asks the system process to try every unsynced copy's upload now (it does not wait for them). False when it
// cannot be reached (never starts it).
bool WNetSyncPending();
// Dialogs raised in the system process (the servicer's login prompt) are shown by a program with a display: the
// system process sends the window "Skybin Monitor" a WM_COPYDATA block with dwData = the registered message
// WNET_DIALOG_MESSAGE and the bytes "<request>\0<dialog name>\0<data block>"; the program shows the dialog and
// sends back the answer (IDOK, IDCANCEL...) and the data block as the dialog left it. False when the system
// process cannot be reached or no longer waits for that request.
#define WNET_DIALOG_MESSAGE "SkybinDialogRequest"
bool WNetDialogAnswer(const std::string& request, int answer, const std::string& block);
// True when the system process answers on its socket (never starts it).
bool WNetSystemProcessRunning();
// Starts the system process when it is not running and waits (bounded, 10 s) until it answers. The program is
// $SKYBIN_SKYBIND, else "skybind" beside the calling program or in ../system/ of its folder (build tree), else
// on PATH. False with the last error when it could not be started.
bool WNetEnsureSystemProcess();
// The process id of the running system process (kept in its lock file in the run folder), or 0 when none runs.
DWORD WNetSystemProcessId();

// A system process of this user that serves another platform root than this process's.
struct OtherSystemProcess {
  DWORD m_dwProcessId = 0;
  std::string m_sRoot;  // its platform root: the folder above the run folder whose lock file it holds
};
// The system processes of this user that hold the lock file of another platform root (each keeps its lock file
// open for its life). Empty when there are none or the process table cannot be read.
std::vector<OtherSystemProcess> WNetOtherSystemProcesses();

// Opens WNET_REMOTE_DEVICE in the system process (started when needed) over a connection of its own, for
// IfsOpenDevice in a process without the driver. Returns a handle for CloseHandle (which closes skybind's handle),
// or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (another name) or ERROR_NO_NETWORK (no system process).
HANDLE WNetOpenRemoteDevice(const char* name);
// IfsDeviceIoControl on a handle of WNetOpenRemoteDevice, with the results of the call in skybind. A drain
// registration (routine in slot 1) belongs to the calling thread: the routine is queued to it, as the driver would
// queue it, so that thread must be announced with IfsRegisterRing3Thread. FALSE with ERROR_INVALID_HANDLE for any
// other handle or when the connection to skybind has broken (the handle stays unusable), ERROR_INVALID_PARAMETER
// for a buffer over WNET_MAX_DEVICE_BUFFER.
BOOL WNetRemoteDeviceIoControl(HANDLE device, DWORD code, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                               DWORD* bytesReturned);

// ---------------------------------------------------------------------------------------------------------
// The system process socket: <run folder>/skybind.sock, spoken by this file's calls and by skybind's router.
// A connection carries requests one at a time; each request gets exactly one WNET_REPLY, and while it is being
// served the system process may send WNET_MESSAGE_BOX frames, each answered by one WNET_MESSAGE_BOX_ANSWER.
// Numbers travel as decimal text.
// ---------------------------------------------------------------------------------------------------------

enum WNetMessageKind : DWORD {
  WNET_PING = 1,                  // -> [result 0]
  WNET_ADD_CONNECTION = 2,        // [scope, type, display type, usage, local, remote, comment, provider, password,
                                  //  user, flags] -> [result]
  WNET_CANCEL_CONNECTION = 3,     // [name, flags, force] -> [result]
  WNET_GET_CONNECTION = 4,        // [local, buffer length, buffer given] -> [result, remote, length]
  WNET_LIST = 5,                  // -> [0, count, then per redirection: local, remote, mount point, open files,
                                  //     quota used, quota total, n, n unsynced paths (each path may be followed
                                  //     by a tab and key=value fields)]
  WNET_DEVICE_OPEN = 6,           // [device name] -> [result]: the connection's one device handle in skybind
  WNET_DEVICE_CONTROL = 7,        // [code, input bytes, output size] -> [result, bytes returned, input bytes after
                                  //  the call, output bytes, bytes the trace drain read]; absent: no buffer
  WNET_DEVICE_CLOSE = 8,          // -> [result]: closes the connection's device handle
  WNET_SYNC = 9,                  // -> [result]: every unsynced copy is tried now (not waited for)
  WNET_DIALOG_ANSWER = 10,        // [request, answer, data block] -> [result: 0, or 1168 for no such request]
  WNET_REPLY = 100,               // the result of a request, first field the result number
  WNET_MESSAGE_BOX = 101,         // [text, caption, flags]: show it and answer
  WNET_MESSAGE_BOX_ANSWER = 102,  // [button pressed]
  WNET_DEVICE_APC = 103,          // unasked, on a connection with a trace drain registration: the driver queued
                                  // the drain; the client queues its routine to its registering thread
};

// The device other processes reach through the system process, and the device control codes the socket does not
// pass as they are (the driver's numbers; every input value is one pointer-sized slot):
// - the trace drain reads into a buffer of WNET_TRACE_BYTES at slot 1: skybind reads into its own and sends the
//   bytes back;
// - the drain registration names a routine (slot 1) and its argument (slot 2) of the caller: skybind registers a
//   relay of its own instead. The driver holds one registration, so this replaces any other (skybind's own log
//   drain included). Withdrawing (routine 0), closing the handle or losing the connection withdraws the relay of
//   that client only, and only while no later remote registration has replaced it;
// - the ring-3 channel codes (registrations and completions) serve the request servicer, which lives in skybind
//   only: refused with ERROR_NOT_SUPPORTED; the platform's own open and close codes: ERROR_INVALID_PARAMETER.
#define WNET_REMOTE_DEVICE "sbnpfsd"
#define WNET_TRACE_READ 0x002204BFu
#define WNET_TRACE_APC 0x002204D3u
#define WNET_TRACE_BYTES (50u * 3123u)
#define WNET_TRACE_RECORD_BYTES 3123u
#define WNET_CHANNEL_FIRST 0x002204DBu
#define WNET_CHANNEL_LAST 0x00220507u
// The largest input or output buffer of one device control call across the socket.
#define WNET_MAX_DEVICE_BUFFER (256u * 1024u)

// One frame's content: a kind and text fields, each present or absent (an absent field stands for a null
// pointer).
struct WNetMessage {
  DWORD m_nKind = 0;
  std::vector<std::optional<std::string>> m_fields;
  // The field at index as text ("" when absent or past the end) or as a number (0 likewise).
  std::string Text(size_t index) const;
  DWORD Number(size_t index) const;
};

// The socket's path.
std::string WNetSocketPath();
// Sends one frame on a connected stream socket: 4-byte little-endian length, then kind, field count and each
// field (length, 0xFFFFFFFF for an absent one, then its bytes). False when the socket failed.
bool WNetSendMessage(int socket, const WNetMessage& message);
// Receives one frame, waiting at most timeoutMs for each piece of it (negative: no limit). False on a closed or
// failed socket, a time-out or a malformed frame (longer than 1 MiB, fields past its end).
bool WNetReceiveMessage(int socket, WNetMessage* message, int timeoutMs);

}  // namespace platform
