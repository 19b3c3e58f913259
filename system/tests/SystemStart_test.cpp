// Tests of skybind's start-up checks: the mount table parser and the cache root's place.
// Threading: single-threaded.
#include "SystemStart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "skybin_test/TempRoot.h"

namespace {

TEST(SystemStartTest, ParsesMountInfoLines) {
  platform::MountEntry entry;
  // The kernel writes a space inside a path as octal \040, so the mount point must come back
  // decoded. Two optional fields, shared:7 and master:1, stand before the lone dash, and the type
  // is the first field after it.
  ASSERT_TRUE(platform::ParseMountInfoLine(
      "36 35 0:45 / /home/al\\040ice/Skybin/X rw,nosuid,nodev shared:7 master:1 - fuse.skybin skybin rw,user_id=1000",
      entry));
  EXPECT_EQ("/home/al ice/Skybin/X", entry.mountPoint);
  EXPECT_EQ("fuse.skybin", entry.type);
  EXPECT_EQ("0:45", entry.device);

  // No optional fields here, so the dash directly follows the mount options; the reused entry must
  // lose its earlier values.
  ASSERT_TRUE(platform::ParseMountInfoLine("22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", entry));
  EXPECT_EQ("/", entry.mountPoint);
  EXPECT_EQ("ext4", entry.type);

  // In order: empty, too few fields, no dash separator, and nothing after the dash.
  for (const char* bad : {"", "1 2 3", "36 35 0:45 / /mnt rw shared:7 fuse.skybin skybin rw", "1 2 3:4 / /x rw -"}) {
    EXPECT_FALSE(platform::ParseMountInfoLine(bad, entry)) << bad;
  }
}

TEST(SystemStartTest, OwnStaleMountsAreLetterFoldersOfOurType) {
  skybin_test::TempDir drives;
  // Either letter case counts, but only directly below the drives folder. The last row shares the
  // folder's text as a prefix without lying in it: for /tmp/d it is /tmp/dother/X.
  struct Case {
    std::string mountPoint;
    const char* type;
    bool own;
  } cases[] = {
      {drives.path() + "/X", "fuse.skybin", true},        {drives.path() + "/x", "fuse.skybin", true},
      {drives.path() + "/X", "fuse.example", false},        {drives.path() + "/XY", "fuse.skybin", false},
      {drives.path() + "/X/inner", "fuse.skybin", false}, {drives.path(), "fuse.skybin", false},
      {drives.path() + "other/X", "fuse.skybin", false},
  };
  for (const Case& c : cases) {
    platform::MountEntry entry{c.mountPoint, c.type, ""};
    EXPECT_EQ(c.own, skybind::IsOwnStaleMount(entry, drives.path())) << c.mountPoint << " " << c.type;
  }
}

TEST(SystemStartTest, CacheRootMayNotLieInADrive) {
  skybin_test::TempDir drives;
  // Only X exists on disk; the q row must be recognised by its path alone.
  mkdir((drives.path() + "/X").c_str(), 0700);
  // Dot-dot parts count as resolved: cache/../X/cache ends up below X, while ../elsewhere leaves
  // the drives folder.
  struct Case {
    std::string cacheRoot;
    bool inside;
  } cases[] = {
      {drives.path() + "/X/cache", true},
      {drives.path() + "/X", true},
      {drives.path() + "/q/deeper/cache", true},
      {drives.path() + "/cache/X", false},  // not a letter folder of the drives folder itself
      {drives.path(), false},
      {drives.path() + "/../elsewhere", false},
      {drives.path() + "/cache/../X/cache", true},
      {"/tmp/skybin-cache", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.inside, skybind::CacheRootInsideDrives(c.cacheRoot, drives.path())) << c.cacheRoot;
  }
}

}  // namespace
