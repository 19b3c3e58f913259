// The Winsock-shaped socket calls on loopback: connect, send, peek and receive, waits, time-outs, refusals and
// resets reported as Winsock numbers, host lookup and address texts.
// Single-threaded: both ends of each connection live on the test's thread; only the bounded host lookups and
// the sender of a gathering receive run on threads of their own.
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  WS_SOCKADDR_IN address{};
  Listener() {
    s = WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
    address.sin_family = WS_AF_INET;
    address.sin_addr = WsInetAddr("127.0.0.1");
    EXPECT_EQ(WsBind(s, &address, sizeof address), 0);
    EXPECT_EQ(WsListen(s, 4), 0);
    int length = sizeof address;
    EXPECT_EQ(WsGetSockName(s, &address, &length), 0);
  }
  ~Listener() { WsCloseSocket(s); }
};

// A connected pair: client side and accepted server side.
struct Pair {
  Listener listener;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  Pair() {
    client = WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
    EXPECT_EQ(WsConnect(client, &listener.address, sizeof listener.address), 0);
    server = WsAccept(listener.s, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) WsCloseSocket(client);
    if (server != INVALID_SOCKET) WsCloseSocket(server);
  }
};

TEST(Winsock, StartupGrantsVersionOneOne) {
  WSADATA data;
  EXPECT_EQ(WsStartup(WS_MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, WS_MAKEWORD(1, 1));
  EXPECT_EQ(WsStartup(WS_MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, WS_MAKEWORD(1, 1));
  EXPECT_EQ(WsStartup(WS_MAKEWORD(0, 9), &data), WSAEINVAL);
  EXPECT_EQ(WsCleanup(), 0);
}

TEST(Winsock, OnlyIpv4StreamSockets) {
  EXPECT_EQ(WsSocket(23, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WsGetLastError(), WSAEAFNOSUPPORT);
}

TEST(Winsock, SendPeekReceiveAndClose) {
  Pair pair;
  ASSERT_EQ(WsSend(pair.client, "hello\r\n", 7, 0), 7);
  WS_TIMEVAL wait{5, 0};
  ASSERT_EQ(WsSelect(pair.server, FALSE, &wait), 1);
  char buffer[16] = {};
  ASSERT_EQ(WsRecv(pair.server, buffer, 3, WS_MSG_PEEK), 3);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  ASSERT_EQ(WsRecv(pair.server, buffer, sizeof buffer, 0), 7);
  EXPECT_EQ(std::string(buffer, 7), "hello\r\n");
  // The peer's orderly close reads as 0, after a wait that reports readiness.
  EXPECT_EQ(WsShutdown(pair.client, WS_SD_SEND), 0);
  ASSERT_EQ(WsSelect(pair.server, FALSE, &wait), 1);
  EXPECT_EQ(WsRecv(pair.server, buffer, sizeof buffer, 0), 0);
}

TEST(Winsock, WaitEndsAfterItsTimeOut) {
  Pair pair;
  WS_TIMEVAL wait{0, 100000};
  EXPECT_EQ(WsSelect(pair.server, FALSE, &wait), 0);
  EXPECT_EQ(WsSelect(pair.client, TRUE, &wait), 1);
}

TEST(Winsock, ReceiveTimeOutIsReportedAsWinsockTimeOut) {
  Pair pair;
  DWORD ms = 200;
  ASSERT_EQ(WsSetSockOpt(pair.server, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  char buffer[4];
  EXPECT_EQ(WsRecv(pair.server, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAETIMEDOUT);
}

// A gathering receive takes pieces that arrive apart in one call; it returns what it has when the receive
// time-out passes or the peer closes, and a bad combination of flags is refused.
TEST(Winsock, WaitAllGathersPiecesUntilFullTimedOutOrClosed) {
  Pair pair;
  DWORD ms = 200;
  ASSERT_EQ(WsSetSockOpt(pair.server, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  std::string sent;
  for (int i = 0; i < 5; ++i) sent += std::string(1000 + 7 * i, static_cast<char>('a' + i));
  std::thread sender([&] {
    for (size_t at = 0; at < sent.size(); at += 1000) {
      WsSend(pair.client, sent.data() + at, static_cast<int>(std::min<size_t>(1000, sent.size() - at)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<char> buffer(sent.size() + 100);
  int got = WsRecv(pair.server, buffer.data(), static_cast<int>(sent.size()), WS_MSG_WAITALL);
  sender.join();
  ASSERT_EQ(got, static_cast<int>(sent.size()));
  EXPECT_EQ(std::string(buffer.data(), sent.size()), sent);

  ASSERT_EQ(WsSend(pair.client, "12345", 5, 0), 5);
  EXPECT_EQ(WsRecv(pair.server, buffer.data(), 100, WS_MSG_WAITALL), 5);
  EXPECT_EQ(WsRecv(pair.server, buffer.data(), 100, WS_MSG_WAITALL), SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAETIMEDOUT);
  EXPECT_EQ(WsRecv(pair.server, buffer.data(), 100, WS_MSG_WAITALL | WS_MSG_PEEK), SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAEINVAL);

  ASSERT_EQ(WsSend(pair.client, "678", 3, 0), 3);
  ASSERT_EQ(WsShutdown(pair.client, WS_SD_SEND), 0);
  EXPECT_EQ(WsRecv(pair.server, buffer.data(), 100, WS_MSG_WAITALL), 3);
  EXPECT_EQ(std::string(buffer.data(), 3), "678");
  EXPECT_EQ(WsRecv(pair.server, buffer.data(), 100, WS_MSG_WAITALL), 0);
}

TEST(Winsock, RefusedConnectionGivesConnRefused) {
  WS_SOCKADDR_IN address{};
  {
    Listener closed;
    address = closed.address;
  }
  SOCKET s = WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
  EXPECT_EQ(WsConnect(s, &address, sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAECONNREFUSED);
  WsCloseSocket(s);
}

TEST(Winsock, AbortiveCloseIsSeenAsResetAndSendNeverRaisesSigpipe) {
  Pair pair;
  WS_LINGER abortive{1, 0};
  ASSERT_EQ(
      WsSetSockOpt(pair.server, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive),
      0);
  WsCloseSocket(pair.server);
  pair.server = INVALID_SOCKET;
  WS_TIMEVAL wait{5, 0};
  ASSERT_EQ(WsSelect(pair.client, FALSE, &wait), 1);
  char buffer[4];
  EXPECT_EQ(WsRecv(pair.client, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAECONNRESET);
  // Writing to the dead connection fails with a Winsock error instead of ending the process.
  int result = 0;
  for (int i = 0; i < 4 && result != SOCKET_ERROR; ++i) result = WsSend(pair.client, "x", 1, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAECONNRESET);
}

TEST(Winsock, AddressTexts) {
  struct Case {
    const char* text;
    uint32_t expected;  // host byte order; WS_INADDR_NONE for refusals
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001u},       {"10.1.2.3", 0x0a010203u},     {"10.258", 0x0a000102u},
      {"0x7f.1", 0x7f000001u},          {"", WS_INADDR_NONE},          {"www.example", WS_INADDR_NONE},
      {"1.2.3.4 junk", WS_INADDR_NONE}, {"1.2.3.4.5", WS_INADDR_NONE},
  };
  for (const Case& c : cases) {
    uint32_t address = WsInetAddr(c.text);
    EXPECT_EQ(address == WS_INADDR_NONE ? address : WsNtohl(address), c.expected) << c.text;
  }
  EXPECT_STREQ(WsInetNtoa(WsHtonl(0xc0a80102u)), "192.168.1.2");
  EXPECT_EQ(WsNtohs(WsHtons(8080)), 8080);
}

TEST(Winsock, HostLookup) {
  WS_HOSTENT* host = WsGetHostByName("127.0.0.1");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->h_addrtype, WS_AF_INET);
  EXPECT_EQ(host->h_length, 4);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], 4);
  EXPECT_STREQ(WsInetNtoa(address), "127.0.0.1");
  EXPECT_EQ(WsGetHostByName("no-such-host.invalid"), nullptr);
  EXPECT_NE(WsGetLastError(), 0);
}

// A stand-in for the name lookup: "slow.test" blocks until released (at most 30 s), "known.test" is 127.0.0.2,
// anything else is unknown.
struct SlowLookup {
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  bool released = false;
  int entered = 0;
  int left = 0;
};
SlowLookup g_slow;

int SlowLookupHook(const char* name, uint32_t* addresses, int capacity) {
  if (std::strcmp(name, "known.test") == 0 && capacity > 0) {
    addresses[0] = WsInetAddr("127.0.0.2");
    return 1;
  }
  if (std::strcmp(name, "slow.test") != 0) return 0;
  std::unique_lock<std::mutex> guard(g_slow.lock);
  ++g_slow.entered;
  g_slow.changed.notify_all();
  g_slow.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_slow.released; });
  ++g_slow.left;
  g_slow.changed.notify_all();
  return -1;
}

TEST(Winsock, BoundedHostLookupReturnsWhileTheLookupStillRuns) {
  WS_HOSTENT* host = WsGetHostByNameWithin("localhost", 20000);
  ASSERT_NE(host, nullptr);
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], 4);
  EXPECT_STREQ(WsInetNtoa(address), "127.0.0.1");

  WsSetHostLookupHook(SlowLookupHook);
  host = WsGetHostByNameWithin("known.test", 20000);
  ASSERT_NE(host, nullptr);
  std::memcpy(&address, host->h_addr_list[0], 4);
  EXPECT_STREQ(WsInetNtoa(address), "127.0.0.2");
  EXPECT_EQ(WsGetHostByNameWithin("other.test", 20000), nullptr);
  EXPECT_EQ(WsGetLastError(), WSAHOST_NOT_FOUND);

  // Lookups that do not answer are given up by their callers; once eight are left running, a further call
  // starts none.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(WsGetHostByNameWithin("slow.test", 50), nullptr);
    EXPECT_EQ(WsGetLastError(), WSATRY_AGAIN);
  }
  {
    std::unique_lock<std::mutex> guard(g_slow.lock);
    EXPECT_TRUE(g_slow.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_slow.entered == 8; }));
    EXPECT_EQ(g_slow.left, 0);  // every caller came back while its lookup was still running
  }
  EXPECT_EQ(WsGetHostByNameWithin("known.test", 20000), nullptr);
  EXPECT_EQ(WsGetLastError(), WSATRY_AGAIN);
  {
    std::unique_lock<std::mutex> guard(g_slow.lock);
    EXPECT_EQ(g_slow.entered, 8);
    g_slow.released = true;
    g_slow.changed.notify_all();
    EXPECT_TRUE(g_slow.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_slow.left == 8; }));
  }
  // The abandoned threads end right after their lookups; then lookups run again.
  bool again = false;
  for (int i = 0; i < 300 && !again; ++i) {
    again = WsGetHostByNameWithin("known.test", 20000) != nullptr;
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again);
  WsSetHostLookupHook(nullptr);
}

// A listener whose accept queue is full drops further connection requests, so a connect can only end by
// its time-out.
TEST(Winsock, ConnectEndsAfterTheSendTimeOut) {
  SOCKET listener = WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
  WS_SOCKADDR_IN address{};
  address.sin_family = WS_AF_INET;
  address.sin_addr = WsInetAddr("127.0.0.1");
  ASSERT_EQ(WsBind(listener, &address, sizeof address), 0);
  ASSERT_EQ(WsListen(listener, 0), 0);
  int length = sizeof address;
  ASSERT_EQ(WsGetSockName(listener, &address, &length), 0);
  DWORD ms = 300;
  std::vector<SOCKET> clients;
  int result = 0;
  // The first connections fill the queue; a later one must time out. Bounded: at most 8 tries.
  for (int i = 0; i < 8 && result == 0; ++i) {
    SOCKET s = WsSocket(WS_AF_INET, WS_SOCK_STREAM, 0);
    WsSetSockOpt(s, WS_SOL_SOCKET, WS_SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    clients.push_back(s);
    result = WsConnect(s, &address, sizeof address);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WsGetLastError(), WSAETIMEDOUT);
  for (SOCKET s : clients) WsCloseSocket(s);
  WsCloseSocket(listener);
}

}  // namespace
