// Tests of the FUSE mount over a real driver volume served by the scripted servicer: plain POSIX calls on the
// mount and what the service received; the Windows-error-to-errno table. Threading: the FUSE loop serves the
// test thread's calls; every mount is removed by the fixture, also when a test fails.
#include "FuseVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/files.h"

namespace {

using sbnpfsd_test::DriverTest;
using sbnpfsd_test::R3Request;
using sbnpfsd_test::ScriptedRing3;

// Several Windows codes share one errno, so the mapping cannot be turned back: 2, 3 and 18 give
// ENOENT, while 59, 267, 87, 1005 and -1 give EIO. The check is an EXPECT, so one wrong row does
// not hide the rows after it, and the message names the Windows code that failed.
TEST(ErrnoFromWindowsErrorTest, OneTable) {
  struct Case {
    int m_nWindows;
    int m_nErrno;
  } cases[] = {{0, 0},       {2, ENOENT},   {3, ENOENT},   {18, ENOENT},     {5, EACCES},         {6, EBADF},
               {32, EBUSY},  {80, EEXIST},  {183, EEXIST}, {145, ENOTEMPTY}, {206, ENAMETOOLONG}, {1, ENOSYS},
               {50, ENOSYS}, {2401, EBUSY}, {59, EIO},     {267, EIO},       {-1, EIO},           {87, EIO},
               {1005, EIO},  {112, ENOSPC}, {223, EFBIG}};
  for (const Case& c : cases) {
    EXPECT_EQ(skybind::ErrnoFromWindowsError(c.m_nWindows), c.m_nErrno) << "Windows error " << c.m_nWindows;
  }
}

// A descriptor on the mount closed when the test leaves, also on a failed assertion: a process that ends with
// a descriptor on a mount it serves itself would wait for ever for its own answer.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return m_fd; }
  // Setting m_fd to -1 makes a second call harmless: the destructor after an explicit Close() does
  // nothing, where a second close(2) could hit a descriptor that got the same number meanwhile. A
  // failed open (negative fd) is also skipped and reported as 0, so tests check Get() first.
  int Close() {
    int result = m_fd >= 0 ? close(m_fd) : 0;
    m_fd = -1;
    return result;
  }

 private:
  int m_fd;
};

// Reads the kernel's own table rather than asking FuseVolume. The spaces around the mount point
// keep "/x/mnt" from matching "/x/mnt2", and the text after " - " is where mountinfo puts the file
// system type, so another kind of mount at the same place does not count. mountinfo writes a space
// in a path as an octal escape, so a mount point holding a space would not be found.
bool _inMountInfo(const std::string& mountPoint) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + mountPoint + " ") != std::string::npos && line.find(" - fuse.skybin ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Joins three parts for each test: a driver volume, a scripted servicer that holds the remote
// tree, and a mount over that volume. A test acts through POSIX calls under m_sMount and checks
// the result in m_ring. The starting tree is /docs/a.txt with "hello" (5 bytes) and /top.txt with
// "xyz" (3 bytes), and many expected sizes and listings rest on it.
class FuseVolumeTest : public DriverTest {
 protected:
  // The device probe comes before the base SetUp, so a skipped test has started nothing.
  // GTEST_SKIP and a failed ASSERT return from here at once but TearDown still runs, which is why
  // it checks each part before releasing it. The servicer must be running and filled before the
  // mount is made, since it answers what the mount asks for.
  void SetUp() override {
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) GTEST_SKIP() << "/dev/fuse cannot be opened here: FUSE mounts are not tested";
    close(device);
    DriverTest::SetUp();
    m_bDriverStarted = true;
    m_volume = Connect("host(5)");
    ASSERT_NE(m_volume, nullptr);
    m_ring = std::make_unique<ScriptedRing3>(5);
    ASSERT_TRUE(m_ring->Start());
    m_ring->AddFolder("/docs/");
    m_ring->AddFile("/docs/a.txt", "hello");
    m_ring->AddFile("/top.txt", "xyz");
    m_sMount = HostPath("mnt");
    ASSERT_EQ(mkdir(m_sMount.c_str(), 0700), 0);
    // Starts at a value that is neither success nor a real code, so the later check for 0 proves
    // that Mount wrote it.
    int error = -1;
    m_fuse = skybind::FuseVolume::Mount(m_sMount, "X:", m_volume, &g_vxdVolumeFunctions, &error);
    ASSERT_NE(m_fuse, nullptr) << "mount failed with " << error;
    EXPECT_EQ(error, 0);
    // From here on the path is the one the mount object reports, so the text search in
    // _inMountInfo and the paths built by P() use the same spelling as the mount.
    m_sMount = m_fuse->MountPoint();
    m_fuse->SetCacheFolder("c:\\windows\\temp\\sbcache\\");
  }
  // The order is the reverse of SetUp. The mount goes first, while the servicer still answers,
  // because files closed late may still need an upload; the FuseVolume is destroyed before
  // Disconnect because it was given the volume pointer. If the mount is still in the table, the
  // test fails and fusermount3 detaches it lazily, so it cannot trouble later tests.
  void TearDown() override {
    if (m_fuse) {
      m_fuse->Unmount(true);
      if (_inMountInfo(m_sMount)) {
        std::string command = "fusermount3 -u -z '" + m_sMount + "'";
        ADD_FAILURE() << "mount left behind; " << command << " returned " << system(command.c_str());
      }
      m_fuse.reset();
    }
    if (m_ring) m_ring->Stop();
    if (m_volume) Disconnect(m_volume);
    if (m_bDriverStarted) DriverTest::TearDown();
  }

  // P("") gives the mount point with a trailing slash, which names the top folder; List("") and
  // the loops over folder names rely on that.
  std::string P(const std::string& relative) const { return m_sMount + "/" + relative; }

  // The whole content of a file on the mount; "<error N>" when it cannot be opened.
  std::string ReadFile(const std::string& relative) {
    int fd = open(P(relative).c_str(), O_RDONLY);
    if (fd < 0) return "<error " + std::to_string(errno) + ">";
    std::string content;
    char buffer[4096];
    // The bound ends the loop after about 400 MB even if the mount never reports the end of a
    // file. A read error ends it just like the end of the file, so a failed read shows up as
    // content that is too short, not as an "<error N>" text.
    for (int i = 0; i < 100000; ++i) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
  }
  // Opens with flags, writes data, closes; errno of the first failure, 0 on success.
  int WriteFile(const std::string& relative, int flags, const std::string& data) {
    int fd = open(P(relative).c_str(), flags, 0644);
    if (fd < 0) return errno;
    int result = 0;
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) result = errno;
    // A result of 0 says only that close(2) succeeded. The final close and its upload run
    // afterwards, so a test calls Settle() before it looks at the remote content.
    if (close(fd) != 0 && result == 0) result = errno;
    return result;
  }
  // A set makes the comparison independent of the order in which readdir returns names. "." and
  // ".." are kept, so expected sets must name them. A folder that cannot be opened gives one
  // "<error N>" entry, which differs from any expected listing and shows the errno in the failure
  // text.
  std::set<std::string> List(const std::string& relative) {
    std::set<std::string> names;
    DIR* folder = opendir(P(relative).c_str());
    if (folder == nullptr) return {"<error " + std::to_string(errno) + ">"};
    for (int i = 0; i < 10000; ++i) {
      struct dirent* entry = readdir(folder);
      if (entry == nullptr) break;
      names.insert(entry->d_name);
    }
    closedir(folder);
    return names;
  }
  // The system call is written as the argument, so errno is read straight after it, before the
  // temporary path strings are destroyed. Storing the result first and doing other work before
  // calling this could report a different errno.
  int ErrnoOf(int result) { return result == 0 ? 0 : errno; }
  // Waits (bounded) until every final close of the mount has finished.
  void Settle() { EXPECT_TRUE(m_fuse->WaitForFinalCloses(10000)); }

  // True once the base SetUp has run; it keeps TearDown from undoing a driver start that a skipped
  // test never made.
  bool m_bDriverStarted = false;
  // Made by Connect and released by Disconnect in TearDown; the mount uses the same pointer, so it
  // must stay valid until m_fuse is gone.
  vxdVolume* m_volume = nullptr;
  std::unique_ptr<ScriptedRing3> m_ring;
  std::unique_ptr<skybind::FuseVolume> m_fuse;
  std::string m_sMount;
};

TEST_F(FuseVolumeTest, MountShowsInMountInfoAndUnmountRemovesIt) {
  EXPECT_TRUE(_inMountInfo(m_sMount));
  m_fuse->Unmount(false);
  EXPECT_FALSE(_inMountInfo(m_sMount));
  m_fuse->Unmount(true);  // a second time does nothing
  // With the mount gone, this stat reaches the plain host folder that SetUp made, which shows that
  // unmounting leaves the folder itself in place.
  struct stat st;
  ASSERT_EQ(stat(m_sMount.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FuseVolumeTest, MountRefusesAFolderThatIsNotEmptyOrMissing) {
  std::string busy = HostPath("busy");
  ASSERT_EQ(mkdir(busy.c_str(), 0700), 0);
  skybin_test::WriteHostFile(busy + "/file", "x");
  // The variable starts at 0 so the first refusal must write it. It then holds
  // ERROR_DIR_NOT_EMPTY, so the different code expected from the second call proves that this call
  // wrote it too.
  int error = 0;
  EXPECT_EQ(skybind::FuseVolume::Mount(busy, "Y:", m_volume, &g_vxdVolumeFunctions, &error), nullptr);
  EXPECT_EQ(error, ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(skybind::FuseVolume::Mount(HostPath("missing"), "Y:", m_volume, &g_vxdVolumeFunctions, &error), nullptr);
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(FuseVolumeTest, StatReaddirAndRead) {
  struct stat st;
  ASSERT_EQ(stat(m_sMount.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(P("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(P("docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(ErrnoOf(stat(P("docs/missing.txt").c_str(), &st)), ENOENT);
  EXPECT_EQ(ErrnoOf(stat(P("nowhere/a.txt").c_str(), &st)), ENOENT);

  EXPECT_EQ(List(""), (std::set<std::string>{".", "..", "docs", "top.txt"}));
  EXPECT_EQ(List("docs"), (std::set<std::string>{".", "..", "a.txt"}));
  // Sizes and types have to come from the folder listings. A download for each stat would make a
  // simple "ls -l" fetch the whole folder.
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 0u) << "looking never downloads";

  EXPECT_EQ(ReadFile("docs/a.txt"), "hello");
  EXPECT_EQ(ReadFile("top.txt"), "xyz");
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 2u);
  EXPECT_EQ(ReadFile("docs/a.txt"), "hello");
  EXPECT_EQ(m_ring->Count(R3_KIND_DOWNLOAD), 2u) << "a cached copy is read again without a download";
  // An upload would start in the final close, which can run after ReadFile has returned; without
  // this wait the count could be 0 merely because it was read too early.
  Settle();
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u) << "reading never uploads";
}

TEST_F(FuseVolumeTest, ListingSkipsUnacceptableAndDuplicateNames) {
  // The servicer offers three files, two of them with characters that Windows names cannot hold.
  // The point is that such a name is left out by itself and does not make the whole listing fail.
  m_ring->AddFolder("/odd/");
  m_ring->AddFile("/odd/good.txt", "1");
  m_ring->AddFile("/odd/bad|name", "2");
  m_ring->AddFile("/odd/what?", "3");
  EXPECT_EQ(List("odd"), (std::set<std::string>{".", "..", "good.txt"}));
}

TEST_F(FuseVolumeTest, CreateWriteAppendTruncateAndExclusive) {
  ASSERT_EQ(WriteFile("new.txt", O_CREAT | O_WRONLY | O_TRUNC, "abc"), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/new.txt"), "abc");

  // The next open waits for the final close and upload of the last one, so nothing is lost in between.
  ASSERT_EQ(WriteFile("new.txt", O_WRONLY | O_APPEND, "def"), 0);
  // There is deliberately no Settle() between the two appends. This open must see "abcdef"
  // although the previous close may still be uploading; an open that started from the older remote
  // copy would end with "abcgh".
  ASSERT_EQ(WriteFile("new.txt", O_WRONLY | O_APPEND, "gh"), 0);
  EXPECT_EQ(ReadFile("new.txt"), "abcdefgh");
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/new.txt"), "abcdefgh");
  struct stat st;
  ASSERT_EQ(stat(P("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);

  ASSERT_EQ(WriteFile("new.txt", O_WRONLY | O_TRUNC, "Z"), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/new.txt"), "Z");

  // The three opens cover the creation rules: O_EXCL fails on a name that exists and succeeds on a
  // free one, and without O_CREAT a missing file stays missing.
  EXPECT_EQ(WriteFile("new.txt", O_CREAT | O_EXCL | O_WRONLY, "x"), EEXIST);
  EXPECT_EQ(WriteFile("docs/fresh.txt", O_CREAT | O_EXCL | O_WRONLY, "fresh"), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/docs/fresh.txt"), "fresh");
  EXPECT_EQ(WriteFile("docs/none.txt", O_WRONLY, "x"), ENOENT);
}

TEST_F(FuseVolumeTest, SizeOfAnOpenFileComesFromItsCopy) {
  ScopedFd file(open(P("grow.txt").c_str(), O_CREAT | O_RDWR, 0644));
  int fd = file.Get();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(m_fuse->OpenFileCount(), 1);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  // One byte at position 1,048,576 makes the file 1,048,577 bytes long, with a gap after the first
  // ten bytes. The stat by path that follows must report this size while the file is open and not
  // yet uploaded, so it cannot be taken from the service's listing.
  ASSERT_EQ(pwrite(fd, "X", 1, 1 << 20), 1) << "positions past 32 bits of a page are fine";
  struct stat st;
  ASSERT_EQ(stat(P("grow.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (1 << 20) + 1);
  ASSERT_EQ(ftruncate(fd, 4), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(file.Close(), 0);
  Settle();
  // Read after Settle(), because an open file is given up in the final close and not when close(2)
  // returns.
  EXPECT_EQ(m_fuse->OpenFileCount(), 0);
  EXPECT_EQ(m_ring->RemoteContent("/grow.txt"), "0123");

  // This truncates by path with no descriptor open. The first two bytes of the remote "hello" must
  // survive as "he", so the old content has to be there before the cut; starting from an empty
  // copy would upload two zero bytes.
  ASSERT_EQ(truncate(P("docs/a.txt").c_str(), 2), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "he");
  ASSERT_EQ(stat(P("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
}

TEST_F(FuseVolumeTest, AnUnsyncedCopyShowsItsOwnSizeAndContent) {
  m_ring->SetResult(R3_KIND_UPLOAD, 59);  // the service refuses the upload: the copy stays unsynced
  // The write still reports success, because the upload is tried only after close(2) has returned.
  // The refusal therefore shows in the remote content, which stays "hello", and not in the result
  // of the call.
  ASSERT_EQ(WriteFile("docs/a.txt", O_WRONLY | O_TRUNC, "longer content"), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "hello");
  struct stat st;
  ASSERT_EQ(stat(P("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 14) << "the listing still says 5, but reads return the copy";
  EXPECT_EQ(ReadFile("docs/a.txt"), "longer content");
}

TEST_F(FuseVolumeTest, RenamesIncludingAnEditorSave) {
  ASSERT_EQ(rename(P("top.txt").c_str(), P("moved.txt").c_str()), 0);
  EXPECT_FALSE(m_ring->HasRemote("/top.txt"));
  EXPECT_EQ(m_ring->RemoteContent("/moved.txt"), "xyz");
  ASSERT_EQ(rename(P("moved.txt").c_str(), P("docs/moved.txt").c_str()), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/moved.txt"), "xyz");

  // An editor writes the new content beside the file and renames it over the old one: one rename.
  ASSERT_EQ(WriteFile("docs/.a.txt.swp", O_CREAT | O_WRONLY | O_TRUNC, "new content"), 0);
  // Earlier steps of this test have already raised renames, so both counters are taken just before
  // the save and compared as differences. An unchanged delete count shows that the old file was
  // replaced by the rename itself, leaving no moment in which the service has no docs/a.txt.
  size_t renames = m_ring->Count(R3_KIND_RENAME);
  size_t deletes = m_ring->Count(R3_KIND_DELETE);
  ASSERT_EQ(rename(P("docs/.a.txt.swp").c_str(), P("docs/a.txt").c_str()), 0);
  EXPECT_EQ(m_ring->Count(R3_KIND_RENAME), renames + 1);
  EXPECT_EQ(m_ring->Count(R3_KIND_DELETE), deletes);
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "new content");
  EXPECT_FALSE(m_ring->HasRemote("/docs/.a.txt.swp"));
  EXPECT_EQ(ReadFile("docs/a.txt"), "new content");
  EXPECT_EQ(List("docs"), (std::set<std::string>{".", "..", "a.txt", "moved.txt"}));

  // renameat2 is called directly because rename(2) cannot carry flags. RENAME_NOREPLACE must
  // refuse a taken target and work on a free one, and RENAME_EXCHANGE is refused as unsupported.
  // The third call really moves moved.txt to b.txt, which the checks below use.
  EXPECT_EQ(
      ErrnoOf(renameat2(AT_FDCWD, P("docs/moved.txt").c_str(), AT_FDCWD, P("docs/a.txt").c_str(), RENAME_NOREPLACE)),
      EEXIST);
  EXPECT_EQ(
      ErrnoOf(renameat2(AT_FDCWD, P("docs/moved.txt").c_str(), AT_FDCWD, P("docs/a.txt").c_str(), RENAME_EXCHANGE)),
      EINVAL);
  EXPECT_EQ(
      ErrnoOf(renameat2(AT_FDCWD, P("docs/moved.txt").c_str(), AT_FDCWD, P("docs/b.txt").c_str(), RENAME_NOREPLACE)),
      0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/b.txt"), "xyz");
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  // These are the refusals of rename(2) when the kinds do not fit: a file onto a folder, a folder
  // onto a file, a folder onto one that holds items, and a missing source. "sub" is empty and
  // "docs" is not, so in the third case only the target's content is at fault.
  EXPECT_EQ(ErrnoOf(rename(P("docs/b.txt").c_str(), P("sub").c_str())), EISDIR);
  EXPECT_EQ(ErrnoOf(rename(P("sub").c_str(), P("docs/b.txt").c_str())), ENOTDIR);
  EXPECT_EQ(ErrnoOf(rename(P("sub").c_str(), P("docs").c_str())), ENOTEMPTY);
  EXPECT_EQ(ErrnoOf(rename(P("nothing.txt").c_str(), P("docs/c.txt").c_str())), ENOENT);
}

TEST_F(FuseVolumeTest, RenameAfterCloseWaitsForTheUpload) {
  // release runs after close(2) has returned: the rename must still reach the service after the upload.
  m_ring->SetDelay(R3_KIND_UPLOAD, 300);
  ASSERT_EQ(WriteFile("docs/save.tmp", O_CREAT | O_WRONLY | O_TRUNC, "saved"), 0);
  ASSERT_EQ(rename(P("docs/save.tmp").c_str(), P("docs/a.txt").c_str()), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "saved");
  // Both indexes start at -1 and keep the first request of their kind. If no upload was made the
  // ASSERT stops the test, and if no rename was made renameAt stays -1 and the comparison fails,
  // so a missing request cannot pass as correct order.
  int upload = -1;
  int renameAt = -1;
  std::vector<sbnpfsd_test::R3Request> requests = m_ring->Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].m_kind == R3_KIND_UPLOAD && upload < 0) upload = static_cast<int>(i);
    if (requests[i].m_kind == R3_KIND_RENAME && renameAt < 0) renameAt = static_cast<int>(i);
  }
  ASSERT_GE(upload, 0);
  EXPECT_GT(renameAt, upload);
}

TEST_F(FuseVolumeTest, ASlowDownloadDoesNotHoldUpOtherRequests) {
  struct stat st;
  ASSERT_EQ(stat(P("docs/a.txt").c_str(), &st), 0);  // listings fetched before the download is slowed
  // Shared and captured by value, because the handler stays installed in the servicer after the
  // test body has returned; a reference to a local would then dangle.
  auto release = std::make_shared<std::atomic<bool>>(false);
  m_ring->SetHandler(R3_KIND_DOWNLOAD, [this, release](const sbnpfsd_test::R3Request& request) {
    // The wait is bounded at 1,000 times 10 ms, about 10 seconds, so a test that never sets the
    // flag ends in a failure and not in a hang.
    for (int i = 0; i < 1000 && !release->load(); ++i) usleep(10000);  // held until the test has looked
    return m_ring->Serve(request);
  });
  std::atomic<bool> done{false};
  std::string content;
  std::thread reader([&] {
    content = ReadFile("docs/a.txt");
    done = true;
  });
  bool downloading = m_ring->WaitForCount(R3_KIND_DOWNLOAD, 1, 10000);
  // This must not be an ASSERT: returning here would destroy a std::thread that is still joinable,
  // which ends the whole test program. The flag is set and the thread joined on each path, and
  // content is read only after the join, so it needs no lock.
  EXPECT_TRUE(downloading);
  if (downloading) {
    EXPECT_EQ(List("docs"), (std::set<std::string>{".", "..", "a.txt"}));
    EXPECT_EQ(stat(P("top.txt").c_str(), &st), 0);
    EXPECT_FALSE(done.load()) << "the listing and the lookup were answered while the download went on";
  }
  *release = true;
  reader.join();
  EXPECT_EQ(content, "hello");
}

TEST_F(FuseVolumeTest, RenameOfAFileStillOpenIsRefused) {
  ScopedFd file(open(P("docs/a.txt").c_str(), O_RDWR));
  int fd = file.Get();
  ASSERT_GE(fd, 0);
  // An open file blocks a rename of itself and also of the folder that holds it, because the
  // folder's new name would change the path of the open file as well. Once the final close is done
  // the same folder rename succeeds and carries a.txt along.
  EXPECT_EQ(ErrnoOf(rename(P("docs/a.txt").c_str(), P("docs/z.txt").c_str())), EBUSY);
  EXPECT_EQ(ErrnoOf(rename(P("docs").c_str(), P("papers").c_str())), EBUSY);
  file.Close();
  Settle();
  EXPECT_EQ(ErrnoOf(rename(P("docs").c_str(), P("papers").c_str())), 0);
  EXPECT_EQ(m_ring->RemoteContent("/papers/a.txt"), "hello");
}

TEST_F(FuseVolumeTest, UnlinkMkdirAndRmdir) {
  ASSERT_EQ(unlink(P("top.txt").c_str()), 0);
  EXPECT_FALSE(m_ring->HasRemote("/top.txt"));
  struct stat st;
  EXPECT_EQ(ErrnoOf(stat(P("top.txt").c_str(), &st)), ENOENT);
  EXPECT_EQ(ErrnoOf(unlink(P("top.txt").c_str())), ENOENT);

  ASSERT_EQ(mkdir(P("new").c_str(), 0755), 0);
  EXPECT_TRUE(m_ring->HasRemote("/new/"));
  ASSERT_EQ(stat(P("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ErrnoOf(mkdir(P("new").c_str(), 0755)), EEXIST);
  // The inner folder makes "new" non-empty, so the rmdir of "new" below must be refused until
  // "inner" is gone. Removal therefore goes from the inside out, and the last listing shows that
  // only "docs" remains at the top.
  ASSERT_EQ(mkdir(P("new/inner").c_str(), 0755), 0);
  EXPECT_TRUE(m_ring->HasRemote("/new/inner/"));

  EXPECT_EQ(ErrnoOf(rmdir(P("docs").c_str())), ENOTEMPTY);
  EXPECT_TRUE(m_ring->HasRemote("/docs/a.txt")) << "a refused removal deletes nothing";
  EXPECT_EQ(ErrnoOf(rmdir(P("new").c_str())), ENOTEMPTY);
  ASSERT_EQ(rmdir(P("new/inner").c_str()), 0);
  EXPECT_FALSE(m_ring->HasRemote("/new/inner/"));
  ASSERT_EQ(rmdir(P("new").c_str()), 0);
  EXPECT_EQ(List(""), (std::set<std::string>{".", "..", "docs"}));
}

TEST_F(FuseVolumeTest, AFileRemovedWhileOpenStaysRemoved) {
  ScopedFd file(open(P("docs/a.txt").c_str(), O_RDWR));
  int fd = file.Get();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(P("docs/a.txt").c_str()), 0);
  EXPECT_FALSE(m_ring->HasRemote("/docs/a.txt"));
  // The write makes the copy differ from what was last on the service. For a file that still has
  // its name, the final close would upload that change; here the upload would create the removed
  // file again, which the checks after Settle() rule out.
  EXPECT_EQ(pwrite(fd, "late", 4, 0), 4);
  file.Close();
  Settle();
  EXPECT_FALSE(m_ring->HasRemote("/docs/a.txt")) << "the final close does not bring it back";
  EXPECT_EQ(List("docs"), (std::set<std::string>{".", ".."}));
}

TEST_F(FuseVolumeTest, AnOpenFileRemovedKeepsWorkingAndItsNameIsFreeAtOnce) {
  // A file on the service and one made here and never uploaded; each open, removed, used, then closed.
  for (const char* name : {"docs/a.txt", "docs/new.txt"}) {
    SCOPED_TRACE(name);
    // Drops the five characters of "docs/" to get the bare name that a listing shows.
    const std::string last = std::string(name).substr(5);
    ScopedFd file(open(P(name).c_str(), O_RDWR | O_CREAT, 0644));
    int fd = file.Get();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "12345", 5, 0), 5);
    ASSERT_EQ(ErrnoOf(unlink(P(name).c_str())), 0);
    struct stat st;
    EXPECT_EQ(ErrnoOf(stat(P(name).c_str(), &st)), ENOENT);
    EXPECT_EQ(List("docs").count(last), 0u);
    ASSERT_EQ(ErrnoOf(fstat(fd, &st)), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(pwrite(fd, "67", 2, 5), 2);
    // The zeroed buffer is larger than the file, so the text ends by itself after the 7 bytes
    // read: five from the first write and two written at position 5.
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 7);
    EXPECT_EQ(std::string(buffer), "1234567");
    // The name is free for a new file while the old one is still open.
    EXPECT_EQ(WriteFile(name, O_CREAT | O_EXCL | O_WRONLY, "again"), 0);
    EXPECT_EQ(ReadFile(name), "again");
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 7) << "the removed file is not the new one";
    EXPECT_EQ(file.Close(), 0);
    Settle();
    // Checked again after the old file's final close, since that close could otherwise upload
    // "1234567" over the new file or delete the new file's copy.
    EXPECT_EQ(ReadFile(name), "again");
    EXPECT_EQ(m_ring->RemoteContent(std::string("/") + name), "again");
    ASSERT_EQ(ErrnoOf(unlink(P(name).c_str())), 0);
    Settle();
    EXPECT_FALSE(m_ring->HasRemote(std::string("/") + name));
  }
  EXPECT_EQ(List("docs"), (std::set<std::string>{".", ".."}));
  // No copy of a removed file is left in the cache: only listings and their work files.
  std::vector<std::string> left;
  // The cache is read through its host folder and not through the mount, because a copy left under
  // a removed name would not appear in any listing there.
  for (const auto& entry : std::filesystem::directory_iterator(CacheHostFolder(m_volume))) {
    std::string file = entry.path().filename().string();
    bool listing = file.ends_with(".tsd") || file.ends_with(".ls") || file == "root.txt" || file == "root.docs.txt";
    if (!listing && file != "~pending") left.push_back(file);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(FuseVolumeTest, HidingAnOpenFileNeverLosesItOrTakesOtherNames) {
  m_ring->AddFile("/docs/.fuse_hiddenkeep", "kept");
  // A rename onto an open file that fails (its source is open too) leaves the service as it was.
  {
    // The inner block makes both descriptors close before Settle(). The remote content of the
    // target is checked while they are open and again after the final closes, because a target
    // that was set aside for the rename could be lost at either point.
    ScopedFd target(open(P("top.txt").c_str(), O_RDONLY));
    ScopedFd source(open(P("docs/a.txt").c_str(), O_RDWR));
    ASSERT_GE(target.Get(), 0);
    ASSERT_GE(source.Get(), 0);
    EXPECT_EQ(ErrnoOf(rename(P("docs/a.txt").c_str(), P("top.txt").c_str())), EBUSY);
    EXPECT_EQ(m_ring->RemoteContent("/top.txt"), "xyz");
  }
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/top.txt"), "xyz");
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "hello");

  // A name in the library's hidden form is not the library's when no open file is behind it.
  EXPECT_EQ(ErrnoOf(rename(P("top.txt").c_str(), P(".fuse_hidden0123456789abcdef").c_str())), EINVAL);
  EXPECT_EQ(m_ring->RemoteContent("/top.txt"), "xyz");
  EXPECT_EQ(WriteFile(".fuse_hidden0123456789abcdef", O_CREAT | O_WRONLY, "x"), EINVAL);

  // Other names with the prefix are ordinary items of the service.
  std::set<std::string> before = List("docs");
  EXPECT_EQ(before.count(".fuse_hiddenkeep"), 1u);
  EXPECT_EQ(ReadFile("docs/.fuse_hiddenkeep"), "kept");
  EXPECT_EQ(ErrnoOf(unlink(P("docs/.fuse_hiddenkeep").c_str())), 0);
  Settle();
  EXPECT_FALSE(m_ring->HasRemote("/docs/.fuse_hiddenkeep"));
  EXPECT_EQ(WriteFile("docs/.fuse_hiddennew", O_CREAT | O_WRONLY, "new"), 0);
  EXPECT_EQ(ReadFile("docs/.fuse_hiddennew"), "new");
}

TEST_F(FuseVolumeTest, HostileNamesAreRefused) {
  // The names hold characters that Windows does not allow in file names, a comma, a control
  // character, and the byte 0xff, which never occurs in valid UTF-8. In the last one the escape
  // ends at "ff" because "u" is not a hexadecimal digit; a following letter from a to f would
  // become part of the escape.
  const char* names[] = {"a*b",         "q?",       "pipe|x", "comma,x", "colon:x",
                         "back\\slash", "quote\"x", "lt<x",   "tab\tx",  "bad\xffutf8"};
  for (const char* name : names) {
    EXPECT_EQ(WriteFile(name, O_CREAT | O_WRONLY, "x"), EINVAL) << name;
    EXPECT_EQ(ErrnoOf(mkdir(P(name).c_str(), 0755)), EINVAL) << name;
    // The source exists, so EINVAL can only come from the new name; with a missing source ENOENT
    // would be possible too.
    EXPECT_EQ(ErrnoOf(rename(P("top.txt").c_str(), P(name).c_str())), EINVAL) << name;
    struct stat st;
    EXPECT_EQ(ErrnoOf(stat(P(name).c_str(), &st)), EINVAL) << name;
  }
  Settle();
  // Settle() comes first so that a late upload would be counted. The zero sum shows that the names
  // were refused before any request for these changes was sent.
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD) + m_ring->Count(R3_KIND_MKDIR) + m_ring->Count(R3_KIND_RENAME), 0u);
  EXPECT_EQ(m_ring->RemoteContent("/top.txt"), "xyz");
}

TEST_F(FuseVolumeTest, StatfsReportsTheQuotaElseTheCacheDisk) {
  struct statvfs st;
  ASSERT_EQ(statvfs(m_sMount.c_str(), &st), 0);
  EXPECT_GT(st.f_blocks, 0u);
  EXPECT_GT(st.f_bsize, 0u);
  // The first number is the space used and the second the total. With 40,960 of 409,600 bytes
  // used, 90 units of 4,096 bytes must be left. The checks multiply by f_frsize, so they do not
  // depend on the block size that the mount reports.
  m_fuse->SetQuota(4096ull * 10, 4096ull * 100);
  ASSERT_EQ(statvfs(m_sMount.c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks * st.f_frsize, 4096ull * 100);
  EXPECT_EQ(st.f_bavail * st.f_frsize, 4096ull * 90);
}

TEST_F(FuseVolumeTest, TimesAndModesAreAnsweredAsTheDriverDoes) {
  EXPECT_EQ(ErrnoOf(chmod(P("top.txt").c_str(), 0600)), 0);
  EXPECT_EQ(ErrnoOf(utimensat(AT_FDCWD, P("top.txt").c_str(), nullptr, 0)), 0);
  EXPECT_EQ(ErrnoOf(utimensat(AT_FDCWD, P("gone.txt").c_str(), nullptr, 0)), ENOENT);
  EXPECT_EQ(ReadFile("top.txt"), "xyz");
}

// The lambdas run only in the loop below, in table order, and not while the table is built. After
// the refused calls the listing and both files are compared with the starting tree, locally and on
// the service, so a call that returns the right errno but leaves something changed still fails.
TEST_F(FuseVolumeTest, OwnersAreAcceptedAndIgnoredLinksAndSpecialFilesRefusedAndSizesBounded) {
  struct Case {
    const char* m_pszWhat;
    std::function<int()> m_call;
    int m_nErrno;
  } cases[] = {
      {"chown file", [&] { return ErrnoOf(chown(P("top.txt").c_str(), 12345, 12345)); }, 0},
      {"chown to root", [&] { return ErrnoOf(chown(P("docs/a.txt").c_str(), 0, 0)); }, 0},
      {"lchown folder", [&] { return ErrnoOf(lchown(P("docs").c_str(), 1, 1)); }, 0},
      {"chown missing", [&] { return ErrnoOf(chown(P("gone.txt").c_str(), 1, 1)); }, ENOENT},
      {"chmod", [&] { return ErrnoOf(chmod(P("top.txt").c_str(), 0600)); }, 0},
      {"symlink", [&] { return ErrnoOf(symlink("top.txt", P("link").c_str())); }, EPERM},
      {"hard link", [&] { return ErrnoOf(link(P("top.txt").c_str(), P("hard.txt").c_str())); }, EPERM},
      {"fifo", [&] { return ErrnoOf(mkfifo(P("fifo").c_str(), 0644)); }, EPERM},
      {"device", [&] { return ErrnoOf(mknod(P("dev").c_str(), S_IFCHR | 0644, makedev(1, 3))); }, EPERM},
      {"truncate beyond any file", [&] { return ErrnoOf(truncate(P("top.txt").c_str(), 999999999999999LL)); }, EFBIG},
      {"ftruncate beyond any file",
       [&] {
         ScopedFd file(open(P("docs/a.txt").c_str(), O_RDWR));
         // The result, including errno, is worked out before ScopedFd closes the file, so the
         // close cannot replace the errno of ftruncate.
         return ErrnoOf(ftruncate(file.Get(), 999999999999999LL));
       },
       EFBIG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m_call(), c.m_nErrno) << c.m_pszWhat;
  Settle();
  EXPECT_EQ(List(""), (std::set<std::string>{".", "..", "docs", "top.txt"})) << "nothing is left behind";
  EXPECT_EQ(ReadFile("top.txt"), "xyz");
  EXPECT_EQ(ReadFile("docs/a.txt"), "hello");
  EXPECT_EQ(m_ring->RemoteContent("/top.txt"), "xyz");
  EXPECT_EQ(m_ring->RemoteContent("/docs/a.txt"), "hello");
}

TEST_F(FuseVolumeTest, TimesSetHereAndFolderChangesShowAsOnALocalDisk) {
  // Returns the modification time first and the access time second, the opposite of the array
  // given to utimensat, where index 0 is the access time. This is why first is compared with
  // set[1] and second with set[0]. The structure is cleared so that a failed stat yields zeros and
  // not leftover stack content.
  auto timesOf = [&](const std::string& relative) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    EXPECT_EQ(ErrnoOf(stat(P(relative).c_str(), &st)), 0) << relative;
    return std::make_pair(st.st_mtim, st.st_atim);
  };
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  const timespec set[2] = {{978307200, 5}, {981173106, 123456789}};  // 2001-01-01, 2001-02-03 04:05:06.123456789
  // A time set is kept to the nanosecond: on a file, an open file, a folder and the top folder.
  for (const char* name : {"top.txt", "docs", "docs/a.txt", ""}) {
    ASSERT_EQ(ErrnoOf(utimensat(AT_FDCWD, P(name).c_str(), set, 0)), 0) << name;
    auto [mtime, atime] = timesOf(name);
    EXPECT_TRUE(same(mtime, set[1])) << name << " " << mtime.tv_sec << "." << mtime.tv_nsec;
    EXPECT_TRUE(same(atime, set[0])) << name;
  }
  {
    ScopedFd file(open(P("top.txt").c_str(), O_RDONLY));
    // UTIME_OMIT counts only in the nanosecond field; the seconds beside it are ignored. So the
    // access time keeps its earlier value and only the modification time moves to 1,000,000,000.
    const timespec later[2] = {{UTIME_OMIT, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(ErrnoOf(futimens(file.Get(), later)), 0);
  }
  EXPECT_TRUE(same(timesOf("top.txt").first, timespec{1000000000, 0}));
  EXPECT_TRUE(same(timesOf("top.txt").second, set[0])) << "an omitted time stays";
  EXPECT_EQ(ErrnoOf(utimensat(AT_FDCWD, P("gone.txt").c_str(), set, 0)), ENOENT);

  // A write after the times were set shows as a change.
  ASSERT_EQ(ErrnoOf(utimensat(AT_FDCWD, P("docs/a.txt").c_str(), set, 0)), 0);
  // One second of slack, because the clock read here and the one that stamps the file may round
  // differently. The time set just above lies in 2001, so a write that left it in place still
  // fails the check by years.
  const time_t beforeWrite = time(nullptr) - 1;
  EXPECT_EQ(WriteFile("docs/a.txt", O_WRONLY | O_APPEND, "more"), 0);
  EXPECT_GE(timesOf("docs/a.txt").first.tv_sec, beforeWrite);

  // A copier's pattern: a temporary file gets its times, then its final name; the times go with the name. A new
  // file that takes a removed one's name starts with times of its own.
  ASSERT_EQ(WriteFile("docs/.part", O_CREAT | O_WRONLY, "part"), 0);
  ASSERT_EQ(ErrnoOf(utimensat(AT_FDCWD, P("docs/.part").c_str(), set, 0)), 0);
  ASSERT_EQ(ErrnoOf(rename(P("docs/.part").c_str(), P("docs/final.txt").c_str())), 0);
  EXPECT_TRUE(same(timesOf("docs/final.txt").first, set[1]));
  ASSERT_EQ(ErrnoOf(unlink(P("docs/final.txt").c_str())), 0);
  ASSERT_EQ(WriteFile("docs/final.txt", O_CREAT | O_WRONLY, "new"), 0);
  EXPECT_FALSE(same(timesOf("docs/final.txt").first, set[1])) << "the removed file's times stayed with its name";
  ASSERT_EQ(ErrnoOf(unlink(P("docs/final.txt").c_str())), 0);

  // Making, removing and renaming items changes their folder's time; a folder made here shows its own.
  const time_t before = time(nullptr) - 1;
  // The rows depend on their order: "unlink" removes the file that "create" made, and "rename"
  // moves top.txt into the folder that "mkdir" made. docs/sub is made before the loop so that
  // "rmdir" has something to remove.
  struct Change {
    const char* m_pszWhat;
    std::function<int()> m_call;
    const char* m_pszFolder;
  } changes[] = {
      {"create", [&] { return WriteFile("docs/new.txt", O_CREAT | O_WRONLY, "n"); }, "docs"},
      {"mkdir", [&] { return ErrnoOf(mkdir(P("made").c_str(), 0755)); }, ""},
      {"unlink", [&] { return ErrnoOf(unlink(P("docs/new.txt").c_str())); }, "docs"},
      {"rename", [&] { return ErrnoOf(rename(P("top.txt").c_str(), P("made/top.txt").c_str())); }, "made"},
      {"rmdir", [&] { return ErrnoOf(rmdir(P("docs/sub").c_str())); }, "docs"},
  };
  ASSERT_EQ(ErrnoOf(mkdir(P("docs/sub").c_str(), 0755)), 0);
  for (const Change& change : changes) {
    // The folder is put back to 2001 before each change, so a recent time afterwards can only come
    // from that change and not from an earlier row.
    ASSERT_EQ(ErrnoOf(utimensat(AT_FDCWD, P(change.m_pszFolder).c_str(), set, 0)), 0) << change.m_pszWhat;
    ASSERT_EQ(change.m_call(), 0) << change.m_pszWhat;
    EXPECT_GE(timesOf(change.m_pszFolder).first.tv_sec, before) << change.m_pszWhat;
  }
  EXPECT_GE(timesOf("made").first.tv_sec, before);
}

TEST_F(FuseVolumeTest, AFolderCountsItsSubfoldersOnceListed) {
  // The count follows the Unix custom for folders: 2 plus the number of subfolders. The cast to a
  // signed long lets it be compared with the table without a warning about mixed signs.
  auto links = [&](const std::string& relative) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    EXPECT_EQ(ErrnoOf(stat(P(relative).c_str(), &st)), 0) << relative;
    return static_cast<long>(st.st_nlink);
  };
  ASSERT_EQ(ErrnoOf(mkdir(P("docs/one").c_str(), 0755)), 0);
  // Both folders are listed before the steps because a count is known only for a folder that has
  // been listed; without this the first row would see 1 and not 3.
  List("");
  List("docs");
  // m_nTop is the count of the mount's top folder, not of the folder named "top" made in a later
  // row. It starts at 3 for docs, reaches 4 with "top" and 5 when "two" moves up, and falls to 4
  // when "two" replaces "top". docs goes 3, 4, 3, 2 as "two" comes and goes and "one" is removed.
  struct Step {
    const char* m_pszWhat;
    std::function<int()> m_call;
    long m_nTop;
    long m_nDocs;
  } steps[] = {
      {"listed", [] { return 0; }, 3, 3},
      {"mkdir", [&] { return ErrnoOf(mkdir(P("docs/two").c_str(), 0755)); }, 3, 4},
      {"mkdir at the top", [&] { return ErrnoOf(mkdir(P("top").c_str(), 0755)); }, 4, 4},
      {"move a folder up", [&] { return ErrnoOf(rename(P("docs/two").c_str(), P("two").c_str())); }, 5, 3},
      {"move it onto an empty one", [&] { return ErrnoOf(rename(P("two").c_str(), P("top").c_str())); }, 4, 3},
      {"rmdir", [&] { return ErrnoOf(rmdir(P("docs/one").c_str())); }, 4, 2},
      {"a file changes nothing", [&] { return WriteFile("docs/f.txt", O_CREAT | O_WRONLY, "f"); }, 4, 2},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.m_call(), 0) << step.m_pszWhat;
    EXPECT_EQ(links(""), step.m_nTop) << step.m_pszWhat;
    EXPECT_EQ(links("docs"), step.m_nDocs) << step.m_pszWhat;
  }
  // After the moves this is the former "two", which no call has listed yet. A count of 1 marks the
  // number as unknown; after the listing it becomes 2, the value of a folder without subfolders.
  EXPECT_EQ(links("top"), 1) << "a folder not listed yet is not counted";
  List("top");
  EXPECT_EQ(links("top"), 2);
}

TEST_F(FuseVolumeTest, ItemsMadeHereShowARealTimeNotTheZeroTime) {
  {
    ScopedFd file(open(P("fresh.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_GE(file.Get(), 0);
    ASSERT_EQ(write(file.Get(), "new", 3), 3);
  }
  ASSERT_EQ(ErrnoOf(mkdir(P("made").c_str(), 0755)), 0);
  // The start of the year 2000 in UTC. An unset time would show as 1970 or, counted from the
  // Windows epoch, as 1601, and both lie below it. There is no Settle() before the stat, so the
  // time must be right whether or not the upload has finished.
  const time_t year2000 = 946684800;
  for (const char* name : {"fresh.txt", "made"}) {
    struct stat st;
    ASSERT_EQ(ErrnoOf(stat(P(name).c_str(), &st)), 0) << name;
    EXPECT_GT(st.st_mtim.tv_sec, year2000) << name;
  }
}

TEST_F(FuseVolumeTest, BusyMountIsRemovedLazilyAndItsOpenFilesStillClose) {
  ScopedFd file(open(P("new.txt").c_str(), O_CREAT | O_WRONLY, 0644));
  int fd = file.Get();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "kept", 4), 4);
  // The open descriptor would make an ordinary unmount fail as busy. The lazy one takes the mount
  // out of the table at once, while the file system lives on until the last descriptor is closed,
  // so the loop behind it must keep serving.
  m_fuse->Unmount(true);
  EXPECT_FALSE(_inMountInfo(m_sMount));
  // The program inside keeps its view until it leaves; its file still reaches the final close and upload.
  EXPECT_EQ(write(fd, "!", 1), 1);
  file.Close();
  bool uploaded = false;
  // Polls for at most 500 times 20 ms, about 10 seconds. The expected "kept!" includes the byte
  // written after the unmount, so both writes must have reached the upload.
  for (int i = 0; i < 500 && !uploaded; ++i) {
    uploaded = m_ring->RemoteContent("/new.txt") == "kept!";
    if (!uploaded) usleep(20000);
  }
  EXPECT_TRUE(uploaded) << "remote content: " << m_ring->RemoteContent("/new.txt");
  EXPECT_TRUE(m_fuse->WaitForFinalCloses(10000));
}

TEST_F(FuseVolumeTest, FsyncUploadsTheFileNowAndFailsWithEioWhenItCannot) {
  ScopedFd file(open(P("docs/s.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
  ASSERT_GE(file.Get(), 0);
  ASSERT_EQ(write(file.Get(), "synced", 6), 6);
  EXPECT_EQ(ErrnoOf(fsync(file.Get())), 0);
  EXPECT_EQ(m_ring->RemoteContent("/docs/s.txt"), "synced") << "on the service before the close";
  // The failure stays in force until ClearResult, so fdatasync cannot pass by trying again. The
  // "!" is then only in the local copy; the result is cleared before the close so that the final
  // upload can deliver it.
  m_ring->SetResult(R3_KIND_UPLOAD, 12);
  ASSERT_EQ(write(file.Get(), "!", 1), 1);
  EXPECT_EQ(ErrnoOf(fdatasync(file.Get())), EIO);
  EXPECT_EQ(m_ring->RemoteContent("/docs/s.txt"), "synced");
  m_ring->ClearResult(R3_KIND_UPLOAD);
  EXPECT_EQ(file.Close(), 0);
  Settle();
  EXPECT_EQ(m_ring->RemoteContent("/docs/s.txt"), "synced!") << "the final close uploads what fsync could not";
}

// The servicer writes a listing and a download under '~' names beside their place first (the reply text and the
// new listing under two, a download under one) and moves them in: the scripted servicer does the same here, so a
// name the cache cannot hold fails as it does for real.
void _stageLikeTheServicer(ScriptedRing3& ring) {
  // The member pointer selects which path of the request is redirected, so one lambda serves both
  // kinds. With prefix "~~", "c:\x\root.txt" is first written as "c:\x\~~root.txt" and then moved
  // over its target; a path without a backslash gets the prefix at its start. The longer name is
  // the point: a name that just fits by itself can fail with the prefix.
  auto staged = [&ring](const R3Request& request, std::string R3Request::*path, const std::string& prefix) -> LONG {
    R3Request copy = request;
    const std::string& target = request.*path;
    size_t slash = target.rfind('\\');
    copy.*path = target.substr(0, slash + 1) + prefix + target.substr(slash + 1);
    LONG result = ring.Serve(copy);
    if (result != 0) return result;
    return MoveFileExA((copy.*path).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
  };
  // The handlers copy the lambda because it is a local of this function and they run long after it
  // returns. The servicer is held by reference, which is sound because the handlers are stored in
  // that same object.
  ring.SetHandler(R3_KIND_EXPLORE, [staged](const R3Request& r) { return staged(r, &R3Request::m_sPath2, "~~"); });
  ring.SetHandler(R3_KIND_DOWNLOAD, [staged](const R3Request& r) { return staged(r, &R3Request::m_sPath1, "~"); });
}

// Files of the site cache folder whose name holds text.
std::vector<std::string> _cacheFilesWith(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened looks the same as one without a match, so an empty result alone
  // does not prove that the folder exists.
  if (dir == nullptr) return found;
  for (int i = 0; i < 100000; ++i) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::string(entry->d_name).find(text) != std::string::npos) found.push_back(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Empties the site cache folder of copies and listings, as clearing the cache does (the record of unsynced copies
// stays).
void _clearCache(const std::string& folder) {
  // The names are collected completely before the first unlink, so the folder is not changed while
  // it is being read. "~pending" does not contain "root" and therefore stays.
  for (const std::string& name : _cacheFilesWith(folder, "root")) {
    EXPECT_EQ(unlink((folder + "/" + name).c_str()), 0) << name;
  }
}

// Limits of the drive: names of up to 255 bytes, paths of up to 1,088 bytes (the request's "X:" and the path
// within 1,090); the cache shortens the names it keeps.
const size_t kNameMax = 255;
const size_t kPathMax = 1088;
// The search suffix is four bytes long, so a folder's path may have at most 1,084 bytes where a
// file's may have 1,088.
const size_t kFolderPathMax = kPathMax - 4;  // a search of its items adds "\\*.*"

// Four folders of 255 bytes below the top: a path of 1,024 bytes.
std::string _deepChain() {
  std::string chain;
  // Each level is a slash and 255 equal digits, so four levels give 4 * 256 = 1,024 bytes. A
  // different digit per level makes a mix-up of levels visible.
  for (int i = 0; i < 4; ++i) chain += "/" + std::string(kNameMax, static_cast<char>('0' + i));
  return chain;
}

TEST_F(FuseVolumeTest, ListingsShowOnlyNamesTheDriveCanServe) {
  _stageLikeTheServicer(*m_ring);
  const std::string chain = _deepChain();
  // The search starts at 1 to pass the leading slash. It finds the slashes at 256, 512 and 768 and
  // adds the folder that ends before each; no slash follows the fourth folder, so that one is
  // added after the loop.
  for (size_t end = chain.find('/', 1); end != std::string::npos; end = chain.find('/', end + 1))
    m_ring->AddFolder(chain.substr(0, end) + "/");
  m_ring->AddFolder(chain + "/");
  // The rows sit in pairs on both sides of a limit. Below the chain, a file name of 1,088 - 1,024
  // - 1 = 63 bytes makes a path of exactly 1,088 and is listed, while 64 bytes makes 1,089 and is
  // refused. For folders the same sum with 1,084 gives 59 and 60 bytes.
  struct Case {
    std::string m_sPath;  // on the drive
    bool m_bFolder;
    bool m_bListed;
    int m_nStatErrno;  // of a lookup when not listed
  } cases[] = {
      {"/" + std::string(200, 'a'), false, true, 0},
      {"/" + std::string(kNameMax, 'b'), false, true, 0},
      {"/" + std::string(kNameMax + 1, 'e'), false, false, ENAMETOOLONG},
      {"/" + std::string(556, 'h'), false, false, ENAMETOOLONG},
      {"/" + std::string(kNameMax, 'i'), true, true, 0},
      {"/" + std::string(300, 'k'), true, false, ENAMETOOLONG},
      {chain + "/" + std::string(kPathMax - chain.size() - 1, 'm'), false, true, 0},
      {chain + "/" + std::string(kPathMax - chain.size(), 'n'), false, false, ENAMETOOLONG},
      {chain + "/" + std::string(kFolderPathMax - chain.size() - 1, 'o'), true, true, 0},
      // A folder name a file could have, but whose items could not be searched: not listed, so not found.
      {chain + "/" + std::string(kFolderPathMax - chain.size(), 'p'), true, false, ENOENT},
  };
  for (const Case& c : cases) {
    if (c.m_bFolder) {
      m_ring->AddFolder(c.m_sPath + "/");
    } else {
      m_ring->AddFile(c.m_sPath, "content of " + c.m_sPath.substr(c.m_sPath.size() - 3));
    }
  }
  for (const Case& c : cases) {
    // Gives the parent without its leading slash, as List() expects: a path whose only slash is
    // the first gives "", the top folder, and a longer one gives the text between the first and
    // the last slash.
    std::string parent = c.m_sPath.substr(1, c.m_sPath.rfind('/') == 0 ? 0 : c.m_sPath.rfind('/') - 1);
    std::string name = c.m_sPath.substr(c.m_sPath.rfind('/') + 1);
    EXPECT_EQ(List(parent).count(name), c.m_bListed ? 1u : 0u) << c.m_sPath.size() << " bytes";
    struct stat st;
    if (!c.m_bListed) {
      EXPECT_EQ(ErrnoOf(stat(P(c.m_sPath.substr(1)).c_str(), &st)), c.m_nStatErrno) << c.m_sPath.size() << " bytes";
    } else if (c.m_bFolder) {
      ASSERT_EQ(stat(P(c.m_sPath.substr(1)).c_str(), &st), 0) << c.m_sPath.size() << " bytes";
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(List(c.m_sPath.substr(1)), (std::set<std::string>{".", ".."})) << c.m_sPath.size() << " bytes";
    } else {
      EXPECT_EQ(ReadFile(c.m_sPath.substr(1)), "content of " + c.m_sPath.substr(c.m_sPath.size() - 3))
          << c.m_sPath.size() << " bytes";
    }
  }
  Settle();
  EXPECT_EQ(m_ring->Count(R3_KIND_UPLOAD), 0u);
}

TEST_F(FuseVolumeTest, WhatTheDriveCouldNotServeAgainIsNotCreated) {
  _stageLikeTheServicer(*m_ring);
  const std::string chain = _deepChain();
  // Makes the chain from the top down, since mkdir needs an existing parent. The loop has no
  // condition of its own: when no further slash is found, end is npos, the whole chain is made as
  // the last folder, and the break leaves.
  for (size_t end = chain.find('/', 1);; end = chain.find('/', end + 1)) {
    ASSERT_EQ(mkdir(P(chain.substr(1, end == std::string::npos ? std::string::npos : end - 1)).c_str(), 0755), 0);
    if (end == std::string::npos) break;
  }
  enum Kind { kFile, kFolder, kRenamedFile, kRenamedFolder };
  // The order of the rows matters. The refused renames leave top.txt and docs in place for the
  // rows after them, and a successful rename of top.txt is undone at the end of its round. The
  // rename of docs is not undone, so a later row that needs docs would fail.
  struct Case {
    Kind m_kind;
    std::string m_sPath;
    int m_nErrno;
  } cases[] = {
      {kFile, "/" + std::string(kNameMax, 'a'), 0},
      {kFile, chain + "/" + std::string(kPathMax - chain.size() - 1, 'e'), 0},
      {kFile, chain + "/" + std::string(kPathMax - chain.size(), 'f'), ENAMETOOLONG},
      {kFolder, "/" + std::string(kNameMax, 'g'), 0},
      {kFolder, chain + "/" + std::string(kFolderPathMax - chain.size() - 1, 'i'), 0},
      {kFolder, chain + "/" + std::string(kFolderPathMax - chain.size(), 'j'), ENAMETOOLONG},
      {kRenamedFile, chain + "/" + std::string(kPathMax - chain.size(), 'l'), ENAMETOOLONG},
      {kRenamedFolder, chain + "/" + std::string(kFolderPathMax - chain.size(), 'm'), ENAMETOOLONG},
      {kRenamedFile, "/" + std::string(kNameMax, 'n'), 0},
      // The folder's 'a.txt' fits below it too.
      {kRenamedFolder, "/" + std::string(kNameMax, 'o'), 0},
  };
  std::string cache = CacheHostFolder(m_volume);
  for (const Case& c : cases) {
    Settle();
    // Taken after Settle(), so that uploads still running from the previous row are not counted
    // against this one. A refused row must leave this number unchanged.
    size_t raised = m_ring->Requests().size();
    std::string path = c.m_sPath.substr(1);
    std::string name = c.m_sPath.substr(c.m_sPath.rfind('/') + 1);
    int result = 0;
    switch (c.m_kind) {
      case kFile:
        result = WriteFile(path, O_CREAT | O_WRONLY | O_TRUNC, "made " + name.substr(0, 3));
        break;
      case kFolder:
        result = ErrnoOf(mkdir(P(path).c_str(), 0755));
        break;
      case kRenamedFile:
        result = ErrnoOf(rename(P("top.txt").c_str(), P(path).c_str()));
        break;
      case kRenamedFolder:
        result = ErrnoOf(rename(P("docs").c_str(), P(path).c_str()));
        break;
    }
    EXPECT_EQ(result, c.m_nErrno) << c.m_sPath.size() << " bytes, kind " << c.m_kind;
    Settle();
    if (c.m_nErrno != 0) {
      EXPECT_EQ(m_ring->Requests().size(), raised) << "nothing reaches the service: " << c.m_sPath.size();
      std::vector<std::string> left = _cacheFilesWith(cache, name);
      EXPECT_TRUE(left.empty()) << "nothing is left in the cache: " << c.m_sPath.size();
      continue;
    }
    // Made: it is served again from a cache cleared of every copy and listing.
    _clearCache(cache);
    std::string parent = path.rfind('/') == std::string::npos ? std::string() : path.substr(0, path.rfind('/'));
    EXPECT_EQ(List(parent).count(name), 1u) << c.m_sPath.size() << " bytes, kind " << c.m_kind;
    switch (c.m_kind) {
      case kFile:
        EXPECT_EQ(ReadFile(path), "made " + name.substr(0, 3)) << c.m_sPath.size();
        break;
      case kFolder:
        EXPECT_EQ(List(path), (std::set<std::string>{".", ".."})) << c.m_sPath.size();
        break;
      case kRenamedFile:
        EXPECT_EQ(ReadFile(path), "xyz") << c.m_sPath.size();
        // Moves the file back under its first name so that a later row can rename top.txt again.
        // This is an ASSERT because those rows would otherwise fail for the wrong reason.
        ASSERT_EQ(rename(P(path).c_str(), P("top.txt").c_str()), 0);
        break;
      case kRenamedFolder:
        EXPECT_EQ(ReadFile(path + "/a.txt"), "hello") << c.m_sPath.size();
        break;
    }
  }
}

}  // namespace
