// The HTTP/1.0 wire of the service: request heads, bodies bounded by Content-Length, replies, lingering close,
// and the accepting thread with its pool. Threading: see HttpServer.h; each connection belongs to one thread.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "FormData.h"

namespace sbServer {

namespace {

constexpr size_t kChunk = 64 * 1024;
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

// One accepted socket: buffered reads and whole sends, each wait bounded by the idle time-out and the abort event.
class HttpConnection {
 public:
  HttpConnection(int socket, int abortEvent, int idleSeconds)
      : m_nSocket(socket), m_nAbort(abortEvent), m_nIdleMs(idleSeconds * 1000) {}

  // Bytes from the pending buffer first, then from the socket: the count, 0 when the peer closed, -1 on error,
  // time-out or abort.
  long Receive(char* buffer, size_t size) {
    if (m_nPendingPos < m_pending.size()) {
      size_t count = std::min(size, m_pending.size() - m_nPendingPos);
      std::memcpy(buffer, m_pending.data() + m_nPendingPos, count);
      m_nPendingPos += count;
      return static_cast<long>(count);
    }
    if (_Wait(POLLIN, m_nIdleMs) <= 0) return -1;
    for (;;) {
      ssize_t got = recv(m_nSocket, buffer, size, 0);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return -1;
    }
  }

  bool Send(const char* data, size_t size) {
    while (size > 0) {
      if (_Wait(POLLOUT, m_nIdleMs) <= 0) return false;
      ssize_t sent = send(m_nSocket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Reads the request head (up to the first empty line) within the idle time and limit. Bytes after it stay
  // pending for the body. Returns 0 with the head text, or the HTTP status to refuse with (-1: no reply at all).
  int ReadHead(size_t limit, std::string& head) {
    int64_t deadline = _NowMs() + m_nIdleMs;
    std::string data;
    char buffer[4096];
    for (;;) {
      size_t end = _HeadEnd(data);
      if (end != std::string::npos && end > limit) return 431;
      if (end != std::string::npos) {
        head = data.substr(0, end);
        m_pending = data.substr(end);
        m_nPendingPos = 0;
        return 0;
      }
      if (data.size() > limit) return 431;
      int64_t left = deadline - _NowMs();
      if (left <= 0) return data.empty() ? -1 : 408;
      int ready = _Wait(POLLIN, static_cast<int>(left));
      if (ready < 0) return -1;
      if (ready == 0) return data.empty() ? -1 : 408;
      ssize_t got = recv(m_nSocket, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return data.empty() ? -1 : 400;
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  // Ends the connection so that the client reads the whole reply: half-close, drain what it still sends (bytes
  // after a form body, the rest of a refused upload) for a short time, then close.
  void LingerAndClose() {
    shutdown(m_nSocket, SHUT_WR);
    int64_t deadline = _NowMs() + kLingerMs;
    size_t drained = 0;
    char buffer[4096];
    while (drained < kLingerBytes) {
      int64_t left = deadline - _NowMs();
      if (left <= 0 || _Wait(POLLIN, static_cast<int>(left)) <= 0) break;
      ssize_t got = recv(m_nSocket, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      drained += static_cast<size_t>(got);
    }
    close(m_nSocket);
  }

 private:
  // Position after the empty line that ends a head (CR LF or a lone LF per line), or npos.
  static size_t _HeadEnd(const std::string& data) {
    for (size_t i = data.find('\n'); i != std::string::npos; i = data.find('\n', i + 1)) {
      if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
      if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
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
  int m_nIdleMs;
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

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  m_nWake = eventfd(0, EFD_CLOEXEC);
  m_nAbort = eventfd(0, EFD_CLOEXEC);
  m_bQuit = false;
  int threads = m_options.threadCount > 0 ? m_options.threadCount : 1;
  for (int i = 0; i < threads; ++i) m_workers.emplace_back(&HttpServer::_WorkerLoop, this);
  m_acceptThread = std::thread(&HttpServer::_AcceptLoop, this);
  return true;
}

void HttpServer::Stop() {
  if (m_nListen < 0) return;
  uint64_t one = 1;
  if (write(m_nWake, &one, sizeof one) < 0) {
    // The accepting thread also polls with a time-out, so a failed wake only delays the stop.
  }
  if (m_acceptThread.joinable()) m_acceptThread.join();
  close(m_nListen);
  {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_queueChanged.wait_for(lock, std::chrono::seconds(m_options.stopGraceSeconds),
                            [this] { return m_queue.empty() && m_nActive == 0; });
    m_bQuit = true;
  }
  if (write(m_nAbort, &one, sizeof one) < 0) {
    // Connections still end by their idle time-out.
  }
  m_queueChanged.notify_all();
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  for (auto& waiting : m_queue) close(waiting.first);
  m_queue.clear();
  close(m_nWake);
  close(m_nAbort);
  m_nListen = m_nWake = m_nAbort = -1;
  m_nPort = 0;
}

void HttpServer::_AcceptLoop() {
  try {
    for (;;) {
      struct pollfd fds[2] = {{m_nListen, POLLIN, 0}, {m_nWake, POLLIN, 0}};
      int ready = poll(fds, 2, 1000);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
      struct sockaddr_in peerAddress = {};
      socklen_t size = sizeof peerAddress;
      int connection = accept4(m_nListen, reinterpret_cast<struct sockaddr*>(&peerAddress), &size, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char peer[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peerAddress.sin_addr, peer, sizeof peer);
      std::unique_lock<std::mutex> lock(m_queueMutex);
      if (m_queue.size() >= static_cast<size_t>(m_options.queueLimit)) {
        lock.unlock();
        static const char kBusy[] =
            "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(connection, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(connection);
        continue;
      }
      m_queue.emplace_back(connection, peer);
      lock.unlock();
      m_queueChanged.notify_one();
    }
  } catch (...) {
    // Out of memory while queueing: stop accepting; Stop still joins this thread.
  }
}

void HttpServer::_WorkerLoop() {
  for (;;) {
    std::pair<int, std::string> next;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueChanged.wait(lock, [this] { return m_bQuit || !m_queue.empty(); });
      if (m_bQuit) return;
      next = std::move(m_queue.front());
      m_queue.pop_front();
      ++m_nActive;
    }
    try {
      _Serve(next.first, next.second);
    } catch (...) {
      close(next.first);
    }
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      --m_nActive;
    }
    m_queueChanged.notify_all();
  }
}

void HttpServer::_Serve(int socket, const std::string& peer) {
  int64_t started = _NowMs();
  HttpConnection connection(socket, m_nAbort, m_options.idleSeconds);
  HttpRequest request;
  request.peer = peer;
  std::string head;
  int refusal = connection.ReadHead(m_options.headLimit, head);
  if (refusal == 0) refusal = _ParseHead(head, request);
  if (refusal == 0 && request.method == "POST" && request.contentLength < 0) refusal = 411;
  if (refusal < 0) {
    connection.LingerAndClose();
    return;
  }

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

  uint64_t length = reply.fileDescriptor >= 0 ? reply.fileLength : reply.body.size();
  std::string text = _ReplyHead(reply, length);
  bool sent = bodyWhole && connection.Send(text.data(), text.size());
  uint64_t bodySent = 0;
  if (sent && reply.fileDescriptor < 0) {
    sent = connection.Send(reply.body.data(), reply.body.size());
    if (sent) bodySent = reply.body.size();
  } else if (sent) {
    std::string chunk(kChunk, '\0');
    while (sent && bodySent < reply.fileLength) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, reply.fileLength - bodySent));
      ssize_t got = read(reply.fileDescriptor, chunk.data(), want);
      if (got < 0 && errno == EINTR) continue;
      // A file that shrank cannot fill the stated length: break the connection so the client sees a short body.
      if (got <= 0 || !connection.Send(chunk.data(), static_cast<size_t>(got))) {
        sent = false;
        break;
      }
      bodySent += static_cast<uint64_t>(got);
    }
  }
  if (reply.fileDescriptor >= 0) close(reply.fileDescriptor);
  if (m_options.log) {
    std::string line = _UtcStamp() + " " + peer + " " + _LoggablePath(request.method) + " " +
                       _LoggablePath(request.path) + " " + std::to_string(reply.status);
    if (!reply.logNote.empty()) line += " " + reply.logNote;
    line += " " + std::to_string(bodySent) + "B " + std::to_string(_NowMs() - started) + "ms";
    if (!bodyWhole)
      line += " (request body broken)";
    else if (!sent)
      line += " (reply not delivered)";
    m_options.log(line);
  }
  // Logged before the close, so a client that saw the close finds its line in the log.
  connection.LingerAndClose();
}

}  // namespace sbServer
