// Start-up checks of skybind that need no running parts: reading the mount table and placing the cache root.
// Threading: pure functions, safe from any thread.
#pragma once

#include <string>

namespace skybind {

// The file system type of this system's FUSE mounts as the mount table shows it.
constexpr const char* kOwnMountType = "fuse.skybin";

// One line of /proc/self/mountinfo, the parts start-up needs.
struct MountEntry {
  std::string m_sMountPoint;  // the mount point, octal escapes decoded
  std::string m_sType;        // the file system type ("fuse.skybin")
};

// Parses one mountinfo line; false when it is not one.
bool ParseMountInfoLine(const std::string& line, MountEntry* entry);
// True for a mount of this system's type directly at <drivesDir>/<letter>.
bool IsOwnStaleMount(const MountEntry& entry, const std::string& drivesDir);
// True when the cache root (a host path) lies in <drivesDir>/<letter> or below: the driver would then write its
// cache through its own mount and wait for itself. Paths are compared after resolving '.', '..' and links.
bool CacheRootInsideDrives(const std::string& cacheRoot, const std::string& drivesDir);

}  // namespace skybind
