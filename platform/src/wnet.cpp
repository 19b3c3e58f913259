// The router calls over the system process socket (wnet.h): framing, the client side of each call, starting
// skybind on demand, and device handles served by skybind. Threading: every call opens its own connection;
// starting skybind is serialised per process; a remote device's connection is written under its send lock and read
// only by its reader thread.
#include "platform/wnet.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "handle.h"
#include "platform/ifs.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/ui.h"

namespace {

constexpr uint32_t kMaxFrameBytes = 1024 * 1024;
constexpr uint32_t kAbsentField = 0xFFFFFFFFu;
constexpr int kPingTimeoutMs = 5000;
// A call may wait long in the system process (a login over a slow network, a forced cancel waiting for uploads).
constexpr int kReplyTimeoutMs = 15 * 60 * 1000;
constexpr int kStartTimeoutMs = 10 * 1000;

void _putWord(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t _getWord(const std::string& in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  return value;
}

// Waits until the socket is readable; false on time-out or failure.
bool _waitReadable(int socket, int timeoutMs) {
  pollfd entry{socket, POLLIN, 0};
  while (true) {
    int ready = poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool _receiveExactly(int socket, char* buffer, size_t count, int timeoutMs) {
  size_t done = 0;
  while (done < count) {
    if (!_waitReadable(socket, timeoutMs)) return false;
    ssize_t got = recv(socket, buffer + done, count - done, 0);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// Connects to the system process's socket and checks that it belongs to this user; -1 when it cannot.
int _connectSystemProcess() {
  std::string path = platform::WNetSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and waits for its reply, showing the message boxes the system process raises meanwhile.
// False when the system process could not be reached or the connection broke.
bool _transact(const platform::WNetMessage& request, platform::WNetMessage* reply, int timeoutMs) {
  int fd = _connectSystemProcess();
  if (fd < 0) return false;
  bool ok = platform::WNetSendMessage(fd, request);
  while (ok) {
    ok = platform::WNetReceiveMessage(fd, reply, timeoutMs);
    if (!ok || reply->m_nKind == platform::WNET_REPLY) break;
    if (reply->m_nKind != platform::WNET_MESSAGE_BOX) {
      ok = false;
      break;
    }
    int answer = MessageBoxA(nullptr, reply->Text(0).c_str(), reply->Text(1).c_str(), reply->Number(2));
    platform::WNetMessage response;
    response.m_nKind = platform::WNET_MESSAGE_BOX_ANSWER;
    response.m_fields.emplace_back(std::to_string(answer));
    ok = platform::WNetSendMessage(fd, response);
  }
  close(fd);
  return ok && reply->m_nKind == platform::WNET_REPLY;
}

// A router call: starts the system process when needed; ERROR_NO_NETWORK when it cannot be reached.
DWORD _routerCall(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  if (!platform::WNetEnsureSystemProcess() || !_transact(request, reply, kReplyTimeoutMs)) {
    SetLastError(ERROR_NO_NETWORK);
    return ERROR_NO_NETWORK;
  }
  DWORD result = reply->Number(0);
  SetLastError(result);
  return result;
}

std::optional<std::string> _optional(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

bool _isExecutable(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string _folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The program to start: $SKYBIN_SKYBIND (used alone when set), beside this program, ../system/ of its folder,
// then PATH. "" when none is found.
std::string _findSystemProgram() {
  if (const char* configured = std::getenv("SKYBIN_SKYBIND"); configured && *configured) {
    return _isExecutable(configured) ? std::string(configured) : std::string();
  }
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string folder = _folderOf(std::string(self, static_cast<size_t>(length)));
    for (const std::string& candidate : {folder + "/skybind", folder + "/../system/skybind"}) {
      if (_isExecutable(candidate)) return candidate;
    }
  }
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && _isExecutable(folder + "/skybind")) return folder + "/skybind";
    start = end + 1;
  }
  return std::string();
}

// Starts program detached (own session, no controlling terminal, output appended to the log in the run
// folder). 0 or the errno of the failed start.
int _startDetached(const std::string& program) {
  std::string logPath = platform::RunDir() + "/skybind.log";
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  // Everything the children use is prepared here: after fork only async-signal-safe calls are made.
  const char* arguments[] = {program.c_str(), nullptr};
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (child == 0) {
    setsid();
    // The second fork leaves the system process to the init process, so no caller has to reap it.
    if (fork() != 0) _exit(0);
    // The system process must not keep the caller's working folder (perhaps a drive) busy.
    int changed = chdir("/");
    (void)changed;
    int null = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), const_cast<char* const*>(arguments));
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

std::mutex g_startMutex;  // one start of the system process at a time in this process

constexpr int kDeviceCloseTimeoutMs = 5000;
constexpr size_t kSlot = sizeof(ULONG_PTR);

ULONG_PTR _slotOf(const void* in, DWORD inSize, size_t index) {
  ULONG_PTR value = 0;
  if (in && inSize >= (index + 1) * kSlot) std::memcpy(&value, static_cast<const BYTE*>(in) + index * kSlot, kSlot);
  return value;
}

// A device handle served by the system process over a connection of its own. One call at a time travels on it;
// its reader thread takes the replies, answers message boxes and queues the trace drain routine when skybind says
// the driver queued it.
class RemoteDevice : public platform::HandleObject {
 public:
  ~RemoteDevice() override {
    ShutDown();
    if (m_fd >= 0) close(m_fd);
  }

  // Takes the connected socket (closed with the object) and starts reading it; false when the thread cannot start.
  bool Start(int fd) {
    m_fd = fd;
    try {
      m_reader = std::thread([this] { _readLoop(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // Sends a request and waits for its reply; false when the connection is broken (a time-out breaks it too, so
  // a late reply is never taken for the next call's).
  bool Call(const platform::WNetMessage& request, platform::WNetMessage* reply, int timeoutMs) {
    std::lock_guard<std::mutex> call(m_callMutex);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_bBroken) return false;
      m_bReplied = false;
    }
    if (!_send(request)) {
      _break();
      return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    bool done = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bReplied || m_bBroken; });
    if (!done || !m_bReplied) {
      lock.unlock();
      _break();
      return false;
    }
    *reply = std::move(m_reply);
    return true;
  }

  // Records (routine non-null) or withdraws the trace drain registration of the calling thread.
  void SetDrain(PAPCFUNC routine, ULONG_PTR context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pDrain = routine;
    m_nDrainContext = routine ? context : 0;
    m_nDrainThread = routine ? GetCurrentThreadId() : 0;
  }

  // Closing the handle closes skybind's handle, then the connection.
  void OnClose() override {
    try {
      platform::WNetMessage request;
      request.m_nKind = platform::WNET_DEVICE_CLOSE;
      platform::WNetMessage reply;
      Call(request, &reply, kDeviceCloseTimeoutMs);
    } catch (...) {
      // Dropping the connection closes skybind's handle as well.
    }
    ShutDown();
  }

  // Ends the connection and its reader (never called on the reader thread). The descriptor itself stays until the
  // object goes, so a call still running on another thread can never reach a reused descriptor.
  void ShutDown() {
    std::lock_guard<std::mutex> once(m_shutMutex);
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
  }

 private:
  bool _send(const platform::WNetMessage& message) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return platform::WNetSendMessage(m_fd, message);
  }

  void _break() {
    shutdown(m_fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bBroken = true;
    m_changed.notify_all();
  }

  void _readLoop() {
    try {
      platform::WNetMessage message;
      while (platform::WNetReceiveMessage(m_fd, &message, -1)) {
        if (message.m_nKind == platform::WNET_REPLY) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_reply = std::move(message);
          m_bReplied = true;
          m_changed.notify_all();
        } else if (message.m_nKind == platform::WNET_DEVICE_APC) {
          PAPCFUNC routine;
          ULONG_PTR context;
          DWORD thread;
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            routine = m_pDrain;
            context = m_nDrainContext;
            thread = m_nDrainThread;
          }
          // As in the driver: queued to the registering thread if it is announced and still runs, else dropped.
          if (routine) _VWIN32_QueueUserApc(routine, context, thread);
        } else if (message.m_nKind == platform::WNET_MESSAGE_BOX) {
          int answer = MessageBoxA(nullptr, message.Text(0).c_str(), message.Text(1).c_str(), message.Number(2));
          platform::WNetMessage response;
          response.m_nKind = platform::WNET_MESSAGE_BOX_ANSWER;
          response.m_fields.emplace_back(std::to_string(answer));
          if (!_send(response)) break;
        } else {
          break;  // not this protocol
        }
      }
    } catch (...) {
      // Out of memory: the connection is given up like a broken one.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bBroken = true;
    m_changed.notify_all();
  }

  int m_fd = -1;                      // the connection; set before the reader starts, closed by the destructor
  std::thread m_reader;               // reads m_fd until it ends
  std::mutex m_shutMutex;             // serialises ShutDown
  std::mutex m_callMutex;             // one call at a time
  std::mutex m_sendMutex;             // one frame at a time on m_fd
  std::mutex m_mutex;                 // guards everything below
  std::condition_variable m_changed;  // a reply arrived or the connection broke
  platform::WNetMessage m_reply;      // the reply of the call in progress
  bool m_bReplied = false;            // m_reply holds it
  bool m_bBroken = false;             // the connection ended: every further call fails
  PAPCFUNC m_pDrain = nullptr;        // the caller's trace drain routine, null when none
  ULONG_PTR m_nDrainContext = 0;      // its argument
  DWORD m_nDrainThread = 0;           // the thread that registered it
};

}  // namespace

DWORD WNetAddConnection2A(LPNETRESOURCEA resource, LPCSTR password, LPCSTR userName, DWORD flags) {
  try {
    platform::WNetMessage request;
    request.m_nKind = platform::WNET_ADD_CONNECTION;
    NETRESOURCEA empty{};
    const NETRESOURCEA& r = resource ? *resource : empty;
    for (DWORD number : {r.dwScope, r.dwType, r.dwDisplayType, r.dwUsage}) {
      request.m_fields.emplace_back(std::to_string(number));
    }
    for (const char* text : std::initializer_list<const char*>{r.lpLocalName, r.lpRemoteName, r.lpComment, r.lpProvider,
                                                               password, userName}) {
      request.m_fields.push_back(_optional(text));
    }
    request.m_fields.emplace_back(std::to_string(flags));
    if (!resource) request.m_fields.clear();  // the router sees no resource at all
    platform::WNetMessage reply;
    return _routerCall(request, &reply);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD WNetCancelConnection2A(LPCSTR name, DWORD flags, BOOL force) {
  try {
    platform::WNetMessage request;
    request.m_nKind = platform::WNET_CANCEL_CONNECTION;
    request.m_fields.push_back(_optional(name));
    request.m_fields.emplace_back(std::to_string(flags));
    request.m_fields.emplace_back(force ? "1" : "0");
    platform::WNetMessage reply;
    return _routerCall(request, &reply);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD WNetCancelConnectionA(LPCSTR name, BOOL force) { return WNetCancelConnection2A(name, 0, force); }

DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remote, LPDWORD length) {
  try {
    platform::WNetMessage request;
    request.m_nKind = platform::WNET_GET_CONNECTION;
    request.m_fields.push_back(_optional(localName));
    // A missing buffer or length travels as absent: the provider decides what that means.
    request.m_fields.push_back(length ? std::optional<std::string>(std::to_string(*length)) : std::nullopt);
    request.m_fields.push_back(remote ? std::optional<std::string>("1") : std::nullopt);
    platform::WNetMessage reply;
    DWORD result = _routerCall(request, &reply);
    if (reply.m_nKind != platform::WNET_REPLY) return result;
    if (length && reply.m_fields.size() > 2 && reply.m_fields[2]) *length = reply.Number(2);
    std::string text = reply.Text(1);
    if (result == 0 && remote && length && text.size() < *length) std::memcpy(remote, text.c_str(), text.size() + 1);
    return result;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

namespace platform {

std::string WNetMessage::Text(size_t index) const {
  return index < m_fields.size() && m_fields[index] ? *m_fields[index] : std::string();
}

DWORD WNetMessage::Number(size_t index) const {
  std::string text = Text(index);
  return text.empty() ? 0 : static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

std::string WNetSocketPath() { return RunDir() + "/skybind.sock"; }

bool WNetSendMessage(int socket, const WNetMessage& message) {
  try {
    std::string payload;
    _putWord(payload, message.m_nKind);
    _putWord(payload, static_cast<uint32_t>(message.m_fields.size()));
    for (const auto& field : message.m_fields) {
      _putWord(payload, field ? static_cast<uint32_t>(field->size()) : kAbsentField);
      if (field) payload += *field;
    }
    if (payload.size() > kMaxFrameBytes) return false;
    std::string frame;
    _putWord(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t sent = send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(sent);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool WNetReceiveMessage(int socket, WNetMessage* message, int timeoutMs) {
  try {
    char header[4];
    if (!_receiveExactly(socket, header, sizeof header, timeoutMs)) return false;
    uint32_t size = _getWord(std::string(header, 4), 0);
    if (size < 8 || size > kMaxFrameBytes) return false;
    std::string payload(size, '\0');
    if (!_receiveExactly(socket, payload.data(), size, timeoutMs)) return false;
    message->m_nKind = _getWord(payload, 0);
    uint32_t count = _getWord(payload, 4);
    message->m_fields.clear();
    size_t offset = 8;
    for (uint32_t i = 0; i < count; ++i) {
      if (payload.size() - offset < 4) return false;
      uint32_t length = _getWord(payload, offset);
      offset += 4;
      if (length == kAbsentField) {
        message->m_fields.emplace_back(std::nullopt);
        continue;
      }
      if (payload.size() - offset < length) return false;
      message->m_fields.emplace_back(payload.substr(offset, length));
      offset += length;
    }
    return offset == payload.size();
  } catch (...) {
    return false;
  }
}

bool WNetListRedirections(std::vector<Redirection>* out) {
  try {
    out->clear();
    WNetMessage request;
    request.m_nKind = WNET_LIST;
    WNetMessage reply;
    if (!_transact(request, &reply, kReplyTimeoutMs) || reply.Number(0) != 0) return false;
    size_t count = reply.Number(1);
    size_t index = 2;
    for (size_t i = 0; i < count && index + 7 <= reply.m_fields.size(); ++i) {
      Redirection redirection;
      redirection.m_sLocal = reply.Text(index++);
      redirection.m_sRemote = reply.Text(index++);
      redirection.m_sMountPoint = reply.Text(index++);
      redirection.m_nOpenFiles = static_cast<int>(reply.Number(index++));
      redirection.m_nQuotaUsed = std::strtoull(reply.Text(index++).c_str(), nullptr, 10);
      redirection.m_nQuotaTotal = std::strtoull(reply.Text(index++).c_str(), nullptr, 10);
      size_t unsynced = reply.Number(index++);
      for (size_t j = 0; j < unsynced && index < reply.m_fields.size(); ++j) {
        std::string line = reply.Text(index++);
        size_t tab = line.find('\t');
        redirection.m_unsynced.push_back(line.substr(0, tab));
        redirection.m_unsyncedDetails.push_back(tab == std::string::npos ? std::string() : line.substr(tab + 1));
      }
      out->push_back(std::move(redirection));
    }
    return true;
  } catch (...) {
    out->clear();
    return false;
  }
}

bool WNetSyncPending() {
  try {
    WNetMessage request;
    request.m_nKind = WNET_SYNC;
    WNetMessage reply;
    return _transact(request, &reply, kReplyTimeoutMs) && reply.m_nKind == WNET_REPLY && reply.Number(0) == 0;
  } catch (...) {
    return false;
  }
}

bool WNetDialogAnswer(const std::string& request, int answer, const std::string& block) {
  try {
    WNetMessage message;
    message.m_nKind = WNET_DIALOG_ANSWER;
    message.m_fields.emplace_back(request);
    message.m_fields.emplace_back(std::to_string(answer));
    message.m_fields.emplace_back(block);
    WNetMessage reply;
    return _transact(message, &reply, kReplyTimeoutMs) && reply.m_nKind == WNET_REPLY && reply.Number(0) == 0;
  } catch (...) {
    return false;
  }
}

bool WNetSystemProcessRunning() {
  try {
    WNetMessage request;
    request.m_nKind = WNET_PING;
    WNetMessage reply;
    return _transact(request, &reply, kPingTimeoutMs);
  } catch (...) {
    return false;
  }
}

bool WNetEnsureSystemProcess() {
  try {
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (WNetSystemProcessRunning()) return true;
    std::string program = _findSystemProgram();
    if (program.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    // The system process starts in "/": a relative program name is made absolute first.
    char absolute[PATH_MAX];
    if (realpath(program.c_str(), absolute)) program = absolute;
    int error = _startDetached(program);
    if (error != 0) {
      SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (WNetSystemProcessRunning()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SetLastError(ERROR_SEM_TIMEOUT);
    return false;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

HANDLE WNetOpenRemoteDevice(const char* name) {
  try {
    if (!name || std::strcmp(name, WNET_REMOTE_DEVICE) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    int fd = WNetEnsureSystemProcess() ? _connectSystemProcess() : -1;
    if (fd < 0) {
      SetLastError(ERROR_NO_NETWORK);
      return INVALID_HANDLE_VALUE;
    }
    auto device = std::make_shared<RemoteDevice>();
    if (!device->Start(fd)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    WNetMessage request;
    request.m_nKind = WNET_DEVICE_OPEN;
    request.m_fields.emplace_back(name);
    WNetMessage reply;
    if (!device->Call(request, &reply, kReplyTimeoutMs)) {
      SetLastError(ERROR_NO_NETWORK);
      return INVALID_HANDLE_VALUE;
    }
    DWORD result = reply.Number(0);
    if (result != 0) {
      SetLastError(result);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(device);
    SetLastError(0);
    return handle;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WNetRemoteDeviceIoControl(HANDLE handle, DWORD code, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                               DWORD* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  try {
    auto device = LookupHandleAs<RemoteDevice>(handle);
    if (!device) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if ((inBuffer && inSize > WNET_MAX_DEVICE_BUFFER) || (outBuffer && outSize > WNET_MAX_DEVICE_BUFFER)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The drain's buffer and routine are the caller's addresses: read before the call, used only here.
    BYTE* traceBuffer = code == WNET_TRACE_READ ? reinterpret_cast<BYTE*>(_slotOf(inBuffer, inSize, 1)) : nullptr;
    WNetMessage request;
    request.m_nKind = WNET_DEVICE_CONTROL;
    request.m_fields.emplace_back(std::to_string(code));
    request.m_fields.push_back(
        inBuffer ? std::optional<std::string>(std::string(static_cast<const char*>(inBuffer), inSize)) : std::nullopt);
    request.m_fields.push_back(outBuffer ? std::optional<std::string>(std::to_string(outSize)) : std::nullopt);
    WNetMessage reply;
    if (!device->Call(request, &reply, kReplyTimeoutMs)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    DWORD result = reply.Number(0);
    if (bytesReturned) *bytesReturned = reply.Number(1);
    // Buffered codes write their results into the input; skybind sends it back as the call left it.
    if (inBuffer && reply.m_fields.size() > 2 && reply.m_fields[2]) {
      std::memcpy(inBuffer, reply.m_fields[2]->data(), std::min<size_t>(inSize, reply.m_fields[2]->size()));
    }
    if (outBuffer && reply.m_fields.size() > 3 && reply.m_fields[3]) {
      std::memcpy(outBuffer, reply.m_fields[3]->data(), std::min<size_t>(outSize, reply.m_fields[3]->size()));
    }
    if (traceBuffer && reply.m_fields.size() > 4 && reply.m_fields[4]) {
      std::memcpy(traceBuffer, reply.m_fields[4]->data(),
                  std::min<size_t>(WNET_TRACE_BYTES, reply.m_fields[4]->size()));
    }
    if (code == WNET_TRACE_APC && result == 0 && inBuffer && inSize >= 3 * kSlot) {
      device->SetDrain(reinterpret_cast<PAPCFUNC>(_slotOf(inBuffer, inSize, 1)), _slotOf(inBuffer, inSize, 2));
    }
    SetLastError(result);
    return result == 0 ? TRUE : FALSE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD WNetSystemProcessId() {
  std::string path = RunDir() + "/skybind.lock";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The system process holds a write lock on the whole file for its life; the lock names its holder.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  DWORD pid = 0;
  if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK && query.l_pid > 0) {
    pid = static_cast<DWORD>(query.l_pid);
  }
  close(fd);
  return pid;
}

std::vector<OtherSystemProcess> WNetOtherSystemProcesses() {
  std::vector<OtherSystemProcess> others;
  try {
    const char kLockTail[] = "/run/skybind.lock";
    std::error_code error;
    const std::filesystem::path ownLock = std::filesystem::weakly_canonical(RunDir() + "/skybind.lock", error);
    // Folders stay open only while read: an allocation that fails on the way closes them too.
    using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;
    Folder processes(opendir("/proc"), closedir);
    if (!processes) return others;
    while (dirent* entry = readdir(processes.get())) {
      const std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string folder = "/proc/" + pid;
      struct stat info {};
      if (stat(folder.c_str(), &info) != 0 || info.st_uid != getuid()) continue;
      char name[64] = {};
      int commFd = open((folder + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (commFd < 0) continue;
      ssize_t got = read(commFd, name, sizeof name - 1);
      close(commFd);
      if (got <= 0 || std::string(name, static_cast<size_t>(got)) != "skybind\n") continue;
      Folder descriptors(opendir((folder + "/fd").c_str()), closedir);
      if (!descriptors) continue;
      while (dirent* descriptor = readdir(descriptors.get())) {
        if (descriptor->d_name[0] == '.') continue;
        char target[PATH_MAX + 1] = {};
        ssize_t length = readlink((folder + "/fd/" + descriptor->d_name).c_str(), target, PATH_MAX);
        if (length <= 0) continue;
        std::string path(target, static_cast<size_t>(length));
        const size_t tail = sizeof kLockTail - 1;
        if (path.size() <= tail || path.compare(path.size() - tail, tail, kLockTail) != 0) continue;
        if (!ownLock.empty() && std::filesystem::path(path) == ownLock) continue;
        OtherSystemProcess other;
        other.m_dwProcessId = static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10));
        other.m_sRoot = path.substr(0, path.size() - tail);
        others.push_back(other);
        break;
      }
    }
  } catch (...) {
  }
  return others;
}

}  // namespace platform
