// The terminal, the one place where skybinctl speaks POSIX: whether a standard stream is a terminal, and a
// secret read from it without echo. Threading: the program's one thread.
#pragma once

#include <string>

namespace skybinctl {

// True when standard input (0) or standard error (2) is a terminal.
bool IsTerminal(int stream);
// Writes prompt to standard error and reads one line from standard input with echo off (the line end is
// dropped; at most 4096 bytes are kept). False when standard input is not a terminal or nothing was read.
// Echo comes back on return, and also when an interrupt or termination signal ends the program meanwhile.
bool ReadSecret(const char* prompt, std::string& secret);

}  // namespace skybinctl
