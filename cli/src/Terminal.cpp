// The terminal: isatty, and a line read with echo off under termios.
// Threading: the program's one thread; the signal handler only restores the saved terminal settings.
#include "Terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace skybinctl {

namespace {

struct termios g_savedTerminal;       // settings to restore, valid while g_echoOff is set
volatile sig_atomic_t g_echoOff = 0;  // echo is off: a signal must turn it back on
struct sigaction g_previous[2];       // the handlers of SIGINT and SIGTERM before ours
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void _RestoreAndReraise(int signal) {
  if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigaction(signal, &standard, nullptr);
  raise(signal);
}

}  // namespace

bool IsTerminal(int stream) { return isatty(stream) == 1; }

bool ReadSecret(const char* prompt, std::string& secret) {
  secret.clear();
  if (!isatty(STDIN_FILENO)) return false;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return false;
  struct sigaction ours = {};
  ours.sa_handler = _RestoreAndReraise;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &ours, &g_previous[i]);
  struct termios quiet = g_savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  g_echoOff = 1;
  bool ok = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  while (ok) {
    char c = 0;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    if (c != '\r' && secret.size() < 4096) secret.push_back(c);
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
  g_echoOff = 0;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  return ok && !secret.empty();
}

}  // namespace skybinctl
