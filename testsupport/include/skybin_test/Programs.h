// Running a program from a test: its output captured, its wait bounded, the program stopped by its pid when it
// outlives the limit. Threading: each call is independent; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace skybin_test {

struct ProgramRun {
  int status = -1;        // exit status; -1 when it could not start, ended by a signal or outlived the limit
  std::string out;        // what it wrote to standard output
  std::string err;        // what it wrote to standard error
  double seconds = 0;     // how long it ran
  bool timedOut = false;  // it was still running at the limit and was killed (SIGKILL by pid)
};

// Runs arguments[0] (a path) with arguments and exactly environment ("NAME=value" entries), standard input
// /dev/null, until it ends or limit has passed.
ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit);

// Starts program (a path, no arguments) as a child of the test with the test's environment, its standard output
// and error appended to the file output. The child's pid, or -1; the caller waits for it and stops it by pid.
int StartChild(const std::string& program, const std::string& output);
// Stops the child pid: SIGTERM, then at most grace for it to end, then SIGKILL; reaps it. True when it ended
// within the grace.
bool StopChild(int pid, std::chrono::seconds grace);
// True when /dev/fuse can be opened here, so a drive can be mounted.
bool FuseAvailable();
// Unmounts mountPoint (lazily, with fusermount3) when the mount table of this process lists it. False when it is
// listed and could not be unmounted.
bool UnmountIfMounted(const std::string& mountPoint);

}  // namespace skybin_test
