// The scripted loopback peer of the engine's tests.
// Its thread owns the listener and the recorded requests until Finish joins it.
#include "ScriptedPeer.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace engine_test {

namespace {

const int kWaitSeconds = 10;     // bound of every wait for the client
const int kMaxRounds = 1 << 20;  // bound of every receive loop
const int kDripSeconds = 20;     // bound of a drip: a client that waits longer than this sees the reply end

// With seconds 0 this is a poll. A closed connection also counts as readable, so the caller must
// receive to tell data from the end.
bool WaitReadable(SOCKET s, int seconds) {
  WS_TIMEVAL limit{seconds, 0};
  return platform::WsSelect(s, FALSE, &limit) == 1;
}

// A send may take part of the data, so the loop goes on from where it stopped. Blocks of at most
// 65536 bytes keep the cast to int in range. Empty data returns true without a send.
bool SendAll(SOCKET s, const char* data, size_t length) {
  while (length > 0) {
    int sent = platform::WsSend(s, data, static_cast<int>(length > 65536 ? 65536 : length), 0);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// True when the client has closed its side; what it still sent goes to request.
bool ClientClosed(SOCKET s, std::string& request) {
  char buffer[4096];
  // One call reads one block at most, so a close that lies behind unread data is noticed by a
  // later call.
  if (!WaitReadable(s, 0)) return false;
  int got = platform::WsRecv(s, buffer, sizeof buffer, 0);
  if (got <= 0) return true;
  request.append(buffer, static_cast<size_t>(got));
  return false;
}

// True once request holds a whole request: its header block and as many body bytes as it announced.
bool RequestComplete(const std::string& request) {
  // Without a Content-length line the blank line alone completes the request. With the blank line
  // at 100 and a length of 20, 124 bytes are needed; bytes after the body are not waited for here.
  size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  std::string head = request.substr(0, end);
  // The cast to unsigned char matters: tolower is undefined for negative values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line feed ties the match to the start of a header line. The text is 16 characters
  // long, so the number is read from at + 16.
  size_t at = head.find("\ncontent-length:");
  if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  return request.size() >= end + 4 + length;
}

}  // namespace

std::string PatternBytes(uint64_t offset, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = PatternByte(offset + i);
  return bytes;
}

// The peer listens from here on, so a client may connect before Start; it then waits in the
// backlog.
ScriptedPeer::ScriptedPeer() {
  m_listener = platform::WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
  WS_SOCKADDR_IN address{};
  address.sin_family = WS_AF_INET;
  address.sin_addr = platform::WsInetAddr("127.0.0.1");
  // Port 0 lets the system choose a free port, which WsGetSockName reads back below.
  address.sin_port = 0;
  platform::WsBind(m_listener, &address, sizeof address);
  platform::WsListen(m_listener, 8);
  int length = sizeof address;
  platform::WsGetSockName(m_listener, &address, &length);
  m_port = platform::WsNtohs(address.sin_port);
}

ScriptedPeer::~ScriptedPeer() {
  // The thread still uses the listener, so it is joined before the socket is closed.
  Finish();
  if (m_listener != INVALID_SOCKET) platform::WsCloseSocket(m_listener);
}

std::string ScriptedPeer::HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

// Call Finish before a second Start: assigning to a std::thread that is still joinable ends the
// process. The fields are set before the thread exists, so it sees them complete.
void ScriptedPeer::Start(std::vector<PeerExchange> exchanges) {
  m_bClientsDone = false;
  m_exchanges = std::move(exchanges);
  m_requests.clear();
  m_thread = std::thread([this] { _run(); });
}

const std::vector<std::string>& ScriptedPeer::Finish() {
  // The flag lets a thread that waits for a client give up after one more slice instead of the
  // whole 10 seconds.
  m_bClientsDone = true;
  if (m_thread.joinable()) m_thread.join();
  return m_requests;
}

void ScriptedPeer::_run() {
  try {
    for (const PeerExchange& exchange : m_exchanges) {
      if (!_awaitClient()) return;
      SOCKET client = platform::WsAccept(m_listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      // The record is added before serving, so a connection that sends nothing still counts. The
      // reference stays valid because nothing is added until _serve returns.
      m_requests.emplace_back();
      _serve(client, exchange, m_requests.back());
    }
  } catch (...) {
  }
}

bool ScriptedPeer::_awaitClient() {
  // The wait is cut into 100 slices of 100 ms so that Finish is noticed soon.
  const long sliceMs = 100;
  for (long waited = 0; waited < kWaitSeconds * 1000L; waited += sliceMs) {
    // Read before looking: a connection made before Finish is still served.
    bool done = m_bClientsDone.load();
    WS_TIMEVAL limit{0, sliceMs * 1000};
    if (platform::WsSelect(m_listener, FALSE, &limit) == 1) return true;
    if (done) return false;
  }
  return false;
}

void ScriptedPeer::_serve(SOCKET client, const PeerExchange& exchange, std::string& request) {
  char buffer[65536];
  if (exchange.ending == PeerExchange::kIgnore) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Linger on with time 0 makes the close discard unsent data and reset the connection.
    WS_LINGER abortive{1, 0};
    platform::WsSetSockOpt(client, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<const char*>(&abortive),
                           sizeof abortive);
    platform::WsCloseSocket(client);
    return;
  }
  bool broken = false;
  for (int round = 0; !exchange.replyAtOnce && round < kMaxRounds && !RequestComplete(request); ++round) {
    if (!WaitReadable(client, kWaitSeconds)) {
      // A client that closes or falls silent before its request is complete gets no reply.
      broken = true;
      break;
    }
    int got = platform::WsRecv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      broken = true;
      break;
    }
    request.append(buffer, static_cast<size_t>(got));
  }
  if (!broken) {
    const std::string& reply = exchange.reply;
    if (exchange.splitAt > 0 && exchange.splitAt < reply.size()) {
      SendAll(client, reply.data(), exchange.splitAt);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(client, reply.data() + exchange.splitAt, reply.size() - exchange.splitAt);
    } else {
      SendAll(client, reply.data(), reply.size());
    }
    for (uint64_t sent = 0; sent < exchange.generatedBytes;) {
      // The comparison comes before the cast, so a count beyond size_t is not cut. 100000 bytes go
      // out as 65536 and 34464, and the offset keeps the pattern unbroken.
      size_t chunk =
          exchange.generatedBytes - sent > 65536 ? 65536 : static_cast<size_t>(exchange.generatedBytes - sent);
      std::string bytes = PatternBytes(sent, chunk);
      if (!SendAll(client, bytes.data(), bytes.size())) break;
      sent += chunk;
    }
    const std::string& drip = exchange.drip;
    // A piece of 0 would never advance the loop, so it counts as 1.
    size_t piece = exchange.dripChunk > 0 ? exchange.dripChunk : 1;
    const auto dripEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kDripSeconds);
    for (size_t at = 0; at < drip.size() && std::chrono::steady_clock::now() < dripEnd; at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(exchange.dripEveryMs));
      // Looking before the send ends the drip soon after the client gives up.
      if (ClientClosed(client, request)) break;
      if (!SendAll(client, drip.data() + at, drip.size() - at < piece ? drip.size() - at : piece)) break;
    }
  }
  if (exchange.ending == PeerExchange::kReset && !broken) {
    WS_LINGER abortive{1, 0};
    platform::WsSetSockOpt(client, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<const char*>(&abortive),
                           sizeof abortive);
    platform::WsCloseSocket(client);
    return;
  }
  // Closing just the sending side shows the client the end of the reply while its last bytes can
  // still be read. A stalled exchange skips this and stays open.
  if (exchange.ending == PeerExchange::kClose && !broken) platform::WsShutdown(client, WS_SD_SEND);
  // Record what the client still sends until it closes (the bytes after a form body among them).
  for (int round = 0; !broken && round < kMaxRounds; ++round) {
    if (!WaitReadable(client, kWaitSeconds)) break;
    int got = platform::WsRecv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  platform::WsCloseSocket(client);
}

}  // namespace engine_test
