// skybin-server: serves a Skybin service root, or adds an account to it.
// Threading: the main thread waits for SIGTERM/SIGINT (blocked in every thread) and stops the server.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HttpServer.h"
#include "Service.h"

namespace {

// Reads one line from the terminal with echo off; false when there is no terminal.
bool _AskHidden(const char* prompt, std::string& answer) {
  // /dev/tty is the controlling terminal of the process, so the question and the answer work even
  // when stdin or stdout is redirected. Without one the open fails, and _AddUser then names
  // SKYBIN_PASSWORD as the other way.
  FILE* tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  struct termios saved;
  // The old settings are put back only if they could be read here; otherwise the line is read with
  // the terminal as it is.
  bool restore = tcgetattr(fileno(tty), &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    // Only echo is turned off. The terminal keeps its line editing, so fgets still gets a finished
    // line, and TCSAFLUSH drops what was typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  fputs(prompt, tty);
  fflush(tty);
  // fgets stores at most 4199 bytes and a null here, which leaves room for the 4096 characters
  // that _AddUser names as the longest password, plus the line end.
  char buffer[4200];
  bool ok = fgets(buffer, sizeof buffer, tty) != nullptr;
  // Echo comes back before the result of the read is looked at, so the end of input also leaves
  // the terminal as it was found.
  if (restore) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  // The Enter key was not echoed, so the cursor is still behind the prompt.
  fputs("\n", tty);
  fclose(tty);
  if (!ok) return false;
  answer = buffer;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  std::memset(buffer, 0, sizeof buffer);
  return true;
}

// The whole text of a file of at most a megabyte (a PEM certificate chain or key); false with a message.
bool _ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  text.clear();
  // The size is tested after each read, so the loop ends once the text has reached 1048576 bytes,
  // which is 128 full buffers, and a larger file is not read to its end.
  char buffer[8192];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20)) text.append(buffer, got);
  // The error flag belongs to the stream, so it is fetched before fclose ends the stream.
  bool failed = ferror(file) != 0;
  fclose(file);
  // An empty file counts as a failure, so _Serve never goes on with an empty certificate or key.
  // The largest file accepted has 1048575 bytes.
  if (failed || text.empty() || text.size() >= (1u << 20)) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// Returns the exit status of the program: 0 only when the account was added, 1 for each refusal or
// failure.
int _AddUser(const sbServer::CommandLine& line) {
  std::string password;
  // A variable that is set but empty counts as not set, and the terminal is asked instead.
  if (const char* fromEnvironment = getenv("SKYBIN_PASSWORD"); fromEnvironment && *fromEnvironment) {
    password = fromEnvironment;
  } else {
    // The typing is unseen, so it is asked for twice. An empty line is still an answer here;
    // judging it is left to AddAccount.
    std::string again;
    if (!_AskHidden(("Password for " + line.userName + ": ").c_str(), password) ||
        !_AskHidden("Repeat the password: ", again)) {
      fprintf(stderr, "skybin-server: no password: set SKYBIN_PASSWORD or run on a terminal\n");
      return 1;
    }
    if (password != again) {
      fprintf(stderr, "skybin-server: the passwords differ\n");
      return 1;
    }
  }
  // Only the root is set, because this mode answers no requests; the other options keep their
  // defaults.
  sbServer::ServiceOptions options;
  options.root = line.root;
  sbServer::Service service(options);
  std::string error;
  // Open comes before AddAccount, which needs the account database and the file folders that it
  // opens or creates.
  if (!service.Open(error)) {
    fprintf(stderr, "skybin-server: %s\n", error.c_str());
    return 1;
  }
  switch (service.AddAccount(line.userName, password, line.quota)) {
    case sbServer::AccountStore::AddResult::kAdded:
      printf("added account %s (quota %llu bytes)\n", line.userName.c_str(),
             static_cast<unsigned long long>(line.quota));
      return 0;
    case sbServer::AccountStore::AddResult::kExists:
      fprintf(stderr, "skybin-server: the account %s exists\n", line.userName.c_str());
      return 1;
    case sbServer::AccountStore::AddResult::kBadName:
      fprintf(stderr, "skybin-server: an account name is 1 to 64 characters, no control characters\n");
      return 1;
    case sbServer::AccountStore::AddResult::kBadPassword:
      fprintf(stderr, "skybin-server: a password is 1 to 4096 characters\n");
      return 1;
    // Takes the results not named above, so the function returns a status on each path.
    default:
      fprintf(stderr, "skybin-server: cannot store the account\n");
      return 1;
  }
}

// Runs until a stop signal and returns 0, or returns 1 if the service, the TLS files or the
// listening socket cannot be set up.
int _Serve(const sbServer::CommandLine& line) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts, so all inherit it
  // Writing to a connection that the client has closed then fails with an error instead of ending
  // the whole process.
  signal(SIGPIPE, SIG_IGN);

  sbServer::ServiceOptions options;
  options.root = line.root;
  options.installerDir = line.installerDir;
  // This is settled before the text two lines below, which is built from it: version "1.10"
  // without a text of its own gives "Skybin client 1.10".
  options.clientVersion = line.clientVersion.empty() ? SKYBIN_CLIENT_VERSION : line.clientVersion;
  options.forceUpgrade = line.forceUpgrade;
  options.clientText = line.clientText.empty() ? "Skybin client " + options.clientVersion : line.clientText;
  options.serverName = line.serverName;
  options.serverIp = line.serverIp;
  options.login = line.logins;
  sbServer::Service service(options);
  std::string error;
  if (!service.Open(error)) {
    fprintf(stderr, "skybin-server: %s\n", error.c_str());
    return 1;
  }

  // Being static, it can be used by the log function without a capture and outlives the server
  // that calls it.
  static std::mutex logMutex;  // keeps request lines whole on stderr
  sbServer::HttpServerOptions httpOptions = line.limits;
  // Testing the certificate alone is enough, since the parser refuses a certificate without a key.
  // The first file that fails ends the chain, so the message names that one.
  if (!line.tlsCertificateFile.empty() &&
      (!_ReadSmallFile(line.tlsCertificateFile, httpOptions.tlsCertificate, error) ||
       !_ReadSmallFile(line.tlsKeyFile, httpOptions.tlsKey, error))) {
    fprintf(stderr, "skybin-server: %s\n", error.c_str());
    return 1;
  }
  httpOptions.log = [](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    fprintf(stderr, "%s\n", text.c_str());
  };
  // The handler keeps a reference to the service. The server is declared after it and so is
  // destroyed first, which keeps the reference valid; keep this order.
  sbServer::HttpServer server([&service](const sbServer::HttpRequest& request) { return service.Handle(request); },
                              httpOptions);
  if (!server.Start(line.listenAddress, line.listenPort, error)) {
    fprintf(stderr, "skybin-server: %s\n", error.c_str());
    return 1;
  }
  // The key's text is not needed once the library holds it.
  std::fill(httpOptions.tlsKey.begin(), httpOptions.tlsKey.end(), '\0');
  printf("listening on %s:%d%s\n", line.listenAddress.c_str(), server.Port(),
         line.tlsCertificateFile.empty() ? "" : " (HTTPS)");
  // Output to a pipe or file is buffered in blocks, so without the flush a program waiting for
  // this line would not see it while the server runs.
  fflush(stdout);

  int signalNumber = 0;
  // A signal that arrived during startup is still pending because it is blocked, and is taken here
  // at once. A failed wait is tried again.
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  {
    // The block gives the mutex back before Stop, so connection threads can still log while the
    // server is stopping.
    std::lock_guard<std::mutex> lock(logMutex);
    fprintf(stderr, "skybin-server: stopping on signal %d\n", signalNumber);
  }
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The program name is left out; the parser expects options only.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    sbServer::CommandLine line;
    std::string error;
    if (!sbServer::ParseCommandLine(arguments, line, error)) {
      fprintf(stderr, "skybin-server: %s\n%s", error.c_str(), sbServer::CommandLineUsage());
      // Status 2 marks a wrong command line, 1 a failure while running. The usage goes to stderr
      // here but to stdout for --help, where it is the answer asked for.
      return 2;
    }
    if (line.mode == sbServer::CommandLine::Mode::kHelp) {
      fputs(sbServer::CommandLineUsage(), stdout);
      return 0;
    }
    if (line.mode == sbServer::CommandLine::Mode::kVersion) {
      printf("skybin-server %s (build %s)\n", SKYBIN_PROGRAM_VERSION, SKYBIN_PROGRAM_BUILD);
      return 0;
    }
    return line.mode == sbServer::CommandLine::Mode::kAddUser ? _AddUser(line) : _Serve(line);
  } catch (...) {
    fprintf(stderr, "skybin-server: out of memory\n");
    return 1;
  }
}
