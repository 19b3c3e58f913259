// Fuzz target: how the engine reads and checks a service reply: the header block and body lines, Content-Length,
// the status, X-Status and Warning, the script part and its unescaping, and the listing file made from it. The
// real engine talks to a scripted peer on 127.0.0.1 that answers its login with a fixed session and its next
// request with the input less its first byte, which chooses the operation ('E' explore, 'L' login, 'M' make a
// folder; any other byte by its value mod 3).
// Threading: the entry point runs on libFuzzer's thread; the peer serves each input's connections on its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "sbEngine/sbHttpEngine.h"
#include "sbEngine/sbXmlParser.h"

namespace {

// Longest wait of the peer for the client's next bytes or for room to send; the client never pauses that long.
constexpr int kPeerWaitMs = 5000;
// Seconds the engine waits for reply bytes: the peer always answers or closes well before.
constexpr int kEngineLineTimeout = 10;

const char kLoginReply[] = "HTTP/1.0 302 Found\r\nLocation: /cgi-bin/client/start.cgi?sst=AB12&sid=CD34\r\n\r\n";

bool _WaitFor(int fd, short events) {
  struct pollfd entry = {fd, events, 0};
  return poll(&entry, 1, kPeerWaitMs) == 1;
}

// A loopback server that answers the connections of one input, in order, with scripted replies: it reads the
// request's head, sends the reply, half-closes and drains what the client still sends until it closes.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_nListen < 0 || bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_nListen, 8) != 0 || getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
      throw std::runtime_error("the loopback peer cannot listen");
    }
    m_nPort = ntohs(address.sin_port);
  }
  int Port() const { return m_nPort; }

  // Serves replies, one per accepted connection, on a thread until they are used up or Finish is called.
  void Start(std::vector<std::string> replies) {
    m_replies = std::move(replies);
    m_thread = std::thread([this] { _Run(); });
  }
  void Finish() {
    char one = 1;
    if (write(m_wake[1], &one, 1) != 1) __builtin_trap();
    m_thread.join();
    if (read(m_wake[0], &one, 1) != 1) __builtin_trap();
  }

 private:
  void _Run() {
    for (size_t next = 0; next < m_replies.size();) {
      struct pollfd entries[2] = {{m_nListen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(entries, 2, -1) <= 0 || entries[1].revents) return;
      int client = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      _Serve(client, m_replies[next++]);
      close(client);
    }
  }

  static void _Serve(int client, const std::string& reply) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1u << 20)) {
      if (!_WaitFor(client, POLLIN)) return;
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    for (size_t sent = 0; sent < reply.size();) {
      if (!_WaitFor(client, POLLOUT)) return;
      ssize_t put = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
    shutdown(client, SHUT_WR);
    while (_WaitFor(client, POLLIN) && recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  }

  int m_nListen = -1;
  int m_nPort = 0;
  int m_wake[2] = {-1, -1};  // pipe: a byte written ends the serving thread's wait
  std::vector<std::string> m_replies;
  std::thread m_thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  skybin_fuzz::PlatformRoot();
  static LoopbackPeer peer;
  const std::string reply = skybin_fuzz::Text(data + 1, size - 1);
  const int operation = data[0] % 3;  // 'E' 0, 'L' 1, 'M' 2

  sbHttpEngine engine("sbwin9x");
  engine.SetServerUrl(("127.0.0.1:" + std::to_string(peer.Port())).c_str());
  engine.SetLineTimeout(kEngineLineTimeout);
  // One try per request: the peer answers each scripted reply once, and a retry would only wait for it.
  engine.SetRetries(false);
  if (operation == 1) {
    peer.Start({reply});
    engine.HTTP_Login("alice", "secret");
  } else {
    peer.Start({kLoginReply, reply});
    if (engine.HTTP_Login("alice", "secret") == 0) {
      if (operation == 0) {
        if (engine.HTTP_Explore("/docs/", "C:\\cache\\root.docs.txt") == 0) {
          sbXmlParser parser;
          if (parser.XML_ParseFile("C:\\cache\\root.docs.txt") != SB_PARSE_OK) __builtin_trap();
        }
      } else {
        engine.HTTP_MkDir("/docs/new");
      }
    }
  }
  peer.Finish();
  engine.GetErrorText();
  return 0;
}
