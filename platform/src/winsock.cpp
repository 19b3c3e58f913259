// Winsock-1.1-shaped IPv4 TCP calls over POSIX sockets, with errno translated to Winsock error numbers.
// Thread-safe: host lookup answers and address texts live in per-thread storage; a bounded lookup runs on a
// detached thread that shares only its own job record (and a count of running lookups) with its caller.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

// The one table from errno to Winsock numbers.
int WsErrorFromErrno(int error, bool connecting) {
  // connecting changes the result only for EINPROGRESS and EALREADY. An errno missing from the
  // table becomes WSAEINVAL, so a failure does not turn into 0.
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, as on Linux, a second label would be a duplicate case and
    // would not compile.
    case EWOULDBLOCK:
#endif
      // A blocking call that returns this ran into its time-out.
      return WSAETIMEDOUT;
    case EINPROGRESS:
    case EALREADY:
      // A blocking connect returns this when its send time-out passed.
      return connecting ? WSAETIMEDOUT : WSAEINPROGRESS;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // WsSend suppresses SIGPIPE, so a send on a connection that is already gone arrives here as
    // EPIPE.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// Reads errno, so it has to run directly after the failing call, before another library call can
// change it. It returns SOCKET_ERROR so that callers can fail in one statement; those that return
// a SOCKET drop that value and return INVALID_SOCKET themselves.
int FailFromErrno(bool connecting = false) {
  WsSetLastError(WsErrorFromErrno(errno, connecting));
  return SOCKET_ERROR;
}

// The descriptor behind a socket value; -1 for values that cannot be one.
int Descriptor(SOCKET s) {
  // A value above INT_MAX would change in the cast to int and could come out as the number of an
  // unrelated descriptor.
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) return -1;
  return static_cast<int>(s);
}

// Sets the last error itself, so callers just return SOCKET_ERROR. The length is tested before
// sin_family is read, which keeps a short buffer from being read past its end.
bool CheckAddress(const WS_SOCKADDR_IN* address, int length) {
  if (!address || length < static_cast<int>(sizeof(WS_SOCKADDR_IN))) {
    WsSetLastError(WSAEFAULT);
    return false;
  }
  if (address->sin_family != WS_AF_INET) {
    WsSetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  return true;
}

// Port and address are copied without swapping bytes: both structures hold them in network byte
// order, so a caller converts the port with WsHtons first.
sockaddr_in ToPosix(const WS_SOCKADDR_IN* address) {
  sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = address->sin_port;
  in.sin_addr.s_addr = address->sin_addr;
  return in;
}

// Writes the whole structure, so callers check the caller's buffer length beforehand.
void FromPosix(const sockaddr_in& in, WS_SOCKADDR_IN* address) {
  memset(address, 0, sizeof *address);
  address->sin_family = WS_AF_INET;
  address->sin_port = in.sin_port;
  address->sin_addr = in.sin_addr.s_addr;
}

// Uses the monotonic clock so that deadlines built on it do not move when the wall clock is set.
// For example, 2 s and 345678901 ns give 2345.
int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Storage of one thread's last host lookup answer.
struct HostAnswer {
  std::string name;
  // addressPointers points into this vector's elements, so it must not grow or be replaced without
  // rebuilding the pointers.
  std::vector<uint32_t> addresses;
  std::vector<char*> addressPointers;
  char* aliases[1] = {nullptr};
  // Its pointers lead into the other fields of the same object, so a copy of a HostAnswer would
  // still refer to the one it was copied from.
  WS_HOSTENT entry{};
};

// What KeepAnswer returns points in here: it holds until the next successful lookup on the same
// thread, or until the thread ends.
thread_local HostAnswer t_hostAnswer;
thread_local char t_addressText[16];

}  // namespace

// Reports failure through its return value and leaves the last error alone.
int WsStartup(WORD versionRequested, WSADATA* data) {
  BYTE major = static_cast<BYTE>(versionRequested & 0xff);
  BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (major < 1) return WSAEINVAL;
  // The major version is in the low byte, the minor in the high byte. A request for 1.0 is granted
  // as 1.0, while 1.2, 2.0 or 2.2 are brought down to 1.1 and still succeed; only major version 0
  // is refused.
  WORD granted = (major > 1 || minor > 1) ? WS_MAKEWORD(1, 1) : versionRequested;
  if (data) {
    memset(data, 0, sizeof *data);
    data->wVersion = granted;
    data->wHighVersion = WS_MAKEWORD(1, 1);
    snprintf(data->szDescription, sizeof data->szDescription, "Skybin sockets");
    snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 1024;
  }
  return 0;
}

// WsStartup keeps no state, so there is nothing to release, and open sockets stay open.
int WsCleanup() { return 0; }

// Socket errors share the slot of GetLastError, so a later call that sets the last error replaces
// them; read the number right after the failure.
int WsGetLastError() { return static_cast<int>(GetLastError()); }

void WsSetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET WsSocket(int family, int type, int protocol) {
  // IPv4 TCP is the one combination accepted, with the protocol given as 0 or as TCP. A wrong type
  // or protocol gets the same error as a wrong family.
  if (family != WS_AF_INET || type != WS_SOCK_STREAM || (protocol != 0 && protocol != WS_IPPROTO_TCP)) {
    WsSetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // Close-on-exec keeps programs started by this process from inheriting the connection and
  // holding it open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FailFromErrno();
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int WsConnect(SOCKET s, const WS_SOCKADDR_IN* address, int addressLength) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (!CheckAddress(address, addressLength)) return SOCKET_ERROR;
  sockaddr_in in = ToPosix(address);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return 0;
  // Other errors end the attempt here; an interruption falls through to the wait below.
  if (errno != EINTR) return FailFromErrno(true);
  // An interrupted connect goes on in the background: wait for its outcome within the send time-out.
  timeval limit{};
  socklen_t limitLength = sizeof limit;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &limitLength);
  // Two zeros mean that no send time-out is set, which becomes -1, poll's value for waiting
  // without limit. A limit of 2 s and 500000 µs becomes 2500.
  int64_t waitMs = (limit.tv_sec == 0 && limit.tv_usec == 0) ? -1 : limit.tv_sec * 1000 + limit.tv_usec / 1000;
  // Fixed once before the loop, so an interrupted poll resumes with the time that is left instead
  // of starting the full wait again. It is not used when waitMs is -1.
  int64_t deadline = NowMilliseconds() + waitMs;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int left = waitMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - NowMilliseconds()));
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return FailFromErrno(true);
    if (ready == 0) {
      // A poll that times out does not set errno, so the error is given directly.
      WsSetLastError(WSAETIMEDOUT);
      return SOCKET_ERROR;
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    // Being writable shows that the attempt has ended, not how. SO_ERROR holds the outcome as a
    // value of its own, not in errno, which is why the table is called directly below instead of
    // FailFromErrno.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
    if (error == 0) return 0;
    WsSetLastError(WsErrorFromErrno(error, true));
    return SOCKET_ERROR;
  }
}

int WsSend(SOCKET s, const char* data, int length, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // A null pointer is accepted together with length 0.
  if (length < 0 || (length > 0 && !data)) {
    WsSetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (;;) {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // The count may be smaller than length; the caller sends the rest from there.
    if (sent >= 0) return static_cast<int>(sent);
    // send reports EINTR only when no byte was taken, so repeating it sends nothing twice.
    if (errno != EINTR) return FailFromErrno();
  }
}

int WsRecv(SOCKET s, char* buffer, int length, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (length < 0 || (length > 0 && !buffer)) {
    WsSetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // Refuses flag bits other than these two, and also the two together, since the mapping below
  // passes on one of them at most.
  if ((flags & ~(WS_MSG_PEEK | WS_MSG_WAITALL)) || flags == (WS_MSG_PEEK | WS_MSG_WAITALL)) {
    WsSetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  int posixFlags = (flags & WS_MSG_PEEK) ? MSG_PEEK : (flags & WS_MSG_WAITALL) ? MSG_WAITALL : 0;
  for (;;) {
    ssize_t got = recv(fd, buffer, static_cast<size_t>(length), posixFlags);
    // For a non-zero length, 0 means that the peer has ended its side of the connection. Even with
    // WS_MSG_WAITALL the count can fall short of length, for instance when the connection ends
    // first.
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return FailFromErrno();
  }
}

int WsSelect(SOCKET s, BOOL forWrite, const WS_TIMEVAL* timeout) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // -1 stands for no limit and is kept when the caller passes no timeout.
  int64_t waitMs = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      WsSetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Microseconds are rounded up, so that a short wait does not shrink to a poll that returns at
    // once: 1500 µs gives (1500 + 999) / 1000 = 2 ms, and 1 µs gives 1 ms. A timeout of zero stays
    // 0 and just tests the state.
    waitMs = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  int64_t deadline = NowMilliseconds() + waitMs;
  for (;;) {
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int left = -1;
    if (waitMs >= 0)
      left = static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(0, deadline - NowMilliseconds())));
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return FailFromErrno();
    // As with select(), 0 means that the time ran out; it is not an error, and the last error is
    // left as it was.
    if (ready == 0) return 0;
    // poll reports a descriptor that is not open through revents and still counts it as ready, so
    // without this test a closed socket would look usable.
    if (p.revents & POLLNVAL) {
      WsSetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    // Hang-up and error states count as ready, as select() reports them: the next call tells which.
    return 1;
  }
}

int WsShutdown(SOCKET s, int how) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // The SHUT_ constants are not negative, which leaves -1 free to mark an unknown value of how.
  int posixHow = how == WS_SD_RECEIVE ? SHUT_RD : how == WS_SD_SEND ? SHUT_WR : how == WS_SD_BOTH ? SHUT_RDWR : -1;
  if (posixHow < 0) {
    WsSetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (shutdown(fd, posixHow) != 0) return FailFromErrno();
  return 0;
}

int WsCloseSocket(SOCKET s) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // The descriptor is released even when close reports an error; it must not be closed again.
  if (close(fd) != 0 && errno != EINTR) return FailFromErrno();
  // An interrupted close ends here as a success too, because Linux has released the descriptor by
  // then.
  return 0;
}

int WsSetSockOpt(SOCKET s, int level, int name, const char* value, int length) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // Options of other levels, such as those of TCP itself, are refused as unknown.
  if (level != WS_SOL_SOCKET) {
    WsSetLastError(WSAENOPROTOOPT);
    return SOCKET_ERROR;
  }
  if (!value) {
    WsSetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  int result = -1;
  switch (name) {
    case WS_SO_SNDTIMEO:
    case WS_SO_RCVTIMEO: {
      // A longer value is accepted, and just its first bytes are read.
      if (length < static_cast<int>(sizeof(DWORD))) {
        WsSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
      }
      DWORD ms;
      // value is a plain char pointer that may not be aligned for a DWORD, so it is copied instead
      // of being read through a cast.
      memcpy(&ms, value, sizeof ms);
      timeval tv;
      // Winsock gives the time-out in milliseconds, POSIX takes a timeval: 2500 becomes 2 s and
      // 500000 µs. 0 becomes a zero timeval, which means no time-out.
      tv.tv_sec = static_cast<time_t>(ms / 1000);
      tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
      result = setsockopt(fd, SOL_SOCKET, name == WS_SO_SNDTIMEO ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
      break;
    }
    case WS_SO_LINGER: {
      if (length < static_cast<int>(sizeof(WS_LINGER))) {
        WsSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
      }
      WS_LINGER ws;
      memcpy(&ws, value, sizeof ws);
      linger l;
      l.l_onoff = ws.l_onoff ? 1 : 0;
      l.l_linger = ws.l_linger;
      result = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case WS_SO_REUSEADDR: {
      if (length < static_cast<int>(sizeof(int))) {
        WsSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
      }
      int on;
      memcpy(&on, value, sizeof on);
      on = on ? 1 : 0;
      result = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      break;
    }
    default:
      WsSetLastError(WSAENOPROTOOPT);
      return SOCKET_ERROR;
  }
  if (result != 0) return FailFromErrno();
  return 0;
}

int WsBind(SOCKET s, const WS_SOCKADDR_IN* address, int addressLength) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (!CheckAddress(address, addressLength)) return SOCKET_ERROR;
  sockaddr_in in = ToPosix(address);
  // Port 0 lets the system choose a free port; WsGetSockName then tells which one.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return FailFromErrno();
  return 0;
}

int WsListen(SOCKET s, int backlog) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (listen(fd, backlog) != 0) return FailFromErrno();
  return 0;
}

SOCKET WsAccept(SOCKET s, WS_SOCKADDR_IN* address, int* addressLength) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  // Without an address the peer is not reported and addressLength is not looked at.
  if (address && (!addressLength || *addressLength < static_cast<int>(sizeof(WS_SOCKADDR_IN)))) {
    WsSetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  for (;;) {
    sockaddr_in in;
    // accept4 overwrites length, so it is set afresh on each pass.
    socklen_t length = sizeof in;
    // The flag is set in the same step that creates the descriptor, so a program started by
    // another thread at that moment cannot inherit it.
    int client = accept4(fd, reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC);
    if (client >= 0) {
      if (address) {
        FromPosix(in, address);
        *addressLength = sizeof(WS_SOCKADDR_IN);
      }
      return static_cast<SOCKET>(client);
    }
    if (errno != EINTR) {
      FailFromErrno();
      return INVALID_SOCKET;
    }
  }
}

int WsGetSockName(SOCKET s, WS_SOCKADDR_IN* address, int* addressLength) {
  int fd = Descriptor(s);
  if (fd < 0) {
    WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // Unlike in WsAccept, both pointers are required, since the address is the whole result.
  if (!address || !addressLength || *addressLength < static_cast<int>(sizeof(WS_SOCKADDR_IN))) {
    WsSetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  sockaddr_in in;
  socklen_t length = sizeof in;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) return FailFromErrno();
  FromPosix(in, address);
  *addressLength = sizeof(WS_SOCKADDR_IN);
  return 0;
}

namespace {

// How many lookups may run abandoned by their callers at once before new bounded calls are refused: a name
// server that stops answering must not gather threads without limit.
const int kMaxAbandonedLookups = 8;

// Null selects the system resolver. It is atomic because lookups on other threads may read it
// while it is being replaced.
std::atomic<WSHOSTLOOKUPHOOK> g_lookupHook{nullptr};
std::atomic<int> g_lookupsRunning{0};  // bounded lookups whose thread has not ended

// Looks name up (through the hook when one is installed): 0 with the canonical name and the distinct IPv4
// addresses, or a Winsock error number.
int LookUpName(const std::string& name, std::string& canonical, std::vector<uint32_t>& addresses) {
  // The name as asked stands in as canonical name when the hook answers or the resolver supplies
  // none.
  canonical = name;
  addresses.clear();
  // Loaded once, so the hook that was tested is the one called, even if it is replaced in between.
  if (WSHOSTLOOKUPHOOK hook = g_lookupHook.load()) {
    uint32_t found[16];
    int count = hook(name.c_str(), found, 16);
    if (count < 0) return WSATRY_AGAIN;
    // The second bound keeps a hook that reports more than 16 addresses from making this read past
    // found.
    for (int i = 0; i < count && i < 16; ++i) {
      if (std::find(addresses.begin(), addresses.end(), found[i]) == addresses.end()) addresses.push_back(found[i]);
    }
    return addresses.empty() ? WSAHOST_NOT_FOUND : 0;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    return rc == EAI_AGAIN                            ? WSATRY_AGAIN
           : rc == EAI_FAIL                           ? WSANO_RECOVERY
           : rc == EAI_NODATA || rc == EAI_ADDRFAMILY ? WSANO_DATA
                                                      : WSAHOST_NOT_FOUND;
  }
  // The resolver puts the canonical name on the first entry alone. It is copied here because
  // freeaddrinfo below releases it.
  if (answer && answer->ai_canonname) canonical = answer->ai_canonname;
  for (addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // Keeps the order of the resolver, with a repeated address staying at its first place.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  freeaddrinfo(answer);
  return addresses.empty() ? WSANO_DATA : 0;
}

// Puts an answer into the calling thread's storage and returns its entry.
WS_HOSTENT* KeepAnswer(const std::string& canonical, const std::vector<uint32_t>& addresses) {
  HostAnswer& out = t_hostAnswer;
  out.name = canonical;
  out.addresses = addresses;
  out.addressPointers.clear();
  // Runs after addresses has its final contents, and by reference: a copy in the loop variable
  // would leave pointers to something already gone.
  for (uint32_t& address : out.addresses) out.addressPointers.push_back(reinterpret_cast<char*>(&address));
  // Readers of h_addr_list find its end by this null pointer.
  out.addressPointers.push_back(nullptr);
  out.aliases[0] = nullptr;
  out.entry.h_name = out.name.data();
  out.entry.h_aliases = out.aliases;
  out.entry.h_addrtype = WS_AF_INET;
  out.entry.h_length = 4;
  out.entry.h_addr_list = out.addressPointers.data();
  return &out.entry;
}

// One bounded lookup, shared by its caller and its thread; whichever lets go last frees it.
struct LookupJob {
  std::string name;                  // set before the thread starts, then read-only
  std::mutex lock;                   // guards the fields below
  std::condition_variable finished;  // signalled when done is set
  bool done = false;                 // the thread has filled in the answer
  int error = 0;                     // 0 or a Winsock error number
  std::string canonical;             // canonical name of the answer
  std::vector<uint32_t> addresses;   // distinct IPv4 addresses, network byte order
};

}  // namespace

WS_HOSTENT* WsGetHostByName(const char* name) {
  if (!name || !*name) {
    WsSetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  std::string canonical;
  std::vector<uint32_t> addresses;
  // Runs on the calling thread and takes as long as the resolver does. On failure KeepAnswer is
  // not reached, so the thread's previous answer stays intact.
  int error = LookUpName(name, canonical, addresses);
  if (error != 0) {
    WsSetLastError(error);
    return nullptr;
  }
  return KeepAnswer(canonical, addresses);
}

WS_HOSTENT* WsGetHostByNameWithin(const char* name, int milliseconds) {
  if (!name || !*name) {
    WsSetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  // Counting first and testing the old value makes taking a place one atomic step, so two callers
  // cannot both get the last one. With 7 running the old value is 7 and the call goes on; with 8
  // it is refused and the count taken back. Lookups whose callers still wait are counted as well.
  if (g_lookupsRunning.fetch_add(1) >= kMaxAbandonedLookups) {
    g_lookupsRunning.fetch_sub(1);
    WsSetLastError(WSATRY_AGAIN);
    return nullptr;
  }
  std::shared_ptr<LookupJob> job;
  try {
    job = std::make_shared<LookupJob>();
    job->name = name;
    // The thread holds its own reference to the job, so the job outlives a caller that gives up.
    // The try inside is needed because an exception leaving a thread ends the process; the outer
    // catch cannot see it.
    std::thread([job] {
      try {
        std::string canonical;
        std::vector<uint32_t> addresses;
        // Runs without the lock and into local variables. wait_for must take the lock again before
        // it returns, so holding it here would keep the caller past its time limit.
        int error = LookUpName(job->name, canonical, addresses);
        std::lock_guard<std::mutex> guard(job->lock);
        job->error = error;
        job->canonical = std::move(canonical);
        job->addresses = std::move(addresses);
        job->done = true;
      } catch (...) {
        // The guard of the try block is already released when this runs, so locking again does not
        // deadlock.
        std::lock_guard<std::mutex> guard(job->lock);
        job->error = WSANO_RECOVERY;
        job->done = true;
      }
      job->finished.notify_all();
      // Once the thread has started, it alone gives the place back, whether or not the caller is
      // still waiting.
      g_lookupsRunning.fetch_sub(1);
    }).detach();
  } catch (...) {
    // No thread could be started (or no memory): nothing runs on behalf of this call.
    g_lookupsRunning.fetch_sub(1);
    WsSetLastError(WSATRY_AGAIN);
    return nullptr;
  }
  std::unique_lock<std::mutex> guard(job->lock);
  // The condition covers an answer that came before the wait began, and wake-ups without a cause.
  // A negative limit counts as 0.
  bool done = job->finished.wait_for(guard, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                                     [&job] { return job->done; });
  if (!done) {
    // The lookup goes on without its caller; its answer is dropped with the job, and its place
    // stays taken until it ends.
    WsSetLastError(WSATRY_AGAIN);
    return nullptr;
  }
  if (job->error != 0) {
    WsSetLastError(job->error);
    return nullptr;
  }
  // Called on the caller's thread, so the answer lands in the caller's storage and not in that of
  // the lookup thread.
  return KeepAnswer(job->canonical, job->addresses);
}

// Null goes back to the system resolver. A lookup that has already loaded the old hook still
// finishes with it.
void WsSetHostLookupHook(WSHOSTLOOKUPHOOK hook) { g_lookupHook.store(hook); }

uint32_t WsInetAddr(const char* text) {
  if (!text || !*text) return WS_INADDR_NONE;
  // inet_aton would also take a trailing blank and anything after it; an address text holds no blank.
  for (const char* p = text; *p; ++p) {
    if (!strchr("0123456789abcdefABCDEFxX.", *p)) return WS_INADDR_NONE;
  }
  in_addr address;
  // inet_aton takes exactly the numeric forms inet_addr() takes.
  if (inet_aton(text, &address) == 0) return WS_INADDR_NONE;
  return address.s_addr;
}

char* WsInetNtoa(uint32_t address) {
  // Reading the bytes in memory order gives the right text on hosts of either byte order.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  snprintf(t_addressText, sizeof t_addressText, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return t_addressText;
}

uint16_t WsHtons(uint16_t value) { return htons(value); }
uint16_t WsNtohs(uint16_t value) { return ntohs(value); }
uint32_t WsHtonl(uint32_t value) { return htonl(value); }
uint32_t WsNtohl(uint32_t value) { return ntohl(value); }

}  // namespace platform
