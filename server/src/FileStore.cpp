// Confined file operations on the accounts' folders, all relative to open folder descriptors.
// Threading: see FileStore.h.
#include "FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sbEngine/sbProtocol.h"

namespace sbServer {

namespace {

// Carries out the file operations of the accounts by walking from open folder descriptors, and
// keeps a byte figure per account in step with them. Open must succeed before the other calls. An
// upload runs through BeginUpload, which reserves its size, then Write into a temporary file, then
// Commit, which checks the quota again and renames; UploadFile::_Release undoes whatever is left
// at the end. Operations that change stored bytes hold the account's changes mutex around both the
// file system call and the new figure. Where both locks are needed, changes is taken before
// m_usageMutex; the reverse order could deadlock.
constexpr int kMaxDepth = 256;  // deepest folder tree walked by Usage and Delete
// O_NOFOLLOW together with O_DIRECTORY makes the open fail when the last name is a symbolic link
// or not a folder, even if it became one after an earlier fstatat.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Atomic because uploads may begin on several threads at once; the value makes the temporary names
// of this process differ.
std::atomic<uint64_t> g_uploadCounter{0};

// Sole owner of a descriptor, closed on every way out of a scope. A negative value means that
// nothing is held.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_nFd(fd) {}
  ~UniqueFd() {
    if (m_nFd >= 0) close(m_nFd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_nFd; }
  // Hands the descriptor to the caller, who must close it from then on.
  int Release() {
    int fd = m_nFd;
    m_nFd = -1;
    return fd;
  }
  // Closes the old descriptor before taking the new one, so it must not be given the one it
  // already holds.
  void Reset(int fd) {
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = fd;
  }

 private:
  int m_nFd;
};

// Translates errno for the callers. ELOOP is what O_NOFOLLOW reports for a symbolic link, so a
// link looks like a missing item. EDQUOT, the file system's own quota, is reported like the
// account's. Errors not listed, a full disk (ENOSPC) among them, become kFailed.
FileResult _ResultOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return FileResult::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
      return FileResult::kExists;
    case EDQUOT:
      return FileResult::kQuotaExceeded;
    default:
      return FileResult::kFailed;
  }
}

// The names in an open folder, without "." and "..". False when the folder cannot be read.
bool _ReadNames(int folder, std::vector<std::string>& names) {
  names.clear();
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
  // and the caller's folder stays open.
  int copy = dup(folder);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return false;
  }
  // A duplicate shares its read position with the original, so without this a folder that was read
  // before would seem empty.
  rewinddir(dir);
  // readdir returns null both at the end and on an error; errno tells them apart only if it is
  // zero beforehand.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

// Adds to bytes instead of setting it, so one counter runs through the whole recursion. The names
// are read in full before descending, which closes the folder stream and leaves one open
// descriptor per level.
bool _SumFiles(int folder, int depth, uint64_t& bytes) {
  if (depth > kMaxDepth) return false;
  std::vector<std::string> names;
  if (!_ReadNames(folder, names)) return false;
  for (const std::string& name : names) {
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(info.st_mode)) {
      bytes += static_cast<uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      UniqueFd child(openat(folder, name.c_str(), kDirFlags));
      if (child.Get() >= 0 && !_SumFiles(child.Get(), depth + 1, bytes)) return false;
    }
  }
  return true;
}

// Removes name from folder: a folder with everything below it (symbolic links are removed, never followed).
// removed grows by the sizes of the plain files removed, also when the removal stops early.
int _RemoveTree(int folder, const std::string& name, int depth, uint64_t& removed) {
  if (depth > kMaxDepth) return ELOOP;
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) {
    if (unlinkat(folder, name.c_str(), 0) != 0) return errno;
    // Counted after the unlink has succeeded, so removed holds what is really gone.
    if (S_ISREG(info.st_mode)) removed += static_cast<uint64_t>(info.st_size);
    return 0;
  }
  UniqueFd child(openat(folder, name.c_str(), kDirFlags));
  if (child.Get() < 0) return errno;
  std::vector<std::string> names;
  if (!_ReadNames(child.Get(), names)) return EIO;
  for (const std::string& entry : names) {
    int error = _RemoveTree(child.Get(), entry, depth + 1, removed);
    // An entry that vanished meanwhile is as good as removed; other errors end the walk, with the
    // sizes so far kept in removed.
    if (error != 0 && error != ENOENT) return error;
  }
  // Fails with ENOTEMPTY when something was added to the folder after its names were read, which
  // _ResultOf turns into kExists.
  return unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Device and inode number together identify a folder, however it was reached.
bool _SameFolder(int a, int b) {
  struct stat infoA, infoB;
  return fstat(a, &infoA) == 0 && fstat(b, &infoB) == 0 && infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

}  // namespace

UploadFile::~UploadFile() { _Release(); }

// Undoes whatever an upload still holds and resets those fields, so a second call does nothing. It
// takes m_usageMutex through _Unreserve and must not be called with that mutex held. The store has
// to outlive the upload, as it is reached here through a plain pointer.
void UploadFile::_Release() {
  if (m_nFile >= 0) close(m_nFile);
  if (!m_tempName.empty() && m_pStore) unlinkat(m_pStore->m_nTemp, m_tempName.c_str(), 0);
  if (m_nFolder >= 0) close(m_nFolder);
  if (m_pStore && m_nReserved) m_pStore->_Unreserve(m_nAccount, m_nReserved);
  m_nFile = m_nFolder = -1;
  m_tempName.clear();
  m_nReserved = 0;
  m_pStore = nullptr;
}

bool UploadFile::Write(const char* data, size_t size) {
  // Comparing with the remainder avoids a sum that could overflow. With 100 bytes reserved and 90
  // written, 10 more are taken, while 11 are refused before any of them is written.
  if (m_nFile < 0 || size > m_nReserved - m_nWritten) return false;
  while (size > 0) {
    ssize_t done = write(m_nFile, data, size);
    // A signal may interrupt write before it has moved a byte; that is no error and the same bytes
    // are tried again. A short write is continued by the loop.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
    m_nWritten += static_cast<uint64_t>(done);
  }
  return true;
}

FileResult UploadFile::Commit() {
  if (m_nFile < 0 || !m_pStore) return FileResult::kFailed;
  FileResult result = FileResult::kOk;
  struct stat written;
  // The data must be on disk before the rename, or a crash could leave the target name on
  // incomplete content. The size is taken from the file itself for the usage figure.
  if (fsync(m_nFile) != 0 || fstat(m_nFile, &written) != 0) result = FileResult::kFailed;
  close(m_nFile);
  m_nFile = -1;
  if (result == FileResult::kOk) {
    FileStore::AccountUsage& usage = m_pStore->_UsageOf(m_nAccount);
    {
      // The replaced file's size and the rename are one change of the usage.
      std::lock_guard<std::mutex> changes(usage.changes);
      // The ledger has to be read before the rename: _Change adjusts a known figure, and a
      // recorded one loaded later would lack this change.
      m_pStore->_Consult(m_nAccount, usage);
      struct stat replaced;
      bool replacing =
          fstatat(m_nFolder, m_name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode);
      // What the upload replaces now may differ from what it replaced at its start (the target renamed, deleted
      // or replaced meanwhile): the quota is checked again against it, under the lock that orders the changes.
      uint64_t removed = replacing ? static_cast<uint64_t>(replaced.st_size) : 0;
      uint64_t added = static_cast<uint64_t>(written.st_size);
      bool fits = true;
      {
        std::lock_guard<std::mutex> lock(m_pStore->m_usageMutex);
        if (usage.known) {
          // With a quota of 100, 90 bytes used and an upload of 20 replacing a file of 30, 60
          // remain and 60 <= 80 fits. Had that file been renamed away meanwhile, nothing would be
          // replaced, and 90 > 80 gives kQuotaExceeded.
          uint64_t after = usage.bytes - std::min(usage.bytes, removed);
          fits = added <= m_nQuota && after <= m_nQuota - added;
        }
      }
      if (!fits) {
        result = FileResult::kQuotaExceeded;
      } else if (renameat(m_pStore->m_nTemp, m_tempName.c_str(), m_nFolder, m_name.c_str()) == 0) {
        // The temporary name no longer exists after the rename, so _Release must not try to remove
        // it.
        m_tempName.clear();
        m_pStore->_Change(m_nAccount, usage, removed, added, m_nReserved);
        // _Change has just given the reservation back under the same lock that added the bytes;
        // left standing, it would be given back a second time by _Release.
        m_nReserved = 0;
      } else {
        result = _ResultOf(errno);
      }
    }
    // Makes the rename itself durable. It runs after the changes lock is released, so the
    // account's other changes do not wait for the disk, and its outcome does not alter the result.
    if (result == FileResult::kOk) fsync(m_nFolder);
  }
  _Release();
  return result;
}

FileStore::~FileStore() {
  if (m_nFiles >= 0) close(m_nFiles);
  if (m_nTemp >= 0) close(m_nTemp);
}

bool FileStore::Open(const std::string& root, std::string& error, UsageLedger* ledger) {
  m_pLedger = ledger;
  // Opened without O_NOFOLLOW, unlike the folders below it, so the root itself may be given as a
  // symbolic link.
  UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.Get() < 0) {
    error = "cannot open " + root + ": " + strerror(errno);
    return false;
  }
  for (const char* name : {"files", "tmp"}) {
    if (mkdirat(top.Get(), name, 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + root + "/" + name + ": " + strerror(errno);
      return false;
    }
    int fd = openat(top.Get(), name, kDirFlags);
    if (fd < 0) {
      error = "cannot open " + root + "/" + name + ": " + strerror(errno);
      return false;
    }
    (std::strcmp(name, "files") == 0 ? m_nFiles : m_nTemp) = fd;
  }
  // Everything in "tmp" is taken for a leftover, so this has to run before any upload begins. An
  // entry that cannot be removed does not make Open fail.
  std::vector<std::string> leftovers;
  if (_ReadNames(m_nTemp, leftovers))
    for (const std::string& name : leftovers) {
      uint64_t removed = 0;
      _RemoveTree(m_nTemp, name, 0, removed);
    }
  return true;
}

// Opens first and creates only on ENOENT, so the usual case costs one call. When another thread
// creates the folder in between, mkdirat reports EEXIST and the second open finds it.
int FileStore::_OpenAccount(int64_t account, FileResult& result) {
  std::string name = std::to_string(account);
  int fd = openat(m_nFiles, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(m_nFiles, name.c_str(), 0700) != 0 && errno != EEXIST) {
      result = FileResult::kFailed;
      return -1;
    }
    fd = openat(m_nFiles, name.c_str(), kDirFlags);
  }
  result = fd >= 0 ? FileResult::kOk : FileResult::kFailed;
  return fd;
}

FileResult FileStore::PrepareAccount(int64_t account) {
  FileResult result;
  UniqueFd fd(_OpenAccount(account, result));
  return result;
}

// Opens the first count elements one below the other and returns a descriptor that the caller
// owns, or -1 with the reason in result. Passing size() - 1 stops at the parent of the last
// element; a count of 0 gives the account's own folder.
int FileStore::_OpenFolder(int64_t account, const std::vector<std::string>& elements, size_t count,
                           FileResult& result) {
  UniqueFd current(_OpenAccount(account, result));
  if (current.Get() < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    // Callers pass split paths, but an element outside the table must never reach the file system.
    if (!sbProtocol::IsAcceptedName(elements[i].c_str())) {
      result = FileResult::kBadRequest;
      return -1;
    }
    int next = openat(current.Get(), elements[i].c_str(), kDirFlags);
    if (next < 0) {
      result = _ResultOf(errno);
      if (result == FileResult::kExists) result = FileResult::kNotFound;
      return -1;
    }
    // Closes the parent once its child is open, so a deep path needs no more than two descriptors
    // at a time.
    current.Reset(next);
  }
  result = FileResult::kOk;
  return current.Release();
}

FileResult FileStore::List(int64_t account, const std::vector<std::string>& folder,
                           std::vector<ListingEntry>& entries) {
  entries.clear();
  FileResult result;
  UniqueFd dir(_OpenFolder(account, folder, folder.size(), result));
  if (dir.Get() < 0) return result;
  std::vector<std::string> names;
  if (!_ReadNames(dir.Get(), names)) return FileResult::kFailed;
  entries.reserve(names.size());
  for (std::string& name : names) {
    // Leaves out names that _OpenFolder would refuse, which a client could therefore not open as a
    // folder.
    if (!sbProtocol::IsAcceptedName(name.c_str())) continue;
    struct stat info;
    if (fstatat(dir.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    ListingEntry entry;
    // The name is moved out of the list here, so the fstatat above has to come first.
    entry.name = std::move(name);
    entry.folder = S_ISDIR(info.st_mode);
    entry.size = entry.folder ? 0 : static_cast<uint64_t>(info.st_size);
    entry.modified = info.st_mtim.tv_sec;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  return FileResult::kOk;
}

// The reference stays valid after the mutex is released because entries sit behind a pointer and
// are not erased. Callers can thus lock usage.changes without holding m_usageMutex.
FileStore::AccountUsage& FileStore::_UsageOf(int64_t account) {
  std::lock_guard<std::mutex> lock(m_usageMutex);
  std::unique_ptr<AccountUsage>& usage = m_usage[account];
  if (!usage) usage = std::make_unique<AccountUsage>();
  return *usage;
}

void FileStore::_Consult(int64_t account, AccountUsage& usage) {
  if (usage.consulted) return;
  uint64_t recorded = 0;
  if (m_pLedger && m_pLedger->LoadUsage(account, recorded)) {
    std::lock_guard<std::mutex> lock(m_usageMutex);
    usage.bytes = recorded;
    usage.known = true;
  }
  // Set even when the ledger has no record, so an account is looked up there once and then counted
  // from its files.
  usage.consulted = true;
}

FileResult FileStore::_Count(int64_t account, AccountUsage& usage) {
  _Consult(account, usage);
  // known is written with both locks held, so holding either one, here usage.changes, is enough to
  // read it.
  if (usage.known) return FileResult::kOk;
  FileResult result;
  UniqueFd dir(_OpenAccount(account, result));
  if (dir.Get() < 0) return result;
  uint64_t bytes = 0;
  if (!_SumFiles(dir.Get(), 0, bytes)) return FileResult::kFailed;
  {
    std::lock_guard<std::mutex> lock(m_usageMutex);
    usage.bytes = bytes;
    usage.known = true;
  }
  // Stored outside m_usageMutex, so other accounts do not wait for the ledger; usage.changes still
  // keeps the records of one account in order.
  if (m_pLedger) m_pLedger->StoreUsage(account, bytes);
  return FileResult::kOk;
}

// Moves the figures in one step under m_usageMutex. With 500 bytes known, 200 removed and 50
// added, 350 are kept and recorded. The std::min calls stop the unsigned values at zero instead of
// letting them wrap.
void FileStore::_Change(int64_t account, AccountUsage& usage, uint64_t removed, uint64_t added, uint64_t unreserved) {
  uint64_t bytes;
  {
    std::lock_guard<std::mutex> lock(m_usageMutex);
    usage.reserved -= std::min(usage.reserved, unreserved);
    // The reservation is given back before this return, also when the usage is unknown or no bytes
    // changed.
    if (!usage.known || (removed == 0 && added == 0)) return;
    usage.bytes = usage.bytes - std::min(usage.bytes, removed) + added;
    bytes = usage.bytes;
  }
  if (m_pLedger) m_pLedger->StoreUsage(account, bytes);
}

FileResult FileStore::Usage(int64_t account, uint64_t& bytes) {
  bytes = 0;
  AccountUsage& usage = _UsageOf(account);
  {
    std::lock_guard<std::mutex> lock(m_usageMutex);
    if (usage.known) {
      bytes = usage.bytes;
      return FileResult::kOk;
    }
  }
  // The first look at the figure skips this lock, so a known usage does not wait for a running
  // change. _Count checks again, since another thread may have counted while this one waited.
  std::lock_guard<std::mutex> changes(usage.changes);
  FileResult result = _Count(account, usage);
  if (result != FileResult::kOk) return result;
  std::lock_guard<std::mutex> lock(m_usageMutex);
  bytes = usage.bytes;
  return FileResult::kOk;
}

FileResult FileStore::OpenForReading(int64_t account, const std::vector<std::string>& path, int& fd, uint64_t& size) {
  fd = -1;
  size = 0;
  if (path.empty()) return FileResult::kNotFound;
  FileResult result;
  UniqueFd dir(_OpenFolder(account, path, path.size() - 1, result));
  if (dir.Get() < 0) return result;
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. Once fstat has shown
  // a plain file, the flag is taken off again for the reader.
  UniqueFd file(openat(dir.Get(), path.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return errno == EISDIR ? FileResult::kNotFound : _ResultOf(errno);
  struct stat info;
  if (fstat(file.Get(), &info) != 0) return FileResult::kFailed;
  if (!S_ISREG(info.st_mode)) return FileResult::kNotFound;
  int flags = fcntl(file.Get(), F_GETFL);
  if (flags >= 0) fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  size = static_cast<uint64_t>(info.st_size);
  fd = file.Release();
  return FileResult::kOk;
}

FileResult FileStore::MakeFolder(int64_t account, const std::vector<std::string>& path) {
  // An empty path means the account's top folder, which is there already.
  if (path.empty()) return FileResult::kExists;
  FileResult result;
  UniqueFd dir(_OpenFolder(account, path, path.size() - 1, result));
  if (dir.Get() < 0) return result;
  if (mkdirat(dir.Get(), path.back().c_str(), 0700) != 0) return _ResultOf(errno);
  return FileResult::kOk;
}

FileResult FileStore::Delete(int64_t account, const std::vector<std::string>& path) {
  if (path.empty()) return FileResult::kBadRequest;
  FileResult result;
  UniqueFd dir(_OpenFolder(account, path, path.size() - 1, result));
  if (dir.Get() < 0) return result;
  struct stat info;
  if (fstatat(dir.Get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return _ResultOf(errno);
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return FileResult::kNotFound;
  AccountUsage& usage = _UsageOf(account);
  std::lock_guard<std::mutex> changes(usage.changes);
  _Consult(account, usage);
  uint64_t removed = 0;
  int error = _RemoveTree(dir.Get(), path.back(), 0, removed);
  // Called whether or not the removal succeeded: a walk that stopped halfway has still freed the
  // bytes counted in removed.
  _Change(account, usage, removed, 0);
  return error == 0 ? FileResult::kOk : _ResultOf(error);
}

FileResult FileStore::Rename(int64_t account, const std::vector<std::string>& path, const std::string& newName) {
  if (path.empty()) return FileResult::kBadRequest;
  std::vector<std::string> folder(path.begin(), path.end() - 1);
  return _MoveItem(account, path, folder, newName);
}

FileResult FileStore::Move(int64_t account, const std::vector<std::string>& path,
                           const std::vector<std::string>& folder) {
  if (path.empty()) return FileResult::kBadRequest;
  return _MoveItem(account, path, folder, path.back());
}

// Shared by Rename and Move, which differ in the target folder and name they pass. path must not
// be empty, which both check first, since path.back() and size() - 1 depend on it.
FileResult FileStore::_MoveItem(int64_t account, const std::vector<std::string>& path,
                                const std::vector<std::string>& folder, const std::string& newName) {
  if (!sbProtocol::IsAcceptedName(newName.c_str())) return FileResult::kBadRequest;
  FileResult result;
  UniqueFd from(_OpenFolder(account, path, path.size() - 1, result));
  if (from.Get() < 0) return result;
  struct stat source;
  if (fstatat(from.Get(), path.back().c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return _ResultOf(errno);
  if (!S_ISREG(source.st_mode) && !S_ISDIR(source.st_mode)) return FileResult::kNotFound;
  UniqueFd to(_OpenFolder(account, folder, folder.size(), result));
  if (to.Get() < 0) return result;
  // Renaming an item to its own name is a success that changes nothing; without this, a folder
  // would find itself as the target and give kExists.
  if (newName == path.back() && _SameFolder(from.Get(), to.Get())) return FileResult::kOk;

  // A file that replaces another takes the other's bytes from the usage: both are looked at again under the lock.
  AccountUsage& usage = _UsageOf(account);
  std::lock_guard<std::mutex> changes(usage.changes);
  _Consult(account, usage);
  // The first look was made without the lock, and the item may have been deleted or replaced while
  // this thread waited for it.
  if (fstatat(from.Get(), path.back().c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return _ResultOf(errno);
  if (!S_ISREG(source.st_mode) && !S_ISDIR(source.st_mode)) return FileResult::kNotFound;
  struct stat target;
  bool targetExists = fstatat(to.Get(), newName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (targetExists && (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode))) return FileResult::kExists;
  int done;
  if (S_ISDIR(source.st_mode)) {
    // A folder never replaces anything, not even an empty folder that appears meanwhile.
    done = renameat2(from.Get(), path.back().c_str(), to.Get(), newName.c_str(), RENAME_NOREPLACE);
    // EINVAL can mean that the file system does not know RENAME_NOREPLACE, so a plain rename is
    // tried if the name is still free. It can also mean a folder moved into its own subtree; the
    // plain rename then fails the same way and kBadRequest is returned.
    if (done != 0 && errno == EINVAL && fstatat(to.Get(), newName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0)
      done = renameat(from.Get(), path.back().c_str(), to.Get(), newName.c_str());
  } else {
    // A file replaces a file atomically, as an editor saving by renaming a new copy over the old one expects;
    // a folder that takes the name meanwhile makes rename(2) fail with EISDIR.
    done = renameat(from.Get(), path.back().c_str(), to.Get(), newName.c_str());
  }
  if (done != 0) return errno == EINVAL ? FileResult::kBadRequest : _ResultOf(errno);
  // Two names of one file stay both: rename(2) then changes nothing.
  bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
  // The moved file's bytes stay within the account, so just the replaced file's size is taken off.
  // Moving a 10-byte file over a 40-byte one lowers the usage by 40.
  if (targetExists && S_ISREG(target.st_mode) && !sameFile)
    _Change(account, usage, static_cast<uint64_t>(target.st_size), 0);
  return FileResult::kOk;
}

void FileStore::_Unreserve(int64_t account, uint64_t bytes) {
  AccountUsage& usage = _UsageOf(account);
  std::lock_guard<std::mutex> lock(m_usageMutex);
  usage.reserved -= std::min(usage.reserved, bytes);
}

FileResult FileStore::BeginUpload(int64_t account, uint64_t quota, const std::vector<std::string>& folder,
                                  const std::string& name, uint64_t size, UploadFile& upload) {
  // Drops what an earlier use of the same object still holds, its reservation included, before the
  // quota is looked at.
  upload._Release();
  if (!sbProtocol::IsAcceptedName(name.c_str())) return FileResult::kBadRequest;
  FileResult result;
  UniqueFd dir(_OpenFolder(account, folder, folder.size(), result));
  if (dir.Get() < 0) return result;
  // Stays 0 for a new name and for an item that is not a plain file, whose size the usage does not
  // include.
  uint64_t replaced = 0;
  struct stat info;
  if (fstatat(dir.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(info.st_mode)) return FileResult::kExists;
    if (S_ISREG(info.st_mode)) replaced = static_cast<uint64_t>(info.st_size);
  }
  AccountUsage& usage = _UsageOf(account);
  bool known;
  {
    std::lock_guard<std::mutex> lock(m_usageMutex);
    known = usage.known;
  }
  if (!known) {
    std::lock_guard<std::mutex> changes(usage.changes);
    if (_Count(account, usage) != FileResult::kOk) return FileResult::kFailed;
  }
  {
    // The decision and the reservation share one lock, so two uploads starting together cannot
    // both claim the same free bytes.
    std::lock_guard<std::mutex> lock(m_usageMutex);
    uint64_t used = usage.bytes;
    uint64_t running = usage.reserved;
    uint64_t after = used - std::min(used, replaced);
    // Written as subtractions, each covered by the test before it, so nothing wraps. With quota
    // 100, 90 used, 30 replaced and 20 running, a size of 20 leaves 100 - 20 - 60 = 20 and is
    // accepted; 21 leaves 19 and is refused.
    if (size > quota || after > quota - size || running > quota - size - after) return FileResult::kQuotaExceeded;
    usage.reserved = running + size;
  }
  // The fields are filled as soon as the reservation exists, so that _Release can give it back if
  // the temporary file cannot be created.
  upload.m_pStore = this;
  upload.m_nAccount = account;
  upload.m_nReserved = size;
  upload.m_nQuota = quota;
  upload.m_name = name;
  upload.m_nFolder = dir.Release();
  for (int attempt = 0; attempt < 100 && upload.m_nFile < 0; ++attempt) {
    std::string tempName = "up-" + std::to_string(getpid()) + "-" + std::to_string(++g_uploadCounter);
    // O_EXCL guarantees a new file. A name already taken leads to another attempt with the next
    // counter value, up to 100 in all; other errors end the loop.
    int fd = openat(m_nTemp, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      upload.m_nFile = fd;
      upload.m_tempName = tempName;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (upload.m_nFile < 0) {
    upload._Release();
    return FileResult::kFailed;
  }
  return FileResult::kOk;
}

}  // namespace sbServer
