// The skybin-server program under hostile clients: 200 connections from one address send heads a byte at a time,
// drip bodies of huge stated lengths, read a 50 MB download barely at all, and guess alice's password ten times a
// second; meanwhile alice, from another address, logs in, lists, uploads and downloads 10 MB, each step answered
// well within 10 s. The program is started and stopped by its pid; every loop is bounded in count and time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ServerFixture.h"
#include "skybin_test/TempRoot.h"

namespace {

using sbServerTest::Encode;
using sbServerTest::ExchangeFrom;
using sbServerTest::FormRequest;
using sbServerTest::ParseReply;
using sbServerTest::Reply;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostile = "127.0.0.2";
constexpr const char* kUserAddress = "127.0.0.3";
constexpr int kHostileConnections = 200;
constexpr size_t kDownloadSize = 50ull * 1024 * 1024;
constexpr size_t kUserFileSize = 10ull * 1024 * 1024;
constexpr auto kAnswered = std::chrono::seconds(10);

// The program as a child process of the test.
class Program : public sbServerTest::ServerProgram {
 public:
  explicit Program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
      : ServerProgram(SKYBIN_SERVER_PROGRAM, arguments, environment) {}
};

// One hostile connection and what it does on each tick.
struct Hostile {
  enum class Kind { kSlowHead, kDrippingBody, kSlowReader } kind;
  int fd = -1;
  size_t sent = 0;
};

std::string _OpeningOf(Hostile::Kind kind) {
  switch (kind) {
    case Hostile::Kind::kSlowHead:
      return "GET /download/big.exe HTTP/1.0\r\nX-Padding: " + std::string(8000, 'a');
    case Hostile::Kind::kDrippingBody:
      return "POST /cgi-bin/client/file_save.cgi HTTP/1.0\r\nContent-type: multipart/form-data, boundary=b\r\n"
             "Content-length: 100000000000000\r\n\r\n--b\r\n" +
             std::string(16000, 'd');
    case Hostile::Kind::kSlowReader:
    default:
      return "GET /download/big.exe HTTP/1.0\r\n\r\n";
  }
}

int _ConnectHostile(int port, Hostile::Kind kind) {
  // A reader that barely reads also keeps a small receive buffer.
  return sbServerTest::OpenConnection(port, kHostile, true, kind == Hostile::Kind::kSlowReader ? 1024 : 0);
}

// Tokens from a login reply, or false.
bool _Tokens(const Reply& reply, std::string& sst, std::string& sid) {
  std::string location = reply.Header("Location");
  size_t at = location.find("?sst=");
  size_t amp = location.find("&sid=");
  if (reply.status != 302 || at == std::string::npos || amp == std::string::npos) return false;
  sst = location.substr(at + 5, amp - at - 5);
  sid = location.substr(amp + 5);
  return true;
}

TEST(HostileClientsTest, OneAddressCannotStarveOrLockOutAnother) {
  skybin_test::TempDir dir;
  std::string root = dir.path() + "/service";
  std::string installers = dir.path() + "/installers";
  ASSERT_EQ(mkdir(installers.c_str(), 0700), 0);
  {
    int big = open((installers + "/big.exe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate(big, static_cast<off_t>(kDownloadSize)), 0);
    close(big);
  }
  {
    Program add({"--root", root, "--add-user", "alice", "--quota", "100000000"}, {"SKYBIN_PASSWORD=right pw"});
    ASSERT_EQ(add.Wait(), 0);
  }
  // Each address may hold all 200, so the hostile ones really hold the service's connections.
  Program server(
      {"--root", root, "--listen", "127.0.0.1:0", "--installer-dir", installers, "--connections-per-address", "256"});
  std::string line = server.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  std::atomic<bool> stop{false};
  std::atomic<long> peakKb{0};
  std::thread hostile([&] {
    std::vector<Hostile> connections(kHostileConnections);
    for (int i = 0; i < kHostileConnections; ++i) {
      connections[i].kind = static_cast<Hostile::Kind>(i % 3);
      connections[i].fd = _ConnectHostile(port, connections[i].kind);
    }
    std::string buffer(100, '\0');
    auto until = Clock::now() + std::chrono::seconds(60);
    for (int tick = 0; !stop && tick < 1000 && Clock::now() < until; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (Hostile& connection : connections) {
        if (connection.fd < 0) {
          connection.fd = _ConnectHostile(port, connection.kind);  // cut off: it comes again
          connection.sent = 0;
          continue;
        }
        std::string opening = _OpeningOf(connection.kind);
        // Slow heads and dripping bodies send their opening a byte a tick after the first 200 bytes; slow
        // readers take 100 bytes a tick.
        size_t step = connection.sent == 0 ? std::min<size_t>(200, opening.size()) : 1;
        if (connection.sent < opening.size()) {
          ssize_t put = send(connection.fd, opening.data() + connection.sent,
                             std::min(step, opening.size() - connection.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (put > 0) connection.sent += static_cast<size_t>(put);
          if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
            close(connection.fd);
            connection.fd = -1;
            continue;
          }
        } else if (connection.kind == Hostile::Kind::kDrippingBody) {
          if (send(connection.fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            close(connection.fd);
            connection.fd = -1;
            continue;
          }
        }
        ssize_t got = recv(connection.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          close(connection.fd);
          connection.fd = -1;
        }
      }
      if (tick % 10 == 0) peakKb = std::max(peakKb.load(), server.ResidentKb());
    }
    for (Hostile& connection : connections)
      if (connection.fd >= 0) close(connection.fd);
  });
  std::thread guesser([&] {
    auto until = Clock::now() + std::chrono::seconds(60);
    for (int i = 0; !stop && i < 600 && Clock::now() < until; ++i) {
      ExchangeFrom(port, kHostile, FormRequest("/cgi-bin/client/login.cgi", "user=alice&pass=wrong"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the hostile connections are all in place

  // alice, from her own address: each step answered well within 10 s.
  auto timed = [&](const char* what, const std::vector<std::string>& pieces) {
    auto start = Clock::now();
    Reply reply = ParseReply(ExchangeFrom(port, kUserAddress, pieces));
    EXPECT_LT(Clock::now() - start, kAnswered) << what;
    return reply;
  };
  std::string sst, sid;
  EXPECT_TRUE(_Tokens(timed("login", FormRequest("/cgi-bin/client/login.cgi", "user=alice&pass=" + Encode("right pw"))),
                      sst, sid));
  Reply listing = timed("listing", FormRequest("/cgi-bin/client/explorer_user_data.cgi",
                                               "sst=" + sst + "&sid=" + sid + "&folder_current=/&single=1"));
  EXPECT_NE(listing.body.find("<SCRIPT>"), std::string::npos) << listing.raw.substr(0, 300);
  std::string content(kUserFileSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  Reply upload = timed("upload", sbServerTest::UploadRequest(sst, sid, "", "ten.bin", content));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.XStatus(), 0) << upload.raw.substr(0, 300);
  Reply download = timed("download", FormRequest("/cgi-bin/client/file_load.cgi",
                                                 "sst=" + sst + "&sid=" + sid + "&sFileCurrent=/ten.bin"));
  EXPECT_TRUE(download.body == content) << download.body.size() << " bytes";

  stop = true;
  hostile.join();
  guesser.join();
  std::printf("skybin-server resident under %d hostile connections: at most %ld kB\n", kHostileConnections,
              peakKb.load());
  RecordProperty("peak_resident_kb", std::to_string(peakKb.load()));
  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
