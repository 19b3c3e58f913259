// skybin_service_load: the load half of scripts/bench --service. Sends the client's own request bytes to a running
// reference service on loopback from several threads for a bounded time and prints requests a second, or holds
// hostile connections (heads a byte at a time, dripping bodies, barely read downloads) for a bounded time.
// Threading: one thread per client; each keeps its own counts, summed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: skybin_service_load PORT USER listing|upload CLIENTS SECONDS   (the password in SKYBIN_PASSWORD)\n"
    "       skybin_service_load PORT - hostile CONNECTIONS SECONDS\n"
    "  listing, upload: CLIENTS threads post listings of the top folder, or uploads of 2 KB files, for SECONDS;\n"
    "                   prints 'REQUESTS FAILURES PER_SECOND'\n"
    "  hostile:         CONNECTIONS from 127.0.0.2 hold the service for SECONDS (a third each: slow heads,\n"
    "                   dripping bodies of huge lengths, readers of /download/big.exe that barely read)\n";

constexpr int kWaitMs = 20000;  // longest wait for the service's next bytes in one exchange

int _Connect(int port, const char* source, bool nonBlocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends request whole and reads until the service closes; the reply, empty on failure.
std::string _Exchange(int port, const std::string& request) {
  int fd = _Connect(port, "127.0.0.1", false);
  if (fd < 0) return std::string();
  std::string reply;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t put = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<size_t>(put);
  }
  struct pollfd ready = {fd, POLLIN, 0};
  char buffer[65536];
  ssize_t got;
  while (poll(&ready, 1, kWaitMs) == 1 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, static_cast<size_t>(got));
  close(fd);
  return reply;
}

std::string _Form(const std::string& endpoint, const std::string& body) {
  return "POST /cgi-bin/client/" + endpoint +
         " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-length: " + std::to_string(body.size()) +
         "\r\nUser-Agent: sbwin9x/1.00\r\nAccept: *.*\r\nContent-type: application/x-www-form-urlencoded\r\n\r\n" +
         body + "\r\n \r\n\r\n";
}

std::string _Upload(const std::string& sst, const std::string& sid, const std::string& name,
                    const std::string& content) {
  const std::string b = "-----AaB03x2112ad-----";
  std::string preamble = "--" + b + "\r\nContent-Disposition: form-data; name=\"sst\"\r\n\r\n" + sst + "\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n" + sid + "\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"sFolderCurrent\"\r\n\r\n\r\n--" + b +
                         "\r\nContent-Disposition: form-data; name=\"file_to_upload_01\"; filename=\"" + name +
                         "\"\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  std::string trailer = "\r\n--" + b + "--";
  return "POST /cgi-bin/client/file_save.cgi HTTP/1.0\r\nHost:127.0.0.1\r\nAccept: */*\r\nUser-Agent: "
         "sbwin9x/1.00\r\nConnection: Keep-Alive\r\nContent-type: multipart/form-data, boundary=" +
         b + "\r\nContent-length: " + std::to_string(preamble.size() + content.size() + trailer.size()) + "\r\n\r\n" +
         preamble + content + trailer;
}

bool _Ok(const std::string& reply) {
  return reply.rfind("HTTP/1.0 200 ", 0) == 0 && reply.find("\r\nX-Status:") == std::string::npos;
}

// Percent-encodes every byte but letters and digits, as the client encodes form values.
std::string _Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int _Load(int port, const std::string& user, const std::string& password, const std::string& kind, int clients,
          int seconds) {
  std::string reply = _Exchange(port, _Form("login.cgi", "user=" + _Encode(user) + "&pass=" + _Encode(password)));
  size_t at = reply.find("?sst="), amp = reply.find("&sid=", at == std::string::npos ? 0 : at);
  size_t end = reply.find("\r\n", amp == std::string::npos ? 0 : amp);
  if (at == std::string::npos || amp == std::string::npos || end == std::string::npos) {
    std::fprintf(stderr, "skybin_service_load: the login was refused\n");
    return 1;
  }
  const std::string sst = reply.substr(at + 5, amp - at - 5), sid = reply.substr(amp + 5, end - amp - 5);
  const std::string content(2048, 'u');
  std::vector<long> done(static_cast<size_t>(clients), 0), failed(static_cast<size_t>(clients), 0);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (long i = 0; Clock::now() < until && i < 100000000; ++i) {
        std::string request =
            kind == "listing"
                ? _Form("explorer_user_data.cgi", "sst=" + sst + "&sid=" + sid + "&folder_current=/&single=1")
                : _Upload(sst, sid, "load-" + std::to_string(c) + "-" + std::to_string(i % 50), content);
        ++(_Ok(_Exchange(port, request)) ? done : failed)[static_cast<size_t>(c)];
      }
    });
  }
  auto start = Clock::now();
  for (std::thread& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0, failures = 0;
  for (int c = 0; c < clients; ++c) {
    total += done[static_cast<size_t>(c)];
    failures += failed[static_cast<size_t>(c)];
  }
  std::printf("%ld %ld %.0f\n", total, failures, total / elapsed);
  return 0;
}

int _Hostile(int port, int count, int seconds) {
  const std::string openings[] = {
      "GET /download/big.exe HTTP/1.0\r\nX-Padding: " + std::string(8000, 'a'),
      "POST /cgi-bin/client/file_save.cgi HTTP/1.0\r\nContent-type: multipart/form-data, boundary=b\r\n"
      "Content-length: 100000000000000\r\n\r\n--b\r\n" +
          std::string(16000, 'd'),
      "GET /download/big.exe HTTP/1.0\r\n\r\n"};
  struct Held {
    int fd = -1;
    int kind = 0;
    size_t sent = 0;
  };
  std::vector<Held> held(static_cast<size_t>(count));
  char buffer[100];
  auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int tick = 0; Clock::now() < until && tick < 100000; ++tick) {
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (h.fd < 0) {
        h.kind = static_cast<int>(i % 3);
        h.fd = _Connect(port, "127.0.0.2", true);
        h.sent = 0;
        if (h.fd >= 0 && h.kind == 2) {
          int small = 1024;
          setsockopt(h.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        continue;
      }
      const std::string& opening = openings[h.kind];
      size_t step = h.sent == 0 ? std::min<size_t>(200, opening.size()) : 1;
      if (h.sent < opening.size()) {
        ssize_t put =
            send(h.fd, opening.data() + h.sent, std::min(step, opening.size() - h.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) h.sent += static_cast<size_t>(put);
      } else if (h.kind == 1) {
        send(h.fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ssize_t got = recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
        close(h.fd);
        h.fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (Held& h : held)
    if (h.fd >= 0) close(h.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string kind = argv[3];
  int count = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
  if (port <= 0 || count <= 0 || seconds <= 0 || seconds > 3600) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (kind == "hostile") return _Hostile(port, count, seconds);
  const char* password = std::getenv("SKYBIN_PASSWORD");
  if ((kind == "listing" || kind == "upload") && password) return _Load(port, argv[2], password, kind, count, seconds);
  std::fputs(kUsage, stderr);
  return 2;
}
