// Tests of files on DOS paths: path mapping, wildcards, handles, sharing across handles and processes, locks,
// searches and the stdio wrappers. Single-threaded except where a test starts its own threads or child.
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/mountinfo.h"
#include "platform/root.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

constexpr DWORD kRead = GENERIC_READ;
constexpr DWORD kWrite = GENERIC_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Lacks FILE_SHARE_DELETE, which kShareAll adds. The tests on deleting and moving open files
// depend on this difference, so the two are not interchangeable.
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Fixture for the tests that touch files. The drive resolver is state shared by the whole process,
// so it is put back to the default both before and after each test. TearDown runs even when an
// ASSERT ends a test early, so a resolver set by one test does not reach the next.
class FilesTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    platform::SetDriveResolver(nullptr);
    platform::DriveCDir();  // makes drive C: for host-side set-up
  }
  void TearDown() override {
    platform::SetDriveResolver(nullptr);
    TempRootTest::TearDown();
  }

  // Has no slash at the end, so callers append "/name" to it.
  std::string DriveC() const { return HostPath("drive_c"); }
  // SKYBIN_DRIVES must be set when this runs, since a std::string cannot be built from a null
  // pointer.
  static std::string Drives() { return std::getenv("SKYBIN_DRIVES"); }

  // Replaces {C} and {D} by the folders of drive C: and of the drives.
  std::string Expand(std::string text) const {
    // Replaces only the first occurrence of each key, which is enough because a table entry holds
    // at most one. Text without a key, such as "/home/me/cache", comes back unchanged.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{C}", DriveC()}, {"{D}", Drives()}}) {
      size_t at = text.find(key);
      if (at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  }

  // The default OPEN_ALWAYS creates a missing file, so tests that need the file to be there
  // already pass OPEN_EXISTING. Failure is INVALID_HANDLE_VALUE, not null.
  static HANDLE Open(const std::string& dos, DWORD access, DWORD share, DWORD creation = OPEN_ALWAYS) {
    return CreateFileA(dos.c_str(), access, share, nullptr, creation, 0, nullptr);
  }
};

// Reads from the handle's current position, not from the start. The loop is bounded, so at most
// 1000 * 64 = 64000 bytes come back and a ReadFile that never reports the end cannot hang the
// test.
std::string ReadAll(HANDLE file) {
  std::string text;
  char buffer[64];
  for (int i = 0; i < 1000; ++i) {
    DWORD read = 0;
    // A successful read of 0 bytes is the end of the file. A failed read also ends the loop, and
    // the text gathered so far is returned without any sign of the error.
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr) || read == 0) break;
    text.append(buffer, read);
  }
  return text;
}

// Waits (bounded) for the child to end; kills it when it does not.
void StopChild(pid_t pid) {
  // 1000 tries with 10 ms between them give the child about 10 seconds. With WNOHANG, waitpid
  // returns 0 while the child still runs, so only its own pid means that it has ended and been
  // reaped.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Blocks without a bound, which is acceptable after SIGKILL, and reaps the child so that no
  // zombie stays behind.
  waitpid(pid, nullptr, 0);
}

// --- path mapping ---------------------------------------------------------------------------------------------

TEST_F(FilesTest, DosPathToHostTable) {
  // "Mixed/ABC" and "Mixed/abc" differ only in case, so the table can check that an exact spelling
  // wins over a match that ignores case.
  for (const char* folder : {"Cache/Host:8080(1)", "Mixed/ABC", "Mixed/abc", "Mixed/Only"}) {
    std::filesystem::create_directories(DriveC() + "/" + folder);
  }
  // Gives M: a folder to map to. Q: gets none, which is why its translation has to fail.
  std::filesystem::create_directories(Drives() + "/M");
  struct Case {
    const char* dos;
    const char* host;  // null when the translation fails
    DWORD error;
  };
  // Existing parts take the spelling found on the host, and parts that do not exist keep the
  // spelling given: "C:\mixed\ONLY\new\File" becomes Mixed/Only/new/File. "Abc" matches neither
  // folder exactly and must give ABC, the first of the two in byte order. On a drive, ".." stops
  // at the root: in "c:\a\.\b\..\..\..\c" two of them remove b and a, the third has no effect, and
  // {C}/c remains. A relative path has no such floor, so "a\..\..\b" keeps one ".." and gives
  // "../b".
  const Case cases[] = {
      {"C:\\windows\\temp\\x.tsd", "{C}/windows/temp/x.tsd", 0},
      {"c:/Windows\\TEMP/", "{C}/windows/temp", 0},
      {"C:", "{C}", 0},
      {"C:\\", "{C}", 0},
      {"\\windows", "{C}/windows", 0},
      {"z:\\home\\me\\cache", "/home/me/cache", 0},
      {"Z:\\", "/", 0},
      {"rel\\sub/f.txt", "rel/sub/f.txt", 0},
      {"..\\x", "../x", 0},
      {"a\\..\\..\\b", "../b", 0},
      {"C:\\cache\\HOST:8080(1)\\root.tsd", "{C}/Cache/Host:8080(1)/root.tsd", 0},
      {"C:\\WINDOWS\\Temp\\New.TXT", "{C}/windows/temp/New.TXT", 0},
      {"C:\\mixed\\abc", "{C}/Mixed/abc", 0},
      {"C:\\mixed\\Abc", "{C}/Mixed/ABC", 0},
      {"C:\\mixed\\ONLY\\new\\File", "{C}/Mixed/Only/new/File", 0},
      {"C:\\..\\..\\etc\\passwd", "{C}/etc/passwd", 0},
      {"c:\\a\\.\\b\\..\\..\\..\\c", "{C}/c", 0},
      {"M:\\data", "{D}/M/data", 0},
      {"m:data", "{D}/M/data", 0},
      {"Q:\\x", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share", nullptr, ERROR_BAD_NETPATH},
      {"", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    std::string host;
    // Clears the code left by an earlier row, so that the check below sees only what this call
    // stored.
    SetLastError(0);
    bool ok = platform::DosPathToHost(c.dos, host);
    // Fatal on purpose: if a translation succeeded where none was expected, Expand would be called
    // with a null c.host.
    ASSERT_EQ(ok, c.host != nullptr);
    if (ok) {
      EXPECT_EQ(host, Expand(c.host));
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(FilesTest, TooLongPathsFailWithoutBeingCut) {
  std::string host;
  // 255 characters is the longest single name accepted and 256 is the first one refused. The part
  // does not exist, so the limit is applied to the text itself.
  EXPECT_TRUE(platform::DosPathToHost(("C:\\" + std::string(255, 'n')).c_str(), host));
  SetLastError(0);
  EXPECT_FALSE(platform::DosPathToHost(("C:\\" + std::string(256, 'n')).c_str(), host));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  std::string deep = "Z:";
  // Each part has 250 characters and is acceptable alone, but 17 * 251 gives 4267 characters, more
  // than the 4096 of PATH_MAX on Linux. This reaches the limit on the whole path, not the one on a
  // single name.
  for (int i = 0; i < 17; ++i) deep += "\\" + std::string(250, 'd');
  SetLastError(0);
  EXPECT_FALSE(platform::DosPathToHost(deep.c_str(), host));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(Open(deep, kRead, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(FilesTest, HostPathToDosTable) {
  std::filesystem::create_directories(Drives() + "/M");
  struct Case {
    std::string host;
    std::string dos;
  };
  // A folder of a drive is preferred to Z:, which could name every absolute path. A drive's own
  // folder becomes its root with a backslash, whether or not the host path ends in a slash. A
  // relative path gets no drive, only its slashes are turned.
  const Case cases[] = {
      {"{C}/windows/temp", "C:\\windows\\temp"},
      {"{C}", "C:\\"},
      {"{C}/", "C:\\"},
      {"/home/me", "Z:\\home\\me"},
      {"/", "Z:\\"},
      {"{D}/M/x/y", "M:\\x\\y"},
      {"rel/x", "rel\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(platform::HostPathToDos(Expand(c.host)), c.dos);
  }
  // A sibling whose name merely starts like drive C's folder is not on C:.
  std::string sibling = DriveC() + "x/f";
  // Built at run time because the temporary root differs between runs. The sibling is
  // ".../drive_cx/f", so comparing prefixes without looking for a slash after "drive_c" would
  // wrongly place it on C:.
  std::string expected = "Z:" + sibling;
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(platform::HostPathToDos(sibling), expected);
}

// At namespace scope because FolderResolver receives nothing but the letter. It is read on each
// call, so the test can change the folder without setting the resolver again.
std::string g_resolvedFolder;
// Compares with the capital letter only, yet the test also uses "r:", so the letter has to arrive
// in upper case. An empty result means that the resolver has no folder for the letter. C: and Z:
// get that answer too and must still work.
std::string FolderResolver(char letter) { return letter == 'R' ? g_resolvedFolder : std::string(); }

// A letter is a drive only where something is mounted: an existing but empty mount point is offered to the
// user, and a mount of another file system is a fixed disk. (Mounts of this system, type "fuse.skybin", are
// told apart in the mount-table test below; mounting needs privileges or FUSE.)
TEST_F(FilesTest, DriveResolverDriveTypesAndLogicalDrives) {
  // Bit n stands for the letter 'A' + n, so C: is bit 2 and Z: is bit 25.
  const DWORD cz = (1u << 2) | (1u << 25);
  g_resolvedFolder = HostPath("remote");
  platform::SetDriveResolver(&FolderResolver);
  EXPECT_EQ(GetDriveTypeA("R:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));  // resolved folder missing
  ASSERT_EQ(mkdir(g_resolvedFolder.c_str(), 0700), 0);
  EXPECT_EQ(GetDriveTypeA("R:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));  // a folder, nothing mounted
  EXPECT_EQ(GetLogicalDrives(), cz);
  std::string host;
  // Translating a path does not depend on a mount. R: counts as no drive at this point, yet its
  // paths map to the folder and back.
  ASSERT_TRUE(platform::DosPathToHost("r:\\x\\y", host));
  EXPECT_EQ(host, g_resolvedFolder + "/x/y");
  EXPECT_EQ(platform::HostPathToDos(g_resolvedFolder + "/x"), "R:\\x");

  g_resolvedFolder = "/proc";  // mounted on every Linux system, by something else
  struct Case {
    const char* root;
    UINT type;
  };
  // Null asks about the current drive. A root may be written with a backslash, a slash or neither,
  // in either case. "C:\windows" exists but is not a root, so it gets the same answer as a letter
  // with nothing behind it.
  const Case cases[] = {
      {nullptr, DRIVE_FIXED}, {"C:\\", DRIVE_FIXED}, {"c:", DRIVE_FIXED},         {"Z:/", DRIVE_FIXED},
      {"R:\\", DRIVE_FIXED},  {"r:", DRIVE_FIXED},   {"M:\\", DRIVE_NO_ROOT_DIR}, {"C:\\windows", DRIVE_NO_ROOT_DIR},
      {"", DRIVE_NO_ROOT_DIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root ? c.root : "(null)");
    EXPECT_EQ(GetDriveTypeA(c.root), c.type);
  }
  // R: is DRIVE_FIXED in the table above and still has no bit here, so the two calls may disagree
  // about a letter.
  EXPECT_EQ(GetLogicalDrives(), cz);  // only this system's mounts are drives

  platform::SetDriveResolver(nullptr);  // default: the drives folder, which still maps an unmounted letter
  std::filesystem::create_directories(Drives() + "/M");
  EXPECT_EQ(GetDriveTypeA("M:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(GetLogicalDrives(), cz);
  ASSERT_TRUE(platform::DosPathToHost("M:\\a", host));
  EXPECT_EQ(host, Drives() + "/M/a");
}

TEST(MountInfoTest, LinesAndTopmostMount) {
  struct Case {
    const char* line;
    bool ok;
    const char* mountPoint;
    const char* type;
  };
  // The mount point is the fifth field, and the type follows the lone "-". Between the options and
  // that separator stands a varying number of optional fields, none in the /proc line and three in
  // the tmpfs line, so the parser has to look for the separator instead of counting. Blanks and
  // backslashes in a mount point are written as octal escapes: \040 is a space, \134 a backslash
  // and \011 a tab, so "/a\040b\134c\011d" is read as "/a b\c<tab>d".
  const Case cases[] = {
      {"36 35 98:0 / /home/u/Skybin/X rw,nosuid,nodev,relatime shared:1 - fuse.skybin skybin rw,user_id=1000", true,
       "/home/u/Skybin/X", "fuse.skybin"},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw", true, "/proc", "proc"},
      {"40 1 0:5 / /a\\040b\\134c\\011d rw master:2 propagate_from:1 unbindable - tmpfs none rw", true,
       "/a b\\c\td", "tmpfs"},
      {"40 1 0:5 / /x rw - fuse.skybin", false, "", ""},       // no source
      {"40 1 0:5 / /x rw shared:1 fuse skybin rw", false, "", ""},  // no separator
      {"40 1 0:5 / relative rw - ext4 /dev/sda rw", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    platform::MountEntry entry;
    ASSERT_EQ(platform::ParseMountInfoLine(c.line, entry), c.ok);
    // After a failed parse the content of entry is not checked, so callers should not rely on it.
    if (!c.ok) continue;
    EXPECT_EQ(entry.mountPoint, c.mountPoint);
    EXPECT_EQ(entry.type, c.type);
  }

  // MountTypeAt looks for an exact mount point: "/d" is a parent of mounts and lies below "/", but
  // gives an empty type. For a point listed twice the later line decides, so Y is tmpfs. The
  // unparsable last line must be skipped without spoiling the other results.
  const std::string table =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "50 27 0:40 / /d/X rw,nosuid - fuse.skybin skybin rw\n"
      "51 27 0:41 / /d/Y rw - fuse.skybin skybin rw\n"
      "52 51 0:42 / /d/Y rw - tmpfs tmpfs rw\n"  // mounted over Y: the topmost counts
      "53 27 0:43 / /d/Z\\040Q rw - fuse.example host:/ rw\n"
      "garbage\n";
  EXPECT_EQ(platform::MountTypeAt(table, "/d/X"), "fuse.skybin");
  EXPECT_EQ(platform::MountTypeAt(table, "/d/Y"), "tmpfs");
  EXPECT_EQ(platform::MountTypeAt(table, "/d/Z Q"), "fuse.example");
  EXPECT_EQ(platform::MountTypeAt(table, "/d/W"), "");
  EXPECT_EQ(platform::MountTypeAt(table, "/d"), "");
  // The form with one argument asks the running system instead of a given table, so this check
  // needs /proc to be mounted.
  EXPECT_EQ(platform::MountTypeAt("/proc"), "proc");
}

// --- wildcards ------------------------------------------------------------------------------------------------

TEST(WildcardMatchTest, Table) {
  // Both strings are UTF-8. The rows with an accented letter followed by "c" split the literal
  // because a hex escape takes in every hex digit after it, so "\xA9c" would be read as one
  // escape.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "readme", true},
      {"*.*", "a.b.c", true},
      {"*", ".profile", true},
      {"*.txt", "A.TXT", true},
      {"*.TXT", "notes.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"a??c",
       "a\xC3\xA9"
       "c",
       false},
      {"?", "\xE2\x82\xAC", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*ab", "aab", true},
      {"root.*", "root", true},
      {"root.*", "root.tsd", true},
      {"root.*", "rooted", false},
      {"host:8080(1)", "HOST:8080(1)", true},
      {"*(1)", "host:8080(1)", true},
      {"abc", "abcd", false},
      {"ab*", "ab", true},
      {"*.t?t", "x.txt", true},
      {"\xC3\xA9*", "\xC3\x89", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match);
  }
}

// --- handles --------------------------------------------------------------------------------------------------

TEST_F(FilesTest, ReadWriteSeekSizeTruncateAndTimes) {
  const std::string path = "C:\\Windows\\Temp\\data.bin";
  // CREATE_NEW requires that the file is absent, which holds because nothing earlier in this test
  // makes it. A share mode of 0 keeps others out while the handle is open.
  HANDLE file = Open(path, kReadWrite, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(HostFileExists(DriveC() + "/windows/temp/data.bin"));
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file, buffer, 5, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "world");
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &done, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(done, 0u);

  // The file has 11 bytes, so 3 before its end is position 8. Going back 20 from there would give
  // -12, which is refused.
  EXPECT_EQ(SetFilePointer(file, -3, nullptr, FILE_END), 8u);
  EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 8u);  // unchanged by the failure
  LONG high = 1;
  // The high part is read and written by the call. The target is 1 * 2^32 + 16 = 4294967312, the
  // return value is its low half, and high receives the upper half.
  EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);  // needs the high part
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Must be cleared first: high is also the upper half of the distance, so leaving 1 in it would
  // move the position by another 4 GiB instead of just asking for it.
  high = 0;
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), 16u);
  EXPECT_EQ(high, 1);
  // Starts at a value other than the expected 0, so the check proves that the call wrote it.
  DWORD sizeHigh = 7;
  EXPECT_EQ(GetFileSize(file, &sizeHigh), 11u);  // seeking does not grow the file
  EXPECT_EQ(sizeHigh, 0u);

  // SetEndOfFile cuts at the current position, so the seek to 5 decides that "hello" remains, as
  // the last line of the test confirms.
  EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_BEGIN), 5u);
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(GetFileSize(file, nullptr), 5u);
  EXPECT_TRUE(FlushFileBuffers(file));

  // FILETIME counts units of 100 ns from 1601, and the Unix epoch lies at 116444736000000000. The
  // difference of 10^16 units is 1000000000 seconds, the value expected from st_mtime below. The
  // cast keeps the low 32 bits and the shift supplies the high ones.
  const FILETIME billennium = {static_cast<DWORD>(126444736000000000ULL),
                               static_cast<DWORD>(126444736000000000ULL >> 32)};  // 2001-09-09 01:46:40 UTC
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &billennium));
  FILETIME lastWrite = {};
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &lastWrite));
  EXPECT_EQ(lastWrite.dwLowDateTime, billennium.dwLowDateTime);
  EXPECT_EQ(lastWrite.dwHighDateTime, billennium.dwHighDateTime);
  // Asks the host directly, so the time must have reached the file itself and not merely something
  // remembered with the handle.
  struct stat st;
  ASSERT_EQ(stat((DriveC() + "/windows/temp/data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  EXPECT_TRUE(CloseHandle(file));
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(file, buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ReadHostFile(DriveC() + "/windows/temp/data.bin"), "hello");
}

TEST_F(FilesTest, CreationDispositions) {
  struct Case {
    DWORD creation;
    bool exists;
    DWORD error;          // last error after the call
    const char* content;  // file content afterwards; null when the call fails and no file is there
  };
  // ERROR_ALREADY_EXISTS comes with a successful open: it tells the caller of CREATE_ALWAYS or
  // OPEN_ALWAYS that the file was there before. The loop does not reset the last error, so the
  // rows with 0 also expect a successful open to clear an older code. In the first row the open
  // fails but the file has to keep "old".
  const Case cases[] = {
      {CREATE_NEW, true, ERROR_FILE_EXISTS, "old"},
      {CREATE_NEW, false, 0, ""},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, false, 0, ""},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, false, 0, ""},
      {OPEN_EXISTING, true, 0, "old"},
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, 0, ""},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  const std::string host = DriveC() + "/f.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.creation) + (c.exists ? " existing" : " missing"));
    // Gives each row a known start whatever the previous one left. The result is ignored because
    // the file may already be missing.
    unlink(host.c_str());
    if (c.exists) WriteHostFile(host, "old");
    HANDLE file = Open("C:\\f.txt", kReadWrite, kShareRW, c.creation);
    const bool expectOpen = c.error == 0 || c.error == ERROR_ALREADY_EXISTS;
    // Must be read before CloseHandle and the host checks below, which could change the last
    // error.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, expectOpen);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT_EQ(HostFileExists(host), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(ReadHostFile(host), c.content);
    }
  }
}

TEST_F(FilesTest, OpenFailuresAndAccessChecks) {
  WriteHostFile(DriveC() + "/ro.txt", "read only");
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* path;
    DWORD access;
    DWORD creation;
    DWORD error;
  };
  // A missing folder or drive is ERROR_PATH_NOT_FOUND even when the file would be created.
  // CREATE_ALWAYS on the read-only file is denied although only reading is asked for, since it
  // would empty the file. TRUNCATE_EXISTING without write access is a bad argument, not a denial,
  // and 9 is no creation value at all.
  const Case cases[] = {
      {"C:\\nowhere\\x", kRead, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"C:\\nowhere\\x", kReadWrite, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"C:\\windows", kRead, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\ro.txt", kWrite, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\ro.txt", kRead, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"C:\\ro.txt", kRead, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {"C:\\ro.txt", kRead, 9, ERROR_INVALID_PARAMETER},
      {"Q:\\x", kRead, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Open(c.path, c.access, kShareAll, c.creation), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Shows that none of the refused opens emptied or changed the file.
  EXPECT_EQ(ReadHostFile(DriveC() + "/ro.txt"), "read only");

  HANDLE reader = Open("C:\\ro.txt", kRead, kShareAll, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(reader), "read only");
  DWORD done = 0;
  // What a handle may do is fixed by the access given at the open: a read handle cannot write and,
  // below, a write handle cannot read, even though w.txt itself is not read-only.
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
  HANDLE writer = Open("C:\\w.txt", kWrite, kShareAll, CREATE_ALWAYS);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char c;
  EXPECT_FALSE(ReadFile(writer, &c, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(writer);
}

// --- sharing --------------------------------------------------------------------------------------------------

TEST_F(FilesTest, SharingBetweenTwoHandles) {
  WriteHostFile(DriveC() + "/shared.dat", "data");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool secondOpens;
  };
  // Both directions must agree: the second's access has to be in the first's share mode, and the
  // first's access in the second's. In the fifth row the first allows the second to read, but the
  // second shares only reading while the first holds write access, so the open fails.
  // DELETE_ACCESS is matched against FILE_SHARE_DELETE in the same way.
  const Case cases[] = {
      {kRead, FILE_SHARE_READ, kRead, FILE_SHARE_READ, true},
      {kRead, FILE_SHARE_READ, kWrite, kShareRW, false},  // the first does not share writing
      {kRead, kShareRW, kWrite, kShareRW, true},
      {kWrite, FILE_SHARE_READ, kRead, kShareRW, true},
      {kWrite, FILE_SHARE_READ, kRead, FILE_SHARE_READ, false},  // the second denies the first's writing
      {kRead, kShareAll, DELETE_ACCESS, kShareAll, true},
      {kRead, kShareRW, DELETE_ACCESS, kShareAll, false},
      {0, 0, kRead, 0, true},  // attribute-only opens take no part in sharing
      {kRead, 0, 0, 0, true},
      {kReadWrite, kShareRW, kReadWrite, kShareRW, true},
      {kReadWrite, 0, kRead, kShareAll, false},
      {kRead, kShareAll, kReadWrite, FILE_SHARE_WRITE, false},  // the second denies the first's reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    HANDLE first = Open("C:\\shared.dat", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Spelled in another case on purpose: sharing is kept for the file, not for the name used to
    // open it.
    HANDLE second = Open("C:\\SHARED.DAT", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      CloseHandle(first);
      second = Open("C:\\shared.dat", c.access2, c.share2, OPEN_EXISTING);  // free once the first is closed
      EXPECT_NE(second, INVALID_HANDLE_VALUE);
    } else {
      CloseHandle(first);
    }
    CloseHandle(second);
  }
}

TEST_F(FilesTest, RacingConflictingOpensNeverBothSucceed) {
  WriteHostFile(DriveC() + "/race.dat", "data");
  // Both threads must make the same number of waits in each round, or the other one would block
  // for good.
  std::barrier sync(2);
  bool opened[2] = {};
  int both = 0;
  // The first wait starts both opens together. The second ensures that both entries of opened are
  // set before thread 0 reads them. The third keeps both handles open, and the entries unchanged,
  // until thread 0 has looked. Only thread 0 touches the counter, so it needs no lock.
  auto run = [&](int me) {
    for (int i = 0; i < 100; ++i) {
      sync.arrive_and_wait();
      // Writer sharing reading only, against a reader that denies writing.
      HANDLE file = me == 0 ? Open("C:\\race.dat", kWrite, FILE_SHARE_READ, OPEN_EXISTING)
                            : Open("C:\\race.dat", kRead, FILE_SHARE_READ, OPEN_EXISTING);
      opened[me] = file != INVALID_HANDLE_VALUE;
      sync.arrive_and_wait();
      // Counts only rounds in which both got a handle. A round in which neither does is not
      // treated as a failure.
      if (me == 0 && opened[0] && opened[1]) ++both;
      sync.arrive_and_wait();
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  EXPECT_EQ(both, 0);
}

TEST_F(FilesTest, OpenFileCannotBeDeletedOrMovedWithoutDeleteSharing) {
  WriteHostFile(DriveC() + "/held.dat", "keep");
  // Shares reading and writing but not deletion, and that alone must block the delete, the move
  // and DosRemove below.
  HANDLE held = Open("C:\\held.dat", kRead, kShareRW, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\HELD.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA("C:\\held.dat", "C:\\moved.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The stdio-style call reports the same conflict as -1 with errno set to EACCES.
  EXPECT_EQ(platform::DosRemove("C:\\held.dat"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadHostFile(DriveC() + "/held.dat"), "keep");
  CloseHandle(held);

  // With deletion shared, both the move and the delete go through while the handle is open.
  held = Open("C:\\held.dat", kRead, kShareAll, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileA("C:\\held.dat", "C:\\moved.dat"));
  EXPECT_TRUE(DeleteFileA("C:\\moved.dat"));
  EXPECT_EQ(ReadAll(held), "keep");  // the open handle still reads its file
  CloseHandle(held);
}

TEST_F(FilesTest, FileHeldOpenByAnotherProcessCannotBeDeleted) {
  WriteHostFile(DriveC() + "/child.dat", "x");
  // The child reports on ready whether its open worked, and the parent tells it on release to end.
  // Both pipes are made before the fork so that each side inherits them.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    // Needed so that the read below sees the end of the pipe if the parent dies. With its own copy
    // of the write end open, the child would wait for ever.
    close(release[1]);
    // Opened after the fork, so the file is held by the child and not through a handle inherited
    // from the parent.
    HANDLE file = CreateFileA("C:\\child.dat", kReadWrite, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char status = file == INVALID_HANDLE_VALUE ? 'e' : 'o';
    if (write(ready[1], &status, 1) != 1) _exit(1);
    char c;
    if (read(release[0], &c, 1) < 0) _exit(1);  // returns once the parent writes or goes away
    // _exit skips the exit handlers and the stdio buffers copied from the parent, and keeps the
    // child from running on into the rest of the tests. The file is left open, so the end of the
    // process has to release it.
    _exit(0);
  }
  // Without this, a child that died early would leave the parent waiting for the whole timeout,
  // because its own write end would keep the pipe open.
  close(ready[1]);
  close(release[0]);
  struct pollfd wait = {ready[0], POLLIN, 0};
  char status = 0;
  // Waits up to 10 seconds. On a timeout status keeps its initial 0, and a child that ended
  // without writing also gives 0, so 'o' can only mean a successful open.
  if (poll(&wait, 1, 10000) == 1 && read(ready[0], &status, 1) != 1) status = 0;
  // Not fatal, so that the test goes on to release and reap the child whatever it reported.
  EXPECT_EQ(status, 'o');

  EXPECT_FALSE(DeleteFileA("C:\\child.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA("C:\\child.dat", "C:\\other.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Open("C:\\child.dat", kWrite, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE reader = Open("C:\\child.dat", kRead, kShareAll, OPEN_EXISTING);  // reading is shared
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  char go = 'g';
  EXPECT_EQ(write(release[1], &go, 1), 1);
  close(release[1]);
  close(ready[0]);
  // The child must be gone before the delete below, which then shows that its claim on the file
  // ended with the process.
  StopChild(pid);
  EXPECT_TRUE(DeleteFileA("C:\\child.dat"));
  EXPECT_FALSE(HostFileExists(DriveC() + "/child.dat"));
}

// --- byte-range locks -----------------------------------------------------------------------------------------

TEST_F(FilesTest, LockFileConflictsAndUnlock) {
  WriteHostFile(DriveC() + "/locks.dat", std::string(200, 'l'));
  HANDLE first = Open("C:\\locks.dat", kReadWrite, kShareRW, OPEN_EXISTING);
  HANDLE second = Open("C:\\locks.dat", kReadWrite, kShareRW, OPEN_EXISTING);
  HANDLE reader = Open("C:\\locks.dat", kRead, kShareRW, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  struct Step {
    HANDLE file;
    bool lock;  // LockFile, else UnlockFile
    DWORD offset, length;
    DWORD error;  // 0 when the call succeeds
  };
  // The steps build on each other, so their order matters. The first handle takes bytes 0 to 9. A
  // range from 5 to 14 overlaps it, while 10 to 14 only touches it and is granted. An unlock must
  // name exactly a range held by that same handle: 0 to 4 is only a part, and the second handle
  // does not own 0 to 9. At the end the second holds 0 to 4 and 10 to 14, and the first holds 99
  // to 100.
  const Step steps[] = {
      {first, true, 0, 10, 0},
      {second, true, 5, 10, ERROR_LOCK_VIOLATION},
      {second, true, 10, 5, 0},
      {first, true, 0, 10, ERROR_LOCK_VIOLATION},  // a handle's own ranges do not overlap either
      {reader, true, 12, 1, ERROR_LOCK_VIOLATION},
      {reader, true, 100, 1, 0},
      {first, false, 0, 5, ERROR_NOT_LOCKED},
      {second, false, 0, 10, ERROR_NOT_LOCKED},
      {first, false, 0, 10, 0},
      {second, true, 0, 5, 0},
      {reader, false, 100, 1, 0},
      {first, true, 99, 2, 0},
  };
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(index++);
    // Separates the code of this step from the one a previous step left.
    SetLastError(0);
    BOOL ok = s.lock ? LockFile(s.file, s.offset, 0, s.length, 0) : UnlockFile(s.file, s.offset, 0, s.length, 0);
    EXPECT_EQ(ok != FALSE, s.error == 0);
    if (s.error) {
      EXPECT_EQ(GetLastError(), s.error);
    }
  }
  // A lock to the end of everything leaves sharing intact.
  EXPECT_TRUE(LockFile(first, 1000, 0, 0xFFFFFFFF, 0xFFFFFFFF));
  // Denies writing while the first and second handles have write access, so it must be refused
  // just as it would be without the large lock.
  HANDLE denier = Open("C:\\locks.dat", kRead, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(denier, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Closing a handle releases its ranges.
  CloseHandle(second);
  // The second handle took bytes 0 to 4 in the table and never unlocked them, so this succeeds
  // only because it was closed.
  EXPECT_TRUE(LockFile(reader, 0, 0, 5, 0));
  CloseHandle(first);
  CloseHandle(reader);
}

// --- names, folders, attributes -------------------------------------------------------------------------------

TEST_F(FilesTest, FoldersAttributesAndDeletion) {
  EXPECT_TRUE(CreateDirectoryA("C:\\Folder", nullptr));
  // Names that differ only in case are the same folder, even on a host that would keep them apart.
  EXPECT_FALSE(CreateDirectoryA("c:\\FOLDER", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA("C:\\none\\sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  WriteHostFile(DriveC() + "/Folder/file.txt", "f");

  EXPECT_EQ(GetFileAttributesA("C:\\folder"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\folder\\FILE.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  // The error tells which part is missing: ERROR_FILE_NOT_FOUND when the folder exists but the
  // name does not, ERROR_PATH_NOT_FOUND when the folder is missing too.
  EXPECT_EQ(GetFileAttributesA("C:\\folder\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\none\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  EXPECT_TRUE(SetFileAttributesA("C:\\folder\\file.txt", FILE_ATTRIBUTE_READONLY));
  // A file reports the archive attribute even though only the read-only one was set.
  EXPECT_EQ(GetFileAttributesA("C:\\folder\\file.txt"),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_FALSE(DeleteFileA("C:\\folder\\file.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(RemoveDirectoryA("C:\\folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(DeleteFileA("C:\\folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Takes the read-only mark off, without which the delete below would be denied as before.
  // FILE_ATTRIBUTE_NORMAL is not stored: reading back gives the archive attribute.
  EXPECT_TRUE(SetFileAttributesA("C:\\folder\\file.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\folder\\file.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(DeleteFileA("C:\\folder\\file.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\folder\\file.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryA("C:\\FOLDER"));
  // The root of a drive is refused with its own error, and the folder behind it must survive.
  EXPECT_FALSE(RemoveDirectoryA("C:\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HostFileExists(DriveC()));
}

TEST_F(FilesTest, MoveReplacingTakesTheTargetsPlaceUnlessItIsHeldOrAFolder) {
  std::filesystem::create_directories(DriveC() + "/r/folder");
  WriteHostFile(DriveC() + "/r/new.txt", "new");
  WriteHostFile(DriveC() + "/r/old.txt", "old");

  // Deletion is not shared, so the target cannot be replaced while this is open, although the
  // source is free.
  HANDLE held = Open("C:\\r\\old.txt", kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MoveFileExA("C:\\r\\new.txt", "C:\\r\\old.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadHostFile(DriveC() + "/r/old.txt"), "old");
  CloseHandle(held);

  EXPECT_FALSE(MoveFileExA("C:\\r\\new.txt", "C:\\r\\old.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The target is found despite its other case, and the moved file ends up under the existing name
  // old.txt, not OLD.TXT.
  EXPECT_TRUE(MoveFileExA("C:\\r\\new.txt", "C:\\r\\OLD.TXT", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadHostFile(DriveC() + "/r/old.txt"), "new");
  EXPECT_FALSE(HostFileExists(DriveC() + "/r/new.txt"));

  // The flag lets a file replace a file but never a folder, not even an empty one like this.
  EXPECT_FALSE(MoveFileExA("C:\\r\\old.txt", "C:\\r\\folder", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // With no target in the way, the flag changes nothing and the call is a plain move.
  EXPECT_TRUE(MoveFileExA("C:\\r\\old.txt", "C:\\r\\fresh.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadHostFile(DriveC() + "/r/fresh.txt"), "new");
}

TEST_F(FilesTest, MoveAndCopy) {
  std::filesystem::create_directories(DriveC() + "/m");
  WriteHostFile(DriveC() + "/m/a.txt", "alpha");
  WriteHostFile(DriveC() + "/m/b.txt", "beta");

  // B.TXT names the existing b.txt, so looking only for the exact spelling on the host would miss
  // the conflict.
  EXPECT_FALSE(MoveFileA("C:\\m\\a.txt", "C:\\m\\B.TXT"));  // never replaces
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReadHostFile(DriveC() + "/m/b.txt"), "beta");
  // The target name finds the source itself, which must not count as an existing file, or changing
  // the case of a name would be impossible.
  EXPECT_TRUE(MoveFileA("C:\\m\\a.txt", "C:\\m\\A.TXT"));  // a change of case only
  EXPECT_EQ(ReadHostFile(DriveC() + "/m/A.TXT"), "alpha");
  EXPECT_FALSE(HostFileExists(DriveC() + "/m/a.txt"));
  EXPECT_FALSE(MoveFileA("C:\\m\\missing", "C:\\m\\x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileA("C:\\m\\A.txt", "C:\\none\\x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\f", nullptr));
  EXPECT_TRUE(MoveFileA("C:\\m\\f", "C:\\m\\g"));
  EXPECT_EQ(GetFileAttributesA("C:\\m\\g"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  EXPECT_TRUE(CopyFileA("C:\\m\\b.txt", "C:\\m\\c.txt", TRUE));
  EXPECT_EQ(ReadHostFile(DriveC() + "/m/c.txt"), "beta");
  // A copy that may not replace reports ERROR_FILE_EXISTS, whereas a move reports
  // ERROR_ALREADY_EXISTS for the same situation.
  EXPECT_FALSE(CopyFileA("C:\\m\\a.txt", "C:\\m\\c.txt", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_TRUE(CopyFileA("C:\\m\\a.txt", "C:\\m\\c.txt", FALSE));
  EXPECT_EQ(ReadHostFile(DriveC() + "/m/c.txt"), "alpha");
  uint64_t size = 0;
  FILETIME source = {}, copy = {};
  // The copy has to carry the time of its source, not the time at which it was made.
  ASSERT_TRUE(platform::DosStat("C:\\m\\a.txt", &size, &source, nullptr));
  ASSERT_TRUE(platform::DosStat("C:\\m\\c.txt", &size, &copy, nullptr));
  EXPECT_EQ(source.dwLowDateTime, copy.dwLowDateTime);
  EXPECT_EQ(source.dwHighDateTime, copy.dwHighDateTime);

  // A target that is in use, and a file copied onto itself, keep their data.
  HANDLE held = Open("C:\\m\\c.txt", kRead, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The holder does not share writing, so the copy must be refused before the target is emptied.
  EXPECT_FALSE(CopyFileA("C:\\m\\b.txt", "C:\\m\\c.txt", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  // Both names lead to one file. Emptying the target first would destroy the source, so the copy
  // has to notice this in spite of the different case.
  EXPECT_FALSE(CopyFileA("C:\\m\\c.txt", "C:\\M\\C.TXT", FALSE));
  EXPECT_EQ(ReadHostFile(DriveC() + "/m/c.txt"), "alpha");
}

// --- searches -------------------------------------------------------------------------------------------------

// The names a search returns, joined by ',', or "error N".
std::string Search(const std::string& pattern) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
  std::string names = data.cFileName;
  for (int i = 0; i < 1000 && FindNextFileA(find, &data); ++i) names += std::string(",") + data.cFileName;
  // The last error must be read before FindClose. A listing that stopped for another reason, or at
  // the bound of 1000, gets a suffix and so cannot equal an expected result.
  if (GetLastError() != ERROR_NO_MORE_FILES) names += ",(end without 18)";
  FindClose(find);
  return names;
}

TEST_F(FilesTest, FindFirstNextListingAndErrors) {
  std::filesystem::create_directories(DriveC() + "/dir/sub");
  WriteHostFile(DriveC() + "/dir/a.txt", "abc");
  for (const char* name : {"B.TXT", "c.dat", "noext"}) WriteHostFile(DriveC() + "/dir/" + name, "");
  struct Case {
    const char* pattern;
    const char* result;
  };
  // "." and ".." come first and the rest follows in byte order, so B.TXT precedes a.txt. Names are
  // returned as spelled on the host, whatever the case of the pattern. Error 2 means that the
  // folder exists but nothing in it matches. Error 3 means that there is no such folder: it is
  // missing, it is a file, or its drive is unknown. "windows" appears in the root although this
  // test creates only "dir".
  const Case cases[] = {
      {"C:\\dir\\*", ".,..,B.TXT,a.txt,c.dat,noext,sub"},
      {"C:\\DIR\\*.*", ".,..,B.TXT,a.txt,c.dat,noext,sub"},
      {"c:/dir/*.TXT", "B.TXT,a.txt"},
      {"C:\\dir\\?.dat", "c.dat"},
      {"C:\\dir\\A.TXT", "a.txt"},
      {"C:\\dir\\noext.*", "noext"},
      {"C:\\*", "dir,windows"},  // a drive's root lists neither "." nor ".."
      {"C:\\dir\\*.none", "error 2"},
      {"C:\\missing\\*", "error 3"},
      {"C:\\dir\\a.txt\\*", "error 3"},
      {"Q:\\*", "error 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Search(c.pattern), c.result);
  }

  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("C:\\dir\\a*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "a.txt");
  EXPECT_EQ(data.nFileSizeLow, 3u);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(FindClose(find));
  // A closed search handle must be recognised as invalid instead of being closed again.
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  find = FindFirstFileA("C:\\dir\\SUB", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "sub");
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  FindClose(find);

  HANDLE file = Open("C:\\dir\\a.txt", kRead, kShareAll, OPEN_EXISTING);
  EXPECT_FALSE(FindClose(file));  // not a search
  CloseHandle(file);
}

// --- fixed folders and stdio ----------------------------------------------------------------------------------

TEST_F(FilesTest, TempAndWindowsFolders) {
  char buffer[MAX_PATH];
  // On success the result is the length without the terminator, 16 for "C:\windows\temp\". When
  // the buffer is too small it is the size needed including the terminator, so a buffer of 16
  // gives 17. GetWindowsDirectoryA follows the same rule with 10 and 11.
  EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 16u);
  EXPECT_STREQ(buffer, "C:\\windows\\temp\\");
  EXPECT_EQ(GetFileAttributesA(buffer), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetTempPathA(16, buffer), 17u);  // no room for the terminator: the size needed
  EXPECT_EQ(GetWindowsDirectoryA(buffer, MAX_PATH), 10u);
  EXPECT_STREQ(buffer, "C:\\windows");
  EXPECT_EQ(GetWindowsDirectoryA(buffer, 10), 11u);
  // A null buffer of size 0 is a valid way to ask for the size.
  EXPECT_EQ(GetWindowsDirectoryA(nullptr, 0), 11u);
}

TEST_F(FilesTest, StdioWrappersOnDosPaths) {
  // The folders are found in lower case, while the new file keeps the spelling given, as the host
  // check shows.
  FILE* file = platform::DosFopen("C:\\Windows\\Temp\\Note.txt", "w");
  ASSERT_NE(file, nullptr);
  fputs("hi", file);
  fclose(file);
  EXPECT_EQ(ReadHostFile(DriveC() + "/windows/temp/Note.txt"), "hi");
  file = platform::DosFopen("c:\\WINDOWS\\temp\\NOTE.TXT", "r");
  ASSERT_NE(file, nullptr);
  char text[8] = {};
  // Eight bytes are asked for and only the two that were written come back.
  EXPECT_EQ(fread(text, 1, sizeof(text), file), 2u);
  fclose(file);

  EXPECT_EQ(platform::DosFopen("Q:\\x", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A failure sets both error channels: errno for callers of stdio, and the last error, which can
  // say more exactly that the folder is missing.
  EXPECT_EQ(platform::DosFopen("C:\\nowhere\\x", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  EXPECT_EQ(platform::DosMkdir("C:\\made"), 0);
  EXPECT_EQ(platform::DosMkdir("C:\\MADE"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(platform::DosRename("C:\\windows\\temp\\note.txt", "C:\\made\\n2.txt"), 0);
  WriteHostFile(DriveC() + "/made/other.txt", "o");
  // Unlike POSIX rename, which would replace the target, this refuses and sets errno to EEXIST.
  EXPECT_EQ(platform::DosRename("C:\\made\\other.txt", "C:\\made\\n2.txt"), -1);
  EXPECT_EQ(errno, EEXIST);

  uint64_t size = 0;
  DWORD attributes = 0;
  // Each result is optional: null is passed for the time here and for the attributes further down.
  EXPECT_TRUE(platform::DosStat("C:\\made\\N2.TXT", &size, nullptr, &attributes));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  // A folder has to report size 0, not the size that the host gives for its directory entry.
  EXPECT_TRUE(platform::DosStat("C:\\made", &size, nullptr, &attributes));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(platform::DosStat("C:\\made\\none", &size, nullptr, nullptr));

  EXPECT_EQ(platform::DosRemove("C:\\made\\n2.txt"), 0);
  EXPECT_EQ(platform::DosRemove("C:\\made\\n2.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
