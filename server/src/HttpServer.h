// The service's HTTP layer over libmicrohttpd: the library reads request heads, holds the connections (limits in
// total and per address, idle time-out, keep-alive where an HTTP/1.1 client asks for it) and sends replies, file
// replies from their descriptors; a watchdog of ours ends connections past their head or request deadline or below
// the minimum rate in either direction. Threading: Start and Stop from one controlling thread; the handler, the
// body readers and the log run on the library's pool threads, a connection's calls always on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace sbServer {

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string path;     // the target without scheme, authority and query, not decoded
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed of spaces and tabs
  int64_t contentLength = -1;                                // -1 when the request states none
  std::string peer;                                          // the client's numeric address

  // The value of the first header of that name (compared without regard to case), or null.
  const std::string* Header(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  std::string body;
  int fileDescriptor = -1;  // when 0 or above: the body is fileLength bytes read from it; the server closes it
  uint64_t fileLength = 0;
  std::string logNote;  // a short note for the request log; never a secret
};

// Reads the body of one request as it arrives. Destroyed without Finish when the body breaks off (the client
// closed, or was too slow, or passed the request's deadline), so it must leave nothing behind in that case.
class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  // Takes the next bytes of the body. False ends the connection at once, without a reply and without reading
  // further (the library can answer only at the head or after the whole body).
  virtual bool Take(const char* data, size_t size) = 0;
  // The reply, after the whole body.
  virtual HttpReply Finish() = 0;
};

// What the handler makes of a request whose head has been read: a reply at once (the body, if any, is never
// read and the connection is closed after the reply), or a reader that takes the body and then gives the reply.
struct HttpAnswer {
  HttpReply reply;                         // when reader is null
  std::unique_ptr<HttpBodyReader> reader;  // reads the body of the stated Content-Length
  static HttpAnswer Now(HttpReply reply) { return HttpAnswer{std::move(reply), nullptr}; }
  static HttpAnswer Read(std::unique_ptr<HttpBodyReader> reader) { return HttpAnswer{HttpReply(), std::move(reader)}; }
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

// The limits of the server. A client that is slow to send its head or body, or to read its reply, or that holds
// many connections, is cut off so that it cannot keep the server from other clients.
struct HttpServerOptions {
  int threadCount = 8;             // the library's pool threads, each serving its share of the connections
  int queueLimit = 128;            // connections waiting to be accepted (the listen backlog)
  int connectionLimit = 1000;      // open connections in all; more are closed at once
  int connectionsPerAddress = 64;  // open connections of one client address; more get 503 and are closed; 0: none
  int idleSeconds = 60;            // longest silence of a client in the middle of a request or a reply
  int headSeconds = 10;            // longest time from a connection's start (or its last reply) to a whole head
  int requestSeconds = 3600;       // longest time from a whole head to the end of the reply
  int minRate = 1024;              // bytes per second a body or a reply must move, over each window; 0: none
  int rateWindowSeconds = 10;      // that window, counted from the head (for a body) or the reply (for a reply)
  int stopGraceSeconds = 5;        // how long Stop lets running requests finish before it breaks them off
  size_t headLimit = 16 * 1024;    // request line and headers together
  std::string tlsCertificate;      // PEM text of the certificate chain; with tlsKey, the server speaks HTTPS
  std::string tlsKey;              // PEM text of its private key
  std::function<void(const std::string&)> log;  // one line per request; null logs nothing; any thread
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds address (a numeric IPv4 address or a host name) and port (0 picks a free one), and starts the threads.
  // Returns false with a message in error when the address cannot be bound, TLS cannot be set up or the server
  // already runs.
  bool Start(const std::string& address, int port, std::string& error);
  // The bound port after a successful Start, else 0.
  int Port() const { return m_nPort; }
  // Stops accepting, lets running requests finish for the grace time, then breaks off the rest and joins every
  // thread. Safe to call twice, and without Start.
  void Stop();

  struct Connection;  // one client connection (the watchdog's record), defined in HttpServer.cpp
  struct Exchange;    // one request on a connection, defined in HttpServer.cpp

 private:
  friend struct HttpServerCalls;
  struct Lingering {
    int64_t untilMs;  // when it is closed even if the client still sends
    size_t drained;   // bytes read and dropped
  };
  void _Watch();
  void _WakeWatchdog();
  void _CloseWatchdogDescriptors();

  HttpHandler m_handler;
  HttpServerOptions m_options;
  MHD_Daemon* m_pDaemon = nullptr;
  int m_nPort = 0;
  bool m_bTls = false;
  std::thread m_watchdog;
  int m_nLingerPoll = -1;                   // epoll of the lingering sockets and of m_nWake, waited on by the watchdog
  int m_nWake = -1;                         // eventfd: wakes the watchdog for Stop
  std::mutex m_mutex;                       // guards m_connections, m_perAddress, m_lingering, m_bStopping and m_bQuit
  std::set<Connection*> m_connections;      // the open connections
  std::map<std::string, int> m_perAddress;  // open connections of each client address
  // Answered connections, by a second descriptor of their socket (half-closed), whose late bytes are drained
  // before the close.
  std::map<int, Lingering> m_lingering;
  bool m_bStopping = false;  // Stop has begun: connections between requests are ended
  bool m_bQuit = false;      // the watchdog is to end
};

}  // namespace sbServer
