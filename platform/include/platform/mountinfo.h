// The mount table as the kernel lists it in /proc/self/mountinfo, for telling which drive letters are mounted
// and by whom (the drive types of files.h, and the system process's own mounts). Not a Windows area: only
// platform/ and system/ use it. Threading: stateless functions over text; safe from any thread.
#pragma once

#include <string>

namespace platform {

// The file-system type of the drives this system mounts (FUSE with subtype "skybin").
constexpr const char* kOwnMountType = "fuse.skybin";

struct MountEntry {
  std::string mountPoint;  // the absolute path, octal escapes (\040 and the like) decoded
  std::string type;        // the file-system type, e.g. "fuse.skybin", "ext4"
  std::string device;      // the kernel's "major:minor" of the mounted file system
};

// Parses one mountinfo line (mount id, parent id, device, root, mount point, options, optional fields, "-",
// type, source, super options); false for a line that does not have that shape.
bool ParseMountInfoLine(const std::string& line, MountEntry& entry);
// The type of the topmost mount at exactly path in a mountinfo text (later lines lie on top), "" when nothing
// is mounted there. path must be absolute, without a trailing '/' (except "/").
std::string MountTypeAt(const std::string& mountInfo, const std::string& path);
// The calling process's mount table ("" when it cannot be read).
std::string ReadMountInfo();
// MountTypeAt over the calling process's own mount table.
std::string MountTypeAt(const std::string& path);

}  // namespace platform
