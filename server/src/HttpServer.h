// A small HTTP/1.0 server over POSIX sockets: one event-loop thread that accepts connections, reads request heads
// and drains closing connections, and a fixed pool of request threads that run the handler on whole heads; one
// request per connection, "Connection: close" on every reply. Threading: Start and Stop from one controlling
// thread; the handler runs on the pool threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sbServer {

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // the request target as sent (an absolute URL in proxy mode)
  std::string path;     // the target without scheme, authority and query, not decoded
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed of spaces and tabs
  int64_t contentLength = -1;                                // -1 when the request states none
  std::string peer;                                          // the client's numeric address

  // The value of the first header of that name (compared without regard to case), or null.
  const std::string* Header(const std::string& name) const;
};

// Parses a request head (the request line and header lines as read, up to the blank line) into request: 0, or the
// status to refuse the request with. The server parses every request with it; it is declared for the fuzz targets.
int HttpParseRequestHead(const std::string& head, HttpRequest& request);

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  std::string body;
  int fileDescriptor = -1;  // when 0 or above: the body is fileLength bytes read from it; the server closes it
  uint64_t fileLength = 0;
  std::string logNote;  // a short note for the request log; never a secret
};

class HttpConnection;

// The body of one request: never more than its Content-Length. Every read waits at most the idle time-out, ends
// early when the server is stopped or the peer resets, and fails once the body falls below the minimum rate.
class HttpBody {
 public:
  explicit HttpBody(HttpConnection* connection, uint64_t length) : m_pConnection(connection), m_nRemaining(length) {}
  uint64_t Remaining() const { return m_nRemaining; }
  // Reads up to size bytes of the body: the count read, 0 at the end of the body, -1 on time-out, a body slower
  // than the minimum rate, reset, early end of the stream or stop.
  long Read(char* buffer, size_t size);
  // Reads exactly count bytes (count must not exceed Remaining) into out; false on any failure.
  bool ReadExactly(std::string& out, size_t count);
  // Reads and drops the rest of the body; false when it could not be read whole.
  bool Discard();

 private:
  HttpConnection* m_pConnection;
  uint64_t m_nRemaining;
};

// Answers one request whose head has been read. It may read the body; what it leaves unread is discarded before
// the reply is sent, so a client that is still sending never sees its reply cut by a reset.
using HttpHandler = std::function<HttpReply(const HttpRequest&, HttpBody&)>;

// The limits of the server. A client that is slow to send its head or body, or holds many connections, is cut off
// so that it cannot keep the request threads or the sockets from other clients.
struct HttpServerOptions {
  int threadCount = 8;             // request threads
  int queueLimit = 64;             // requests with a whole head waiting for a thread; beyond it the reply is 503
  int idleSeconds = 60;            // longest wait for the peer's next body bytes, or for room to send
  int headSeconds = 10;            // longest time from accepting a connection to the end of its request head
  int bodyMinRate = 1024;          // bytes per second a request body must average over each window; 0: no minimum
  int bodyRateSeconds = 10;        // that window, counted from the start of the request's handling
  int connectionsPerAddress = 64;  // open connections of one client address; beyond it 503 and close; 0: no limit
  int stopGraceSeconds = 5;        // how long Stop lets running requests finish before it breaks them off
  size_t headLimit = 16 * 1024;    // request line and headers together
  std::function<void(const std::string&)> log;  // one line per request; null logs nothing; any thread
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds address (a numeric IPv4 address or a host name) and port (0 picks a free one), and starts the threads.
  // Returns false with a message in error when the address cannot be bound or the server already runs.
  bool Start(const std::string& address, int port, std::string& error);
  // The bound port after a successful Start, else 0.
  int Port() const { return m_nPort; }
  // Stops accepting and closes connections whose head is not whole, lets running and queued requests finish for
  // the grace time, then breaks off the rest and joins every thread. Safe to call twice, and without Start.
  void Stop();

 private:
  struct Waiting {
    int socket = -1;
    std::string peer;
    std::string head;     // request line and headers, with the empty line that ends them
    std::string pending;  // bytes read past the head: the start of the body
    int64_t acceptedMs = 0;
  };

  void _EventLoop();
  void _WorkerLoop();
  void _Serve(Waiting& request);
  // After the reply: half-closes the socket and gives it back to the event loop, which drains what the client
  // still sends and closes it (at once when the loop has stopped).
  void _HandBack(int socket, const std::string& peer);

  HttpHandler m_handler;
  HttpServerOptions m_options;
  int m_nListen = -1;
  int m_nPort = 0;
  int m_nWake = -1;   // eventfd: wakes the event loop for a handed-back socket or Stop
  int m_nAbort = -1;  // eventfd: once set, every connection wait ends at once
  std::thread m_loopThread;
  std::vector<std::thread> m_workers;
  std::mutex m_queueMutex;  // guards m_queue, m_nActive, m_bQuit, m_bLoopQuit and m_handedBack
  std::condition_variable m_queueChanged;  // a request was queued, or the threads are to quit
  std::condition_variable m_allIdle;       // the queue is empty and no request runs (for Stop)
  std::deque<Waiting> m_queue;  // whole heads waiting for a request thread
  int m_nActive = 0;
  bool m_bQuit = false;
  bool m_bLoopQuit = false;
  std::vector<std::pair<int, std::string>> m_handedBack;  // answered sockets and their peers, for the loop to close
};

}  // namespace sbServer
