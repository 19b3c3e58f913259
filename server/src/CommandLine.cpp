// Command-line parsing for skybin-server. Pure functions; any thread.
#include "CommandLine.h"

#include <cctype>

namespace sbServer {

namespace {

// Turns the argument list into a CommandLine in two stages. The loop in ParseCommandLine takes an
// option with its value, checks the text and stores it, noting in a few flags which kinds of
// option appeared. The checks after the loop then judge the combination and choose the mode. The
// small helpers here test a text before std::stoi and its relatives see it, so that those neither
// throw nor overflow on odd input. Nothing is kept between calls.
bool _IsNumber(const std::string& text, size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

// A text that can stand as the value of a key=value line: no '=' and no control characters.
bool _IsInfoValue(const std::string& text) {
  // The unsigned type matters: where char is signed, the bytes of UTF-8 text from 128 up would be
  // negative, fall below 32 and be refused as control characters.
  for (unsigned char c : text)
    if (c < 32 || c == 127 || c == '=') return false;
  return true;
}

// Checks length and characters, not the form of a name or address. The colon lets IPv6 addresses
// such as "::1" through.
bool _IsHostText(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  // std::isalnum is defined for values of unsigned char and EOF, so a negative char must not reach
  // it.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

// A limit of the server set by a number on the command line.
struct NumberOption {
  const char* name;
  // Borrowed: points into the CommandLine being filled or at a local of ParseCommandLine, so a
  // table of these must not outlive the call.
  int* value;
  // Both bounds are themselves accepted values.
  int least;
  int most;
};

}  // namespace

// Returns a string literal, which the caller must not free. The defaults in parentheses are plain
// text here, while the parser takes its defaults from freshly constructed options, so a changed
// default has to be changed in both places.
const char* CommandLineUsage() {
  return "usage: skybin-server --root DIR --listen ADDR:PORT [--installer-dir DIR] [--client-version X.Y]\n"
         "                     [--force-upgrade 0|1] [--client-text TEXT] [--server-name HOST]\n"
         "                     [--server-ip ADDRESS] [--tls-cert FILE --tls-key FILE] [LIMIT N]...\n"
         "       skybin-server --root DIR --add-user NAME [--quota BYTES]\n"
         "       skybin-server --help | --version\n"
         "The password of a new account comes from SKYBIN_PASSWORD, or is asked for on the terminal.\n"
         "With --tls-cert (PEM certificate chain) and --tls-key (PEM private key) the service speaks HTTPS,\n"
         "TLS 1.2 and 1.3 only; without them plain HTTP.\n"
         "Limits (default):\n"
         "  --threads N                  threads serving the connections (8)\n"
         "  --queue N                    connections waiting to be accepted (128)\n"
         "  --connections N              open connections in all; more are closed at once (1000)\n"
         "  --connections-per-address N  open connections of one client address; more get 503; 0: none (64)\n"
         "  --idle-timeout SECONDS       longest silence of a client within a request or its reply (60)\n"
         "  --head-timeout SECONDS       longest time to receive a whole request head (10)\n"
         "  --request-timeout SECONDS    longest time from a whole head to the end of its reply (3600)\n"
         "  --head-limit BYTES           request line and headers together (16384)\n"
         "  --body-min-rate BYTES        bytes per second a request body or a reply must move; 0: none (1024)\n"
         "  --body-rate-window SECONDS   the span that rate is averaged over (10)\n"
         "  --login-free-failures N      failed logins of an address (or of one account from it) before its\n"
         "                               further attempts are delayed (3)\n"
         "  --login-account-free-failures N  failed logins of one account from all addresses before addresses\n"
         "                               that failed too are delayed; others never are (100)\n"
         "  --login-delay SECONDS        the first delay; each further failure doubles it (1)\n"
         "  --login-delay-cap SECONDS    the longest delay (30)\n"
         "  --login-forget SECONDS       quiet time after which failures are forgotten (900)\n";
}

// When this returns false, line may already hold the values of the options before the faulty one,
// so callers should use it on true alone.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error) {
  line = CommandLine();
  // The table writes through int pointers but this limit is a size_t, so it is parsed into a local
  // and copied back after the loop.
  int headLimit = static_cast<int>(line.limits.headLimit);
  // The upper bounds all fit an int; the largest is 1 << 30, or 1073741824. The std::stoi that
  // stores a value therefore cannot overflow once the range check has passed. A new row must keep
  // to that.
  const NumberOption numbers[] = {
      {"--threads", &line.limits.threadCount, 1, 1024},
      {"--queue", &line.limits.queueLimit, 1, 65535},
      {"--connections", &line.limits.connectionLimit, 1, 1000000},
      {"--connections-per-address", &line.limits.connectionsPerAddress, 0, 1000000},
      {"--idle-timeout", &line.limits.idleSeconds, 1, 86400},
      {"--head-timeout", &line.limits.headSeconds, 1, 86400},
      {"--request-timeout", &line.limits.requestSeconds, 1, 7 * 86400},
      {"--head-limit", &headLimit, 1024, 1 << 20},
      {"--body-min-rate", &line.limits.minRate, 0, 1 << 30},
      {"--body-rate-window", &line.limits.rateWindowSeconds, 1, 86400},
      {"--login-free-failures", &line.logins.freeFailures, 0, 1000000},
      {"--login-account-free-failures", &line.logins.accountFreeFailures, 0, 1000000},
      {"--login-delay", &line.logins.delaySeconds, 0, 86400},
      {"--login-delay-cap", &line.logins.delayCapSeconds, 0, 86400},
      {"--login-forget", &line.logins.forgetSeconds, 1, 365 * 86400},
  };
  // These record that an option was given, which the stored values cannot tell: --quota 1000000000
  // leaves the same number as no --quota.
  bool listen = false, addUser = false, quota = false, serveOption = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Ends the parse at once: later arguments are not looked at and --root is not required, but an
    // error in an earlier argument has already been returned.
    if (option == "--help" || option == "-h") {
      line.mode = CommandLine::Mode::kHelp;
      return true;
    }
    if (option == "--version") {
      line.mode = CommandLine::Mode::kVersion;
      return true;
    }
    if (i + 1 >= arguments.size()) {
      // rfind with position 0 is a prefix test. A final "--root" gives "--root needs a value", a
      // final "foo" gives "unexpected argument foo".
      error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected argument " + option;
      return false;
    }
    // The next argument is the value whatever it looks like, so "--root --help" names a folder
    // called "--help".
    const std::string& value = arguments[++i];
    const NumberOption* number = nullptr;
    for (const NumberOption& candidate : numbers)
      if (option == candidate.name) number = &candidate;
    if (number) {
      // The digit test comes first so that std::stoll sees at most 10 digits, which fit a long
      // long. "-1" fails on its sign, and "--threads 2000" passes the digit test but exceeds 1024.
      if (!_IsNumber(value, 10) || std::stoll(value) < number->least || std::stoll(value) > number->most) {
        error =
            option + " needs a number from " + std::to_string(number->least) + " to " + std::to_string(number->most);
        return false;
      }
      *number->value = std::stoi(value);
      serveOption = true;
      continue;
    }
    if (option == "--root") {
      line.root = value;
    } else if (option == "--listen") {
      // The last colon separates the port, so "::1:8080" gives address "::1" and port 8080.
      // ":8080" is refused for its empty address, and "host:99999" passes the five-digit test but
      // not the limit.
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || !_IsNumber(value.substr(colon + 1), 5) ||
          std::stoi(value.substr(colon + 1)) > 65535) {
        error = "--listen needs ADDR:PORT with a port from 0 to 65535";
        return false;
      }
      line.listenAddress = value.substr(0, colon);
      line.listenPort = std::stoi(value.substr(colon + 1));
      listen = true;
    } else if (option == "--add-user") {
      line.userName = value;
      addUser = true;
    } else if (option == "--quota") {
      // 18 digits stay below 2^64, so std::stoull cannot overflow.
      if (!_IsNumber(value, 18)) {
        error = "--quota needs a number of bytes";
        return false;
      }
      line.quota = std::stoull(value);
      quota = true;
    } else if (option == "--tls-cert" || option == "--tls-key") {
      (option == "--tls-cert" ? line.tlsCertificateFile : line.tlsKeyFile) = value;
      serveOption = true;
    } else if (option == "--installer-dir") {
      line.installerDir = value;
      serveOption = true;
    } else if (option == "--client-version") {
      // Splitting at the first dot refuses "1.2.3", because the rest, "2.3", is not a number.
      size_t dot = value.find('.');
      if (dot == std::string::npos || !_IsNumber(value.substr(0, dot), 4) || !_IsNumber(value.substr(dot + 1), 4)) {
        error = "--client-version needs X.Y";
        return false;
      }
      line.clientVersion = value;
      serveOption = true;
    } else if (option == "--force-upgrade") {
      if (value != "0" && value != "1") {
        error = "--force-upgrade needs 0 or 1";
        return false;
      }
      line.forceUpgrade = value == "1";
      serveOption = true;
    } else if (option == "--client-text") {
      if (!_IsInfoValue(value)) {
        error = "--client-text may not hold '=' or control characters";
        return false;
      }
      line.clientText = value;
      serveOption = true;
    } else if (option == "--server-name" || option == "--server-ip") {
      if (!_IsHostText(value)) {
        error = option + " needs a host name or address";
        return false;
      }
      (option == "--server-name" ? line.serverName : line.serverIp) = value;
      serveOption = true;
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  line.limits.headLimit = static_cast<size_t>(headLimit);
  // The two differ when just one of the files was named.
  if (line.tlsCertificateFile.empty() != line.tlsKeyFile.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (line.root.empty()) {
    error = "--root is required";
    return false;
  }
  // Equal flags mean that both were given or neither.
  if (listen == addUser) {
    error = "give either --listen or --add-user";
    return false;
  }
  if (listen && quota) {
    error = "--quota goes with --add-user";
    return false;
  }
  if (addUser && serveOption) {
    error = "serving options do not go with --add-user";
    return false;
  }
  line.mode = listen ? CommandLine::Mode::kServe : CommandLine::Mode::kAddUser;
  return true;
}

}  // namespace sbServer
