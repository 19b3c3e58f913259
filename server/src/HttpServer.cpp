// The HTTP/1.0 wire of the service: request heads, bodies bounded by Content-Length, replies, lingering close,
// the event loop and the request threads. Threading: see HttpServer.h; a connection belongs to the event loop
// until its head is whole, then to one request thread until its reply is sent, then to the loop again.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "FormData.h"

namespace sbServer {

namespace {

constexpr size_t kChunk = 64 * 1024;                 // a file sent by read(2) and send(2)
constexpr size_t kSendFileChunk = 16 * 1024 * 1024;  // most bytes asked of one sendfile(2)
constexpr int kLingerMs = 2000;               // longest drain of what a client sends after its request
constexpr size_t kLingerBytes = 1024 * 1024;  // most bytes drained before the socket is closed anyway
constexpr size_t kMaxHeaders = 64;

const char* _ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

int64_t _NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The request path for the log: no query, no control characters, bounded.
std::string _LoggablePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    out.push_back(c < 32 || c == 127 ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string _UtcStamp() {
  time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Position after the empty line that ends a head (CR LF or a lone LF per line), or npos.
static size_t _HeadEnd(const std::string& data) {
  for (size_t i = data.find('\n'); i != std::string::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

// A socket whose head has been read, on a request thread: buffered body reads and whole sends, each wait bounded
// by the idle time-out and the abort event; body reads also by the minimum rate.
class HttpConnection {
 public:
  HttpConnection(int socket, int abortEvent, const HttpServerOptions& options, std::string pending)
      : m_nSocket(socket),
        m_nAbort(abortEvent),
        m_nIdleMs(static_cast<int64_t>(options.idleSeconds) * 1000),
        m_nMinRate(options.bodyMinRate > 0 ? options.bodyMinRate : 0),
        m_nWindowMs(std::max(1, options.bodyRateSeconds) * int64_t{1000}),
        m_pending(std::move(pending)) {
    m_nLastByteMs = m_nWindowStartMs = _NowMs();
  }

  // Bytes from the pending buffer first, then from the socket: the count, 0 when the peer closed, -1 on error,
  // time-out, a rate below the minimum or abort.
  long Receive(char* buffer, size_t size) {
    if (m_nPendingPos < m_pending.size()) {
      size_t count = std::min(size, m_pending.size() - m_nPendingPos);
      std::memcpy(buffer, m_pending.data() + m_nPendingPos, count);
      m_nPendingPos += count;
      m_nWindowBytes += count;
      return static_cast<long>(count);
    }
    for (;;) {
      int64_t now = _NowMs();
      int64_t until = m_nLastByteMs + m_nIdleMs;
      if (now >= until) return -1;
      if (m_nMinRate > 0) {
        // Each window of the body must bring its share; a client dripping bytes cannot hold the thread.
        if (now >= m_nWindowStartMs + m_nWindowMs) {
          if (m_nWindowBytes < static_cast<uint64_t>(m_nMinRate * m_nWindowMs / 1000)) {
            m_bTooSlow = true;
            return -1;
          }
          m_nWindowStartMs = now;
          m_nWindowBytes = 0;
        }
        until = std::min(until, m_nWindowStartMs + m_nWindowMs);
      }
      int ready = _Wait(POLLIN, static_cast<int>(until - now));
      if (ready < 0) return -1;
      if (ready == 0) continue;
      ssize_t got = recv(m_nSocket, buffer, size, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got < 0) return -1;
      if (got > 0) {
        m_nLastByteMs = _NowMs();
        m_nWindowBytes += static_cast<uint64_t>(got);
      }
      return static_cast<long>(got);
    }
  }

  // Sends all of data, waiting for room at most the idle time-out each time; more tells that a file follows (the
  // head then leaves in one segment with the file's first bytes). False on error, time-out or abort.
  bool Send(const char* data, size_t size, bool more = false) {
    while (size > 0) {
      // What fits goes at once; the wait (which also sees the abort) only when the socket is full.
      ssize_t sent = send(m_nSocket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (_Wait(POLLOUT, static_cast<int>(m_nIdleMs)) <= 0) return false;
        continue;
      }
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Sends length bytes of file from its current offset, by sendfile(2) (by read(2) and send(2) where the file
  // system offers no sendfile), each wait for room bounded by the idle time-out and the abort; sent counts the
  // bytes sent. False when not all were sent: an error, a time-out, an abort, or a file that ended early.
  bool SendFile(int file, uint64_t length, uint64_t& sent) {
    sent = 0;
    while (sent < length) {
      if (_Wait(POLLOUT, static_cast<int>(m_nIdleMs)) <= 0) return false;
      size_t want = static_cast<size_t>(std::min<uint64_t>(kSendFileChunk, length - sent));
      ssize_t done = sendfile(m_nSocket, file, nullptr, want);
      if (done < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if ((errno == EINVAL || errno == ENOSYS) && sent == 0) return _ReadAndSend(file, length, sent);
        return false;
      }
      if (done == 0) return false;  // the file shrank
      sent += static_cast<uint64_t>(done);
    }
    return true;
  }

  // True once a body read failed for a rate below the minimum.
  bool TooSlow() const { return m_bTooSlow; }

 private:
  bool _ReadAndSend(int file, uint64_t length, uint64_t& sent) {
    std::string chunk(kChunk, '\0');
    while (sent < length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - sent));
      ssize_t got = read(file, chunk.data(), want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !Send(chunk.data(), static_cast<size_t>(got))) return false;
      sent += static_cast<uint64_t>(got);
    }
    return true;
  }

  // 1 when the socket is ready for events, 0 on time-out, -1 on abort or error.
  int _Wait(short events, int timeoutMs) {
    struct pollfd fds[2] = {{m_nSocket, events, 0}, {m_nAbort, POLLIN, 0}};
    for (;;) {
      int ready = poll(fds, 2, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (ready == 0) return 0;
      if (fds[1].revents) return -1;
      return 1;
    }
  }

  int m_nSocket;
  int m_nAbort;
  int64_t m_nIdleMs;
  int64_t m_nMinRate;     // bytes per second; 0: no minimum
  int64_t m_nWindowMs;    // the span over which the rate is averaged
  int64_t m_nLastByteMs;  // when the last body bytes arrived
  int64_t m_nWindowStartMs;
  uint64_t m_nWindowBytes = 0;  // body bytes received in the current window
  bool m_bTooSlow = false;
  std::string m_pending;  // bytes read past the head, served before the socket
  size_t m_nPendingPos = 0;
};

const std::string* HttpRequest::Header(const std::string& name) const {
  for (const auto& header : headers)
    if (EqualsNoCase(header.first, name)) return &header.second;
  return nullptr;
}

long HttpBody::Read(char* buffer, size_t size) {
  if (m_nRemaining == 0) return 0;
  if (size > m_nRemaining) size = static_cast<size_t>(m_nRemaining);
  long got = m_pConnection->Receive(buffer, size);
  if (got <= 0) return -1;
  m_nRemaining -= static_cast<uint64_t>(got);
  return got;
}

bool HttpBody::ReadExactly(std::string& out, size_t count) {
  out.clear();
  if (count > m_nRemaining) return false;
  out.resize(count);
  size_t done = 0;
  while (done < count) {
    long got = Read(out.data() + done, count - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool HttpBody::Discard() {
  char buffer[16384];
  while (m_nRemaining > 0)
    if (Read(buffer, sizeof buffer) <= 0) return false;
  return true;
}

namespace {

// Parses the head text into request; returns 0, or the status to refuse it with.
int _ParseHead(const std::string& head, HttpRequest& request) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return 400;

  const std::string& first = lines[0];
  size_t space1 = first.find(' ');
  size_t space2 = space1 == std::string::npos ? std::string::npos : first.find(' ', space1 + 1);
  if (space2 == std::string::npos || first.find(' ', space2 + 1) != std::string::npos) return 400;
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  request.version = first.substr(space2 + 1);
  if (request.method.empty() || request.target.empty()) return 400;
  if (request.version != "HTTP/1.0" && request.version != "HTTP/1.1") return 505;
  for (unsigned char c : first)
    if (c < 32 || c == 127) return 400;

  // An absolute URL (the client's proxy mode) names the same resource as its path.
  std::string path = request.target;
  size_t scheme = path.find("://");
  if (scheme != std::string::npos && path[0] != '/') {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (path.empty() || path[0] != '/') return 400;
  size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  request.path = path;

  if (lines.size() - 1 > kMaxHeaders) return 431;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return 400;
    for (unsigned char c : line)
      if ((c < 32 && c != '\t') || c == 127) return 400;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return 400;
    size_t valueStart = line.find_first_not_of(" \t", colon + 1);
    size_t valueEnd = line.find_last_not_of(" \t");
    std::string value = valueStart == std::string::npos || valueEnd < valueStart
                            ? std::string()
                            : line.substr(valueStart, valueEnd - valueStart + 1);
    request.headers.emplace_back(std::move(name), std::move(value));
  }

  if (request.Header("Transfer-Encoding")) return 501;
  if (const std::string* length = request.Header("Content-Length")) {
    if (length->empty() || length->size() > 15 || length->find_first_not_of("0123456789") != std::string::npos)
      return 400;
    request.contentLength = std::stoll(*length);
  }
  return 0;
}

std::string _ReplyHead(const HttpReply& reply, uint64_t length) {
  std::string head = "HTTP/1.0 " + std::to_string(reply.status) + " " + _ReasonOf(reply.status) + "\r\n";
  for (const auto& header : reply.headers) head += header.first + ": " + header.second + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  return head;
}

HttpReply _PlainReply(int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/html");
  reply.body = std::string("<HTML><BODY>") + std::to_string(status) + " " + _ReasonOf(status) + "</BODY></HTML>\n";
  return reply;
}

std::string _LogLine(const std::string& peer, const HttpRequest& request, const HttpReply& reply, uint64_t bodySent,
                     int64_t startedMs) {
  std::string line = _UtcStamp() + " " + peer + " " + _LoggablePath(request.method) + " " +
                     _LoggablePath(request.path) + " " + std::to_string(reply.status);
  if (!reply.logNote.empty()) line += " " + reply.logNote;
  line += " " + std::to_string(bodySent) + "B " + std::to_string(_NowMs() - startedMs) + "ms";
  return line;
}

// Sends what fits into the socket's buffer now (a short refusal always fits); the event loop never waits to send.
void _SendNow(int socket, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t sent = send(socket, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

const char kBusy[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A connection the event loop holds: reading its head, or draining what the client sends after its reply.
struct HeldConnection {
  int socket = -1;
  std::string peer;
  std::string data;  // the head so far
  int64_t acceptedMs = 0;
  int64_t deadlineMs = 0;  // end of the head time, or of the drain
  bool lingering = false;
  size_t drained = 0;
};

}  // namespace

int HttpParseRequestHead(const std::string& head, HttpRequest& request) { return _ParseHead(head, request); }

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : m_handler(std::move(handler)), m_options(std::move(options)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& address, int port, std::string& error) {
  if (m_nListen >= 0) {
    error = "the server already runs";
    return false;
  }
  if (port < 0 || port > 65535) {
    error = "bad port";
    return false;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  int lookup = getaddrinfo(address.empty() ? nullptr : address.c_str(), nullptr, &hints, &found);
  if (lookup != 0 || !found) {
    error = "cannot resolve " + address + ": " + gai_strerror(lookup);
    return false;
  }
  struct sockaddr_in bound = *reinterpret_cast<struct sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  bound.sin_port = htons(static_cast<uint16_t>(port));

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&bound), sizeof bound) != 0 || listen(listener, 128) != 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    close(listener);
    return false;
  }
  socklen_t size = sizeof bound;
  getsockname(listener, reinterpret_cast<struct sockaddr*>(&bound), &size);
  m_nPort = ntohs(bound.sin_port);
  m_nListen = listener;
  m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_nAbort = eventfd(0, EFD_CLOEXEC);
  m_bQuit = false;
  m_bLoopQuit = false;
  int threads = m_options.threadCount > 0 ? m_options.threadCount : 1;
  for (int i = 0; i < threads; ++i) m_workers.emplace_back(&HttpServer::_WorkerLoop, this);
  m_loopThread = std::thread(&HttpServer::_EventLoop, this);
  return true;
}

void HttpServer::Stop() {
  if (m_nListen < 0) return;
  uint64_t one = 1;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_bLoopQuit = true;
  }
  if (write(m_nWake, &one, sizeof one) < 0) {
    // The event loop also polls with a time-out, so a failed wake only delays the stop.
  }
  if (m_loopThread.joinable()) m_loopThread.join();
  close(m_nListen);
  {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_allIdle.wait_for(lock, std::chrono::seconds(m_options.stopGraceSeconds),
                       [this] { return m_queue.empty() && m_nActive == 0; });
    m_bQuit = true;
  }
  if (write(m_nAbort, &one, sizeof one) < 0) {
    // Connections still end by their idle time-out.
  }
  m_queueChanged.notify_all();
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  for (Waiting& waiting : m_queue) close(waiting.socket);
  m_queue.clear();
  for (auto& answered : m_handedBack) close(answered.first);
  m_handedBack.clear();
  close(m_nWake);
  close(m_nAbort);
  m_nListen = m_nWake = m_nAbort = -1;
  m_nPort = 0;
}

void HttpServer::_HandBack(int socket, const std::string& peer) {
  shutdown(socket, SHUT_WR);
  try {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_bLoopQuit) {
      m_handedBack.emplace_back(socket, peer);
      uint64_t one = 1;
      if (write(m_nWake, &one, sizeof one) < 0) {
        // The loop polls with a time-out and finds the socket then.
      }
      return;
    }
  } catch (...) {
    // Out of memory: close without the drain.
  }
  close(socket);
}

void HttpServer::_EventLoop() {
  std::vector<HeldConnection> held;
  std::map<std::string, int> perAddress;  // open connections of each client address, the loop's and the workers'
  auto release = [&perAddress](const HeldConnection& connection) {
    close(connection.socket);
    auto found = perAddress.find(connection.peer);
    if (found != perAddress.end() && --found->second <= 0) perAddress.erase(found);
  };
  auto startLinger = [](HeldConnection& connection) {
    shutdown(connection.socket, SHUT_WR);
    connection.lingering = true;
    connection.deadlineMs = _NowMs() + kLingerMs;
    connection.drained = 0;
    connection.data.clear();
    connection.data.shrink_to_fit();
  };
  // Answers a head the loop refuses, logs it like any request and starts the drain.
  auto refuse = [this, &startLinger](HeldConnection& connection, int status) {
    HttpReply reply = _PlainReply(status);
    _SendNow(connection.socket, _ReplyHead(reply, reply.body.size()) + reply.body);
    if (m_options.log)
      m_options.log(_LogLine(connection.peer, HttpRequest(), reply, reply.body.size(), connection.acceptedMs));
    startLinger(connection);
  };
  int64_t acceptPausedUntil = 0;
  std::vector<struct pollfd> fds;
  try {
    for (;;) {
      int64_t now = _NowMs();
      for (size_t i = 0; i < held.size();) {
        HeldConnection& connection = held[i];
        if (now < connection.deadlineMs) {
          ++i;
          continue;
        }
        if (connection.lingering) {
          release(connection);
          held.erase(held.begin() + static_cast<long>(i));
          continue;
        }
        // The head took too long: a client that sent part of one hears why; one that sent nothing is closed.
        if (connection.data.empty())
          startLinger(connection);
        else
          refuse(connection, 408);
        ++i;
      }

      int64_t nextMs = now + 1000;
      for (const HeldConnection& connection : held) nextMs = std::min(nextMs, connection.deadlineMs);
      fds.clear();
      fds.push_back({m_nWake, POLLIN, 0});
      bool listening = now >= acceptPausedUntil;
      fds.push_back({listening ? m_nListen : -1, POLLIN, 0});
      for (const HeldConnection& connection : held) fds.push_back({connection.socket, POLLIN, 0});
      int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, nextMs - now)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;

      if (fds[0].revents) {
        uint64_t count;
        if (read(m_nWake, &count, sizeof count) < 0) {
          // Nothing to reset: another wake was already read.
        }
        std::vector<std::pair<int, std::string>> answered;
        {
          std::lock_guard<std::mutex> lock(m_queueMutex);
          if (m_bLoopQuit) break;
          answered.swap(m_handedBack);
        }
        for (auto& socketAndPeer : answered) {
          HeldConnection connection;
          connection.socket = socketAndPeer.first;
          connection.peer = std::move(socketAndPeer.second);
          connection.lingering = true;
          connection.deadlineMs = _NowMs() + kLingerMs;
          held.push_back(std::move(connection));
        }
      }

      // Reads what arrived; the held list is only appended to below, so indexes match the poll array.
      size_t polled = fds.size() - 2;
      std::vector<size_t> finished;
      for (size_t i = 0; i < polled; ++i) {
        if (!fds[i + 2].revents) continue;
        HeldConnection& connection = held[i];
        char buffer[4096];
        ssize_t got = recv(connection.socket, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (connection.lingering) {
          if (got > 0) connection.drained += static_cast<size_t>(got);
          if (got <= 0 || connection.drained >= kLingerBytes) connection.deadlineMs = 0;
          continue;
        }
        if (got <= 0) {
          // The client ended before its head was whole.
          if (connection.data.empty()) {
            connection.lingering = true;
            connection.deadlineMs = 0;
          } else {
            refuse(connection, 400);
          }
          continue;
        }
        connection.data.append(buffer, static_cast<size_t>(got));
        size_t end = _HeadEnd(connection.data);
        if ((end != std::string::npos && end > m_options.headLimit) ||
            (end == std::string::npos && connection.data.size() > m_options.headLimit)) {
          refuse(connection, 431);
          continue;
        }
        if (end == std::string::npos) continue;
        std::unique_lock<std::mutex> lock(m_queueMutex);
        if (m_queue.size() >= static_cast<size_t>(m_options.queueLimit)) {
          lock.unlock();
          _SendNow(connection.socket, kBusy);
          startLinger(connection);
          continue;
        }
        Waiting request;
        request.socket = connection.socket;
        request.peer = connection.peer;
        request.head = connection.data.substr(0, end);
        request.pending = connection.data.substr(end);
        request.acceptedMs = connection.acceptedMs;
        m_queue.push_back(std::move(request));
        lock.unlock();
        m_queueChanged.notify_one();
        finished.push_back(i);  // the socket is the workers' until it is handed back
      }
      for (size_t k = finished.size(); k-- > 0;) held.erase(held.begin() + static_cast<long>(finished[k]));

      if (listening && (fds[1].revents & POLLIN)) {
        for (int accepted = 0; accepted < 64; ++accepted) {
          struct sockaddr_in peerAddress = {};
          socklen_t size = sizeof peerAddress;
          int connection =
              accept4(m_nListen, reinterpret_cast<struct sockaddr*>(&peerAddress), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (connection < 0) {
            // Out of descriptors: the pending connections wait in the backlog instead of spinning the loop.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
              acceptPausedUntil = _NowMs() + 100;
            break;
          }
          char peer[INET_ADDRSTRLEN] = "?";
          inet_ntop(AF_INET, &peerAddress.sin_addr, peer, sizeof peer);
          int& openCount = perAddress[peer];
          if (m_options.connectionsPerAddress > 0 && openCount >= m_options.connectionsPerAddress) {
            // Closed at once, without a drain: a client over its share gets no more of the server's sockets.
            _SendNow(connection, kBusy);
            close(connection);
            continue;
          }
          ++openCount;
          HeldConnection fresh;
          fresh.socket = connection;
          fresh.peer = peer;
          fresh.acceptedMs = _NowMs();
          fresh.deadlineMs = fresh.acceptedMs + static_cast<int64_t>(m_options.headSeconds) * 1000;
          held.push_back(std::move(fresh));
        }
      }
    }
  } catch (...) {
    // Out of memory: stop serving new connections; Stop still joins this thread.
  }
  for (const HeldConnection& connection : held) close(connection.socket);
}

void HttpServer::_WorkerLoop() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueChanged.wait(lock, [this] { return m_bQuit || !m_queue.empty(); });
      if (m_bQuit) return;
      next = std::move(m_queue.front());
      m_queue.pop_front();
      ++m_nActive;
    }
    try {
      _Serve(next);
    } catch (...) {
      _HandBack(next.socket, next.peer);
    }
    bool idle;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      idle = --m_nActive == 0 && m_queue.empty();
    }
    // Only Stop waits for this; the idle request threads wait on m_queueChanged and sleep on.
    if (idle) m_allIdle.notify_all();
  }
}

void HttpServer::_Serve(Waiting& waiting) {
  HttpConnection connection(waiting.socket, m_nAbort, m_options, std::move(waiting.pending));
  HttpRequest request;
  request.peer = waiting.peer;
  int refusal = _ParseHead(waiting.head, request);
  if (refusal == 0 && request.method == "POST" && request.contentLength < 0) refusal = 411;

  HttpReply reply;
  bool bodyWhole = true;
  if (refusal > 0) {
    reply = _PlainReply(refusal);
  } else {
    HttpBody body(&connection, request.contentLength > 0 ? static_cast<uint64_t>(request.contentLength) : 0);
    try {
      reply = m_handler(request, body);
    } catch (...) {
      if (reply.fileDescriptor >= 0) close(reply.fileDescriptor);
      reply = _PlainReply(500);
    }
    bodyWhole = body.Discard();
  }

  bool toFile = reply.fileDescriptor >= 0;
  uint64_t length = toFile ? reply.fileLength : reply.body.size();
  std::string text = _ReplyHead(reply, length);
  uint64_t bodySent = 0;
  bool sent = false;
  if (bodyWhole && !toFile) {
    // Head and body in one send.
    text += reply.body;
    sent = connection.Send(text.data(), text.size());
    if (sent) bodySent = reply.body.size();
  } else if (bodyWhole) {
    // A file that shrank cannot fill the stated length: the connection breaks so the client sees a short body.
    sent = connection.Send(text.data(), text.size(), length > 0) &&
           connection.SendFile(reply.fileDescriptor, length, bodySent);
  }
  if (reply.fileDescriptor >= 0) close(reply.fileDescriptor);
  if (m_options.log) {
    std::string line = _LogLine(waiting.peer, request, reply, bodySent, waiting.acceptedMs);
    if (!bodyWhole)
      line += connection.TooSlow() ? " (request body too slow)" : " (request body broken)";
    else if (!sent)
      line += " (reply not delivered)";
    m_options.log(line);
  }
  // Logged before the half-close, so a client that saw the end of its reply finds its line in the log.
  _HandBack(waiting.socket, waiting.peer);
}

}  // namespace sbServer
