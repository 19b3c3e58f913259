// Tests of the skybin-server program itself: adding an account, serving on an ephemeral port, and a graceful
// stop on SIGTERM. Each child is started and stopped by its pid, with bounded waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ServerFixture.h"
#include "skybin_test/TempRoot.h"

extern char** environ;

namespace {

using sbServerTest::Encode;
using sbServerTest::Exchange;
using sbServerTest::FormRequest;
using sbServerTest::ParseReply;
using sbServerTest::Reply;

// A child process of the program, with its standard output on a pipe. Killed by pid if a test leaves it running.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::string program = SKYBIN_SERVER_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentCopies = environment;
    std::vector<char*> envp;
    for (char** variable = environ; *variable; ++variable) envp.push_back(*variable);
    for (std::string& variable : environmentCopies) envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_nPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_nPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    m_nOutput = pipeFds[0];
  }

  ~Child() {
    if (m_nPid > 0) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    if (m_nOutput >= 0) close(m_nOutput);
  }

  bool Started() const { return m_nPid > 0; }

  // The first line of standard output, waiting at most 20 seconds.
  std::string ReadLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd ready = {m_nOutput, POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      char c;
      if (read(m_nOutput, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // Waits at most 20 seconds for the child to end; its exit status, or -1 when it did not end normally in time.
  int Wait() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      pid_t done = waitpid(m_nPid, &status, WNOHANG);
      if (done == m_nPid) {
        m_nPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  pid_t Pid() const { return m_nPid; }

 private:
  pid_t m_nPid = -1;
  int m_nOutput = -1;
};

TEST(ServerProgramTest, AddsAnAccountServesItAndStopsOnSigterm) {
  skybin_test::TempDir dir;
  std::string root = dir.path() + "/service";
  {
    Child add({"--root", root, "--add-user", "carol", "--quota", "5000"}, {"SKYBIN_PASSWORD=c&p=1"});
    ASSERT_TRUE(add.Started());
    EXPECT_EQ(add.Wait(), 0);
  }
  {
    Child again({"--root", root, "--add-user", "carol"}, {"SKYBIN_PASSWORD=x"});
    EXPECT_EQ(again.Wait(), 1);  // the account exists
  }
  struct stat info;
  ASSERT_EQ(stat((root + "/skybin.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Child server({"--root", root, "--listen", "127.0.0.1:0", "--client-version", "1.5", "--head-timeout", "5"}, {});
  ASSERT_TRUE(server.Started());
  std::string line = server.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  ASSERT_GT(port, 0);

  Reply login =
      ParseReply(Exchange(port, FormRequest("/cgi-bin/client/login.cgi", "user=carol&pass=" + Encode("c&p=1"))));
  EXPECT_EQ(login.status, 302);
  EXPECT_NE(login.Header("Location").find("?sst="), std::string::npos);
  Reply info2 = ParseReply(Exchange(port, FormRequest("/cgi-bin/client/client_info.cgi",
                                                      "username=carol&client_type=sbwin9x/1.0&client_version=1.0"
                                                      "&first_time=1")));
  EXPECT_EQ(info2.body.rfind("client_version=1.5\nforce_upgrade=0\n", 0), 0u) << info2.body;

  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(ServerProgramTest, RefusesABadCommandLine) {
  Child bad({"--root", "/nonexistent", "--listen", "nowhere"}, {});
  ASSERT_TRUE(bad.Started());
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
