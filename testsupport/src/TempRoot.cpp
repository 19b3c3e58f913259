// Temporary roots for tests.
#include "skybin_test/TempRoot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace skybin_test {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/skybin-test-XXXXXX";
  char* made = mkdtemp(base.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  m_path = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void TempRootTest::SetUp() {
  m_dir = new TempDir();
  m_root = m_dir->path() + "/root";
  setenv("SKYBIN_ROOT", m_root.c_str(), 1);
  setenv("SKYBIN_DRIVES", (m_dir->path() + "/drives").c_str(), 1);
  mkdir(m_root.c_str(), 0700);
  mkdir((m_root + "/drive_c").c_str(), 0700);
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

}  // namespace skybin_test
