// A fixture that gives each test a fresh temporary platform root (SKYBIN_ROOT, with drive_c/ made) and drives
// folder (SKYBIN_DRIVES), removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace skybin_test {

// Makes a fresh temporary folder and removes it (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Points the platform at folder: SKYBIN_ROOT = folder/root (with drive_c/ made), SKYBIN_DRIVES = folder/drives,
// and, unless skybind is empty, SKYBIN_SKYBIND = skybind (the system process the router calls start).
void UsePlatformIn(const std::string& folder, const std::string& skybind = std::string());

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Host path of the platform root, and of a file below it.
  const std::string& root() const { return m_root; }
  std::string HostPath(const std::string& relative) const { return m_root + "/" + relative; }

 private:
  TempDir* m_dir = nullptr;
  std::string m_root;
};

// Writes and reads whole host files, for test set-up and checks.
void WriteHostFile(const std::string& path, const std::string& content);
std::string ReadHostFile(const std::string& path);
bool HostFileExists(const std::string& path);

// Runs body(index) in count forked children, each exiting with body's result, and waits for every child by
// its pid; a child still running after limit is killed. Adds a test failure for each child that did not exit
// with 0 and returns true when all did.
bool RunInChildren(int count, const std::function<int(int index)>& body,
                   std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace skybin_test
