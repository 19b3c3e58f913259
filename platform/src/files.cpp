// Files on DOS paths: path translation, file handles with Windows sharing rules, searches and stdio wrappers.
// Threading: every call may come from any thread. Sharing between handles and processes is kept by the kernel's
// open-file-description locks; a handle's own byte-range list and a search's position have their own mutexes.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "handle.h"
#include "platform/mountinfo.h"
#include "platform/root.h"

namespace {

// ---------------------------------------------------------------------------------------------------------
// Errors

// errno to Windows error, one row per pair. Read forwards (first row with the errno) to report a failed host
// call, and backwards (first row with the Windows error) where a C-style wrapper must set errno.
struct ErrorRow {
  int errnoValue;  // host error
  DWORD error;     // Windows error
};
const ErrorRow kErrorTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOENT, ERROR_PATH_NOT_FOUND},
    {ENOENT, ERROR_BAD_NETPATH},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EACCES, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EACCES, ERROR_LOCK_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EINVAL, ERROR_NEGATIVE_SEEK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_BUSY},
    {EIO, ERROR_GEN_FAILURE},
};

DWORD WindowsError(int errnoValue) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.errnoValue == errnoValue) return row.error;
  }
  return ERROR_GEN_FAILURE;
}

int ErrnoOf(DWORD error) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.error == error) return row.errnoValue;
  }
  return EIO;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& host) {
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// The Windows error for a failed host call on host; a missing name is told apart from a missing folder.
DWORD ErrorFor(int errnoValue, const std::string& host) {
  if (errnoValue == ENOENT) return IsFolder(ParentOf(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return WindowsError(errnoValue);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailErrno(int errnoValue, const std::string& host) { return Fail(ErrorFor(errnoValue, host)); }

// Runs body, turning an escaping exception into the failure value (no exception leaves an exported call).
template <class Result, class Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Times

constexpr int64_t kEpochSeconds = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
constexpr int64_t kTicksPerSecond = 10000000;   // FILETIME counts 100 ns

FILETIME ToFileTime(const struct timespec& ts) {
  int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + kEpochSeconds) * kTicksPerSecond + ts.tv_nsec / 100;
  uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// A FILETIME of 0 or all ones leaves the time unchanged, as on Windows.
struct timespec FromFileTime(const FILETIME* ft) {
  struct timespec ts = {0, UTIME_OMIT};
  if (!ft) return ts;
  uint64_t value = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  if (value == 0 || value == UINT64_MAX) return ts;
  int64_t ticks = static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX)) - kEpochSeconds * kTicksPerSecond;
  int64_t seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

DWORD AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

// ---------------------------------------------------------------------------------------------------------
// Path translation

constexpr size_t kHostPathMax = PATH_MAX - 1;  // longest host path, terminator excluded
constexpr size_t kNameMax = NAME_MAX;          // longest component

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool HasDrive(const char* path) { return IsAsciiLetter(path[0]) && path[1] == ':'; }

std::string DefaultDriveResolver(char letter) {
  std::string folder = platform::DrivesDir() + "/" + letter;
  return IsFolder(folder) ? folder : std::string();
}

std::atomic<platform::DriveResolver> g_driveResolver{&DefaultDriveResolver};

// The host folder of a drive letter (upper case), or "" when the letter is not mapped.
std::string DriveFolder(char letter) {
  if (letter == 'C') return platform::DriveCDir();
  if (letter == 'Z') return "/";
  std::string folder = g_driveResolver.load()(letter);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string FoldCase(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) c = Lower(c);
  return folded;
}

// The names of folders searched without regard to case lately, folded, so that a name missing from a large
// folder (a site's cache folder holds every cached copy and listing) does not cost a read of the whole folder
// each time. They are used while the folder is unchanged: the same folder, times and size. A folder read
// within a clock tick of its last change may change again without another time: its names are not kept.
struct FolderNames {
  struct stat m_stat;                                       // the folder as it was read
  std::unordered_map<std::string, std::string> m_byFolded;  // folded name -> first such name in byte order
};
constexpr size_t kMaxFolderNames = 16;            // folders remembered; all are forgotten when more come
constexpr long long kRacyNanoseconds = 50000000;  // 50 ms: longer than a tick of the clock of file times
std::mutex g_folderNamesLock;                     // guards g_folderNames
std::unordered_map<std::string, std::shared_ptr<const FolderNames>> g_folderNames;  // by folder path

bool SameFolderState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

long long Nanoseconds(const struct timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The name in folder equal to name without regard to ASCII case: the first in byte order, "" when none.
std::string FindNameNoCase(const std::string& folder, const std::string& name) {
  struct stat before;
  if (stat(folder.c_str(), &before) != 0) return std::string();
  std::string key = FoldCase(name);
  {
    std::lock_guard<std::mutex> lock(g_folderNamesLock);
    auto found = g_folderNames.find(folder);
    if (found != g_folderNames.end() && SameFolderState(found->second->m_stat, before)) {
      auto match = found->second->m_byFolded.find(key);
      return match == found->second->m_byFolded.end() ? std::string() : match->second;
    }
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::string();
  auto names = std::make_shared<FolderNames>();
  names->m_stat = before;
  while (struct dirent* entry = readdir(dir)) {
    std::string folded = FoldCase(entry->d_name);
    auto inserted = names->m_byFolded.emplace(folded, entry->d_name);
    if (!inserted.second && std::strcmp(entry->d_name, inserted.first->second.c_str()) < 0)
      inserted.first->second = entry->d_name;
  }
  closedir(dir);
  auto match = names->m_byFolded.find(key);
  std::string best = match == names->m_byFolded.end() ? std::string() : match->second;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat after;
  bool settled =
      stat(folder.c_str(), &after) == 0 && SameFolderState(before, after) &&
      Nanoseconds(now) - std::max(Nanoseconds(before.st_mtim), Nanoseconds(before.st_ctim)) >= kRacyNanoseconds;
  if (settled) {
    std::lock_guard<std::mutex> lock(g_folderNamesLock);
    if (g_folderNames.size() >= kMaxFolderNames) g_folderNames.clear();
    g_folderNames[folder] = std::move(names);
  }
  return best;
}

struct Resolution {
  std::string host;        // the host path
  bool driveRoot = false;  // the path names the root folder of a drive
  std::string lastName;    // the last component as spelt by the caller ("" when there is none)
};

// Translates a DOS path (see DosPathToHost); false with the last error set.
bool Resolve(const char* dosPath, Resolution& out) {
  if (!dosPath) return Fail(ERROR_INVALID_PARAMETER);
  if (!*dosPath) return Fail(ERROR_PATH_NOT_FOUND);
  const char* p = dosPath;
  std::string base;
  bool absolute = false;
  if (HasDrive(p)) {
    base = DriveFolder(Upper(p[0]));
    if (base.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    absolute = true;
    p += 2;
  } else if (IsSeparator(p[0])) {
    if (IsSeparator(p[1])) return Fail(ERROR_BAD_NETPATH);  // a network name: no such thing here
    base = platform::DriveCDir();
    absolute = true;
  }

  // Lexical pass: "." and ".." never climb above a drive's root; a relative path keeps its leading "..".
  std::vector<std::string> parts;
  while (*p) {
    while (IsSeparator(*p)) ++p;
    const char* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    if (part.size() > kNameMax) return Fail(ERROR_FILENAME_EXCED_RANGE);
    parts.push_back(part);
  }
  std::string lexical = base;
  for (const std::string& part : parts) lexical = Join(lexical, part);
  if (lexical.size() > kHostPathMax) return Fail(ERROR_FILENAME_EXCED_RANGE);

  // Walk the host tree: a component that does not exist as spelt takes the name that differs only in case.
  std::string host = base;
  bool lookUp = true;
  for (const std::string& part : parts) {
    std::string candidate = Join(host, part);
    if (lookUp && part != "..") {
      struct stat st;
      if (lstat(candidate.c_str(), &st) != 0) {
        std::string match = errno == ENOENT ? FindNameNoCase(host.empty() ? "." : host, part) : std::string();
        if (match.empty()) {
          lookUp = false;  // nothing exists below a missing name
        } else {
          candidate = Join(host, match);
        }
      }
    }
    host = candidate;
  }
  out.host = host.empty() ? "." : host;
  out.driveRoot = absolute && parts.empty();
  out.lastName = (parts.empty() || parts.back() == "..") ? std::string() : parts.back();
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Sharing: each open takes shared locks on bytes far past any data, one byte per access it holds and one per
// access it denies to others. Locks are taken first and checked after, so two racing opens can never both
// pass; when both see each other they back off and try again a few times.

constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;  // byte 0 is spare
enum ShareByte { kHoldsRead = 1, kHoldsWrite, kHoldsDelete, kDeniesRead, kDeniesWrite, kDeniesDelete, kShareBytes };
constexpr int kShareAttempts = 4;
constexpr int kReopenAttempts = 5;
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE | DELETE_ACCESS;

struct ShareBits {
  std::vector<int> take;   // bytes this open locks
  std::vector<int> check;  // bytes nobody else may hold
};

ShareBits ShareBitsFor(DWORD access, DWORD share) {
  ShareBits bits;
  const DWORD accessFlags[3] = {GENERIC_READ, GENERIC_WRITE, DELETE_ACCESS};
  const DWORD shareFlags[3] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};
  for (int i = 0; i < 3; ++i) {
    if (access & accessFlags[i]) {
      bits.take.push_back(kHoldsRead + i);
      bits.check.push_back(kDeniesRead + i);
    }
    if (!(share & shareFlags[i])) {
      bits.take.push_back(kDeniesRead + i);
      bits.check.push_back(kHoldsRead + i);
    }
  }
  return bits;
}

int LockRange(int fd, short type, off_t start, off_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

void ReleaseShareLocks(int fd) { LockRange(fd, F_UNLCK, kShareBase, kShareBytes); }

// True when a description other than fd's holds a lock on the share byte.
bool OtherHolds(int fd, int byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool LocksUnsupported(int errnoValue) {
  return errnoValue == ENOLCK || errnoValue == EOPNOTSUPP || errnoValue == ENOSYS || errnoValue == EINVAL;
}

void BackOff() {
  thread_local std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                       static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  std::this_thread::sleep_for(std::chrono::microseconds(300 + random() % 1500));
}

// Takes the sharing locks of an open with access and share on fd (open for reading). Returns 0, or
// ERROR_SHARING_VIOLATION, or another Windows error. On a file system without locks sharing is not enforced.
DWORD TakeShareLocks(int fd, DWORD access, DWORD share) {
  if (!(access & kDataAccess)) return 0;  // an open for attributes only neither needs nor denies sharing
  ShareBits bits = ShareBitsFor(access, share);
  for (int attempt = 0; attempt < kShareAttempts; ++attempt) {
    if (attempt > 0) BackOff();
    for (int byte : bits.take) {
      if (LockRange(fd, F_RDLCK, kShareBase + byte, 1) != 0) {
        int error = errno;
        ReleaseShareLocks(fd);
        return LocksUnsupported(error) ? 0 : WindowsError(error);
      }
    }
    bool conflict = false;
    for (int byte : bits.check) conflict = conflict || OtherHolds(fd, byte);
    if (!conflict) return 0;
    ReleaseShareLocks(fd);
  }
  return ERROR_SHARING_VIOLATION;
}

// True when path still names the file open on fd (it was not deleted or replaced meanwhile); follow tells
// whether a symbolic link at path counts as the file it points to.
bool StillNamed(int fd, const std::string& path, bool follow) {
  struct stat open, named;
  int rc = follow ? stat(path.c_str(), &named) : lstat(path.c_str(), &named);
  return rc == 0 && fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Runs action on the regular file at host while holding delete access to it: fails with 32 while any handle in
// any process has it open without FILE_SHARE_DELETE. action returns a Windows error (0 for success).
template <class Action>
DWORD WithDeleteAccess(const std::string& host, Action&& action) {
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == EACCES || errno == ELOOP) return action();  // unreadable or a link: nothing can hold it
      return ErrorFor(errno, host);
    }
    DWORD error = TakeShareLocks(fd, DELETE_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (error == 0 && !StillNamed(fd, host, false)) {
      close(fd);
      continue;
    }
    if (error == 0) error = action();
    close(fd);
    return error;
  }
  return ERROR_SHARING_VIOLATION;
}

// ---------------------------------------------------------------------------------------------------------
// File handles

struct LockedRange {
  uint64_t offset;  // first byte
  uint64_t length;  // bytes; 0 locks nothing
};

uint64_t RangeEnd(const LockedRange& range) {
  return range.offset + range.length < range.offset ? UINT64_MAX : range.offset + range.length;
}

bool Overlap(const LockedRange& a, const LockedRange& b) {
  return a.length && b.length && a.offset < RangeEnd(b) && b.offset < RangeEnd(a);
}

class FileObject : public platform::HandleObject {
 public:
  ~FileObject() override {
    if (m_nRangeFd >= 0 && m_nRangeFd != m_nFd) close(m_nRangeFd);
    if (m_nFd >= 0) close(m_nFd);
  }

  // The descriptor for LockFile ranges, which must be open for writing; opened on first use for a handle
  // without write access. -1 when the file cannot be opened for writing.
  int RangeFd() {
    if (m_nRangeFd >= 0) return m_nRangeFd;
    if (m_bWritable) {
      m_nRangeFd = m_nFd;
    } else {
      std::string self = "/proc/self/fd/" + std::to_string(m_nFd);
      m_nRangeFd = open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    return m_nRangeFd;
  }

  int m_nFd = -1;                      // data descriptor; holds the sharing locks
  bool m_bWritable = false;            // m_nFd is open for writing
  DWORD m_dwAccess = 0;                // GENERIC_* access granted
  std::mutex m_mutex;                  // guards m_vRanges and m_nRangeFd
  int m_nRangeFd = -1;                 // descriptor holding LockFile ranges, -1 until the first lock
  std::vector<LockedRange> m_vRanges;  // ranges locked through this handle
};

std::shared_ptr<FileObject> FileOf(HANDLE file) {
  auto object = platform::LookupHandleAs<FileObject>(file);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Opens the host file as CreateFileA does; null with *error set on failure, *existed tells whether the file
// was there before.
std::shared_ptr<FileObject> OpenHostFile(const std::string& host, DWORD access, DWORD share, DWORD creation,
                                         DWORD flags, DWORD* error, bool* existed) {
  *existed = false;
  if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING ||
      (creation == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A handle that writes, or an open that truncates, needs a writable descriptor; reading ones stay read-only.
  const bool writable = (access & GENERIC_WRITE) || creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
  const int mode = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    int fd = -1;
    bool created = false;
    if (creation == CREATE_NEW || creation == CREATE_ALWAYS || creation == OPEN_ALWAYS) {
      fd = open(host.c_str(), mode | O_CREAT | O_EXCL, 0666);
      created = fd >= 0;
      if (fd < 0 && (errno != EEXIST || creation == CREATE_NEW)) {
        *error = ErrorFor(errno, host);
        return nullptr;
      }
    }
    if (fd < 0) {
      fd = open(host.c_str(), mode);
      if (fd < 0) {
        if (errno == ENOENT && creation != OPEN_EXISTING && creation != TRUNCATE_EXISTING) continue;  // raced
        *error = ErrorFor(errno, host);
        return nullptr;
      }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (writable && !created && !(st.st_mode & S_IWUSR))) {
      close(fd);  // a folder, or a file with the read-only attribute
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    DWORD shareError = TakeShareLocks(fd, access, share);
    if (shareError != 0) {
      close(fd);
      *error = shareError;
      return nullptr;
    }
    if (!StillNamed(fd, host, true)) {  // deleted or replaced before our locks were in place
      close(fd);
      continue;
    }
    // Truncate only now: another handle that denies writing must keep its data.
    if (!created && (creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0) {
      *error = ErrorFor(errno, host);
      close(fd);
      return nullptr;
    }
    if (created && (flags & FILE_ATTRIBUTE_READONLY)) fchmod(fd, st.st_mode & 07555);
    auto object = std::make_shared<FileObject>();
    object->m_nFd = fd;
    object->m_bWritable = writable;
    object->m_dwAccess = access;
    *existed = !created;
    *error = 0;
    return object;
  }
  *error = ERROR_SHARING_VIOLATION;
  return nullptr;
}

bool WriteAll(int fd, const char* data, size_t size, size_t* done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = write(fd, data + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    *done += static_cast<size_t>(n);
  }
  return true;
}

// Copies a regular file between host paths, with its permissions and modification time; returns a Windows error.
DWORD CopyHostFile(const std::string& from, const std::string& to, bool failIfExists) {
  DWORD error = 0;
  bool existed = false;
  auto source =
      OpenHostFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0, &error, &existed);
  if (!source) return error;
  auto target = OpenHostFile(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0, &error, &existed);
  if (!target) return error;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(source->m_nFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    size_t written = 0;
    if (n < 0 || (n > 0 && !WriteAll(target->m_nFd, buffer.data(), static_cast<size_t>(n), &written))) {
      error = WindowsError(errno);
      target.reset();
      unlink(to.c_str());  // never leave a cut copy behind
      return error;
    }
    if (n == 0) break;
  }
  struct stat st;
  if (fstat(source->m_nFd, &st) == 0) {
    struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    futimens(target->m_nFd, times);
    fchmod(target->m_nFd, st.st_mode & 07777);
  }
  return 0;
}

// rename(2) that never replaces an existing target; returns a Windows error.
DWORD RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) {  // a file system without the flag
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
  }
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  return ErrorFor(errno, to);
}

DWORD DeleteHostFile(const Resolution& path) {
  struct stat st;
  if (lstat(path.host.c_str(), &st) != 0) return ErrorFor(errno, path.host);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  auto unlinkFile = [&]() -> DWORD { return unlink(path.host.c_str()) == 0 ? 0 : ErrorFor(errno, path.host); };
  if (!S_ISREG(st.st_mode)) return unlinkFile();
  if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;  // the read-only attribute
  return WithDeleteAccess(path.host, unlinkFile);
}

// rename(2) onto an existing regular file, which needs delete access to that file as on Windows; a folder in the
// way refuses. A missing target is an ordinary rename. Returns a Windows error.
DWORD RenameReplacing(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(to.c_str(), &st) != 0) return RenameNoReplace(from, to);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  auto replace = [&]() -> DWORD { return rename(from.c_str(), to.c_str()) == 0 ? 0 : ErrorFor(errno, to); };
  if (!S_ISREG(st.st_mode)) return replace();
  if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;  // the read-only attribute
  return WithDeleteAccess(to, replace);
}

// MoveFileA / MoveFileExA on resolved paths; returns a Windows error.
DWORD MoveHostPath(const Resolution& from, const Resolution& to, bool replace) {
  struct stat st;
  if (lstat(from.host.c_str(), &st) != 0) return ErrorFor(errno, from.host);
  if (from.driveRoot || to.driveRoot) return ERROR_ACCESS_DENIED;
  std::string target = to.host;
  if (target == from.host) {
    // The target matched the source without regard to case: a change of case only, which Windows allows.
    target = Join(ParentOf(to.host), to.lastName);
    if (target == from.host) return 0;
  }
  if (!S_ISREG(st.st_mode)) return RenameNoReplace(from.host, target);
  return WithDeleteAccess(from.host, [&]() -> DWORD {
    DWORD error = replace ? RenameReplacing(from.host, target) : RenameNoReplace(from.host, target);
    if (error != ERROR_NOT_SAME_DEVICE) return error;
    error = CopyHostFile(from.host, target, !replace);  // another file system: copy, then delete the original
    if (error != 0) return error;
    if (unlink(from.host.c_str()) == 0) return 0;
    error = ErrorFor(errno, from.host);
    unlink(target.c_str());
    return error;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Searches

class FindObject : public platform::HandleObject {
 public:
  // Fills data with the next entry that can still be read; false at the end.
  bool Next(WIN32_FIND_DATAA* data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_nNext < m_vNames.size()) {
      const std::string& name = m_vNames[m_nNext++];
      std::string path = Join(m_sFolder, name);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      std::memset(data, 0, sizeof(*data));
      data->dwFileAttributes = AttributesOf(st);
      data->ftCreationTime = ToFileTime(st.st_ctim);
      data->ftLastAccessTime = ToFileTime(st.st_atim);
      data->ftLastWriteTime = ToFileTime(st.st_mtim);
      uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data->nFileSizeLow = static_cast<DWORD>(size);
      std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
      return true;
    }
    return false;
  }

  std::string m_sFolder;              // host folder searched
  std::vector<std::string> m_vNames;  // matching names, in listing order
  std::mutex m_mutex;                 // guards m_nNext
  size_t m_nNext = 0;                 // index of the next name to return
};

bool HasWildcards(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Exported: path translation

namespace platform {

bool DosPathToHost(const char* dosPath, std::string& hostPath) {
  return Guarded(false, [&] {
    Resolution resolution;
    if (!Resolve(dosPath, resolution)) return false;
    hostPath = std::move(resolution.host);
    return true;
  });
}

std::string HostPathToDos(const std::string& hostPath) {
  return Guarded(std::string(), [&] {
    std::string path = hostPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto dos = [](char letter, const std::string& rest) {
      std::string text = std::string(1, letter) + ":\\" + rest;
      std::replace(text.begin(), text.end(), '/', '\\');
      return text;
    };
    if (path.empty() || path[0] != '/') {
      std::replace(path.begin(), path.end(), '/', '\\');
      return path;
    }
    // The rest of path below folder, or false when path is not inside it.
    auto below = [&path](const std::string& folder, std::string& rest) {
      if (folder.empty() || folder == "/") return false;
      if (path == folder) {
        rest.clear();
        return true;
      }
      if (path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/') return false;
      rest = path.substr(folder.size() + 1);
      return true;
    };
    std::string rest;
    if (below(DriveCDir(), rest)) return dos('C', rest);
    char bestLetter = 0;
    size_t bestLength = 0;
    std::string bestRest;
    for (char letter = 'A'; letter < 'Z'; ++letter) {
      if (letter == 'C') continue;
      std::string folder = DriveFolder(letter);
      if (folder.size() > bestLength && below(folder, rest)) {
        bestLetter = letter;
        bestLength = folder.size();
        bestRest = rest;
      }
    }
    if (bestLetter) return dos(bestLetter, bestRest);
    return dos('Z', path.substr(1));
  });
}

void SetDriveResolver(DriveResolver resolver) { g_driveResolver.store(resolver ? resolver : &DefaultDriveResolver); }

bool WildcardMatch(const char* pattern, const char* name) {
  if (!pattern || !name) return false;
  auto next = [](const char* p) {  // the start of the UTF-8 character after p
    ++p;
    while ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
    return p;
  };
  const char* p = pattern;
  const char* n = name;
  const char* starPattern = nullptr;  // pattern just after the last '*' seen
  const char* starName = nullptr;     // where that '*' began matching in name
  while (*n) {
    if (*p == '*') {
      starPattern = ++p;
      starName = n;
    } else if (*p == '?') {
      ++p;
      n = next(n);
    } else if (*p && Lower(*p) == Lower(*n)) {
      ++p;
      ++n;
    } else if (starPattern) {
      starName = next(starName);  // the '*' takes one more character
      n = starName;
      p = starPattern;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  if (p[0] == '.' && p[1] == '*') {  // a trailing ".*" also matches a name without an extension
    p += 2;
    while (*p == '*') ++p;
  }
  return *p == 0;
}

// ---------------------------------------------------------------------------------------------------------
// Exported: stdio wrappers

FILE* DosFopen(const char* dosPath, const char* mode) {
  return Guarded<FILE*>(nullptr, [&]() -> FILE* {
    std::string host;
    if (!mode || !DosPathToHost(dosPath, host)) {
      errno = mode ? ErrnoOf(GetLastError()) : EINVAL;
      return nullptr;
    }
    FILE* file = std::fopen(host.c_str(), (std::string(mode) + "e").c_str());
    if (!file) {
      int error = errno;
      SetLastError(ErrorFor(error, host));
      errno = error;
    }
    return file;
  });
}

int DosRemove(const char* dosPath) {
  return Guarded(-1, [&] {
    Resolution path;
    DWORD error = Resolve(dosPath, path) ? DeleteHostFile(path) : GetLastError();
    if (error == 0) return 0;
    SetLastError(error);
    errno = ErrnoOf(error);
    return -1;
  });
}

int DosRename(const char* fromDos, const char* toDos) {
  return Guarded(-1, [&] {
    Resolution from, to;
    DWORD error = (Resolve(fromDos, from) && Resolve(toDos, to)) ? MoveHostPath(from, to, false) : GetLastError();
    if (error == 0) return 0;
    SetLastError(error);
    errno = ErrnoOf(error);
    return -1;
  });
}

int DosMkdir(const char* dosPath) {
  return Guarded(-1, [&] {
    std::string host;
    if (!DosPathToHost(dosPath, host)) {
      errno = ErrnoOf(GetLastError());
      return -1;
    }
    if (mkdir(host.c_str(), 0777) == 0) return 0;
    int error = errno;
    SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFor(error, host));
    errno = error;
    return -1;
  });
}

bool DosStat(const char* dosPath, uint64_t* size, FILETIME* lastWrite, DWORD* attributes) {
  return Guarded(false, [&] {
    std::string host;
    if (!DosPathToHost(dosPath, host)) return false;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
      FailErrno(errno, host);
      return false;
    }
    if (size) *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
    if (attributes) *attributes = AttributesOf(st);
    return true;
  });
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------------------
// Exported: file handles

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE templateFile) {
  return Guarded(INVALID_HANDLE_VALUE, [&] {
    std::string host;
    if (!platform::DosPathToHost(path, host)) return INVALID_HANDLE_VALUE;
    DWORD error = 0;
    bool existed = false;
    auto object = OpenHostFile(host, access, share, creation, flags, &error, &existed);
    if (!object) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = platform::RegisterHandle(object);
    SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
    return handle;
  });
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
  return Guarded<BOOL>(FALSE, [&] {
    if (read) *read = 0;
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && toRead) return Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < toRead) {
      ssize_t n = ::read(object->m_nFd, static_cast<char*>(buffer) + done, toRead - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (read) *read = done;
        return Fail(WindowsError(errno));
      }
      if (n == 0) break;  // end of file: success with what was read
      done += static_cast<DWORD>(n);
    }
    if (read) *read = done;
    return TRUE;
  });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
  return Guarded<BOOL>(FALSE, [&] {
    if (written) *written = 0;
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && toWrite) return Fail(ERROR_INVALID_PARAMETER);
    size_t done = 0;
    bool ok = WriteAll(object->m_nFd, static_cast<const char*>(buffer), toWrite, &done);
    if (written) *written = static_cast<DWORD>(done);
    return ok ? TRUE : Fail(WindowsError(errno));
  });
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  return Guarded<DWORD>(INVALID_SET_FILE_POINTER, [&]() -> DWORD {
    auto object = FileOf(file);
    if (!object) return INVALID_SET_FILE_POINTER;
    int64_t move = distanceHigh
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
    int64_t origin = 0;
    struct stat st;
    if (method == FILE_CURRENT) {
      origin = lseek(object->m_nFd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
      origin = fstat(object->m_nFd, &st) == 0 ? st.st_size : -1;
    } else if (method != FILE_BEGIN) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (origin < 0) {
      Fail(WindowsError(errno));
      return INVALID_SET_FILE_POINTER;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(origin, move, &target)) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (target < 0) {
      Fail(ERROR_NEGATIVE_SEEK);
      return INVALID_SET_FILE_POINTER;
    }
    if (!distanceHigh && target > 0xFFFFFFFFLL) {  // the caller could not be told the high part
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (lseek(object->m_nFd, target, SEEK_SET) < 0) {
      Fail(WindowsError(errno));
      return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(target >> 32);
    SetLastError(0);  // lets a caller tell a low part of 0xFFFFFFFF from a failure
    return static_cast<DWORD>(target);
  });
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  return Guarded<DWORD>(INVALID_FILE_SIZE, [&]() -> DWORD {
    auto object = FileOf(file);
    if (!object) return INVALID_FILE_SIZE;
    struct stat st;
    if (fstat(object->m_nFd, &st) != 0) {
      Fail(WindowsError(errno));
      return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(0);
    return static_cast<DWORD>(size);
  });
}

BOOL SetEndOfFile(HANDLE file) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    off_t position = lseek(object->m_nFd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(object->m_nFd, position) != 0) return Fail(WindowsError(errno));
    return TRUE;
  });
}

BOOL FlushFileBuffers(HANDLE file) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    return fsync(object->m_nFd) == 0 ? TRUE : Fail(WindowsError(errno));
  });
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    struct stat st;
    if (fstat(object->m_nFd, &st) != 0) return Fail(WindowsError(errno));
    if (creation) *creation = ToFileTime(st.st_ctim);
    if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
    if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
    return TRUE;
  });
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  return Guarded<BOOL>(FALSE, [&] {
    if (!information) return Fail(ERROR_INVALID_PARAMETER);
    auto object = FileOf(file);
    if (!object) return FALSE;
    struct stat st;
    if (fstat(object->m_nFd, &st) != 0) return Fail(WindowsError(errno));
    std::memset(information, 0, sizeof *information);
    information->dwFileAttributes = AttributesOf(st);
    information->ftCreationTime = ToFileTime(st.st_ctim);
    information->ftLastAccessTime = ToFileTime(st.st_atim);
    information->ftLastWriteTime = ToFileTime(st.st_mtim);
    uint64_t device = static_cast<uint64_t>(st.st_dev);
    information->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    uint64_t index = static_cast<uint64_t>(st.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
  });
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    struct timespec times[2] = {FromFileTime(lastAccess), FromFileTime(lastWrite)};  // no creation time here
    return futimens(object->m_nFd, times) == 0 ? TRUE : Fail(WindowsError(errno));
  });
}

// LockFile ranges are exclusive OFD locks. They stop short of the sharing bytes, so a lock "to the end of
// everything" does not disturb sharing; Windows ranges never overlap within one handle, which keeps unlocking
// one range from splitting another.
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    if (!(object->m_dwAccess & (GENERIC_READ | GENERIC_WRITE))) return Fail(ERROR_ACCESS_DENIED);
    LockedRange range{(static_cast<uint64_t>(offsetHigh) << 32) | offsetLow,
                      (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow};
    std::lock_guard<std::mutex> lock(object->m_mutex);
    for (const LockedRange& held : object->m_vRanges) {
      if (Overlap(held, range)) return Fail(ERROR_LOCK_VIOLATION);
    }
    uint64_t start = std::min<uint64_t>(range.offset, kShareBase);
    uint64_t end = std::min<uint64_t>(RangeEnd(range), kShareBase);
    if (range.length && end > start) {
      int fd = object->RangeFd();
      if (fd < 0) return Fail(ERROR_ACCESS_DENIED);
      if (LockRange(fd, F_WRLCK, static_cast<off_t>(start), static_cast<off_t>(end - start)) != 0) {
        return Fail((errno == EAGAIN || errno == EACCES) ? ERROR_LOCK_VIOLATION : WindowsError(errno));
      }
    }
    object->m_vRanges.push_back(range);
    return TRUE;
  });
}

BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = FileOf(file);
    if (!object) return FALSE;
    LockedRange range{(static_cast<uint64_t>(offsetHigh) << 32) | offsetLow,
                      (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow};
    std::lock_guard<std::mutex> lock(object->m_mutex);
    auto it = std::find_if(object->m_vRanges.begin(), object->m_vRanges.end(), [&](const LockedRange& held) {
      return held.offset == range.offset && held.length == range.length;
    });
    if (it == object->m_vRanges.end()) return Fail(ERROR_NOT_LOCKED);
    uint64_t start = std::min<uint64_t>(range.offset, kShareBase);
    uint64_t end = std::min<uint64_t>(RangeEnd(range), kShareBase);
    if (range.length && end > start && object->m_nRangeFd >= 0) {
      LockRange(object->m_nRangeFd, F_UNLCK, static_cast<off_t>(start), static_cast<off_t>(end - start));
    }
    object->m_vRanges.erase(it);
    return TRUE;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Exported: names

BOOL DeleteFileA(LPCSTR path) {
  return Guarded<BOOL>(FALSE, [&] {
    Resolution resolution;
    if (!Resolve(path, resolution)) return FALSE;
    DWORD error = DeleteHostFile(resolution);
    return error == 0 ? TRUE : Fail(error);
  });
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  return Guarded<BOOL>(FALSE, [&] {
    Resolution source, target;
    if (!Resolve(from, source) || !Resolve(to, target)) return FALSE;
    DWORD error = MoveHostPath(source, target, false);
    return error == 0 ? TRUE : Fail(error);
  });
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&] {
    Resolution source, target;
    if (!Resolve(from, source) || !Resolve(to, target)) return FALSE;
    DWORD error = MoveHostPath(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    return error == 0 ? TRUE : Fail(error);
  });
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  return Guarded<BOOL>(FALSE, [&] {
    std::string source, target;
    if (!platform::DosPathToHost(from, source) || !platform::DosPathToHost(to, target)) return FALSE;
    DWORD error = CopyHostFile(source, target, failIfExists != FALSE);
    return error == 0 ? TRUE : Fail(error);
  });
}

BOOL CreateDirectoryA(LPCSTR path, void* security) {
  return Guarded<BOOL>(FALSE, [&] {
    std::string host;
    if (!platform::DosPathToHost(path, host)) return FALSE;
    if (mkdir(host.c_str(), 0777) == 0) return TRUE;
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WindowsError(errno));
  });
}

BOOL RemoveDirectoryA(LPCSTR path) {
  return Guarded<BOOL>(FALSE, [&] {
    Resolution resolution;
    if (!Resolve(path, resolution)) return FALSE;
    if (resolution.driveRoot) return Fail(ERROR_ACCESS_DENIED);
    if (rmdir(resolution.host.c_str()) == 0) return TRUE;
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    if (errno == ENOTDIR && !IsFolder(ParentOf(resolution.host))) return Fail(ERROR_PATH_NOT_FOUND);
    if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY);
    return FailErrno(errno, resolution.host);
  });
}

DWORD GetFileAttributesA(LPCSTR path) {
  return Guarded<DWORD>(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
    std::string host;
    if (!platform::DosPathToHost(path, host)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
      FailErrno(errno, host);
      return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
  });
}

// Only the read-only bit has a host form (the write permissions); a folder keeps its permissions, since a
// read-only folder means nothing on Windows but would stop files being made in it here.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  return Guarded<BOOL>(FALSE, [&] {
    std::string host;
    if (!platform::DosPathToHost(path, host)) return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return FailErrno(errno, host);
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & 07555) : (st.st_mode | S_IWUSR);
    if (mode != st.st_mode && chmod(host.c_str(), mode & 07777) != 0) return FailErrno(errno, host);
    return TRUE;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Exported: searches

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  return Guarded(INVALID_HANDLE_VALUE, [&] {
    if (!pattern || !data) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // Split into the folder (kept with its trailing separator, so "\x" stays at the root) and the name pattern.
    const char* start = pattern + (HasDrive(pattern) ? 2 : 0);
    const char* last = start;
    for (const char* p = start; *p; ++p) {
      if (IsSeparator(*p)) last = p + 1;
    }
    std::string folderDos(pattern, last);
    std::string name(last);
    if (name.empty()) {
      Fail(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    Resolution folder;
    if (folderDos.empty()) {
      folder.host = ".";
    } else if (!Resolve(folderDos.c_str(), folder)) {
      return INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(folder.host.c_str());
    if (!dir) {
      Fail((errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND : WindowsError(errno));
      return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      std::string entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      // A name that does not fit the record is left out rather than cut.
      if (entryName.size() < MAX_PATH && platform::WildcardMatch(name.c_str(), entryName.c_str())) {
        names.push_back(entryName);
      }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    if (!folder.driveRoot) {  // as on Windows, every folder but a drive's root lists itself and its parent
      for (const char* dots : {"..", "."}) {
        if (platform::WildcardMatch(name.c_str(), dots)) names.insert(names.begin(), dots);
      }
    }
    if (!HasWildcards(name) && names.size() > 1) {
      // A plain name finds one entry: the exact spelling, else the first that differs only in case.
      auto exact = std::find(names.begin(), names.end(), name);
      names = {exact != names.end() ? *exact : names.front()};
    }
    auto object = std::make_shared<FindObject>();
    object->m_sFolder = folder.host;
    object->m_vNames = std::move(names);
    if (!object->Next(data)) {
      Fail(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return platform::RegisterHandle(object);
  });
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  return Guarded<BOOL>(FALSE, [&] {
    auto object = platform::LookupHandleAs<FindObject>(find);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    return object->Next(data) ? TRUE : Fail(ERROR_NO_MORE_FILES);
  });
}

BOOL FindClose(HANDLE find) {
  return Guarded<BOOL>(FALSE, [&] {
    if (!platform::LookupHandleAs<FindObject>(find) || !platform::ReleaseHandle(find)) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Exported: folders and drives

namespace {

// Copies text into buffer when it fits (with its terminator): returns its length, else the size needed.
DWORD CopyOut(const char* text, LPSTR buffer, DWORD size) {
  DWORD length = static_cast<DWORD>(std::strlen(text));
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, text, length + 1);
  return length;
}

}  // namespace

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  return Guarded<DWORD>(0, [&] {
    platform::DriveCDir();  // makes windows\temp
    return CopyOut("C:\\windows\\temp\\", buffer, size);
  });
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return Guarded<UINT>(0, [&] {
    platform::DriveCDir();
    return CopyOut("C:\\windows", buffer, size);
  });
}

namespace {

// Where drive letter X: (upper case, not C: or Z:) is mounted when it is: the drives folder's X (found without
// touching the mount itself, so a stalled file system cannot hang the question), or the installed resolver's
// folder. The parent is made canonical so it compares with the kernel's mount table.
std::string MountPointOf(char letter) {
  std::string folder;
  if (g_driveResolver.load() == &DefaultDriveResolver) {
    folder = platform::DrivesDir() + "/" + letter;
  } else {
    folder = DriveFolder(letter);
  }
  if (folder.empty()) return folder;
  size_t slash = folder.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
  char resolved[PATH_MAX];
  if (!realpath(parent.c_str(), resolved)) return std::string();
  std::string canonical = resolved;
  if (canonical != "/") canonical += '/';
  return canonical + folder.substr(slash + 1);
}

// The drive type of a letter other than C: and Z:, given the mount table's text.
UINT MountedDriveType(char letter, const std::string& mountInfo) {
  std::string mountPoint = MountPointOf(letter);
  if (mountPoint.empty()) return DRIVE_NO_ROOT_DIR;
  std::string type = platform::MountTypeAt(mountInfo, mountPoint);
  if (type.empty()) return DRIVE_NO_ROOT_DIR;
  return type == platform::kOwnMountType ? DRIVE_REMOTE : DRIVE_FIXED;
}

}  // namespace

UINT GetDriveTypeA(LPCSTR root) {
  return Guarded<UINT>(DRIVE_UNKNOWN, [&]() -> UINT {
    char letter = 'C';
    if (root) {
      if (!HasDrive(root) || (root[2] && !(IsSeparator(root[2]) && !root[3]))) return DRIVE_NO_ROOT_DIR;
      letter = Upper(root[0]);
    }
    if (letter == 'C' || letter == 'Z') return DRIVE_FIXED;
    return MountedDriveType(letter, platform::ReadMountInfo());
  });
}

DWORD GetLogicalDrives() {
  return Guarded<DWORD>(0, [&] {
    DWORD drives = (1u << ('C' - 'A')) | (1u << ('Z' - 'A'));
    std::string mountInfo = platform::ReadMountInfo();
    for (char letter = 'A'; letter < 'Z'; ++letter) {
      if (letter == 'C') continue;
      if (MountedDriveType(letter, mountInfo) == DRIVE_REMOTE) drives |= 1u << (letter - 'A');
    }
    return drives;
  });
}

namespace platform {

namespace {

// Decodes the kernel's octal escapes (\040 space, \011 tab, \012 newline, \134 backslash).
std::string DecodeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

bool ParseMountInfoLine(const std::string& line, MountEntry& entry) {
  std::istringstream fields(line);
  std::vector<std::string> parts;
  std::string field;
  while (fields >> field) parts.push_back(field);
  // At least: id, parent, device, root, mount point, options, "-", type, source.
  if (parts.size() < 9) return false;
  size_t separator = 6;
  while (separator < parts.size() && parts[separator] != "-") ++separator;
  if (separator + 1 >= parts.size()) return false;
  std::string mountPoint = DecodeMountField(parts[4]);
  if (mountPoint.empty() || mountPoint[0] != '/') return false;
  entry.mountPoint = mountPoint;
  entry.type = parts[separator + 1];
  entry.device = parts[2];
  return true;
}

std::string MountTypeAt(const std::string& mountInfo, const std::string& path) {
  std::istringstream lines(mountInfo);
  std::string line, type;
  MountEntry entry;
  while (std::getline(lines, line)) {
    if (ParseMountInfoLine(line, entry) && entry.mountPoint == path) type = entry.type;
  }
  return type;
}

std::string ReadMountInfo() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string MountTypeAt(const std::string& path) { return MountTypeAt(ReadMountInfo(), path); }

}  // namespace platform
