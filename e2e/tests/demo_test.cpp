// scripts/demo with its port taken by another program: it says so, names the port and starts nothing. The demo
// runs against this build tree (SKYBIN_DEMO_BUILD) in a private folder, and `scripts/demo stop` cleans up after
// it. Threading: the test thread runs the script; one thread of the test plays the other program (it answers
// every connection on its port with a small HTTP reply until the test ends it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

// A web server that is not ours, on a free loopback port.
class ForeignServer {
 public:
  ForeignServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { _serve(); });
  }
  ~ForeignServer() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) close(m_listener);
  }
  int Port() const { return m_nPort; }
  int Answered() const { return m_nAnswered.load(); }

 private:
  void _serve() {
    while (!m_bStop) {
      pollfd entry{m_listener, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\nhello\n";
      ssize_t sent = send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
      (void)sent;
      close(client);
      ++m_nAnswered;
    }
  }

  int m_listener = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nAnswered{0};
  std::thread m_thread;
};

class DemoTest : public skybin_test::TempRootTest {};

TEST_F(DemoTest, APortTakenByAnotherProgramIsNamedAndNothingStarts) {
  ForeignServer foreign;
  ASSERT_GT(foreign.Port(), 0);
  const std::string base = fs::path(root()).parent_path().string();
  const std::string demo = base + "/demo";
  const std::vector<std::string> environment = {
      "SKYBIN_DEMO_DIR=" + demo, "SKYBIN_DEMO_PORT=" + std::to_string(foreign.Port()),
      std::string("SKYBIN_DEMO_BUILD=") + SKYBIN_BINARY_DIR, "SKYBIN_DRIVES=" + base + "/demo-drives"};
  const std::string script = std::string(SKYBIN_SOURCE_DIR) + "/scripts/demo";

  Outcome started = RunProgram({script}, environment, seconds(240));
  EXPECT_EQ(started.status, 1) << started.out << started.err;
  EXPECT_TRUE(Contains(started.err, "demo: port " + std::to_string(foreign.Port()) +
                                        " is in use by another program; set SKYBIN_DEMO_PORT\n"))
      << started.err;
  EXPECT_FALSE(Contains(started.err, "Unable to query client information")) << started.err;
  // Nothing was started: no service, no skybind.
  EXPECT_FALSE(HostFileExists(demo + "/service.pid"));
  EXPECT_FALSE(HostFileExists(demo + "/skybind.pid"));
  EXPECT_FALSE(HostFileExists(demo + "/skybind.log"));
  EXPECT_FALSE(Contains(started.out, "Drive X: is at")) << started.out;

  // Whatever a faulty run left is stopped by the demo itself.
  Outcome stopped = RunProgram({script, "stop"}, environment, seconds(120));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace skybin_e2e
