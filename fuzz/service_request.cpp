// Fuzz target: the reference service as a client reaches it: the input is sent as one request to the real service
// running in-process on 127.0.0.1 (the HTTP layer, urlencoded forms, multipart uploads as they stream in, the
// endpoints). So that the fuzzer reaches the endpoints behind a session, "@SST@" and "@SID@" in the input become
// the tokens of a session opened at start (and again whenever an input ended it), and "@LEN@" the count of bytes
// after the head's blank line.
// Threading: the entry point runs on libFuzzer's thread; the service answers on its own connection threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "FormData.h"
#include "FuzzSupport.h"
#include "HttpServer.h"
#include "Service.h"

namespace {

// Longest wait for the service's next bytes or for room to send: it answers every request well within it.
constexpr int kWaitMs = 20000;
constexpr uint64_t kQuota = 200 * 1000;  // bytes, as the tests' account

void _ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Sends request whole, half-closes and returns everything the service sent until it closed.
std::string _Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    struct pollfd entry = {fd, POLLOUT, 0};
    for (size_t sent = 0; sent < request.size();) {
      if (poll(&entry, 1, kWaitMs) != 1) break;
      ssize_t put = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    shutdown(fd, SHUT_WR);
    entry.events = POLLIN;
    char buffer[4096];
    ssize_t got;
    while (poll(&entry, 1, kWaitMs) == 1 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return reply;
}

// The service with one account and an open session of it.
struct RunningService {
  RunningService() {
    root = skybin_fuzz::PlatformRoot() + "/service";
    sbServer::ServiceOptions options;
    options.root = root;
    options.strength = sbServer::PasswordStrength::Minimum();
    options.clientVersion = "1.0";
    // Inputs log in with wrong passwords freely: the service must not start refusing the harness's own login.
    options.login.freeFailures = 1 << 30;
    options.login.accountFreeFailures = 1 << 30;
    service = std::make_unique<sbServer::Service>(options);
    std::string error;
    if (!service->Open(error) ||
        service->AddAccount("alice", "secret", kQuota) != sbServer::AccountStore::AddResult::kAdded) {
      throw std::runtime_error("the service cannot start: " + error);
    }
    sbServer::HttpServerOptions httpOptions;
    httpOptions.threadCount = 2;
    httpOptions.idleSeconds = 10;
    sbServer::Service* handler = service.get();
    server = std::make_unique<sbServer::HttpServer>(
        [handler](const sbServer::HttpRequest& request) { return handler->Handle(request); }, httpOptions);
    if (!server->Start("127.0.0.1", 0, error)) throw std::runtime_error("the service cannot listen: " + error);
    LogIn();
  }

  // Opens a session of the account (an input may have closed the last one); its tokens replace the last ones.
  // Throws when the login fails (only the first one may: later inputs keep the tokens they had).
  void LogIn() {
    std::string form = "user=alice&pass=secret";
    // Thousands of connections a second from one address use up the loopback's port pairs for a while (closed
    // connections wait out their time): a login that could not connect is tried again a little later.
    std::string reply;
    for (int tries = 0; tries < 200 && reply.empty(); ++tries) {
      if (tries) usleep(50000);
      reply = _Exchange(server->Port(), "POST /cgi-bin/client/login.cgi HTTP/1.0\r\nContent-length: " +
                                            std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    size_t location = reply.find("Location:");
    size_t query = location == std::string::npos ? location : reply.find('?', location);
    size_t lineEnd = query == std::string::npos ? query : reply.find("\r\n", query);
    if (lineEnd == std::string::npos) throw std::runtime_error("the login failed: " + reply.substr(0, 200));
    std::map<std::string, std::string> fields;
    sbServer::ParseForm(reply.substr(query + 1, lineEnd - query - 1), fields);
    sst = fields["sst"];
    sid = fields["sid"];
  }

  std::string root;
  std::unique_ptr<sbServer::Service> service;
  std::unique_ptr<sbServer::HttpServer> server;
  std::string sst;
  std::string sid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RunningService running;
  std::string request = skybin_fuzz::Text(data, size);
  _ReplaceAll(request, "@SST@", running.sst);
  _ReplaceAll(request, "@SID@", running.sid);
  size_t headEnd = request.find("\r\n\r\n");
  size_t length = request.find("@LEN@");
  if (headEnd != std::string::npos && length < headEnd) {
    request.replace(length, 5, std::to_string(request.size() - headEnd - 4));
  }
  std::string reply = _Exchange(running.server->Port(), request);
  // The service answers every request it reads a head of with a whole status line (HTTP/1.0 for the service's
  // own replies, HTTP/1.1 for the library's refusals of heads it cannot read).
  if (!reply.empty() && reply.rfind("HTTP/1.0 ", 0) != 0 && reply.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  if (reply.find("X-Status: 1001\r\n") != std::string::npos) {
    try {
      running.LogIn();
    } catch (const std::exception& refused) {
      std::fprintf(stderr, "%s\n", refused.what());
      __builtin_trap();  // the service refused its own account: a fault worth the input
    }
  }
  return 0;
}
