// Temporary roots for tests.
#include "skybin_test/TempRoot.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace skybin_test {

// Gives tests a private folder tree and small helpers for files and child processes. TempRootTest
// owns a TempDir for each test: SetUp creates it and points the platform's environment variables
// into it through UsePlatformIn, and TearDown deletes it, which removes the tree. RunInChildren
// forks copies of the test process, and reports through their exit statuses whether they all
// succeeded.
TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/skybin-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  char* made = mkdtemp(base.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  m_path = made;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there and does not throw it out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void UsePlatformIn(const std::string& folder, const std::string& skybind) {
  const std::string root = folder + "/root";
  setenv("SKYBIN_ROOT", root.c_str(), 1);
  setenv("SKYBIN_DRIVES", (folder + "/drives").c_str(), 1);
  // An empty argument leaves any earlier value of the variable in place.
  if (!skybind.empty()) setenv("SKYBIN_SKYBIND", skybind.c_str(), 1);
  // mkdir creates one level at a time, so the root has to come before drive_c.
  mkdir(root.c_str(), 0700);
  mkdir((root + "/drive_c").c_str(), 0700);
}

void TempRootTest::SetUp() {
  m_dir = new TempDir();
  m_root = m_dir->path() + "/root";
  UsePlatformIn(m_dir->path());
}

void TempRootTest::TearDown() {
  delete m_dir;
  m_dir = nullptr;
}

void WriteHostFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HostFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool RunInChildren(int count, const std::function<int(int index)>& body, std::chrono::seconds limit) {
  std::vector<pid_t> children;
  bool allPassed = true;
  for (int index = 0; index < count; ++index) {
    pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      allPassed = false;
      // Leaves the loop without returning, so the children already started are still reaped below.
      break;
    }
    if (pid == 0) {
      // Stays 1 when body throws, which makes an exception count as a failure.
      int result = 1;
      try {
        result = body(index);
      } catch (...) {
      }
      // The child must end here, or it would go on forking and run the rest of the test. Only the
      // low 8 bits of the result reach the parent.
      _exit(result);
    }
    children.push_back(pid);
  }
  // One deadline covers the whole group: time spent waiting for the first child is gone for the
  // later ones, though each is still polled at least once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not finish in time";
      allPassed = false;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child " << pid << " ended with status " << status;
      allPassed = false;
    }
  }
  return allPassed;
}

}  // namespace skybin_test
