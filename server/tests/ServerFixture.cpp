// The in-process service fixture and the client's request bytes.
// Threading: see ServerFixture.h.
#include "ServerFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "FormData.h"

// Runs the service inside the test process and talks to it over real loopback sockets with the
// client's bytes. A TestService opens the service, adds the account and puts an HTTP server in
// front of it; FormRequest and UploadRequest build pieces, Exchange sends them and collects the
// answer, and ParseReply splits that into a Reply. ServiceTest joins these steps: SetUp logs in
// and keeps the two tokens that Post and Upload send afterwards. ServerProgram instead runs a
// separate program and watches it through its pid and an output pipe.
extern char** environ;

namespace sbServerTest {

// Stops at the first failure with the reason in m_error, so after a failed Open or AddAccount
// there is no server and Port() gives 0. Check Ok() before using the rest. The root, password
// strength and clock set here replace those in extra; clientVersion is filled in only when empty.
TestService::TestService(const sbServer::ServiceOptions& extra) {
  m_root = m_dir.path() + "/service";
  sbServer::ServiceOptions options = extra;
  options.root = m_root;
  options.strength = sbServer::PasswordStrength::Minimum();
  if (options.clientVersion.empty()) options.clientVersion = "1.0";
  // The offset is atomic because the test thread moves it while service threads may read the
  // clock. After AdvanceClock(3600) the service reads a time one hour ahead of the system's.
  options.clock = [this] { return static_cast<int64_t>(time(nullptr)) + m_nClockOffset.load(); };
  m_pService = std::make_unique<sbServer::Service>(options);
  if (!m_pService->Open(m_error)) return;
  if (m_pService->AddAccount(kUser, kPassword, kQuota) != sbServer::AccountStore::AddResult::kAdded) {
    m_error = "cannot add the test account";
    return;
  }
  sbServer::HttpServerOptions httpOptions;
  httpOptions.threadCount = 4;
  httpOptions.idleSeconds = 10;
  httpOptions.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.push_back(line);
  };
  sbServer::Service* service = m_pService.get();
  m_pServer = std::make_unique<sbServer::HttpServer>(
      [service](const sbServer::HttpRequest& request) { return service->Handle(request); }, httpOptions);
  // Port 0 lets the system choose a free port, so fixtures running side by side do not collide. A
  // failure reaches Ok() through m_error.
  m_pServer->Start("127.0.0.1", 0, m_error);
}

// Stops the server before any member is destroyed. m_log and m_logMutex are declared after
// m_pServer and so go first, yet the server's log callback uses both.
TestService::~TestService() { Stop(); }

void TestService::Stop() {
  if (m_pServer) m_pServer->Stop();
}

std::string TestService::AccountDir() const {
  sbServer::Account account;
  m_pService->Accounts().FindAccount(kUser, account);
  return m_root + "/files/" + std::to_string(account.id);
}

// Returns a copy made under the lock, so a test can walk the lines while requests still add new
// ones.
std::vector<std::string> TestService::LogLines() {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_log;
}

std::string Reply::Header(const std::string& name) const {
  for (const auto& header : headers)
    if (sbServer::EqualsNoCase(header.first, name)) return header.second;
  return std::string();
}

// Tells a header sent with an empty value from one not sent at all; Header() gives "" for both.
bool Reply::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (sbServer::EqualsNoCase(header.first, name)) return true;
  return false;
}

int Reply::XStatus() const {
  std::string value = Header("X-Status");
  return value.empty() ? 0 : std::atoi(value.c_str());
}

// Without a blank line or a leading "HTTP/" the reply keeps ok false and status 0, with the bytes
// in raw. The body is whatever follows the blank line; it is not checked against a Content-length.
Reply ParseReply(const std::string& raw) {
  Reply reply;
  reply.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/", 0) != 0) return reply;
  std::string head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  size_t space = status.find(' ');
  if (space == std::string::npos) return reply;
  // For "HTTP/1.0 302 Found" the space is at 8, and atoi reads from 9 up to the next non-digit:
  // 302.
  reply.status = std::atoi(status.c_str() + space + 1);
  size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (start < head.size()) {
    size_t next = head.find("\r\n", start);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(start, next - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Drops the spaces after the colon. A line that ends at its colon finds no value and is
      // stored with "".
      size_t value = line.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    start = next + 2;
  }
  reply.ok = true;
  return reply;
}

namespace {

// A socket connected from source (a loopback address) with the pieces sent, or -1.
int _ConnectAndSend(int port, const std::vector<std::string>& pieces, const std::string& source = "127.0.0.1") {
  int fd = OpenConnection(port, source);
  if (fd < 0) return -1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char* data = pieces[i].data();
    size_t left = pieces[i].size();
    while (left > 0) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the service into an error return; otherwise SIGPIPE would end the whole test
      // program.
      ssize_t sent = send(fd, data, left, MSG_NOSIGNAL);
      if (sent <= 0) break;  // the service may refuse early; read its reply anyway
      data += sent;
      left -= static_cast<size_t>(sent);
    }
  }
  return fd;
}

}  // namespace

int OpenConnection(int port, const std::string& source, bool nonBlocking, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // Binding with port 0 fixes just the source address, which is how one test appears as several
  // clients. A non-blocking connect normally reports EINPROGRESS, which counts as success here.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
       !(nonBlocking && errno == EINPROGRESS))) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFrom(int port, const std::string& source, const std::string& text) {
  int fd = OpenConnection(port, source);
  if (fd >= 0 && !text.empty() &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int socket, int seconds) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {socket, POLLIN, 0};
    // Short waits let the loop look at the deadline again, so a silent peer holds it at most about
    // 200 ms too long.
    if (poll(&ready, 1, 200) <= 0) continue;
    ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

void SendAndClose(int port, const std::vector<std::string>& pieces) {
  int fd = _ConnectAndSend(port, pieces);
  if (fd >= 0) close(fd);
}

std::string Exchange(int port, const std::vector<std::string>& pieces) {
  return ExchangeFrom(port, "127.0.0.1", pieces);
}

// Returns "" both when no connection was made and when the service closed without a word. The 20
// seconds start after the last piece is sent.
std::string ExchangeFrom(int port, const std::string& source, const std::vector<std::string>& pieces) {
  int fd = _ConnectAndSend(port, pieces, source);
  if (fd < 0) return std::string();
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

// Works on unsigned char, since a negative value is not allowed in isalnum and would index outside
// kHex. '&' is 0x26 and becomes "%26"; a space becomes "%20", not '+'. kPassword turns into
// "pa%26ss%3Dw%25rd%20%2B1".
std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Content-length counts the body alone, though seven more bytes follow it: five in the first piece
// and two in the second. For a body of 10 bytes the header says 10 and 17 are sent after the blank
// line.
std::vector<std::string> FormRequest(const std::string& path, const std::string& body, const std::string& host) {
  std::string head = "POST " + path + " HTTP/1.0\r\nHost: " + host +
                     "\r\nContent-length: " + std::to_string(body.size()) +
                     "\r\nUser-Agent: sbwin9x/1.00\r\nAccept: *.*\r\n"
                     "Content-type: application/x-www-form-urlencoded\r\n\r\n";
  return {head + body + "\r\n" + " " + "\r\n", "\r\n"};
}

// Here Content-length covers preamble, content and trailer, so it must change with any of them.
// Folder and name go in unencoded; a quote in name would end the filename early. kBoundary has
// dashes of its own, and the delimiter lines put two more in front.
std::vector<std::string> UploadRequest(const std::string& sst, const std::string& sid, const std::string& folder,
                                       const std::string& name, const std::string& content, const std::string& host) {
  const std::string b = kBoundary;
  std::string preamble = "--" + b + "\r\nContent-Disposition: form-data; name=\"sst\"\r\n\r\n" + sst + "\r\n" + "--" +
                         b + "\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n" + sid + "\r\n" + "--" + b +
                         "\r\nContent-Disposition: form-data; name=\"sFolderCurrent\"\r\n\r\n" + folder + "\r\n" +
                         "--" + b + "\r\nContent-Disposition: form-data; name=\"file_to_upload_01\"; filename=\"" +
                         name + "\"\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  std::string trailer = "\r\n--" + b + "--";
  std::string head = "POST /cgi-bin/client/file_save.cgi HTTP/1.0\r\nHost:" + host +
                     "\r\nAccept: */*\r\nUser-Agent: sbwin9x/1.00\r\nConnection: Keep-Alive\r\n"
                     "Content-type: multipart/form-data, boundary=" +
                     b + "\r\nContent-length: " + std::to_string(preamble.size() + content.size() + trailer.size()) +
                     "\r\n\r\n";
  return {head + preamble, content, trailer};
}

void ServiceTest::SetUp() {
  sbServer::ServiceOptions options;
  Configure(options);
  m_pService = std::make_unique<TestService>(options);
  ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
  ASSERT_TRUE(Login(kUser, kPassword, m_sst, m_sid));
}

void ServiceTest::TearDown() { m_pService.reset(); }

// Clears both tokens first, so a failed login leaves no old session behind. In "/m?sst=ab&sid=cd"
// the marks are at 2 and 9: sst takes 9-2-5 = 2 characters from 7, and sid all from 14. This
// relies on sst coming first and sid last.
bool ServiceTest::Login(const std::string& user, const std::string& password, std::string& sst, std::string& sid) {
  Reply reply =
      ParseReply(Exchange(m_pService->Port(), FormRequest("/cgi-bin/client/login.cgi",
                                                          "user=" + Encode(user) + "&pass=" + Encode(password))));
  sst.clear();
  sid.clear();
  if (reply.status != 302 || !reply.body.empty()) return false;
  std::string location = reply.Header("Location");
  size_t at = location.find("?sst=");
  size_t amp = location.find("&sid=");
  if (at == std::string::npos || amp == std::string::npos) return false;
  sst = location.substr(at + 5, amp - at - 5);
  sid = location.substr(amp + 5);
  return true;
}

// Fields are sent as given, so the caller must Encode values that hold '&', '=' or '%'.
Reply ServiceTest::Post(const std::string& endpoint, const std::string& fields) {
  std::string body = "sst=" + m_sst + "&sid=" + m_sid + (fields.empty() ? "" : "&" + fields);
  return ParseReply(Exchange(m_pService->Port(), FormRequest("/cgi-bin/client/" + endpoint, body)));
}

Reply ServiceTest::Upload(const std::string& folder, const std::string& name, const std::string& content) {
  return ParseReply(Exchange(m_pService->Port(), UploadRequest(m_sst, m_sid, folder, name, content)));
}

std::string ServiceTest::HostFile(const std::string& relative) const {
  return m_pService->AccountDir() + "/" + relative;
}

ServerProgram::ServerProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  int pipeFds[2];
  // Both ends close when the child starts its program; what remains there is the copy on
  // descriptor 1, since dup2 does not carry the close-on-exec flag over.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = program;
  // argv and envp hold pointers into these strings, so the vectors must stay unchanged until
  // posix_spawn returns.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv = {path.data()};
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentCopies = environment;
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable) envp.push_back(*variable);
  for (std::string& variable : environmentCopies) envp.push_back(variable.data());
  envp.push_back(nullptr);
  if (posix_spawn(&m_nPid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_nPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child must hold the last write end. If this one stayed open, ReadLine would not see the
  // end of output when the child exits and would wait out its deadline.
  close(pipeFds[1]);
  m_nOutput = pipeFds[0];
}

ServerProgram::~ServerProgram() {
  // Wait sets the pid to -1 once the child is collected, so a number the system may have given to
  // another process is not killed. The check also matters because kill with -1 signals every
  // process it may reach.
  if (m_nPid > 0) {
    kill(m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  if (m_nOutput >= 0) close(m_nOutput);
}

std::string ServerProgram::ReadLine() {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {m_nOutput, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char c;
    // Reads one byte at a time so nothing after the line break is taken from the pipe. At the end
    // of output or the deadline the result is what came so far, perhaps "".
    if (read(m_nOutput, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

int ServerProgram::Wait() {
  // 400 polls 50 ms apart make the 20 seconds. On a timeout the pid is kept, so the destructor
  // still ends the child.
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
      m_nPid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

long ServerProgram::ResidentKb() const {
  std::ifstream status("/proc/" + std::to_string(m_nPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace sbServerTest
