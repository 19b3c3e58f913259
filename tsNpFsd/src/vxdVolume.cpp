// Volumes, connections and file control blocks: connect, disconnect and query of a share, the live-FCB table,
// the names of an FCB and every cache path, cache-name ownership and the record of unsynced copies.
// Threading: the volume list has its own lock, the FCB table (live set, references, FCB lists) another; volumes
// and connections are never freed while the driver is loaded, so an address the platform still holds stays safe.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "tsNpFsd.h"
#include "tsNpFsd/tsPendingRecord.h"

// Keeps the driver's volumes, connections and file control blocks, and works out the drive path
// and cache path of each request. A connect links a vxdVolume and its vxdCCB into the lists; later
// requests bring the volume back in ir_rh, and VCB_IsVolume checks it first. FCB_Create derives an
// item's names once, and the claim and PENDING_ functions then use those names as keys. Claims sit
// in the volume under m_claimLock, while unsynced copies are recorded in a file per site folder
// under g_pendingLock. This table is positional, so its entries must keep their order.
const volfunc g_vxdVolumeFunctions = {
    IFS_VERSION,
    IFS_REVISION,
    NUM_VOLFUNC,
    {FS_DeleteFile, FS_Dir, FS_FileAttributes, FS_FlushVolume, PLFSD_ErrorFunction, FS_OpenFile, FS_RenameFile,
     FS_SearchFile, FS_QueryResourceInfo, FS_DisconnectResource, PLFSD_UNCPipeRequest, FS_Ioctl16Drive,
     FS_GetDiskParms, PLFSD_FindFirst, PLFSD_ErrorFunction}};

namespace {

// ---- volume list -------------------------------------------------------------------------------------------

std::mutex g_volumeLock;                              // guards the list, g_allVolumes and g_allConnections
// Being linked here is separate from being known in g_allVolumes: a disconnect or a new start
// unlinks a volume, so VCB_FindBySiteId and the share lookup of a connect no longer meet it, while
// its address stays in the set.
vxdVolume* g_volumeHead = nullptr;                    // volumes that serve requests (connected and default)
vxdVolume* g_volumeTail = nullptr;
// A pointer that is created on first use by _ensureTables and not deleted afterwards, so it may
// still be null when a check runs. Readers test it before they search it.
std::unordered_set<const vxdVolume*>* g_allVolumes;   // every volume made since load (never shrinks)
std::vector<vxdCCB*>* g_allConnections;               // every connection made since load
std::atomic<vxdVolume*> g_defaultVolume{nullptr};

// ---- FCB table ---------------------------------------------------------------------------------------------

std::mutex g_fcbLock;                                 // guards g_liveFcbs, references and every FCB list
// Holds the addresses of the FCBs that may be dereferenced. A lookup compares the address alone,
// so a stale pointer can be refused without touching the memory behind it. Null until the first
// FCB_Create.
std::unordered_set<const void*>* g_liveFcbs;
std::atomic<DWORD> g_fcbCounter{0};

// ---- record of unsynced copies -----------------------------------------------------------------------------

std::mutex g_pendingLock;  // serialises every read-modify-write of a '~pending' record
const char kPendingTemp[] = "~pending.new";

// Gets zeroed memory from the driver heap and runs the constructor in it, because members such as
// the mutex and the claim map need real construction. A constructor that throws gives the block
// back, so callers have just a null result to handle.
template <class T>
T* _heapNew() {
  void* block = _HeapAllocate(sizeof(T), HEAPZEROINIT);
  if (!block) return nullptr;
  try {
    return new (block) T();
  } catch (...) {
    _HeapFree(block, 0);
    return nullptr;
  }
}

// Counterpart of _heapNew: runs the destructor by hand, then frees the block to the heap it came
// from. Plain delete must not be used on these objects, since their memory did not come from
// operator new.
template <class T>
void _heapDelete(T* object) {
  if (!object) return;
  object->~T();
  _HeapFree(object, 0);
}

// Caller holds g_volumeLock, because the test and the assignment are not atomic together. May
// throw when memory runs out.
void _ensureTables() {
  if (!g_allVolumes) g_allVolumes = new std::unordered_set<const vxdVolume*>();
  if (!g_allConnections) g_allConnections = new std::vector<vxdCCB*>();
}

// Appends to the global list; caller holds g_volumeLock.
void _volumeLink(vxdVolume* volume) {
  volume->m_pNext = nullptr;
  volume->m_pPrev = g_volumeTail;
  if (g_volumeTail) {
    g_volumeTail->m_pNext = volume;
  } else {
    g_volumeHead = volume;
  }
  g_volumeTail = volume;
}

// Removes from the global list when linked; caller holds g_volumeLock.
void _volumeUnlink(vxdVolume* volume) {
  // The list is walked to prove membership first, as a volume may have been unlinked before:
  // VCB_CreateDefault empties the list, and a disconnect of an older volume can follow. Without
  // this test such a volume's null links would be taken for those of a list member.
  bool linked = false;
  for (vxdVolume* v = g_volumeHead; v; v = v->m_pNext) {
    if (v == volume) {
      linked = true;
      break;
    }
  }
  if (!linked) return;
  if (volume->m_pPrev) volume->m_pPrev->m_pNext = volume->m_pNext;
  if (volume->m_pNext) volume->m_pNext->m_pPrev = volume->m_pPrev;
  if (g_volumeHead == volume) g_volumeHead = volume->m_pNext;
  if (g_volumeTail == volume) g_volumeTail = volume->m_pPrev;
  volume->m_pNext = volume->m_pPrev = nullptr;
}

// Copies text into a fixed buffer; false when it does not fit (the buffer is then emptied).
bool _copy(char* out, size_t size, const std::string& text) {
  if (!out || size == 0) return false;
  // The comparison leaves room for the NUL: a buffer of 8 takes at most 7 characters. Text is
  // refused whole instead of cut, as a shortened path could name another file.
  if (text.size() >= size) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return true;
}

std::string _replaceAll(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// An ASCII comparison without regard to case. An empty prefix matches every text, and the prefix
// is taken as plain characters: "\docs" also matches "\docs2", which is why callers that mean a
// folder pass it with a trailing separator.
bool _startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (platform::AsciiLower(text[i]) != platform::AsciiLower(prefix[i])) return false;
  }
  return true;
}

// A UTF-16 text (NUL-terminated) in ANSI, at most maxBytes; 0 or the refusal (206, 1113).
DWORD _uniToAnsi(const WCHAR* text, UINT maxBytes, std::string& out) {
  // The converter takes its input length in bytes, so the UTF-16 units are counted here and
  // doubled. The text must not be null; callers check that. The buffer has one byte beyond
  // maxBytes for a NUL.
  size_t length = 0;
  while (text[length]) ++length;
  std::string buffer(static_cast<size_t>(maxBytes) + 1, '\0');
  QWORD result = UniToBCS(reinterpret_cast<BYTE*>(&buffer[0]), text, static_cast<UINT>(length * 2), maxBytes,
                          BCS_WANSI);
  // The upper half of the result carries the refusal and the lower half the number of bytes
  // produced. On a refusal the output string is left as it was.
  if (result.ddUpper != 0) return result.ddUpper;
  buffer.resize(result.ddLower);
  out = buffer;
  return 0;
}

// A parsed path as '\'-separated ANSI with a leading '\' ("" for the root), at most maxBytes.
DWORD _pathToAnsi(const ParsedPath* path, UINT maxBytes, std::string& out) {
  std::string buffer(static_cast<size_t>(maxBytes) + 1, '\0');
  QWORD result = UniToBCSPath(reinterpret_cast<BYTE*>(&buffer[0]), path->pp_elements, maxBytes, BCS_WANSI);
  if (result.ddUpper != 0) return result.ddUpper;
  buffer.resize(result.ddLower);
  out = buffer;
  return 0;
}

// The rest of a '\\server\share\rest' path after its leading '\\server\share' ("" when nothing follows).
std::string _stripUncPrefix(const std::string& path) {
  // The search starts at 2 to pass the leading pair of backslashes. For "\\srv\share\a\b" the
  // server ends at 5 and the share at 11, so "\a\b" is returned, its leading backslash included.
  size_t serverEnd = path.find('\\', 2);
  if (serverEnd == std::string::npos) return std::string();
  size_t shareEnd = path.find('\\', serverEnd + 1);
  if (shareEnd == std::string::npos) return std::string();
  return path.substr(shareEnd);
}

// Tests for two leading backslashes and no more; whether a server and a share really follow is
// left to _stripUncPrefix, which returns "" when they don't.
bool _isUnc(const std::string& path) { return path.size() >= 2 && path[0] == '\\' && path[1] == '\\'; }

// Sets ir_error and returns it.
// Brackets an entry point with its "- Enter" and "- Exit" trace lines.
class _EntryTrace {
 public:
  // Declared as the first local of an entry point, so its destructor writes the exit line on each
  // way out, early refusals and exceptions included.
  explicit _EntryTrace(const char* name) { DBG_Enter(m_szName, name); }
  ~_EntryTrace() { DBG_Exit(m_szName); }
  _EntryTrace(const _EntryTrace&) = delete;
  _EntryTrace& operator=(const _EntryTrace&) = delete;

 private:
  char m_szName[255];  // as DBG_Enter copied it
};

// Stores the error in the request and returns it, so an entry point can refuse in one statement.
// The request must not be null, which is why callers test it before anything else.
DWORD _fail(ioreq* pir, DWORD error) {
  pir->ir_error = static_cast<int>(error);
  return error;
}

// Steps 3 to 6 of the local path of a request, appended to base. 0 or the error (not stored in ir_error).
DWORD _appendRequestPath(ioreq* pir, std::string& out, bool useUnparsed) {
  // Brings the path forms a request may carry to one shape, "\a\b", and appends it to out.
  // "X:\a\b" gives "\a\b", "\\srv\share\a" gives "\a", "X:name" and "name" both give "\name", and
  // an empty path gives "\". Out may already hold text when an error is returned, so callers must
  // then discard it.
  std::string path;
  if (useUnparsed) {
    if (!pir->ir_upath) return ERROR_INVALID_HANDLE;
    DWORD error = _uniToAnsi(pir->ir_upath, VXD_ANSI_PATH, path);
    if (error) return error;
  } else {
    if (!pir->ir_ppath) return ERROR_INVALID_HANDLE;
    DWORD error = _pathToAnsi(pir->ir_ppath, VXD_ANSI_PATH, path);
    if (error) return error;
  }
  if (_isUnc(path)) {
    // Only a leading '\\server\share' names the connection; anything later is part of the path.
    if (!out.empty() && out.back() == '\\') out.pop_back();
    out += _stripUncPrefix(path);
  } else if (path.find('\\') != std::string::npos) {
    // A path that starts with one backslash is taken again from the parsed form of the request, so
    // ir_ppath is needed here even when the unparsed path was asked for.
    if (path[0] == '\\') {
      if (!pir->ir_ppath) return ERROR_INVALID_HANDLE;
      std::string parsed;
      DWORD error = _pathToAnsi(pir->ir_ppath, VXD_ANSI_PATH, parsed);
      if (error) return error;
      if (!parsed.empty() && parsed[0] == '\\') {
        out += parsed;
      } else {
        size_t slash = parsed.find('\\');
        if (slash != std::string::npos) out += parsed.substr(slash);
      }
    } else if (path.size() > 1 && path[1] == ':') {
      out += path.substr(path.find('\\'));
    } else {
      out += '\\';
      out += path;
    }
  } else {
    out += '\\';
    out += (path.size() > 1 && path[1] == ':') ? path.substr(2) : path;
  }
  // With this flag the last component is replaced by ir_uFName, which keeps the caller's spelling:
  // "\docs\a.txt" with the name "A.txt" becomes "\docs\A.txt". Everything up to the last backslash
  // is kept.
  if (pir->ir_attr & FILE_FLAG_KEEP_CASE) {
    if (!pir->ir_uFName) return ERROR_INVALID_HANDLE;
    std::string name;
    DWORD error = _uniToAnsi(pir->ir_uFName, VXD_ANSI_PATH, name);
    if (error) return error;
    size_t slash = out.rfind('\\');
    out = (slash == std::string::npos) ? name : out.substr(0, slash + 1) + name;
  }
  return 0;
}

// Reads a '~pending' record: its entries, in order. Missing record: no entries, true. A record left as the
// temporary file by an interrupted rewrite is read from there.
bool _pendingRead(const std::string& folder, std::vector<PendingEntry>& entries) {
  entries.clear();
  std::string path = folder + PENDING_RECORD_NAME;
  WORD error = 0;
  BYTE action = 0;
  HANDLE file = R0_OpenCreateFile(TRUE, path.c_str(), OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0,
                                  ACTION_OPENEXISTING, 0, &error, &action);
  if (!file && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
    std::string temp = folder + kPendingTemp;
    file = R0_OpenCreateFile(TRUE, temp.c_str(), OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0, ACTION_OPENEXISTING,
                             0, &error, &action);
    // Neither file existing is the normal state of a site without unsynced copies and counts as
    // success with no entries. Another open error returns false, so that a change does not replace
    // a record it could not read.
    if (!file) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  } else if (!file) {
    return false;
  }
  std::string content;
  char chunk[4096];
  ULONGLONG offset = 0;
  while (true) {
    // The record is read in 4096-byte pieces at a growing offset until a read returns 0 bytes. A
    // read error leaves the loop with error set, and the partial content is dropped after the file
    // is closed instead of being parsed.
    DWORD read = R0_ReadFile(TRUE, file, chunk, sizeof chunk, offset, &error);
    if (error) break;
    if (read == 0) break;
    content.append(chunk, read);
    offset += read;
  }
  WORD closeError = 0;
  // The close reports into its own variable, so that it can't overwrite the read error tested
  // next.
  R0_CloseFile(file, &closeError);
  if (error) return false;
  entries = PENDREC_ParseRecord(content);
  return true;
}

// Writes the record whole: the temporary file first, then it replaces the record.
DWORD _pendingWrite(const std::string& folder, const std::vector<PendingEntry>& entries) {
  std::string content = PENDREC_FormatRecord(entries);
  std::string temp = folder + kPendingTemp;
  std::string path = folder + PENDING_RECORD_NAME;
  WORD error = 0;
  BYTE action = 0;
  HANDLE file = R0_OpenCreateFile(TRUE, temp.c_str(), OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE,
                                  FILE_ATTRIBUTE_ARCHIVE, ACTION_CREATEALWAYS, 0, &error, &action);
  if (!file) return error ? error : ERROR_GEN_FAILURE;
  // Empty content skips the write and still counts as complete, because 0 equals its size. The
  // record is then replaced by an empty file, not deleted.
  DWORD written = content.empty() ? 0 : R0_WriteFile(TRUE, file, content.data(), content.size(), 0, &error);
  WORD closeError = 0;
  R0_CloseFile(file, &closeError);
  // A short write without an error code is treated as a full disk. The temporary file must go,
  // because _pendingRead falls back to it when the record itself is missing and would take the
  // torn content for the whole list.
  if (error || written != content.size()) {
    WORD ignored = 0;
    R0_DeleteFile(temp.c_str(), 0, &ignored);
    return error ? error : ERROR_HANDLE_DISK_FULL;
  }
  // One atomic replacement: a reader (cache maintenance too) always finds the old record or the new one.
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD moveError = GetLastError();
    WORD ignored = 0;
    R0_DeleteFile(temp.c_str(), 0, &ignored);
    return moveError ? moveError : ERROR_GEN_FAILURE;
  }
  return 0;
}

// Returns the first match, or -1. Paths are compared without regard to case, so "\Docs\a.txt" and
// "\docs\A.TXT" share one entry.
int _pendingIndex(const std::vector<PendingEntry>& entries, const char* drivePath) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (platform::AsciiCompareNoCase(entries[i].m_sPath.c_str(), drivePath) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Removes every entry of drivePath except the one at keep (-1: all); true when any went.
bool _pendingErase(std::vector<PendingEntry>& entries, const char* drivePath, int keep) {
  bool erased = false;
  // Runs from the end, so an erase shifts only entries already visited. The index keep therefore
  // still means the same entry when the loop reaches it, and erasing earlier entries afterwards
  // can't confuse the test.
  for (size_t i = entries.size(); i-- > 0;) {
    if (static_cast<int>(i) != keep && !platform::AsciiCompareNoCase(entries[i].m_sPath.c_str(), drivePath)) {
      entries.erase(entries.begin() + static_cast<long>(i));
      erased = true;
    }
  }
  return erased;
}

// The folder of an FCB's site ('<site cache folder>\'), or "" when the FCB is not live.
std::string _pendingFolder(vxdFCB* fcb) {
  // The liveness check comes first because reading m_szLPath of a released FCB would touch freed
  // memory. Callers turn the empty result into their own refusal.
  if (!FCB_IsFCB(fcb) || !fcb->m_szLPath[0]) return std::string();
  return fcb->m_szLPath;
}

}  // namespace

// ---- volume checks and lookups -------------------------------------------------------------------------------

BOOL VCB_IsVolume(const vxdVolume* volume) {
  if (!volume) return FALSE;
  std::lock_guard<std::mutex> lock(g_volumeLock);
  // The address is looked up before the signature is read, so a stray pointer from a request is
  // never dereferenced. The signature then tells a working volume from one that was disconnected
  // or dropped, whose memory remains.
  if (!g_allVolumes || !g_allVolumes->count(volume)) return FALSE;
  return volume->m_nSignature.load() == TSNPFSD_VCB_SIGN;
}

// Same order as VCB_IsVolume: the address must be found in the list before its signature is read.
// A disconnect clears the signature, so a known connection can still fail here. Must not be called
// with g_volumeLock held, as the mutex is not recursive.
BOOL CCB_IsConnection(const vxdCCB* ccb) {
  if (!ccb) return FALSE;
  std::lock_guard<std::mutex> lock(g_volumeLock);
  if (!g_allConnections) return FALSE;
  for (const vxdCCB* known : *g_allConnections) {
    if (known == ccb) return ccb->m_nSignature.load() == PLSRV_CCB_SIGN;
  }
  return FALSE;
}

// Searches linked volumes and returns the first match. The id 0 is shared by the default volume
// and by every share without a number in brackets, so a lookup of 0 does not single out one
// volume.
vxdVolume* VCB_FindBySiteId(DWORD siteId) {
  std::lock_guard<std::mutex> lock(g_volumeLock);
  for (vxdVolume* v = g_volumeHead; v; v = v->m_pNext) {
    if (v->m_nSiteId == siteId) return v;
  }
  return nullptr;
}

vxdVolume* VCB_GetDefault() { return g_defaultVolume.load(); }

vxdVolume* VCB_CreateDefault() {
  vxdVolume* volume = _heapNew<vxdVolume>();
  if (!volume) return nullptr;
  // The trace buffer is allocated before the volume is published, so no thread can find a default
  // volume without one. If it fails, the volume is still private and can really be deleted.
  volume->m_trace.m_pRecords = static_cast<BYTE*>(_HeapAllocate(TRACE_RING_BYTES, HEAPZEROINIT));
  if (!volume->m_trace.m_pRecords) {
    _heapDelete(volume);
    return nullptr;
  }
  volume->m_nKind = 0;
  volume->m_nSiteId = 0;
  volume->m_nSignature.store(TSNPFSD_VCB_SIGN);
  std::lock_guard<std::mutex> lock(g_volumeLock);
  _ensureTables();
  // Start makes the list empty: volumes of an earlier start stay allocated but are no longer found.
  while (g_volumeHead) _volumeUnlink(g_volumeHead);
  g_allVolumes->insert(volume);
  _volumeLink(volume);
  g_defaultVolume.store(volume);
  return volume;
}

void VCB_DropDefault() {
  std::lock_guard<std::mutex> lock(g_volumeLock);
  // The exchange makes a second call find null and return. The volume is unlinked and loses its
  // signature but is not freed, because the platform may still hold its address.
  vxdVolume* volume = g_defaultVolume.exchange(nullptr);
  if (!volume) return;
  _volumeUnlink(volume);
  volume->m_nSignature.store(0);
}

// Joins the cache root and the share name in lower case without a trailing backslash: root
// "c:\sbcache\" and share "Site(5)" give "c:\sbcache\site(5)". Volumes without a live connection
// are refused, the default volume among them, since it has no m_hNetVolHandle.
BOOL VCB_GetLocalPath(vxdVolume* volume, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!VCB_IsVolume(volume) || !CCB_IsConnection(volume->m_hNetVolHandle)) return FALSE;
  try {
    std::string root = glb_appParams.GetDefCacheDir();
    if (!root.empty() && root.back() == '\\') root.pop_back();
    std::string folder = root + '\\' + volume->m_hNetVolHandle->m_szShare;
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return _copy(out, size, platform::AsciiLower(folder)) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

// ---- FCBs ------------------------------------------------------------------------------------------------------

DWORD FCB_SetNames(vxdFCB* fcb, const char* drivePath) {
  if (!fcb) return ERROR_INVALID_HANDLE;
  try {
    std::string path = (drivePath && *drivePath) ? drivePath : "\\";
    std::string rpath = path;
    std::string rname;
    size_t slash = rpath.rfind('\\');
    if (slash != std::string::npos) {
      rname = rpath.substr(slash + 1);
      rpath.resize(slash + 1);
    }
    rpath = _replaceAll(rpath, '\\', '/');
    char folder[VXD_PATH_SIZE];
    std::string lpath;
    if (VCB_GetLocalPath(fcb->m_pVolume, folder, sizeof folder)) {
      lpath = folder;
      if (lpath.empty() || lpath.back() != '\\') lpath += '\\';
    }
    std::string lname =
        rname.empty() ? std::string() : PENDREC_CacheName(_replaceAll("root" + rpath + rname, '/', '.'));
    std::string ldir = PENDREC_FolderListingName(rpath);
    DWORD error = 0;
    // Each name has to fit its own field, and folder plus name has to fit a full path, so that the
    // joins in FCB_GetCopyPath and FCB_GetListingPath fit buffers of VXD_PATH_SIZE.
    if (path.size() >= FCB_NAME_SIZE || rpath.size() >= FCB_NAME_SIZE || rname.size() >= FCB_NAME_SIZE ||
        lpath.size() >= FCB_NAME_SIZE || lname.size() >= FCB_NAME_SIZE || ldir.size() >= FCB_NAME_SIZE ||
        lpath.size() + lname.size() >= VXD_PATH_SIZE || lpath.size() + ldir.size() >= VXD_PATH_SIZE) {
      error = ERROR_FILENAME_EXCED_RANGE;
    } else if (lpath.empty()) {
      error = ERROR_UNRECOGNIZED_VOLUME;
    }
    if (error) {
      // A refusal empties all six names together, so no mixture of old and new names is left
      // behind for a later path or claim.
      fcb->m_szOrigName[0] = fcb->m_szRPath[0] = fcb->m_szRName[0] = 0;
      fcb->m_szLPath[0] = fcb->m_szLName[0] = fcb->m_szLDirName[0] = 0;
      return error;
    }
    _copy(fcb->m_szOrigName, FCB_NAME_SIZE, path);
    _copy(fcb->m_szRPath, FCB_NAME_SIZE, rpath);
    _copy(fcb->m_szRName, FCB_NAME_SIZE, rname);
    _copy(fcb->m_szLPath, FCB_NAME_SIZE, lpath);
    _copy(fcb->m_szLName, FCB_NAME_SIZE, lname);
    _copy(fcb->m_szLDirName, FCB_NAME_SIZE, ldir);
    DBG_DumpFCB(fcb);
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Returns an FCB with one reference, which the caller gives back through FCB_Release, or null with
// the reason in error if that was passed. It is refused for a volume without a live connection,
// because FCB_SetNames then finds no local folder.
vxdFCB* FCB_Create(vxdVolume* volume, const char* drivePath, DWORD* error) {
  DWORD dummy = 0;
  DWORD& result = error ? *error : dummy;
  result = 0;
  if (!VCB_IsVolume(volume)) {
    result = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  vxdFCB* fcb = _heapNew<vxdFCB>();
  if (!fcb) {
    result = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  fcb->m_pVolume = volume;
  DWORD names = FCB_SetNames(fcb, drivePath ? drivePath : "");
  if (names) {
    _heapDelete(fcb);
    result = names;
    return nullptr;
  }
  fcb->m_nId = ++g_fcbCounter;
  fcb->m_nRefCount = 1;
  fcb->m_nSignature.store(SB_FCB_SIGN);
  try {
    // Publishing comes last: names, id, reference count and signature are set before the address
    // enters the live set, so a thread that finds it there sees a complete FCB. The insert is the
    // step that may throw, and it precedes the linking, so the cleanup never frees a linked FCB.
    std::lock_guard<std::mutex> lock(g_fcbLock);
    if (!g_liveFcbs) g_liveFcbs = new std::unordered_set<const void*>();
    g_liveFcbs->insert(fcb);
    fcb->m_pNext = nullptr;
    fcb->m_pPrev = volume->m_pFcbTail;
    if (volume->m_pFcbTail) {
      volume->m_pFcbTail->m_pNext = fcb;
    } else {
      volume->m_pFcbHead = fcb;
    }
    volume->m_pFcbTail = fcb;
  } catch (...) {
    _heapDelete(fcb);
    result = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return fcb;
}

// Drops one reference and destroys the FCB with the last one. A null or an address that is not
// live is ignored, so a release after the final one does nothing unless a new FCB has received the
// same address.
void FCB_Release(vxdFCB* fcb) {
  if (!fcb) return;
  {
    std::lock_guard<std::mutex> lock(g_fcbLock);
    if (!g_liveFcbs || !g_liveFcbs->count(fcb)) return;
    if (fcb->m_nRefCount > 0) --fcb->m_nRefCount;
    if (fcb->m_nRefCount > 0) return;
    // Leaving the live set under the lock is what ends the FCB: from here FCB_AddRef can't revive
    // it and FCB_CountOpenCopies no longer meets it. The closing and freeing below can therefore
    // run without the lock and don't hold up other threads during file work.
    g_liveFcbs->erase(fcb);
    fcb->m_nSignature.store(0);
    vxdVolume* volume = fcb->m_pVolume;
    if (fcb->m_pPrev) fcb->m_pPrev->m_pNext = fcb->m_pNext;
    if (fcb->m_pNext) fcb->m_pNext->m_pPrev = fcb->m_pPrev;
    if (volume->m_pFcbHead == fcb) volume->m_pFcbHead = fcb->m_pNext;
    if (volume->m_pFcbTail == fcb) volume->m_pFcbTail = fcb->m_pPrev;
    fcb->m_pNext = fcb->m_pPrev = nullptr;
  }
  // The last holder is gone: close whatever a reader or an open copy left behind.
  WORD error = 0;
  if (fcb->m_ffi.m_hCacheDirFile) R0_CloseFile(fcb->m_ffi.m_hCacheDirFile, &error);
  if (fcb->m_fhi.m_hCacheFile) R0_CloseFile(fcb->m_fhi.m_hCacheFile, &error);
  _HeapFree(fcb->m_ffi.m_pReadBuffer, 0);
  _heapDelete(fcb);
}

// The answer holds for the moment of the call, since the lock is gone on return. Use the FCB
// afterwards only while a reference is held; to gain one from a bare address, use FCB_AddRef,
// which checks and counts in one locked step.
BOOL FCB_IsFCB(const vxdFCB* fcb) {
  if (!fcb) return FALSE;
  std::lock_guard<std::mutex> lock(g_fcbLock);
  if (!g_liveFcbs || !g_liveFcbs->count(fcb)) return FALSE;
  return fcb->m_nSignature.load() == SB_FCB_SIGN;
}

vxdFCB* FCB_AddRef(const void* address) {
  if (!address) return nullptr;
  std::lock_guard<std::mutex> lock(g_fcbLock);
  if (!g_liveFcbs || !g_liveFcbs->count(address)) return nullptr;
  vxdFCB* fcb = const_cast<vxdFCB*>(static_cast<const vxdFCB*>(address));
  if (fcb->m_nSignature.load() != SB_FCB_SIGN) return nullptr;
  ++fcb->m_nRefCount;
  return fcb;
}

// Joins folder and copy name, for example "c:\sbcache\site(5)\" and the name made from
// "root.docs.a.txt". For the root the copy name is empty and the result is the folder alone. The
// FCB is not checked for liveness, so the caller must hold a reference.
DWORD FCB_GetCopyPath(const vxdFCB* fcb, char* out, size_t size) {
  if (!fcb) return ERROR_INVALID_HANDLE;
  return _copy(out, size, std::string(fcb->m_szLPath) + fcb->m_szLName) ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

DWORD FCB_GetListingPath(const vxdFCB* fcb, char* out, size_t size) {
  if (!fcb) return ERROR_INVALID_HANDLE;
  return _copy(out, size, std::string(fcb->m_szLPath) + fcb->m_szLDirName) ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

// ---- request paths ---------------------------------------------------------------------------------------------

DWORD MakeLocalFromPioReq(ioreq* pir, char* out, size_t size, BOOL useUnparsed) {
  // The output is emptied before any check, so a refused request never leaves an earlier path in
  // the caller's buffer. The other two request-path functions do the same.
  if (out && size) out[0] = 0;
  if (!pir) return ERROR_INVALID_HANDLE;
  vxdVolume* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) return _fail(pir, ERROR_INVALID_HANDLE);
  pir->ir_error = 0;
  // A volume that is still valid but has no live connection answers "file not found", unlike a bad
  // volume handle. The default volume takes this way out.
  if (!CCB_IsConnection(volume->m_hNetVolHandle)) return _fail(pir, ERROR_FILE_NOT_FOUND);
  try {
    char folder[VXD_PATH_SIZE];
    if (!VCB_GetLocalPath(volume, folder, sizeof folder)) return _fail(pir, ERROR_FILENAME_EXCED_RANGE);
    std::string local = folder;
    DWORD error = _appendRequestPath(pir, local, useUnparsed != FALSE);
    if (error) return _fail(pir, error);
    if (!_copy(out, size, local)) return _fail(pir, ERROR_FILENAME_EXCED_RANGE);
    return 0;
  } catch (...) {
    return _fail(pir, ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD UTIL_BuildFromUnparsedPIO(ioreq* pir, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!pir) return ERROR_INVALID_HANDLE;
  if (!VCB_IsVolume(static_cast<vxdVolume*>(pir->ir_rh))) return _fail(pir, ERROR_UNRECOGNIZED_VOLUME);
  if (!pir->ir_upath || !pir->ir_uFName) return _fail(pir, ERROR_INVALID_HANDLE);
  try {
    std::string path;
    DWORD error = _uniToAnsi(pir->ir_upath, VXD_ANSI_PATH, path);
    if (error) return _fail(pir, error);
    size_t slash = path.rfind('\\');
    // Keeps the folder part with its trailing backslash; the last component is taken from
    // ir_uFName below, in the caller's spelling. "X:\docs\a.txt" with the name "A.txt" goes
    // through "X:\docs\" and "\docs\" to "\docs\A.txt".
    path = (slash == std::string::npos) ? std::string("\\") : path.substr(0, slash + 1);
    if (path.size() > 1) {
      if (path[1] == ':') {
        path = path.substr(2);
      } else if (_isUnc(path)) {
        // Only a leading '\\server\share' is dropped; a ')' further on belongs to the path.
        path = _stripUncPrefix(path);
        if (path.empty()) path = "\\";
      }
    }
    std::string name;
    error = _uniToAnsi(pir->ir_uFName, VXD_ANSI_PATH, name);
    if (error) return _fail(pir, error);
    if (!_copy(out, size, path + name)) return _fail(pir, ERROR_FILENAME_EXCED_RANGE);
    return 0;
  } catch (...) {
    return _fail(pir, ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD UTIL_BuildFromParsedPIO(ioreq* pir, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!pir) return ERROR_INVALID_HANDLE;
  if (!VCB_IsVolume(static_cast<vxdVolume*>(pir->ir_rh))) return _fail(pir, ERROR_UNRECOGNIZED_VOLUME);
  if (!pir->ir_ppath) return _fail(pir, ERROR_INVALID_HANDLE);
  try {
    std::string path;
    // Starts from an empty string, so the result is the drive path alone, such as "\docs\a.txt",
    // without the cache folder that MakeLocalFromPioReq puts in front.
    DWORD error = _appendRequestPath(pir, path, false);
    if (error) return _fail(pir, error);
    if (!_copy(out, size, path)) return _fail(pir, ERROR_FILENAME_EXCED_RANGE);
    return 0;
  } catch (...) {
    return _fail(pir, ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL UTIL_SiteFolderFromCachePath(const char* fullLocalPath, char* out, size_t size) {
  if (out && size) out[0] = 0;
  if (!fullLocalPath) return FALSE;
  try {
    std::string root = glb_appParams.GetDefCacheDir();
    std::string path = fullLocalPath;
    // The root from the settings ends in a backslash, so the prefix test can't accept a neighbour:
    // "c:\sbcache2\x" does not start with "c:\sbcache\". For "C:\sbcache\Site(5)\f" the rest is
    // "Site(5)\f" and the result "c:\sbcache\site(5)\".
    if (root.empty() || !_startsWithNoCase(path, root)) return FALSE;
    std::string rest = path.substr(root.size());
    size_t slash = rest.find('\\');
    std::string share = (slash == std::string::npos) ? rest : rest.substr(0, slash);
    if (share.empty()) return FALSE;
    return _copy(out, size, platform::AsciiLower(root + share + '\\')) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

// ---- what the drive can serve -------------------------------------------------------------------------------

DWORD UTIL_CheckServablePath(const char* sitePath, const char* drivePath, DWORD kind) {
  // Decides before any work whether an item can be served at all, by checking the longest name and
  // path that any later step would build from it. Refusing here keeps an item from being listed
  // and then failing halfway through a download or a search.
  if (!sitePath || !drivePath) return ERROR_INVALID_HANDLE;
  // Beside a listing 'root.a.tsd' the servicer writes its reply '~root.a.txt' and text listing '~root.a.ls',
  // each (and the new listing) first under one more '~': "~~root.a.tsd" is two bytes longer than the listing.
  const size_t kListingExtra = 2;
  // A download lands under '~' + the copy's name before it is moved into place.
  const size_t kCopyExtra = 1;
  try {
    std::string path = drivePath;
    if (path.empty() || path[0] != '\\') path.insert(path.begin(), '\\');
    while (path.size() > 1 && path.back() == '\\') path.pop_back();
    // The root is accepted without the length checks, also when given as "" or "\\", since the
    // loop above reduces both to "\".
    if (path == "\\") return 0;
    // A request carries the path as "X:\a\b" in ANSI, read into VXD_ANSI_PATH bytes.
    if (path.size() + 2 > VXD_ANSI_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // Each component is a listing record's name, which a find result takes up to VXD_RESULT_NAME bytes.
    for (size_t start = 1; start < path.size();) {
      size_t end = path.find('\\', start);
      if (end == std::string::npos) end = path.size();
      if (end - start > VXD_RESULT_NAME) return ERROR_FILENAME_EXCED_RANGE;
      start = end + 1;
    }
    std::string site = sitePath;
    if (site.empty() || site.back() != '\\') site += '\\';
    // Cache names are shortened to fit (PENDREC_CacheName); the full paths holding them must fit too.
    std::string own = PENDREC_CacheName(_replaceAll("root" + path, '\\', '.'));  // the copy, or the listing base
    std::string parentListing = PENDREC_FolderListingName(path.substr(0, path.rfind('\\') + 1));
    // Starts with the parent's listing, which the item needs in order to be found at all. Below,
    // the item's own longest name is weighed against it: for a folder the listing plus ".tsd" and
    // two bytes (6 in all), for a file the copy name plus one.
    size_t longest = parentListing.size() + kListingExtra;
    if (kind == VXD_ITEM_FOLDER) {
      // A search of its items asks for "X:\a\b\*.*".
      if (path.size() + 2 + 4 > VXD_ANSI_PATH) return ERROR_FILENAME_EXCED_RANGE;
      longest = std::max(longest, own.size() + 4 + kListingExtra);  // own + ".tsd"
      // A search of the folder's items reads '<site cache folder>\a\b\*.*'.
      if (site.size() + path.size() + 4 >= VXD_PATH_SIZE) return ERROR_FILENAME_EXCED_RANGE;
    } else {
      longest = std::max(longest, own.size() + kCopyExtra);
    }
    if (longest > VXD_CACHE_NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
    // Full paths of those names: the driver's paths and the request block's strings.
    if (site.size() + longest >= VXD_PATH_SIZE || site.size() + longest >= R3_PATH_SIZE) {
      return ERROR_FILENAME_EXCED_RANGE;
    }
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD VCB_CheckServablePath(vxdVolume* volume, const char* drivePath, DWORD kind) {
  char site[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, site, sizeof site)) return ERROR_UNRECOGNIZED_VOLUME;
  return UTIL_CheckServablePath(site, drivePath, kind);
}

// ---- cache-name ownership ----------------------------------------------------------------------------------------

DWORD VCB_ClaimCacheName(vxdVolume* volume, const char* cacheName, const char* owner) {
  return VCB_ClaimCacheNameEx(volume, cacheName, owner, nullptr);
}

// Claims exist because different items can map to one cache name: "\a\b.txt" and "\a.b.txt" both
// start from "root.a.b.txt". The first owner keeps the name, a repeat by the same owner succeeds,
// and another owner gets a sharing violation. Made is TRUE just when this call added the claim, so
// a caller can tell which claims are its own to undo.
DWORD VCB_ClaimCacheNameEx(vxdVolume* volume, const char* cacheName, const char* owner, BOOL* made) {
  if (made) *made = FALSE;
  if (!VCB_IsVolume(volume)) return ERROR_UNRECOGNIZED_VOLUME;
  if (!cacheName || !*cacheName || !owner) return 0;
  try {
    // Keys are stored in lower case, and every lookup and release lowers its name the same way; a
    // key inserted in another case would never be found again.
    std::string key = platform::AsciiLower(cacheName);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    auto found = volume->m_claims.find(key);
    if (found == volume->m_claims.end()) {
      volume->m_claims.emplace(key, owner);
      if (made) *made = TRUE;
      return 0;
    }
    if (platform::AsciiCompareNoCase(found->second.c_str(), owner) == 0) return 0;
    DBG_Trace("Cache name %s belongs to %s, refused for %s", cacheName, found->second.c_str(), owner);
    return ERROR_SHARING_VIOLATION;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Erases the claim whoever owns it. Where another item may have taken the name in the meantime,
// VCB_ReleaseCacheNameOf is the one to use, as it compares the owner under the same lock.
void VCB_ReleaseCacheName(vxdVolume* volume, const char* cacheName) {
  if (!VCB_IsVolume(volume) || !cacheName) return;
  try {
    std::string key = platform::AsciiLower(cacheName);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    volume->m_claims.erase(key);
  } catch (...) {
  }
}

void VCB_ReleaseCacheNameOf(vxdVolume* volume, const char* cacheName, const char* owner) {
  if (!VCB_IsVolume(volume) || !cacheName || !owner) return;
  try {
    std::string key = platform::AsciiLower(cacheName);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    auto found = volume->m_claims.find(key);
    if (found != volume->m_claims.end() && platform::AsciiCompareNoCase(found->second.c_str(), owner) == 0) {
      volume->m_claims.erase(found);
    }
  } catch (...) {
  }
}

vxdOwnersUnder::vxdOwnersUnder(std::string folderDrivePath) {
  // Copies are claimed with the drive path as owner ("\docs\a.txt") and listings with the remote
  // path ("/docs/"), so both forms are kept. The closing separator holds "\docs2\x" apart from
  // "\docs". The root ends up as "\" and "/", which cover every owner.
  if (!folderDrivePath.empty() && folderDrivePath.back() == '\\') folderDrivePath.pop_back();
  m_sItems = folderDrivePath + '\\';
  m_sListings = _replaceAll(m_sItems, '\\', '/');
}

bool vxdOwnersUnder::Holds(const std::string& owner) const {
  return _startsWithNoCase(owner, m_sItems) || _startsWithNoCase(owner, m_sListings);
}

void VCB_ReleaseCacheNamesUnder(vxdVolume* volume, const char* folderDrivePath) {
  if (!VCB_IsVolume(volume) || !folderDrivePath) return;
  try {
    const vxdOwnersUnder under(folderDrivePath);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    // The erase returns the next iterator, as the erased one is no longer valid; advancing in the
    // loop header would skip or break on it.
    for (auto it = volume->m_claims.begin(); it != volume->m_claims.end();) {
      if (under.Holds(it->second)) {
        it = volume->m_claims.erase(it);
      } else {
        ++it;
      }
    }
  } catch (...) {
  }
}

namespace {

// The claims of a folder's items as they are once it is moved from `from` to `to` (volume->m_claimLock held): its
// own listing's and every name claimed below it, as lower-case cache name and owner.
std::vector<std::pair<std::string, std::string>> _movedClaims(vxdVolume* volume, const vxdOwnersUnder& from,
                                                              const vxdOwnersUnder& to) {
  std::vector<std::pair<std::string, std::string>> moved;
  // The destination's own listing is put in even when the source listing was never claimed. If it
  // was, the loop yields the same pair again, so users of the result must accept a duplicate.
  moved.emplace_back(platform::AsciiLower(PENDREC_FolderListingName(to.m_sListings)), to.m_sListings);
  for (const auto& claim : volume->m_claims) {
    const std::string& owner = claim.second;
    // The separator in the owner tells listing from copy. Moving "\a" to "\b" turns "/a/c/" into
    // "/b/c/" and "\a\f.txt" into "\b\f.txt". The cache name is computed anew from the new path,
    // because the old folder is part of the old name.
    if (_startsWithNoCase(owner, from.m_sListings)) {
      std::string path = to.m_sListings + owner.substr(from.m_sListings.size());
      moved.emplace_back(platform::AsciiLower(PENDREC_FolderListingName(path)), path);
    } else if (_startsWithNoCase(owner, from.m_sItems)) {
      std::string path = to.m_sItems + owner.substr(from.m_sItems.size());
      moved.emplace_back(platform::AsciiLower(PENDREC_CacheName(_replaceAll("root" + path, '\\', '.'))), path);
    }
  }
  return moved;
}

}  // namespace

// Tells whether a folder move would need a cache name that an item outside both folders holds. It
// changes nothing. An exception answers true, so that a lack of memory stops the move instead of
// letting two items share a name.
bool VCB_MoveMeetsClaims(vxdVolume* volume, const char* fromFolder, const char* toFolder) {
  if (!VCB_IsVolume(volume) || !fromFolder || !toFolder) return false;
  try {
    const vxdOwnersUnder from(fromFolder), to(toFolder);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    for (const auto& claim : _movedClaims(volume, from, to)) {
      auto held = volume->m_claims.find(claim.first);
      // Names held below the destination are those of the empty folder the move replaces.
      if (held != volume->m_claims.end() && !from.Holds(held->second) && !to.Holds(held->second)) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// Hands out the claims as they will be after the move, without storing them. The lock is released
// on return, so claims made meanwhile are not reflected. An empty result also stands for a bad
// argument or a lack of memory.
std::vector<std::pair<std::string, std::string>> VCB_MovedClaims(vxdVolume* volume, const char* fromFolder,
                                                                 const char* toFolder) {
  if (!VCB_IsVolume(volume) || !fromFolder || !toFolder) return {};
  try {
    const vxdOwnersUnder from(fromFolder), to(toFolder);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    return _movedClaims(volume, from, to);
  } catch (...) {
    return {};
  }
}

DWORD FCB_ClaimCopyName(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return ERROR_INVALID_HANDLE;
  // The root has no copy name, so there is nothing to claim and the call succeeds.
  if (!fcb->m_szLName[0]) return 0;
  return VCB_ClaimCacheName(fcb->m_pVolume, fcb->m_szLName, fcb->m_szOrigName);
}

DWORD FCB_ClaimListingName(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return ERROR_INVALID_HANDLE;
  return VCB_ClaimCacheName(fcb->m_pVolume, fcb->m_szLDirName, fcb->m_szRPath);
}

// Moves a copy's claim for a rename in one locked step, so no other item can take either name in
// between. The new name may be free or already belong to either of the two items; a third owner
// refuses the rename, and both claims then stay as they were.
DWORD FCB_MoveCopyClaim(vxdFCB* from, vxdFCB* to) {
  if (!FCB_IsFCB(from) || !FCB_IsFCB(to)) return ERROR_INVALID_HANDLE;
  vxdVolume* volume = from->m_pVolume;
  if (!VCB_IsVolume(volume)) return ERROR_UNRECOGNIZED_VOLUME;
  try {
    std::string oldKey = platform::AsciiLower(from->m_szLName);
    std::string newKey = platform::AsciiLower(to->m_szLName);
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    auto held = volume->m_claims.find(newKey);
    if (held != volume->m_claims.end() && platform::AsciiCompareNoCase(held->second.c_str(), to->m_szOrigName) &&
        platform::AsciiCompareNoCase(held->second.c_str(), from->m_szOrigName)) {
      return ERROR_SHARING_VIOLATION;
    }
    auto old = volume->m_claims.find(oldKey);
    // The old claim is dropped before the new one is stored. In a rename that changes just letter
    // case both keys are equal, so the reverse order could erase the claim just made.
    if (old != volume->m_claims.end() && !platform::AsciiCompareNoCase(old->second.c_str(), from->m_szOrigName)) {
      volume->m_claims.erase(old);
    }
    if (!newKey.empty()) volume->m_claims[newKey] = to->m_szOrigName;
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// ---- record of unsynced copies -------------------------------------------------------------------------------------

DWORD PENDING_Change(const std::string& folder, const std::function<bool(std::vector<PendingEntry>&)>& change) {
  // Read, change and write happen under one lock, so two threads can't lose each other's entries.
  // The callback runs with that lock held and must not call PENDING_Change or PENDING_Read, which
  // would lock the same mutex again. It returns false when nothing changed, which saves the
  // rewrite.
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  try {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    std::vector<PendingEntry> entries;
    if (!_pendingRead(folder, entries)) return ERROR_CANTREAD;
    if (!change(entries)) return 0;
    return _pendingWrite(folder, entries);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool PENDING_Read(const std::string& folder, std::vector<PendingEntry>* entries) {
  if (folder.empty() || !entries) return false;
  try {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    return _pendingRead(folder, *entries);
  } catch (...) {
    return false;
  }
}

// Records a copy without a known base version. An entry that exists already keeps the base it has,
// since PENDING_MarkWriting sets the base for new entries alone.
DWORD PENDING_Add(vxdFCB* fcb) { return PENDING_MarkWriting(fcb, false, 0, 0); }

DWORD PENDING_MarkWriting(vxdFCB* fcb, bool hasBase, uint64_t baseSize, uint64_t baseTime) {
  std::string folder = _pendingFolder(fcb);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  // A new entry takes the base size and time passed in. An existing one keeps its own, because the
  // base describes the state before the first unsynced change, and a second open must not replace
  // it with later values.
  return PENDING_Change(folder, [&](std::vector<PendingEntry>& entries) {
    int index = _pendingIndex(entries, fcb->m_szOrigName);
    if (index < 0) {
      PendingEntry entry;
      entry.m_sPath = fcb->m_szOrigName;
      entry.m_eState = PendingState::kWriting;
      entry.m_bHasBase = hasBase;
      entry.m_qwBaseSize = baseSize;
      entry.m_qwBaseTime = baseTime;
      entries.push_back(entry);
      return true;
    }
    bool changed = _pendingErase(entries, fcb->m_szOrigName, index);
    PendingEntry& kept = entries[static_cast<size_t>(_pendingIndex(entries, fcb->m_szOrigName))];
    // An entry that already has the wanted state is not written again, unless duplicates were
    // removed. Otherwise a new write resets the retry count, the next try and the last error, so
    // an earlier failure does not delay the fresh content.
    if (kept.m_eState == PendingState::kWriting && kept.m_dwTries == 0 && kept.m_llNextTry == 0 &&
        kept.m_sLastError.empty()) {
      return changed;
    }
    kept.m_eState = PendingState::kWriting;
    kept.m_dwTries = 0;
    kept.m_llNextTry = 0;
    kept.m_sLastError.clear();
    return true;
  });
}

DWORD PENDING_MarkClosed(vxdFCB* fcb) {
  std::string folder = _pendingFolder(fcb);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  // The open copies are counted inside the change, so g_fcbLock is taken while g_pendingLock is
  // held. Code that holds g_fcbLock must therefore never call a PENDING_ function, or two threads
  // could block each other.
  return PENDING_Change(folder, [&](std::vector<PendingEntry>& entries) {
    // Another handle still writing keeps the copy unfinished: a crash now must not make it look whole.
    PendingState state = FCB_CountOpenCopies(fcb->m_szLPath, fcb->m_szOrigName, true) > 0 ? PendingState::kWriting
                                                                                          : PendingState::kClosed;
    int index = _pendingIndex(entries, fcb->m_szOrigName);
    if (index < 0) {
      PendingEntry entry;
      entry.m_sPath = fcb->m_szOrigName;
      entry.m_eState = state;
      entries.push_back(entry);
      return true;
    }
    bool changed = _pendingErase(entries, fcb->m_szOrigName, index);
    PendingEntry& kept = entries[static_cast<size_t>(_pendingIndex(entries, fcb->m_szOrigName))];
    if (kept.m_eState == state) return changed;
    kept.m_eState = state;
    return true;
  });
}

DWORD PENDING_Remove(vxdFCB* fcb) {
  std::string folder = _pendingFolder(fcb);
  if (folder.empty()) return ERROR_INVALID_HANDLE;
  return PENDING_Change(
      folder, [&](std::vector<PendingEntry>& entries) { return _pendingErase(entries, fcb->m_szOrigName, -1); });
}

DWORD PENDING_Rename(vxdFCB* from, vxdFCB* to) {
  std::string folder = _pendingFolder(from);
  if (folder.empty() || !FCB_IsFCB(to)) return ERROR_INVALID_HANDLE;
  return PENDING_Change(folder, [&](std::vector<PendingEntry>& entries) {
    int index = _pendingIndex(entries, from->m_szOrigName);
    if (index < 0) return false;
    // The entry is renamed in place, so its state, base and retry data go with the copy.
    // Afterwards an older entry for the target path is erased; the index protects the renamed one,
    // which now has the same path.
    entries[static_cast<size_t>(index)].m_sPath = to->m_szOrigName;
    _pendingErase(entries, to->m_szOrigName, index);
    return true;
  });
}

BOOL PENDING_Find(vxdFCB* fcb, PendingEntry* entry) {
  std::string folder = _pendingFolder(fcb);
  if (folder.empty()) return FALSE;
  try {
    std::vector<PendingEntry> entries;
    // FALSE stands for a missing entry as well as for a record that could not be read, so it does
    // not prove that the copy is synced. PENDING_HasUnder answers TRUE in the unreadable case.
    if (!PENDING_Read(folder, &entries)) return FALSE;
    int index = _pendingIndex(entries, fcb->m_szOrigName);
    if (index < 0) return FALSE;
    if (entry) *entry = entries[static_cast<size_t>(index)];
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL PENDING_Contains(vxdFCB* fcb) { return PENDING_Find(fcb, nullptr); }

BOOL PENDING_HasUnder(vxdFCB* folderFcb) {
  std::string folder = _pendingFolder(folderFcb);
  if (folder.empty()) return FALSE;
  try {
    std::string prefix = folderFcb->m_szOrigName;
    // The trailing backslash limits the match to items below the folder: with "\docs\", the entry
    // "\docs\a.txt" counts and "\docs2\a.txt" does not. An entry for the folder's own path does
    // not count either.
    if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
    std::vector<PendingEntry> entries;
    if (!PENDING_Read(folder, &entries)) return TRUE;  // unreadable: assume unsynced copies may be there
    for (const PendingEntry& entry : entries) {
      if (_startsWithNoCase(entry.m_sPath, prefix)) return TRUE;
    }
    return FALSE;
  } catch (...) {
    return TRUE;
  }
}

// Counts the live FCBs that have this copy open, comparing site folder and drive path without
// regard to case. Detached copies are left out, as their item was deleted while open. With
// modifiedOnly, handles that have written nothing are left out too.
DWORD FCB_CountOpenCopies(const char* sitePath, const char* drivePath, bool modifiedOnly) {
  if (!sitePath || !drivePath) return 0;
  std::lock_guard<std::mutex> lock(g_fcbLock);
  if (!g_liveFcbs) return 0;
  DWORD count = 0;
  for (const void* address : *g_liveFcbs) {
    const vxdFCB* fcb = static_cast<const vxdFCB*>(address);
    // The handle is published after the names are final: only then are they read here.
    if (fcb->m_fhi.m_hCacheFile.load() == nullptr || fcb->m_bDetached.load()) continue;
    if (modifiedOnly && fcb->m_bModified.load() == 0) continue;
    if (platform::AsciiCompareNoCase(fcb->m_szLPath, sitePath) != 0) continue;
    if (platform::AsciiCompareNoCase(fcb->m_szOrigName, drivePath) != 0) continue;
    ++count;
  }
  return count;
}

void FCB_DetachOpenCopies(const vxdFCB* item) {
  // Checked before the lock is taken, because FCB_IsFCB locks g_fcbLock itself and the mutex is
  // not recursive. The caller's reference keeps the item alive in between.
  if (!FCB_IsFCB(item)) return;
  std::lock_guard<std::mutex> lock(g_fcbLock);
  if (!g_liveFcbs) return;
  for (const void* address : *g_liveFcbs) {
    vxdFCB* fcb = static_cast<vxdFCB*>(const_cast<void*>(address));
    // The item itself is skipped, so the FCB that carries out the delete is not marked; other FCBs
    // of the same volume and path with an open copy are.
    if (fcb == item || fcb->m_pVolume != item->m_pVolume || fcb->m_fhi.m_hCacheFile.load() == nullptr) continue;
    if (platform::AsciiCompareNoCase(fcb->m_szOrigName, item->m_szOrigName) != 0) continue;
    if (!fcb->m_bDetached.exchange(true))
      DBG_Trace("%s deleted while open: its handle keeps its copy", fcb->m_szOrigName);
  }
}

// ---- connect, disconnect, query ------------------------------------------------------------------------------------

int FS_ConnectNetResource(ioreq* pir) {
  _EntryTrace scope("FS_ConnectNetResource");
  DBG_Trace("FS_ConnectNetResource()");
  if (!pir) {
    DBG_Trace("FS_ConnectNetResource(ERROR_GEN_FAILURE)");
    return ERROR_GEN_FAILURE;
  }
  try {
    pir->ir_error = ERROR_GEN_FAILURE;
    if (pir->ir_flags != RESTYPE_WILD && pir->ir_flags != RESTYPE_DISK) {
      DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_GEN_FAILURE)");
      return pir->ir_error;
    }
    pir->ir_flags = RESTYPE_DISK;
    const ParsedPath* path = pir->ir_ppath;
    if (!path || IFSIsRoot(path)) {
      pir->ir_error = ERROR_BAD_NET_NAME;
      DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_BAD_NET_NAME)");
      return pir->ir_error;
    }
    std::string server, share;
    const PathElement* first = platform::ParsedPathElement(path, 0);
    const PathElement* second = platform::ParsedPathElement(path, 1);
    if (!first || !second) {
      pir->ir_error = ERROR_BAD_NET_NAME;
      DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_BAD_NET_NAME)");
      return pir->ir_error;
    }
    std::u16string serverText = platform::PathElementText(first);
    std::u16string shareText = platform::PathElementText(second);
    DWORD error = _uniToAnsi(serverText.c_str(), VXD_NAME_SIZE - 1, server);
    if (!error) error = _uniToAnsi(shareText.c_str(), VXD_NAME_SIZE - 1, share);
    if (error) {
      // A name longer than its buffer is refused rather than cut (two long names must not meet on one volume).
      pir->ir_error = static_cast<int>(error);
      DBG_Trace(" FS_ConnectNetResource(ir_error=%d)", pir->ir_error);
      return pir->ir_error;
    }
    // The first path element may carry a leading backslash, as in "\srv", which is stored as
    // "srv". FS_QueryResourceInfo puts one backslash back in front when it builds the path again.
    if (!server.empty() && server[0] == '\\') {
      std::string stripped;
      for (char c : server) {
        if (c != '\\') stripped += c;
      }
      server = stripped;
    }

    vxdVolume* volume = nullptr;
    bool created = false;
    {
      std::lock_guard<std::mutex> lock(g_volumeLock);
      _ensureTables();
      for (vxdVolume* v = g_volumeHead; v; v = v->m_pNext) {
        // A volume is reused on the share name alone, without regard to case; the server is not
        // compared. Search and creation share one hold of g_volumeLock, so two connects to the
        // same share can't both create a volume.
        if (v->m_nKind == 2 && platform::AsciiCompareNoCase(v->m_szShare, share.c_str()) == 0) {
          volume = v;
          break;
        }
      }
      if (!volume && !(pir->ir_options & RESOPT_NO_CREATE)) {
        vxdCCB* ccb = _heapNew<vxdCCB>();
        if (!ccb) {
          pir->ir_error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
          volume = _heapNew<vxdVolume>();
          if (!volume) {
            _heapDelete(ccb);
            pir->ir_error = ERROR_NOT_ENOUGH_MEMORY;
          } else {
            _copy(ccb->m_szNetName, VXD_NAME_SIZE, TSNPFSD_NETWORK_NAME);
            _copy(ccb->m_szServer, VXD_NAME_SIZE, server);
            _copy(ccb->m_szShare, VXD_NAME_SIZE, share);
            ccb->m_nSignature.store(PLSRV_CCB_SIGN);
            _copy(volume->m_szServer, VXD_NAME_SIZE, server);
            _copy(volume->m_szShare, VXD_NAME_SIZE, share);
            // The site id is the second part when the share name is split at '(' and ')'.
            std::vector<std::string> parts;
            std::string part;
            // "Docs(42)" splits into "Docs" and "42" and gives the id 42. "Docs" has one part and
            // gives 0, and "(42)Docs" also gives 0, because empty parts are dropped and the second
            // part is then "Docs". Digits are read up to the first other character.
            for (char c : share) {
              if (c == '(' || c == ')') {
                if (!part.empty()) parts.push_back(part);
                part.clear();
              } else {
                part += c;
              }
            }
            if (!part.empty()) parts.push_back(part);
            volume->m_nSiteId = 0;
            if (parts.size() >= 2) {
              DWORD id = 0;
              for (char c : parts[1]) {
                if (c < '0' || c > '9') break;
                id = id * 10u + static_cast<DWORD>(c - '0');
              }
              volume->m_nSiteId = id;
            }
            volume->m_hNetVolHandle = ccb;
            volume->m_pPlatformVolume = pir->ir_fh;
            volume->m_nKind = 2;
            volume->m_nOptionFlag.store((pir->ir_options & RESOPT_UNC_CONNECT) ? 1u : 0u);
            // The signature is stored once the fields are filled, and the volume is linked after
            // that, so a lookup by another thread finds a complete volume.
            volume->m_nSignature.store(TSNPFSD_VCB_SIGN);
            g_allConnections->push_back(ccb);
            g_allVolumes->insert(volume);
            _volumeLink(volume);
            created = true;
          }
        }
      }
    }
    if (!volume) {
      if (pir->ir_error == ERROR_NOT_ENOUGH_MEMORY) {
        DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_NOT_ENOUGH_MEMORY)");
      } else {
        pir->ir_error = ERROR_NOT_CONNECTED;
        DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_NOT_CONNECTED)");
      }
      return pir->ir_error;
    }
    // A reconnect to a known share returns the platform handle stored by the connect that created
    // the volume, not the one in this request.
    pir->ir_fh = volume->m_pPlatformVolume;
    pir->ir_rh = volume;
    pir->ir_vfunc = &g_vxdVolumeFunctions;
    pir->ir_pathSkip = 2;
    pir->ir_error = 0;
    // Runs once per new volume and after g_volumeLock is released, since checks such as
    // VCB_IsVolume take that lock. Recovery must come before the worker starts, or the worker
    // could pick up a torn copy.
    if (created) {
      // Copies torn by a crash are put aside before anything can open them; the rest are tried at once.
      PENDING_RecoverTornCopies(volume);
      PENDING_StartWorker(volume);
      DBG_Trace(" FS_ConnectNetResource(Server=%s, Share=%s, ir_error=ERROR_SUCCESS)", volume->m_szServer,
                volume->m_szShare);
    } else {
      DBG_Trace(" FS_ConnectNetResource(ir_error=ERROR_SUCCESS)");
    }
    return 0;
  } catch (...) {
    pir->ir_error = ERROR_NOT_ENOUGH_MEMORY;
    return pir->ir_error;
  }
}

int FS_DisconnectResource(ioreq* pir) {
  _EntryTrace scope("FS_DisconnectResource");
  DBG_Trace("FS_DisconnectResource()");
  if (!pir) return ERROR_UNRECOGNIZED_VOLUME;
  if (pir->ir_flags & DISCONNECT_NO_IO) DBG_Trace("-> ir_flags = DISCONNECT_NO_IO");
  if (pir->ir_flags & DISCONNECT_SINGLE) DBG_Trace("-> ir_flags = DISCONNECT_SINGLE");
  DBG_Trace("-> ir_user = %x", pir->ir_user);
  DBG_Trace("-> ir_pid = %x", pir->ir_pid);
  DBG_Trace("-> ir_pev = %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pir->ir_pev)));
  vxdVolume* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) return _fail(pir, ERROR_UNRECOGNIZED_VOLUME);
  DBG_Trace("disconnecting from %s", volume->m_szShare);
  volume->m_nOptionFlag.store(0);
  {
    std::lock_guard<std::mutex> lock(g_volumeLock);
    // Both signatures are cleared under the lock that the checks take, so from here requests that
    // still carry this volume are refused. The objects stay allocated; a later connect to the
    // share finds no linked volume and creates a new one.
    if (volume->m_hNetVolHandle) volume->m_hNetVolHandle->m_nSignature.store(0);
    _volumeUnlink(volume);
    volume->m_nSignature.store(0);
  }
  {
    std::lock_guard<std::mutex> lock(volume->m_claimLock);
    // Claims belong to the connection and are emptied with it. The worker is stopped after this
    // block, with neither lock held, so it can finish a step that needs one of them.
    volume->m_claims.clear();
  }
  PENDING_StopWorker(volume);
  pir->ir_error = 0;
  DBG_Trace("FS_DisconnectResource(ir_error=ERROR_SUCCESS)");
  return 0;
}

int FS_QueryResourceInfo(ioreq* pir) {
  _EntryTrace scope("FS_QueryResourceInfo");
  if (!pir) return ERROR_UNRECOGNIZED_VOLUME;
  vxdVolume* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) return _fail(pir, ERROR_UNRECOGNIZED_VOLUME);
  // The preset result for levels 0 and 1 when the request brings no ir_ppath: the caller then gets
  // an invalid handle although level 1 has already filled in its flags and options.
  pir->ir_error = ERROR_INVALID_HANDLE;
  DWORD level = pir->ir_options;
  try {
    if (level == 0 || level == 1) {
      if (level == 1) {
        pir->ir_flags = 1;
        // Level 1 reports the kind of volume as well. FS_ConnectNetResource makes volumes of kind
        // 2, reported as 0, and VCB_CreateDefault one of kind 0, which takes the default branch
        // and is reported as 3.
        switch (volume->m_nKind) {
          case 1: pir->ir_options = 4; break;
          case 2: pir->ir_options = 0; break;
          case 3: pir->ir_options = 2; break;
          case 4: pir->ir_options = 5; break;
          default: pir->ir_options = 3; break;
        }
      }
      if (pir->ir_ppath) {
        std::u16string server = u"\\" + platform::Utf8ToUtf16(volume->m_szServer);
        std::u16string share = platform::Utf8ToUtf16(volume->m_szShare);
        ParsedPath* out = pir->ir_ppath;
        // Rebuilds the path as two elements, server and share, in the caller's buffer. The buffer
        // must hold MAX_PARSEDPATH_BYTES, as that is the limit the appends check against.
        if (!platform::ParsedPathInit(out, MAX_PARSEDPATH_BYTES) ||
            !platform::ParsedPathAppend(out, MAX_PARSEDPATH_BYTES, server.data(), server.size()) ||
            !platform::ParsedPathAppend(out, MAX_PARSEDPATH_BYTES, share.data(), share.size())) {
          pir->ir_error = ERROR_FILENAME_EXCED_RANGE;
          return pir->ir_error;
        }
        pir->ir_error = 0;
      }
    } else if (level == 2) {
      if (pir->ir_data && pir->ir_length) {
        static const WCHAR kName[] = u"" TSNPFSD_FS_NAME;
        size_t chars = sizeof kName / sizeof kName[0];  // the name and its NUL
        // The length arrives in bytes, while the name is counted in two-byte characters with its
        // NUL. It must be tested before ir_length is overwritten with the result below. A request
        // without a buffer skips the name and still gets the other values.
        if (pir->ir_length / 2 < chars) {
          // The name and its terminator must fit; nothing is written into a shorter buffer.
          pir->ir_error = ERROR_INSUFFICIENT_BUFFER;
          return pir->ir_error;
        }
        std::memcpy(pir->ir_data, kName, sizeof kName);
      }
      pir->ir_length = 0x02010100;
      pir->ir_pos = 0;
      pir->ir_options = FS_VOL_SUPPORTS_LONG_NAMES | FS_CASE_IS_PRESERVED;
      pir->ir_error = 0;
    } else {
      pir->ir_error = ERROR_INVALID_FUNCTION;
    }
  } catch (...) {
    pir->ir_error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return pir->ir_error;
}

int PLFSD_UNCPipeRequest(ioreq* pir) {
  DBG_Trace("PLFSD_UNCPipeRequest");
  if (pir) pir->ir_error = 0;
  return 0;
}

int PLFSD_NamedPipeUNCRequest(ioreq* pir) {
  if (pir) pir->ir_error = 0;
  return 0;
}

int PLFSD_NamedPipeHandleInfo(ioreq* pir) {
  if (pir) pir->ir_error = 0;
  return 0;
}
