// The service's HTTP layer: libmicrohttpd's callbacks turned into requests for the handler and replies in the
// service's forms, and the watchdog of deadlines, minimum rates and lingering closes. Threading: see HttpServer.h;
// a Connection is created and destroyed by the library's callbacks on its pool thread, and read by the watchdog
// under the server's m_mutex (the set) and its own mutex (its timing).
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

constexpr int kWatchMs = 200;  // how often the watchdog looks at the connections
// After a reply that closes its connection, what the client still sends (the client's form posts end with bytes
// that Content-Length does not count) is read and dropped for a while, so that closing with them unread does not
// reset the connection and cut the reply short at the client.
constexpr int64_t kLingerMs = 2000;
constexpr size_t kLingerBytes = 1024 * 1024;
// The library keeps a connection's head and its read and write buffers in one pool: twice the head limit holds a
// whole head with room to read the body in pieces.
constexpr size_t kPoolPerHeadByte = 2;
constexpr size_t kLeastPool = 8 * 1024;
// TLS 1.2 and 1.3 only, with GnuTLS's usual choice of ciphers among them.
constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// Sent to a connection over its address's share as soon as it is accepted, before it is closed.
const char kBusy[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sent by the watchdog itself, so in the form of every reply of the service.
const char kHeadTimeout[] =
    "HTTP/1.0 408 Request Timeout\r\nContent-Type: text/html\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
    "<HTML><BODY>408 Request Timeout</BODY></HTML>\n";

const char* _ReasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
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
    default:
      return "Error";
  }
}

int64_t _NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The request path for the log: no control characters, bounded.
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

HttpReply _PlainReply(int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/html");
  reply.body = std::string("<HTML><BODY>") + std::to_string(status) + " " + _ReasonOf(status) + "</BODY></HTML>\n";
  return reply;
}

// Bytes the peer has acknowledged (sending) and bytes received from it, as the kernel counts them for the socket.
bool _TransferCounts(int socket, uint64_t& acknowledged, uint64_t& received) {
  struct tcp_info info;
  socklen_t size = sizeof info;
  std::memset(&info, 0, sizeof info);
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  acknowledged = info.tcpi_bytes_acked;
  received = info.tcpi_bytes_received;
  return true;
}

// True when the peer closed its side and everything it sent has been read: a body still expected never comes.
// (The library's edge-triggered wait can miss such an end when it arrived together with the last bytes it read.)
bool _PeerGone(int socket) {
  struct pollfd state = {socket, POLLRDHUP, 0};
  if (poll(&state, 1, 0) != 1 || (state.revents & (POLLRDHUP | POLLHUP)) == 0) return false;
  int unread = 0;
  return ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
}

bool _HasToken(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string part = value.substr(start, end - start);
    size_t first = part.find_first_not_of(" \t");
    size_t last = part.find_last_not_of(" \t");
    if (first != std::string::npos && EqualsNoCase(part.substr(first, last - first + 1), token)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// What the watchdog knows of one connection. Created when the library starts the connection, destroyed when it
// is closed (before its socket is closed, so a cut never reaches another connection's socket).
struct HttpServer::Connection {
  enum class Phase { kHead, kBody, kWorking, kReply };
  int socket = -1;
  std::string peer;
  std::mutex mutex;  // guards the fields below; taken after the server's m_mutex where both are held
  Phase phase = Phase::kHead;
  int64_t deadlineMs = 0;         // end of the head time, or of the request time
  int64_t windowStartMs = 0;      // start of the current rate window (body and reply)
  uint64_t windowStartBytes = 0;  // the kernel's count of bytes moved at that start
  bool baselinePending = false;   // the watchdog takes windowStartBytes (and restarts the window) at its next look
  bool peerGoneSeen = false;      // the watchdog saw the peer gone mid-body (a cut waits for its next look)
  const char* cut = nullptr;      // why the watchdog ended the connection, for the log; null while it runs
};

// One request on a connection, from its request line to the end of its reply.
struct HttpServer::Exchange {
  HttpRequest request;
  std::string target;  // the target as sent, for the log
  std::unique_ptr<HttpBodyReader> reader;
  bool headSeen = false;
  bool bodyWhole = false;  // the handler saw every byte of the body
  bool queued = false;
  bool closing = false;  // the reply closes the connection
  int status = 0;
  std::string logNote;
  uint64_t length = 0;  // of the reply's body
  int64_t startedMs = 0;
};

// The library's callbacks, as static members of a friend so that they reach the server's state.
struct HttpServerCalls {
  static void Notify(void* cls, struct MHD_Connection* connection, void** socketContext,
                     enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* record = new (std::nothrow) HttpServer::Connection;
      if (!record) return;
      const union MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      record->socket = fd ? fd->connect_fd : -1;
      const union MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      char text[INET6_ADDRSTRLEN] = "?";
      if (address && address->client_addr) {
        if (address->client_addr->sa_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address->client_addr)->sin_addr, text, sizeof text);
        else if (address->client_addr->sa_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address->client_addr)->sin6_addr, text,
                    sizeof text);
      }
      record->peer = text;
      std::lock_guard<std::mutex> lock(server->m_mutex);
      record->deadlineMs = _NowMs() + int64_t{1000} * server->m_options.headSeconds;
      try {
        server->m_connections.insert(record);
        int open = ++server->m_perAddress[record->peer];
        int share = server->m_options.connectionsPerAddress;
        if (share > 0 && open > share) {
          // Over its address's share: told so and closed at once (the library's own limit, twice the share,
          // stands behind this one). A TLS connection cannot be told before its handshake: it is just closed.
          if (!server->m_bTls) send(record->socket, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          record->cut = "over its address's share";
          shutdown(record->socket, SHUT_RDWR);
        }
      } catch (...) {
        server->m_connections.erase(record);
        delete record;
        return;
      }
      *socketContext = record;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* record = static_cast<HttpServer::Connection*>(*socketContext);
      if (!record) return;
      {
        std::lock_guard<std::mutex> lock(server->m_mutex);
        server->m_connections.erase(record);
        auto open = server->m_perAddress.find(record->peer);
        if (open != server->m_perAddress.end() && --open->second <= 0) server->m_perAddress.erase(open);
      }
      delete record;
      *socketContext = nullptr;
    }
  }

  static HttpServer::Connection* RecordOf(struct MHD_Connection* connection) {
    const union MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpServer::Connection*>(info->socket_context) : nullptr;
  }

  // Moves the connection's record into a phase; a body or a reply starts a rate window, whose starting count of
  // bytes the watchdog takes at its next look (so the pool threads never ask the kernel for it).
  static void Enter(HttpServer* server, HttpServer::Connection* record, HttpServer::Connection::Phase phase) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(record->mutex);
    int64_t now = _NowMs();
    if (record->phase == HttpServer::Connection::Phase::kHead && phase != record->phase)
      record->deadlineMs = now + int64_t{1000} * server->m_options.requestSeconds;
    if (phase == HttpServer::Connection::Phase::kHead)
      record->deadlineMs = now + int64_t{1000} * server->m_options.headSeconds;
    record->phase = phase;
    record->windowStartMs = now;
    record->baselinePending = true;
  }

  static void* UriSeen(void* cls, const char* uri, struct MHD_Connection*) {
    (void)cls;
    auto* exchange = new (std::nothrow) HttpServer::Exchange;
    if (!exchange) return nullptr;
    try {
      exchange->target = uri ? uri : "";
    } catch (...) {
    }
    exchange->startedMs = _NowMs();
    return exchange;
  }

  // The path is taken as the client sent it; the service decodes what it needs itself.
  static size_t KeepEscapes(void*, struct MHD_Connection*, char* text) { return std::strlen(text); }

  static enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
    auto* request = static_cast<HttpRequest*>(cls);
    std::string text = value ? value : "";
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    request->headers.emplace_back(key ? key : "",
                                  first == std::string::npos ? std::string() : text.substr(first, last - first + 1));
    return MHD_YES;
  }

  // Checks what the library leaves to us: 0, or the status to refuse the request with.
  static int Check(HttpServer* server, struct MHD_Connection* connection, HttpServer::Exchange& exchange) {
    HttpRequest& request = exchange.request;
    // An absolute URL (the client's proxy mode) names the same resource as its path.
    std::string path = exchange.target;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos && !path.empty() && path[0] != '/') {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    if (path.empty() || path[0] != '/') return 400;
    for (unsigned char c : path)
      if (c < 32 || c == 127) return 400;
    request.path = path;
    const union MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (size && size->header_size > server->m_options.headLimit) return 431;
    if (request.Header("Transfer-Encoding")) return 501;
    if (const std::string* length = request.Header("Content-Length")) {
      if (length->empty() || length->size() > 15 || length->find_first_not_of("0123456789") != std::string::npos)
        return 400;
      request.contentLength = std::stoll(*length);
    }
    if (request.method == "POST" && request.contentLength < 0) return 411;
    return 0;
  }

  // Queues the reply; the connection closes after it unless an HTTP/1.1 client asked to keep it and the body was
  // read whole. False when the library would not take it (the connection is then closed).
  static bool Queue(HttpServer* server, struct MHD_Connection* connection, HttpServer::Exchange& exchange,
                    HttpReply reply) {
    exchange.queued = true;
    exchange.status = reply.status;
    exchange.logNote = reply.logNote;
    struct MHD_Response* response = nullptr;
    if (reply.fileDescriptor >= 0) {
      exchange.length = reply.fileLength;
      response = MHD_create_response_from_fd64(reply.fileLength, reply.fileDescriptor);
      if (!response) close(reply.fileDescriptor);
    } else {
      exchange.length = reply.body.size();
      response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return false;
    // The service's replies are HTTP/1.0 and end by closing, as the client reads them (to the end of the
    // connection, also when it asks for keep-alive); an HTTP/1.1 client that asks to keep the connection gets an
    // HTTP/1.1 reply that keeps it.
    const std::string* asked = exchange.request.Header("Connection");
    bool keep =
        exchange.bodyWhole && exchange.request.version == "HTTP/1.1" && asked && _HasToken(*asked, "keep-alive");
    if (!keep) MHD_set_response_options(response, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
    for (const auto& header : reply.headers)
      MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    if (!keep) MHD_add_response_header(response, "Connection", "close");
    exchange.closing = !keep;
    Enter(server, RecordOf(connection), HttpServer::Connection::Phase::kReply);
    enum MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
  }

  static enum MHD_Result Access(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* data, size_t* dataSize, void** requestContext) {
    (void)url;
    auto* server = static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<HttpServer::Exchange*>(*requestContext);
    if (!exchange) return MHD_NO;
    try {
      if (!exchange->headSeen) {
        exchange->headSeen = true;
        HttpRequest& request = exchange->request;
        request.method = method ? method : "";
        request.version = version ? version : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request);
        HttpServer::Connection* record = RecordOf(connection);
        if (record) request.peer = record->peer;
        Enter(server, record, HttpServer::Connection::Phase::kBody);
        int refusal = Check(server, connection, *exchange);
        if (refusal != 0) return Queue(server, connection, *exchange, _PlainReply(refusal)) ? MHD_YES : MHD_NO;
        HttpAnswer answer;
        try {
          answer = server->m_handler(request);
        } catch (...) {
          answer = HttpAnswer::Now(_PlainReply(500));
        }
        if (!answer.reader) {
          exchange->bodyWhole = request.contentLength <= 0;
          return Queue(server, connection, *exchange, std::move(answer.reply)) ? MHD_YES : MHD_NO;
        }
        exchange->reader = std::move(answer.reader);
        return MHD_YES;
      }
      if (*dataSize > 0) {
        size_t size = *dataSize;
        *dataSize = 0;
        if (exchange->queued || !exchange->reader) return MHD_YES;  // answered: the rest is not looked at
        return exchange->reader->Take(data, size) ? MHD_YES : MHD_NO;
      }
      if (exchange->queued) return MHD_YES;
      exchange->bodyWhole = true;
      Enter(server, RecordOf(connection), HttpServer::Connection::Phase::kWorking);
      HttpReply reply = exchange->reader ? exchange->reader->Finish() : _PlainReply(500);
      exchange->reader.reset();
      return Queue(server, connection, *exchange, std::move(reply)) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_NO;  // out of memory: the library closes the connection
    }
  }

  static void Completed(void* cls, struct MHD_Connection* connection, void** requestContext,
                        enum MHD_RequestTerminationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<HttpServer::Exchange*>(*requestContext);
    *requestContext = nullptr;
    if (!exchange) return;
    HttpServer::Connection* record = RecordOf(connection);
    const char* cut = nullptr;
    if (record) {
      std::lock_guard<std::mutex> lock(record->mutex);
      cut = record->cut;
    }
    if (server->m_options.log && exchange->headSeen) {
      try {
        bool delivered = code == MHD_REQUEST_TERMINATED_COMPLETED_OK && exchange->queued;
        std::string line = _UtcStamp() + " " + exchange->request.peer + " " + _LoggablePath(exchange->request.method) +
                           " " +
                           _LoggablePath(exchange->request.path.empty() ? exchange->target : exchange->request.path) +
                           " " + std::to_string(exchange->queued ? exchange->status : 0);
        if (!exchange->logNote.empty()) line += " " + exchange->logNote;
        line += " " + std::to_string(delivered ? exchange->length : 0) + "B " +
                std::to_string(_NowMs() - exchange->startedMs) + "ms";
        if (!exchange->queued)
          line += cut ? std::string(" (request ") + cut + ")" : " (request body broken)";
        else if (!delivered)
          line += cut ? std::string(" (reply not delivered: ") + cut + ")" : " (reply not delivered)";
        server->m_options.log(line);
      } catch (...) {
        // Out of memory: the line is lost, the service goes on.
      }
    }
    bool linger = exchange->closing && code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    delete exchange;
    if (record && linger) {
      // A second descriptor keeps the socket open after the library closes its own; the watchdog drains it.
      int held = fcntl(record->socket, F_DUPFD_CLOEXEC, 0);
      if (held >= 0) {
        shutdown(held, SHUT_WR);
        std::lock_guard<std::mutex> lock(server->m_mutex);
        struct epoll_event event = {};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = held;
        bool kept = false;
        try {
          kept = server->m_lingering.emplace(held, HttpServer::Lingering{_NowMs() + kLingerMs, 0}).second &&
                 epoll_ctl(server->m_nLingerPoll, EPOLL_CTL_ADD, held, &event) == 0;
        } catch (...) {
        }
        if (!kept) {
          server->m_lingering.erase(held);
          close(held);
        }
      }
    } else if (record && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      Enter(server, record, HttpServer::Connection::Phase::kHead);
    }
  }
};

const std::string* HttpRequest::Header(const std::string& name) const {
  for (const auto& header : headers)
    if (EqualsNoCase(header.first, name)) return &header.second;
  return nullptr;
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : m_handler(std::move(handler)), m_options(std::move(options)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& address, int port, std::string& error) {
  if (m_pDaemon) {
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

  bool tls = !m_options.tlsCertificate.empty() || !m_options.tlsKey.empty();
  if (tls && (m_options.tlsCertificate.empty() || m_options.tlsKey.empty())) {
    error = "TLS needs both a certificate and a key";
    return false;
  }
  size_t pool = std::max(kLeastPool, m_options.headLimit * kPoolPerHeadByte);
  std::vector<struct MHD_OptionItem> items = {
      {MHD_OPTION_SOCK_ADDR, 0, &bound},
      {MHD_OPTION_THREAD_POOL_SIZE, std::max(1, m_options.threadCount), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, std::max(1, m_options.connectionLimit), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, std::max(0, m_options.connectionsPerAddress) * 2, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, std::max(1, m_options.idleSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(pool), nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, std::max(1, m_options.queueLimit), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServerCalls::Notify), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServerCalls::Completed), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&HttpServerCalls::UriSeen), this},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&HttpServerCalls::KeepEscapes), nullptr},
      {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
  };
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_options.tlsCertificate.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_options.tlsKey.c_str())});
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ITC | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
  if (tls) flags |= MHD_USE_TLS;
  m_bTls = tls;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = false;
    m_bQuit = false;
  }
  m_nLingerPoll = epoll_create1(EPOLL_CLOEXEC);
  m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct epoll_event wake = {};
  wake.events = EPOLLIN;
  wake.data.fd = m_nWake;
  if (m_nLingerPoll < 0 || m_nWake < 0 || epoll_ctl(m_nLingerPoll, EPOLL_CTL_ADD, m_nWake, &wake) != 0) {
    error = std::string("cannot set up the watchdog: ") + strerror(errno);
    _CloseWatchdogDescriptors();
    return false;
  }
  m_pDaemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerCalls::Access, this, MHD_OPTION_ARRAY,
                               items.data(), MHD_OPTION_END);
  if (!m_pDaemon) {
    error = "cannot listen on " + address + ":" + std::to_string(port) +
            (tls ? " with TLS (check the certificate and key)" : "");
    _CloseWatchdogDescriptors();
    return false;
  }
  // The library has loaded the key into its credentials: no copy of its text stays here.
  std::fill(m_options.tlsKey.begin(), m_options.tlsKey.end(), '\0');
  m_options.tlsKey.clear();
  const union MHD_DaemonInfo* info = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
  m_nPort = info ? info->port : port;
  m_watchdog = std::thread(&HttpServer::_Watch, this);
  return true;
}

void HttpServer::Stop() {
  if (!m_pDaemon) return;
  // The library hands the listening socket back: closed here, so new clients are refused at once.
  MHD_socket listener = MHD_quiesce_daemon(m_pDaemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
  }
  _WakeWatchdog();
  int64_t until = _NowMs() + int64_t{1000} * m_options.stopGraceSeconds;
  while (_NowMs() < until) {
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (!info || info->num_connections == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  MHD_stop_daemon(m_pDaemon);
  m_pDaemon = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bQuit = true;
  }
  _WakeWatchdog();
  if (m_watchdog.joinable()) m_watchdog.join();
  for (const auto& held : m_lingering) close(held.first);
  m_lingering.clear();
  _CloseWatchdogDescriptors();
  m_nPort = 0;
}

void HttpServer::_WakeWatchdog() {
  uint64_t one = 1;
  if (write(m_nWake, &one, sizeof one) < 0) {
    // The watchdog also wakes by its time-out, so a failed wake only delays it.
  }
}

void HttpServer::_CloseWatchdogDescriptors() {
  if (m_nLingerPoll >= 0) close(m_nLingerPoll);
  if (m_nWake >= 0) close(m_nWake);
  m_nLingerPoll = m_nWake = -1;
}

// Reads and drops what a lingering connection sent; true once it is to be closed (the client closed, an error,
// or the most bytes drained).
static bool _Drain(int socket, size_t& drained) {
  char buffer[16384];
  while (drained < kLingerBytes) {
    ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      drained += static_cast<size_t>(got);
      continue;
    }
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return true;
}

void HttpServer::_Watch() {
  const int64_t window = int64_t{1000} * std::max(1, m_options.rateWindowSeconds);
  int64_t lastLookMs = 0;
  struct epoll_event events[64];
  for (;;) {
    int ready = epoll_wait(m_nLingerPoll, events, 64, kWatchMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bQuit) break;
    int64_t now = _NowMs();
    // Lingering connections that sent something or closed.
    for (int i = 0; i < ready; ++i) {
      int socket = events[i].data.fd;
      if (socket == m_nWake) {
        uint64_t count;
        if (read(m_nWake, &count, sizeof count) < 0) {
          // Already read by an earlier wake.
        }
        continue;
      }
      auto found = m_lingering.find(socket);
      if (found == m_lingering.end()) continue;
      if (_Drain(socket, found->second.drained)) {
        epoll_ctl(m_nLingerPoll, EPOLL_CTL_DEL, socket, nullptr);
        close(socket);
        m_lingering.erase(found);
      }
    }
    if (now - lastLookMs < kWatchMs) continue;
    lastLookMs = now;
    for (auto it = m_lingering.begin(); it != m_lingering.end();) {
      if (m_bStopping || now >= it->second.untilMs) {
        epoll_ctl(m_nLingerPoll, EPOLL_CTL_DEL, it->first, nullptr);
        close(it->first);
        it = m_lingering.erase(it);
      } else {
        ++it;
      }
    }
    for (Connection* connection : m_connections) {
      std::lock_guard<std::mutex> timing(connection->mutex);
      if (connection->cut || connection->socket < 0) continue;
      bool moving = connection->phase == Connection::Phase::kBody || connection->phase == Connection::Phase::kReply;
      if (connection->baselinePending) {
        uint64_t acknowledged = 0, received = 0;
        if (_TransferCounts(connection->socket, acknowledged, received)) {
          connection->windowStartBytes = connection->phase == Connection::Phase::kReply ? acknowledged : received;
          if (moving) connection->windowStartMs = now;
          connection->baselinePending = false;
        }
      }
      const char* reason = nullptr;
      // Seen at two looks in a row, so that a client that sent its whole body and then closed its side is not
      // taken for one that broke off while the library finishes reading it.
      const bool gone = connection->phase == Connection::Phase::kBody && _PeerGone(connection->socket);
      const bool goneBefore = std::exchange(connection->peerGoneSeen, gone);
      if (gone && goneBefore) {
        reason = "body broken";
      } else if (now >= connection->deadlineMs) {
        reason = connection->phase == Connection::Phase::kHead ? "head too slow" : "past its deadline";
      } else if (m_bStopping && connection->phase == Connection::Phase::kHead) {
        reason = "stopping";
      } else if (m_options.minRate > 0 && moving && !connection->baselinePending &&
                 now >= connection->windowStartMs + window) {
        // Each window of a body or a reply must move its share; a client that drips or barely reads cannot
        // hold the connection for the length of a transfer.
        uint64_t acknowledged = 0, received = 0;
        if (_TransferCounts(connection->socket, acknowledged, received)) {
          uint64_t moved =
              (connection->phase == Connection::Phase::kReply ? acknowledged : received) - connection->windowStartBytes;
          if (moved < static_cast<uint64_t>(m_options.minRate) * static_cast<uint64_t>(window) / 1000) {
            reason = "too slow";
          } else {
            connection->windowStartMs = now;
            connection->windowStartBytes += moved;
          }
        }
      }
      if (reason && connection->phase == Connection::Phase::kHead && !m_bStopping && !m_bTls) {
        // A client that sent part of a head hears why it is closed; one that sent nothing is closed silently.
        uint64_t acknowledged = 0, received = 0;
        if (_TransferCounts(connection->socket, acknowledged, received) && received > connection->windowStartBytes)
          send(connection->socket, kHeadTimeout, sizeof kHeadTimeout - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (reason) {
        // The library sees the connection end and closes it on its own thread; the record stays until then. A
        // request or reply cut off is reset, so that what the kernel still holds of the reply is dropped too.
        if (connection->phase != Connection::Phase::kHead) {
          struct linger reset = {1, 0};
          setsockopt(connection->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        connection->cut = reason;
        shutdown(connection->socket, SHUT_RDWR);
      }
    }
  }
}

}  // namespace sbServer
