// The fault-injecting loopback proxy of the tests: one accept thread, one thread per connection, POSIX sockets.
// Threading: the plan settings are guarded by m_planLock, the connection list by m_connectionLock; counters are
// atomic. Every wait polls in short slices so Stop() ends each thread promptly.
#include "skybin_test/FaultProxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace skybin_test {

namespace {

// Also bounds Stop: SendAll, ReceiveSome and the relay loop in _serve look at the stop flag
// between polls, so a quiet connection ends about one slice after it is set.
const int kSliceMs = 100;                           // each poll: how soon Stop is noticed
const auto kIdleLimit = std::chrono::seconds(120);  // a connection with no traffic this long is dropped
const size_t kMaxHead = 64 * 1024;                  // a request head longer than this is not a request of ours
const auto kMaxStall = std::chrono::minutes(10);
const char kUnavailableReply[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes.
struct Socket {
  // Owned by this object, and -1 means none. Copying is deleted so that two objects never close
  // the same descriptor, which another thread may have been given in the meantime.
  int fd = -1;
  explicit Socket(int descriptor = -1) : fd(descriptor) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Aborts the connection: the peer sees a reset.
  void Reset() {
    if (fd < 0) return;
    // Linger switched on with a zero timeout makes close discard unsent data and send a RST
    // instead of the normal FIN. It has to be set before Close, which is what ends the connection.
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
  }
};

// Waits until fd is readable (or writable); false on time-out of one slice.
bool Ready(int fd, bool forWrite, int ms = kSliceMs) {
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int rc = poll(&p, 1, ms);
  // A hang-up or socket error also counts as ready, so the caller's next send or recv picks up the
  // real result. An interrupted poll (rc < 0) counts as not ready, and the callers simply try
  // again.
  return rc > 0;
}

// Sends everything unless stop is set, the peer fails, or nothing goes for kIdleLimit.
bool SendAll(int fd, const char* data, size_t length, const std::atomic<bool>& stop) {
  Clock::time_point last = Clock::now();
  while (length > 0) {
    if (stop.load() || Clock::now() - last > kIdleLimit) return false;
    if (!Ready(fd, true)) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // kill the test process. MSG_DONTWAIT keeps a full socket buffer from blocking the thread
    // beyond a slice, where it could not notice stop.
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
    // Restarted after each successful send, so kIdleLimit bounds the time without progress and not
    // the length of the whole transfer.
    last = Clock::now();
  }
  return true;
}

// One receive after a ready wait: >0 bytes, 0 peer closed, -1 failed, -2 nothing yet.
ssize_t ReceiveSome(int fd, char* buffer, size_t size) {
  if (!Ready(fd, false)) return -2;
  ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
  return got;
}

// Ends a connection politely: no more sending, then what the peer still sends is read (briefly) so that the
// close does not turn into a reset.
void LingeringClose(Socket& s, const std::atomic<bool>& stop) {
  if (s.fd < 0) return;
  // Sends the FIN straight away, so a client that reads until end of file sees the end of the
  // reply while the loop below is still draining its input.
  shutdown(s.fd, SHUT_WR);
  char buffer[4096];
  Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  while (!stop.load() && Clock::now() < end) {
    ssize_t got = ReceiveSome(s.fd, buffer, sizeof buffer);
    // Only end of file or a failure leaves early; -2 (nothing yet) keeps waiting until the five
    // seconds are over or stop is set.
    if (got == 0 || got == -1) break;
  }
  s.Close();
}

// The Content-Length of a header block, or -1.
int64_t ContentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading newline ties the match to the start of a line, so "X-Content-Length:" is not taken
  // for it. The 16 skipped below is that newline plus the 15 characters of the name and colon; for
  // "Content-Length: 42", strtoll then skips the blank and gives 42.
  size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::strtoll(lower.c_str() + at + 16, nullptr, 10);
}

// Advances state in place, so calls sharing a state must not overlap; _choose makes its draws
// under m_planLock.
uint64_t NextRandom(uint64_t& state) {
  // splitmix64: small, fast, and the same on every platform.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

FaultProxy::FaultProxy(int targetPort, int port) : m_targetPort(targetPort) {
  for (auto& count : m_counts) count.store(0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_error = std::string("socket: ") + std::strerror(errno);
    return;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname writes the bound address back into address, which is how the port picked by the
  // system for port 0 becomes known.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    m_error = std::string("listen: ") + std::strerror(errno);
    close(fd);
    return;
  }
  m_port = ntohs(address.sin_port);
  // Set only once the socket is listening, since Ok() is judged by it, and before the thread
  // starts, since _acceptLoop polls it.
  m_listener = fd;
  try {
    m_acceptThread = std::thread([this] { _acceptLoop(); });
  } catch (...) {
    m_error = "no accept thread";
    close(m_listener);
    m_listener = -1;
  }
}

FaultProxy::~FaultProxy() { Stop(); }

std::string FaultProxy::HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

void FaultProxy::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(m_planLock);
  m_bEnabled = enabled;
}

void FaultProxy::SetChooser(std::function<FaultPlan(const std::string&)> chooser) {
  std::lock_guard<std::mutex> guard(m_planLock);
  m_chooser = std::move(chooser);
}

void FaultProxy::Plan(const FaultPlan& plan) {
  std::lock_guard<std::mutex> guard(m_planLock);
  m_plans.push_back(plan);
}

void FaultProxy::SetRandom(unsigned oneIn, uint32_t seed, std::vector<FaultPlan> choices, unsigned maxInARow) {
  std::lock_guard<std::mutex> guard(m_planLock);
  m_nOneIn = choices.empty() ? 0 : oneIn;
  m_nMaxInARow = maxInARow;
  m_nInARow = 0;
  m_ullRandomState = seed;
  m_randomChoices = std::move(choices);
}

uint64_t FaultProxy::Faults() const {
  uint64_t total = 0;
  for (size_t i = 1; i < kFaultKinds; ++i) total += m_counts[i].load();
  return total;
}

// The order matters: the flag goes up first, the accept thread is joined next so that no
// connection can be added after _reap(true) has emptied the list, and the listener is closed last
// because the accept thread polls it. The flag is never cleared, so a stopped proxy cannot be
// started again.
void FaultProxy::Stop() {
  m_stop.store(true);
  {
    // A thread in _hold tests the flag while holding this lock and gives it up only by going to
    // sleep. Taking the lock here means the notification cannot fall between that test and the
    // sleep and be lost.
    std::lock_guard<std::mutex> guard(m_holdLock);
    m_holdWake.notify_all();
  }
  if (m_acceptThread.joinable()) m_acceptThread.join();
  _reap(true);
  if (m_listener >= 0) close(m_listener);
  m_listener = -1;
}

void FaultProxy::_hold(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> guard(m_holdLock);
  // The predicate makes a hold that begins after Stop return at once, and a spurious wake-up goes
  // back to waiting for the rest of the time.
  m_holdWake.wait_for(guard, std::min<std::chrono::milliseconds>(duration, kMaxStall), [this] { return _stopping(); });
}

// Moves the chosen connections to a local list under the lock and joins them after releasing it,
// so the list is not locked while a thread finishes. A Connection is destroyed only after its
// thread was joined, since that thread writes done at its end.
void FaultProxy::_reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> guard(m_connectionLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void FaultProxy::_acceptLoop() {
  try {
    while (!_stopping()) {
      // Runs on every turn, so finished threads are joined while the proxy is in use instead of
      // piling up until Stop.
      _reap(false);
      if (!Ready(m_listener, false)) continue;
      int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      m_accepted.fetch_add(1);
      auto connection = std::make_unique<Connection>();
      // The thread keeps this plain pointer; it stays valid when the unique_ptr moves into the
      // list and later into _reap, because only the owner moves and not the Connection.
      Connection* raw = connection.get();
      try {
        raw->thread = std::thread([this, client, raw] {
          try {
            _serve(client);
          } catch (...) {
          }
          // Set after the catch, so a connection that ended by an exception is reaped too.
          raw->done.store(true);
        });
      } catch (...) {
        // _serve never ran and so did not take over the descriptor; it has to be closed here.
        close(client);
        continue;
      }
      std::lock_guard<std::mutex> guard(m_connectionLock);
      m_connections.push_back(std::move(connection));
    }
  } catch (...) {
  }
}

FaultPlan FaultProxy::_choose(const std::string& requestLine) {
  std::lock_guard<std::mutex> guard(m_planLock);
  if (!m_bEnabled) return FaultPlan();
  if (m_chooser) {
    FaultPlan chosen = m_chooser(requestLine);
    if (chosen.kind != Fault::kNone) return chosen;
  }
  for (auto it = m_plans.begin(); it != m_plans.end(); ++it) {
    if (requestLine.find(it->match) != std::string::npos) {
      FaultPlan chosen = *it;
      m_plans.erase(it);
      return chosen;
    }
  }
  if (m_nOneIn > 0 && NextRandom(m_ullRandomState) % m_nOneIn == 0 &&
      (m_nMaxInARow == 0 || m_nInARow < m_nMaxInARow)) {
    ++m_nInARow;
    return m_randomChoices[NextRandom(m_ullRandomState) % m_randomChoices.size()];
  }
  m_nInARow = 0;
  return FaultPlan();
}

void FaultProxy::_serve(int clientFd) {
  Socket client(clientFd);
  char buffer[64 * 1024];
  // The request head, and whatever of the body came with it.
  std::string head;
  Clock::time_point last = Clock::now();
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (_stopping() || head.size() > kMaxHead || Clock::now() - last > kIdleLimit) return;
    ssize_t got = ReceiveSome(client.fd, buffer, sizeof buffer);
    if (got == -2) continue;
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
    last = Clock::now();
  }
  std::string requestLine = head.substr(0, head.find("\r\n"));
  FaultPlan plan = _choose(requestLine);
  auto counted = [this](Fault kind) { m_counts[static_cast<size_t>(kind)].fetch_add(1); };

  if (plan.kind == Fault::kResetBeforeRequest) {
    counted(plan.kind);
    client.Reset();
    return;
  }
  if (plan.kind == Fault::kUnavailable) {
    // The whole request is read first, so the client sees the reply rather than a reset.
    size_t bodyStart = head.find("\r\n\r\n") + 4;
    int64_t length = ContentLength(head.substr(0, bodyStart));
    uint64_t have = head.size() - bodyStart;
    last = Clock::now();
    while (length > 0 && have < static_cast<uint64_t>(length)) {
      if (_stopping() || Clock::now() - last > kIdleLimit) return;
      ssize_t got = ReceiveSome(client.fd, buffer, sizeof buffer);
      if (got == -2) continue;
      if (got <= 0) return;
      have += static_cast<uint64_t>(got);
      last = Clock::now();
    }
    counted(plan.kind);
    SendAll(client.fd, kUnavailableReply, sizeof kUnavailableReply - 1, m_stop);
    LingeringClose(client, m_stop);
    return;
  }

  Socket target(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(m_targetPort));
  if (target.fd < 0 || connect(target.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    client.Reset();
    return;
  }
  if (!SendAll(target.fd, head.data(), head.size(), m_stop)) return;

  std::string replyHead;  // kCutReply in the middle: the reply's first bytes until its cut point is known
  uint64_t cutAt = plan.kind == Fault::kCutReply ? plan.cutAfter : 0;
  uint64_t replied = 0;
  bool held = false;
  bool headSent = false;  // kCloseDelimited: the head went without its length, the body follows as it comes
  bool clientClosed = false;
  last = Clock::now();
  for (;;) {
    if (_stopping() || Clock::now() - last > kIdleLimit) return;
    pollfd p[2] = {{client.fd, static_cast<short>(clientClosed ? 0 : POLLIN), 0}, {target.fd, POLLIN, 0}};
    if (poll(p, 2, kSliceMs) <= 0) continue;
    last = Clock::now();
    if (!clientClosed && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        if (!SendAll(target.fd, buffer, static_cast<size_t>(got), m_stop)) return;
      } else if (got == 0) {
        clientClosed = true;
        shutdown(target.fd, SHUT_WR);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return;
      }
    }
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = recv(target.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) {
      client.Reset();
      return;
    }
    if (got == 0) {
      // The target's reply ended: whatever is held for a cut goes now, cut in its middle.
      if (plan.kind == Fault::kCutReply && cutAt == 0 && !replyHead.empty()) {
        counted(plan.kind);
        SendAll(client.fd, replyHead.data(), std::max<size_t>(1, replyHead.size() / 2), m_stop);
      } else if (plan.kind == Fault::kNone || plan.kind == Fault::kStall || plan.kind == Fault::kDrip) {
        if (plan.kind == Fault::kNone) counted(plan.kind);
      }
      LingeringClose(client, m_stop);
      return;
    }
    if (plan.kind == Fault::kResetAfterRequest) {
      counted(plan.kind);
      client.Reset();
      return;
    }
    if (plan.kind == Fault::kStall && !held) {
      counted(plan.kind);
      held = true;
      _hold(plan.stall);
      if (_stopping()) return;
    }
    if (plan.kind == Fault::kDrip) {
      if (!held) counted(plan.kind);
      held = true;
      for (ssize_t i = 0; i < got; ++i) {
        if (!SendAll(client.fd, buffer + i, 1, m_stop)) return;  // the client gave up
        _hold(plan.drip);
        if (_stopping()) return;
      }
      last = Clock::now();
      continue;
    }
    if ((plan.kind == Fault::kNoLength || plan.kind == Fault::kCloseDelimited) && !headSent) {
      replyHead.append(buffer, static_cast<size_t>(got));
      size_t end = replyHead.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string stripped;
      size_t start = 0;
      while (start < end + 2) {
        size_t lineEnd = replyHead.find("\r\n", start);
        std::string line = replyHead.substr(start, lineEnd + 2 - start);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) != 0) stripped += line;
        start = lineEnd + 2;
      }
      stripped += "\r\n";
      counted(plan.kind);
      if (plan.kind == Fault::kNoLength) {
        SendAll(client.fd, stripped.data(), stripped.size(), m_stop);
        LingeringClose(client, m_stop);
        return;
      }
      // The body read with the head follows it; the rest is forwarded as it comes, and the close ends it.
      stripped += replyHead.substr(end + 4);
      replyHead.clear();
      headSent = true;
      if (!SendAll(client.fd, stripped.data(), stripped.size(), m_stop)) return;
      replied += stripped.size();
      continue;
    }
    const char* data = buffer;
    size_t size = static_cast<size_t>(got);
    if (plan.kind == Fault::kCutReply && cutAt == 0) {
      replyHead.append(buffer, size);
      size_t end = replyHead.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      int64_t length = ContentLength(replyHead.substr(0, end + 4));
      cutAt = length > 0 ? end + 4 + static_cast<uint64_t>(length) / 2 : std::max<size_t>(1, (end + 4) / 2);
      data = replyHead.data();
      size = replyHead.size();
    }
    if (plan.kind == Fault::kCutReply) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(size, cutAt - replied));
      if (!SendAll(client.fd, data, take, m_stop)) return;
      replied += take;
      replyHead.clear();
      if (replied >= cutAt) {
        counted(plan.kind);
        LingeringClose(client, m_stop);
        return;
      }
      continue;
    }
    if (!SendAll(client.fd, data, size, m_stop)) return;
    replied += size;
  }
}

}  // namespace skybin_test
