// skybinctl's commands: the command line, the site "Skybin" as the source of defaults, the kept session, and
// one function per command over sbHttpEngine, sbXmlParser and cxSiteParams.
// Threading: the program's one thread.
#pragma once

#include <string>
#include <vector>

namespace skybinctl {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the service, the site or a local file refused or failed
constexpr int kExitUsage = 2;   // the command line is wrong

// Runs the command line (arguments without the program name) and returns the exit status. Messages go to
// standard error, results to standard output. Never throws.
int Run(const std::vector<std::string>& arguments);

}  // namespace skybinctl
