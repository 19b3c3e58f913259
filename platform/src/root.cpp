// The platform root and the folders below it.
// Threading: stateless; folders are made with mkdir, which is safe to race.
#include "platform/root.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : fallback;
}

std::string Home() { return EnvOr("HOME", "/tmp"); }

// Makes every folder along path (mode), ignoring those that exist; a path that is already there costs one stat
// (paths are resolved against the root on every file call).
void MakeFolders(const std::string& path, mode_t mode) {
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), mode);
  }
}

}  // namespace

std::string RootDir() {
  std::string root = EnvOr("SKYBIN_ROOT", EnvOr("XDG_DATA_HOME", Home() + "/.local/share") + "/skybin");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  MakeFolders(root, 0700);
  return root;
}

std::string DriveCDir() {
  std::string dir = RootDir() + "/drive_c";
  MakeFolders(dir + "/windows/temp", 0700);
  return dir;
}

std::string RunDir() {
  std::string dir = RootDir() + "/run";
  MakeFolders(dir, 0700);
  return dir;
}

std::string DrivesDir() {
  std::string dir = EnvOr("SKYBIN_DRIVES", Home() + "/Skybin");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace platform
