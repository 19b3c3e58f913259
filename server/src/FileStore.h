// The accounts' files: one folder per account under the service root, reached only by walking single accepted
// names with O_NOFOLLOW from the account's folder, so no path leaves it and no symbolic link is followed.
// The bytes each account's plain files hold are counted once (or taken from the usage ledger) and then kept up to
// date by every operation of the store that changes them; changes made to the folders by other means are not seen.
// Threading: any thread. The changes of one account's stored bytes (a replacing upload's rename, a delete, a
// rename or move) run one at a time, each with its usage update; quota reservations and the usage figures are
// guarded by one mutex; everything else relies on the atomicity of the file system calls (rename(2) replaces a
// file atomically).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UsageLedger.h"

namespace sbServer {

enum class FileResult { kOk, kNotFound, kExists, kBadRequest, kQuotaExceeded, kFailed };

struct ListingEntry {
  std::string name;
  bool folder = false;
  uint64_t size = 0;     // bytes; 0 for a folder
  int64_t modified = 0;  // last change, seconds since 1970 (UTC)
};

class FileStore;

// A file being received: written to a private temporary file and renamed over the target only by Commit, so an
// upload that breaks off leaves the old file as it was. Destruction without Commit removes the temporary file.
class UploadFile {
 public:
  UploadFile() = default;
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // Appends bytes; false on a write error or when the bytes would pass the size reserved by BeginUpload.
  bool Write(const char* data, size_t size);
  // Flushes the file to disk and renames it over the target: kOk, kNotFound (the folder went away), kExists (a
  // folder took the name), kQuotaExceeded (with what the target holds now, the account would pass its quota) or
  // kFailed. The temporary file is removed whatever the result.
  FileResult Commit();
  uint64_t Written() const { return m_nWritten; }

 private:
  friend class FileStore;
  void _Release();
  FileStore* m_pStore = nullptr;
  int64_t m_nAccount = 0;
  int m_nFolder = -1;  // the target's folder
  int m_nFile = -1;    // the temporary file, open for writing
  std::string m_tempName;
  std::string m_name;
  uint64_t m_nReserved = 0;
  uint64_t m_nQuota = 0;  // the account's quota at BeginUpload
  uint64_t m_nWritten = 0;
};

class FileStore {
 public:
  FileStore() = default;
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Opens (creating when missing, mode 0700) the folders "files" and "tmp" under root and empties "tmp" of
  // uploads left by an earlier run. ledger, when given (it must outlive the store), keeps the usage between runs;
  // without one each account is counted on its first use in this store. False with a message on failure.
  bool Open(const std::string& root, std::string& error, UsageLedger* ledger = nullptr);
  // Creates the folder of an account when it is missing.
  FileResult PrepareAccount(int64_t account);

  // The folders (first) and files of a folder, each group sorted by name. Items that are neither plain files nor
  // folders (symbolic links among them) and names outside the accepted table are left out.
  FileResult List(int64_t account, const std::vector<std::string>& folder, std::vector<ListingEntry>& entries);
  // Bytes held by the account's plain files (not counting running uploads).
  FileResult Usage(int64_t account, uint64_t& bytes);
  // Opens a plain file for reading: fd (owned by the caller) and its size.
  FileResult OpenForReading(int64_t account, const std::vector<std::string>& path, int& fd, uint64_t& size);
  // Creates a folder whose parent exists; kExists when the name is taken.
  FileResult MakeFolder(int64_t account, const std::vector<std::string>& path);
  // Deletes a file, or a folder with everything in it. The account's top folder is refused (kBadRequest).
  FileResult Delete(int64_t account, const std::vector<std::string>& path);
  // Renames an item within its folder, or moves it into another folder under the same name. A file replaces a
  // file of the target name atomically; a folder in the way, or any item in the way of a folder, gives kExists.
  FileResult Rename(int64_t account, const std::vector<std::string>& path, const std::string& newName);
  FileResult Move(int64_t account, const std::vector<std::string>& path, const std::vector<std::string>& folder);

  // Prepares an upload of size bytes into folder under name: kOk with upload ready to write, kNotFound,
  // kExists (a folder has the name), kQuotaExceeded (usage less the replaced file plus size, and the sizes of
  // other running uploads, would pass quota) or kFailed.
  FileResult BeginUpload(int64_t account, uint64_t quota, const std::vector<std::string>& folder,
                         const std::string& name, uint64_t size, UploadFile& upload);

 private:
  friend class UploadFile;

  struct AccountUsage {
    std::mutex changes;      // held by each change of the account's stored bytes, and while they are counted
    bool consulted = false;  // the ledger was asked (changes held)
    bool known = false;      // bytes is the account's usage (set with changes and m_usageMutex held)
    uint64_t bytes = 0;      // guarded by m_usageMutex
    uint64_t reserved = 0;   // bytes of running uploads; guarded by m_usageMutex
  };

  int _OpenAccount(int64_t account, FileResult& result);
  int _OpenFolder(int64_t account, const std::vector<std::string>& elements, size_t count, FileResult& result);
  FileResult _MoveItem(int64_t account, const std::vector<std::string>& path, const std::vector<std::string>& folder,
                       const std::string& newName);
  // The usage state of an account (created on first use, then kept for the life of the store).
  AccountUsage& _UsageOf(int64_t account);
  // With usage.changes held: takes the recorded usage from the ledger once.
  void _Consult(int64_t account, AccountUsage& usage);
  // With usage.changes held: makes the usage known, counting the files when nothing is recorded.
  FileResult _Count(int64_t account, AccountUsage& usage);
  // With usage.changes held, after a change: removed bytes less, added bytes more, unreserved bytes no longer
  // reserved; recorded in the ledger. Usage not known yet is left to be counted, and so includes the change.
  void _Change(int64_t account, AccountUsage& usage, uint64_t removed, uint64_t added, uint64_t unreserved = 0);
  void _Unreserve(int64_t account, uint64_t bytes);

  int m_nFiles = -1;  // the "files" folder
  int m_nTemp = -1;   // the "tmp" folder
  UsageLedger* m_pLedger = nullptr;
  std::mutex m_usageMutex;  // guards m_usage and the figures in it (see AccountUsage), and BeginUpload's decision
  std::map<int64_t, std::unique_ptr<AccountUsage>> m_usage;
};

}  // namespace sbServer
