// The fault proxy between a raw loopback client and a tiny HTTP/1.0 peer: each fault is seen by the client as
// it should be, planned faults match their request line, and the 1-in-N choice with a seed repeats exactly.
// Threading: the test thread is the client; the peer and the proxy serve from their own threads.
#include "skybin_test/FaultProxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using skybin_test::Fault;
using skybin_test::FaultPlan;
using skybin_test::FaultProxy;

// Checks the proxy's faults from the client's side of real loopback connections. Request sends a
// small POST through a FaultProxy to TinyPeer and returns the bytes received and the way the
// connection ended. One test goes through a table of planned faults and compares that result with
// the proxy's and the peer's counters; the other turns 30 requests into a string of letters, so
// that runs with the same seed can be compared. The peer has to be listening before a proxy is
// built on its port.
const std::string kBody(1000, 'b');
const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + kBody;

// An empty match is used for the random faults, and a cutAfter of 0 for the cut that the table
// expects in the middle of the body.
FaultPlan Planned(Fault kind, const char* match = "", uint64_t cutAfter = 0,
                  std::chrono::milliseconds stall = std::chrono::seconds(5)) {
  FaultPlan plan;
  plan.kind = kind;
  plan.match = match;
  plan.cutAfter = cutAfter;
  plan.stall = stall;
  return plan;
}

// Serves every connection with kReply once its request (head and Content-Length body) is in, then closes.
class TinyPeer {
 public:
  TinyPeer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_fd, 16);
    // The address was bound with port 0, so the kernel picked a free port and getsockname is the
    // way to learn it.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known.
    m_thread = std::thread([this] { _run(); });
  }
  ~TinyPeer() {
    m_stop.store(true);
    // The thread sees the flag after at most one 100 ms poll when idle. It is joined before the
    // close so that it never works on a closed descriptor.
    m_thread.join();
    close(m_fd);
  }
  int Port() const { return m_port; }
  int Served() const { return m_served.load(); }

 private:
  void _run() {
    while (!m_stop.load()) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept(m_fd, nullptr, nullptr);
      if (client < 0) continue;
      timeval limit{10, 0};
      // Bounds each recv, so a connection that stays open without sending cannot hold this single
      // serving thread for good.
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      for (int round = 0; round < 1000; ++round) {
        size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t at = request.find("Content-Length: ");
          size_t length = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 16, nullptr, 10);
          // The 16 above is the length of "Content-Length: ". For "POST /x" as sent by Request the
          // blank line is found at 35, so the request is complete at 35 + 4 + 5 = 44 bytes.
          if (request.size() >= end + 4 + length) break;
        }
        ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // A connection that ends before its head is complete gets no reply and is not counted.
      if (request.find("\r\n\r\n") != std::string::npos) {
        // Counted before the reply is sent, so a client that has read the reply finds Served
        // already raised.
        m_served.fetch_add(1);
        send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      }
      // Closing a socket with unread input can make TCP send a reset, which the client would take
      // for a fault. Ending only the sending side and reading until the other side finishes avoids
      // that.
      shutdown(client, SHUT_WR);
      while (recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      close(client);
    }
  }

  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::thread m_thread;
};

// What a client saw of its request.
struct Seen {
  // Starts as kNoConnection, so the early return after a failed connect needs no assignment.
  enum End { kClosed, kReset, kTimedOut, kNoConnection } end = kNoConnection;
  std::string bytes;
};

// Sends one request to the proxy and reads until the connection ends or nothing comes for waitSeconds.
Seen Request(int port, const std::string& path, int waitSeconds = 10) {
  Seen seen;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return seen;
  }
  timeval limit{waitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request = "POST " + path + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  // The proxy may already have reset the connection; without MSG_NOSIGNAL that could end the test
  // process with SIGPIPE.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  for (int round = 0; round < 10000; ++round) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      seen.bytes.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // The receive time-out shows up as EAGAIN or EWOULDBLOCK. errno is read straight after recv,
    // before close could change it.
    seen.end = got == 0                                    ? Seen::kClosed
               : (errno == EAGAIN || errno == EWOULDBLOCK) ? Seen::kTimedOut
               : errno == ECONNRESET                       ? Seen::kReset
                                                           : Seen::kNoConnection;
    break;
  }
  close(fd);
  return seen;
}

TEST(FaultProxy, EachFaultIsSeenByTheClient) {
  TinyPeer peer;
  FaultProxy proxy(peer.Port());
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();
  const size_t headSize = kReply.size() - kBody.size();
  struct Case {
    const char* what;
    FaultPlan plan;
    Seen::End end;
    std::string bytes;  // what the client receives
    int reachesPeer;    // 1 when the peer served the request
  };
  const Case cases[] = {
      {"untouched", Planned(Fault::kNone), Seen::kClosed, kReply, 1},
      {"reset before the request", Planned(Fault::kResetBeforeRequest, "save"), Seen::kReset, "", 0},
      {"reset after the request", Planned(Fault::kResetAfterRequest, "save"), Seen::kReset, "", 1},
      {"cut mid-body", Planned(Fault::kCutReply, "save"), Seen::kClosed, kReply.substr(0, headSize + 500), 1},
      {"cut after 10 bytes", Planned(Fault::kCutReply, "save", 10), Seen::kClosed, kReply.substr(0, 10), 1},
      {"ended by the close", Planned(Fault::kCloseDelimited, "save"), Seen::kClosed,
       "HTTP/1.0 200 OK\r\n\r\n" + kBody, 1},
      {"503", Planned(Fault::kUnavailable, "save"), Seen::kClosed,
       "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0},
      {"stall past the client's time-out", Planned(Fault::kStall, "save", 0, std::chrono::minutes(5)), Seen::kTimedOut,
       "", 1},
  };
  for (const Case& c : cases) {
    int served = peer.Served();
    uint64_t before = proxy.Count(c.plan.kind);
    if (c.plan.kind != Fault::kNone) {
      proxy.Plan(c.plan);
      // A request whose line does not match passes untouched and leaves the plan queued.
      Seen other = Request(proxy.Port(), "/cgi-bin/client/folder_create.cgi");
      EXPECT_EQ(other.bytes, kReply) << c.what;
      served = peer.Served();
    }
    Seen seen = Request(proxy.Port(), "/cgi-bin/client/file_save.cgi", 1);
    EXPECT_EQ(seen.end, c.end) << c.what;
    EXPECT_EQ(seen.bytes, c.bytes) << c.what;
    if (c.plan.kind != Fault::kStall) {
      EXPECT_EQ(proxy.Count(c.plan.kind), before + 1) << c.what;
      EXPECT_EQ(peer.Served(), served + c.reachesPeer) << c.what;
    }
  }
  EXPECT_EQ(proxy.Count(Fault::kStall), 1u);
  // The held reply is released by Stop, which joins every thread.
  proxy.Stop();
  EXPECT_EQ(proxy.Faults(), 7u);
}

TEST(FaultProxy, OneInNWithASeedRepeatsAndCanBeSwitchedOff) {
  TinyPeer peer;
  auto run = [&](uint32_t seed, bool enabled) {
    // Each run gets a new proxy, so its choices start again from the seed; the peer is shared.
    FaultProxy proxy(peer.Port());
    proxy.SetRandom(3, seed,
                    {Planned(Fault::kResetBeforeRequest), Planned(Fault::kUnavailable), Planned(Fault::kCutReply)});
    proxy.SetEnabled(enabled);
    std::string pattern;
    for (int i = 0; i < 30; ++i) {
      Seen seen = Request(proxy.Port(), "/x");
      // The order matters: a reset is told by how the connection ended, a whole reply and a 503 by
      // their bytes, and what remains is taken as a cut reply.
      pattern += seen.end == Seen::kReset                         ? 'R'
                 : seen.bytes == kReply                           ? '.'
                 : seen.bytes.compare(0, 12, "HTTP/1.0 503") == 0 ? 'U'
                                                                  : 'C';
    }
    // Ties the proxy's own count to what the client saw: each letter other than a dot is one
    // fault.
    EXPECT_EQ(proxy.Faults(), static_cast<uint64_t>(30 - std::count(pattern.begin(), pattern.end(), '.')));
    return pattern;
  };
  std::string first = run(7, true);
  EXPECT_EQ(run(7, true), first);
  // The pattern must hold both passed and faulted requests; otherwise two equal runs would prove
  // little about the choice.
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_NE(first.find_first_not_of('.'), std::string::npos);
  EXPECT_EQ(run(7, false), std::string(30, '.'));
}

TEST(FaultProxy, RandomFaultsInARowAreBounded) {
  TinyPeer peer;
  FaultProxy proxy(peer.Port());
  proxy.SetRandom(1, 5, {Planned(Fault::kUnavailable)}, 2);
  std::string pattern;
  for (int i = 0; i < 9; ++i) pattern += Request(proxy.Port(), "/x").bytes == kReply ? '.' : 'U';
  EXPECT_EQ(pattern, "UU.UU.UU.");
}

}  // namespace
