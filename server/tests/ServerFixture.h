// Test fixtures for the reference service: a service running in-process on 127.0.0.1 and an ephemeral port with
// a fresh root and one account, and the client's exact request bytes. Threading: one test thread drives a
// fixture; the service answers on its own threads.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpServer.h"
#include "Service.h"
#include "skybin_test/TempRoot.h"

namespace sbServerTest {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pa&ss=w%rd +1";  // a password the form must carry encoded
constexpr uint64_t kQuota = 200 * 1000;             // bytes
constexpr const char* kBoundary = "-----AaB03x2112ad-----";

// A running service. The constructor starts it and adds the account kUser/kPassword with kQuota; failures are
// reported by Ok() and Error(). The destructor stops it and removes the root.
class TestService {
 public:
  explicit TestService(const sbServer::ServiceOptions& extra = sbServer::ServiceOptions());
  ~TestService();
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  int Port() const { return m_pServer ? m_pServer->Port() : 0; }
  const std::string& Root() const { return m_root; }
  // Host folder of the first account's files.
  std::string AccountDir() const;
  sbServer::Service& Service() { return *m_pService; }
  // Moves the service's clock (session expiry) forward.
  void AdvanceClock(int64_t seconds) { m_nClockOffset += seconds; }
  // The request log lines so far.
  std::vector<std::string> LogLines();
  void Stop();

 private:
  skybin_test::TempDir m_dir;
  std::string m_root;
  std::string m_error;
  std::atomic<int64_t> m_nClockOffset{0};
  std::unique_ptr<sbServer::Service> m_pService;
  std::unique_ptr<sbServer::HttpServer> m_pServer;
  std::mutex m_logMutex;  // guards m_log
  std::vector<std::string> m_log;
};

// The skybin-server program (program: its path) as a child process, with its standard output on a pipe and its
// standard input and error on /dev/null; killed by pid if a test leaves it running.
class ServerProgram {
 public:
  ServerProgram(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;
  bool Started() const { return m_nPid > 0; }
  pid_t Pid() const { return m_nPid; }
  // The first line of standard output, waiting at most 20 seconds.
  std::string ReadLine();
  // Waits at most 20 seconds for the end; the exit status, or -1 when it did not end normally in time.
  int Wait();
  // Resident memory in kilobytes, from /proc; -1 when not known.
  long ResidentKb() const;

 private:
  pid_t m_nPid = -1;
  int m_nOutput = -1;
};

// A reply as the service sent it.
struct Reply {
  bool ok = false;  // a status line was read
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  // The first header of that name (without regard to case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The X-Status number of a refusal, or 0.
  int XStatus() const;
};
Reply ParseReply(const std::string& raw);

// Connects to 127.0.0.1:port, sends the pieces in order (a short pause between them, as separate sends of the
// client arrive), then reads until the service closes or 20 seconds pass. The socket is never half-closed.
std::string Exchange(int port, const std::vector<std::string>& pieces);

// As Exchange, from the loopback address source (e.g. "127.0.0.3").
std::string ExchangeFrom(int port, const std::string& source, const std::vector<std::string>& pieces);

// Connects, sends the pieces and closes at once without reading: a client that breaks off mid-request.
void SendAndClose(int port, const std::vector<std::string>& pieces);

// A socket bound to the loopback address source and connected to 127.0.0.1:port, or -1; the caller closes it.
// nonBlocking: the socket does not block, and its connect may still be under way; receiveBuffer: its receive
// buffer in bytes (0: the system's).
int OpenConnection(int port, const std::string& source, bool nonBlocking = false, int receiveBuffer = 0);

// A socket connected to 127.0.0.1:port from the loopback address source (e.g. "127.0.0.7", so that one test can
// stand for many clients), with the text sent; -1 on failure. The caller closes it.
int ConnectFrom(int port, const std::string& source, const std::string& text = std::string());

// Reads from a socket until the peer closes or seconds pass; what was read.
std::string ReadAll(int socket, int seconds);

// Percent-encodes every byte except unreserved characters and '/', as the client encodes form values.
std::string Encode(const std::string& text);

// The pieces the client sends for a form post: head and body with its line break and the request path's
// trailer, then the final line break.
std::vector<std::string> FormRequest(const std::string& path, const std::string& body,
                                     const std::string& host = "127.0.0.1");
// The pieces the client sends for an upload: head with the preamble, the file's bytes, the trailer.
std::vector<std::string> UploadRequest(const std::string& sst, const std::string& sid, const std::string& folder,
                                       const std::string& name, const std::string& content,
                                       const std::string& host = "127.0.0.1");

// A gtest fixture with a running TestService and a logged-in session of the account.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Options for the service; override to change them before it starts.
  virtual void Configure(sbServer::ServiceOptions& options) {}

  // Logs in; true with tokens when the reply was the 302 the client accepts.
  bool Login(const std::string& user, const std::string& password, std::string& sst, std::string& sid);
  // Posts a form with the session's tokens in front of fields ("sst=..&sid=.." + "&" + fields).
  Reply Post(const std::string& endpoint, const std::string& fields);
  Reply Upload(const std::string& folder, const std::string& name, const std::string& content);
  std::string HostFile(const std::string& relative) const;

  std::unique_ptr<TestService> m_pService;
  std::string m_sst;
  std::string m_sid;
};

}  // namespace sbServerTest
