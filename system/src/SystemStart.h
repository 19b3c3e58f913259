// Start-up checks of skybind that need no running parts: reading the mount table and placing the cache root.
// Threading: pure functions, safe from any thread.
#pragma once

#include <string>

#include "platform/mountinfo.h"

namespace skybind {

// True for a mount of this system's type directly at <drivesDir>/<letter>.
bool IsOwnStaleMount(const platform::MountEntry& entry, const std::string& drivesDir);
// True when the cache root (a host path) lies in <drivesDir>/<letter> or below: the driver would then write its
// cache through its own mount and wait for itself. Paths are compared after resolving '.', '..' and links.
bool CacheRootInsideDrives(const std::string& cacheRoot, const std::string& drivesDir);

}  // namespace skybind
