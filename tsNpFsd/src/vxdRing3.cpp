// The ring-3 request channel: raising a request in a volume's block, waking the servicer, waiting for its
// answer, and the registrations and completions ring 3 sends through the control codes.
// Threading: a request holds its FCB's request mutex and then its block; each block serves one request at a
// time; answers are matched to the awaited sequence under the FCB's state lock, so late or repeated answers
// never satisfy another wait.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "platform/text.h"
#include "platform/wintime.h"
#include "tsNpFsd.h"
#include "vxdOps.h"

namespace {

std::atomic<ULONG_PTR> g_sequence{0};
std::mutex g_detachedLock;                       // guards g_detached
std::map<ULONG_PTR, vxdR3Block*> g_detached;     // blocks left to a download that was not waited for, by sequence
std::mutex g_timeoutLock;  // guards g_timeouts
vxdR3Timeouts g_timeouts = {120000, 2000, 1800000, 600000, 60000};

typedef std::chrono::steady_clock Clock;

// Downloads that may still move a fetched file onto a copy path. The servicer writes beside the copy and renames
// onto it at its end, so from the moment a download is raised until its final answer (or until its time is over)
// nothing else may create that copy: it would be replaced by the older content.
struct vxdInflight {
  std::string m_sPath;        // local copy path, lower-case
  ULONG_PTR m_nSequence;      // the request's sequence, 0 until it is raised
  Clock::time_point m_until;  // after this the download counts as ended
  bool m_bListing = false;    // a listing fetch (same path: waits for it, but never holds a copy's creation)
};
std::mutex g_inflightLock;                    // guards g_inflight and g_inflightToken
std::condition_variable g_cvInflight;         // an entry ended or changed its time
std::map<ULONG_PTR, vxdInflight> g_inflight;  // by token
ULONG_PTR g_inflightToken = 0;

Clock::time_point _after(DWORD milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

// Adds the entry of a fetch of localPath; caller holds g_inflightLock.
ULONG_PTR _inflightAdd(const std::string& lowerPath, bool listing) {
  vxdR3Timeouts timeouts = R3_GetTimeouts();
  ULONG_PTR token = ++g_inflightToken;
  DWORD time = listing ? timeouts.m_dwExplore : timeouts.m_dwDownloadAck + timeouts.m_dwDownloadFinal;
  g_inflight[token] = vxdInflight{lowerPath, 0, _after(time), listing};
  return token;
}

ULONG_PTR _inflightBegin(const char* localPath, bool listing = false) {
  std::lock_guard<std::mutex> lock(g_inflightLock);
  return _inflightAdd(platform::AsciiLower(localPath), listing);
}

// Waits until no fetch of localPath (of the same sort) raised by another request is in flight, at most as long
// as such a fetch may take. False when the application gave its request up meanwhile. With begin, the entry of
// this request's own fetch is added in the same step (*begin), so two requests never both find the path free.
bool _inflightWait(const char* localPath, bool listing, ULONG_PTR* begin = nullptr) {
  std::string path = platform::AsciiLower(localPath);
  std::unique_lock<std::mutex> lock(g_inflightLock);
  for (;;) {
    bool running = false;
    for (auto it = g_inflight.begin(); it != g_inflight.end();) {
      if (it->second.m_sPath != path || it->second.m_bListing != listing) {
        ++it;
      } else if (it->second.m_until <= Clock::now()) {
        it = g_inflight.erase(it);
      } else {
        running = true;
        ++it;
      }
    }
    if (!running) {
      if (begin) *begin = _inflightAdd(path, listing);
      return true;
    }
    if (IFSMgr_RequestInterrupted()) return false;
    g_cvInflight.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void _inflightEnd(ULONG_PTR token) {
  std::lock_guard<std::mutex> lock(g_inflightLock);
  if (g_inflight.erase(token)) g_cvInflight.notify_all();
}

// Gives the entry of a download left running without its final answer the time the servicer may still take.
void _inflightKeep(ULONG_PTR token, DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(g_inflightLock);
  auto found = g_inflight.find(token);
  if (found != g_inflight.end()) found->second.m_until = _after(milliseconds);
  g_cvInflight.notify_all();
}

// An answer of the servicer for a download sequence: the final one ends its entry, the acknowledgement gives it
// the time of a whole download.
void _inflightAnswered(ULONG_PTR sequence, bool final) {
  DWORD finalWait = R3_GetTimeouts().m_dwDownloadFinal;
  std::lock_guard<std::mutex> lock(g_inflightLock);
  for (auto it = g_inflight.begin(); it != g_inflight.end();) {
    if (it->second.m_nSequence != sequence) {
      ++it;
    } else if (final) {
      it = g_inflight.erase(it);
    } else {
      it->second.m_until = _after(finalWait);
      ++it;
    }
  }
  g_cvInflight.notify_all();
}

// Extensions whose download is started without waiting for it, where the host asks for that (R3_SetNoWaitNames).
const char* const kNoWaitExtensions[] = {"pif", "lnk", "bat", "url", "cmd"};
std::atomic<bool> g_bNoWaitNames{false};

bool _isNoWaitName(const char* localPath) {
  if (!g_bNoWaitNames.load()) return false;
  const char* dot = std::strrchr(localPath, '.');
  if (!dot) return false;
  for (const char* extension : kNoWaitExtensions) {
    if (platform::AsciiCompareNoCase(dot + 1, extension) == 0) return true;
  }
  return false;
}

const char* _lastComponent(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\') name = p + 1;
  }
  return name;
}

bool _fits(const std::string& text) { return text.size() < R3_PATH_SIZE; }

// True when the file exists as a file (not a folder).
bool _fileExists(const char* path) {
  WORD error = 0;
  WORD attributes = R0_GetFileAttributes(path, &error);
  return error == 0 && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What one request puts into its block and how it waits.
struct RequestShape {
  vxdR3Kind m_kind;             // the block
  const char* m_pszName;        // "FCB_R3_EXPLORE" and so on, for the traces
  std::string m_sPath1;         // first string of the block
  std::string m_sPath2;         // second string
  DWORD m_dwSize;               // size field
  const char* m_pszRecheck;     // local file that makes the request unnecessary once present, or null
  DWORD m_dwTimeout;            // the wait (the acknowledgement wait for a download)
  bool m_bDownload;             // two-stage wait
  bool m_bNoWait;               // download started without waiting
  ULONG_PTR m_nInflight = 0;    // download: its entry among the downloads in flight, 0 = none
};

// How a raised request ended.
struct RaiseOutcome {
  bool m_bAnswered = false;  // the final answer came while it was waited for
  bool m_bAcked = false;     // download: the servicer acknowledged it
  bool m_bWoken = false;     // a servicer was there to wake
};

// Frees the block when the request that owns it ends.
void _blockRelease(vxdR3Block& block, ULONG_PTR sequence) {
  std::lock_guard<std::mutex> lock(block.m_lock);
  if (block.m_bTaken && block.m_nTakenSeq == sequence) {
    block.m_bTaken = false;
    block.m_bDetached = false;
    block.m_cvFree.notify_all();
  }
}

// How often a waiting request looks whether its application gave it up.
const auto kInterruptPoll = std::chrono::milliseconds(100);

// Waits until the FCB's awaited request has its final result (or, with acceptAck, its acknowledgement), the time
// runs out or the application gives the request up (*interrupted set). Caller holds the state lock through lock.
bool _waitState(vxdFCB* fcb, std::unique_lock<std::mutex>& lock, DWORD milliseconds, bool acceptAck,
                bool* interrupted) {
  auto ready = [&] { return fcb->m_bDone || (acceptAck && fcb->m_bAcked); };
  const bool forever = milliseconds == INFINITE;
  const Clock::time_point until = _after(forever ? 0 : milliseconds);
  while (!ready()) {
    if (*interrupted || (*interrupted = IFSMgr_RequestInterrupted() != FALSE)) return false;
    Clock::time_point slice = Clock::now() + kInterruptPoll;
    if (!forever) {
      if (Clock::now() >= until) return false;
      if (slice > until) slice = until;
    }
    fcb->m_cvState.wait_until(lock, slice);
  }
  return true;
}

// The error of a request that did not succeed, from how its wait ended and what the servicer answered.
DWORD _errorOf(bool woken, bool done, LONG result, bool interrupted) {
  if (interrupted && !done) return ERROR_OPERATION_ABORTED;
  if (!woken) return ERROR_UNEXP_NET_ERR;  // no servicer: the drive is not served
  if (!done) return ERROR_SEM_TIMEOUT;     // no answer in the request's time
  switch (result) {
    case R3_RESULT_TIMEOUT:
      return ERROR_SEM_TIMEOUT;
    case R3_RESULT_UNREACHABLE:
      return ERROR_HOST_UNREACHABLE;
    case R3_RESULT_DENIED:
      return ERROR_LOGON_FAILURE;
    default:
      return ERROR_UNEXP_NET_ERR;
  }
}

// Raises one request for fcb and waits for it. The FCB must be held by the caller. outcome may be null.
BOOL _raise(vxdFCB* fcb, const RequestShape& shape, RaiseOutcome* outcome = nullptr) {
  DBG_Trace("*---------------- %s() Request ------------------", shape.m_pszName);
  DBG_DumpFCB(fcb);
  DBG_Trace("*---------------- %s() Request ------------------", shape.m_pszName);
  vxdVolume* volume = fcb->m_pVolume;
  if (!_fits(shape.m_sPath1) || !_fits(shape.m_sPath2)) {
    fcb->m_nR3Error = ERROR_FILENAME_EXCED_RANGE;
    DBG_Trace("%s(bSuccess=0,path too long)", shape.m_pszName);
    return FALSE;
  }
  // One request per FCB at a time; an application that gives up stops waiting for the one before.
  {
    std::unique_lock<std::mutex> turn(fcb->m_r3Mutex);
    while (fcb->m_bR3Busy) {
      if (IFSMgr_RequestInterrupted()) {
        fcb->m_nR3Error = ERROR_OPERATION_ABORTED;
        DBG_Trace("%s(bSuccess=0,given up by the application)", shape.m_pszName);
        return FALSE;
      }
      fcb->m_cvR3.wait_for(turn, kInterruptPoll);
    }
    fcb->m_bR3Busy = true;
  }
  struct TurnEnd {
    vxdFCB* m_pFcb;
    ~TurnEnd() {
      std::lock_guard<std::mutex> turn(m_pFcb->m_r3Mutex);
      m_pFcb->m_bR3Busy = false;
      m_pFcb->m_cvR3.notify_one();
    }
  } turnEnd{fcb};
  if (!VCB_IsVolume(volume)) {
    fcb->m_nR3Error = ERROR_UNEXP_NET_ERR;
    return FALSE;
  }
  vxdR3Block& block = volume->m_blocks[shape.m_kind];
  ULONG_PTR sequence = ++g_sequence;
  HVXDEVENT event = 0;
  {
    // Take the block: one request of a kind per volume until ring 3 answers or the wait ends.
    std::unique_lock<std::mutex> lock(block.m_lock);
    while (block.m_bTaken) {
      if (IFSMgr_RequestInterrupted()) {
        lock.unlock();
        fcb->m_nR3Error = ERROR_OPERATION_ABORTED;
        DBG_Trace("%s(bSuccess=0,given up by the application)", shape.m_pszName);
        return FALSE;
      }
      if (block.m_bDetached) {
        DWORD now = GetTickCount();
        if (static_cast<LONG>(now - block.m_dwDetachedUntil) >= 0) break;
        DWORD left = block.m_dwDetachedUntil - now;
        block.m_cvFree.wait_for(lock,
                                std::min(std::chrono::milliseconds(left), std::chrono::milliseconds(kInterruptPoll)));
      } else {
        block.m_cvFree.wait_for(lock, kInterruptPoll);
      }
    }
    if (block.m_bTaken) {
      // A detached download never picked up: its time is over.
      std::lock_guard<std::mutex> detachedLock(g_detachedLock);
      g_detached.erase(block.m_nTakenSeq);
    }
    block.m_bTaken = true;
    block.m_bDetached = false;
    block.m_nTakenSeq = sequence;
    if (shape.m_pszRecheck && _fileExists(shape.m_pszRecheck)) {
      // Another request fetched it while this one waited for the block.
      block.m_bTaken = false;
      block.m_cvFree.notify_all();
      lock.unlock();
      fcb->m_nR3Error = 0;
      DBG_Trace("%s(bSuccess=1, %s is already there)", shape.m_pszName, shape.m_pszRecheck);
      return TRUE;
    }
    std::memset(block.m_szPath1, 0, R3_PATH_SIZE);
    std::memset(block.m_szPath2, 0, R3_PATH_SIZE);
    std::memcpy(block.m_szPath1, shape.m_sPath1.data(), shape.m_sPath1.size());
    std::memcpy(block.m_szPath2, shape.m_sPath2.data(), shape.m_sPath2.size());
    block.m_dwSize = shape.m_dwSize;
    block.m_pFCB = reinterpret_cast<ULONG_PTR>(fcb);
    block.m_nSequence = sequence;
    event = block.m_hEvent;
  }
  if (shape.m_nInflight) {
    // Known before the servicer is woken, so an answer that outlives the wait still ends the entry.
    std::lock_guard<std::mutex> lock(g_inflightLock);
    auto found = g_inflight.find(shape.m_nInflight);
    if (found != g_inflight.end()) found->second.m_nSequence = sequence;
  }
  FCB_AddRef(fcb);  // the request's reference, dropped by its final answer or by the end of the wait
  {
    std::lock_guard<std::mutex> state(fcb->m_stateLock);
    fcb->m_nAwaitSeq = sequence;
    fcb->m_nAwaitKind = shape.m_kind;
    fcb->m_bAcked = false;
    fcb->m_bDone = false;
  }
  switch (shape.m_kind) {
    case R3_KIND_EXPLORE:
      DBG_Trace("*** Exploring %s to %s (FCB=%lx)", shape.m_sPath1.c_str(), shape.m_sPath2.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
    case R3_KIND_DOWNLOAD:
      DBG_Trace("*** Downloading %s to %s (FCB=%lx)", shape.m_sPath2.c_str(), shape.m_sPath1.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
    case R3_KIND_UPLOAD:
      DBG_Trace("*** Uploading %s to %s (FCB=%lx)", shape.m_sPath1.c_str(), shape.m_sPath2.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
    case R3_KIND_DELETE:
      DBG_Trace(std::strcmp(shape.m_pszName, "FCB_R3_RMDIR") ? "*** Deleting %s (FCB=%lx)" : "*** RmDir %s (pFCB=%lx)",
                shape.m_sPath1.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
    case R3_KIND_RENAME:
      DBG_Trace("*** Renaming %s to %s (pFCBFrom=%lx)", shape.m_sPath1.c_str(), shape.m_sPath2.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
    default:
      DBG_Trace("*** MkDir %s (pFCB=%lx)", shape.m_sPath1.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fcb)));
      break;
  }

  // Wake the servicer. Without a registered event nobody can ever answer, so the request fails at once.
  bool woken = false;
  if (event) {
    _VWIN32_ResetWin32Event(event);
    woken = _VWIN32_SetWin32Event(event) != FALSE;
  }

  bool done = false;
  bool detach = false;
  bool interrupted = false;
  LONG result = 0;
  {
    std::unique_lock<std::mutex> state(fcb->m_stateLock);
    if (woken) {
      if (shape.m_bDownload && shape.m_bNoWait) {
        detach = !fcb->m_bDone && !fcb->m_bAcked;
      } else if (shape.m_bDownload) {
        if (_waitState(fcb, state, shape.m_dwTimeout, true, &interrupted) && !fcb->m_bDone) {
          _waitState(fcb, state, R3_GetTimeouts().m_dwDownloadFinal, false, &interrupted);
        }
      } else {
        _waitState(fcb, state, shape.m_dwTimeout, false, &interrupted);
      }
    }
    done = fcb->m_bDone;
    result = fcb->m_iR3RetCode;
    if (outcome) {
      outcome->m_bAnswered = done;
      outcome->m_bAcked = fcb->m_bAcked || done;
      outcome->m_bWoken = woken;
    }
    // From here on a late answer no longer matches.
    fcb->m_nAwaitSeq = 0;
    fcb->m_nAwaitKind = -1;
  }
  if (!done) FCB_Release(fcb);  // no final answer came: the request's reference ends with the wait

  if (detach) {
    // The download goes on in the background: the block stays with it until the servicer picks it up
    // (it answers 999999 then) or the acknowledgement time has passed.
    std::lock_guard<std::mutex> lock(block.m_lock);
    if (block.m_bTaken && block.m_nTakenSeq == sequence) {
      block.m_bDetached = true;
      block.m_dwDetachedUntil = GetTickCount() + shape.m_dwTimeout;
      std::lock_guard<std::mutex> detachedLock(g_detachedLock);
      g_detached[sequence] = &block;
    }
  } else {
    _blockRelease(block, sequence);
  }

  BOOL success = (done && result == 0) ? TRUE : FALSE;
  if (success) {
    fcb->m_nR3Error = 0;
  } else if (woken && shape.m_bNoWait && !done) {
    fcb->m_nR3Error = ERROR_IO_PENDING;  // the download goes on without this request
  } else {
    fcb->m_nR3Error = _errorOf(woken, done, result, interrupted);
  }
  if (interrupted && !done) DBG_Trace("%s given up by the application", shape.m_pszName);
  const char* resultName = (shape.m_kind == R3_KIND_EXPLORE || shape.m_kind == R3_KIND_DELETE) &&
                                   std::strcmp(shape.m_pszName, "FCB_R3_RMDIR")
                               ? "m_iRetCode"
                               : "m_iR3RetCode";
  if (done) {
    DBG_Trace("%s(bSuccess=%d,%s=%d)", shape.m_pszName, success, resultName, static_cast<int>(result));
  } else {
    DBG_Trace("%s(bSuccess=%d,%s=%d) no answer%s", shape.m_pszName, success, resultName, static_cast<int>(result),
              woken ? "" : " (no servicer)");
  }
  return success;
}

std::string _remoteItem(const vxdFCB* fcb) { return std::string(fcb->m_szRPath) + fcb->m_szRName; }

}  // namespace

void R3_SetTimeouts(const vxdR3Timeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeoutLock);
  g_timeouts = timeouts;
}

vxdR3Timeouts R3_GetTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeoutLock);
  return g_timeouts;
}

// A desktop shell reads shortcuts and scripts for their icons and must not wait for their downloads; the programs on
// this system open them to use them, so by default every open waits for its download like any other.
void R3_SetNoWaitNames(bool on) { g_bNoWaitNames.store(on); }

vxdR3Timeouts R3_DefaultTimeouts() { return vxdR3Timeouts{120000, 2000, 1800000, 600000, 60000}; }

// Fetches the listing at localListingPath; unless refresh, a listing found in place once the block is taken is
// taken as fetched.
static BOOL _exploreListing(vxdFCB* fcb, const char* localListingPath, bool refresh) {
  if (!FCB_IsFCB(fcb) || !localListingPath) return FALSE;
  try {
    // The FCB's folder owns its own listing; a listing of another folder is claimed by the caller.
    const char* name = _lastComponent(localListingPath);
    BOOL made = FALSE;
    DWORD claim = platform::AsciiCompareNoCase(name, fcb->m_szLDirName) == 0
                      ? VCB_ClaimCacheNameEx(fcb->m_pVolume, name, fcb->m_szRPath, &made)
                      : 0;
    if (claim) {
      fcb->m_nR3Error = claim;
      return FALSE;
    }
    RequestShape shape{R3_KIND_EXPLORE,
                       "FCB_R3_EXPLORE",
                       fcb->m_szRPath,
                       localListingPath,
                       0,
                       refresh ? nullptr : localListingPath,
                       R3_GetTimeouts().m_dwExplore,
                       false,
                       false};
    BOOL success = _raise(fcb, shape);
    // A folder that could not be listed may not exist: its listing name is not kept from another item.
    if (!success && made && !_fileExists(localListingPath))
      VCB_ReleaseCacheNameOf(fcb->m_pVolume, name, fcb->m_szRPath);
    return success;
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_EXPLORE(vxdFCB* fcb, const char* localListingPath) { return _exploreListing(fcb, localListingPath, false); }

namespace {

// A listing fetch that timed out, could not reach the service or had its session refused is answered from memory
// this long, so that a folder the service cannot list now does not cost every lookup a request (and, when the
// service stalls, a deadline).
const auto kFailedListingMemory = std::chrono::seconds(5);

struct vxdListingState {
  Clock::time_point m_fetched;      // when the last fetch of the listing succeeded
  bool m_bFetched = false;          // m_fetched is set
  Clock::time_point m_failedUntil;  // a failure is remembered until then
  DWORD m_nFailure = 0;             // its error, 0 = none remembered
};
std::mutex g_listingLock;                           // guards g_listings
std::map<std::string, vxdListingState> g_listings;  // by lower-case listing path
const size_t kMaxListingStates = 100000;            // the map is cleared when it grows past this

// Age of a listing file by its last write, for listings this run of the driver has not fetched itself.
bool _fileAge(const char* path, std::chrono::seconds* age) {
  uint64_t size = 0;
  FILETIME written{};
  DWORD attributes = 0;
  if (!platform::DosStat(path, &size, &written, &attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t w = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  uint64_t n = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  *age = std::chrono::seconds(n > w ? static_cast<int64_t>((n - w) / 10000000u) : 0);
  return true;
}

}  // namespace

bool R3_IsServiceFailure(DWORD error) {
  return error == ERROR_UNEXP_NET_ERR || error == ERROR_SEM_TIMEOUT || error == ERROR_HOST_UNREACHABLE ||
         error == ERROR_LOGON_FAILURE || error == ERROR_OPERATION_ABORTED;
}

void R3_ForgetListing(const char* localListingPath) {
  if (!localListingPath) return;
  std::lock_guard<std::mutex> lock(g_listingLock);
  g_listings.erase(platform::AsciiLower(localListingPath));
}

// FCB_R3_REFRESH and FCB_R3_FETCH: force fetches even a listing within its lifetime, and answers only from
// what the service said now (never from an older listing).
static BOOL _refreshListing(vxdFCB* fcb, const char* localListingPath, bool force) {
  if (!FCB_IsFCB(fcb) || !localListingPath) return FALSE;
  try {
    const std::string key = platform::AsciiLower(localListingPath);
    if (!_inflightWait(localListingPath, true)) {
      fcb->m_nR3Error = ERROR_OPERATION_ABORTED;
      return FALSE;
    }
    const DWORD lifetime = glb_appParams.GetListingLifetime();
    const bool present = _fileExists(localListingPath);
    DWORD remembered = 0;
    {
      std::lock_guard<std::mutex> lock(g_listingLock);
      auto found = g_listings.find(key);
      if (present) {
        std::chrono::seconds age{0};
        bool known = false;
        if (found != g_listings.end() && found->second.m_bFetched) {
          age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - found->second.m_fetched);
          known = true;
        } else {
          known = _fileAge(localListingPath, &age);
        }
        if (!force && (lifetime == 0 || (known && age < std::chrono::seconds(lifetime)))) return TRUE;
      }
      if (found != g_listings.end() && found->second.m_nFailure && Clock::now() < found->second.m_failedUntil)
        remembered = found->second.m_nFailure;
    }
    if (remembered && force) {
      fcb->m_nR3Error = remembered;
      return FALSE;
    }
    if (remembered) {
      // Asked a moment ago and failed: the older listing if there is one, else the same failure.
      if (present) return TRUE;
      fcb->m_nR3Error = remembered;
      DBG_Trace("FCB_R3_REFRESH(%s): failed a moment ago (%lu)", localListingPath,
                static_cast<unsigned long>(remembered));
      return FALSE;
    }
    ULONG_PTR token = _inflightBegin(localListingPath, true);
    BOOL fetched = FALSE;
    try {
      if (present)
        DBG_Trace("Listing %s is older than %lu s: fetching it again", localListingPath,
                  static_cast<unsigned long>(lifetime));
      // A stale listing stays in place while it is fetched again, so the fetch must not take it for fresh.
      fetched = present ? _exploreListing(fcb, localListingPath, true) : FCB_R3_EXPLORE(fcb, localListingPath);
    } catch (...) {
      _inflightEnd(token);
      throw;
    }
    _inflightEnd(token);
    {
      std::lock_guard<std::mutex> lock(g_listingLock);
      if (g_listings.size() > kMaxListingStates) g_listings.clear();
      vxdListingState& state = g_listings[key];
      if (fetched) {
        state.m_fetched = Clock::now();
        state.m_bFetched = true;
        state.m_nFailure = 0;
      } else if (fcb->m_nR3Error == ERROR_SEM_TIMEOUT || fcb->m_nR3Error == ERROR_HOST_UNREACHABLE ||
                 fcb->m_nR3Error == ERROR_LOGON_FAILURE) {
        // Only failures that cost time or cannot change in a moment are remembered; a reply that broke off is
        // asked again by the next lookup.
        state.m_nFailure = fcb->m_nR3Error;
        state.m_failedUntil = Clock::now() + kFailedListingMemory;
      }
    }
    if (fetched || !present || force) return fetched;
    DBG_Trace("FCB_R3_REFRESH(%s): the service did not list it (%lu), the older listing is answered from",
              localListingPath, static_cast<unsigned long>(fcb->m_nR3Error));
    return TRUE;
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_REFRESH(vxdFCB* fcb, const char* localListingPath) {
  return _refreshListing(fcb, localListingPath, false);
}

BOOL FCB_R3_FETCH(vxdFCB* fcb, const char* localListingPath) { return _refreshListing(fcb, localListingPath, true); }

BOOL FCB_R3_DOWNLOAD(vxdFCB* fcb, const char* localFilePath) {
  if (!FCB_IsFCB(fcb) || !localFilePath) return FALSE;
  try {
    const char* name = _lastComponent(localFilePath);
    BOOL made = FALSE;
    DWORD claim = platform::AsciiCompareNoCase(name, fcb->m_szLName) == 0
                      ? VCB_ClaimCacheNameEx(fcb->m_pVolume, name, fcb->m_szOrigName, &made)
                      : 0;
    if (claim) {
      fcb->m_nR3Error = claim;
      return FALSE;
    }
    vxdR3Timeouts timeouts = R3_GetTimeouts();
    RequestShape shape{R3_KIND_DOWNLOAD,
                       "FCB_R3_DOWNLOAD",
                       localFilePath,
                       _remoteItem(fcb),
                       fcb->m_dwExpectedSize,
                       localFilePath,
                       timeouts.m_dwDownloadAck,
                       true,
                       _isNoWaitName(localFilePath)};
    // Downloads of one copy never run side by side: a second one waits for the first and then finds the copy.
    ULONG_PTR inflight = 0;
    if (!_inflightWait(localFilePath, false, &inflight)) {
      fcb->m_nR3Error = ERROR_OPERATION_ABORTED;
      if (made && !_fileExists(localFilePath)) VCB_ReleaseCacheNameOf(fcb->m_pVolume, name, fcb->m_szOrigName);
      return FALSE;
    }
    shape.m_nInflight = inflight;
    RaiseOutcome outcome;
    BOOL success = FALSE;
    try {
      success = _raise(fcb, shape, &outcome);
    } catch (...) {
      _inflightEnd(shape.m_nInflight);
      throw;
    }
    if (outcome.m_bAnswered || !outcome.m_bWoken) {
      _inflightEnd(shape.m_nInflight);
    } else {
      // Still running, or not picked up yet: it may yet land on the copy.
      _inflightKeep(shape.m_nInflight, outcome.m_bAcked ? timeouts.m_dwDownloadFinal : timeouts.m_dwDownloadAck);
    }
    if (!success && made && !_fileExists(localFilePath)) {
      VCB_ReleaseCacheNameOf(fcb->m_pVolume, name, fcb->m_szOrigName);
    }
    return success;
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_UPLOAD(vxdFCB* fcb, const char* localFilePath) {
  if (!FCB_IsFCB(fcb) || !localFilePath) return FALSE;
  try {
    RequestShape shape{R3_KIND_UPLOAD, "FCB_R3_UPLOAD", localFilePath, _remoteItem(fcb), fcb->m_dwExpectedSize,
                     nullptr, R3_GetTimeouts().m_dwUpload, false, false};
    return _raise(fcb, shape);
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

// After an item operation that reached for the service and failed, what the service holds is not known: it may
// have done the work before the reply broke off. The folder's listing file is dropped so that the next lookup
// asks the service instead of answering from a listing that may be wrong either way.
// failed is the FCB whose request failed (its m_nR3Error tells whether the service was asked at all).
static void _forgetListingAfterFailure(const vxdFCB* failed, const vxdFCB* fcb) {
  if (!FCB_IsFCB(failed) || !FCB_IsFCB(fcb) || !R3_IsServiceFailure(failed->m_nR3Error)) return;
  char listing[VXD_PATH_SIZE];
  if (!fcb->m_szLDirName[0] || FCB_GetListingPath(fcb, listing, sizeof listing) != 0) return;
  WORD ignored = 0;
  LISTING_Forget(listing);
  R0_DeleteFile(listing, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &ignored);
  DBG_Trace("%s failed at the service: listing %s dropped", fcb->m_szOrigName, fcb->m_szLDirName);
}

BOOL FCB_R3_DELETE(vxdFCB* fcb, DWORD attributes, WORD* error) {
  WORD dummy = 0;
  WORD& result = error ? *error : dummy;
  result = 0;
  if (!FCB_IsFCB(fcb)) {
    result = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  try {
    // The local copy and the listing entry go first, whatever the service answers.
    char copy[VXD_PATH_SIZE];
    if (fcb->m_szLName[0] && FCB_GetCopyPath(fcb, copy, sizeof copy) == 0) {
      WORD ignored = 0;
      R0_DeleteFile(copy, static_cast<WORD>(attributes), &ignored);
    }
    FCB_DetachOpenCopies(fcb);
    WORD findError = 0;
    if (FCB_CacheFindFirst(fcb, 0, &findError, FALSE)) {
      FCB_CacheScan(fcb, &findError, FCB_SCAN_DELETE, 0);
      FCB_CacheFindClose(fcb, &findError);
    }
    PENDING_Remove(fcb);
    if (fcb->m_szLName[0]) VCB_ReleaseCacheName(fcb->m_pVolume, fcb->m_szLName);
    RequestShape shape{R3_KIND_DELETE, "FCB_R3_DELETE", _remoteItem(fcb), "", 0, nullptr, R3_GetTimeouts().m_dwOther,
                     false, false};
    BOOL success = _raise(fcb, shape);
    if (!success) {
      result = R3_IsServiceFailure(fcb->m_nR3Error) ? static_cast<WORD>(fcb->m_nR3Error)
                                                    : static_cast<WORD>(ERROR_UNEXP_NET_ERR);
      _forgetListingAfterFailure(fcb, fcb);
    }
    return success;
  } catch (...) {
    result = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_RENAME(vxdFCB* fromFcb, vxdFCB* toFcb) {
  if (!FCB_IsFCB(fromFcb) || !FCB_IsFCB(toFcb)) return FALSE;
  try {
    DBG_Trace("*---------------- FCB_R3_RENAME() Request ------------------");
    DBG_DumpFCB(fromFcb);
    DBG_Trace("*---------------- ");
    DBG_DumpFCB(toFcb);
    RequestShape shape{R3_KIND_RENAME, "FCB_R3_RENAME", _remoteItem(fromFcb), _remoteItem(toFcb), 0, nullptr,
                     R3_GetTimeouts().m_dwOther, false, false};
    if (_raise(fromFcb, shape)) return TRUE;
    _forgetListingAfterFailure(fromFcb, fromFcb);
    _forgetListingAfterFailure(fromFcb, toFcb);
    return FALSE;
  } catch (...) {
    fromFcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_MKDIR(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return FALSE;
  try {
    RequestShape shape{R3_KIND_MKDIR, "FCB_R3_MKDIR", _remoteItem(fcb), "", 0, nullptr, R3_GetTimeouts().m_dwOther,
                     false, false};
    if (_raise(fcb, shape)) return TRUE;
    _forgetListingAfterFailure(fcb, fcb);
    return FALSE;
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_R3_RMDIR(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return FALSE;
  try {
    RequestShape shape{R3_KIND_DELETE, "FCB_R3_RMDIR", _remoteItem(fcb), "", 0, nullptr, R3_GetTimeouts().m_dwOther,
                     false, false};
    if (_raise(fcb, shape)) return TRUE;
    _forgetListingAfterFailure(fcb, fcb);
    return FALSE;
  } catch (...) {
    fcb->m_nR3Error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

DWORD R3_Register(vxdVolume* volume, vxdR3Kind kind, HVXDEVENT event, ULONG_PTR context, ULONG_PTR out[5]) {
  if (!VCB_IsVolume(volume) || kind < 0 || kind >= R3_KIND_COUNT || !out) return 0;
  vxdR3Block& block = volume->m_blocks[kind];
  std::lock_guard<std::mutex> lock(block.m_lock);
  block.m_hEvent = event;
  if (kind != R3_KIND_DOWNLOAD) block.m_dwContext = context;
  block.m_hThread = Get_Cur_Thread_Handle();
  DWORD count = 0;
  out[count++] = reinterpret_cast<ULONG_PTR>(&block.m_pFCB);
  out[count++] = reinterpret_cast<ULONG_PTR>(block.m_szPath1);
  if (kind == R3_KIND_EXPLORE || kind == R3_KIND_DOWNLOAD || kind == R3_KIND_UPLOAD || kind == R3_KIND_RENAME) {
    out[count++] = reinterpret_cast<ULONG_PTR>(block.m_szPath2);
  }
  if (kind == R3_KIND_DOWNLOAD || kind == R3_KIND_UPLOAD) {
    out[count++] = reinterpret_cast<ULONG_PTR>(const_cast<DWORD*>(&block.m_dwSize));
  }
  out[count++] = reinterpret_cast<ULONG_PTR>(const_cast<ULONG_PTR*>(&block.m_nSequence));
  return count;
}

void R3_RunWithoutDownloadOf(const char* localCopyPath, const std::function<void()>& create) {
  if (!localCopyPath) return;
  std::string path = platform::AsciiLower(localCopyPath);
  std::unique_lock<std::mutex> lock(g_inflightLock);
  while (true) {
    bool running = false;
    Clock::time_point until = Clock::now();
    for (auto it = g_inflight.begin(); it != g_inflight.end();) {
      if (it->second.m_sPath != path || it->second.m_bListing) {
        ++it;
      } else if (it->second.m_until <= Clock::now()) {
        it = g_inflight.erase(it);  // its time is over: the servicer is gone or gave up
      } else {
        running = true;
        if (it->second.m_until > until) until = it->second.m_until;
        ++it;
      }
    }
    if (!running) break;
    DBG_Trace("Waiting for the download of %s before replacing it", localCopyPath);
    g_cvInflight.wait_until(lock, until);
  }
  // Still under the lock: a download raised from now on finds the new copy and fetches nothing.
  create();
}

void R3_Complete(vxdR3Kind kind, ULONG_PTR fcbIdentity, LONG result, ULONG_PTR sequence) {
  if (kind == R3_KIND_DOWNLOAD && sequence) _inflightAnswered(sequence, result != R3_RESULT_WORKING);
  // Any answer carrying its sequence frees a block whose owner returned without waiting, even when the FCB is gone.
  if (sequence) {
    vxdR3Block* detached = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_detachedLock);
      auto found = g_detached.find(sequence);
      if (found != g_detached.end()) {
        detached = found->second;
        g_detached.erase(found);
      }
    }
    if (detached) _blockRelease(*detached, sequence);
  }
  vxdFCB* fcb = FCB_AddRef(reinterpret_cast<const void*>(fcbIdentity));
  if (!fcb) {
    DBG_Trace("R3 completion for %lx ignored: not a live FCB", static_cast<unsigned long>(fcbIdentity));
    return;
  }
  bool finished = false;
  bool acked = false;
  {
    std::lock_guard<std::mutex> state(fcb->m_stateLock);
    if (sequence == 0 || fcb->m_nAwaitSeq != sequence || fcb->m_nAwaitKind != kind) {
      DBG_Trace("R3 completion (FCB=%lx, seq=%lu, result=%d) ignored: not awaited",
                static_cast<unsigned long>(fcbIdentity), static_cast<unsigned long>(sequence),
                static_cast<int>(result));
    } else if (result == R3_RESULT_WORKING) {
      if (!fcb->m_bAcked) {
        fcb->m_bAcked = true;
        fcb->m_cvState.notify_all();
        acked = true;
      }
    } else if (!fcb->m_bDone) {
      fcb->m_bDone = true;
      fcb->m_iR3RetCode = result;
      fcb->m_cvState.notify_all();
      finished = true;
    }
  }
  // The servicer copied the request when it picked it up: the block serves the next request of its kind while
  // this one is worked on.
  if (acked && VCB_IsVolume(fcb->m_pVolume) && kind >= 0 && kind < R3_KIND_COUNT)
    _blockRelease(fcb->m_pVolume->m_blocks[kind], sequence);
  if (finished) FCB_Release(fcb);  // the request's reference
  FCB_Release(fcb);                // this call's own
}
