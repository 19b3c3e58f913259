// Running a program from a test with its output captured and its wait bounded.
// Threading: no shared state.
#include "skybin_test/Programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace skybin_test {

// Runs and controls child processes for tests. RunProgram spawns a program with its output on two
// pipes, drains both in one poll loop, then reaps the child, all against one deadline. StartChild
// and StopChild split that work for a child that outlives a single call: the pid from the first
// goes to the second, which must run in the same process because only a parent can wait for its
// child. The remaining two functions tell whether FUSE can be used here and detach a mount that is
// still in place.
ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  ProgramRun run;
  if (arguments.empty()) return run;
  const auto started = Clock::now();
  const auto deadline = started + limit;
  std::vector<std::string> argumentCopies = arguments, environmentCopies = environment;
  std::vector<char*> argv, envp;
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : environmentCopies) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe descriptors themselves out of the program; the dup2 actions below
  // give it copies at 1 and 2, which do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends have to go: read reports the end of a stream only when no writer is
  // left, so keeping them would hold the loop below until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }

  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    // Waiting in slices of 200 ms lets a silent program still meet the deadline check. poll skips
    // negative descriptors, so a finished stream keeps its slot.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read; the stream is
      // closed only once read returns 0 or fails.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (struct pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  pid_t done = 0;
  // Closed outputs do not mean the program has exited. waitpid runs before the clock is checked,
  // so a program that has already ended is reaped even past the deadline.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.timedOut = true;
  } else if (done == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return run;
}

int StartChild(const std::string& program, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  return pid;
}

bool StopChild(int pid, std::chrono::seconds grace) {
  // kill gives 0 and negative pids a wider meaning, a process group or every process it may
  // signal, so a failed fork's -1 must stop here.
  if (pid <= 0) return true;
  auto ended = [pid] {
    int status = 0;
    // waitpid comes first because an unreaped child still answers kill. Once it has been reaped,
    // later calls recognise the end by ESRCH.
    return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
  };
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (ended()) return true;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

bool FuseAvailable() {
  int probe = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (probe < 0) return false;
  close(probe);
  return true;
}

bool UnmountIfMounted(const std::string& mountPoint) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  // The spaces around the path make it match a whole field: "/tmp/a" does not match a line holding
  // "/tmp/ab".
  bool mounted = false;
  while (std::getline(table, line)) mounted = mounted || line.find(" " + mountPoint + " ") != std::string::npos;
  if (!mounted) return true;
  std::string command = "fusermount3 -u -z '" + mountPoint + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace skybin_test
