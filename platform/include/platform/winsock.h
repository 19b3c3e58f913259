// Blocking IPv4 TCP sockets in the shape of Winsock 1.1, for code that must not include socket headers.
// The calls carry a Ws prefix in namespace platform so they never interpose the C library's socket calls.
// Thread-safe as the system's sockets are; the last socket error is per thread (the Win32 last error).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

typedef uintptr_t SOCKET;
#define INVALID_SOCKET ((SOCKET) ~(uintptr_t)0)
#define SOCKET_ERROR (-1)

// Address family, socket type and protocol numbers as Winsock publishes them.
#define WS_AF_INET 2
#define WS_SOCK_STREAM 1
#define WS_IPPROTO_TCP 6
#define WS_INADDR_ANY 0x00000000u
#define WS_INADDR_NONE 0xFFFFFFFFu

// Receive flags and shutdown directions.
#define WS_MSG_PEEK 0x2
#define WS_MSG_WAITALL 0x8
#define WS_SD_RECEIVE 0
#define WS_SD_SEND 1
#define WS_SD_BOTH 2

// Socket options (level WS_SOL_SOCKET). The time-outs take a DWORD of milliseconds as Winsock's do; the
// send time-out also bounds a blocking WsConnect. WS_SO_LINGER takes a WS_LINGER record.
#define WS_SOL_SOCKET 0xffff
#define WS_SO_REUSEADDR 0x0004
#define WS_SO_LINGER 0x0080
#define WS_SO_SNDTIMEO 0x1005
#define WS_SO_RCVTIMEO 0x1006

// Winsock error numbers reported by WsGetLastError.
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENOPROTOOPT 10042
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// What WsStartup reports, in the layout of WSADATA.
struct WSADATA {
  WORD wVersion;                               // version granted (1.1 at most)
  WORD wHighVersion;                           // highest version offered: 1.1
  char szDescription[WSADESCRIPTION_LEN + 1];  // "Skybin sockets"
  char szSystemStatus[WSASYS_STATUS_LEN + 1];  // "Running"
  unsigned short iMaxSockets;                  // advisory
  unsigned short iMaxUdpDg;                    // 0: no datagrams here
  char* lpVendorInfo;                          // null
};

// An IPv4 socket address in Winsock's layout; port and address in network byte order.
struct WS_SOCKADDR_IN {
  int16_t sin_family;  // WS_AF_INET
  uint16_t sin_port;   // network byte order
  uint32_t sin_addr;   // network byte order
  char sin_zero[8];    // zero
};

// A host lookup answer in the layout of HOSTENT: IPv4 addresses only, each 4 bytes in network order.
struct WS_HOSTENT {
  char* h_name;        // canonical name
  char** h_aliases;    // null-terminated list (empty)
  short h_addrtype;    // WS_AF_INET
  short h_length;      // 4
  char** h_addr_list;  // null-terminated list of 4-byte addresses
};

struct WS_TIMEVAL {
  long tv_sec;   // seconds
  long tv_usec;  // microseconds
};

struct WS_LINGER {
  unsigned short l_onoff;   // nonzero: linger on close
  unsigned short l_linger;  // seconds; 0 with l_onoff aborts the connection (the peer sees a reset)
};

#define WS_MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))

namespace platform {

// WSAStartup: grants min(requested, 1.1); returns 0, or WSAEINVAL (nothing granted) below version 1.0.
// There is no per-process state to set up: calls work without it, and WsCleanup ends nothing.
int WsStartup(WORD versionRequested, WSADATA* data);
// WSACleanup: returns 0.
int WsCleanup();
// WSAGetLastError / WSASetLastError: the calling thread's last error (shared with GetLastError).
int WsGetLastError();
void WsSetLastError(int error);

// socket(): only WS_AF_INET with WS_SOCK_STREAM (protocol 0 or WS_IPPROTO_TCP); else INVALID_SOCKET with
// WSAEAFNOSUPPORT. The socket is closed on exec.
SOCKET WsSocket(int family, int type, int protocol);
// connect(): blocking; bounded by the socket's send time-out when one is set (WSAETIMEDOUT). Returns 0 or
// SOCKET_ERROR (WSAECONNREFUSED, WSAETIMEDOUT, WSAENETUNREACH, ...).
int WsConnect(SOCKET s, const WS_SOCKADDR_IN* address, int addressLength);
// send(): blocking; never raises SIGPIPE (a closed peer gives SOCKET_ERROR with WSAECONNRESET). Returns the
// bytes sent (fewer than asked only when the send time-out passed after some progress) or SOCKET_ERROR
// (WSAETIMEDOUT when the time-out passed without progress). Interrupted calls are resumed.
int WsSend(SOCKET s, const char* data, int length, int flags);
// recv(): flags 0, WS_MSG_PEEK or WS_MSG_WAITALL. Returns the bytes received, 0 when the peer closed its side,
// or SOCKET_ERROR (WSAECONNRESET, WSAETIMEDOUT after the receive time-out, ...). Interrupted calls are resumed.
// With WS_MSG_WAITALL the call gathers length bytes before it returns, unless the peer closes, an error or a
// signal comes, or the receive time-out passes first: then it returns what it gathered (SOCKET_ERROR, or 0 for
// a close, only when that is nothing). Winsock's MSG_WAITALL; not together with WS_MSG_PEEK.
int WsRecv(SOCKET s, char* buffer, int length, int flags);
// select() on one socket: waits until s is readable (a closed peer and a pending error count as readable)
// or, with forWrite, writable. timeout null waits without limit. Returns 1 when ready, 0 on time-out, or
// SOCKET_ERROR. Differs from select() in taking one socket instead of descriptor sets.
int WsSelect(SOCKET s, BOOL forWrite, const WS_TIMEVAL* timeout);
// shutdown() with WS_SD_*; closesocket(). Return 0 or SOCKET_ERROR.
int WsShutdown(SOCKET s, int how);
int WsCloseSocket(SOCKET s);
// setsockopt() for the WS_SOL_SOCKET options above; others give SOCKET_ERROR with WSAENOPROTOOPT.
int WsSetSockOpt(SOCKET s, int level, int name, const char* value, int length);

// bind(), listen(), accept(), getsockname(): for loopback servers of tests and tools.
int WsBind(SOCKET s, const WS_SOCKADDR_IN* address, int addressLength);
int WsListen(SOCKET s, int backlog);
SOCKET WsAccept(SOCKET s, WS_SOCKADDR_IN* address, int* addressLength);
int WsGetSockName(SOCKET s, WS_SOCKADDR_IN* address, int* addressLength);

// gethostbyname(): IPv4 addresses of name, or null with WSAHOST_NOT_FOUND, WSATRY_AGAIN or WSANO_DATA.
// The answer lives in storage of the calling thread until its next call, as Winsock's does.
WS_HOSTENT* WsGetHostByName(const char* name);
// WsGetHostByName with a bound: the caller waits at most milliseconds (the system's lookup has no time-out of
// its own). A lookup still running then finishes on its own thread and its answer is dropped; the call fails
// with WSATRY_AGAIN. While several abandoned lookups are still running, a further call fails at once with
// WSATRY_AGAIN instead of starting one more. Nothing is cached: every call looks the name up.
WS_HOSTENT* WsGetHostByNameWithin(const char* name, int milliseconds);
// For tests, a stand-in for the system's name lookup used by both calls above: fills at most capacity IPv4
// addresses (network byte order) of name and returns their number; 0 for an unknown name; -1 for a temporary
// failure. It runs on the lookup's thread. WsSetHostLookupHook installs it (null: the system's lookup again).
typedef int (*WSHOSTLOOKUPHOOK)(const char* name, uint32_t* addresses, int capacity);
void WsSetHostLookupHook(WSHOSTLOOKUPHOOK hook);
// inet_addr(): the address in network byte order of a numeric text in any of the forms a.b.c.d, a.b.c, a.b
// and a (each part decimal, octal with 0 or hex with 0x); WS_INADDR_NONE when the text is not one.
uint32_t WsInetAddr(const char* text);
// inet_ntoa(): dotted text of an address in network byte order, in storage of the calling thread.
char* WsInetNtoa(uint32_t address);
// htons(), ntohs(), htonl(), ntohl().
uint16_t WsHtons(uint16_t value);
uint16_t WsNtohs(uint16_t value);
uint32_t WsHtonl(uint32_t value);
uint32_t WsNtohl(uint32_t value);

}  // namespace platform
