// The command line of skybin-server: serve a root on an address, or add an account to it.
// Pure parsing; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer.h"
#include "LoginThrottle.h"

namespace sbServer {

struct CommandLine {
  static constexpr uint64_t kDefaultQuota = 1000ull * 1000 * 1000;  // bytes of a new account without --quota

  enum class Mode { kServe, kAddUser, kHelp, kVersion };
  Mode mode = Mode::kHelp;
  std::string root;
  std::string listenAddress;  // kServe
  int listenPort = 0;
  std::string installerDir;
  std::string clientVersion;  // "X.Y"; empty: the version this service was built with
  int forceUpgrade = 0;
  std::string clientText;
  std::string serverName;
  std::string serverIp;
  std::string tlsCertificateFile;  // kServe: PEM files; both or neither
  std::string tlsKeyFile;
  std::string userName;  // kAddUser
  uint64_t quota = kDefaultQuota;
  HttpServerOptions limits;     // kServe: threads, queue, connections, deadlines, rates, head size (no log, no TLS)
  LoginThrottleOptions logins;  // kServe: delays after failed logins
};

// Parses the arguments after the program name:
//   --root DIR --listen ADDR:PORT [--installer-dir DIR] [--client-version X.Y] [--force-upgrade 0|1]
//                                 [--client-text TEXT] [--server-name HOST] [--server-ip ADDRESS]
//                                 [--tls-cert FILE --tls-key FILE]
//                                 [LIMIT N]...  (LIMIT one of the options CommandLineUsage lists under limits)
//   --root DIR --add-user NAME [--quota BYTES]
//   --help | --version
// Returns false with a message in error for anything else.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error);

// The usage text.
const char* CommandLineUsage();

}  // namespace sbServer
