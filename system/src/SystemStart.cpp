// Start-up checks: stale mounts of our own and the cache root's place. Threading: pure functions.
#include "SystemStart.h"

#include <cctype>
#include <filesystem>

namespace skybind {

namespace {

std::string _canonical(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ignored);
  std::string text = resolved.empty() ? path : resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The letter folder of path below drives ("X" of <drives>/X/...), "" when path is not below a letter folder.
std::string _letterFolder(const std::string& path, const std::string& drives) {
  if (path.size() <= drives.size() + 1 || path.compare(0, drives.size(), drives) != 0 || path[drives.size()] != '/') {
    return std::string();
  }
  std::string rest = path.substr(drives.size() + 1);
  std::string first = rest.substr(0, rest.find('/'));
  if (first.size() != 1 || !std::isalpha(static_cast<unsigned char>(first[0]))) return std::string();
  return first;
}

}  // namespace

bool IsOwnStaleMount(const platform::MountEntry& entry, const std::string& drivesDir) {
  if (entry.type != platform::kOwnMountType) return false;
  std::string drives = _canonical(drivesDir);
  std::string letter = _letterFolder(entry.mountPoint, drives);
  return !letter.empty() && entry.mountPoint == drives + "/" + letter;
}

bool CacheRootInsideDrives(const std::string& cacheRoot, const std::string& drivesDir) {
  return !_letterFolder(_canonical(cacheRoot), _canonical(drivesDir)).empty();
}

}  // namespace skybind
