// Windows as sockets (window.h): each window is a listening Unix socket in <run>/windows/, guarded by a lock file.
// Threading: the handle table, the table of windows that failed to answer and the send time-out are process-wide
// and guarded by their own mutexes (or atomic); a WindowHost's delivery thread is the only one reading its socket.
#include "platform/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/root.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRequestMagic = 0x4D574253;  // "SBWM"
constexpr uint32_t kReplyMagic = 0x52574253;    // "SBWR"
constexpr uint32_t kFlagCopyData = 1;           // the request carries a COPYDATASTRUCT block
constexpr uint32_t kFlagPosted = 2;             // the sender does not wait for the result
constexpr DWORD kMaxCopyData = 64u << 20;       // the largest block a window accepts
constexpr auto kAbsentFor = std::chrono::seconds(30);
constexpr auto kReadStall = std::chrono::seconds(5);  // a sender that stalls mid-request this long is dropped
constexpr int kProbeMilliseconds = 1000;              // the longest FindWindowA/IsWindow wait to connect
constexpr UINT kFirstMessageId = 0xC000;
constexpr UINT kLastMessageId = 0xFFFF;
constexpr const char* kMessageKey = "Platform\\WindowMessages";

// What travels ahead of a message (host byte order: both ends are on this machine).
struct RequestHeader {
  uint32_t magic;    // kRequestMagic
  uint32_t flags;    // kFlag*
  uint32_t message;  // the message number
  uint32_t cbData;   // bytes that follow (WM_COPYDATA)
  uint64_t wParam;   // as sent
  int64_t lParam;    // as sent (numbers only)
  uint64_t dwData;   // COPYDATASTRUCT::dwData
};

struct ReplyHeader {
  uint32_t magic;    // kReplyMagic
  uint32_t pad;      // zero
  int64_t result;    // the handler's LRESULT
};

std::atomic<DWORD> g_sendTimeout{5000};

// ---------------------------------------------------------------------------------------------------------
// Names and handles.
// ---------------------------------------------------------------------------------------------------------

// The file name of a title: bytes outside [A-Za-z0-9_-] become %XX, so no name holds a '.', no two titles
// share a name, and "<name>.lock" never names another window.
std::string _EncodeTitle(const std::string& title) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : title) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int _HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The title of a socket file name; false for names this unit never makes.
bool _DecodeTitle(const std::string& name, std::string& title) {
  title.clear();
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size()) return false;
      int high = _HexValue(name[i + 1]), low = _HexValue(name[i + 2]);
      if (high < 0 || low < 0) return false;
      title += static_cast<char>(high * 16 + low);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      title += c;
    } else {
      return false;
    }
  }
  return !title.empty();
}

std::string _WindowsDir() {
  std::string dir = platform::RunDir() + "/windows";
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Fills a socket address for path; false when it does not fit.
bool _SocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// HWND values: a process-wide table of titles, never freed, so a handle stays meaningful for the process's life.
std::mutex g_handleMutex;  // guards g_titles and g_handles
std::vector<std::string> g_titles;
std::map<std::string, size_t> g_handles;
constexpr uintptr_t kFirstHandle = 0x10000;  // above HWND_BROADCAST
constexpr uintptr_t kHandleStep = 16;

HWND _HandleOf(const std::string& title) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  auto it = g_handles.find(title);
  size_t index;
  if (it != g_handles.end()) {
    index = it->second;
  } else {
    index = g_titles.size();
    g_titles.push_back(title);
    g_handles.emplace(title, index);
  }
  return reinterpret_cast<HWND>(kFirstHandle + index * kHandleStep);
}

bool _TitleOf(HWND window, std::string& title) {
  uintptr_t value = reinterpret_cast<uintptr_t>(window);
  if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep) return false;
  size_t index = (value - kFirstHandle) / kHandleStep;
  std::lock_guard<std::mutex> lock(g_handleMutex);
  if (index >= g_titles.size()) return false;
  title = g_titles[index];
  return true;
}

// Windows that failed to answer in time, by socket path (so a fresh platform root starts clean), until when.
std::mutex g_absentMutex;  // guards g_absentUntil
std::map<std::string, Clock::time_point> g_absentUntil;

bool _IsAbsent(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_absentMutex);
  auto it = g_absentUntil.find(path);
  if (it == g_absentUntil.end()) return false;
  if (Clock::now() < it->second) return true;
  g_absentUntil.erase(it);
  return false;
}

void _MarkAbsent(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_absentMutex);
  g_absentUntil[path] = Clock::now() + kAbsentFor;
}

// ---------------------------------------------------------------------------------------------------------
// Socket helpers.
// ---------------------------------------------------------------------------------------------------------

int _RemainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

enum class IoResult { kDone, kTimeout, kClosed };

// Waits until fd is ready for events: kDone, or kTimeout when the deadline passes, kClosed on an error.
IoResult _WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, _RemainingMilliseconds(deadline));
    if (rc > 0) return IoResult::kDone;
    if (rc == 0) return IoResult::kTimeout;
    if (errno != EINTR) return IoResult::kClosed;
  }
}

IoResult _WriteAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoResult waited = _WaitFor(fd, POLLOUT, deadline);
      if (waited != IoResult::kDone) return waited;
    } else {
      return IoResult::kClosed;
    }
  }
  return IoResult::kDone;
}

IoResult _ReadAll(int fd, void* data, size_t size, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      return IoResult::kClosed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      IoResult waited = _WaitFor(fd, POLLIN, deadline);
      if (waited != IoResult::kDone) return waited;
    } else {
      return IoResult::kClosed;
    }
  }
  return IoResult::kDone;
}

enum class ConnectResult { kConnected, kNoWindow, kTimeout };

// Connects to the window socket at path, waiting at most until the deadline when its queue is full.
ConnectResult _Connect(const std::string& path, Clock::time_point deadline, int& fd) {
  fd = -1;
  sockaddr_un address;
  if (!_SocketAddress(path, address)) return ConnectResult::kNoWindow;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ConnectResult::kNoWindow;
  // A blocking connect waits for room in the listener's queue at most the send time-out of the socket.
  int ms = _RemainingMilliseconds(deadline);
  if (ms <= 0) ms = 1;
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR && Clock::now() < deadline);
  if (rc != 0) {
    bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
    close(s);
    return timedOut ? ConnectResult::kTimeout : ConnectResult::kNoWindow;
  }
  fd = s;
  return ConnectResult::kConnected;
}

// The socket path of a title; false (last error 206) when the title cannot name a socket.
bool _SocketPathOf(const std::string& title, std::string& path) {
  std::string name = _EncodeTitle(title);
  path = _WindowsDir() + "/" + name;
  sockaddr_un address;
  if (title.empty() || name.size() > NAME_MAX - 5 || !_SocketAddress(path, address)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Whether something listens at path (connects and closes at once).
bool _Accepts(const std::string& path) {
  int fd;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::min<DWORD>(g_sendTimeout.load(), kProbeMilliseconds));
  if (_Connect(path, deadline, fd) != ConnectResult::kConnected) return false;
  close(fd);
  return true;
}

// Sends one request to the window at path. With wait, reads the result into *result. Returns the Windows
// status: 0, 1400 (no such window) or 1460 (time-out: the window is marked absent).
LONG _Deliver(const std::string& path, const RequestHeader& header, const void* data, bool wait, LRESULT* result) {
  if (_IsAbsent(path)) return ERROR_TIMEOUT;
  auto deadline = Clock::now() + std::chrono::milliseconds(g_sendTimeout.load());
  int fd;
  ConnectResult connected = _Connect(path, deadline, fd);
  if (connected == ConnectResult::kNoWindow) return ERROR_INVALID_WINDOW_HANDLE;
  LONG status = ERROR_SUCCESS;
  if (connected == ConnectResult::kTimeout) {
    status = ERROR_TIMEOUT;
  } else {
    IoResult io = _WriteAll(fd, &header, sizeof header, deadline);
    if (io == IoResult::kDone && header.cbData) io = _WriteAll(fd, data, header.cbData, deadline);
    if (io == IoResult::kDone && wait) {
      ReplyHeader reply{};
      io = _ReadAll(fd, &reply, sizeof reply, deadline);
      if (io == IoResult::kDone && reply.magic != kReplyMagic) io = IoResult::kClosed;
      if (io == IoResult::kDone) *result = static_cast<LRESULT>(reply.result);
    }
    if (io == IoResult::kTimeout) status = ERROR_TIMEOUT;
    if (io == IoResult::kClosed) status = ERROR_INVALID_WINDOW_HANDLE;
    close(fd);
  }
  if (status == ERROR_TIMEOUT) _MarkAbsent(path);
  return status;
}

// Runs body, turning an escaping exception into the neutral value with ERROR_GEN_FAILURE.
template <class T, class F>
T Guarded(T neutral, F body) {
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
    return neutral;
  }
}

// Reads, creates or allocates the id of a registered message name inside one registry transaction.
LONG _AllocateMessageId(const std::string& name, UINT& id) {
  return platform::RegRunAtomically([&]() -> LONG {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kMessageKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD value = 0, size = sizeof value, type = 0;
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
      id = value;
      RegCloseKey(key);
      return ERROR_SUCCESS;
    }
    // The key's default value holds the next free id (no message has an empty name).
    DWORD next = kFirstMessageId;
    size = sizeof next;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(&next), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof next || next < kFirstMessageId) {
      next = kFirstMessageId;
    }
    if (next > kLastMessageId) {
      RegCloseKey(key);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD following = next + 1;
    rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), sizeof next);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&following), sizeof following);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) id = next;
    return rc;
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The window host.
// ---------------------------------------------------------------------------------------------------------

namespace platform {

struct WindowHost::State {
  std::string title;
  std::string path;       // the socket
  HWND handle = nullptr;
  Handler handler;
  int lockFd = -1;        // holds the flock on <path>.lock
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};  // a pipe: a byte ends the delivery thread
  bool destroyedByHandler = false;  // Destroy ran on the delivery thread, which then frees the state itself
  std::thread thread;

  void CloseAll();

  void Run();
  void Serve(int fd);
};

void WindowHost::State::Run() {
  try {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
      int rc = poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) {
        if (p[0].revents) return;
        continue;
      }
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred peer{};
      socklen_t length = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid()) Serve(fd);
      close(fd);
      if (destroyedByHandler) {
        CloseAll();
        delete this;
        return;
      }
    }
  } catch (...) {
    // The thread ends; senders see the window as gone.
  }
}

void WindowHost::State::CloseAll() {
  for (int* fd : {&listenFd, &wakeFd[0], &wakeFd[1], &lockFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Reads one request from a connection, runs the handler and answers. A connection that closes at once was a
// probe (FindWindowA); one that stalls mid-request is dropped.
void WindowHost::State::Serve(int fd) {
  RequestHeader header{};
  if (_ReadAll(fd, &header, sizeof header, Clock::now() + kReadStall) != IoResult::kDone) return;
  if (header.magic != kRequestMagic || header.cbData > kMaxCopyData) return;
  std::vector<char> data(header.cbData);
  if (header.cbData && _ReadAll(fd, data.data(), data.size(), Clock::now() + kReadStall) != IoResult::kDone) return;
  LRESULT result = 0;
  try {
    if (header.flags & kFlagCopyData) {
      COPYDATASTRUCT block{static_cast<ULONG_PTR>(header.dwData), header.cbData,
                           header.cbData ? data.data() : nullptr};
      result = handler(header.message, static_cast<WPARAM>(header.wParam), reinterpret_cast<LPARAM>(&block));
    } else {
      result = handler(header.message, static_cast<WPARAM>(header.wParam), static_cast<LPARAM>(header.lParam));
    }
  } catch (...) {
    result = 0;
  }
  if (header.flags & kFlagPosted) return;
  ReplyHeader reply{kReplyMagic, 0, static_cast<int64_t>(result)};
  _WriteAll(fd, &reply, sizeof reply, Clock::now() + kReadStall);
}

WindowHost::WindowHost() = default;

WindowHost::~WindowHost() { Destroy(); }

BOOL WindowHost::Create(const std::string& title, Handler handler) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (m_state || !handler) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto state = std::make_unique<State>();
    state->title = title;
    if (!_SocketPathOf(title, state->path)) return FALSE;
    state->handler = std::move(handler);
    auto fail = [&](DWORD error) {
      if (state->listenFd >= 0) close(state->listenFd);
      if (state->lockFd >= 0) close(state->lockFd);
      for (int fd : state->wakeFd)
        if (fd >= 0) close(fd);
      SetLastError(error);
      return FALSE;
    };
    state->lockFd = open((state->path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state->lockFd < 0) return fail(ERROR_ACCESS_DENIED);
    if (flock(state->lockFd, LOCK_EX | LOCK_NB) != 0) {
      return fail(errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    }
    // Holding the lock, whatever socket is there belongs to a dead owner (or a lost Destroy): replace it.
    unlink(state->path.c_str());
    sockaddr_un address;
    _SocketAddress(state->path, address);
    state->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0) return fail(ERROR_TOO_MANY_OPEN_FILES);
    if (bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return fail(ERROR_ACCESS_DENIED);
    }
    if (chmod(state->path.c_str(), 0600) != 0 || listen(state->listenFd, 64) != 0 ||
        pipe2(state->wakeFd, O_CLOEXEC) != 0) {
      unlink(state->path.c_str());
      return fail(ERROR_ACCESS_DENIED);
    }
    state->handle = _HandleOf(title);
    // A window that answers again is no longer absent for this process.
    {
      std::lock_guard<std::mutex> lock(g_absentMutex);
      g_absentUntil.erase(state->path);
    }
    State* raw = state.get();
    state->thread = std::thread([raw]() { raw->Run(); });
    m_state = std::move(state);
    return TRUE;
  });
}

void WindowHost::Destroy() {
  if (!m_state) return;
  State& s = *m_state;
  // Unlink while still holding the lock, so a new instance's socket is never removed by us.
  unlink(s.path.c_str());
  if (s.thread.get_id() == std::this_thread::get_id()) {
    // Called from the handler: the thread cannot join itself; it frees the state when the handler returns.
    close(s.lockFd);
    s.lockFd = -1;
    s.destroyedByHandler = true;
    s.thread.detach();
    m_state.release();
    return;
  }
  char byte = 0;
  ssize_t ignored = write(s.wakeFd[1], &byte, 1);
  (void)ignored;
  if (s.thread.joinable()) s.thread.join();
  s.CloseAll();
  m_state.reset();
}

HWND WindowHost::Handle() const { return m_state ? m_state->handle : nullptr; }

void SetSendTimeout(DWORD milliseconds) { g_sendTimeout.store(milliseconds ? milliseconds : 1); }

}  // namespace platform

// ---------------------------------------------------------------------------------------------------------
// Finding and messaging windows.
// ---------------------------------------------------------------------------------------------------------

UINT RegisterWindowMessageA(LPCSTR name) {
  return Guarded<UINT>(0, [&]() -> UINT {
    if (!name || !*name) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    UINT id = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kMessageKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      DWORD value = 0, size = sizeof value, type = 0;
      LONG found = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
      RegCloseKey(key);
      if (found == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) return value;
    }
    LONG rc = _AllocateMessageId(name, id);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return 0;
    }
    return id;
  });
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  (void)className;
  return Guarded<HWND>(nullptr, [&]() -> HWND {
    std::string path;
    if (!windowName || !*windowName || !_SocketPathOf(windowName, path) || _IsAbsent(path) || !_Accepts(path)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return _HandleOf(windowName);
  });
}

BOOL IsWindow(HWND window) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    std::string title, path;
    if (!_TitleOf(window, title) || !_SocketPathOf(title, path)) return FALSE;
    return _Accepts(path) ? TRUE : FALSE;
  });
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Guarded<LRESULT>(0, [&]() -> LRESULT {
    std::string title, path;
    if (!_TitleOf(window, title) || !_SocketPathOf(title, path)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    RequestHeader header{kRequestMagic, 0, message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam), 0};
    const void* data = nullptr;
    if (message == WM_COPYDATA) {
      const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (!block || (block->cbData && !block->lpData) || block->cbData > kMaxCopyData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      header.flags = kFlagCopyData;
      header.lParam = 0;
      header.cbData = block->cbData;
      header.dwData = block->dwData;
      data = block->lpData;
    }
    LRESULT result = 0;
    LONG status = _Deliver(path, header, data, true, &result);
    if (status != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(status));
      return 0;
    }
    return result;
  });
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (message == WM_COPYDATA) {
      SetLastError(ERROR_MESSAGE_SYNC_ONLY);
      return FALSE;
    }
    RequestHeader header{kRequestMagic, kFlagPosted, message, 0, static_cast<uint64_t>(wParam),
                         static_cast<int64_t>(lParam), 0};
    if (window != HWND_BROADCAST) {
      std::string title, path;
      if (!_TitleOf(window, title) || !_SocketPathOf(title, path)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      LONG status = _Deliver(path, header, nullptr, false, nullptr);
      if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
      }
      return TRUE;
    }
    // Every window socket of the folder; lock files and names this unit never makes are skipped.
    std::string dir = _WindowsDir();
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name, title;
        if (_DecodeTitle(name, title)) paths.push_back(dir + "/" + name);
      }
      closedir(d);
    }
    bool any = false;
    for (const std::string& path : paths) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      if (_Deliver(path, header, nullptr, false, nullptr) == ERROR_SUCCESS) any = true;
    }
    if (!any) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    return TRUE;
  });
}
