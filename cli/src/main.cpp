// skybinctl: a command-line client of the Skybin service for scripts and for people without a desktop.
// Threading: one thread.
#include <string>
#include <vector>

#include "SkybinCtl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  try {
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  } catch (...) {
    return skybinctl::kExitFailed;
  }
  return skybinctl::Run(arguments);
}
