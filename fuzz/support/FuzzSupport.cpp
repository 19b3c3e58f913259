// Shared pieces of the fuzz targets.
// Single-threaded: called from the targets' entry points.
#include "FuzzSupport.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace skybin_fuzz {

namespace {

std::string g_root;  // host path of the temporary folder holding the platform root

void _RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

const std::string& PlatformRoot() {
  if (g_root.empty()) {
    // Memory-backed when the machine has it: the targets that write files write one per input.
    std::error_code ignored;
    std::string folder = std::filesystem::is_directory("/dev/shm", ignored)
                             ? "/dev/shm"
                             : std::filesystem::temp_directory_path().string();
    std::string base = folder + "/skybin-fuzz-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    g_root = base;
    std::string root = g_root + "/root";
    setenv("SKYBIN_ROOT", root.c_str(), 1);
    setenv("SKYBIN_DRIVES", (g_root + "/drives").c_str(), 1);
    std::filesystem::create_directories(root + "/drive_c/cache");
    atexit(_RemoveRoot);
  }
  return g_root;
}

}  // namespace skybin_fuzz
