// One redirected drive as a FUSE mount: each file system call of a program becomes request records on the
// driver's volume and handle tables. Threading: libfuse's multi-threaded loop calls the operations on many
// threads at once; shared state (open files, quota, cache folder) is guarded by VolumeState::m_lock.
#define FUSE_USE_VERSION 312  // fuse_loop_cfg_* (the worker thread limits) need the 3.12 loop interface

#include "FuseVolume.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/mountinfo.h"
#include "platform/root.h"
#include "platform/text.h"
#include "sbEngine/sbProtocol.h"
#include "tsNpFsd/tsPendingRecord.h"

extern char** environ;

namespace skybind {

int ErrnoFromWindowsError(int windowsError) {
  switch (windowsError) {
    case 0:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOSYS;
    case 2401:  // ERROR_OPEN_FILES
      return EBUSY;
    case ERROR_SEM_TIMEOUT:  // the service did not answer within the request's deadline
      return ETIMEDOUT;
    case ERROR_HOST_UNREACHABLE:  // no connection to the service could be made
      return EHOSTDOWN;
    case ERROR_LOGON_FAILURE:  // the service refused the account's session
      return EACCES;
    case ERROR_OPERATION_ABORTED:  // the program gave the request up (its signal interrupted it)
      return EINTR;
    default:
      return EIO;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Search attributes of every find: folders, hidden and system items included.
const DWORD kFindAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// A handle whose descriptor was closed (flush seen) is expected to reach its final close this soon; later
// requests of its name wait that long for the release to arrive.
const auto kFlushGrace = std::chrono::seconds(2);
// Upper bound of a wait for a final close in progress: the driver's own upload wait (10 minutes) and a margin.
const auto kFinalCloseBound = std::chrono::minutes(11);
// After a lazy unmount the owner waits this long for the loop to end; past it, the loop goes on serving the
// programs still inside and finishes the mount by itself.
const auto kLazyGrace = std::chrono::seconds(3);
// Listed sizes remembered at most (the map is cleared past this).
const size_t kMaxListedSizes = 4096;
// Times set on this mount remembered at most (the oldest half goes past this).
const size_t kMaxTimesSet = 65536;
// Entries taken from one listing at most (bounds the snapshot loop).
const size_t kMaxListingEntries = 1000000;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
const uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

int _negativeErrno(int windowsError) {
  int e = ErrnoFromWindowsError(windowsError);
  return e == 0 ? 0 : -e;
}

// The result of a driver call: ir_error when set, else the returned value.
int _result(int returned, const ioreq& ir) { return ir.ir_error != 0 ? ir.ir_error : returned; }

// The names the drive accepts at its boundary: the service's accepted names, in valid UTF-8 (the text the
// driver converts them to).
bool _acceptedName(const std::string& name) {
  return sbProtocol::IsAcceptedName(name.c_str()) && platform::IsValidUtf8(name.data(), name.size());
}

std::string _lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library removes a name that is still open by renaming it to a hidden name of this prefix in the same folder,
// and removes that name after the last release. The rename is where the item is deleted; the hidden names this
// mount gave (VolumeState::m_hidden) answer for their open files until they are released.
const char kHiddenPrefix[] = ".fuse_hidden";
// Where files removed while open go when their folder is removed too: a name no item of the drive can have.
const char kDetachedFolder[] = "/\x01removed";

// The library's own hidden names: the prefix and sixteen hex digits (node and counter).
bool _isLibraryHiddenName(const std::string& path) {
  std::string name = _lastComponent(path);
  const size_t prefix = sizeof kHiddenPrefix - 1;
  if (name.size() != prefix + 16 || name.compare(0, prefix, kHiddenPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The folder part of a path on the mount ("/" for an item of the top folder).
std::string _parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The path of name in folder ("/" for the top folder).
std::string _childPath(const std::string& folder, const std::string& name) {
  return (folder == "/" ? std::string() : folder) + "/" + name;
}

// The cache name of the copy of a file of the drive ('/a/b/c.txt' gives 'root.a.b.c.txt', shortened when long).
std::string _copyName(const std::string& fusePath) {
  std::string name = "root" + fusePath;
  std::replace(name.begin(), name.end(), '/', '.');
  return PENDREC_CacheName(name);
}

// The key of a path in the open-file table: names on the drive compare without regard to ASCII case.
std::string _key(const std::string& path) { return platform::AsciiLower(path); }

// True when key names the same item as folderKey or an item below it.
bool _sameOrUnder(const std::string& key, const std::string& folderKey) {
  if (key == folderKey) return true;
  if (folderKey == "/") return true;
  return key.size() > folderKey.size() && key.compare(0, folderKey.size(), folderKey) == 0 &&
         key[folderKey.size()] == '/';
}

uint64_t _fileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

timespec _now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

timespec _timespecFromFileTime(const FILETIME& time) {
  uint64_t value = _fileTimeValue(time);
  if (value <= kUnixEpochAsFileTime) return timespec{0, 0};
  value -= kUnixEpochAsFileTime;
  return timespec{static_cast<time_t>(value / 10000000ULL), static_cast<long>((value % 10000000ULL) * 100)};
}

std::string _findName(const WIN32_FIND_DATAW& data) {
  size_t n = 0;
  while (n < MAX_PATH && data.cFileName[n] != 0) ++n;
  return platform::Utf16ToUtf8(std::u16string(data.cFileName, n));
}

// Runs a program and waits for it by its pid; its exit status, or -1 when it could not run.
int _runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An open file of the driver: what every request on a handle names.
struct DriverHandle {
  void* m_pFile = nullptr;                 // the driver's open file (ir_fh)
  const hndlfunc* m_pFunctions = nullptr;  // its handle table (ir_hfunc)
  WORD m_wSfn = 0;                         // the file number given at open
};

// One file open on the mount, from open to the end of its final close.
struct OpenFile {
  // Path and key (lower-case path) at open, or the hidden name once the name was removed while open; changed
  // only under State::m_lock (see PathOf).
  std::string m_sPath;
  std::string m_sKey;
  // The key of the library's node of the file when it is not m_sKey (a restored file's is its hidden name).
  std::string m_sNodeKey;
  bool m_bAppend = false;                  // O_APPEND: every write goes to the copy's end
  bool m_bWritable = false;                // opened for writing (or with truncation)
  bool m_bResized = false;                 // its copy came with another size than the kernel was told
  std::mutex m_ioLock;                     // serialises writes and size changes, and the start of the close
  bool m_bClosing = false;                 // the final close has begun (m_ioLock): the handle is no longer asked
  long long m_nKnownSize = 0;              // size as last seen (m_ioLock)
  // Guarded by State::m_lock:
  int m_nStage = 0;              // kOpen, kFlushed or kReleasing
  Clock::time_point m_tFlushed;  // when the descriptor was last closed
  timespec m_tRemoved{};         // when its name was removed while it was open
  // The driver's open file, read through Handle(), and for a file only read its copy opened read-only here (reads
  // go from it to the kernel without passing through this process; -1 when reads go through the driver), read
  // through CopyFd(). A rename that fails after its target's open name was removed gives the file new ones in the
  // target's restored item (see _restoreHidden); the old ones are closed at the end, since requests in flight may
  // still name them.
  mutable std::mutex m_handleLock;  // guards m_handle, m_nCopyFd and what was retired
  DriverHandle m_handle;
  int m_nCopyFd = -1;
  std::vector<DriverHandle> m_retired;
  std::vector<int> m_retiredFds;
  DriverHandle Handle() const {
    std::lock_guard<std::mutex> lock(m_handleLock);
    return m_handle;
  }
  int CopyFd() const {
    std::lock_guard<std::mutex> lock(m_handleLock);
    return m_nCopyFd;
  }
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (m_nCopyFd >= 0) ::close(m_nCopyFd);
    for (int fd : m_retiredFds) ::close(fd);
  }
};
enum { kOpen = 0, kFlushed = 1, kReleasing = 2 };

// A listing taken at opendir.
class CopyNames;
struct Listing {
  std::string m_sFolder;                                            // the folder's path on the mount ("/a/b")
  std::vector<std::pair<std::string, WIN32_FIND_DATAW>> m_entries;  // name and entry, in the driver's order
  std::unique_ptr<CopyNames> m_pCopies;  // the copies in the cache folder, read at the first listing with
                                         // attributes (readdir calls of one handle come one at a time)
};

// Everything one mount shares between its operations and its owner.
struct VolumeState {
  std::string m_sMountPoint;              // host folder of the mount
  std::string m_sLocalName;               // "X:"
  void* m_pVolume = nullptr;              // the driver's volume (ir_rh)
  const volfunc* m_pFunctions = nullptr;  // its volume table
  uid_t m_uid = 0;                        // owner shown for every item
  gid_t m_gid = 0;
  timespec m_tMounted{};            // times of the root folder
  std::atomic<WORD> m_nNextSfn{1};  // file numbers given to opens

  struct fuse* m_pFuse = nullptr;  // the file system (fixed while mounted)
  std::thread m_loop;              // runs fuse_loop_mt
  std::string m_sConnection;       // fusectl name of the connection ("" when unknown)
  std::mutex m_unmountLock;        // serialises Unmount
  bool m_bMounted = false;         // (m_unmountLock)

  mutable std::mutex m_lock;                                // guards everything below
  std::condition_variable m_cvChanged;                      // an open file changed stage or ended; the loop ended
  std::map<OpenFile*, std::shared_ptr<OpenFile>> m_files;   // every open file
  std::map<Listing*, std::unique_ptr<Listing>> m_listings;  // every open folder's snapshot
  bool m_bLoopEnded = false;                                // fuse_loop_mt returned
  bool m_bOrphaned = false;                                 // the owner left: the loop thread finishes the mount itself
  unsigned long long m_nQuotaUsed = 0;                      // last quota known (total 0: none)
  unsigned long long m_nQuotaTotal = 0;
  std::string m_sCacheRoot;  // the driver's cache root as DOS path, "" until known
  std::string m_sShare;      // share name of the connection, lower-case (fixed after Mount)
  // Sizes the kernel was given from the listing for files without a copy, by key: an open whose download brings
  // another size reads past the kernel's idea of the size.
  std::unordered_map<std::string, off_t> m_listedSizes;
  // Times set on this mount (utimens, or a folder changed through it), by key. The service keeps only its own
  // times: each holds while the item's listing still gives the time it gave when they were set (m_nListed).
  struct TimesSet {
    timespec m_mtime{};
    timespec m_atime{};
    timespec m_ctime{};
    uint64_t m_nListed = 0;  // the listing's time of the item then (0: none)
    uint64_t m_nOrder = 0;   // when it was set, for trimming
  };
  std::unordered_map<std::string, TimesSet> m_times;
  uint64_t m_nTimesOrder = 0;
  // The hidden names this mount gave to removed files that are still open (keys), until the library removes them.
  std::unordered_set<std::string> m_hidden;
  // The spellings of an item the kernel was told of besides the listed one, by key (the listed spelling among
  // them): each is a node of its own to the kernel, with its own cached attributes and pages. Only items looked up
  // in another letter case (of their own name or of a folder above them) have an entry.
  std::unordered_map<std::string, std::set<std::string>> m_spellings;
  // Each such spelling's path in the listings' spelling.
  std::unordered_map<std::string, std::string> m_listedSpelling;
  int m_nNotifying = 0;  // threads dropping other spellings from the kernel's caches (the mount waits for them)
  size_t m_nFinishing = 0;  // files the end of the mount is still closing (taken out of m_files, not yet closed)
  // A lookup of path found its item listed as listedName in its folder.
  void NoteSpelling(const std::string& path, const std::string& listedName) {
    const std::string parent = _parentOf(path);
    std::lock_guard<std::mutex> lock(m_lock);
    auto listedParent = m_listedSpelling.find(parent);
    if (listedParent == m_listedSpelling.end() && _lastComponent(path) == listedName) return;  // the listed spelling
    const std::string folder = listedParent == m_listedSpelling.end() ? parent : listedParent->second;
    std::string listed = _childPath(folder, listedName);
    if (listed == path) return;
    if (m_spellings.size() >= kMaxTimesSet || m_listedSpelling.size() >= kMaxTimesSet) {
      m_spellings.clear();
      m_listedSpelling.clear();
    }
    std::set<std::string>& spellings = m_spellings[_key(path)];
    spellings.insert(path);
    spellings.insert(listed);
    m_listedSpelling[path] = std::move(listed);
  }
  // The spellings the kernel may hold of the item path other than path itself.
  std::vector<std::string> OtherSpellings(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> result;
    auto found = m_spellings.find(_key(path));
    if (found == m_spellings.end()) return result;
    for (const std::string& spelling : found->second) {
      if (spelling != path) result.push_back(spelling);
    }
    return result;
  }
  // The hidden names that stand for the item at path (see m_restored): nodes of their own to the kernel.
  std::vector<std::string> RestoredNamesOf(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> result;
    const std::string key = _key(path);
    for (const auto& entry : m_restored) {
      if (_key(entry.second.m_sPath) == key) result.push_back(entry.second.m_sHidden);
    }
    return result;
  }
  // Hidden names the library still gives to files whose name a failed rename restored (see _restoreHidden), by
  // key, to the path they answer for; until the library removes the hidden name at their last release.
  struct Restored {
    std::string m_sHidden;  // the hidden name, as the library spells it
    std::string m_sPath;    // the name it stands for
  };
  std::unordered_map<std::string, Restored> m_restored;
  // A file put back under its name after a refused rename is open through the library's node of its hidden name,
  // so the library did not hide it when its name was removed now: it is hidden here, under that hidden name, as
  // the library hides an open file (its handles keep working; nothing of it is uploaded; the library removes the
  // hidden name at its last release).
  void HideRestoredOpenFiles(const std::string& path, const timespec& now) {
    const std::string key = _key(path);
    std::lock_guard<std::mutex> lock(m_lock);
    // Several handles may hang from one such node: every file is hidden before the node's entry goes.
    std::set<std::string> hidden;
    for (const auto& entry : m_files) {
      OpenFile& file = *entry.second;
      if (file.m_sKey != key || file.m_sNodeKey.empty()) continue;
      auto restored = m_restored.find(file.m_sNodeKey);
      if (restored == m_restored.end()) continue;
      file.m_sPath = restored->second.m_sHidden;
      file.m_sKey = file.m_sNodeKey;
      file.m_sNodeKey.clear();
      file.m_tRemoved = now;
      hidden.insert(file.m_sKey);
    }
    for (const std::string& node : hidden) {
      m_hidden.insert(node);
      m_restored.erase(node);
    }
  }
  // The path a request of the library names: the restored name for such a hidden name, else path itself.
  std::string Resolve(const char* path) const {
    if (path == nullptr) return std::string();
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_restored.find(_key(path));
    return found == m_restored.end() ? std::string(path) : found->second.m_sPath;
  }
  // When the last final close of a key ended (kept a few seconds).
  std::unordered_map<std::string, Clock::time_point> m_closedAt;

  bool IsHidden(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hidden.count(key) != 0;
  }
  // True when a final close of key ended a moment ago (the library may still count the file open).
  bool ClosedLately(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_closedAt.find(key);
    return found != m_closedAt.end() && Clock::now() < found->second + kFlushGrace;
  }
  // A write or size change of the file key: times set here give way to now. The caller holds m_lock.
  void TouchTimesLocked(const std::string& key) {
    auto found = m_times.find(key);
    if (found == m_times.end()) return;
    found->second.m_mtime = found->second.m_ctime = _now();
  }
  void TouchTimes(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    TouchTimesLocked(key);
  }

  // Subfolders of each folder listed on this mount (by key), kept up to date by this mount's own changes: a
  // folder's link count is 2 and that many, or 1 (not counted) until the folder is listed.
  std::unordered_map<std::string, long> m_subfolders;

  nlink_t FolderLinks(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_subfolders.find(key);
    return found == m_subfolders.end() ? 1 : static_cast<nlink_t>(2 + std::max(0L, found->second));
  }
  void SetSubfolders(const std::string& key, long count) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_subfolders.size() >= kMaxTimesSet) m_subfolders.clear();
    m_subfolders[key] = count;
  }
  // A subfolder of the folder key was made (+1) or removed (-1) here.
  void CountSubfolder(const std::string& key, long change) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_subfolders.find(key);
    if (found != m_subfolders.end()) found->second += change;
  }
  // The folder key and everything below it went or moved: their counts are learnt again when listed.
  void ForgetSubfoldersUnder(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_subfolders.begin(); it != m_subfolders.end();)
      it = _sameOrUnder(it->first, key) ? m_subfolders.erase(it) : ++it;
  }

  // Remembers times for key, given the listing's time of the item now (listed).
  void SetTimes(const std::string& key, uint64_t listed, const timespec& mtime, const timespec& atime,
                const timespec& ctime) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_times.size() >= kMaxTimesSet) {
      // Keep the newer half.
      uint64_t cut = m_nTimesOrder - kMaxTimesSet / 2;
      for (auto it = m_times.begin(); it != m_times.end();) it = it->second.m_nOrder < cut ? m_times.erase(it) : ++it;
    }
    m_times[key] = TimesSet{mtime, atime, ctime, listed, ++m_nTimesOrder};
  }

  // The item key and everything below it went: no new item of those names takes their times.
  void ForgetTimesUnder(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_times.begin(); it != m_times.end();) it = _sameOrUnder(it->first, key) ? m_times.erase(it) : ++it;
  }

  // The item fromKey (and what is below it) is now toKey: its times go with it, as its listing record does, and
  // so does the moment its last final close ended (the library may still count it open under the new name).
  // A file moved is listed without a time until its folder is listed again (listedAnew): its times then hold
  // against that.
  void MoveTimes(const std::string& fromKey, const std::string& toKey, bool listedAnew) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto closed = m_closedAt.find(fromKey);
    if (closed != m_closedAt.end()) {
      m_closedAt[toKey] = closed->second;
      m_closedAt.erase(fromKey);
    }
    for (auto it = m_times.begin(); it != m_times.end();)
      it = _sameOrUnder(it->first, toKey) ? m_times.erase(it) : ++it;
    std::vector<std::pair<std::string, TimesSet>> moved;
    for (auto it = m_times.begin(); it != m_times.end();) {
      if (!_sameOrUnder(it->first, fromKey)) {
        ++it;
        continue;
      }
      moved.emplace_back(toKey + it->first.substr(fromKey.size()), it->second);
      it = m_times.erase(it);
    }
    for (auto& entry : moved) {
      if (listedAnew && entry.first == toKey) entry.second.m_nListed = 0;
      m_times[entry.first] = entry.second;
    }
  }

  // Puts the times set for key into st while the listing (listed) has not moved on since; forgets them else.
  void ApplyTimes(const std::string& key, uint64_t listed, struct stat* st) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_times.find(key);
    if (found == m_times.end()) return;
    if (found->second.m_nListed != listed) {
      m_times.erase(found);
      return;
    }
    st->st_mtim = found->second.m_mtime;
    st->st_atim = found->second.m_atime;
    st->st_ctim = found->second.m_ctime;
  }

  // Waits while a final close of key (or of an item below it) is in progress or about to arrive.
  void WaitForPendingCloses(const std::string& key) {
    std::unique_lock<std::mutex> lock(m_lock);
    Clock::time_point deadline = Clock::now() + kFinalCloseBound;
    for (;;) {
      Clock::time_point now = Clock::now();
      Clock::time_point until = deadline;
      bool pending = false;
      for (const auto& entry : m_files) {
        const OpenFile& file = *entry.second;
        if (!_sameOrUnder(file.m_sKey, key)) continue;
        if (file.m_nStage == kReleasing) {
          pending = true;
        } else if (file.m_nStage == kFlushed && now < file.m_tFlushed + kFlushGrace) {
          pending = true;
          until = std::min(until, file.m_tFlushed + kFlushGrace);
        }
      }
      if (!pending || now >= deadline) return;
      m_cvChanged.wait_until(lock, until);
    }
  }

  // True when an open file (not in its final close) is key or lies below it.
  // Files removed while open (under hidden names) do not count: nothing of them goes to the service.
  bool HasOpenUnder(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_files) {
      const OpenFile& file = *entry.second;
      if (file.m_nStage != kReleasing && _sameOrUnder(file.m_sKey, key) && m_hidden.count(file.m_sKey) == 0)
        return true;
    }
    return false;
  }
  // True when any file below the folder key is open, also one removed while open.
  bool HoldsFilesUnder(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_files) {
      if (entry.second->m_nStage != kReleasing && _sameOrUnder(entry.second->m_sKey, key)) return true;
    }
    return false;
  }
  // True when the item key is open under a spelling other than path (the library hides a removed open file only
  // under the spelling it was opened with).
  bool IsOpenUnderAnotherSpelling(const std::string& path) const {
    const std::string key = _key(path);
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_files) {
      const OpenFile& file = *entry.second;
      if (file.m_nStage != kReleasing && file.m_sKey == key && file.m_sPath != path) return true;
    }
    return false;
  }
  // The folder fromKey became toPath: files removed while open below it go with it (the library moves their
  // hidden names along and removes them by the new path at their last release).
  void MoveHiddenUnder(const std::string& fromKey, const std::string& toPath) {
    std::lock_guard<std::mutex> lock(m_lock);
    RenameHiddenLocked(fromKey, [&](const OpenFile& file) { return toPath + file.m_sPath.substr(fromKey.size()); });
  }
  // The folder key was removed while files removed while open were in it: they belong to no folder any more
  // (the library no longer names them), so no later item of that name holds them.
  void DetachHiddenUnder(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    RenameHiddenLocked(key, [](const OpenFile& file) {
      return std::string(kDetachedFolder) + "/" + _lastComponent(file.m_sPath);
    });
  }
  // Gives the files removed while open below the folder key the paths pathOf gives them (m_lock held). Several
  // handles may hold one hidden name: every file is renamed before the names are.
  void RenameHiddenLocked(const std::string& key, const std::function<std::string(const OpenFile&)>& pathOf) {
    std::map<std::string, std::string> renamed;
    for (const auto& entry : m_files) {
      OpenFile& file = *entry.second;
      if (m_hidden.count(file.m_sKey) == 0 || !_sameOrUnder(file.m_sKey, key) || file.m_sKey == key) continue;
      const std::string old = file.m_sKey;
      file.m_sPath = pathOf(file);
      file.m_sKey = _key(file.m_sPath);
      renamed[old] = file.m_sKey;
    }
    for (const auto& names : renamed) {
      m_hidden.erase(names.first);
      m_hidden.insert(names.second);
    }
  }

  // The path an open file answers to now.
  std::string PathOf(const OpenFile& file) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return file.m_sPath;
  }

  // An open file of key, one still open for the program before one whose final close is on its way (the size of
  // a closing file is the one it last saw, while the others may still change the copy).
  std::shared_ptr<OpenFile> FindOpen(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::shared_ptr<OpenFile> closing;
    for (const auto& entry : m_files) {
      if (entry.second->m_sKey != key) continue;
      if (entry.second->m_nStage == kOpen) return entry.second;
      if (closing == nullptr) closing = entry.second;
    }
    return closing;
  }

  // Host folder of the cache root, or drive C: while it is not known.
  std::string CacheFolder() const {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      root = m_sCacheRoot;
    }
    std::string host;
    if (root.empty() || !platform::DosPathToHost(root.c_str(), host)) return platform::DriveCDir();
    return host;
  }

  // Host path of the cached copy of a file of the drive ('<cache root><share>\root.a.b.c'), "" when the
  // cache root is not known. Letter case is resolved the way the driver's own file calls resolve it.
  std::string CopyPath(const std::string& fusePath) const {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      root = m_sCacheRoot;
    }
    if (root.empty() || m_sShare.empty()) return std::string();
    std::string name = _copyName(fusePath);
    std::string host;
    if (!platform::DosPathToHost((root + m_sShare + "\\" + name).c_str(), host)) return std::string();
    return host;
  }

  // Host folder of the connection's cache folder ("" when not known).
  std::string SiteFolder() const {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      root = m_sCacheRoot;
    }
    std::string host;
    if (root.empty() || m_sShare.empty() || !platform::DosPathToHost((root + m_sShare).c_str(), host))
      return std::string();
    return host;
  }
};

// The cached copies present in a connection's cache folder, read once for a folder listing that reports
// attributes: each entry's copy is then found without a path resolution of its own. Names are matched as the
// DOS path layer matches them: the exact spelling, else the first in byte order equal without regard to case.
class CopyNames {
 public:
  explicit CopyNames(const std::string& siteFolder) : m_sFolder(siteFolder) {
    DIR* folder = siteFolder.empty() ? nullptr : opendir(siteFolder.c_str());
    if (folder == nullptr) return;
    while (struct dirent* entry = readdir(folder)) {
      auto inserted = m_byFolded.emplace(platform::AsciiLower(entry->d_name), entry->d_name);
      if (!inserted.second && std::strcmp(entry->d_name, inserted.first->second.c_str()) < 0)
        inserted.first->second = entry->d_name;
      m_exact.insert(entry->d_name);
    }
    closedir(folder);
    m_bRead = true;
  }
  bool Read() const { return m_bRead; }
  // Host path of the copy of the item at fusePath, "" when it has none.
  std::string CopyPath(const std::string& fusePath) const {
    std::string name = _copyName(fusePath);
    if (m_exact.count(name) != 0) return m_sFolder + "/" + name;
    auto found = m_byFolded.find(platform::AsciiLower(name));
    return found == m_byFolded.end() ? std::string() : m_sFolder + "/" + found->second;
  }

 private:
  std::string m_sFolder;
  bool m_bRead = false;
  std::unordered_set<std::string> m_exact;
  std::unordered_map<std::string, std::string> m_byFolded;
};

VolumeState* _state() { return static_cast<VolumeState*>(fuse_get_context()->private_data); }

DWORD _callerPid() { return static_cast<DWORD>(fuse_get_context()->pid); }

// A request record on a path of the mount with the buffers its pointers refer to: ir_rh, the parsed path,
// the unparsed path "X:\a\b" and its last component, and the caller's pid.
class DriverRequest {
 public:
  DriverRequest(VolumeState& state, const std::string& fusePath) {
    std::memset(&m_ir, 0, sizeof m_ir);
    m_ir.ir_rh = state.m_pVolume;
    m_ir.ir_pid = _callerPid();
    std::string dos = fusePath;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    if (dos.empty()) dos = "\\";
    if (!m_ppath.Set(dos)) {
      m_nError = dos.size() >= MAX_PARSEDPATH_BYTES / 2 ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_NAME;
      return;
    }
    m_upath = platform::Utf8ToUtf16(state.m_sLocalName + dos);
    m_uFName = platform::Utf8ToUtf16(_lastComponent(fusePath));
    m_ir.ir_ppath = m_ppath.Get();
    m_ir.ir_upath = m_upath.c_str();
    m_ir.ir_uFName = m_uFName.c_str();
  }
  // Makes the unparsed path name another item (a rename's destination).
  void SetDestination(VolumeState& state, const std::string& fusePath) {
    std::string dos = fusePath;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    m_upath = platform::Utf8ToUtf16(state.m_sLocalName + dos);
    m_uFName = platform::Utf8ToUtf16(_lastComponent(fusePath));
    m_ir.ir_upath = m_upath.c_str();
    m_ir.ir_uFName = m_uFName.c_str();
  }
  DriverRequest(const DriverRequest&) = delete;
  DriverRequest& operator=(const DriverRequest&) = delete;
  int Error() const { return m_nError; }  // 0, or why the paths could not be built
  ioreq* ir() { return &m_ir; }

 private:
  ioreq m_ir;
  platform::ParsedPathBuffer m_ppath;
  std::u16string m_upath;
  std::u16string m_uFName;
  int m_nError = 0;
};

// A record on an open handle of the driver (no path).
ioreq _handleRequest(VolumeState& state, void* handle) {
  ioreq ir;
  std::memset(&ir, 0, sizeof ir);
  ir.ir_rh = state.m_pVolume;
  ir.ir_fh = handle;
  ir.ir_pid = _callerPid();
  return ir;
}

// A record on an open file of the driver, with its file number.
ioreq _fileRequest(VolumeState& state, const DriverHandle& handle) {
  ioreq ir = _handleRequest(state, handle.m_pFile);
  ir.ir_sfn = handle.m_wSfn;
  return ir;
}

int _volumeCall(VolumeState& state, int slot, ioreq* ir) {
  pIFSFunc function = state.m_pFunctions->vfn_func[slot];
  if (function == nullptr) return ERROR_INVALID_FUNCTION;
  return _result(function(ir), *ir);
}

int _miscCall(const hndlfunc* functions, int slot, ioreq* ir) {
  if (functions == nullptr || functions->hf_misc == nullptr || functions->hf_misc->hm_func[slot] == nullptr) {
    return ERROR_INVALID_FUNCTION;
  }
  return _result(functions->hf_misc->hm_func[slot](ir), *ir);
}

// Looks an exact name up through find-first and closes the find. 0 with *data filled, or the Windows error
// (2 when absent).
int _findExact(VolumeState& state, const std::string& path, WIN32_FIND_DATAW* data) {
  DriverRequest request(state, path);
  if (request.Error() != 0) return request.Error();
  request.ir()->ir_attr = kFindAttributes;
  request.ir()->ir_data = data;
  int error = _volumeCall(state, VFN_FINDOPEN, request.ir());
  if (error != 0) return error;
  void* find = request.ir()->ir_fh;
  const hndlfunc* functions = request.ir()->ir_hfunc;
  if (find != nullptr) {
    ioreq close = _handleRequest(state, find);
    _miscCall(functions, HM_CLOSE, &close);
  }
  // The driver matches names without regard to case only; anything else is not this name.
  if (platform::AsciiLower(_findName(*data)) != platform::AsciiLower(_lastComponent(path))) {
    return ERROR_FILE_NOT_FOUND;
  }
  return 0;
}

// Takes the listing of a folder through find-first/next/close on "*.*": no ".", "..", empty, duplicate or
// unacceptable names. 0 or the Windows error of the listing.
int _takeListing(VolumeState& state, const std::string& folder, Listing* listing) {
  std::string pattern = (folder == "/" ? std::string() : folder) + "/*.*";
  DriverRequest request(state, pattern);
  if (request.Error() != 0) return request.Error();
  WIN32_FIND_DATAW data;
  std::memset(&data, 0, sizeof data);
  request.ir()->ir_attr = kFindAttributes;
  request.ir()->ir_data = &data;
  int error = _volumeCall(state, VFN_FINDOPEN, request.ir());
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return 0;  // nothing in the folder
  if (error != 0) return error;
  void* find = request.ir()->ir_fh;
  const hndlfunc* functions = request.ir()->ir_hfunc;
  std::unordered_set<std::string> seen;
  int result = 0;
  for (size_t count = 0; count < kMaxListingEntries; ++count) {
    std::string name = _findName(data);
    if (_acceptedName(name) && seen.insert(platform::AsciiLower(name)).second)
      listing->m_entries.emplace_back(name, data);
    if (find == nullptr || functions == nullptr || functions->hf_read == nullptr) break;
    ioreq next = _handleRequest(state, find);
    std::memset(&data, 0, sizeof data);
    next.ir_data = &data;
    int nextError = _result(functions->hf_read(&next), next);
    if (nextError == ERROR_NO_MORE_FILES) break;
    if (nextError != 0) {
      result = nextError;
      break;
    }
  }
  if (find != nullptr) {
    ioreq close = _handleRequest(state, find);
    _miscCall(functions, HM_CLOSE, &close);
  }
  return result;
}

void _fillFolderStat(const VolumeState& state, struct stat* st) {
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  st->st_uid = state.m_uid;
  st->st_gid = state.m_gid;
  st->st_size = 4096;
  st->st_blksize = 4096;
  st->st_blocks = 8;
}

void _fillStat(const VolumeState& state, const WIN32_FIND_DATAW& data, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    _fillFolderStat(state, st);
  } else {
    st->st_mode = S_IFREG | ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_uid = state.m_uid;
    st->st_gid = state.m_gid;
    st->st_size = static_cast<off_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
  }
  st->st_mtim = _timespecFromFileTime(data.ftLastWriteTime);
  st->st_atim = _timespecFromFileTime(data.ftLastAccessTime);
  st->st_ctim = st->st_mtim;
}

long long _openFileSize(VolumeState& state, OpenFile& file);

// The attributes of the item at path found as data (by a lookup or in its folder's listing); own: the open file
// the request came through, if any. Files show the size of their open or cached copy where there is one (reads
// are served from it, whatever the listing says). Items made on this drive are listed without times until the
// folder is listed again by the service: they show their cached copy's time, else the mount's, never the zero time.
void _statOfItem(VolumeState& state, const std::string& path, const WIN32_FIND_DATAW& data, OpenFile* own,
                 struct stat* st, const CopyNames* copies = nullptr) {
  _fillStat(state, data, st);
  bool undated = data.ftLastWriteTime.dwLowDateTime == 0 && data.ftLastWriteTime.dwHighDateTime == 0;
  if (S_ISREG(st->st_mode)) {
    std::shared_ptr<OpenFile> open = own == nullptr ? state.FindOpen(_key(path)) : nullptr;
    OpenFile* file = own != nullptr ? own : open.get();
    struct stat copy;
    std::string copyPath;
    if (file == nullptr || undated) copyPath = copies != nullptr ? copies->CopyPath(path) : state.CopyPath(path);
    bool hasCopy = !copyPath.empty() && ::stat(copyPath.c_str(), &copy) == 0 && S_ISREG(copy.st_mode);
    if (file != nullptr) {
      st->st_size = static_cast<off_t>(_openFileSize(state, *file));
    } else if (hasCopy) {
      st->st_size = copy.st_size;
    } else {
      std::lock_guard<std::mutex> lock(state.m_lock);
      if (state.m_listedSizes.size() >= kMaxListedSizes) state.m_listedSizes.clear();
      state.m_listedSizes[_key(path)] = st->st_size;
    }
    st->st_blocks = (st->st_size + 511) / 512;
    if (undated && hasCopy) {
      st->st_mtim = st->st_ctim = copy.st_mtim;
      st->st_atim = copy.st_atim;
      undated = false;
    }
  }
  if (undated) st->st_mtim = st->st_atim = st->st_ctim = state.m_tMounted;
  if (S_ISDIR(st->st_mode)) st->st_nlink = state.FolderLinks(_key(path));
  state.ApplyTimes(_key(path), _fileTimeValue(data.ftLastWriteTime), st);
}

// The current size of an open file: its copy's end while open, else the size last seen.
long long _openFileSize(VolumeState& state, OpenFile& file) {
  std::lock_guard<std::mutex> lock(file.m_ioLock);
  if (file.m_bClosing) return file.m_nKnownSize;
  DriverHandle handle = file.Handle();
  ioreq seek = _fileRequest(state, handle);
  seek.ir_flags = FILE_END;
  seek.ir_pos = 0;
  if (_miscCall(handle.m_pFunctions, HM_SEEK, &seek) == 0) file.m_nKnownSize = seek.ir_pos;
  return file.m_nKnownSize;
}

OpenFile* _file(struct fuse_file_info* fi) {
  return fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh));
}

// True while this thread runs an operation of the library (its request context is valid only then).
thread_local bool t_inOperation = false;
// The operations this thread has begun (outermost ones), and the last hiding of an open file's name it did.
thread_local uint64_t t_nOperation = 0;
struct JustHidden {
  uint64_t m_nOperation = 0;  // the operation that hid it
  std::string m_sKey;         // the name removed
  std::string m_sPath;        // and as its folder listed it
  std::string m_sHidden;  // the hidden name its open file took
  // The removed copy, open for reading (its open files may all be write-only), for a rename that then fails.
  std::shared_ptr<int> m_pCopy;
};
// Closes a descriptor kept in a JustHidden.
void _closeDescriptor(int* fd) {
  if (*fd >= 0) ::close(*fd);
  delete fd;
}
thread_local JustHidden t_justHidden;

// Runs an operation's body so that no exception reaches libfuse: out of memory gives ENOMEM, anything else EIO.
template <typename Body>
int _guard(Body&& body) noexcept {
  struct Mark {
    bool m_bOuter = t_inOperation;
    Mark() {
      if (!m_bOuter) ++t_nOperation;
      t_inOperation = true;
      // What a hiding kept for the rename after it is not needed past that rename's operation.
      if (t_justHidden.m_pCopy != nullptr && t_justHidden.m_nOperation + 1 < t_nOperation) t_justHidden = JustHidden{};
    }
    ~Mark() { t_inOperation = m_bOuter; }
  } mark;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// ---- operations ------------------------------------------------------------------------------------------------

// The kernel protocol's notification that raises the connection's entry epoch (FUSE_NOTIFY_INC_EPOCH).
const int32_t kNotifyIncrementEpoch = 8;
// A write waits at most this long for the kernel to drop what it holds of the item's other spellings: the kernel
// may first need the pages of a write through another spelling, itself waiting the same way.
const auto kSpellingsWait = std::chrono::milliseconds(200);

// Runs job on a thread of its own, signals blocked, counted in state.m_nNotifying (the mount waits for it before it
// lets go of the library); finished, when given, is set under state.m_lock once job returned. False when no thread
// could be started.
bool _notifyOnThread(VolumeState& state, std::function<void()> job, std::shared_ptr<bool> finished = nullptr) {
  {
    std::lock_guard<std::mutex> lock(state.m_lock);
    ++state.m_nNotifying;
  }
  try {
    std::thread([&state, job = std::move(job), finished] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      job();
      {
        std::lock_guard<std::mutex> lock(state.m_lock);
        if (finished != nullptr) *finished = true;
        --state.m_nNotifying;
      }
      state.m_cvChanged.notify_all();
    }).detach();
    return true;
  } catch (...) {
    std::lock_guard<std::mutex> lock(state.m_lock);
    --state.m_nNotifying;
    return false;
  }
}

// Has the kernel look up again every name it holds, others among them: their entries may still name an item as it
// was (a file removed, a folder gone, a node the library renamed). Dropping one entry takes its folder's lock,
// which the kernel may hold for the request being served, so the connection's entry epoch is raised instead (a
// notification of the kernel's protocol 7.44 that this library version has no call for). On an older kernel each
// of others is expired by a thread of its own once the kernel lets go of its folder; the library names nodes by the
// inode numbers the kernel shows (no use_ino), so each folder's is read through the mount.
void _lookUpAgain(VolumeState& state, const std::vector<std::string>& others) {
  struct {
    uint32_t m_nLength;
    int32_t m_nCode;
    uint64_t m_nUnique;
  } notification{16, kNotifyIncrementEpoch, 0};
  int fd = fuse_session_fd(fuse_get_session(state.m_pFuse));
  if (fd >= 0 && ::write(fd, &notification, sizeof notification) == static_cast<ssize_t>(sizeof notification)) return;
  if (others.empty()) return;
  _notifyOnThread(state, [&state, others] {
    for (const std::string& other : others) {
      std::string folder = _parentOf(other);
      std::string name = _lastComponent(other);
      struct stat st;
      fuse_ino_t node = FUSE_ROOT_ID;
      if (folder != "/") node = ::stat((state.m_sMountPoint + folder).c_str(), &st) == 0 ? st.st_ino : 0;
      if (node != 0)
        fuse_lowlevel_notify_expire_entry(fuse_get_session(state.m_pFuse), node, name.c_str(), name.size(),
                                          FUSE_LL_EXPIRE_ONLY);
    }
  });
}

// What the kernel holds of the item at path under its other spellings and hidden names (attributes and pages, each
// being a node of its own) is stale after a change through this one: it is dropped, so their next use asks again,
// and the other spellings are looked up again. Called with no lock held, never while a write of this thread is in
// flight (the kernel holds its pages locked).
void _invalidateOtherSpellings(VolumeState& state, const std::string& path) {
  if (state.m_pFuse == nullptr) return;
  const std::vector<std::string> others = state.OtherSpellings(path);
  for (const std::string& other : others) fuse_invalidate_path(state.m_pFuse, other.c_str());
  for (const std::string& hidden : state.RestoredNamesOf(path)) fuse_invalidate_path(state.m_pFuse, hidden.c_str());
  if (!others.empty()) _lookUpAgain(state, others);
}

// The same after a write, whose pages the kernel holds locked until it is answered: a thread of its own drops the
// other spellings (their pages may be locked by a write through them, waiting for this one), waited for at most
// kSpellingsWait.
void _invalidateOtherSpellingsSoon(VolumeState& state, const std::string& path) {
  std::vector<std::string> others = state.OtherSpellings(path);
  for (std::string& hidden : state.RestoredNamesOf(path)) others.push_back(std::move(hidden));
  if (others.empty() || state.m_pFuse == nullptr) return;
  auto finished = std::make_shared<bool>(false);  // guarded by state.m_lock
  struct fuse* fuse = state.m_pFuse;
  if (!_notifyOnThread(
          state,
          [fuse, others] {
            for (const std::string& other : others) fuse_invalidate_path(fuse, other.c_str());
          },
          finished))
    return;
  std::unique_lock<std::mutex> lock(state.m_lock);
  state.m_cvChanged.wait_for(lock, kSpellingsWait, [&] { return *finished; });
}

// Whether the program behind the request this thread serves gave it up (a signal, or it was killed): the driver
// then stops waiting for the network, so a killed program ends at once.
bool _requestInterrupted() { return t_inOperation && fuse_interrupted() != 0; }

// Seconds the kernel may keep what a listing said: the listing's lifetime, a day for listings kept until dropped.
double _kernelCacheSeconds(DWORD listingLifetime) {
  return listingLifetime == 0 ? 86400.0 : static_cast<double>(std::min<DWORD>(listingLifetime, 86400));
}

// The settings of the library that have no mount option are set here.
void* _init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  platform::IfsSetInterruptCheck(_requestInterrupted);
  // A name removed while open goes to a hidden name (see kHiddenPrefix): the open file keeps a node, so fstat and
  // the kernel's other calls on it keep working until the last close.
  cfg->hard_remove = 0;
  cfg->use_ino = 0;
  // The kernel keeps names and attributes as long as the driver uses a folder's listing; changes made through
  // this mount reach the kernel's caches as they are made. An open keeps the kernel's cached pages of a file
  // whose size and time are unchanged since it last asked (checked at most once a second).
  double lifetime = _kernelCacheSeconds(platform::IfsListingLifetime());
  cfg->entry_timeout = lifetime;
  cfg->attr_timeout = lifetime;
  cfg->negative_timeout = 0.0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 1;
  cfg->ac_attr_timeout_set = 1;
  cfg->ac_attr_timeout = 1.0;
  // Handle operations get no path and so take no path lock of the library: a release must be able to run
  // while a rename or unlink of its name (which holds that lock) waits for it.
  cfg->nullpath_ok = 1;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  return fuse_get_context()->private_data;
}

int _getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    std::memset(st, 0, sizeof *st);
    std::string ownPath;
    if (path == nullptr) {
      if (_file(fi) == nullptr) return -EBADF;
      ownPath = state.PathOf(*_file(fi));
    } else {
      ownPath = state.Resolve(path);
    }
    path = ownPath.c_str();
    if (std::strcmp(path, "/") == 0) {
      _fillFolderStat(state, st);
      st->st_nlink = state.FolderLinks("/");
      st->st_mtim = st->st_atim = st->st_ctim = state.m_tMounted;
      state.ApplyTimes("/", 0, st);
      return 0;
    }
    std::string name = _lastComponent(path);
    if (state.IsHidden(_key(path))) {
      // An open file whose name was removed: its own size.
      std::shared_ptr<OpenFile> open = _file(fi) == nullptr ? state.FindOpen(_key(path)) : nullptr;
      OpenFile* file = _file(fi) != nullptr ? _file(fi) : open.get();
      if (file == nullptr) return -ENOENT;
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 0;
      st->st_uid = state.m_uid;
      st->st_gid = state.m_gid;
      st->st_blksize = 4096;
      st->st_size = static_cast<off_t>(_openFileSize(state, *file));
      st->st_blocks = (st->st_size + 511) / 512;
      st->st_mtim = st->st_atim = st->st_ctim = file->m_tRemoved;
      return 0;
    }
    if (!_acceptedName(name)) return -EINVAL;
    WIN32_FIND_DATAW data;
    std::memset(&data, 0, sizeof data);
    int error = _findExact(state, path, &data);
    // The kernel's node of this spelling (also the one a create or an open just made).
    if (error == 0) state.NoteSpelling(path, _findName(data));
    if (error != 0 && _file(fi) != nullptr) {
      // An open file whose name is gone (removed while open) is still a file.
      data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
      error = 0;
    }
    if (error != 0) return _negativeErrno(error);
    _statOfItem(state, path, data, _file(fi), st);
    return 0;
  });
}

void _openCopyForReading(VolumeState& state, OpenFile& file);
void _folderChanged(VolumeState& state, const std::string& path);
void _closeRetired(VolumeState& state, OpenFile& file);

int _openOrCreate(const char* requested, struct fuse_file_info* fi, bool create) {
  return _guard([&] {
    VolumeState& state = *_state();
    const std::string resolved = state.Resolve(requested);
    const char* path = resolved.c_str();
    std::string name = _lastComponent(path);
    if (!_acceptedName(name) || (create && _isLibraryHiddenName(path))) return -EINVAL;
    // A hidden name of the library stands only for a removed open file (or a restored name, resolved above): it is
    // never opened, nor made by an open that truncates, so it never becomes an item of the service.
    if (_isLibraryHiddenName(path)) return -ENOENT;
    std::string key = _key(path);
    state.WaitForPendingCloses(key);
    DWORD access = OPEN_ACCESS_READONLY;
    switch (fi->flags & O_ACCMODE) {
      case O_WRONLY:
        access = OPEN_ACCESS_WRITEONLY;
        break;
      case O_RDWR:
        access = OPEN_ACCESS_READWRITE;
        break;
      default:
        break;
    }
    DWORD action = ACTION_OPENEXISTING;
    if (create && (fi->flags & O_EXCL)) {
      action = ACTION_CREATENEW;
    } else if (fi->flags & O_TRUNC) {
      action = ACTION_CREATEALWAYS;
    } else if (create) {
      action = ACTION_OPENALWAYS;
    }
    DriverRequest request(state, path);
    if (request.Error() != 0) return _negativeErrno(request.Error());
    WORD sfn = state.m_nNextSfn.fetch_add(1);
    request.ir()->ir_flags = access | OPEN_SHARE_DENYNONE;
    request.ir()->ir_options = action;
    request.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
    request.ir()->ir_sfn = sfn;
    int error = _volumeCall(state, VFN_OPEN, request.ir());
    // The kernel opens an item it still knows by this name (perhaps under another spelling, removed since): it
    // then looks the name up again and, for O_CREAT, makes the file.
    if (!create && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return -ESTALE;
    if (error != 0) return _negativeErrno(error);
    auto file = std::make_shared<OpenFile>();
    file->m_handle = DriverHandle{request.ir()->ir_fh, request.ir()->ir_hfunc, sfn};
    file->m_sPath = path;
    file->m_sKey = key;
    file->m_bAppend = (fi->flags & O_APPEND) != 0;
    file->m_bWritable = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0 || create;
    file->m_nKnownSize = request.ir()->ir_options == ACTION_CREATED ? 0 : request.ir()->ir_size;
    if (!file->m_bWritable && action == ACTION_OPENEXISTING) _openCopyForReading(state, *file);
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      state.m_files[file.get()] = file;
    }
    fi->fh = reinterpret_cast<uintptr_t>(file.get());
    fi->direct_io = 0;
    fi->keep_cache = 0;
    if (request.ir()->ir_options == ACTION_CREATED) {
      state.ForgetTimesUnder(key);
      _folderChanged(state, path);
    }
    {
      // The file changed on the service since it was listed: the kernel still holds the listed size, and would
      // end reads there. This open reads around the kernel's cache; the listing now has the new size.
      std::lock_guard<std::mutex> lock(state.m_lock);
      auto listed = state.m_listedSizes.find(key);
      if (listed != state.m_listedSizes.end()) {
        if (action == ACTION_OPENEXISTING && listed->second != static_cast<off_t>(file->m_nKnownSize)) {
          fi->direct_io = 1;
          file->m_bResized = true;
        }
        state.m_listedSizes.erase(listed);
      }
    }
    if (request.ir()->ir_options == ACTION_CREATED || (fi->flags & O_TRUNC) != 0)
      _invalidateOtherSpellings(state, path);
    return 0;
  });
}

int _open(const char* path, struct fuse_file_info* fi) { return _openOrCreate(path, fi, false); }

// Opens the copy the driver opened for a file only read, read-only, once the driver says which host file holds it:
// the copy found by its path must be that same file. Left closed when it cannot be told (reads then go through the
// driver).
void _openCopyForReading(VolumeState& state, OpenFile& file) {
  BY_HANDLE_FILE_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  DriverHandle handle = file.Handle();
  ioreq ir = _fileRequest(state, handle);
  ir.ir_flags = ENUMH_GETFILEINFO;
  ir.ir_data = &info;
  if (_miscCall(handle.m_pFunctions, HM_ENUMHANDLE, &ir) != 0) return;
  std::string copy = state.CopyPath(file.m_sPath);
  if (copy.empty()) return;
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (same) {
    // The driver's file information folds the device to 32 bits the same way.
    uint64_t device = static_cast<uint64_t>(st.st_dev);
    uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    same = static_cast<DWORD>(device ^ (device >> 32)) == info.dwVolumeSerialNumber &&
           static_cast<uint64_t>(st.st_ino) == index;
  }
  if (!same) {
    ::close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(file.m_handleLock);
  file.m_nCopyFd = fd;
}

int _create(const char* path, mode_t mode, struct fuse_file_info* fi) { return _openOrCreate(path, fi, true); }

int _read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    if (offset < 0) return -EINVAL;
    const DriverHandle handle = file->Handle();
    size_t done = 0;
    while (done < size) {
      ioreq ir = _fileRequest(state, handle);
      ir.ir_data = buffer + done;
      ir.ir_length = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
      ir.ir_pos = offset + static_cast<off_t>(done);
      ir.ir_options = R0_BUFFER_LOCKED;
      if (handle.m_pFunctions == nullptr || handle.m_pFunctions->hf_read == nullptr) return -EBADF;
      int error = _result(handle.m_pFunctions->hf_read(&ir), ir);
      if (error != 0) return done > 0 ? static_cast<int>(done) : _negativeErrno(error);
      if (ir.ir_length == 0) break;
      done += ir.ir_length;
    }
    return static_cast<int>(done);
  });
}

// Reads of a file only read name the bytes in its copy, which the library moves to the kernel (spliced where the
// kernel allows); other reads go through the driver into a buffer.
int _readBuf(const char* path, struct fuse_bufvec** bufferOut, size_t size, off_t offset, struct fuse_file_info* fi) {
  return _guard([&] {
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    if (offset < 0) return -EINVAL;
    auto* vector = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (vector == nullptr) return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(size);
    const int copy = file->CopyFd();
    if (copy >= 0) {
      vector->buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
      vector->buf[0].fd = copy;
      vector->buf[0].pos = offset;
      *bufferOut = vector;
      return 0;
    }
    void* memory = std::malloc(size > 0 ? size : 1);
    if (memory == nullptr) {
      std::free(vector);
      return -ENOMEM;
    }
    int got = _read(path, static_cast<char*>(memory), size, offset, fi);
    if (got < 0) {
      std::free(memory);
      std::free(vector);
      return got;
    }
    vector->buf[0].mem = memory;
    vector->buf[0].size = static_cast<size_t>(got);
    *bufferOut = vector;
    return 0;
  });
}

// Sets the size of an open file's copy (a write of no bytes at the new size). 0 or the Windows error.
int _setCopySize(VolumeState& state, const DriverHandle& handle, long long size) {
  ioreq ir = _fileRequest(state, handle);
  ir.ir_pos = size;
  ir.ir_length = 0;
  ir.ir_options = R0_BUFFER_LOCKED;
  if (handle.m_pFunctions == nullptr || handle.m_pFunctions->hf_write == nullptr) return ERROR_INVALID_HANDLE;
  return _result(handle.m_pFunctions->hf_write(&ir), ir);
}

// The same for a file open on the mount (its m_ioLock held), which then knows its size.
int _setOpenFileSize(VolumeState& state, OpenFile& file, long long size) {
  int error = _setCopySize(state, file.Handle(), size);
  if (error == 0) file.m_nKnownSize = size;
  return error;
}

int _write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    if (offset < 0) return -EINVAL;
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      file->m_nStage = kOpen;                // still written to: another descriptor of it is open
      state.TouchTimesLocked(file->m_sKey);  // times set here give way to the write
    }
    std::unique_lock<std::mutex> lock(file->m_ioLock);
    const DriverHandle handle = file->Handle();
    if (handle.m_pFunctions == nullptr || handle.m_pFunctions->hf_write == nullptr) return -EBADF;
    long long position = offset;
    if (file->m_bAppend) {
      // Appends go to the copy's real end, whatever the kernel believes the size to be.
      ioreq seek = _fileRequest(state, handle);
      seek.ir_flags = FILE_END;
      seek.ir_pos = 0;
      int error = _miscCall(handle.m_pFunctions, HM_SEEK, &seek);
      if (error != 0) return _negativeErrno(error);
      position = seek.ir_pos;
    }
    size_t done = 0;
    while (done < size) {
      ioreq ir = _fileRequest(state, handle);
      ir.ir_data = const_cast<char*>(buffer + done);
      ir.ir_length = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
      ir.ir_pos = position + static_cast<long long>(done);
      ir.ir_options = R0_BUFFER_LOCKED;
      int error = _result(handle.m_pFunctions->hf_write(&ir), ir);
      if (error != 0 || ir.ir_length == 0) {
        if (done > 0) break;
        return error != 0 ? _negativeErrno(error) : -EIO;
      }
      done += ir.ir_length;
    }
    file->m_nKnownSize = std::max(file->m_nKnownSize, position + static_cast<long long>(done));
    lock.unlock();
    _invalidateOtherSpellingsSoon(state, state.PathOf(*file));
    return static_cast<int>(done);
  });
}

int _truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    if (size < 0) return -EINVAL;
    OpenFile* file = _file(fi);
    if (file != nullptr) {
      {
        std::lock_guard<std::mutex> lock(state.m_lock);
        state.TouchTimesLocked(file->m_sKey);
      }
      int error = 0;
      {
        std::lock_guard<std::mutex> lock(file->m_ioLock);
        error = _setOpenFileSize(state, *file, size);
      }
      _invalidateOtherSpellings(state, state.PathOf(*file));
      return _negativeErrno(error);
    }
    if (path == nullptr) return -EBADF;
    const std::string resolved = state.Resolve(path);
    path = resolved.c_str();
    // No handle: open the file, change its size and close it finally (which uploads it).
    state.WaitForPendingCloses(_key(path));
    DriverRequest request(state, path);
    if (request.Error() != 0) return _negativeErrno(request.Error());
    request.ir()->ir_flags = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
    // Cutting to nothing needs no download of the old content.
    request.ir()->ir_options = size == 0 ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
    request.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
    request.ir()->ir_sfn = state.m_nNextSfn.fetch_add(1);
    int error = _volumeCall(state, VFN_OPEN, request.ir());
    if (error != 0) return _negativeErrno(error);
    const DriverHandle temporary{request.ir()->ir_fh, request.ir()->ir_hfunc, request.ir()->ir_sfn};
    error = size == 0 ? 0 : _setCopySize(state, temporary, size);
    ioreq close = _fileRequest(state, temporary);
    close.ir_flags = CLOSE_FINAL;
    _miscCall(temporary.m_pFunctions, HM_CLOSE, &close);
    if (error == 0) state.TouchTimes(_key(path));
    _invalidateOtherSpellings(state, path);
    return _negativeErrno(error);
  });
}

int _flush(const char* path, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    const DriverHandle handle = file->Handle();
    ioreq ir = _fileRequest(state, handle);
    int error = _miscCall(handle.m_pFunctions, HM_COMMIT, &ir);
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      if (file->m_nStage == kOpen) file->m_nStage = kFlushed;
      file->m_tFlushed = Clock::now();
    }
    state.m_cvChanged.notify_all();
    if (file->m_bWritable) _invalidateOtherSpellings(state, state.PathOf(*file));
    return _negativeErrno(error);
  });
}

int _fsync(const char* path, int dataOnly, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    const DriverHandle handle = file->Handle();
    ioreq ir = _fileRequest(state, handle);
    // A program asks for durability: the driver uploads the file now and fails when it cannot (flush, on every
    // close(2), only commits the data to the copy).
    ir.ir_options = COMMIT_DURABLE;
    int error = _miscCall(handle.m_pFunctions, HM_COMMIT, &ir);
    if (error != 0) return _negativeErrno(error);
    // The driver keeps no buffers of its own: the cached copy's file system is synced.
    int folder = ::open(state.CacheFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -EIO;
    int synced = syncfs(folder);
    ::close(folder);
    return synced == 0 ? 0 : -EIO;
  });
}

int _release(const char* path, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    if (file == nullptr) return -EBADF;
    std::shared_ptr<OpenFile> keep;
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      auto found = state.m_files.find(file);
      if (found == state.m_files.end()) return -EBADF;
      keep = found->second;
      file->m_nStage = kReleasing;
    }
    state.m_cvChanged.notify_all();
    _openFileSize(state, *file);
    {
      std::lock_guard<std::mutex> lock(file->m_ioLock);
      file->m_bClosing = true;
    }
    const DriverHandle handle = file->Handle();
    ioreq close = _fileRequest(state, handle);
    close.ir_flags = CLOSE_FINAL;
    int error = _miscCall(handle.m_pFunctions, HM_CLOSE, &close);
    _closeRetired(state, *file);
    // What the kernel holds about a name opened for writing (size after the upload, times), or whose copy came
    // with another size than it was told, is stale now; a file only read is as it was, and the kernel keeps its
    // pages for the next open.
    if (state.m_pFuse != nullptr && (file->m_bWritable || file->m_bResized)) {
      fuse_invalidate_path(state.m_pFuse, state.PathOf(*file).c_str());
      if (file->m_bResized) _invalidateOtherSpellings(state, state.PathOf(*file));
    }
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      state.m_files.erase(file);
      const Clock::time_point now = Clock::now();
      if (state.m_closedAt.size() >= 1024) {
        for (auto it = state.m_closedAt.begin(); it != state.m_closedAt.end();)
          it = now >= it->second + kFlushGrace ? state.m_closedAt.erase(it) : ++it;
      }
      state.m_closedAt[file->m_sNodeKey.empty() ? file->m_sKey : file->m_sNodeKey] = now;
    }
    state.m_cvChanged.notify_all();
    return _negativeErrno(error);
  });
}

int _opendir(const char* path, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    auto listing = std::make_unique<Listing>();
    listing->m_sFolder = std::strcmp(path, "/") == 0 ? std::string() : std::string(path);
    int error = _takeListing(state, path, listing.get());
    if (error != 0) return _negativeErrno(error);
    long subfolders = 0;
    for (const auto& entry : listing->m_entries)
      subfolders += (entry.second.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
    state.SetSubfolders(_key(path), subfolders);
    Listing* handle = listing.get();
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      state.m_listings[handle] = std::move(listing);
    }
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
  });
}

int _readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
             enum fuse_readdir_flags flags) {
  return _guard([&] {
    VolumeState& state = *_state();
    auto* listing = reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh));
    if (listing == nullptr) return -EBADF;
    if (offset < 0) return -EINVAL;
    // Entries carry their attributes when the kernel asks for them (it then keeps them as long as it keeps the
    // names), so listing a folder in long form needs no request per entry. Each entry has its own offset: a
    // large folder is read in many calls, each resuming where the last stopped.
    bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    auto fill = plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    size_t count = listing->m_entries.size() + 2;
    for (size_t at = static_cast<size_t>(offset); at < count; ++at) {
      struct stat st;
      std::memset(&st, 0, sizeof st);
      const char* name = at == 0 ? "." : "..";
      if (at < 2) {
        st.st_mode = S_IFDIR;
      } else {
        const auto& entry = listing->m_entries[at - 2];
        name = entry.first.c_str();
        if (plus) {
          if (!listing->m_pCopies) listing->m_pCopies = std::make_unique<CopyNames>(state.SiteFolder());
          const CopyNames* copies = listing->m_pCopies->Read() ? listing->m_pCopies.get() : nullptr;
          _statOfItem(state, listing->m_sFolder + "/" + entry.first, entry.second, nullptr, &st, copies);
        } else {
          st.st_mode = (entry.second.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG;
        }
      }
      // "." and ".." carry no attributes (the library gives them no node of their own).
      if (filler(buffer, name, &st, static_cast<off_t>(at + 1), at < 2 ? static_cast<fuse_fill_dir_flags>(0) : fill))
        break;
    }
    return 0;
  });
}

int _releasedir(const char* path, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    std::unique_ptr<Listing> gone;  // freed outside the lock
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      auto found = state.m_listings.find(reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh)));
      if (found != state.m_listings.end()) {
        gone = std::move(found->second);
        state.m_listings.erase(found);
      }
    }
    fi->fh = 0;
    state.m_cvChanged.notify_all();
    return 0;
  });
}

// An item was made, removed or renamed in the folder of path through this mount: the folder's times are now,
// as a local disk shows them, until its listing says otherwise.
void _folderChanged(VolumeState& state, const std::string& path) {
  std::string folder = _parentOf(path);
  uint64_t listed = 0;
  if (folder != "/") {
    WIN32_FIND_DATAW data;
    std::memset(&data, 0, sizeof data);
    if (_findExact(state, folder, &data) != 0) return;
    listed = _fileTimeValue(data.ftLastWriteTime);
  }
  const timespec now = _now();
  state.SetTimes(_key(folder), listed, now, now, now);
}

int _unlink(const char* path) {
  return _guard([&] {
    VolumeState& state = *_state();
    {
      // The library ends a hidden name that stood for a restored name: the item keeps its name.
      std::lock_guard<std::mutex> lock(state.m_lock);
      if (state.m_restored.erase(_key(path)) != 0) return 0;
    }
    if (state.IsHidden(_key(path))) {
      // The library ends a removed file's hidden name: the item went when its name was removed.
      std::lock_guard<std::mutex> lock(state.m_lock);
      state.m_hidden.erase(_key(path));
      return 0;
    }
    state.WaitForPendingCloses(_key(path));
    // Open under another spelling, the file would lose its name without its open handles knowing: refused.
    if (state.IsOpenUnderAnotherSpelling(path)) return -EBUSY;
    DriverRequest request(state, path);
    if (request.Error() != 0) return _negativeErrno(request.Error());
    int error = _volumeCall(state, VFN_DELETE, request.ir());
    if (error != 0) return _negativeErrno(error);
    state.HideRestoredOpenFiles(path, _now());
    state.ForgetTimesUnder(_key(path));
    _folderChanged(state, path);
    _invalidateOtherSpellings(state, path);
    return 0;
  });
}

int _mkdir(const char* path, mode_t mode) {
  return _guard([&] {
    VolumeState& state = *_state();
    if (!_acceptedName(_lastComponent(path)) || _isLibraryHiddenName(path)) return -EINVAL;
    DriverRequest request(state, path);
    if (request.Error() != 0) return _negativeErrno(request.Error());
    request.ir()->ir_flags = CREATE_DIR;
    int error = _volumeCall(state, VFN_DIR, request.ir());
    if (error != 0) return _negativeErrno(error);
    // Made here, the folder has no time from the service until its folder is listed again: it shows now.
    const timespec now = _now();
    state.SetTimes(_key(path), 0, now, now, now);
    state.SetSubfolders(_key(path), 0);
    state.CountSubfolder(_key(_parentOf(path)), 1);
    _folderChanged(state, path);
    return 0;
  });
}

// Removes the folder at path (the service removes only an empty one) and what the mount keeps of it. 0 or the
// Windows error.
int _removeFolder(VolumeState& state, const std::string& path) {
  DriverRequest request(state, path);
  if (request.Error() != 0) return request.Error();
  request.ir()->ir_flags = DELETE_DIR;
  int error = _volumeCall(state, VFN_DIR, request.ir());
  if (error != 0) return error;
  state.ForgetSubfoldersUnder(_key(path));
  state.ForgetTimesUnder(_key(path));
  state.CountSubfolder(_key(_parentOf(path)), -1);
  return 0;
}

int _rmdir(const char* path) {
  return _guard([&] {
    VolumeState& state = *_state();
    state.WaitForPendingCloses(_key(path));
    int error = _removeFolder(state, path);
    if (error != 0) return _negativeErrno(error);
    state.DetachHiddenUnder(_key(path));
    _folderChanged(state, path);
    _invalidateOtherSpellings(state, path);
    return 0;
  });
}

// Removes the name of a file that is open (the library's rename of it to the hidden name): the item is deleted on
// the service (a file made here and never uploaded is not there: nothing to delete), the driver keeps the open
// handles on their copy without uploading it again, and the open files answer to the hidden name from now on.
int _removeOpenFile(VolumeState& state, const char* path, const char* hidden) {
  std::string key = _key(path);
  std::vector<std::shared_ptr<OpenFile>> files;
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(state.m_lock);
    for (const auto& entry : state.m_files) {
      if (entry.second->m_sKey != key) continue;
      files.push_back(entry.second);
      open = open || entry.second->m_nStage != kReleasing;
    }
  }
  // Only the library renames an open file (or one whose final close just ended) to such a name.
  if (!_isLibraryHiddenName(hidden) || (files.empty() && !state.ClosedLately(key))) return -EINVAL;
  // The library hides only the spelling it was asked to remove: files open under another spelling would lose
  // their name without knowing it.
  if (state.IsOpenUnderAnotherSpelling(path)) return -EBUSY;
  // The library still counts the file open while its release ends (the final close has run here already, or is
  // running): the name is removed as any other, once that close is done.
  if (!open) state.WaitForPendingCloses(key);
  std::string copyPath = state.CopyPath(path);
  std::shared_ptr<int> copy(
      new int(copyPath.empty() ? -1 : ::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), _closeDescriptor);
  // The name as its folder lists it (the library may hide it through another spelling): a failed rename puts it
  // back under that one.
  std::string listed = path;
  {
    WIN32_FIND_DATAW data;
    std::memset(&data, 0, sizeof data);
    if (_findExact(state, path, &data) == 0) listed = _childPath(_parentOf(path), _findName(data));
  }
  DriverRequest request(state, path);
  if (request.Error() != 0) return _negativeErrno(request.Error());
  int error = _volumeCall(state, VFN_DELETE, request.ir());
  if (error != 0 && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return _negativeErrno(error);
  const timespec now = _now();
  state.ForgetTimesUnder(key);
  _folderChanged(state, path);
  // The item is gone under every other spelling too (the library hid only this one).
  _invalidateOtherSpellings(state, path);
  t_justHidden = JustHidden{t_nOperation, key, listed, hidden, copy};
  std::lock_guard<std::mutex> lock(state.m_lock);
  state.m_hidden.insert(_key(hidden));
  for (const std::shared_ptr<OpenFile>& file : files) {
    file->m_sPath = hidden;
    file->m_sKey = _key(hidden);
    file->m_sNodeKey.clear();
    file->m_tRemoved = now;
  }
  return 0;
}

// A rename onto a name the library had just hidden (its file is open) failed: the service lost the item with the
// hiding. It is made again from the open file's content, and the files open under the hidden name go back to the
// name, each on a handle of the restored item, so what they write afterwards reaches it. The library's node keeps
// the hidden name, which answers for the name from now on (VolumeState::m_restored).
void _restoreHidden(VolumeState& state, const JustHidden& hidden) {
  const std::string hiddenKey = _key(hidden.m_sHidden);
  std::vector<std::shared_ptr<OpenFile>> files;
  {
    std::lock_guard<std::mutex> lock(state.m_lock);
    for (const auto& entry : state.m_files) {
      if (entry.second->m_sKey == hiddenKey && entry.second->m_nStage != kReleasing) files.push_back(entry.second);
    }
  }
  // Made again even when its files have all reached their final close meanwhile: the hiding removed it.
  if (hidden.m_pCopy == nullptr || *hidden.m_pCopy < 0) return;
  DriverRequest request(state, hidden.m_sPath);
  if (request.Error() != 0) return;
  request.ir()->ir_flags = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;
  request.ir()->ir_options = ACTION_CREATEALWAYS;
  request.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
  request.ir()->ir_sfn = state.m_nNextSfn.fetch_add(1);
  if (_volumeCall(state, VFN_OPEN, request.ir()) != 0) return;
  const DriverHandle made{request.ir()->ir_fh, request.ir()->ir_hfunc, request.ir()->ir_sfn};
  std::vector<char> buffer(1 << 20);
  for (long long position = 0;;) {
    ssize_t got = ::pread(*hidden.m_pCopy, buffer.data(), buffer.size(), position);
    if (got <= 0) break;
    ioreq write = _fileRequest(state, made);
    write.ir_data = buffer.data();
    write.ir_length = static_cast<DWORD>(got);
    write.ir_pos = position;
    write.ir_options = R0_BUFFER_LOCKED;
    if (made.m_pFunctions == nullptr || made.m_pFunctions->hf_write == nullptr ||
        _result(made.m_pFunctions->hf_write(&write), write) != 0 || write.ir_length != static_cast<DWORD>(got))
      break;
    position += got;
  }
  ioreq close = _fileRequest(state, made);
  close.ir_flags = CLOSE_FINAL;
  _miscCall(made.m_pFunctions, HM_CLOSE, &close);

  for (const std::shared_ptr<OpenFile>& file : files) {
    DriverRequest reopen(state, hidden.m_sPath);
    if (reopen.Error() != 0) continue;
    reopen.ir()->ir_flags = (file->m_bWritable ? OPEN_ACCESS_READWRITE : OPEN_ACCESS_READONLY) | OPEN_SHARE_DENYNONE;
    reopen.ir()->ir_options = ACTION_OPENEXISTING;
    reopen.ir()->ir_attr = FILE_ATTRIBUTE_ARCHIVE;
    reopen.ir()->ir_sfn = state.m_nNextSfn.fetch_add(1);
    if (_volumeCall(state, VFN_OPEN, reopen.ir()) != 0) continue;
    const bool readsCopy = file->CopyFd() >= 0;
    const std::string copyPath = readsCopy ? state.CopyPath(hidden.m_sPath) : std::string();
    const int copy = copyPath.empty() ? -1 : ::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    {
      std::lock_guard<std::mutex> lock(file->m_handleLock);
      file->m_retired.push_back(file->m_handle);
      file->m_handle = DriverHandle{reopen.ir()->ir_fh, reopen.ir()->ir_hfunc, reopen.ir()->ir_sfn};
      if (readsCopy) {
        // Reads of the restored copy go through the driver when it cannot be opened here.
        file->m_retiredFds.push_back(file->m_nCopyFd);
        file->m_nCopyFd = copy;
      }
    }
    std::lock_guard<std::mutex> lock(state.m_lock);
    file->m_sPath = hidden.m_sPath;
    file->m_sKey = hidden.m_sKey;
    file->m_sNodeKey = hiddenKey;
  }
  {
    std::lock_guard<std::mutex> lock(state.m_lock);
    state.m_hidden.erase(hiddenKey);
    if (state.m_restored.size() >= kMaxTimesSet) state.m_restored.clear();
    state.m_restored[hiddenKey] = VolumeState::Restored{hidden.m_sHidden, hidden.m_sPath};
  }
  // The kernel's entry of the name leads to the library's node of the hidden name: the name is looked up again, so
  // that a later rename never names one item by two nodes of the library (whose path locks would wait on each
  // other).
  if (state.m_pFuse != nullptr) _lookUpAgain(state, {hidden.m_sPath});
}

// Closes the driver handles a restore took from an open file (see OpenFile::m_handle), at its final close.
void _closeRetired(VolumeState& state, OpenFile& file) {
  std::vector<DriverHandle> retired;
  {
    std::lock_guard<std::mutex> lock(file.m_handleLock);
    retired.swap(file.m_retired);
  }
  for (const DriverHandle& handle : retired) {
    ioreq close;
    std::memset(&close, 0, sizeof close);
    close.ir_rh = state.m_pVolume;
    close.ir_fh = handle.m_pFile;
    close.ir_flags = CLOSE_FINAL;
    close.ir_sfn = handle.m_wSfn;
    _miscCall(handle.m_pFunctions, HM_CLOSE, &close);
  }
}

int _renameItem(VolumeState& state, const char* from, const char* to, unsigned int flags);

int _rename(const char* from, const char* to, unsigned int flags) {
  return _guard([&] {
    VolumeState& state = *_state();
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;  // exchange, whiteout
    if (!_acceptedName(_lastComponent(to))) return -EINVAL;
    std::string fromKey = _key(from);
    std::string toKey = _key(to);
    if (_isLibraryHiddenName(to)) return _removeOpenFile(state, from, to);
    if (state.IsHidden(fromKey)) return -ENOENT;
    // The library hid an open file of the destination name in the step before this one: when this rename fails,
    // that file is put back on the service.
    const JustHidden hidden = std::exchange(t_justHidden, JustHidden{});
    if (hidden.m_nOperation + 1 == t_nOperation && hidden.m_sKey == toKey) {
      if (fromKey == toKey) {
        // A change of letter case of the hidden file itself: it is put back first. While open it is not renamed;
        // a file the library still counted open only because its last close was on its way is renamed now.
        _restoreHidden(state, hidden);
        return state.HasOpenUnder(fromKey) ? -EBUSY : _renameItem(state, from, to, flags);
      }
      int result = _renameItem(state, from, to, flags);
      if (result != 0) _restoreHidden(state, hidden);
      return result;
    }
    return _renameItem(state, from, to, flags);
  });
}

// The rename itself (see _rename).
int _renameItem(VolumeState& state, const char* from, const char* to, unsigned int flags) {
  std::string fromKey = _key(from);
  std::string toKey = _key(to);
  state.WaitForPendingCloses(fromKey);
  if (fromKey != toKey) state.WaitForPendingCloses(toKey);
  // One item under two spellings: the library moves its node of the source over its node of the target, and
  // files open below the target (also those removed while open) would lose their path with it: refused while the
  // folder holds any.
  if (fromKey == toKey && from != std::string(to) && state.HoldsFilesUnder(fromKey)) return -EBUSY;
  // Named alike under two spellings of its folders: a rename onto itself, which changes nothing.
  if (fromKey == toKey && _lastComponent(from) == _lastComponent(to)) return 0;
  WIN32_FIND_DATAW source;
  std::memset(&source, 0, sizeof source);
  int error = _findExact(state, from, &source);
  if (error != 0) return _negativeErrno(error);
  bool sourceIsFolder = (source.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (sourceIsFolder && toKey != fromKey && _sameOrUnder(toKey, fromKey)) return -EINVAL;  // a folder into itself
  bool replacesFolder = false;
  std::string destination = to;  // a folder replaced keeps its spelling, as a file replaced does
  if (fromKey != toKey) {
    WIN32_FIND_DATAW target;
    std::memset(&target, 0, sizeof target);
    error = _findExact(state, to, &target);
    if (error == 0) {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      bool targetIsFolder = (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (sourceIsFolder && !targetIsFolder) return -ENOTDIR;
      if (!sourceIsFolder && targetIsFolder) return -EISDIR;
      if (targetIsFolder) {
        Listing inside;
        error = _takeListing(state, to, &inside);
        if (error != 0) return _negativeErrno(error);
        if (!inside.m_entries.empty()) return -ENOTEMPTY;
        replacesFolder = true;
        destination = _childPath(_parentOf(to), _findName(target));
      }
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
      return _negativeErrno(error);
    }
  }
  // The driver's open file keeps the name it was opened under: renaming it while open would send its
  // later upload to the old name. A target still open here (the library hides an open target only when its own
  // node of the name is the open one, and only under the spelling it was opened with) would go on uploading over
  // what takes its name.
  if (state.HasOpenUnder(fromKey)) return -EBUSY;
  if (fromKey != toKey && (state.HasOpenUnder(toKey) || state.IsOpenUnderAnotherSpelling(to))) return -EBUSY;
  if (replacesFolder) {
    // The service never lets a folder take the name of another, not even of an empty one: the empty target goes
    // first (the service removes only a folder that is empty there too), then the rename; a rename that then
    // fails makes the target again, so both names stay as they were.
    error = _removeFolder(state, destination);
    if (error != 0) return _negativeErrno(error);
  }
  // One rename: the service replaces an existing target itself.
  DriverRequest request(state, from);
  if (request.Error() != 0) return _negativeErrno(request.Error());
  request.SetDestination(state, destination);
  request.ir()->ir_attr = kFindAttributes;
  error = _volumeCall(state, VFN_RENAME, request.ir());
  if (error != 0) {
    if (replacesFolder) {
      DriverRequest again(state, destination);
      again.ir()->ir_flags = CREATE_DIR;
      if (again.Error() == 0) _volumeCall(state, VFN_DIR, again.ir());
    }
    return _negativeErrno(error);
  }
  if (fromKey != toKey) state.MoveTimes(fromKey, toKey, !sourceIsFolder);
  // The files removed while open in the folder this one replaced went with it.
  if (replacesFolder) state.DetachHiddenUnder(toKey);
  if (sourceIsFolder) {
    state.MoveHiddenUnder(fromKey, to);
    state.ForgetSubfoldersUnder(fromKey);
    state.CountSubfolder(_key(_parentOf(from)), -1);
    state.CountSubfolder(_key(_parentOf(to)), 1);
  }
  _folderChanged(state, from);
  if (_key(_parentOf(from)) != _key(_parentOf(to))) _folderChanged(state, to);
  _invalidateOtherSpellings(state, from);
  if (fromKey != toKey) _invalidateOtherSpellings(state, to);
  return 0;
}

int _chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    std::string ownPath = _file(fi) != nullptr ? state.PathOf(*_file(fi)) : state.Resolve(path);
    if (path == nullptr && _file(fi) == nullptr) return -EBADF;
    path = ownPath.c_str();
    if (std::strcmp(path, "/") == 0) return 0;
    if (_file(fi) == nullptr) state.WaitForPendingCloses(_key(path));
    DriverRequest request(state, path);
    if (request.Error() != 0) return _negativeErrno(request.Error());
    request.ir()->ir_flags = SET_ATTRIBUTES;
    request.ir()->ir_attr = (mode & 0222) ? 0 : FILE_ATTRIBUTE_READONLY;
    return _negativeErrno(_volumeCall(state, VFN_FILEATTRIB, request.ir()));
  });
}

// Times set here stay with the item on this mount (see VolumeState::m_times); the service keeps its own.
int _utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  return _guard([&] {
    VolumeState& state = *_state();
    OpenFile* file = _file(fi);
    std::string own = file != nullptr ? state.PathOf(*file) : state.Resolve(path);
    if (path == nullptr && file == nullptr) return -EBADF;
    path = own.c_str();
    if (state.IsHidden(_key(path))) return 0;
    struct stat current;
    std::memset(&current, 0, sizeof current);
    uint64_t listed = 0;
    if (std::strcmp(path, "/") == 0) {
      current.st_mtim = current.st_atim = state.m_tMounted;
      state.ApplyTimes("/", 0, &current);
    } else {
      if (file == nullptr) state.WaitForPendingCloses(_key(path));
      WIN32_FIND_DATAW data;
      std::memset(&data, 0, sizeof data);
      int error = _findExact(state, path, &data);
      if (error != 0) return _negativeErrno(error);
      _statOfItem(state, path, data, file, &current);
      listed = _fileTimeValue(data.ftLastWriteTime);
    }
    const timespec now = _now();
    auto pick = [&](const timespec* given, const timespec& kept) {
      if (given == nullptr || given->tv_nsec == UTIME_NOW) return now;
      return given->tv_nsec == UTIME_OMIT ? kept : *given;
    };
    timespec atime = pick(times != nullptr ? &times[0] : nullptr, current.st_atim);
    timespec mtime = pick(times != nullptr ? &times[1] : nullptr, current.st_mtim);
    state.SetTimes(_key(path), listed, mtime, atime, now);
    return 0;
  });
}

// The service keeps no owners: a change of owner is accepted and changes nothing, as on other drives without them
// (the kernel has looked the item up first).
int _chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  (void)path;
  (void)uid;
  (void)gid;
  (void)fi;
  return 0;
}

// The service holds only files and folders: links and special files are refused before anything is made.
int _symlink(const char* target, const char* path) {
  (void)target;
  (void)path;
  return -EPERM;
}

int _link(const char* from, const char* to) {
  (void)from;
  (void)to;
  return -EPERM;
}

// The library makes regular files through create; what reaches here is a special file.
int _mknod(const char* path, mode_t mode, dev_t device) {
  (void)path;
  (void)mode;
  (void)device;
  return -EPERM;
}

int _statfs(const char* path, struct statvfs* st) {
  return _guard([&] {
    VolumeState& state = *_state();
    std::memset(st, 0, sizeof *st);
    const unsigned long kBlock = 4096;
    unsigned long long used = 0;
    unsigned long long total = 0;
    {
      std::lock_guard<std::mutex> lock(state.m_lock);
      used = state.m_nQuotaUsed;
      total = state.m_nQuotaTotal;
    }
    // The volume's disk-information slot is asked first; today it answers without figures (1), so the last
    // quota known or, before one is known, the cache disk is reported.
    ioreq ir;
    std::memset(&ir, 0, sizeof ir);
    ir.ir_rh = state.m_pVolume;
    ir.ir_pid = _callerPid();
    if (_volumeCall(state, VFN_GETDISKINFO, &ir) == 0 && ir.ir_size > 0 && total == 0) {
      total = static_cast<unsigned long long>(ir.ir_size);
    }
    if (total > 0) {
      st->f_bsize = kBlock;
      st->f_frsize = kBlock;
      st->f_blocks = (total + kBlock - 1) / kBlock;
      st->f_bfree = used >= total ? 0 : (total - used) / kBlock;
      st->f_bavail = st->f_bfree;
    } else {
      struct statvfs disk;
      if (statvfs(state.CacheFolder().c_str(), &disk) != 0 || disk.f_blocks == 0) return -EIO;
      *st = disk;
    }
    if (st->f_files == 0) {
      st->f_files = 1000000;
      st->f_ffree = 1000000;
      st->f_favail = 1000000;
    }
    st->f_namemax = 255;
    st->f_fsid = 0;
    st->f_flag = 0;
    return 0;
  });
}

const struct fuse_operations* _operations() {
  static const struct fuse_operations operations = [] {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = _getattr;
    ops.mkdir = _mkdir;
    ops.unlink = _unlink;
    ops.rmdir = _rmdir;
    ops.rename = _rename;
    ops.chmod = _chmod;
    ops.truncate = _truncate;
    ops.open = _open;
    ops.read = _read;
    ops.read_buf = _readBuf;
    ops.write = _write;
    ops.statfs = _statfs;
    ops.flush = _flush;
    ops.release = _release;
    ops.fsync = _fsync;
    ops.opendir = _opendir;
    ops.readdir = _readdir;
    ops.releasedir = _releasedir;
    ops.init = _init;
    ops.create = _create;
    ops.utimens = _utimens;
    ops.chown = _chown;
    ops.symlink = _symlink;
    ops.link = _link;
    ops.mknod = _mknod;
    return ops;
  }();
  return &operations;
}

// The "major:minor" of the mount at mountPoint as /proc/self/mountinfo shows it, "" when not mounted.
std::string _mountDevice(const std::string& mountPoint) {
  std::istringstream mounts(platform::ReadMountInfo());
  std::string line;
  std::string device;
  platform::MountEntry entry;
  while (std::getline(mounts, line)) {
    if (platform::ParseMountInfoLine(line, entry) && entry.mountPoint == mountPoint &&
        entry.type == platform::kOwnMountType) {
      device = entry.device;
    }
  }
  return device;  // the last one: mounts stack
}

// The name of a FUSE connection in the control file system: the kernel's device number in decimal.
std::string _connectionName(const std::string& majorMinor) {
  unsigned int major = 0;
  unsigned int minor = 0;
  if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) return std::string();
  return std::to_string((static_cast<unsigned long>(major) << 20) | minor);
}

// Cuts the connection: requests in progress fail and the loop ends. False when the control file system
// does not offer it.
bool _abortConnection(const std::string& connection) {
  if (connection.empty()) return false;
  std::string path = "/sys/fs/fuse/connections/" + connection + "/abort";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return ok;
}

// Unmounts: 0 when done (or nothing was mounted), EBUSY when busy, another errno on failure.
int _unmountOnce(const std::string& mountPoint, bool lazy) {
  if (geteuid() == 0) {
    if (umount2(mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
    return errno == EINVAL ? 0 : errno;
  }
  std::vector<std::string> command = {"fusermount3", "-u", "-q"};
  if (lazy) command.push_back("-z");
  command.push_back(mountPoint);
  if (_runProgram(command) == 0) return 0;
  return _mountDevice(mountPoint).empty() ? 0 : EBUSY;
}

// Ends a mount whose loop has returned: files the kernel will never release now still get their final close
// (and upload), then the library lets go of the mount.
void _finishVolume(VolumeState& state) {
  std::vector<std::shared_ptr<OpenFile>> left;
  {
    std::lock_guard<std::mutex> lock(state.m_lock);
    for (auto& entry : state.m_files) left.push_back(entry.second);
    state.m_files.clear();
    state.m_listings.clear();
    state.m_nFinishing = left.size();
  }
  for (const std::shared_ptr<OpenFile>& file : left) {
    const DriverHandle handle = file->Handle();
    ioreq close;
    std::memset(&close, 0, sizeof close);
    close.ir_rh = state.m_pVolume;
    close.ir_fh = handle.m_pFile;
    close.ir_flags = CLOSE_FINAL;
    close.ir_sfn = handle.m_wSfn;
    _miscCall(handle.m_pFunctions, HM_CLOSE, &close);
    _closeRetired(state, *file);
    std::lock_guard<std::mutex> lock(state.m_lock);
    --state.m_nFinishing;
  }
  state.m_cvChanged.notify_all();
  {
    // The kernel's connection is gone: threads still dropping names of it return at once.
    std::unique_lock<std::mutex> lock(state.m_lock);
    state.m_cvChanged.wait(lock, [&] { return state.m_nNotifying == 0; });
  }
  fuse_unmount(state.m_pFuse);  // the connection is gone: this only closes the device
  fuse_destroy(state.m_pFuse);
}

}  // namespace

// The owner's handle on the shared state: the loop thread holds it too, so a loop still serving programs
// inside a lazily removed mount may outlive the FuseVolume.
struct FuseVolume::State {
  std::shared_ptr<VolumeState> m_pShared;  // never null
  VolumeState* operator->() const { return m_pShared.get(); }
};

FuseVolume::FuseVolume() : m_state(std::make_unique<State>()) { m_state->m_pShared = std::make_shared<VolumeState>(); }

FuseVolume::~FuseVolume() { Unmount(true); }

std::unique_ptr<FuseVolume> FuseVolume::Mount(const std::string& mountPoint, const std::string& localName,
                                              void* driverVolume, const volfunc* functions, int* error) {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  try {
    if (driverVolume == nullptr || functions == nullptr || functions->vfn_size < NUM_VOLFUNC) {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    char resolved[PATH_MAX];
    if (realpath(mountPoint.c_str(), resolved) == nullptr) {
      *error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    DIR* folder = opendir(resolved);
    if (folder == nullptr) {
      *error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    bool empty = true;
    while (struct dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(folder);
    if (!empty) {
      *error = ERROR_DIR_NOT_EMPTY;
      return nullptr;
    }
    int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
      *error = ERROR_NOT_SUPPORTED;
      return nullptr;
    }
    ::close(device);

    std::unique_ptr<FuseVolume> volume(new FuseVolume());
    std::shared_ptr<VolumeState> shared = volume->m_state->m_pShared;
    VolumeState& state = *shared;
    state.m_sMountPoint = resolved;
    state.m_sLocalName = localName;
    state.m_pVolume = driverVolume;
    state.m_pFunctions = functions;
    state.m_uid = getuid();
    state.m_gid = getgid();
    clock_gettime(CLOCK_REALTIME, &state.m_tMounted);

    // The share name names the connection's cache folder: the volume query (level 0) gives '\\server\share'.
    {
      platform::ParsedPathBuffer unc;
      ioreq query;
      std::memset(&query, 0, sizeof query);
      query.ir_rh = driverVolume;
      query.ir_ppath = unc.Get();
      query.ir_options = 0;
      if (functions->vfn_func[VFN_QUERY] != nullptr && _result(functions->vfn_func[VFN_QUERY](&query), query) == 0 &&
          platform::ParsedPathElementCount(unc.Get()) == 2) {
        state.m_sShare = platform::AsciiLower(
            platform::Utf16ToUtf8(platform::PathElementText(platform::ParsedPathElement(unc.Get(), 1))));
      }
    }

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    bool argsOk = fuse_opt_add_arg(&args, "skybind") == 0 && fuse_opt_add_arg(&args, "-o") == 0 &&
                  fuse_opt_add_arg(&args,
                                   "entry_timeout=1,attr_timeout=1,negative_timeout=0,fsname=skybin,"
                                   "subtype=skybin") == 0;
    struct fuse* fs = argsOk ? fuse_new(&args, _operations(), sizeof(struct fuse_operations), &state) : nullptr;
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
      *error = ERROR_GEN_FAILURE;
      return nullptr;
    }
    if (fuse_mount(fs, resolved) != 0) {
      fuse_destroy(fs);
      *error = ERROR_GEN_FAILURE;
      return nullptr;
    }
    state.m_pFuse = fs;
    state.m_sConnection = _connectionName(_mountDevice(resolved));
    state.m_loop = std::thread([shared] {
      // Signals are the owning process's business: neither this thread nor the workers it starts take them.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      try {
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        if (config != nullptr) {
          fuse_loop_cfg_set_max_threads(config, 128);
          fuse_loop_cfg_set_idle_threads(config, 64);
        }
        fuse_loop_mt(shared->m_pFuse, config);
        if (config != nullptr) fuse_loop_cfg_destroy(config);
        bool orphaned = false;
        {
          std::lock_guard<std::mutex> lock(shared->m_lock);
          shared->m_bLoopEnded = true;
          orphaned = shared->m_bOrphaned;
        }
        shared->m_cvChanged.notify_all();
        if (orphaned) _finishVolume(*shared);
      } catch (...) {
      }
    });
    {
      std::lock_guard<std::mutex> lock(state.m_unmountLock);
      state.m_bMounted = true;
    }
    return volume;
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

int FuseVolume::OpenFileCount() const {
  VolumeState& state = *m_state->m_pShared;
  std::lock_guard<std::mutex> lock(state.m_lock);
  // A file in its final close (its upload included) is not open for the user any more, nor one whose
  // descriptor was just closed (its final close is on its way). A flush only says that one descriptor of
  // possibly several was closed: past the grace time without a release, the file counts as open again.
  const Clock::time_point now = Clock::now();
  int open = 0;
  for (const auto& entry : state.m_files) {
    const OpenFile& file = *entry.second;
    if (file.m_nStage == kOpen || (file.m_nStage == kFlushed && now >= file.m_tFlushed + kFlushGrace)) ++open;
  }
  return open;
}

bool FuseVolume::WaitForFinalCloses(unsigned milliseconds) {
  VolumeState& state = *m_state->m_pShared;
  std::unique_lock<std::mutex> lock(state.m_lock);
  return state.m_cvChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&state] { return state.m_files.empty() && state.m_nFinishing == 0; });
}

void FuseVolume::Unmount(bool lazyWhenBusy) {
  VolumeState& state = *m_state->m_pShared;
  std::lock_guard<std::mutex> unmountLock(state.m_unmountLock);
  if (!state.m_bMounted) return;
  state.m_bMounted = false;
  bool orphaned = false;
  try {
    auto loopEnded = [&state](Clock::duration limit) {
      std::unique_lock<std::mutex> lock(state.m_lock);
      return state.m_cvChanged.wait_for(lock, limit, [&state] { return state.m_bLoopEnded; });
    };
    // Releases of descriptors closed just now may still be on their way from the kernel; an unmount would
    // drop them. They are given a moment to arrive.
    {
      std::unique_lock<std::mutex> lock(state.m_lock);
      state.m_cvChanged.wait_for(lock, kFlushGrace,
                                 [&state] { return state.m_files.empty() && state.m_listings.empty(); });
    }
    if (_unmountOnce(state.m_sMountPoint, false) != 0) {
      // Busy. Without lazy removal the programs inside are cut off first (when the kernel lets us).
      if (!lazyWhenBusy) _abortConnection(state.m_sConnection);
      _unmountOnce(state.m_sMountPoint, true);
    }
    // The loop ends once the kernel lets go of the mount: at once, or when the last program inside leaves.
    if (!loopEnded(kLazyGrace)) {
      std::lock_guard<std::mutex> lock(state.m_lock);
      if (!state.m_bLoopEnded) {
        // Programs are still inside the removed mount: the loop keeps serving them and finishes by itself.
        state.m_bOrphaned = true;
        orphaned = true;
      }
    }
  } catch (...) {
  }
  if (orphaned) {
    state.m_loop.detach();
    return;
  }
  if (state.m_loop.joinable()) state.m_loop.join();
  _finishVolume(state);
}

const std::string& FuseVolume::MountPoint() const { return m_state->m_pShared->m_sMountPoint; }

void FuseVolume::SetQuota(unsigned long long usedBytes, unsigned long long totalBytes) {
  VolumeState& state = *m_state->m_pShared;
  std::lock_guard<std::mutex> lock(state.m_lock);
  state.m_nQuotaUsed = totalBytes == 0 ? 0 : usedBytes;
  state.m_nQuotaTotal = totalBytes;
}

void FuseVolume::SetCacheFolder(const std::string& cacheRoot) {
  VolumeState& state = *m_state->m_pShared;
  bool dos = cacheRoot.size() >= 2 && cacheRoot[1] == ':';
  std::string root = dos ? cacheRoot : platform::HostPathToDos(cacheRoot);
  if (!root.empty() && root.back() != '\\') root += '\\';
  std::lock_guard<std::mutex> lock(state.m_lock);
  state.m_sCacheRoot = cacheRoot.empty() ? std::string() : root;
}

}  // namespace skybind
