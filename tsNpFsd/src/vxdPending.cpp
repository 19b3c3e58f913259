// Unsynced copies: the upload that keeps the record of unsynced copies true, the per-volume worker that retries
// closed copies with back-off, the recovery of copies torn by a crash, and the exported "retry now".
// Threading: the copy table and the worker list have their own locks, never held while the record's lock is
// taken; a worker's state has its own lock. A worker thread catches everything and is joined when it stops.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/text.h"
#include "platform/wintime.h"
#include "tsNpFsd/tsNpFsdSync.h"
#include "tsNpFsd/tsPendingRecord.h"
#include "vxdOps.h"

namespace {

// A worker reads its record at least this often: entries written by another volume of the site and copies whose
// handle closed without a wake-up are seen within this time.
const int64_t kRescanSeconds = 30;
// A closed entry whose copy is missing goes only when the copy is still missing this much later: a rename moves
// the copy a moment before it moves the entry.
const int64_t kMissingGraceSeconds = 2;
// The stopper gives up the worker's upload in flight again after each slice of this length until the worker ends
// (an upload raised just after one give-up is caught by the next).
const auto kStopSlice = std::chrono::milliseconds(50);
// Side names tried for one torn copy before it is left as it is.
const int kMaxSideNames = 100;

// Per copy (site folder + drive path, lower-case): the generation of its last change and the uploads in flight.
struct CopyState {
  uint64_t m_qwGeneration = 0;  // g_generation at the copy's last change, 0 = none seen
  int m_nUploads = 0;           // uploads in flight
  int m_nHolds = 0;             // holds of m_holder (an item operation on the copy's name, see PENDING_HoldCopy)
  std::thread::id m_holder;     // the thread holding the copy's uploads
};

// How long an upload waits for an item operation holding its copy, and an item operation for the uploads in
// flight of the copies it touches: an upload is bounded by its own request time-out, this only by the wait.
const auto kHoldWait = std::chrono::minutes(5);

std::mutex g_copyLock;                       // guards g_copies, g_uploadedHere and g_generation
std::condition_variable g_copyChanged;       // an upload ended or a hold was let go
std::map<std::string, CopyState>* g_copies;  // allocated once, never freed (workers may run until the process ends)
std::set<std::string>* g_uploadedHere;       // copies uploaded from here since the driver started
uint64_t g_generation = 0;

struct vxdPendingWorker {
  vxdVolume* m_pVolume = nullptr;                 // its volume (fixed; volumes are never freed)
  std::string m_sFolder;                          // site cache folder, lower-case, ending with '\' (fixed)
  std::thread m_thread;                           // joined by the stopper
  std::mutex m_lock;                              // guards the fields below
  std::condition_variable m_cv;                   // wake-ups, stop and the end
  bool m_bStop = false;                           // the worker is to end
  bool m_bWake = true;                            // a pass is due now (the first one at once)
  bool m_bDueAll = true;                          // the next pass treats every closed entry as due (connect, retry now)
  bool m_bFinished = false;                       // the thread body has returned
  vxdFCB* m_pUploading = nullptr;                 // the upload in flight (a reference of its own), for the stopper
  std::map<std::string, int64_t> m_missingSince;  // worker thread only: copies seen missing, since when
};

std::mutex g_workerLock;                    // guards g_workers
std::vector<vxdPendingWorker*>* g_workers;  // running workers

std::string _copyKey(const vxdFCB* fcb) {
  return platform::AsciiLower(std::string(fcb->m_szLPath) + fcb->m_szOrigName);
}

int64_t _nowSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return platform::FileTimeToUnix(now);
}

void _ensureCopyTables() {
  if (!g_copies) g_copies = new std::map<std::string, CopyState>();
  if (!g_uploadedHere) g_uploadedHere = new std::set<std::string>();
}

uint64_t _generationOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_copyLock);
  _ensureCopyTables();
  auto found = g_copies->find(key);
  return found == g_copies->end() ? 0 : found->second.m_qwGeneration;
}

bool _heldByOther(const CopyState& copy) { return copy.m_nHolds > 0 && copy.m_holder != std::this_thread::get_id(); }

// Counts an upload of the copy in flight and returns the copy's generation. With exclusive, nothing is counted
// (false) when another upload of it is in flight or another thread holds the copy; without, it waits (bounded)
// for such a hold to end, and is false when it does not.
bool _beginUpload(const std::string& key, bool exclusive, uint64_t* generation) {
  std::unique_lock<std::mutex> lock(g_copyLock);
  _ensureCopyTables();
  const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
  while (true) {
    CopyState& copy = (*g_copies)[key];
    if (!_heldByOther(copy)) {
      if (exclusive && copy.m_nUploads > 0) return false;
      ++copy.m_nUploads;
      *generation = copy.m_qwGeneration;
      return true;
    }
    if (exclusive || g_copyChanged.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

// Forgets a copy's state once nothing refers to it. Generations only grow, so a copy forgotten between uploads
// reads as changed at worst, never as unchanged.
void _forgetIdle(std::map<std::string, CopyState>::iterator found) {
  if (found->second.m_nUploads <= 0 && found->second.m_nHolds <= 0) g_copies->erase(found);
}

void _endUpload(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(g_copyLock);
    _ensureCopyTables();
    auto found = g_copies->find(key);
    if (found == g_copies->end()) return;
    --found->second.m_nUploads;
    _forgetIdle(found);
  }
  g_copyChanged.notify_all();
}

// The upload and its record: see PENDING_UploadCopy. started is the copy's generation when the upload began.
BOOL _uploadAndRecord(vxdFCB* fcb, const std::string& key, uint64_t started) {
  char local[VXD_PATH_SIZE];
  BOOL uploaded = FCB_GetCopyPath(fcb, local, sizeof local) == 0 && FCB_R3_UPLOAD(fcb, local);
  std::string folder = fcb->m_szLPath;
  std::string path = fcb->m_szOrigName;
  if (uploaded) {
    {
      std::lock_guard<std::mutex> lock(g_copyLock);
      _ensureCopyTables();
      g_uploadedHere->insert(key);
    }
    DWORD error = PENDING_Change(folder, [&](std::vector<PendingEntry>& entries) {
      // A change after the upload began, or a writer still open, keeps the entry for the upload that follows.
      // That upload goes over this one, the client's own: the service's version the entry started from is
      // no version to check against any more.
      if (_generationOf(key) != started || FCB_CountOpenCopies(folder.c_str(), path.c_str(), true) > 0) {
        bool changed = false;
        for (PendingEntry& entry : entries) {
          if (!entry.m_bHasBase || platform::AsciiCompareNoCase(entry.m_sPath.c_str(), path.c_str()) != 0) continue;
          entry.m_bHasBase = false;
          changed = true;
        }
        return changed;
      }
      size_t before = entries.size();
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const PendingEntry& entry) {
                                     return platform::AsciiCompareNoCase(entry.m_sPath.c_str(), path.c_str()) == 0;
                                   }),
                    entries.end());
      return entries.size() != before;
    });
    if (error != 0)
      DBG_Trace("PENDING: record of %s not updated, error=%lu", path.c_str(), static_cast<unsigned long>(error));
    return TRUE;
  }
  std::string text = fcb->m_nR3Error == ERROR_UNEXP_NET_ERR      ? "upload failed (no answer or refused by the service)"
                     : fcb->m_nR3Error == ERROR_SEM_TIMEOUT      ? "upload failed (the service did not answer in time)"
                     : fcb->m_nR3Error == ERROR_HOST_UNREACHABLE ? "upload failed (the service could not be reached)"
                     : fcb->m_nR3Error == ERROR_LOGON_FAILURE
                         ? "upload failed (the service refused the session)"
                         : "upload failed (error " + std::to_string(fcb->m_nR3Error) + ")";
  uint32_t tries = 0;
  int64_t next = 0;
  PENDING_Change(folder, [&](std::vector<PendingEntry>& entries) {
    // A copy changed meanwhile has started its entry again: this try no longer counts.
    if (_generationOf(key) != started) return false;
    for (PendingEntry& entry : entries) {
      if (platform::AsciiCompareNoCase(entry.m_sPath.c_str(), path.c_str()) != 0) continue;
      if (entry.m_dwTries < 0xFFFFFFFFu) ++entry.m_dwTries;
      entry.m_llNextTry = _nowSeconds() + PENDREC_BackOffSeconds(entry.m_dwTries);
      entry.m_sLastError = text;
      tries = entry.m_dwTries;
      next = entry.m_llNextTry;
      return true;
    }
    return false;
  });
  DBG_Trace("PENDING: upload of %s failed (%s), tries=%u, next=%lld", path.c_str(), text.c_str(), tries,
            static_cast<long long>(next));
  // The worker may be asleep until its regular rescan: it plans its next look by this entry's next try.
  PENDING_WakeRetry(folder.c_str());
  return FALSE;
}

// Gives up the upload fcb waits for, as a failed answer would (its entry stays; a later answer is ignored).
void _abandonUpload(vxdFCB* fcb) {
  ULONG_PTR sequence = 0;
  int kind = -1;
  {
    std::lock_guard<std::mutex> state(fcb->m_stateLock);
    sequence = fcb->m_nAwaitSeq;
    kind = fcb->m_nAwaitKind;
  }
  if (sequence != 0 && kind == R3_KIND_UPLOAD) {
    R3_Complete(R3_KIND_UPLOAD, reinterpret_cast<ULONG_PTR>(fcb), ERROR_UNEXP_NET_ERR, sequence);
  }
}

bool _stopping(vxdPendingWorker* worker) {
  std::lock_guard<std::mutex> lock(worker->m_lock);
  return worker->m_bStop;
}

// Drops the closed entry of a copy that is gone (deleted outside the drive) when it is still gone now.
void _dropMissing(vxdPendingWorker* worker, const std::string& path, const char* local) {
  PENDING_Change(worker->m_sFolder, [&](std::vector<PendingEntry>& entries) {
    WORD error = 0;
    R0_GetFileAttributes(local, &error);
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
    size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const PendingEntry& entry) {
                                   return entry.m_eState == PendingState::kClosed &&
                                          platform::AsciiCompareNoCase(entry.m_sPath.c_str(), path.c_str()) == 0;
                                 }),
                  entries.end());
    return entries.size() != before;
  });
  DBG_Trace("PENDING: the copy of %s is gone, its entry is dropped", path.c_str());
}

// One try of a closed entry. Returns when the worker should look again for this entry's sake (seconds since
// 1970), 0 when nothing is owed.
int64_t _tryOne(vxdPendingWorker* worker, const PendingEntry& entry) {
  const std::string& path = entry.m_sPath;
  // Before the servicer of the drive has registered (just after connect) a try would only fail: a second later.
  {
    vxdR3Block& block = worker->m_pVolume->m_blocks[R3_KIND_UPLOAD];
    std::lock_guard<std::mutex> lock(block.m_lock);
    if (block.m_hEvent == 0) return _nowSeconds() + 1;
  }
  // A handle of the copy closes it finally: its close uploads or wakes the worker.
  if (FCB_CountOpenCopies(worker->m_sFolder.c_str(), path.c_str(), false) > 0) return 0;
  vxdFCB* fcb = FCB_Create(worker->m_pVolume, path.c_str());
  if (fcb == nullptr) return 0;
  std::string key = _copyKey(fcb);
  uint64_t started = 0;
  if (!_beginUpload(key, true, &started)) {
    FCB_Release(fcb);
    return 0;
  }
  int64_t again = 0;
  char local[VXD_PATH_SIZE];
  WORD error = 0;
  BYTE action = 0;
  HANDLE file = FCB_GetCopyPath(fcb, local, sizeof local) == 0
                    ? R0_OpenCreateFile(TRUE, local, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0, ACTION_OPENEXISTING,
                                        0, &error, &action)
                    : nullptr;
  if (file == nullptr) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      int64_t now = _nowSeconds();
      auto seen = worker->m_missingSince.emplace(key, now).first;
      if (now - seen->second >= kMissingGraceSeconds) {
        _dropMissing(worker, path, local);
        worker->m_missingSince.erase(seen);
      } else {
        again = seen->second + kMissingGraceSeconds;
      }
    } else {
      DBG_Trace("PENDING: the copy of %s cannot be read, error=%d", path.c_str(), error);
    }
    _endUpload(key);
    FCB_Release(fcb);
    return again;
  }
  worker->m_missingSince.erase(key);
  WORD sizeError = 0;
  ULONGLONG size = R0_GetFileSize(file, &sizeError);
  R0_CloseFile(file, &sizeError);
  fcb->m_dwExpectedSize = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(size);
  bool go = false;
  {
    std::lock_guard<std::mutex> lock(worker->m_lock);
    if (!worker->m_bStop) {
      worker->m_pUploading = FCB_AddRef(fcb);
      go = true;
    }
  }
  if (go) {
    DBG_Trace("PENDING: uploading %s again (%u failed tries)", path.c_str(), entry.m_dwTries);
    BOOL uploaded = _uploadAndRecord(fcb, key, started);
    vxdFCB* held = nullptr;
    {
      std::lock_guard<std::mutex> lock(worker->m_lock);
      held = worker->m_pUploading;
      worker->m_pUploading = nullptr;
    }
    FCB_Release(held);
    if (uploaded) {
      WORD updateError = 0;
      LISTING_UpdateEntry(fcb, FCB_SCAN_SETSIZE, static_cast<DWORD>(size), nullptr, &updateError);
      DBG_Trace("PENDING: %s is on the service now", path.c_str());
    }
  }
  _endUpload(key);
  FCB_Release(fcb);
  return again;
}

// One look at the record: every due closed entry is tried. Returns when to look again (seconds since 1970),
// 0 for the regular rescan.
int64_t _workerPass(vxdPendingWorker* worker, bool dueAll) {
  std::vector<PendingEntry> entries;
  if (!PENDING_Read(worker->m_sFolder, &entries)) return 0;
  int64_t earliest = 0;
  auto consider = [&](int64_t when) {
    if (when > 0 && (earliest == 0 || when < earliest)) earliest = when;
  };
  int64_t now = _nowSeconds();
  std::set<std::string> present;
  for (const PendingEntry& entry : entries) {
    if (_stopping(worker)) return 0;
    present.insert(platform::AsciiLower(worker->m_sFolder + entry.m_sPath));
    if (entry.m_eState != PendingState::kClosed) continue;
    if (!dueAll && entry.m_llNextTry > now) continue;
    consider(_tryOne(worker, entry));
  }
  for (auto it = worker->m_missingSince.begin(); it != worker->m_missingSince.end();) {
    it = present.count(it->first) ? std::next(it) : worker->m_missingSince.erase(it);
  }
  // The tries just made moved their next tries.
  if (PENDING_Read(worker->m_sFolder, &entries)) {
    now = _nowSeconds();
    for (const PendingEntry& entry : entries) {
      if (entry.m_eState == PendingState::kClosed && entry.m_llNextTry > now) consider(entry.m_llNextTry);
    }
  }
  return earliest;
}

void _workerRun(vxdPendingWorker* worker) noexcept {
  try {
    int64_t nextLook = 0;
    while (true) {
      bool dueAll = false;
      {
        std::unique_lock<std::mutex> lock(worker->m_lock);
        int64_t wait = kRescanSeconds;
        if (nextLook > 0) wait = std::clamp<int64_t>(nextLook - _nowSeconds(), 0, kRescanSeconds);
        worker->m_cv.wait_for(lock, std::chrono::seconds(wait), [&] { return worker->m_bStop || worker->m_bWake; });
        if (worker->m_bStop) break;
        worker->m_bWake = false;
        dueAll = worker->m_bDueAll;
        worker->m_bDueAll = false;
      }
      nextLook = _workerPass(worker, dueAll);
    }
  } catch (...) {
    try {
      DBG_Trace("Caught Exception in File %s, Line %d\n\n", __FILE__, __LINE__);
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> lock(worker->m_lock);
  worker->m_bFinished = true;
  worker->m_cv.notify_all();
}

// Ends a worker taken out of the list: it stops at its next look, its upload in flight is given up, and it is
// joined and freed.
void _stopWorker(vxdPendingWorker* worker) {
  {
    std::lock_guard<std::mutex> lock(worker->m_lock);
    worker->m_bStop = true;
    worker->m_cv.notify_all();
  }
  while (true) {
    vxdFCB* uploading = nullptr;
    {
      std::lock_guard<std::mutex> lock(worker->m_lock);
      if (worker->m_bFinished) break;
      uploading = FCB_AddRef(worker->m_pUploading);
    }
    if (uploading != nullptr) {
      _abandonUpload(uploading);
      FCB_Release(uploading);
    }
    std::unique_lock<std::mutex> lock(worker->m_lock);
    if (worker->m_cv.wait_for(lock, kStopSlice, [&] { return worker->m_bFinished; })) break;
  }
  if (worker->m_thread.joinable()) worker->m_thread.join();
  delete worker;
}

// The side name of a torn copy: "name (recovered YYYY-MM-DD HHMM).ext", from the second on with " (n)" before the
// extension.
std::string _recoveredName(const std::string& name, const SYSTEMTIME& time, int n) {
  std::string side = PENDREC_SideName(name, "recovered", time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute);
  if (n <= 1) return side;
  size_t dot = name.rfind('.');
  size_t extension = (dot == std::string::npos || dot == 0) ? 0 : name.size() - dot;
  side.insert(side.size() - extension, " (" + std::to_string(n) + ")");
  return side;
}

bool _hostFileExists(const char* local) {
  WORD error = 0;
  R0_GetFileAttributes(local, &error);
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Puts one torn copy aside under a free side name in its folder and makes entry that name's closed entry. False
// (entry unchanged) when no free name was found or the copy could not be moved; *gone when the copy is missing.
bool _recoverOne(vxdVolume* volume, const std::vector<PendingEntry>& entries, PendingEntry& entry,
                 const SYSTEMTIME& time, bool* gone) {
  *gone = false;
  vxdFCB* fcb = FCB_Create(volume, entry.m_sPath.c_str());
  if (fcb == nullptr) return false;
  char local[VXD_PATH_SIZE];
  if (FCB_GetCopyPath(fcb, local, sizeof local) != 0 || !_hostFileExists(local)) {
    *gone = true;
    FCB_Release(fcb);
    return false;
  }
  std::string folder = entry.m_sPath.substr(0, entry.m_sPath.rfind('\\') + 1);
  bool moved = false;
  for (int n = 1; n <= kMaxSideNames && !moved; ++n) {
    std::string sidePath = folder + _recoveredName(fcb->m_szRName, time, n);
    bool recorded = std::any_of(entries.begin(), entries.end(), [&](const PendingEntry& other) {
      return platform::AsciiCompareNoCase(other.m_sPath.c_str(), sidePath.c_str()) == 0;
    });
    if (recorded) continue;
    vxdFCB* side = FCB_Create(volume, sidePath.c_str());
    if (side == nullptr) break;  // the name does not fit: longer ones will not either
    char sideLocal[VXD_PATH_SIZE];
    WORD error = 0;
    bool free = FCB_GetCopyPath(side, sideLocal, sizeof sideLocal) == 0 && !_hostFileExists(sideLocal);
    if (free && FCB_CacheFindFirst(side, 0, &error, FALSE) != nullptr) {
      FCB_CacheFindClose(side, &error);
      free = false;  // an item of the folder has that name
    }
    if (free) {
      if (!R0_RenameFile(local, sideLocal, &error)) {
        DBG_Trace("PENDING: the torn copy of %s cannot be put aside as %s, error=%d", entry.m_sPath.c_str(),
                  sidePath.c_str(), error);
        FCB_Release(side);
        break;
      }
      // The side file shows in its folder at once (when the listing is cached), as a file made here does.
      char listing[VXD_PATH_SIZE];
      TsdListingRecord record;
      HANDLE copy = R0_OpenCreateFile(TRUE, sideLocal, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0,
                                      ACTION_OPENEXISTING, 0, &error, nullptr);
      ULONGLONG size = 0;
      if (copy != nullptr) {
        size = R0_GetFileSize(copy, &error);
        R0_CloseFile(copy, &error);
      }
      if (FCB_GetListingPath(side, listing, sizeof listing) == 0 &&
          LISTING_MakeRecord(&record, FILE_ATTRIBUTE_ARCHIVE, side->m_szRName) == 0) {
        record.m_dwSizeLow = static_cast<DWORD>(size);
        record.m_dwSizeHigh = static_cast<DWORD>(size >> 32);
        LISTING_Append(listing, record);
      }
      DBG_Trace(
          "PENDING: %s was being written when the system stopped; the torn copy is kept as %s and "
          "%s keeps the service's version",
          entry.m_sPath.c_str(), sidePath.c_str(), entry.m_sPath.c_str());
      std::vector<std::string> extra = entry.m_extra;
      entry = PendingEntry();
      entry.m_sPath = sidePath;
      entry.m_eState = PendingState::kClosed;
      entry.m_extra = extra;
      moved = true;
    }
    FCB_Release(side);
  }
  FCB_Release(fcb);
  return moved;
}

}  // namespace

void PENDING_NoteChange(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return;
  try {
    std::string key = _copyKey(fcb);
    std::lock_guard<std::mutex> lock(g_copyLock);
    _ensureCopyTables();
    (*g_copies)[key].m_qwGeneration = ++g_generation;
  } catch (...) {
  }
}

bool PENDING_UploadedHere(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return false;
  try {
    std::string key = _copyKey(fcb);
    std::lock_guard<std::mutex> lock(g_copyLock);
    _ensureCopyTables();
    return g_uploadedHere->count(key) != 0;
  } catch (...) {
    return false;
  }
}

BOOL PENDING_UploadCopy(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return FALSE;
  try {
    std::string key = _copyKey(fcb);
    uint64_t started = 0;
    if (!_beginUpload(key, false, &started)) {
      DBG_Trace("PENDING: %s is held by an item operation, not uploaded now", fcb->m_szOrigName);
      return FALSE;
    }
    BOOL uploaded = FALSE;
    try {
      uploaded = _uploadAndRecord(fcb, key, started);
    } catch (...) {
      uploaded = FALSE;
    }
    _endUpload(key);
    return uploaded;
  } catch (...) {
    return FALSE;
  }
}

BOOL PENDING_HoldCopy(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return FALSE;
  try {
    std::string key = _copyKey(fcb);
    std::unique_lock<std::mutex> lock(g_copyLock);
    _ensureCopyTables();
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    // Another thread's hold first, then the uploads in flight; each (re-)looked up, since an idle state is
    // forgotten while this waits.
    while (_heldByOther((*g_copies)[key])) {
      if (g_copyChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
        _forgetIdle(g_copies->find(key));
        return FALSE;
      }
    }
    CopyState& copy = (*g_copies)[key];
    ++copy.m_nHolds;
    copy.m_holder = std::this_thread::get_id();
    while ((*g_copies)[key].m_nUploads > 0) {
      if (g_copyChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
        auto found = g_copies->find(key);
        --found->second.m_nHolds;
        _forgetIdle(found);
        lock.unlock();
        g_copyChanged.notify_all();
        return FALSE;
      }
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void PENDING_ReleaseCopy(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return;
  try {
    std::string key = _copyKey(fcb);
    {
      std::lock_guard<std::mutex> lock(g_copyLock);
      _ensureCopyTables();
      auto found = g_copies->find(key);
      if (found == g_copies->end() || found->second.m_nHolds <= 0) return;
      --found->second.m_nHolds;
      _forgetIdle(found);
    }
    g_copyChanged.notify_all();
  } catch (...) {
  }
}

void PENDING_WakeRetry(const char* sitePath) {
  if (!sitePath) return;
  std::lock_guard<std::mutex> lock(g_workerLock);
  if (!g_workers) return;
  for (vxdPendingWorker* worker : *g_workers) {
    if (platform::AsciiCompareNoCase(worker->m_sFolder.c_str(), sitePath) != 0) continue;
    std::lock_guard<std::mutex> workerLock(worker->m_lock);
    worker->m_bWake = true;
    worker->m_cv.notify_all();
  }
}

void PENDING_RecoverTornCopies(vxdVolume* volume) {
  char folder[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, folder, sizeof folder)) return;
  try {
    std::string site = std::string(folder) + '\\';
    SYSTEMTIME now;
    GetLocalTime(&now);
    DWORD error = PENDING_Change(site, [&](std::vector<PendingEntry>& entries) {
      bool changed = false;
      for (size_t i = entries.size(); i-- > 0;) {
        PendingEntry& entry = entries[i];
        if (entry.m_eState != PendingState::kWriting) continue;
        // A writer of this process (a handle kept through a disconnect) is still at work on it.
        if (FCB_CountOpenCopies(site.c_str(), entry.m_sPath.c_str(), false) > 0) continue;
        bool gone = false;
        if (_recoverOne(volume, entries, entry, now, &gone)) {
          changed = true;
        } else if (gone) {
          DBG_Trace("PENDING: %s was being written when the system stopped and has no copy; its entry is dropped",
                    entry.m_sPath.c_str());
          entries.erase(entries.begin() + static_cast<long>(i));
          changed = true;
        }
      }
      return changed;
    });
    if (error != 0)
      DBG_Trace("PENDING: torn copies of %s not looked at, error=%lu", folder, static_cast<unsigned long>(error));
  } catch (...) {
    DBG_Trace("Caught Exception in File %s, Line %d\n\n", __FILE__, __LINE__);
  }
}

void PENDING_StartWorker(vxdVolume* volume) {
  char folder[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, folder, sizeof folder)) return;
  vxdPendingWorker* worker = nullptr;
  try {
    std::lock_guard<std::mutex> lock(g_workerLock);
    if (!g_workers) g_workers = new std::vector<vxdPendingWorker*>();
    for (vxdPendingWorker* running : *g_workers) {
      if (running->m_pVolume == volume) return;
    }
    worker = new vxdPendingWorker();
    worker->m_pVolume = volume;
    worker->m_sFolder = std::string(folder) + '\\';
    g_workers->reserve(g_workers->size() + 1);
    worker->m_thread = std::thread(_workerRun, worker);
    g_workers->push_back(worker);
  } catch (...) {
    delete worker;
    DBG_Trace("PENDING: no retry worker for %s", folder);
  }
}

void PENDING_StopWorker(vxdVolume* volume) {
  vxdPendingWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_workerLock);
    if (!g_workers) return;
    for (auto it = g_workers->begin(); it != g_workers->end(); ++it) {
      if ((*it)->m_pVolume == volume) {
        worker = *it;
        g_workers->erase(it);
        break;
      }
    }
  }
  if (worker) _stopWorker(worker);
}

void PENDING_StopWorkers() {
  {
    // A driver started again reads its listings afresh.
    std::lock_guard<std::mutex> lock(g_copyLock);
    if (g_uploadedHere) g_uploadedHere->clear();
  }
  std::vector<vxdPendingWorker*> workers;
  {
    std::lock_guard<std::mutex> lock(g_workerLock);
    if (!g_workers) return;
    workers.swap(*g_workers);
  }
  for (vxdPendingWorker* worker : workers) _stopWorker(worker);
}

void TSNPFSD_RetryPendingNow() {
  try {
    std::lock_guard<std::mutex> lock(g_workerLock);
    if (!g_workers) return;
    for (vxdPendingWorker* worker : *g_workers) {
      std::lock_guard<std::mutex> workerLock(worker->m_lock);
      worker->m_bWake = true;
      worker->m_bDueAll = true;
      worker->m_cv.notify_all();
    }
  } catch (...) {
  }
}
