// A scripted loopback peer for the engine's tests: a TCP server on 127.0.0.1 (ephemeral port) that serves one
// scripted exchange per connection in its own thread, recording the exact bytes each client sent.
// The script is set before Start; results are read after Finish (or the destructor) has joined the thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsock.h"

namespace engine_test {

struct PeerExchange {
  enum Ending {
    kClose,   // send everything, close the sending side, read what the client still sends, close
    kReset,   // send everything, then abort the connection (the client sees a reset)
    kStall,   // send everything, then send nothing more until the client gives up and closes
    kIgnore,  // read nothing and send nothing for 3 seconds, then abort the connection
  };
  std::string reply;            // bytes sent once the request is complete (headers and Content-length body)
  uint64_t generatedBytes = 0;  // this many pattern bytes (PatternByte) follow reply
  Ending ending = kClose;
  size_t splitAt = 0;        // nonzero: the reply goes in two sends, split here, with a pause between
  bool replyAtOnce = false;  // reply as soon as the connection is accepted, without reading a request
};

// Byte i of the generated pattern.
inline char PatternByte(uint64_t i) { return static_cast<char>((i * 131u + (i >> 9)) & 0xff); }
std::string PatternBytes(uint64_t offset, size_t count);

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return m_port; }
  // "127.0.0.1:<port>", the host text an engine is pointed at.
  std::string HostPort() const;
  // Serves the exchanges in order, one per accepted connection, in a thread.
  void Start(std::vector<PeerExchange> exchanges);
  // Joins the thread (each wait inside is bounded, so this ends). Returns the requests recorded so far.
  const std::vector<std::string>& Finish();
  // Number of connections the peer accepted.
  size_t Accepted() const { return m_requests.size(); }

 private:
  void _run();
  void _serve(SOCKET client, const PeerExchange& exchange, std::string& request);

  SOCKET m_listener = INVALID_SOCKET;
  int m_port = 0;
  std::vector<PeerExchange> m_exchanges;
  std::vector<std::string> m_requests;  // exact bytes of each connection, in order
  std::thread m_thread;
};

}  // namespace engine_test
