// Command-line parsing for skybin-server. Pure functions; any thread.
#include "CommandLine.h"

#include <cctype>

namespace sbServer {

namespace {

bool _IsNumber(const std::string& text, size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

// A text that can stand as the value of a key=value line: no '=' and no control characters.
bool _IsInfoValue(const std::string& text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127 || c == '=') return false;
  return true;
}

bool _IsHostText(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

}  // namespace

const char* CommandLineUsage() {
  return "usage: skybin-server --root DIR --listen ADDR:PORT [--installer-dir DIR] [--client-version X.Y]\n"
         "                     [--force-upgrade 0|1] [--client-text TEXT] [--server-name HOST]\n"
         "                     [--server-ip ADDRESS]\n"
         "       skybin-server --root DIR --add-user NAME [--quota BYTES]\n"
         "The password of a new account comes from SKYBIN_PASSWORD, or is asked for on the terminal.\n";
}

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error) {
  line = CommandLine();
  bool listen = false, addUser = false, quota = false, serveOption = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      line.mode = CommandLine::Mode::kHelp;
      return true;
    }
    if (i + 1 >= arguments.size()) {
      error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected argument " + option;
      return false;
    }
    const std::string& value = arguments[++i];
    if (option == "--root") {
      line.root = value;
    } else if (option == "--listen") {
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
      if (!_IsNumber(value, 18)) {
        error = "--quota needs a number of bytes";
        return false;
      }
      line.quota = std::stoull(value);
      quota = true;
    } else if (option == "--installer-dir") {
      line.installerDir = value;
      serveOption = true;
    } else if (option == "--client-version") {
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
  if (line.root.empty()) {
    error = "--root is required";
    return false;
  }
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
