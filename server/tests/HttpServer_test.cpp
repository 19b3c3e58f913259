// Tests of the HTTP layer: the client's exact bytes, refusals without reading the body, concurrency, stop, and the
// limits that keep slow or greedy clients from holding the server.
// The test thread drives raw sockets; the server answers on its own threads.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "ServerFixture.h"
#include "skybin_test/TempRoot.h"

namespace {

using sbServer::HttpAnswer;
using sbServer::HttpBodyReader;
using sbServer::HttpReply;
using sbServer::HttpRequest;
using sbServerTest::Exchange;
using sbServerTest::FormRequest;
using sbServerTest::ParseReply;
using sbServerTest::Reply;

std::string _Seen(const HttpRequest& request, const std::string& body) {
  return request.method + " " + request.path + " " + request.version +
         " host=" + (request.Header("host") ? *request.Header("host") : "-") + " body=" + body;
}

// Echoes the request and its body.
class EchoReader : public HttpBodyReader {
 public:
  explicit EchoReader(const HttpRequest& request) : m_request(request) {}
  bool Take(const char* data, size_t size) override {
    m_body.append(data, size);
    return true;
  }
  HttpReply Finish() override {
    HttpReply reply;
    reply.body = _Seen(m_request, m_body);
    return reply;
  }

 private:
  HttpRequest m_request;
  std::string m_body;
};

// Echoes what it saw; "/ignore" answers at once without reading the body.
HttpAnswer _Echo(const HttpRequest& request) {
  if (request.path == "/ignore") {
    HttpReply reply;
    reply.body = _Seen(request, "");
    return HttpAnswer::Now(reply);
  }
  return HttpAnswer::Read(std::make_unique<EchoReader>(request));
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sbServer::HttpServerOptions options;
    options.threadCount = 2;
    options.idleSeconds = 5;
    options.stopGraceSeconds = 1;
    m_pServer = std::make_unique<sbServer::HttpServer>(_Echo, options);
    std::string error;
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0, error)) << error;
    ASSERT_GT(m_pServer->Port(), 0);
  }
  void TearDown() override { m_pServer->Stop(); }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_pServer->Port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    struct timeval limit = {10, 0};  // no receive in these tests waits longer
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  std::unique_ptr<sbServer::HttpServer> m_pServer;
};

TEST_F(HttpServerTest, TheClientsFormBytesGetAWholeReplyAndAClose) {
  // The body is followed by CR LF, space, CR LF, CR LF that Content-length does not count, in two sends.
  Reply reply = ParseReply(Exchange(m_pServer->Port(), FormRequest("/cgi-bin/client/x.cgi", "a=1&b=2", "h:8080")));
  ASSERT_TRUE(reply.ok) << reply.raw;
  EXPECT_EQ(reply.raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.body, "POST /cgi-bin/client/x.cgi HTTP/1.0 host=h:8080 body=a=1&b=2");
}

TEST_F(HttpServerTest, HeadFormsTheClientSends) {
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {"POST http://skybin.example:81/cgi-bin/client/x.cgi?q=1 HTTP/1.0\r\nContent-length: 1\r\n\r\nz",
       "POST /cgi-bin/client/x.cgi HTTP/1.0 host=- body=z"},
      {"POST /p HTTP/1.0\r\nHost:nospace\r\nConnection: Keep-Alive\r\nContent-length: 0\r\n\r\n",
       "POST /p HTTP/1.0 host=nospace body="},
      {"GET /download/a.exe HTTP/1.0\r\n\r\n", "GET /download/a.exe HTTP/1.0 host=- body="},
      {"GET /lf HTTP/1.1\nHost:  h \n\n", "GET /lf HTTP/1.1 host=h body="},
  };
  for (const Case& c : cases) {
    Reply reply = ParseReply(Exchange(m_pServer->Port(), {c.request}));
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.body, c.body) << c.request;
  }
}

TEST_F(HttpServerTest, MalformedOrOversizedHeadsAreRefused) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /p HTTP/1.0\r\n\r\n", 411},
      {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET /p HTTP/2.0\r\n\r\n", 505},
      {"GET /p\r\n\r\n", 400},
      {"GET p HTTP/1.0\r\n\r\n", 400},
      {"GET /p HTTP/1.0\r\nNoColon\r\n\r\n", 400},
      {"POST /p HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /p HTTP/1.0\r\nContent-Length: 99999999999999999\r\n\r\n", 400},
      {"GET /p HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    Reply reply = ParseReply(Exchange(m_pServer->Port(), {c.request}));
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
}

TEST_F(HttpServerTest, AnAnswerWithoutTheBodyStillArrivesWhole) {
  // The handler answers without reading 4 MB of body; the sender still gets the whole reply.
  std::string big(4 * 1024 * 1024, 'x');
  std::string head = "POST /ignore HTTP/1.0\r\nContent-length: " + std::to_string(big.size()) + "\r\n\r\n";
  Reply reply = ParseReply(Exchange(m_pServer->Port(), {head, big, "\r\n \r\n\r\n"}));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, "POST /ignore HTTP/1.0 host=- body=");
}

TEST_F(HttpServerTest, OnlyAnHttp11ClientThatAsksKeepsItsConnection) {
  // The client's own upload asks for keep-alive in HTTP/1.0 and reads to the end of the connection: it is closed.
  Reply closed = ParseReply(Exchange(m_pServer->Port(), {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"}));
  EXPECT_EQ(closed.raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << closed.raw;
  EXPECT_EQ(closed.Header("Connection"), "close");
  // Two requests on one connection of an HTTP/1.1 client that asks.
  int fd = Connect();
  std::string first = "GET /one HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string raw;
  char buffer[4096];
  for (int i = 0; i < 100 && raw.find("body=") == std::string::npos; ++i) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(ParseReply(raw).body, "GET /one HTTP/1.1 host=h body=") << raw;
  std::string second = "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  Reply last = ParseReply(sbServerTest::ReadAll(fd, 10));
  close(fd);
  EXPECT_EQ(last.body, "GET /two HTTP/1.1 host=h body=") << last.raw;
}

TEST_F(HttpServerTest, ASlowClientDoesNotHoldUpOthers) {
  int slow = Connect();
  ASSERT_EQ(send(slow, "POST /slow HTTP/1.0\r\nContent-length: 3\r\n\r\nab", 44, MSG_NOSIGNAL), 44);
  Reply quick = ParseReply(Exchange(m_pServer->Port(), FormRequest("/quick", "q=1")));
  EXPECT_EQ(quick.body, "POST /quick HTTP/1.0 host=127.0.0.1 body=q=1");
  ASSERT_EQ(send(slow, "c", 1, MSG_NOSIGNAL), 1);
  char buffer[512];
  std::string raw;
  for (int i = 0; i < 100; ++i) {
    ssize_t got = recv(slow, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<size_t>(got));
  }
  close(slow);
  EXPECT_EQ(ParseReply(raw).body, "POST /slow HTTP/1.0 host=- body=abc");
}

TEST_F(HttpServerTest, StopBreaksOffAStalledRequestAndClosesIt) {
  int stalled = Connect();
  ASSERT_EQ(send(stalled, "POST /p HTTP/1.0\r\nContent-length: 10\r\n\r\nab", 43, MSG_NOSIGNAL), 43);
  Reply first = ParseReply(Exchange(m_pServer->Port(), {"GET /x HTTP/1.0\r\n\r\n"}));  // the server is at work
  ASSERT_EQ(first.status, 200);
  m_pServer->Stop();
  char buffer[256];
  ssize_t got = recv(stalled, buffer, sizeof buffer, 0);  // closed without a reply, no hang
  EXPECT_LE(got, 0);
  close(stalled);
  EXPECT_EQ(m_pServer->Port(), 0);
  std::string error;
  EXPECT_TRUE(m_pServer->Start("127.0.0.1", 0, error)) << error;  // and it can start again
}

// A server with short limits, so that the tests see them act within a second or two. "/file" answers with a file of
// 3 MB; other paths echo.
class HttpServerLimitsTest : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 3 * 1024 * 1024;

  void SetUp() override {
    m_filePath = m_dir.path() + "/file";
    skybin_test::WriteHostFile(m_filePath, std::string(kFileSize, 'f'));
    sbServer::HttpServerOptions options;
    options.threadCount = 2;
    options.idleSeconds = 30;  // longer than any test waits: what ends a connection here is the limit under test
    options.headSeconds = 1;
    options.requestSeconds = 3;
    options.minRate = 1024;
    options.rateWindowSeconds = 1;
    options.connectionsPerAddress = 4;
    options.stopGraceSeconds = 1;
    std::string path = m_filePath;
    auto handler = [path](const HttpRequest& request) {
      if (request.path != "/file") return _Echo(request);
      HttpReply reply;
      reply.fileDescriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      reply.fileLength = kFileSize;
      return HttpAnswer::Now(reply);
    };
    m_pServer = std::make_unique<sbServer::HttpServer>(handler, options);
    std::string error;
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0, error)) << error;
  }
  void TearDown() override { m_pServer->Stop(); }

  // Sends text one byte every 50 ms until the server answers or closes; what it sent back, or "<open>" when the
  // connection was still open after the last byte.
  std::string Drip(int fd, const std::string& text) {
    for (char c : text) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 0) > 0) return sbServerTest::ReadAll(fd, 10);
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return sbServerTest::ReadAll(fd, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<open>";
  }

  skybin_test::TempDir m_dir;
  std::string m_filePath;
  std::unique_ptr<sbServer::HttpServer> m_pServer;
};

TEST_F(HttpServerLimitsTest, AHeadMustBeWholeWithinItsDeadline) {
  int fd = sbServerTest::ConnectFrom(m_pServer->Port(), "127.0.0.1", "G");
  ASSERT_GE(fd, 0);
  std::string answer = Drip(fd, "ET /p HTTP/1.0\r\nX-Long: " + std::string(200, 'a'));  // 10 s of bytes
  close(fd);
  EXPECT_EQ(ParseReply(answer).status, 408) << answer;
}

TEST_F(HttpServerLimitsTest, ABodyBelowTheMinimumRateIsAbandoned) {
  int fd =
      sbServerTest::ConnectFrom(m_pServer->Port(), "127.0.0.1", "POST /p HTTP/1.0\r\nContent-length: 1000\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string answer = Drip(fd, std::string(200, 'x'));  // 20 bytes a second, for 10 s at most
  close(fd);
  EXPECT_EQ(answer, "");  // closed without a reply
}

TEST_F(HttpServerLimitsTest, EachAddressHasAShareOfConnections) {
  // Five connections of one address against a share of four: the pool's threads accept them in any order, so
  // whichever came last is answered 503 at once, well before the others' head deadline of a second.
  const int port = m_pServer->Port();
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(sbServerTest::ConnectFrom(port, "127.0.0.9", "GET /held HTTP/1.0\r\n"));
    ASSERT_GE(held.back(), 0);
  }
  std::vector<struct pollfd> ready;
  for (int fd : held) ready.push_back({fd, POLLIN, 0});
  ASSERT_EQ(poll(ready.data(), ready.size(), 800), 1);
  size_t refused = 0;
  while (!ready[refused].revents) ++refused;
  Reply busy = ParseReply(sbServerTest::ReadAll(held[refused], 10));
  EXPECT_EQ(busy.status, 503) << busy.raw;
  close(held[refused]);
  held.erase(held.begin() + static_cast<long>(refused));
  // Other addresses are served meanwhile, and a closed connection gives its place back.
  EXPECT_EQ(ParseReply(Exchange(port, {"GET /x HTTP/1.0\r\n\r\n"})).status, 200);
  close(held[0]);
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    int again = sbServerTest::ConnectFrom(port, "127.0.0.9", "GET /again HTTP/1.0\r\n\r\n");
    ASSERT_GE(again, 0);
    status = ParseReply(sbServerTest::ReadAll(again, 10)).status;
    close(again);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  for (size_t i = 1; i < held.size(); ++i) close(held[i]);
}

TEST_F(HttpServerLimitsTest, ARefusedRequestIsAnsweredWithoutItsBody) {
  // Eight clients state bodies of 100 TB for a request answered without its body and send two bytes of them: each
  // hears its answer at once and is closed, and the request threads stay free for others.
  const int port = m_pServer->Port();
  std::vector<int> stated;
  for (int i = 0; i < 8; ++i) {
    stated.push_back(sbServerTest::ConnectFrom(port, "127.0.0." + std::to_string(20 + i),
                                               "POST /ignore HTTP/1.0\r\nContent-Length: 100000000000000\r\n\r\nxx"));
    ASSERT_GE(stated.back(), 0);
  }
  for (int fd : stated) {
    Reply reply = ParseReply(sbServerTest::ReadAll(fd, 5));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.Header("Connection"), "close");
    close(fd);
  }
  EXPECT_EQ(ParseReply(Exchange(port, FormRequest("/quick", "q=1"))).body,
            "POST /quick HTTP/1.0 host=127.0.0.1 body=q=1");
}

TEST_F(HttpServerLimitsTest, ASlowReaderIsCutOffAndEveryRequestHasADeadline) {
  struct Case {
    const char* what;
    size_t bytesPerStep;
    int stepMs;
  } cases[] = {
      {"a reader below the minimum rate", 200, 250},         // 800 bytes a second
      {"a reader past the request's deadline", 16384, 100},  // the 3 MB would take 19 s
  };
  for (const Case& c : cases) {
    // The smallest receive buffer, so that little of the reply waits in it once the server cuts the connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_pServer->Port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, "GET /file HTTP/1.0\r\n\r\n", 22, MSG_NOSIGNAL), 22);
    auto start = std::chrono::steady_clock::now();
    size_t received = 0;
    bool closed = false;
    std::string buffer(c.bytesPerStep, '\0');
    while (!closed && std::chrono::steady_clock::now() < start + std::chrono::seconds(15)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stepMs));
      ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) received += static_cast<size_t>(got);
      closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(received, kFileSize) << c.what;
  }
}

TEST(HttpServerFileTest, AFileReplyArrivesWholeThroughASlowReaderAndAShrunkFileBreaksOff) {
  skybin_test::TempDir dir;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  std::string path = dir.path() + "/file";
  skybin_test::WriteHostFile(path, content);
  // "/short" states more bytes than the file has, as a file that shrank after it was opened.
  auto handler = [&path](const HttpRequest& request) {
    HttpReply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.fileDescriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    fstat(reply.fileDescriptor, &info);
    reply.fileLength = static_cast<uint64_t>(info.st_size) + (request.path == "/short" ? 1000 : 0);
    return HttpAnswer::Now(reply);
  };
  std::vector<std::string> log;
  std::mutex logMutex;
  sbServer::HttpServerOptions options;
  options.idleSeconds = 5;
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  };
  sbServer::HttpServer server(handler, options);
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, error)) << error;

  for (const char* target : {"/whole", "/short"}) {
    // A small receive buffer read in small pieces keeps the server's sends partial.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    std::string request = std::string("GET ") + target + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string raw;
    char buffer[1500];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0) continue;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      raw.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    Reply reply = ParseReply(raw);
    ASSERT_TRUE(reply.ok) << target;
    bool whole = std::string(target) == "/whole";
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(content.size() + (whole ? 0 : 1000))) << target;
    EXPECT_TRUE(reply.body == content) << target << ": " << reply.body.size() << " bytes";
  }
  server.Stop();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].find("not delivered"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(" " + std::to_string(content.size()) + "B "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("(reply not delivered)"), std::string::npos) << log[1];
}

}  // namespace
