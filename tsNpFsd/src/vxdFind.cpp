// Listing cache reader: looks names up in folder listings (the FCB reader), enumerates folders (the handle reader)
// for find and DOS-style search requests, and writes listing records in place. Threading: a reader's state belongs
// to the request holding its FCB or handle; live find handles and a connection's DOS searches sit under their locks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "tsNpFsd/tsPendingRecord.h"
#include "vxdOps.h"

namespace {

// Listings are read in blocks of whole records (fix for one read per record): 110 records, about 64 KiB.
constexpr DWORD kBlockBytes = 110 * TSD_RECORD_SIZE;
constexpr WORD kListingMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

// Orders every write to a listing file: appends (which must not land on the same offset twice) and in-place
// record writes.
std::mutex g_listingLock;

// A find handle the platform holds in ir_fh. The platform's value is looked up here and never dereferenced
// before; the entry's lock orders the calls on one handle and its close.
struct vxdLiveFind {
  std::mutex m_lock;                  // guards the fields below and the enumeration's state
  vxdFindEnum* m_pEnum = nullptr;     // the handle, null once closed
};
std::mutex g_findLock;                                             // guards g_finds
std::map<const void*, std::shared_ptr<vxdLiveFind>> g_finds;       // live find handles by address

std::atomic<unsigned> g_enumIdCounter{0};  // DOS search enumeration ids (16 bits, never 0)

// ---- Listing index ----
// A lookup of one name reads only the records of that name: each listing file has an index (the name folded to
// lower case -> offsets of its live records, ascending), built at its first lookup and kept up to date by this
// driver's own writes to the listing. A listing replaced under its name (a new file) or changed by anyone else
// (another size or time) is indexed again at its next lookup.

// The version of a listing file: which file it is and how it stood.
struct vxdListingStamp {
  DWORD m_dwVolume = 0;       // device
  ULONGLONG m_qwFile = 0;     // file number on the device
  ULONGLONG m_qwSize = 0;     // size in bytes
  ULONGLONG m_qwWritten = 0;  // last modification (100 ns)
  ULONGLONG m_qwChanged = 0;  // last status change (100 ns)
  bool operator==(const vxdListingStamp&) const = default;
};

struct vxdListingIndex {
  vxdListingStamp m_stamp;  // the listing as it was indexed
  bool m_bRacy = false;     // indexed within kRacyTicks of its last change: a change later in the same clock tick
                            // would leave the stamp as it is, so a name it lacks is looked for in the listing itself
  unsigned long long m_nUsed = 0;                               // last use (g_indexUse), to drop the oldest
  std::unordered_map<std::string, std::vector<DWORD>> m_names;  // folded name -> offsets of its live records
};

constexpr size_t kMaxIndexes = 64;                         // listings indexed at once; the least recently used goes
constexpr ULONGLONG kMaxIndexedBytes = 256ull << 20;       // a larger listing is scanned, never indexed
constexpr DWORD kIndexReadBytes = 1700 * TSD_RECORD_SIZE;  // records read at once while indexing (about 1 MiB)
// File times advance in clock ticks of a few milliseconds: a listing changed less than this long before it was
// indexed may change again without another time.
constexpr ULONGLONG kRacyTicks = 50 * 10000;  // 50 ms in 100 ns units

std::mutex g_indexLock;  // guards g_indexes, g_indexUse and every index in them; taken after g_listingLock
std::map<std::pair<DWORD, ULONGLONG>, std::unique_ptr<vxdListingIndex>> g_indexes;  // by device and file number
unsigned long long g_indexUse = 0;

// When the listing last changed in content or status (100 ns).
ULONGLONG _changedAt(const vxdListingStamp& stamp) { return std::max(stamp.m_qwWritten, stamp.m_qwChanged); }

bool _listingStamp(HANDLE file, vxdListingStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  stamp->m_dwVolume = info.dwVolumeSerialNumber;
  stamp->m_qwFile = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->m_qwSize = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->m_qwWritten =
      (static_cast<ULONGLONG>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  stamp->m_qwChanged =
      (static_cast<ULONGLONG>(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
  return true;
}

// The key of a record's name in the index: its whole name (up to its NUL) folded to lower case, as an exact
// pattern is matched. "" for a free slot or a record without a name.
std::string _indexKey(const TsdListingRecord& record) {
  if (record.m_wLength == 0) return std::string();
  return platform::AsciiLower(std::string(record.m_szName, strnlen(record.m_szName, VXD_RECORD_NAME)));
}

void _keepIndex(std::unique_ptr<vxdListingIndex> index) {
  std::pair<DWORD, ULONGLONG> id(index->m_stamp.m_dwVolume, index->m_stamp.m_qwFile);
  index->m_nUsed = ++g_indexUse;
  g_indexes[id] = std::move(index);
  while (g_indexes.size() > kMaxIndexes) {
    auto oldest = g_indexes.begin();
    for (auto it = g_indexes.begin(); it != g_indexes.end(); ++it) {
      if (it->second->m_nUsed < oldest->second->m_nUsed) oldest = it;
    }
    g_indexes.erase(oldest);
  }
}

ULONGLONG _now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The answer of an index for key: true with the offsets when the index knows (a racy index knows the names it
// holds, not the absence of others), false when the caller must scan the listing.
bool _answer(const vxdListingIndex& index, const std::string& key, std::vector<DWORD>* offsets) {
  auto names = index.m_names.find(key);
  if (names != index.m_names.end()) {
    *offsets = names->second;
    return true;
  }
  return !index.m_bRacy;
}

// The offsets of the live records named key (folded) in the listing open as file, from its index, building the
// index when the listing has none or changed since. False when the index cannot answer: the caller scans.
bool _indexedOffsets(HANDLE file, const std::string& key, std::vector<DWORD>* offsets) {
  offsets->clear();
  vxdListingStamp stamp;
  if (!_listingStamp(file, &stamp)) return false;
  std::pair<DWORD, ULONGLONG> id(stamp.m_dwVolume, stamp.m_qwFile);
  {
    std::lock_guard<std::mutex> lock(g_indexLock);
    auto found = g_indexes.find(id);
    if (found != g_indexes.end() && found->second->m_stamp == stamp &&
        (!found->second->m_bRacy || _now() < _changedAt(stamp) + kRacyTicks)) {
      found->second->m_nUsed = ++g_indexUse;
      return _answer(*found->second, key, offsets);
    }
  }
  // Built under the listing write lock: no write of this driver lands between the stamp and the records read.
  std::lock_guard<std::mutex> writes(g_listingLock);
  if (!_listingStamp(file, &stamp) || stamp.m_qwSize > kMaxIndexedBytes) return false;
  auto index = std::make_unique<vxdListingIndex>();
  index->m_stamp = stamp;
  index->m_bRacy = _now() < _changedAt(stamp) + kRacyTicks;
  std::vector<BYTE> block(kIndexReadBytes);
  ULONGLONG whole = stamp.m_qwSize - stamp.m_qwSize % TSD_RECORD_SIZE;
  for (ULONGLONG at = 0; at < whole;) {
    DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kIndexReadBytes, whole - at));
    WORD error = 0;
    DWORD got = R0_ReadFile(FALSE, file, block.data(), want, at, &error);
    if (error != 0 || got != want) return false;
    for (DWORD in = 0; in < got; in += TSD_RECORD_SIZE) {
      const auto* record = reinterpret_cast<const TsdListingRecord*>(block.data() + in);
      std::string name = _indexKey(*record);
      if (!name.empty()) index->m_names[name].push_back(static_cast<DWORD>(at + in));
    }
    at += got;
  }
  bool known = _answer(*index, key, offsets);
  std::lock_guard<std::mutex> lock(g_indexLock);
  _keepIndex(std::move(index));
  return known;
}

// After a write of this driver to the listing open as file (the caller holds g_listingLock; before: the stamp
// taken just before the write, null when none could be taken): the index takes change() and the listing's new
// stamp when it matched the listing before the write, else it is dropped.
template <class Change>
void _indexAfterWrite(HANDLE file, const vxdListingStamp* before, Change change) {
  vxdListingStamp after;
  bool stamped = _listingStamp(file, &after);
  std::lock_guard<std::mutex> lock(g_indexLock);
  const vxdListingStamp* id = before != nullptr ? before : stamped ? &after : nullptr;
  if (id == nullptr) return;
  auto found = g_indexes.find(std::make_pair(id->m_dwVolume, id->m_qwFile));
  if (found == g_indexes.end()) return;
  if (before == nullptr || !stamped || !(found->second->m_stamp == *before)) {
    g_indexes.erase(found);
    return;
  }
  change(found->second->m_names);
  found->second->m_stamp = after;
}

void _indexRemove(std::unordered_map<std::string, std::vector<DWORD>>& names, const std::string& key, DWORD offset) {
  auto found = names.find(key);
  if (found == names.end()) return;
  std::vector<DWORD>& offsets = found->second;
  offsets.erase(std::remove(offsets.begin(), offsets.end(), offset), offsets.end());
  if (offsets.empty()) names.erase(found);
}

// A view on the state of either reader, so both share one scan.
struct vxdScanView {
  HANDLE m_hFile;                // open listing
  DWORD m_dwSize;                // listing size when opened
  DWORD* m_pPosition;            // next record's offset
  DWORD* m_pEntryCount;          // records returned
  TsdListingRecord* m_pRecord;   // last record read
  void** m_ppBuffer;             // block buffer (allocated on first use, freed by the reader's close)
  DWORD* m_pBufferStart;         // listing offset of the buffer
  DWORD* m_pBufferLength;        // valid bytes in it
  const char* m_pszPattern;      // name looked for
  const char* m_pszSitePath;     // site cache folder of the listing ("" when not known: nothing is hidden)
  std::string m_sDriveFolder;    // drive path of the listed folder, ending with '\' ('\a\b\')
};

bool _copyText(char* out, size_t size, const char* text) {
  size_t n = strlen(text);
  if (n + 1 > size) return false;
  memcpy(out, text, n + 1);
  return true;
}

bool _isMatchAll(const char* pattern) {
  return lstrcmpiA(pattern, "*.*") == 0 || lstrcmpiA(pattern, "????????.???") == 0 ||
         lstrcmpiA(pattern, "????????") == 0;
}

// Reads the record at the view's position into its record buffer through the block buffer and advances the
// position. False at a short or failed read (error set when the read reported one, or 8 without memory).
bool _readRecord(vxdScanView& view, WORD* error) {
  DWORD position = *view.m_pPosition;
  memset(view.m_pRecord, 0, sizeof(TsdListingRecord));
  DWORD start = *view.m_pBufferStart;
  DWORD length = *view.m_pBufferLength;
  if (*view.m_ppBuffer == nullptr || position < start || position - start + TSD_RECORD_SIZE > length) {
    if (*view.m_ppBuffer == nullptr) {
      *view.m_ppBuffer = _HeapAllocate(kBlockBytes, 0);
      if (*view.m_ppBuffer == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
      }
    }
    DWORD want = std::min<DWORD>(kBlockBytes, view.m_dwSize - position);
    WORD readError = 0;
    DWORD got = R0_ReadFile(FALSE, view.m_hFile, *view.m_ppBuffer, want, position, &readError);
    *view.m_pBufferStart = start = position;
    *view.m_pBufferLength = length = (readError == 0) ? got : 0;
    if (readError != 0) *error = readError;
  }
  DWORD offset = position - start;
  if (offset + TSD_RECORD_SIZE > length) {
    DBG_Trace("R0_ReadFile() error!");
    *view.m_pPosition += length > offset ? length - offset : 0;
    return false;
  }
  memcpy(view.m_pRecord, static_cast<const BYTE*>(*view.m_ppBuffer) + offset, TSD_RECORD_SIZE);
  *view.m_pPosition += TSD_RECORD_SIZE;
  return true;
}

void _fillResult(const TsdListingRecord& record, const char* name, WIN32_FIND_DATAA* result) {
  memset(result, 0, sizeof(*result));
  _copyText(result->cFileName, sizeof(result->cFileName), name);
  result->nFileSizeLow = record.m_dwSizeLow;
  result->nFileSizeHigh = record.m_dwSizeHigh;
  result->dwFileAttributes = record.m_dwAttributes;
  // The record is packed: its times are copied as bytes, never bound as FILETIME references.
  memcpy(&result->ftCreationTime, reinterpret_cast<const BYTE*>(&record) + offsetof(TsdListingRecord, m_ftCreation),
         sizeof(FILETIME));
  memcpy(&result->ftLastAccessTime,
         reinterpret_cast<const BYTE*>(&record) + offsetof(TsdListingRecord, m_ftLastAccess), sizeof(FILETIME));
  memcpy(&result->ftLastWriteTime, reinterpret_cast<const BYTE*>(&record) + offsetof(TsdListingRecord, m_ftLastWrite),
         sizeof(FILETIME));
}

// Whether the item of the record just read can be served under its full name; one that cannot is not listed,
// so no lookup, search or enumeration shows a name that every later request would refuse.
bool _servable(const vxdScanView& view) {
  if (view.m_pszSitePath == nullptr || view.m_pszSitePath[0] == '\0') return true;
  const TsdListingRecord& record = *view.m_pRecord;
  std::string name(record.m_szName, strnlen(record.m_szName, VXD_RECORD_NAME));
  std::string path = view.m_sDriveFolder + name;
  DWORD kind = (record.m_dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? VXD_ITEM_FOLDER : VXD_ITEM_FILE;
  if (UTIL_CheckServablePath(view.m_pszSitePath, path.c_str(), kind) == 0) return true;
  DBG_Trace("%s not listed: its name is too long for the drive", path.c_str());
  return false;
}

// The scan of an exact name through the listing's index: the records of that name from the position on are read,
// nothing else. Same results as the scan of every record.
bool _scanIndexed(vxdScanView& view, const std::vector<DWORD>& offsets, WIN32_FIND_DATAA* result, WORD* error) {
  char name[VXD_RESULT_NAME + 1];
  for (DWORD offset : offsets) {
    if (offset < *view.m_pPosition) continue;
    if (offset + TSD_RECORD_SIZE > view.m_dwSize) break;
    memset(view.m_pRecord, 0, sizeof(TsdListingRecord));
    WORD readError = 0;
    DWORD got = R0_ReadFile(FALSE, view.m_hFile, view.m_pRecord, TSD_RECORD_SIZE, offset, &readError);
    if (readError != 0 || got != TSD_RECORD_SIZE) {
      DBG_Trace("R0_ReadFile() error!");
      *error = readError != 0 ? readError : ERROR_NO_MORE_FILES;
      return false;
    }
    *view.m_pPosition = offset + TSD_RECORD_SIZE;
    if (!LISTING_RecordName(*view.m_pRecord, name, sizeof(name))) continue;
    char fullName[VXD_RECORD_NAME + 1] = {};
    memcpy(fullName, view.m_pRecord->m_szName, VXD_RECORD_NAME);
    if (!UTIL_MatchPattern(fullName, view.m_pszPattern)) continue;  // the listing changed since it was indexed
    if (!_servable(view)) continue;
    _fillResult(*view.m_pRecord, name, result);
    ++*view.m_pEntryCount;
    *error = 0;
    return true;
  }
  *view.m_pPosition = std::max(*view.m_pPosition, view.m_dwSize);
  *error = ERROR_NO_MORE_FILES;
  return false;
}

// The scan of both readers in mode 0: the next visible record matching the pattern, from the position.
bool _scanNext(vxdScanView& view, WIN32_FIND_DATAA* result, WORD* error) {
  memset(result, 0, sizeof(*result));
  *error = 0;
  bool found = false;
  bool all = _isMatchAll(view.m_pszPattern);
  if (!all && strpbrk(view.m_pszPattern, "*?") == nullptr) {
    std::vector<DWORD> offsets;
    if (_indexedOffsets(view.m_hFile, platform::AsciiLower(std::string(view.m_pszPattern)), &offsets))
      return _scanIndexed(view, offsets, result, error);
  }
  char name[VXD_RESULT_NAME + 1];
  while (*error == 0 && !found && *view.m_pPosition < view.m_dwSize) {
    if (!_readRecord(view, error)) {
      if (*error == 0) *error = ERROR_NO_MORE_FILES;
      break;
    }
    if (!LISTING_RecordName(*view.m_pRecord, name, sizeof(name))) continue;
    if (!all) {
      char fullName[VXD_RECORD_NAME + 1] = {};
      memcpy(fullName, view.m_pRecord->m_szName, VXD_RECORD_NAME);
      if (!UTIL_MatchPattern(fullName, view.m_pszPattern)) continue;
    }
    if (!_servable(view)) continue;
    _fillResult(*view.m_pRecord, name, result);
    ++*view.m_pEntryCount;
    *error = 0;
    found = true;
  }
  if (!found && *error == 0) *error = ERROR_NO_MORE_FILES;
  return found;
}

void _closeFindState(vxdFCB* fcb) {
  vxdFindState& state = fcb->m_ffi;
  if (state.m_hCacheDirFile != nullptr) {
    WORD ignored = 0;
    R0_CloseFile(state.m_hCacheDirFile, &ignored);
  }
  _HeapFree(state.m_pReadBuffer, 0);
  memset(&state, 0, sizeof(state));
}

vxdScanView _fcbView(vxdFCB* fcb) {
  vxdFindState& s = fcb->m_ffi;
  std::string folder = fcb->m_szRPath;  // '/a/b/'
  std::replace(folder.begin(), folder.end(), '/', '\\');
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return vxdScanView{
      s.m_hCacheDirFile,  s.m_dwListingSize,   &s.m_dwPosition, &s.m_dwEntryCount, &s.m_record, &s.m_pReadBuffer,
      &s.m_dwBufferStart, &s.m_dwBufferLength, s.m_szPattern,   fcb->m_szLPath,    folder};
}

vxdScanView _handleView(TsdFindHandle* h) {
  std::string folder = h->m_szRemotePath[0] != '\0' ? h->m_szRemotePath + 4 : "";  // '|a|b' after "root"
  std::replace(folder.begin(), folder.end(), '|', '\\');
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return vxdScanView{
      h->m_hLocalFile,     h->m_dwListingSize,   &h->m_dwPosition, &h->m_dwEntryCount, &h->m_record, &h->m_pReadBuffer,
      &h->m_dwBufferStart, &h->m_dwBufferLength, h->m_szPattern,   h->m_szSiteFolder,  folder};
}

DWORD _listingSize(HANDLE file) {
  WORD ignored = 0;
  ULONGLONG size = R0_GetFileSize(file, &ignored);
  if (size > 0xFFFFFFFFull) size = 0xFFFFFFFFull;
  return static_cast<DWORD>(size);
}

HANDLE _openListing(const char* path, WORD* error) {
  BYTE action = 0;
  *error = 0;
  if (path[0] == '\0') {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return R0_OpenCreateFile(TRUE, path, kListingMode, 0, ACTION_OPENEXISTING, 0, error, &action);
}

// The error of a listing still missing after the explore attempt: a failed or unanswered explore is not an
// empty folder (59; 32 when the listing's name belongs to another item), and neither is an explore that
// reported success without writing the listing.
WORD _missingAfterExplore(const vxdFCB* fcb, bool explored) {
  if (!explored) return ERROR_NO_MORE_FILES;
  if (fcb->m_nR3Error == ERROR_SHARING_VIOLATION || R3_IsServiceFailure(fcb->m_nR3Error))
    return static_cast<WORD>(fcb->m_nR3Error);
  return ERROR_UNEXP_NET_ERR;
}

void _freeHandle(TsdFindHandle* handle) {
  if (handle == nullptr) return;
  if (handle->m_hLocalFile != nullptr) {
    WORD ignored = 0;
    R0_CloseFile(handle->m_hLocalFile, &ignored);
  }
  _HeapFree(handle->m_pReadBuffer, 0);
  _HeapFree(handle, 0);
}

// Fills a zeroed handle from '<DefCacheDir><share folder>\<folder path>\<pattern>'. The site cache folder is the
// path's own share folder. When the path does not lie under the cache root the listing fields stay empty. 0, or
// 206 when a part does not fit its field.
DWORD _parseCachePath(const char* fullLocalPath, TsdFindHandle* handle) {
  const char* lastSlash = strrchr(fullLocalPath, '\\');
  const char* pattern = lastSlash != nullptr ? lastSlash + 1 : fullLocalPath;
  if (!_copyText(handle->m_szPattern, sizeof(handle->m_szPattern), pattern) ||
      !_copyText(handle->m_szPatternFree, sizeof(handle->m_szPatternFree), pattern)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  char site[VXD_PATH_SIZE];
  if (!UTIL_SiteFolderFromCachePath(fullLocalPath, site, sizeof(site))) return 0;
  std::string root = glb_appParams.GetDefCacheDir();
  size_t siteLength = strlen(site);
  if (siteLength <= root.size() + 1 || strlen(fullLocalPath) < siteLength || fullLocalPath[siteLength - 1] != '\\') {
    return 0;
  }
  std::string share(site + root.size(), siteLength - root.size() - 1);
  size_t open = share.rfind('(');
  DWORD siteId = 0;
  if (open != std::string::npos) {
    for (size_t i = open + 1; i < share.size() && share[i] >= '0' && share[i] <= '9'; ++i) {
      siteId = siteId * 10 + static_cast<DWORD>(share[i] - '0');
    }
  }
  std::string rest(fullLocalPath + siteLength);
  size_t cut = rest.rfind('\\');
  std::string folder = cut == std::string::npos ? std::string() : rest.substr(0, cut);
  std::string remote = "root\\" + folder;
  std::string dotted = "root." + folder + ".";
  if (folder.empty()) dotted = "root.";
  std::string listing = PENDREC_FolderListingName("\\" + folder + (folder.empty() ? "" : "\\"));
  std::replace(remote.begin(), remote.end(), '\\', '|');
  std::replace(dotted.begin(), dotted.end(), '\\', '.');
  if (!_copyText(handle->m_szSiteFolder, sizeof(handle->m_szSiteFolder), site) ||
      !_copyText(handle->m_szRemotePath, sizeof(handle->m_szRemotePath), remote.c_str()) ||
      !_copyText(handle->m_szDottedPrefix, sizeof(handle->m_szDottedPrefix), dotted.c_str()) ||
      !_copyText(handle->m_szListingName, sizeof(handle->m_szListingName), listing.c_str()) ||
      siteLength + listing.size() + 1 > VXD_PATH_SIZE) {
    memset(handle->m_szSiteFolder, 0, sizeof(handle->m_szSiteFolder));
    memset(handle->m_szListingName, 0, sizeof(handle->m_szListingName));
    return ERROR_FILENAME_EXCED_RANGE;
  }
  handle->m_nSiteId = siteId;
  return 0;
}

// Claims the listing a handle reads for its folder. The FCB's own claim is used when the FCB names this listing,
// so the two readers agree on the owner. *owner receives the owner; *made tells whether this call made the claim.
DWORD _claimHandleListing(vxdFCB* fcb, vxdVolume* volume, const TsdFindHandle* handle, std::string* owner, BOOL* made) {
  *made = FALSE;
  if (!VCB_IsVolume(volume) || handle->m_szListingName[0] == '\0') return 0;
  if (fcb != nullptr && FCB_IsFCB(fcb) && lstrcmpiA(fcb->m_szLDirName, handle->m_szListingName) == 0) {
    *owner = fcb->m_szRPath;
  } else {
    *owner = handle->m_szRemotePath + 4;  // "|docs|2024" after "root"
    std::replace(owner->begin(), owner->end(), '|', '/');
    if (owner->empty() || owner->back() != '/') *owner += '/';
  }
  return VCB_ClaimCacheNameEx(volume, handle->m_szListingName, owner->c_str(), made);
}

// ---------------------------------------------------------------------------------------------------------------
// DOS-style search
// ---------------------------------------------------------------------------------------------------------------

WORD _nextEnumId() {
  for (;;) {
    WORD id = static_cast<WORD>(g_enumIdCounter.fetch_add(1) + 1);
    if (id != 0) return id;
  }
}

void _freeDosEnum(vxdDOSEnum* e) {
  if (e == nullptr) return;
  e->fc_nSignature = 0;
  _HeapFree(e->m_pEntries, 0);
  _HeapFree(e, 0);
}

// Fills the platform's search entry from one kept result.
void _fillSearchEntry(const WIN32_FIND_DATAA& found, srch_entry* entry) {
  const char* name = found.cAlternateFileName[0] != '\0' ? found.cAlternateFileName : found.cFileName;
  size_t n = strlen(name);
  memset(entry->se_name, 0, sizeof(entry->se_name));
  memcpy(entry->se_name, name, std::min(n, sizeof(entry->se_name)));
  entry->se_attrib = static_cast<BYTE>(found.dwFileAttributes);
  DWORD dos = IFSMgr_Win32ToDosTime(found.ftLastWriteTime);
  entry->se_date = static_cast<WORD>(dos >> 16);
  entry->se_time = static_cast<WORD>(dos & 0xFFFF);
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry->se_size = 0;
  } else if (found.nFileSizeHigh != 0) {
    entry->se_size = 0xFFFFFFFFu;
  } else {
    entry->se_size = found.nFileSizeLow;
  }
}

WORD _keyEnumId(const srch_entry* entry) {
  return static_cast<WORD>(entry->se_key.sk_netFSD[0] | (entry->se_key.sk_netFSD[1] << 8));
}

void _setKeyEnumId(srch_entry* entry, WORD id) {
  entry->se_key.sk_netFSD[0] = static_cast<BYTE>(id & 0xFF);
  entry->se_key.sk_netFSD[1] = static_cast<BYTE>(id >> 8);
}

int PLSRV_SearchNext(vxdVolume* volume, vxdCCB* ccb, srch_entry* entry) {
  if (!CCB_IsConnection(ccb)) return ERROR_NO_MORE_FILES;
  WORD id = _keyEnumId(entry);
  if (id == 0) return ERROR_NO_MORE_FILES;
  std::lock_guard<std::mutex> lock(ccb->m_enumLock);
  vxdDOSEnum* e = ccb->m_pEnumHead;
  while (e != nullptr && e->m_wEnumId != id) e = e->m_pNext;
  if (e == nullptr) return ERROR_NO_MORE_FILES;
  if (e->m_nReadIndex < e->m_nEntries) {
    _fillSearchEntry(e->m_pEntries[e->m_nReadIndex], entry);
    ++e->m_nReadIndex;
    return 0;
  }
  if (e->m_pPrev != nullptr) e->m_pPrev->m_pNext = e->m_pNext; else ccb->m_pEnumHead = e->m_pNext;
  if (e->m_pNext != nullptr) e->m_pNext->m_pPrev = e->m_pPrev; else ccb->m_pEnumTail = e->m_pPrev;
  _freeDosEnum(e);
  _setKeyEnumId(entry, 0);
  return ERROR_NO_MORE_FILES;
}

// pattern: the search pattern in 11-character FCB form (NUL-terminated).
int PLSRV_SearchFirst(vxdFCB* fcb, vxdVolume* volume, vxdCCB* ccb, DWORD pid, const ParsedPath* ppath,
                      const char* localPath, const WCHAR* pattern, srch_entry* entry) {
  vxdTraceScope scope("PLSRV_SearchFirst()");
  DBG_Trace("szLocalPath=[%s]", localPath);
  if (!CCB_IsConnection(ccb)) return ERROR_NO_MORE_FILES;
  auto* e = static_cast<vxdDOSEnum*>(_HeapAllocate(sizeof(vxdDOSEnum), HEAPZEROINIT));
  if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  e->fc_nSignature = SIGFIND;
  e->m_dwPid = pid;
  e->m_wEnumId = _nextEnumId();
  e->m_pConnection = ccb;
  _setKeyEnumId(entry, 0);

  // The folder: every element but the last, each spelt as its parent's listing spells it.
  char site[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, site, sizeof(site))) {
    _freeDosEnum(e);
    return ERROR_NO_MORE_FILES;
  }
  std::string folder = site;
  int count = platform::ParsedPathElementCount(ppath);
  for (int i = 0; i + 1 < count; ++i) {
    WORD error = 0;
    std::string element = VXD_ElementToAnsi(platform::ParsedPathElement(ppath, i), &error);
    if (error != 0) {
      _freeDosEnum(e);
      return error;
    }
    std::string trial = folder + "\\" + element;
    WIN32_FIND_DATAA found;
    WORD findError = 0;
    TsdFindHandle* h = TSDR0_FindFirstFile(nullptr, volume, trial.c_str(), FILE_ATTRIBUTE_DIRECTORY | 0x06, &found,
                                           &findError, FALSE);
    if (h != nullptr) {
      element = found.cFileName;
      TSDR0_FindCloseFile(volume, h, &findError);
    }
    folder += "\\" + element;
  }
  folder += "\\*.*";
  if (!_copyText(e->m_szLocalPath, sizeof(e->m_szLocalPath), folder.c_str())) {
    _freeDosEnum(e);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  DBG_Trace("LocalPath: \"%s\"", e->m_szLocalPath);
  DBG_Trace("FCB Pattern: \"%s\"", platform::Utf16ToUtf8(std::u16string(pattern, 11)).c_str());

  WIN32_FIND_DATAA found;
  WORD error = 0;
  BYTE searchAttributes = entry->se_key.sk_attr;
  TsdFindHandle* h = TSDR0_FindFirstFile(fcb, volume, e->m_szLocalPath, searchAttributes, &found, &error, TRUE);
  if (h == nullptr) {
    _freeDosEnum(e);
    return error;
  }
  DWORD exclude = ~static_cast<DWORD>(searchAttributes) &
                  (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
  for (;;) {
    DBG_Trace("Exclude Mask = %x, atts = %x\n", exclude, found.dwFileAttributes);
    if ((found.dwFileAttributes & exclude) == 0) {
      const char* name = found.cAlternateFileName[0] != '\0' ? found.cAlternateFileName : found.cFileName;
      std::u16string wide = platform::Utf8ToUtf16(name);
      WCHAR fcbName[12] = {};
      ShortToFcb(fcbName, wide.c_str(), static_cast<UINT>(wide.size() * sizeof(WCHAR)));
      if (IFSMgr_MetaMatch(pattern, fcbName, MATCH_FCB)) {
        if (e->m_nEntries == e->m_nCapacity) {
          DWORD capacity = e->m_nCapacity == 0 ? 1 : e->m_nCapacity + 8;
          auto* grown = static_cast<WIN32_FIND_DATAA*>(_HeapAllocate(capacity * sizeof(WIN32_FIND_DATAA), 0));
          if (grown == nullptr) {
            TSDR0_FindCloseFile(volume, h, &error);
            _freeDosEnum(e);
            return ERROR_NOT_ENOUGH_MEMORY;
          }
          if (e->m_nEntries != 0) memcpy(grown, e->m_pEntries, e->m_nEntries * sizeof(WIN32_FIND_DATAA));
          _HeapFree(e->m_pEntries, 0);
          e->m_pEntries = grown;
          e->m_nCapacity = capacity;
        }
        e->m_pEntries[e->m_nEntries++] = found;
      }
    }
    if (!TSDR0_FindNextFile(volume, h, &found, &error)) break;
  }
  TSDR0_FindCloseFile(volume, h, &error);
  if (e->m_nEntries == 0) {
    _freeDosEnum(e);
    return ERROR_NO_MORE_FILES;
  }
  _setKeyEnumId(entry, e->m_wEnumId);
  DBG_Trace("Enum ID: %d", e->m_wEnumId);
  memset(entry->se_key.sk_localFSD, 0, sizeof(entry->se_key.sk_localFSD));
  {
    std::lock_guard<std::mutex> lock(ccb->m_enumLock);
    e->m_pPrev = ccb->m_pEnumTail;
    e->m_pNext = nullptr;
    if (ccb->m_pEnumTail != nullptr) ccb->m_pEnumTail->m_pNext = e; else ccb->m_pEnumHead = e;
    ccb->m_pEnumTail = e;
  }
  return PLSRV_SearchNext(volume, ccb, entry);
}

// The two local paths of a find request; the longer one is used. 0 or the error.
DWORD _chooseLocalPath(ioreq* pir, char* chosen, size_t size) {
  char local1[VXD_PATH_SIZE] = {};
  char local2[VXD_PATH_SIZE] = {};
  DWORD e1 = MakeLocalFromPioReq(pir, local1, sizeof(local1), TRUE);
  DBG_Trace("MakeLocalFromPioReq(sLocalPath1=%s) using UnparsedPath", local1);
  DWORD e2 = MakeLocalFromPioReq(pir, local2, sizeof(local2), FALSE);
  DBG_Trace("MakeLocalFromPioReq(sLocalPath2=%s) using ParsedPath", local2);
  pir->ir_error = 0;
  if (e1 != 0 && e2 != 0) return e1;
  const char* use = e1 != 0 ? local2 : e2 != 0 ? local1 : nullptr;
  if (use == nullptr) {
    use = strlen(local2) > strlen(local1) ? local2 : local1;
  }
  DBG_Trace("**** WE ARE USING %s\n", use);
  if (use != local1) DBG_Trace("This is different than before!!!!!\n");
  return _copyText(chosen, size, use) ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

int _fsSearchFirst(ioreq* pir, vxdVolume* volume, vxdFCB* fcb) {
  vxdTraceScope scope("_fs_SearchFirst()");
  DBG_DumpPath(pir);
  DBG_DumpFileName(pir);
  DBG_Trace(" ir_rh=0x%lX, ir_flags=0x%X, ir_attr=0x%X", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pir->ir_rh)),
            pir->ir_flags, pir->ir_attr);
  char local[VXD_PATH_SIZE] = {};
  DWORD e = _chooseLocalPath(pir, local, sizeof(local));
  auto* entry = static_cast<srch_entry*>(pir->ir_data);
  if (entry == nullptr) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return pir->ir_error;
  }
  if (pir->ir_attr & FILE_ATTRIBUTE_LABEL) {
    DBG_Trace("PLFSD_SearchFirst: Returning Volume Label");
    char label[12];
    FIND_VolumeLabel(volume, label);
    entry->se_attrib = FILE_ATTRIBUTE_LABEL;
    entry->se_time = 0;
    entry->se_date = 0;
    entry->se_size = 0;
    memset(entry->se_name, ' ', 12);
    memcpy(entry->se_name, label, strlen(label) + 1);
    entry->se_name[12] = '\0';
    DBG_Trace("  Volume Label: \"%s\"", volume->m_szShare);
    DBG_Trace("  Volume Label: \"%s\"", label);
    pir->ir_error = 0;
    return 0;
  }
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  // The pattern: the last element in FCB form; a path without elements matches everything.
  WCHAR pattern[12];
  for (int i = 0; i < 11; ++i) pattern[i] = u'?';
  pattern[11] = 0;
  memset(entry->se_key.sk_pattern, 0, sizeof(entry->se_key.sk_pattern));
  if (pir->ir_ppath != nullptr && !IFSIsRoot(pir->ir_ppath)) {
    const PathElement* last = IFSLastElement(pir->ir_ppath);
    UINT bytes = last->pe_length >= 2 ? last->pe_length - 2u : 0u;
    ShortToFcb(pattern, last->pe_unichars, bytes);
    for (int i = 0; i < 11; ++i) {
      entry->se_key.sk_pattern[i] = pattern[i] < 0x80 ? static_cast<BYTE>(pattern[i]) : static_cast<BYTE>('?');
    }
  }
  entry->se_key.sk_attr = static_cast<BYTE>(pir->ir_attr);
  pir->ir_error = PLSRV_SearchFirst(fcb, volume, volume->m_hNetVolHandle, pir->ir_pid, pir->ir_ppath, local, pattern,
                                    entry);
  return pir->ir_error;
}

int _fsSearchNext(ioreq* pir, vxdVolume* volume) {
  vxdTraceScope scope("_fsSearchNext()");
  auto* entry = static_cast<srch_entry*>(pir->ir_data);
  if (entry == nullptr) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return pir->ir_error;
  }
  pir->ir_error = PLSRV_SearchNext(volume, volume->m_hNetVolHandle, entry);
  return pir->ir_error;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------------
// Records and listing files
// -----------------------------------------------------------------------------------------------------------------

bool LISTING_RecordName(const TsdListingRecord& record, char* name, size_t size) {
  if (record.m_wLength == 0 || size == 0) return false;
  size_t full = strnlen(record.m_szName, VXD_RECORD_NAME);
  if (full == 0 || !platform::IsValidUtf8(record.m_szName, full)) return false;
  if (memchr(record.m_szName, '\\', full) != nullptr || memchr(record.m_szName, '/', full) != nullptr) return false;
  size_t n = platform::Utf8FitLength(record.m_szName, full, std::min<size_t>(VXD_RESULT_NAME, size - 1));
  memcpy(name, record.m_szName, n);
  name[n] = '\0';
  return n != 0;
}

DWORD LISTING_MakeRecord(TsdListingRecord* record, DWORD attributes, const char* name) {
  memset(record, 0, sizeof(*record));
  if (!_copyText(record->m_szName, sizeof(record->m_szName), name)) return ERROR_FILENAME_EXCED_RANGE;
  record->m_wLength = TSD_RECORD_SIZE;
  record->m_dwAttributes = attributes;
  return 0;
}

DWORD LISTING_Append(const char* listingPath, const TsdListingRecord& record) {
  std::lock_guard<std::mutex> lock(g_listingLock);
  WORD error = 0;
  HANDLE file = _openListing(listingPath, &error);
  if (file == nullptr) return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  WORD ignored = 0;
  vxdListingStamp before;
  bool stamped = _listingStamp(file, &before);
  ULONGLONG end = stamped ? before.m_qwSize : R0_GetFileSize(file, &ignored);
  // A listing whose length is not a whole number of records gets the record after its last whole one.
  end -= end % TSD_RECORD_SIZE;
  DWORD written = R0_WriteFile(FALSE, file, &record, TSD_RECORD_SIZE, end, &error);
  std::string key = _indexKey(record);
  _indexAfterWrite(file, stamped && error == 0 && written == TSD_RECORD_SIZE ? &before : nullptr, [&](auto& names) {
    if (!key.empty()) names[key].push_back(static_cast<DWORD>(end));
  });
  R0_CloseFile(file, &ignored);
  return error;
}

void LISTING_Forget(const char* listingPath) {
  WORD error = 0;
  HANDLE file = _openListing(listingPath, &error);
  if (file == nullptr) return;
  vxdListingStamp stamp;
  if (_listingStamp(file, &stamp)) {
    std::lock_guard<std::mutex> lock(g_indexLock);
    g_indexes.erase(std::make_pair(stamp.m_dwVolume, stamp.m_qwFile));
  }
  WORD ignored = 0;
  R0_CloseFile(file, &ignored);
}

BOOL LISTING_UpdateEntry(vxdFCB* fcb, int mode, DWORD argument, TsdListingRecord* before, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  DWORD createError = 0;
  vxdFCB* temp = FCB_Create(fcb->m_pVolume, fcb->m_szOrigName, &createError);
  if (temp == nullptr) {
    *error = static_cast<WORD>(createError);
    return FALSE;
  }
  BOOL done = FALSE;
  if (FCB_CacheFindFirst(temp, 0, error, FALSE) != nullptr) {
    if (before != nullptr) *before = temp->m_ffi.m_record;
    done = FCB_CacheScan(temp, error, mode, argument);
    WORD closeError = 0;
    FCB_CacheFindClose(temp, &closeError);
  }
  FCB_Release(temp);
  return done;
}

std::string VXD_ElementToAnsi(const PathElement* element, WORD* error) {
  BYTE text[VXD_ANSI_PATH + 1];
  UINT count = element->pe_length >= 2 ? element->pe_length - 2u : 0u;
  QWORD r = UniToBCS(text, element->pe_unichars, count, VXD_ANSI_PATH, BCS_WANSI);
  if (r.ddUpper != 0) {
    *error = static_cast<WORD>(r.ddUpper == ERROR_FILENAME_EXCED_RANGE ? ERROR_FILENAME_EXCED_RANGE
                                                                       : ERROR_INVALID_NAME);
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(text), r.ddLower);
}

std::string FCB_FolderDrivePath(const vxdFCB* fcb) {
  std::string path = fcb->m_szOrigName;
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos || cut == 0) return "\\";
  return path.substr(0, cut);
}

void FIND_CopyToFindData(const WIN32_FIND_DATAA& entry, WIN32_FIND_DATAW* out) {
  memset(out, 0, sizeof(*out));
  out->dwFileAttributes = entry.dwFileAttributes;
  out->ftCreationTime = entry.ftCreationTime;
  out->ftLastAccessTime = entry.ftLastAccessTime;
  out->ftLastWriteTime = entry.ftLastWriteTime;
  out->nFileSizeHigh = entry.nFileSizeHigh;
  out->nFileSizeLow = entry.nFileSizeLow;
  QWORD r = BCSToUni(out->cFileName, reinterpret_cast<const BYTE*>(entry.cFileName),
                     static_cast<UINT>(strnlen(entry.cFileName, sizeof(entry.cFileName))),
                     (MAX_PATH - 1) * sizeof(WCHAR), BCS_WANSI);
  if (r.ddUpper == 0) out->cFileName[r.ddLower / sizeof(WCHAR)] = 0;
  r = BCSToUni(out->cAlternateFileName, reinterpret_cast<const BYTE*>(entry.cAlternateFileName),
               static_cast<UINT>(strnlen(entry.cAlternateFileName, sizeof(entry.cAlternateFileName))),
               13 * sizeof(WCHAR), BCS_WANSI);
  if (r.ddUpper == 0) out->cAlternateFileName[r.ddLower / sizeof(WCHAR)] = 0;
}

void FIND_VolumeLabel(const vxdVolume* volume, char label[12]) {
  static const char kAllowed[] = "!#$%&()-^_{}~";
  size_t n = 0;
  for (const char* p = volume->m_szShare; *p != '\0' && n < 11; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(kAllowed, c);
    if (ok) label[n++] = c;
  }
  label[n] = '\0';
}

// -----------------------------------------------------------------------------------------------------------------
// Pattern matching
// -----------------------------------------------------------------------------------------------------------------

BOOL UTIL_MatchPattern(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return FALSE;
  bool exact = strpbrk(pattern, "*?") == nullptr;
  const char* n = name;
  const char* p = pattern;
  while (*p != '\0') {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return TRUE;
      if (*p == '?') continue;
      while (*n != '\0' && *n != *p) ++n;  // the character after '*' is compared exactly
      if (*n == '\0') return FALSE;
      ++n;
      ++p;
    } else if (*p == '?') {
      if (*n == '\0') return FALSE;
      n = CharNextA(n);
      ++p;
    } else {
      if (*n == '\0' || platform::AsciiLower(*p) != platform::AsciiLower(*n)) return FALSE;
      ++n;
      ++p;
    }
  }
  if (exact && *n != '\0') return FALSE;
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------------
// FCB reader
// -----------------------------------------------------------------------------------------------------------------

static vxdFCB* _cacheFindFirst(vxdFCB* fcb, DWORD searchAttributes, WORD* error, BOOL exploreIfMissing) {
  vxdTraceScope scope("FCB_CacheFindFirst()");
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  DBG_DumpFCB(fcb);
  _closeFindState(fcb);  // a listing left open by an earlier lookup is closed, never leaked
  char listing[VXD_PATH_SIZE];
  DWORD e = FCB_GetListingPath(fcb, listing, sizeof(listing));
  if (e != 0) {
    *error = static_cast<WORD>(e);
    return nullptr;
  }
  BOOL claimed = FALSE;
  if (VCB_ClaimCacheNameEx(fcb->m_pVolume, fcb->m_szLDirName, fcb->m_szRPath, &claimed) != 0) {
    DBG_Trace("FCB_CacheFindFirst(listing name held by another item)");
    *error = ERROR_SHARING_VIOLATION;
    return nullptr;
  }
  *error = 0;
  WORD openError = 0;
  HANDLE file = nullptr;
  // A listing missing or past its lifetime is fetched (when the caller allows it) before it is read.
  bool explored = exploreIfMissing != FALSE;
  if (explored) FCB_R3_REFRESH(fcb, listing);
  DBG_Trace("R0_OpenCreateFile(%s)", listing);
  file = _openListing(listing, &openError);
  DBG_Trace("returned nError=%d, bAction=%d, m_ffi.m_hCacheDirFile=%d", openError, 0, file != nullptr ? 1 : 0);
  if (file == nullptr) {
    *error = _missingAfterExplore(fcb, explored);
    DBG_Trace("FCB_CacheFindFirst(After download attempt, still couldnt open)");
    // No listing came: the name claimed for it here may belong to a real item later.
    if (claimed) VCB_ReleaseCacheNameOf(fcb->m_pVolume, fcb->m_szLDirName, fcb->m_szRPath);
    return nullptr;
  }
  vxdFindState& state = fcb->m_ffi;
  state.m_hCacheDirFile = file;
  state.m_dwListingSize = _listingSize(file);
  state.m_dwSearchAttributes = searchAttributes;
  if (state.m_dwListingSize == 0) {
    DBG_Trace("FCB_CacheFindFirst(empty file)");
  } else {
    const char* pattern = fcb->m_szRName[0] != '\0' ? fcb->m_szRName : "*.*";
    if (!_copyText(state.m_szPattern, sizeof(state.m_szPattern), pattern)) {
      _closeFindState(fcb);
      *error = ERROR_FILENAME_EXCED_RANGE;
      return nullptr;
    }
    if (FCB_CacheScan(fcb, error, FCB_SCAN_NEXT, 0) && *error == 0) return fcb;
    DBG_Trace("FCB_CacheFindFirst(file not found)");
  }
  _closeFindState(fcb);
  *error = ERROR_NO_MORE_FILES;
  return nullptr;
}

vxdFCB* FCB_CacheFindFirst(vxdFCB* fcb, DWORD searchAttributes, WORD* error, BOOL exploreIfMissing) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  try {
    return _cacheFindFirst(fcb, searchAttributes, error, exploreIfMissing);
  } catch (...) {
    if (FCB_IsFCB(fcb)) _closeFindState(fcb);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

BOOL FCB_CacheFindNext(vxdFCB* fcb, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return FCB_CacheScan(fcb, error, FCB_SCAN_NEXT, 0);
}

LONG FCB_CacheFindClose(vxdFCB* fcb, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  *error = 0;
  BOOL closed = TRUE;
  if (fcb->m_ffi.m_hCacheDirFile != nullptr) {
    closed = R0_CloseFile(fcb->m_ffi.m_hCacheDirFile, error);
    fcb->m_ffi.m_hCacheDirFile = nullptr;
  }
  _closeFindState(fcb);
  return closed;
}

BOOL FCB_CacheScan(vxdFCB* fcb, WORD* error, int mode, DWORD argument) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fcb) || fcb->m_ffi.m_hCacheDirFile == nullptr) {
    *error = ERROR_NO_MORE_FILES;
    return FALSE;
  }
  vxdFindState& state = fcb->m_ffi;
  if (mode != FCB_SCAN_NEXT) {
    // Updates always search from the first record, in the listing as it is now.
    state.m_dwPosition = 0;
    state.m_dwBufferLength = 0;
  }
  vxdScanView view = _fcbView(fcb);
  bool found = _scanNext(view, &fcb->m_findResult, error);
  if (mode == FCB_SCAN_NEXT || !found) return found ? TRUE : FALSE;
  if (mode != FCB_SCAN_DELETE && mode != FCB_SCAN_SETSIZE) return TRUE;
  // Only the changed bytes are written: a size written back never revives a record another request blanked.
  DWORD position = state.m_dwPosition - TSD_RECORD_SIZE;
  WORD writeError = 0;
  {
    std::lock_guard<std::mutex> lock(g_listingLock);
    vxdListingStamp before;
    bool stamped = _listingStamp(state.m_hCacheDirFile, &before);
    std::string key = _indexKey(state.m_record);
    if (mode == FCB_SCAN_DELETE) {
      memset(&state.m_record, 0, sizeof(state.m_record));
      R0_WriteFile(FALSE, state.m_hCacheDirFile, &state.m_record, TSD_RECORD_SIZE, position, &writeError);
    } else {
      state.m_record.m_dwSizeLow = argument;
      BYTE size[4] = {static_cast<BYTE>(argument), static_cast<BYTE>(argument >> 8), static_cast<BYTE>(argument >> 16),
                      static_cast<BYTE>(argument >> 24)};
      R0_WriteFile(FALSE, state.m_hCacheDirFile, size, sizeof(size), position + offsetof(TsdListingRecord, m_dwSizeLow),
                   &writeError);
    }
    _indexAfterWrite(state.m_hCacheDirFile, stamped && writeError == 0 ? &before : nullptr, [&](auto& names) {
      if (mode == FCB_SCAN_DELETE) _indexRemove(names, key, position);
    });
  }
  state.m_dwBufferLength = 0;
  *error = writeError;
  return writeError == 0 ? TRUE : FALSE;
}

BOOL FCB_ResolveLongNamesEx(vxdFCB* fcb, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  try {
    std::string path = fcb->m_szOrigName;
    std::string result;
    size_t start = 0;
    bool failed = false;
    while (start <= path.size()) {
      size_t end = path.find('\\', start);
      if (end == std::string::npos) end = path.size();
      std::string component = path.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      std::string trial = result + "\\" + component;
      if (failed) {
        result = trial;
        continue;
      }
      DWORD createError = 0;
      vxdFCB* temp = FCB_Create(fcb->m_pVolume, trial.c_str(), &createError);
      if (temp == nullptr) {
        *error = static_cast<WORD>(createError);
        return FALSE;
      }
      WORD findError = 0;
      if (FCB_CacheFindFirst(temp, 0, &findError, TRUE) != nullptr) {
        result += "\\";
        result += temp->m_findResult.cFileName;
        FCB_CacheFindClose(temp, &findError);
      } else {
        if (!VXD_IsAbsence(findError)) {
          // The folder's contents cannot be learnt: keep the spelling and stop exploring.
          failed = true;
          *error = findError;
        }
        result = trial;
      }
      FCB_Release(temp);
    }
    if (failed) return FALSE;
    if (result.empty()) result = "\\";
    DWORD e = FCB_SetNames(fcb, result.c_str());
    if (e != 0) {
      FCB_SetNames(fcb, path.c_str());
      *error = static_cast<WORD>(e);
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FCB_ResolveLongNames(vxdFCB* fcb) {
  WORD error = 0;
  return FCB_ResolveLongNamesEx(fcb, &error);
}

// -----------------------------------------------------------------------------------------------------------------
// Handle reader
// -----------------------------------------------------------------------------------------------------------------

static TsdFindHandle* _findFirstFile(vxdFCB* fcb, vxdVolume* volume, const char* fullLocalPath,
                                     DWORD searchAttributes, WIN32_FIND_DATAA* result, WORD* error,
                                     BOOL exploreIfMissing) {
  auto* handle = static_cast<TsdFindHandle*>(_HeapAllocate(sizeof(TsdFindHandle), HEAPZEROINIT));
  if (handle == nullptr) {
    DBG_Trace("TSDR0_FindFirstFile(OutOfMemory)");
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  DWORD e = _parseCachePath(fullLocalPath != nullptr ? fullLocalPath : "", handle);
  if (e != 0) {
    _freeHandle(handle);
    *error = static_cast<WORD>(e);
    return nullptr;
  }
  char listing[VXD_PATH_SIZE] = {};
  if (handle->m_szListingName[0] != '\0') {
    std::string path = std::string(handle->m_szSiteFolder) + handle->m_szListingName;
    _copyText(listing, sizeof(listing), path.c_str());  // fits: checked when the path was parsed
  }
  std::string listingOwner;
  BOOL claimed = FALSE;
  if (_claimHandleListing(fcb, volume, handle, &listingOwner, &claimed) != 0) {
    _freeHandle(handle);
    *error = ERROR_SHARING_VIOLATION;
    return nullptr;
  }
  WORD openError = 0;
  // A listing missing or past its lifetime is fetched (when the caller allows it) before it is read.
  bool explored = volume != nullptr && exploreIfMissing && fcb != nullptr && FCB_IsFCB(fcb) && listing[0] != '\0';
  if (explored) FCB_R3_REFRESH(fcb, listing);
  DBG_Trace("R0_OpenCreateFile(%s)", listing);
  handle->m_hLocalFile = _openListing(listing, &openError);
  DBG_Trace("returned nError=%d, bAction=%d, m_hLocalFile=%d", openError, 0, handle->m_hLocalFile != nullptr ? 1 : 0);
  if (handle->m_hLocalFile == nullptr) {
    {
      *error = explored ? _missingAfterExplore(fcb, true) : ERROR_NO_MORE_FILES;
      DBG_Trace("TSDR0_FindFirstFile(downloaded but couldnt open)");
      // No listing came: the name claimed for it here may belong to a real item later.
      if (claimed) VCB_ReleaseCacheNameOf(volume, handle->m_szListingName, listingOwner.c_str());
      _freeHandle(handle);
      return nullptr;
    }
  }
  handle->m_dwListingSize = _listingSize(handle->m_hLocalFile);
  handle->m_dwSearchAttributes = searchAttributes;
  if (handle->m_dwListingSize == 0) {
    DBG_Trace("TSDR0_FindFirstFile(empty file)");
  } else {
    vxdScanView view = _handleView(handle);
    if (_scanNext(view, result, error) && *error == 0) return handle;
    DBG_Trace("TSDR0_FindFirstFile(file not found)");
  }
  _freeHandle(handle);
  *error = ERROR_NO_MORE_FILES;
  return nullptr;
}

TsdFindHandle* TSDR0_FindFirstFile(vxdFCB* fcb, vxdVolume* volume, const char* fullLocalPath,
                                   DWORD searchAttributes, WIN32_FIND_DATAA* result, WORD* error,
                                   BOOL exploreIfMissing) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  WIN32_FIND_DATAA scratch;
  if (result == nullptr) result = &scratch;
  *error = 0;
  try {
    return _findFirstFile(fcb, volume, fullLocalPath, searchAttributes, result, error, exploreIfMissing);
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

BOOL TSDR0_FindNextFile(vxdVolume* volume, TsdFindHandle* handle, WIN32_FIND_DATAA* result, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (handle == nullptr || handle->m_hLocalFile == nullptr) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  WIN32_FIND_DATAA scratch;
  if (result == nullptr) result = &scratch;
  vxdScanView view = _handleView(handle);
  return _scanNext(view, result, error) ? TRUE : FALSE;
}

LONG TSDR0_FindCloseFile(vxdVolume* volume, TsdFindHandle* handle, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  DBG_Trace("TSDR0_FindCloseFile");
  if (handle == nullptr) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  *error = 0;
  BOOL closed = TRUE;
  if (handle->m_hLocalFile != nullptr) {
    closed = R0_CloseFile(handle->m_hLocalFile, error);
    handle->m_hLocalFile = nullptr;
  }
  _freeHandle(handle);
  return closed;
}

// -----------------------------------------------------------------------------------------------------------------
// Platform entry points
// -----------------------------------------------------------------------------------------------------------------

static int _findFirst(ioreq* pir) {
  vxdTraceScope scope("PLFSD_FindFirst()");
  DBG_DumpPath(pir);
  DBG_DumpFileName(pir);
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  char local[VXD_PATH_SIZE] = {};
  DWORD e = _chooseLocalPath(pir, local, sizeof(local));
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD be = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  if (e == 0) e = be;
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  DBG_Trace("PLFSD_FindFirst(%s)", drivePath);
  bool label = (pir->ir_attr & FILE_ATTRIBUTE_LABEL) != 0;  // the label needs no listing
  if (!label) {
    // A name no item of the drive can have, or a folder it cannot list, is refused before anything is fetched.
    std::string checked = drivePath;
    size_t slash = checked.rfind('\\');
    DWORD kind = VXD_ITEM_FILE;
    if (slash != std::string::npos && strpbrk(checked.c_str() + slash + 1, "*?") != nullptr) {
      checked.resize(slash);
      kind = VXD_ITEM_FOLDER;
    }
    e = VCB_CheckServablePath(volume, checked.c_str(), kind);
    if (e != 0) {
      pir->ir_error = static_cast<int>(e);
      DBG_Trace("PLFSD_FindFirst(%s: too long for the drive)", drivePath);
      return pir->ir_error;
    }
  }
  DWORD createError = 0;
  vxdFCB* fcb = FCB_Create(volume, drivePath, &createError);
  if (fcb == nullptr) {
    pir->ir_error = static_cast<int>(createError != 0 ? createError : ERROR_NOT_ENOUGH_MEMORY);
    return pir->ir_error;
  }
  WORD error = 0;
  if (!FCB_ResolveLongNamesEx(fcb, &error) && !label) {
    FCB_Release(fcb);
    pir->ir_error = error;
    DBG_Trace("PLFSD_FindFirst(ir_error=%d)", error);
    return pir->ir_error;
  }
  pir->ir_error = 0;
  pir->ir_fh = nullptr;
  auto* out = static_cast<WIN32_FIND_DATAW*>(pir->ir_data);
  if (label) {
    DBG_Trace("PLFSD_FindFirst: Returning Volume Label");
    WIN32_FIND_DATAA entry = {};
    entry.dwFileAttributes = FILE_ATTRIBUTE_LABEL;
    FIND_VolumeLabel(volume, entry.cFileName);
    if (out != nullptr) FIND_CopyToFindData(entry, out);
    pir->ir_hfunc = &g_vxdFindFunctions;
    DBG_Trace("PLFSD_FindFirst(ERROR_SUCCESS)");
    FCB_Release(fcb);
    return 0;
  }
  auto* findEnum = static_cast<vxdFindEnum*>(_HeapAllocate(sizeof(vxdFindEnum), HEAPZEROINIT));
  WORD findError = 0;
  TsdFindHandle* handle = nullptr;
  if (findEnum == nullptr) {
    findError = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    findEnum->m_dwPid = pir->ir_pid;
    findEnum->fc_pVolume = volume;
    findEnum->m_dwSearchAttributes = pir->ir_attr;
    handle = TSDR0_FindFirstFile(fcb, volume, local, pir->ir_attr, &findEnum->m_findResult, &findError, TRUE);
    if (handle == nullptr) {
      // A listing that could not be fetched or read is reported as such, never as "not found".
      if (!R3_IsServiceFailure(findError) && findError != ERROR_SHARING_VIOLATION &&
          findError != ERROR_FILENAME_EXCED_RANGE && findError != ERROR_NOT_ENOUGH_MEMORY) {
        findError = ERROR_FILE_NOT_FOUND;
      }
    } else {
      while (strcmp(findEnum->m_findResult.cFileName, ".") == 0 || strcmp(findEnum->m_findResult.cFileName, "..") == 0) {
        if (!TSDR0_FindNextFile(volume, handle, &findEnum->m_findResult, &findError)) {
          WORD ignored = 0;
          TSDR0_FindCloseFile(volume, handle, &ignored);
          handle = nullptr;
          break;
        }
      }
    }
  }
  if (handle != nullptr) {
    findEnum->fc_nSignature = SIGFIND;
    findEnum->fc_FindHandle = handle;
    {
      auto live = std::make_shared<vxdLiveFind>();
      live->m_pEnum = findEnum;
      std::lock_guard<std::mutex> lock(g_findLock);
      g_finds[findEnum] = live;
    }
    pir->ir_fh = findEnum;
    pir->ir_hfunc = &g_vxdFindFunctions;
    if (pir->ir_attr & FILE_FLAG_IS_LFN) DBG_Trace("PLFSD_FindFirst: Returning Directory Entry");
    if (out != nullptr) FIND_CopyToFindData(findEnum->m_findResult, out);
    DBG_Trace("PLFSD_FindFirst(ERROR_SUCCESS)");
    FCB_Release(fcb);
    pir->ir_error = 0;
    return 0;
  }
  pir->ir_error = findError != 0 ? findError : ERROR_FILE_NOT_FOUND;
  _HeapFree(findEnum, 0);
  DBG_Trace("PLFSD_FindFirst(ERROR_FILE_NOT_FOUND)");
  FCB_Release(fcb);
  return pir->ir_error;
}

int PLFSD_FindFirst(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _findFirst(pir); });
}

static std::shared_ptr<vxdLiveFind> _liveFind(const void* address) {
  std::lock_guard<std::mutex> lock(g_findLock);
  auto it = g_finds.find(address);
  return it == g_finds.end() ? nullptr : it->second;
}

static int _findNext(ioreq* pir) {
  DBG_Trace("PLFSD_FindNext()");
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  std::shared_ptr<vxdLiveFind> live = _liveFind(pir->ir_fh);
  if (!live) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return pir->ir_error;
  }
  std::lock_guard<std::mutex> lock(live->m_lock);
  vxdFindEnum* findEnum = live->m_pEnum;
  if (findEnum == nullptr || findEnum->fc_nSignature != SIGFIND || findEnum->fc_pVolume != volume) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return pir->ir_error;
  }
  if (findEnum->fc_FindHandle == nullptr) {
    pir->ir_error = ERROR_NO_MORE_FILES;
    return pir->ir_error;
  }
  WORD error = 0;
  if (TSDR0_FindNextFile(volume, findEnum->fc_FindHandle, &findEnum->m_findResult, &error)) {
    auto* out = static_cast<WIN32_FIND_DATAW*>(pir->ir_data);
    if (out != nullptr) FIND_CopyToFindData(findEnum->m_findResult, out);
    pir->ir_error = 0;
    return 0;
  }
  WORD ignored = 0;
  TSDR0_FindCloseFile(volume, findEnum->fc_FindHandle, &ignored);
  findEnum->fc_FindHandle = nullptr;
  findEnum->m_wLastError = ERROR_NO_MORE_FILES;
  pir->ir_error = ERROR_NO_MORE_FILES;
  return pir->ir_error;
}

int PLFSD_FindNext(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _findNext(pir); });
}

static int _findClose(ioreq* pir) {
  DBG_Trace("PLFSD_FindClose()");
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  std::shared_ptr<vxdLiveFind> live;
  {
    std::lock_guard<std::mutex> lock(g_findLock);
    auto it = g_finds.find(pir->ir_fh);
    if (it != g_finds.end() && it->second->m_pEnum != nullptr) live = it->second;
    // The entry leaves the table only when it is this volume's (checked below under its own lock).
  }
  if (!live) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return -1;
  }
  std::lock_guard<std::mutex> entryLock(live->m_lock);
  vxdFindEnum* findEnum = live->m_pEnum;
  if (findEnum == nullptr || findEnum->fc_nSignature != SIGFIND || findEnum->fc_pVolume != volume) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_findLock);
    g_finds.erase(findEnum);
  }
  if (findEnum->fc_FindHandle != nullptr) {
    WORD ignored = 0;
    TSDR0_FindCloseFile(volume, findEnum->fc_FindHandle, &ignored);
  }
  findEnum->fc_nSignature = 0;
  _HeapFree(findEnum, 0);
  live->m_pEnum = nullptr;
  pir->ir_error = 0;
  return 0;
}

int PLFSD_FindClose(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _findClose(pir); });
}

int PLFSD_ErrorFunction(ioreq* pir) {
  if (pir != nullptr) pir->ir_error = ERROR_INVALID_FUNCTION;
  return ERROR_INVALID_FUNCTION;
}

int PLFSD_EnumerateHandle(ioreq* pir) {
  if (pir != nullptr) pir->ir_error = 0;
  return 0;
}

static int _searchFile(ioreq* pir) {
  vxdTraceScope scope("FS_SearchFile()");
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  DWORD createError = 0;
  vxdFCB* fcb = FCB_Create(volume, drivePath, &createError);
  if (fcb == nullptr) {
    pir->ir_error = static_cast<int>(createError != 0 ? createError : ERROR_NOT_ENOUGH_MEMORY);
    return pir->ir_error;
  }
  WORD error = 0;
  // Only a search-first for entries reads listings; a label or a search-next does not depend on them.
  bool needsListing = pir->ir_flags == SEARCH_FIRST && (pir->ir_attr & FILE_ATTRIBUTE_LABEL) == 0;
  if (!FCB_ResolveLongNamesEx(fcb, &error) && needsListing) {
    pir->ir_error = error;
  } else if (pir->ir_flags == SEARCH_FIRST) {
    _fsSearchFirst(pir, volume, fcb);
  } else if (pir->ir_flags == SEARCH_NEXT) {
    _fsSearchNext(pir, volume);
  } else {
    pir->ir_error = ERROR_INVALID_FUNCTION;
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_SearchFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _searchFile(pir); });
}

void PLSRV_FreeEnums(vxdCCB* ccb) {
  if (ccb == nullptr) return;
  std::lock_guard<std::mutex> lock(ccb->m_enumLock);
  vxdDOSEnum* e = ccb->m_pEnumHead;
  while (e != nullptr) {
    vxdDOSEnum* next = e->m_pNext;
    _freeDosEnum(e);
    e = next;
  }
  ccb->m_pEnumHead = nullptr;
  ccb->m_pEnumTail = nullptr;
}

static const hndlmisc g_findMisc = {
    IFS_VERSION,
    IFS_REVISION,
    NUM_HNDLMISC,
    {PLFSD_ErrorFunction, PLFSD_FindClose, PLFSD_ErrorFunction, PLFSD_ErrorFunction, PLFSD_ErrorFunction,
     PLFSD_ErrorFunction, PLFSD_ErrorFunction, PLFSD_EnumerateHandle}};

const hndlfunc g_vxdFindFunctions = {PLFSD_FindNext, PLFSD_ErrorFunction, &g_findMisc};
