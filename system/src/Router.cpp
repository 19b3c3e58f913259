// The router's socket server: accepts connections of this user only, serves each on its own thread, and sends
// message boxes raised during a call back to its caller, and serves the driver's device to other processes.
// Threading: g_mutex guards the connection set and the thread count; each connection's socket is read only by its
// own thread and written under its send lock (the device relay writes too); Stop only shuts it down.
#include "Router.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "DialogRelay.h"
#include "DosCallDevice.h"
#include "Log.h"
#include "RemoteDevice.h"
#include "cxSiteMgr/cxAppParams.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "tsNp32/tsNp32.h"
#include "tsNpFsd/tsNpFsdSync.h"
#include "tsNpFsd/tsPendingRecord.h"

namespace skybind {

namespace {

constexpr int kIdleTimeoutMs = 5 * 60 * 1000;         // a connection with no request for this long is closed
constexpr int kMessageBoxTimeoutMs = 10 * 60 * 1000;  // a caller that never answers gets the default answer
constexpr DWORD kMaxRemoteBuffer = 64 * 1024;         // the largest remote-name buffer served

std::mutex g_mutex;               // guards g_connections, g_nThreads
std::condition_variable g_ended;  // a connection thread ended
std::set<int> g_connections;      // sockets of live connections
int g_nThreads = 0;               // connection threads running
std::atomic<bool> g_bStopping{false};
int g_listenFd = -1;
int g_wakePipe[2] = {-1, -1};           // written once by Stop to end the accepting thread
std::thread* g_acceptThread = nullptr;  // never destroyed: a joinable thread must not meet exit
std::string g_socketPath;

// One client connection: its socket and the lock every frame sent on it takes.
struct Connection {
  explicit Connection(int fd) : m_fd(fd) {}
  bool Send(const platform::WNetMessage& message) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return platform::WNetSendMessage(m_fd, message);
  }
  int m_fd;                // the socket
  std::mutex m_sendMutex;  // one frame at a time
};

thread_local Connection* t_caller = nullptr;  // the connection whose call this thread is serving, null for none

// Message boxes: to the caller of the call in progress on this thread, else to the log with the answer a
// program without a display gives.
int _presentMessage(HWND owner, const char* text, const char* caption, UINT flags) {
  if (t_caller) {
    platform::WNetMessage box;
    box.m_nKind = platform::WNET_MESSAGE_BOX;
    box.m_fields.emplace_back(text ? text : "");
    box.m_fields.emplace_back(caption ? caption : "");
    box.m_fields.emplace_back(std::to_string(flags));
    platform::WNetMessage answer;
    if (t_caller->Send(box) && platform::WNetReceiveMessage(t_caller->m_fd, &answer, kMessageBoxTimeoutMs) &&
        answer.m_nKind == platform::WNET_MESSAGE_BOX_ANSWER) {
      return static_cast<int>(answer.Number(0));
    }
    SB_LOG("the caller did not answer the message \"%s\"", text ? text : "");
  } else {
    SB_LOG("%s: %s", caption ? caption : "", text ? text : "");
  }
  return platform::DefaultMessageAnswer(flags);
}

// A writable copy of an optional text for the provider's LPSTR parameters.
struct TextArgument {
  explicit TextArgument(const std::optional<std::string>& text) : m_bPresent(text.has_value()) {
    if (text) m_buffer.assign(text->begin(), text->end());
    m_buffer.push_back('\0');
  }
  LPSTR Get() { return m_bPresent ? m_buffer.data() : nullptr; }
  bool m_bPresent;
  std::vector<char> m_buffer;
};

std::optional<std::string> _field(const platform::WNetMessage& message, size_t index) {
  return index < message.m_fields.size() ? message.m_fields[index] : std::nullopt;
}

void _addConnection(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  DWORD result;
  char accessName[MAX_PATH] = {};
  DWORD accessSize = sizeof accessName;
  DWORD accessResult = 0;
  TextArgument password(_field(request, 8));
  TextArgument user(_field(request, 9));
  if (request.m_fields.size() < 11) {
    result = NPAddConnection(nullptr, nullptr, password.Get(), user.Get(), 0, accessName, &accessSize, &accessResult);
  } else {
    TextArgument local(_field(request, 4));
    TextArgument remote(_field(request, 5));
    TextArgument comment(_field(request, 6));
    TextArgument provider(_field(request, 7));
    NETRESOURCEA resource{};
    resource.dwScope = request.Number(0);
    resource.dwType = request.Number(1);
    resource.dwDisplayType = request.Number(2);
    resource.dwUsage = request.Number(3);
    resource.lpLocalName = local.Get();
    resource.lpRemoteName = remote.Get();
    resource.lpComment = comment.Get();
    resource.lpProvider = provider.Get();
    SB_LOG("connect %s to %s", resource.lpLocalName ? resource.lpLocalName : "(none)",
           resource.lpRemoteName ? resource.lpRemoteName : "(none)");
    result = NPAddConnection(nullptr, &resource, password.Get(), user.Get(), request.Number(10), accessName,
                             &accessSize, &accessResult);
  }
  SB_LOG("connect result %lu", static_cast<unsigned long>(result));
  reply->m_fields.emplace_back(std::to_string(result));
}

void _cancelConnection(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  TextArgument name(_field(request, 0));
  BOOL force = request.Number(2) ? TRUE : FALSE;
  DWORD result = NPCancelConnection(name.Get(), force, request.Number(1));
  SB_LOG("disconnect %s%s: %lu", name.Get() ? name.Get() : "(none)", force ? " (force)" : "",
         static_cast<unsigned long>(result));
  reply->m_fields.emplace_back(std::to_string(result));
}

void _getConnection(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  TextArgument local(_field(request, 0));
  bool hasLength = _field(request, 1).has_value();
  DWORD length = std::min(request.Number(1), kMaxRemoteBuffer);
  bool hasBuffer = _field(request, 2).has_value();
  std::vector<char> buffer(std::max<DWORD>(length, 1), '\0');
  DWORD result = NPGetConnection(local.Get(), hasBuffer ? buffer.data() : nullptr, hasLength ? &length : nullptr);
  reply->m_fields.emplace_back(std::to_string(result));
  if (result == 0 && hasBuffer) {
    buffer.back() = '\0';
    reply->m_fields.emplace_back(std::string(buffer.data()));
  } else {
    reply->m_fields.emplace_back(std::nullopt);
  }
  reply->m_fields.push_back(hasLength ? std::optional<std::string>(std::to_string(length)) : std::nullopt);
}

// The record's lines of a redirection's unsynced copies with the size of each cached copy added (size=BYTES,
// absent when the copy is missing), as the router's list sends them.
std::vector<std::string> _describeUnsynced(const std::string& remoteName, const std::vector<std::string>& lines) {
  std::vector<std::string> described;
  std::string folder = SiteCacheFolder(remoteName);
  for (const std::string& line : lines) {
    PendingEntry entry;
    if (!PENDREC_ParseLine(line, &entry)) continue;
    std::string copy = PENDREC_CopyName(entry.m_sPath);
    uint64_t size = 0;
    if (!folder.empty() && !copy.empty() && platform::DosStat((folder + copy).c_str(), &size, nullptr, nullptr)) {
      entry.m_extra.push_back(PENDREC_REPORTED_SIZE + std::to_string(size));
    }
    described.push_back(PENDREC_FormatLine(entry));
  }
  return described;
}

void _syncPending(platform::WNetMessage* reply) {
  TSNPFSD_RetryPendingNow();
  SB_LOG("sync: every unsynced copy is tried now");
  reply->m_fields.emplace_back("0");
}

void _listRedirections(platform::WNetMessage* reply) {
  std::vector<RedirectionInfo> list = DosCallDevice::Instance().List();
  reply->m_fields.emplace_back("0");
  reply->m_fields.emplace_back(std::to_string(list.size()));
  for (const RedirectionInfo& info : list) {
    std::vector<std::string> unsynced = _describeUnsynced(info.m_sRemote, UnsyncedCopies(info.m_sRemote));
    reply->m_fields.emplace_back(info.m_sLocal);
    reply->m_fields.emplace_back(info.m_sRemote);
    reply->m_fields.emplace_back(info.m_sMountPoint);
    reply->m_fields.emplace_back(std::to_string(info.m_nOpenFiles));
    reply->m_fields.emplace_back(std::to_string(info.m_nQuotaUsed));
    reply->m_fields.emplace_back(std::to_string(info.m_nQuotaTotal));
    reply->m_fields.emplace_back(std::to_string(unsynced.size()));
    for (std::string& path : unsynced) reply->m_fields.emplace_back(std::move(path));
  }
}

// Reads the lines of one record file; false when it cannot be opened.
bool _readLines(const std::string& dosPath, std::vector<std::string>* lines) {
  FILE* file = platform::DosFopen(dosPath.c_str(), "rb");
  if (!file) return false;
  std::string content;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
  std::fclose(file);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines->push_back(line);
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string SiteCacheFolder(const std::string& remoteName) {
  try {
    // '\\server\share': the share is the second part.
    if (remoteName.rfind("\\\\", 0) != 0) return std::string();
    size_t slash = remoteName.find('\\', 2);
    if (slash == std::string::npos) return std::string();
    std::string share = remoteName.substr(slash + 1);
    share = share.substr(0, share.find('\\'));
    if (share.empty()) return std::string();
    for (char& c : share) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cxAppParams settings;
    settings.APP_LoadParams();
    std::string folder = settings.GetDefCacheDir();
    if (folder.empty()) return std::string();
    if (folder.back() != '\\') folder += '\\';
    return folder + share + "\\";
  } catch (...) {
    return std::string();
  }
}

std::vector<std::string> UnsyncedCopies(const std::string& remoteName) {
  std::vector<std::string> lines;
  try {
    std::string folder = SiteCacheFolder(remoteName);
    if (folder.empty()) return lines;
    // A record caught between its rewrite's two steps is still whole in the temporary file.
    if (!_readLines(folder + "~pending", &lines)) _readLines(folder + "~pending.new", &lines);
  } catch (...) {
    lines.clear();
  }
  return lines;
}

Router& Router::Instance() {
  static Router* router = new Router();
  return *router;
}

bool Router::Start(std::string* error) {
  g_socketPath = platform::WNetSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (g_socketPath.size() >= sizeof address.sun_path) {
    *error = "the socket path is too long: " + g_socketPath;
    return false;
  }
  std::memcpy(address.sun_path, g_socketPath.c_str(), g_socketPath.size() + 1);
  if (pipe2(g_wakePipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  g_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listenFd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  unlink(g_socketPath.c_str());  // a stale socket of an ended skybind: this process holds the lock now
  // The socket is made without any access for others, then given exactly 0600.
  mode_t previous = umask(0177);
  int bound = bind(g_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0 || chmod(g_socketPath.c_str(), 0600) != 0 || listen(g_listenFd, 64) != 0) {
    *error = "cannot listen on " + g_socketPath + ": " + std::strerror(errno);
    close(g_listenFd);
    g_listenFd = -1;
    return false;
  }
  platform::SetMessagePresenter(&_presentMessage);
  dialog_relay::Install();
  try {
    g_acceptThread = new std::thread([this] { _acceptLoop(); });
  } catch (...) {
    *error = "cannot start the accepting thread";
    return false;
  }
  return true;
}

void Router::_acceptLoop() {
  while (!g_bStopping.load()) {
    pollfd entries[2] = {{g_listenFd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
    int ready = poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SB_LOG("poll on the socket failed: %s", std::strerror(errno));
      return;
    }
    if (entries[1].revents) return;
    if (!(entries[0].revents & POLLIN)) continue;
    int fd = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      SB_LOG("refused a connection of user %u", static_cast<unsigned>(peer.uid));
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_bStopping.load()) {
      close(fd);
      return;
    }
    try {
      std::thread([this, fd] { _serveConnection(fd); }).detach();
      g_connections.insert(fd);
      ++g_nThreads;
    } catch (...) {
      SB_LOG("cannot start a connection thread");
      close(fd);
    }
  }
}

void Router::_serveConnection(int fd) {
  Connection connection(fd);
  // The device this connection's client opened; it keeps the connection open without an idle limit.
  std::unique_ptr<RemoteDeviceSession> device;
  try {
    platform::WNetMessage request;
    while (!g_bStopping.load() &&
           platform::WNetReceiveMessage(fd, &request, device && device->IsOpen() ? -1 : kIdleTimeoutMs)) {
      platform::WNetMessage reply;
      reply.m_nKind = platform::WNET_REPLY;
      t_caller = &connection;
      switch (request.m_nKind) {
        case platform::WNET_PING:
          reply.m_fields.emplace_back("0");
          break;
        case platform::WNET_ADD_CONNECTION:
          _addConnection(request, &reply);
          break;
        case platform::WNET_CANCEL_CONNECTION:
          _cancelConnection(request, &reply);
          break;
        case platform::WNET_GET_CONNECTION:
          _getConnection(request, &reply);
          break;
        case platform::WNET_LIST:
          _listRedirections(&reply);
          break;
        case platform::WNET_SYNC:
          _syncPending(&reply);
          break;
        case platform::WNET_DIALOG_ANSWER:
          dialog_relay::Answer(request, &reply);
          break;
        case platform::WNET_DEVICE_OPEN:
          if (!device) {
            device = std::make_unique<RemoteDeviceSession>(
                [&connection](const platform::WNetMessage& message) { return connection.Send(message); });
          }
          device->Open(request, &reply);
          break;
        case platform::WNET_DEVICE_CONTROL:
          if (device) {
            device->Control(request, &reply);
          } else {
            reply.m_fields.emplace_back(std::to_string(ERROR_INVALID_HANDLE));
          }
          break;
        case platform::WNET_DEVICE_CLOSE:
          if (device) device->Close(&reply);
          if (reply.m_fields.empty()) reply.m_fields.emplace_back("0");
          break;
        default:
          reply.m_fields.emplace_back(std::to_string(ERROR_NOT_SUPPORTED));
          break;
      }
      t_caller = nullptr;
      if (!connection.Send(reply)) break;
    }
  } catch (...) {
    SB_LOG("a connection failed (out of memory)");
  }
  t_caller = nullptr;
  // Closes skybind's device handle and ends its relay before the socket goes.
  device.reset();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_connections.erase(fd);
  close(fd);
  --g_nThreads;
  g_ended.notify_all();
}

bool Router::Stop(unsigned milliseconds) {
  if (g_listenFd < 0) return true;
  g_bStopping.store(true);
  char wake = 1;
  ssize_t ignored = write(g_wakePipe[1], &wake, 1);
  (void)ignored;
  if (g_acceptThread && g_acceptThread->joinable()) g_acceptThread->join();
  close(g_listenFd);
  g_listenFd = -1;
  unlink(g_socketPath.c_str());
  std::unique_lock<std::mutex> lock(g_mutex);
  // Idle connections end at once; a call in progress finishes and then finds its socket shut.
  for (int fd : g_connections) shutdown(fd, SHUT_RD);
  return g_ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return g_nThreads == 0; });
}

}  // namespace skybind
