// Directory and item operations: delete, rename and move, make, remove, check and query folders, attributes and
// the small volume-level answers. Every change goes to the service first and is then mirrored in the cache.
// Threading: each request works on its own temporary FCBs; listing writes go through the listing helpers.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tsNpFsd/tsPendingRecord.h"
#include "vxdOps.h"

namespace {

// Holds the uploads of item copies for the length of an item operation on their names (see PENDING_HoldCopy),
// in one order of names so that two operations never wait for each other.
class vxdCopyHold {
 public:
  vxdCopyHold(vxdFCB* first, vxdFCB* second = nullptr) {
    if (second && platform::AsciiCompareNoCase(first->m_szOrigName, second->m_szOrigName) > 0) std::swap(first, second);
    if (second && platform::AsciiCompareNoCase(first->m_szOrigName, second->m_szOrigName) == 0) second = nullptr;
    for (vxdFCB* fcb : {first, second}) {
      if (!fcb) continue;
      if (!PENDING_HoldCopy(fcb)) {
        m_bHeld = false;
        return;
      }
      m_held.push_back(fcb);
    }
  }
  ~vxdCopyHold() {
    for (auto held = m_held.rbegin(); held != m_held.rend(); ++held) PENDING_ReleaseCopy(*held);
  }
  vxdCopyHold(const vxdCopyHold&) = delete;
  vxdCopyHold& operator=(const vxdCopyHold&) = delete;
  // False when an upload in flight outlasted the wait: the operation is refused as busy.
  bool Held() const { return m_bHeld; }

 private:
  std::vector<vxdFCB*> m_held;
  bool m_bHeld = true;
};

// A temporary FCB for a request: made, resolved to the listings' spelling, released on scope exit.
class vxdTempFcb {
 public:
  vxdTempFcb(vxdVolume* volume, const char* drivePath) {
    DWORD error = 0;
    m_pFcb = FCB_Create(volume, drivePath, &error);
    m_wError = static_cast<WORD>(m_pFcb == nullptr ? (error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY) : 0);
  }
  ~vxdTempFcb() { FCB_Release(m_pFcb); }
  vxdTempFcb(const vxdTempFcb&) = delete;
  vxdTempFcb& operator=(const vxdTempFcb&) = delete;
  // Resolves the names; false with Error() set.
  bool Resolve() {
    if (m_pFcb == nullptr) return false;
    return FCB_ResolveLongNamesEx(m_pFcb, &m_wError) != FALSE;
  }
  vxdFCB* Get() const { return m_pFcb; }
  WORD Error() const { return m_wError; }

 private:
  vxdFCB* m_pFcb = nullptr;  // the FCB, null when it could not be made
  WORD m_wError = 0;         // why it could not be made or resolved
};

bool _isRootPath(const char* drivePath) { return drivePath[0] == '\0' || strcmp(drivePath, "\\") == 0; }

void _traceAttributeBits(const char* label, DWORD attributes) {
  struct Bit {
    DWORD m_dwValue;        // the bit
    const char* m_pszName;  // its name
  };
  static const Bit kBits[] = {{FILE_ATTRIBUTE_READONLY, "FILE_ATTRIBUTE_READONLY"},
                              {FILE_ATTRIBUTE_HIDDEN, "FILE_ATTRIBUTE_HIDDEN"},
                              {FILE_ATTRIBUTE_SYSTEM, "FILE_ATTRIBUTE_SYSTEM"},
                              {FILE_ATTRIBUTE_LABEL, "FILE_ATTRIBUTE_LABEL"},
                              {FILE_ATTRIBUTE_DIRECTORY, "FILE_ATTRIBUTE_DIRECTORY"},
                              {FILE_ATTRIBUTE_ARCHIVE, "FILE_ATTRIBUTE_ARCHIVE"},
                              {FILE_FLAG_WILDCARDS, "FILE_FLAG_WILDCARDS"},
                              {FILE_FLAG_HAS_STAR, "FILE_FLAG_HAS_STAR"},
                              {FILE_FLAG_LONG_PATH, "FILE_FLAG_LONG_PATH"},
                              {FILE_FLAG_KEEP_CASE, "FILE_FLAG_KEEP_CASE"},
                              {FILE_FLAG_HAS_DOT, "FILE_FLAG_HAS_DOT"},
                              {FILE_FLAG_IS_LFN, "FILE_FLAG_IS_LFN"}};
  for (const Bit& bit : kBits) {
    if (attributes & bit.m_dwValue) DBG_Trace("-> %s has %s", label, bit.m_pszName);
  }
}

// 0 when the folder's own listing holds nothing but "." and "..", 145 when it holds a live entry, else the
// error of the lookup. The listing is fetched from the service first and a failed fetch is the answer: what the
// drive listed before may be out of date (items moved in by a rename, or put there by others).
WORD _folderContentError(vxdFCB* folder) {
  std::string pattern = folder->m_szOrigName;
  if (pattern != "\\") pattern += "\\";
  pattern += "*";
  vxdTempFcb probe(folder->m_pVolume, pattern.c_str());
  if (probe.Get() == nullptr) return probe.Error();
  WORD error = 0;
  char listing[VXD_PATH_SIZE];
  DWORD pathError = FCB_GetListingPath(probe.Get(), listing, sizeof listing);
  if (pathError != 0) return static_cast<WORD>(pathError);
  if (!FCB_R3_FETCH(probe.Get(), listing)) {
    DWORD failure = probe.Get()->m_nR3Error;
    return R3_IsServiceFailure(failure) ? static_cast<WORD>(failure) : static_cast<WORD>(ERROR_UNEXP_NET_ERR);
  }
  if (FCB_CacheFindFirst(probe.Get(), 0, &error, TRUE) == nullptr) return VXD_IsAbsence(error) ? 0 : error;
  WORD result = 0;
  do {
    const char* name = probe.Get()->m_findResult.cFileName;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      result = ERROR_DIR_NOT_EMPTY;
      break;
    }
  } while (FCB_CacheFindNext(probe.Get(), &error));
  FCB_CacheFindClose(probe.Get(), &error);
  return result;
}

// Drops the folder's own listing file: a folder just made or removed holds nothing, whatever a listing of an
// earlier folder of that name said.
void _dropOwnListing(vxdFCB* folder) {
  std::string pattern = folder->m_szOrigName;
  if (pattern != "\\") pattern += "\\";
  pattern += "*";
  vxdTempFcb probe(folder->m_pVolume, pattern.c_str());
  char listing[VXD_PATH_SIZE];
  if (probe.Get() == nullptr || FCB_GetListingPath(probe.Get(), listing, sizeof listing) != 0) return;
  WORD ignored = 0;
  LISTING_Forget(listing);
  R0_DeleteFile(listing, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &ignored);
  R3_ForgetListing(listing);
}

// The cache names of the copies the site's '~pending' record names (lower-case), read from the record or, while
// a rewrite is under way, from its temporary file. False when the record exists but cannot be read.
bool _pendingCacheNames(const std::string& site, std::set<std::string>& names) {
  names.clear();
  std::vector<PendingEntry> entries;
  if (!PENDING_Read(site, &entries)) return false;
  for (const PendingEntry& entry : entries) names.insert(PENDREC_CopyName(entry.m_sPath));
  return true;
}

// Drops the cache files under a folder's cache prefix ('root.a.b.'): its listings and unmodified copies, so the
// renamed or replaced folder is fetched again. Since dots in names make that prefix ambiguous ('\a\b.c' and
// '\a.b.c' are both 'root.a.b.c'), a file stays when its name is held by an item outside the folder or is the
// copy of any path the record of unsynced copies names; nothing goes while that record cannot be read.
void _dropFolderCache(vxdFCB* folder) {
  vxdVolume* volume = folder->m_pVolume;
  if (folder->m_szLName[0] == '\0' || !VCB_IsVolume(volume)) return;
  std::set<std::string> pending;
  if (!_pendingCacheNames(folder->m_szLPath, pending)) {
    DBG_Trace("_dropFolderCache(%s): the record of unsynced copies cannot be read, nothing dropped",
              folder->m_szOrigName);
    return;
  }
  // The folder's whole dotted name: its own cache name may be shortened, its items' names start with the whole.
  std::string prefix = "root" + std::string(folder->m_szOrigName) + "\\";
  std::replace(prefix.begin(), prefix.end(), '\\', '.');
  const vxdOwnersUnder under(folder->m_szOrigName);
  std::string site = folder->m_szLPath;
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((site + "*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = data.cFileName;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && PENDREC_MayBeUnder(name, prefix)) {
        names.push_back(name);
      }
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  for (const std::string& name : names) {
    if (pending.count(platform::AsciiLower(name))) continue;
    {
      std::lock_guard<std::mutex> lock(volume->m_claimLock);
      auto held = volume->m_claims.find(platform::AsciiLower(name));
      if (held != volume->m_claims.end() && !under.Holds(held->second)) continue;
    }
    WORD ignored = 0;
    LISTING_Forget((site + name).c_str());
    R0_DeleteFile((site + name).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &ignored);
  }
  VCB_ReleaseCacheNamesUnder(volume, folder->m_szOrigName);
}

BOOL _renameFile(vxdFCB* from, vxdFCB* to, WORD* error) {
  vxdTraceScope scope("FCB_RenameFile()");
  *error = 0;
  char oldLocal[VXD_PATH_SIZE] = {};
  char newLocal[VXD_PATH_SIZE] = {};
  DWORD pathError = FCB_GetCopyPath(from, oldLocal, sizeof(oldLocal));
  if (pathError == 0) pathError = FCB_GetCopyPath(to, newLocal, sizeof(newLocal));
  if (pathError != 0) {
    *error = static_cast<WORD>(pathError);
    return FALSE;
  }
  DBG_Trace("Renaming (LOCAL) strOldLocal=%s", oldLocal);
  DBG_Trace("to strNewLocal=%s", newLocal);
  if (from->m_szRName[0] == '\0' || to->m_szRName[0] == '\0') {
    *error = ERROR_ACCESS_DENIED;  // the root is neither renamed nor replaced
    return FALSE;
  }
  // Everything that could refuse the rename is checked before the service is asked.
  DWORD sourceAttributes = 0;
  WORD lookupError = 0;
  if (!FCB_GetFileAttributes(from, &sourceAttributes, nullptr, &lookupError, nullptr)) {
    *error = lookupError;
    return FALSE;
  }
  bool sameItem = platform::AsciiCompareNoCase(from->m_szOrigName, to->m_szOrigName) == 0;
  bool destinationExists = false;
  DWORD destinationAttributes = 0;
  if (!sameItem) {
    if (FCB_GetFileAttributes(to, &destinationAttributes, nullptr, &lookupError, nullptr)) {
      destinationExists = true;
    } else if (!VXD_IsAbsence(lookupError)) {
      *error = lookupError;
      return FALSE;
    }
  }
  bool isFolder = (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The item keeps being served under its new name, or it is not renamed.
  DWORD servable = VCB_CheckServablePath(to->m_pVolume, to->m_szOrigName, isFolder ? VXD_ITEM_FOLDER : VXD_ITEM_FILE);
  if (servable != 0) {
    DBG_Trace("FCB_RenameFile(%s: too long for the drive)", to->m_szOrigName);
    *error = static_cast<WORD>(servable);
    return FALSE;
  }
  bool replacesFolder = destinationExists && (destinationAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((isFolder && PENDING_HasUnder(from)) || (replacesFolder && PENDING_HasUnder(to))) {
    DBG_Trace("FCB_RenameFile: unsynced copies below %s", from->m_szOrigName);
    *error = ERROR_SHARING_VIOLATION;
    return FALSE;
  }
  BOOL claimed = FALSE;
  if (!isFolder && VCB_ClaimCacheNameEx(from->m_pVolume, to->m_szLName, to->m_szOrigName, &claimed) != 0) {
    *error = ERROR_SHARING_VIOLATION;
    return FALSE;
  }
  if (isFolder && !sameItem && VCB_MoveMeetsClaims(from->m_pVolume, from->m_szOrigName, to->m_szOrigName)) {
    DBG_Trace("FCB_RenameFile: %s would meet another item's cache name", to->m_szOrigName);
    *error = ERROR_SHARING_VIOLATION;
    return FALSE;
  }
  // The destination's name, claimed here, goes back when the rename does not happen.
  auto releaseClaim = [&] {
    if (claimed) VCB_ReleaseCacheNameOf(from->m_pVolume, to->m_szLName, to->m_szOrigName);
  };

  // No upload of either name may land after the service's rename (it would put old content back).
  vxdCopyHold hold(from, to);
  if (!hold.Held()) {
    releaseClaim();
    *error = ERROR_SHARING_VIOLATION;
    return FALSE;
  }
  // What the cache names of the folder's items will be, for them to stay claimed once it is moved.
  const std::vector<std::pair<std::string, std::string>> movedClaims =
      isFolder ? VCB_MovedClaims(from->m_pVolume, from->m_szOrigName, to->m_szOrigName)
               : std::vector<std::pair<std::string, std::string>>();
  DBG_Trace("Renaming the remote server goober first");
  bool renamed = FCB_R3_RENAME(from, to);
  // A copy still waiting for its upload may not be on the service yet (its upload failed): the service cannot
  // rename what it does not hold. The copy goes up now and the rename is asked again.
  if (!renamed && !isFolder && from->m_nR3Error == ERROR_UNEXP_NET_ERR && PENDING_Contains(from) &&
      PENDING_UploadCopy(from)) {
    DBG_Trace("FCB_RenameFile: %s uploaded before its rename", from->m_szOrigName);
    renamed = FCB_R3_RENAME(from, to);
  }
  if (!renamed) {
    releaseClaim();
    *error = from->m_nR3Error == ERROR_SHARING_VIOLATION || R3_IsServiceFailure(from->m_nR3Error)
                 ? static_cast<WORD>(from->m_nR3Error)
                 : static_cast<WORD>(ERROR_UNEXP_NET_ERR);
    DBG_Trace("FCB_RenameFile(bRetCode=%d,pError=%d)", 0, *error);
    return FALSE;
  }
  DBG_Trace("Successfully renamed remote file, now do the local!");
  WORD ignored = 0;
  if (!isFolder) {
    if (destinationExists) {
      R0_DeleteFile(newLocal, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &ignored);
      PENDING_Remove(to);
    }
    // A change of letter case only keeps the copy where it is (cache names are found without regard to case).
    WORD renameError = 0;
    if (!sameItem && !R0_RenameFile(oldLocal, newLocal, &renameError) && renameError != ERROR_FILE_NOT_FOUND &&
        renameError != ERROR_PATH_NOT_FOUND) {
      *error = ERROR_ACCESS_DENIED;
    } else {
      if (PENDING_Contains(from)) PENDING_Rename(from, to);
      FCB_MoveCopyClaim(from, to);
    }
  } else {
    // What was cached under the destination's name (a folder removed or replaced there earlier) is not what the
    // service holds there now.
    _dropFolderCache(from);
    _dropFolderCache(to);
    // The folder's names are its own from now on under the new name: its listing's, as a folder made here holds
    // its own, and those its items held.
    for (const auto& claim : movedClaims) VCB_ClaimCacheName(to->m_pVolume, claim.first.c_str(), claim.second.c_str());
  }
  if (*error == 0) {
    WORD updateError = 0;
    if (destinationExists) LISTING_UpdateEntry(to, FCB_SCAN_DELETE, 0, nullptr, &updateError);
    TsdListingRecord record;
    if (LISTING_UpdateEntry(from, FCB_SCAN_DELETE, 0, &record, &updateError)) {
      memset(record.m_szName, 0, sizeof(record.m_szName));
      memcpy(record.m_szName, to->m_szRName, strlen(to->m_szRName));
      // The service gives a moved file a time of its own, not known here: until the folder is listed again the
      // record names no version of the service, so a change of it made here is no conflict with itself.
      if (!isFolder) memset(&record.m_ftLastWrite, 0, sizeof record.m_ftLastWrite);
      record.m_wLength = TSD_RECORD_SIZE;
      char listing[VXD_PATH_SIZE];
      if (FCB_GetListingPath(to, listing, sizeof(listing)) == 0) LISTING_Append(listing, record);
    }
  }
  DBG_Trace("FCB_RenameFile(bRetCode=%d,pError=%d)", *error == 0, *error);
  return *error == 0 ? TRUE : FALSE;
}

int _fsCreateDir(ioreq* pir, vxdVolume* volume) {
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  DBG_Trace("UTIL_BuildFromUnparsedPIO(strLocalPath=%s)", drivePath);
  if (e != 0) return static_cast<int>(e);
  if (_isRootPath(drivePath)) return ERROR_ALREADY_EXISTS;
  // A folder the drive could not list (its listing would need a name too long for the cache) is not made.
  e = VCB_CheckServablePath(volume, drivePath, VXD_ITEM_FOLDER);
  if (e != 0) {
    DBG_Trace("_fsCreateDir(%s: too long for the drive)", drivePath);
    return static_cast<int>(e);
  }
  vxdTempFcb folder(volume, drivePath);
  if (!folder.Resolve()) return folder.Error();
  vxdFCB* fcb = folder.Get();
  WORD lookupError = 0;
  if (FCB_GetFileAttributes(fcb, nullptr, nullptr, &lookupError, nullptr)) return ERROR_ALREADY_EXISTS;
  if (!VXD_IsAbsence(lookupError)) return lookupError;
  // The new folder's listing will carry its name: refuse when that name is another item's.
  std::string listingName = std::string(fcb->m_szLName) + ".tsd";
  std::string owner = std::string(fcb->m_szRPath) + fcb->m_szRName + "/";
  BOOL claimed = FALSE;
  if (VCB_ClaimCacheNameEx(volume, listingName.c_str(), owner.c_str(), &claimed) != 0) return ERROR_SHARING_VIOLATION;
  if (!FCB_R3_MKDIR(fcb)) {
    // No folder was made: its listing name is free again for a real item.
    if (claimed) VCB_ReleaseCacheNameOf(volume, listingName.c_str(), owner.c_str());
    return ERROR_DIRECTORY;
  }
  _dropOwnListing(fcb);
  DBG_Trace("We created a new directory, add it to the dirlisting!");
  char listing[VXD_PATH_SIZE];
  TsdListingRecord record;
  if (FCB_GetListingPath(fcb, listing, sizeof(listing)) == 0 &&
      LISTING_MakeRecord(&record, FILE_ATTRIBUTE_DIRECTORY, fcb->m_szRName) == 0) {
    LISTING_Append(listing, record);
  }
  return 0;
}

int _fsRemoveDir(ioreq* pir, vxdVolume* volume) {
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  DBG_Trace("UTIL_BuildFromUnparsedPIO(strLocalPath=%s)", drivePath);
  if (e != 0) return static_cast<int>(e);
  if (_isRootPath(drivePath)) return ERROR_ACCESS_DENIED;
  vxdTempFcb folder(volume, drivePath);
  if (!folder.Resolve()) return folder.Error();
  vxdFCB* fcb = folder.Get();
  DWORD attributes = 0;
  WORD lookupError = 0;
  if (!FCB_GetFileAttributes(fcb, &attributes, nullptr, &lookupError, nullptr)) return lookupError;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  // The service removes a folder with everything in it: only a folder the service lists as empty now is removed.
  WORD contentError = _folderContentError(fcb);
  if (contentError != 0) return contentError;
  if (!FCB_R3_RMDIR(fcb)) return ERROR_DIRECTORY;
  WORD updateError = 0;
  LISTING_UpdateEntry(fcb, FCB_SCAN_DELETE, 0, nullptr, &updateError);
  _dropOwnListing(fcb);
  // Its listing's name is free for another item that the cache names alike.
  VCB_ReleaseCacheNamesUnder(volume, fcb->m_szOrigName);
  return 0;
}

// The two drive paths of a folder request; the longer one is used.
DWORD _chooseDrivePath(ioreq* pir, char* out, size_t size) {
  char path1[VXD_PATH_SIZE] = {};
  char path2[VXD_PATH_SIZE] = {};
  DWORD e1 = UTIL_BuildFromUnparsedPIO(pir, path1, sizeof(path1));
  DBG_Trace("UTIL_BuildFromUnparsedPIO(sLocalPath1=%s)", path1);
  DWORD e2 = UTIL_BuildFromParsedPIO(pir, path2, sizeof(path2));
  DBG_Trace("UTIL_BuildFromParsedPIO(sLocalPath2=%s)", path2);
  pir->ir_error = 0;
  if (e1 != 0 && e2 != 0) return e1;
  const char* use = e1 != 0 ? path2 : e2 != 0 ? path1 : VXD_ChooseLonger(path1, path2);
  size_t n = strlen(use);
  if (n + 1 > size) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(out, use, n + 1);
  return 0;
}

int _fsCheckDir(ioreq* pir, vxdVolume* volume) {
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = _chooseDrivePath(pir, drivePath, sizeof(drivePath));
  if (e != 0) return static_cast<int>(e);
  if (_isRootPath(drivePath)) return 0;  // the root is always a folder
  vxdTempFcb folder(volume, drivePath);
  if (!folder.Resolve()) return folder.Error();
  DWORD attributes = 0;
  WORD lookupError = 0;
  if (!FCB_GetFileAttributes(folder.Get(), &attributes, nullptr, &lookupError, nullptr)) return lookupError;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_FILE_NOT_FOUND;
}

int _fsQueryDir(ioreq* pir, vxdVolume* volume) {
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = _chooseDrivePath(pir, drivePath, sizeof(drivePath));
  if (e != 0) return static_cast<int>(e);
  if (pir->ir_ppath == nullptr) return ERROR_INVALID_HANDLE;
  vxdTempFcb request(volume, drivePath);
  if (!request.Resolve()) return request.Error();
  auto* out = static_cast<ParsedPath*>(pir->ir_aux1.aux_ptr);
  if (out != nullptr) platform::ParsedPathInit(out, MAX_PARSEDPATH_BYTES);
  if (IFSIsRoot(pir->ir_ppath)) {
    if (out != nullptr) {
      size_t bytes = std::min<size_t>(pir->ir_ppath->pp_totalLength + 2u, MAX_PARSEDPATH_BYTES);
      memcpy(out, pir->ir_ppath, bytes);
    }
    return 0;
  }
  char site[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, site, sizeof(site))) return ERROR_FILE_NOT_FOUND;
  std::string local = site;
  std::string drive;
  int count = platform::ParsedPathElementCount(pir->ir_ppath);
  for (int i = 0; i < count; ++i) {
    WORD error = 0;
    std::string element = VXD_ElementToAnsi(platform::ParsedPathElement(pir->ir_ppath, i), &error);
    if (error != 0) return error;
    local += "\\" + element;
    drive += "\\" + element;
    if (local.size() >= VXD_PATH_SIZE) return ERROR_FILENAME_EXCED_RANGE;
    vxdTempFcb prefix(volume, drive.c_str());  // names the folder an explore of this level fetches
    if (prefix.Get() == nullptr) return prefix.Error();
    WIN32_FIND_DATAA found;
    WORD findError = 0;
    TsdFindHandle* handle = TSDR0_FindFirstFile(prefix.Get(), volume, local.c_str(), 0x16, &found, &findError, TRUE);
    if (handle == nullptr) return findError;
    TSDR0_FindCloseFile(volume, handle, &findError);
    if (out != nullptr) {
      const char* name = (pir->ir_flags == QUERY83_DIR && found.cAlternateFileName[0] != '\0')
                             ? found.cAlternateFileName
                             : found.cFileName;
      std::u16string wide = platform::Utf8ToUtf16(name);
      if (!platform::ParsedPathAppend(out, MAX_PARSEDPATH_BYTES, wide.data(), wide.size())) {
        return ERROR_FILENAME_EXCED_RANGE;
      }
    }
  }
  return 0;
}

int _deleteFile(ioreq* pir) {
  vxdTraceScope scope("FS_DeleteFile()");
  _traceAttributeBits("ir_attr", pir->ir_attr);
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  DBG_Trace("FS_DeleteFile(%s)", drivePath);
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  if (_isRootPath(drivePath)) {
    pir->ir_error = ERROR_ACCESS_DENIED;  // the root's lookup would name its first entry
    return pir->ir_error;
  }
  vxdTempFcb item(volume, drivePath);
  if (!item.Resolve()) {
    pir->ir_error = item.Error();
    return pir->ir_error;
  }
  DWORD attributes = 0;
  WORD error = 0;
  if (!FCB_GetFileAttributes(item.Get(), &attributes, nullptr, &error, nullptr)) {
    pir->ir_error = error;  // not listed (2), or the listing could not be fetched (59)
    if (VXD_IsAbsence(error) && FCB_CountOpenCopies(item.Get()->m_szLPath, item.Get()->m_szOrigName, false) != 0) {
      // A file made here and still open that its listing no longer shows: nothing of it is on the service, and
      // its handles must not put it there at their close.
      char copy[VXD_PATH_SIZE];
      WORD ignored = 0;
      if (item.Get()->m_szLName[0] && FCB_GetCopyPath(item.Get(), copy, sizeof copy) == 0)
        R0_DeleteFile(copy, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, &ignored);
      FCB_DetachOpenCopies(item.Get());
      PENDING_Remove(item.Get());
    }
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    pir->ir_error = ERROR_ACCESS_DENIED;  // folders go through folder removal, which checks they are empty
  } else if (vxdCopyHold hold(item.Get()); !hold.Held()) {
    pir->ir_error = ERROR_SHARING_VIOLATION;  // an upload of it that would land after the delete is still going
  } else if (FCB_R3_DELETE(item.Get(), pir->ir_attr & 0xFFFF, &error)) {
    pir->ir_error = 0;
  } else {
    pir->ir_error = error != 0 ? error : static_cast<WORD>(ERROR_UNEXP_NET_ERR);
  }
  return pir->ir_error;
}

int _dir(ioreq* pir) {
  vxdTraceScope scope("FS_Dir()");
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  pir->ir_error = 0;
  switch (pir->ir_flags) {
    case CREATE_DIR:
      pir->ir_error = _fsCreateDir(pir, volume);
      break;
    case DELETE_DIR:
      pir->ir_error = _fsRemoveDir(pir, volume);
      break;
    case CHECK_DIR:
      pir->ir_error = _fsCheckDir(pir, volume);
      break;
    case QUERY83_DIR:
    case QUERYLONG_DIR:
      pir->ir_error = _fsQueryDir(pir, volume);
      break;
    default:
      DBG_Trace("Unknown FS_Dir(%x) function request", pir->ir_flags);
      break;
  }
  return pir->ir_error;
}

int _fileAttributes(ioreq* pir) {
  vxdTraceScope scope("FS_FileAttributes()");
  if (pir->ir_flags == GET_ATTRIBUTES) {
    DBG_Trace("-> ir_flags = GET_ATTRIBUTES");
  } else if (pir->ir_flags == SET_ATTRIBUTES) {
    DBG_Trace("-> ir_flags = SET_ATTRIBUTES");
  } else {
    DBG_Trace("-> ir_flags = %u", pir->ir_flags);
  }
  _traceAttributeBits("ir_attr", pir->ir_attr);
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  DBG_Trace("FS_FileAttributes(Unparsed=%s)", drivePath);
  DBG_Trace("**** WE ARE USING %s\n", drivePath);
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
  } else if (pir->ir_flags == GET_ATTRIBUTES && _isRootPath(drivePath)) {
    pir->ir_attr = FILE_ATTRIBUTE_DIRECTORY;  // the root is a folder without a listing entry of its own
    pir->ir_dostime = 0;
    pir->ir_error = 0;
  } else if (pir->ir_flags == GET_ATTRIBUTES) {
    vxdTempFcb item(volume, drivePath);
    DWORD attributes = 0;
    WORD error = 0;
    if (!item.Resolve()) {
      pir->ir_error = item.Error();
      DBG_Trace("    Error: %d", pir->ir_error);
    } else if (FCB_GetFileAttributes(item.Get(), &attributes, nullptr, &error, nullptr)) {
      pir->ir_dostime = IFSMgr_Win32ToDosTime(item.Get()->m_findResult.ftLastAccessTime);
      pir->ir_attr = attributes & 0xFF;
      pir->ir_error = 0;
      DBG_Trace("Returned Attribute: 0x%X", pir->ir_attr);
    } else {
      pir->ir_error = error;
      DBG_Trace("    Error: %d", error);
    }
  } else if (pir->ir_flags == SET_ATTRIBUTES) {
    pir->ir_error = 0;
  } else {
    DBG_Trace("Unsupported FileAttribute Command");
    pir->ir_error = ERROR_BAD_COMMAND;
  }
  DBG_Trace("FS_FileAttributes(ir_error=%d)", pir->ir_error);
  return pir->ir_error;
}

int _renameRequest(ioreq* pir) {
  vxdTraceScope scope("FS_RenameFile()");
  _traceAttributeBits("ir_attr", pir->ir_attr);
  DBG_Trace("PARSEDPATH2 (DESTINATION)");
  _traceAttributeBits("ir_attr2", pir->ir_attr2);
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  char source[VXD_PATH_SIZE] = {};
  char destination[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromParsedPIO(pir, source, sizeof(source));
  if (e == 0 && pir->ir_ppath != nullptr && !IFSIsRoot(pir->ir_ppath)) {
    // The source keeps its last element as parsed (no keep-case substitution).
    WORD error = 0;
    std::string last = VXD_ElementToAnsi(IFSLastElement(pir->ir_ppath), &error);
    char* cut = strrchr(source, '\\');
    if (error != 0) {
      e = error;
    } else if (cut != nullptr) {
      if (static_cast<size_t>(cut + 1 - source) + last.size() + 1 > sizeof(source)) {
        e = ERROR_FILENAME_EXCED_RANGE;
      } else {
        memcpy(cut + 1, last.c_str(), last.size() + 1);
      }
    }
  }
  DBG_Trace("sSourcePath=%s", source);
  DWORD e2 = UTIL_BuildFromUnparsedPIO(pir, destination, sizeof(destination));
  DBG_Trace("sDestPath=%s", destination);
  DBG_Trace("UTIL_BuildFromParsedPIO(SourcePath=%s)", source);
  DBG_Trace("UTIL_BuildFromUnparsedPIO(DestPath=%s)", destination);
  if (e == 0) e = e2;
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  vxdTempFcb from(volume, source);
  vxdTempFcb to(volume, destination);
  if (!from.Resolve()) {
    pir->ir_error = from.Error();
    return pir->ir_error;
  }
  if (!to.Resolve()) {
    pir->ir_error = to.Error();
    return pir->ir_error;
  }
  // A change of letter case only: the destination is the source's item, whose spelling the lookup gave it; the
  // new name keeps the letters it was given.
  const char* typed = strrchr(destination, '\\');
  std::string resolved = to.Get()->m_szOrigName;
  size_t cut = resolved.rfind('\\');
  if (typed != nullptr && cut != std::string::npos &&
      platform::AsciiCompareNoCase(from.Get()->m_szOrigName, resolved.c_str()) == 0) {
    DWORD names = FCB_SetNames(to.Get(), (resolved.substr(0, cut) + typed).c_str());
    if (names != 0) {
      pir->ir_error = static_cast<int>(names);
      return pir->ir_error;
    }
  }
  if (pir->ir_attr & FILE_FLAG_WILDCARDS) return -1;
  pir->ir_fh = nullptr;
  pir->ir_error = -1;
  WORD error = 0;
  pir->ir_error = FCB_RenameFile(from.Get(), to.Get(), &error) ? 0 : error;
  DBG_Trace("FS_RenameFile(wError=%d)", pir->ir_error);
  return pir->ir_error;
}

}  // namespace

const char* VXD_ChooseLonger(const char* unparsed, const char* parsed) {
  const char* use = strlen(parsed) > strlen(unparsed) ? parsed : unparsed;
  DBG_Trace("**** WE ARE USING %s\n", use);
  if (use != unparsed) DBG_Trace("This is different than before!!!!!\n");
  return use;
}

BOOL FCB_RenameFile(vxdFCB* fromFcb, vxdFCB* toFcb, WORD* error) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fromFcb) || !FCB_IsFCB(toFcb)) {
    *error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  try {
    return _renameFile(fromFcb, toFcb, error);
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

int FS_DeleteFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _deleteFile(pir); });
}

int FS_Dir(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _dir(pir); });
}

int FS_FileAttributes(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _fileAttributes(pir); });
}

int FS_RenameFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _renameRequest(pir); });
}

int FS_FlushVolume(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  pir->ir_error = 0;
  return 0;
}

int FS_GetDiskParms(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  pir->ir_error = ERROR_INVALID_FUNCTION;
  return pir->ir_error;
}

int FS_Ioctl16Drive(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  if (pir->ir_flags != 0) {
    pir->ir_error = -1;
    return -1;
  }
  auto* regs = static_cast<CLIENT_REGS*>(pir->ir_aux2.aux_ptr);
  if (regs != nullptr) {
    regs->Client_EDX = (regs->Client_EDX & 0xFFFF0000u) | 0x80C0u;
    regs->Client_EFlags &= ~CF_MASK;
  }
  pir->ir_error = 0;
  return 0;
}

int FS_GetDiskInfo(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  pir->ir_error = 0;
  pir->ir_length = 0;
  pir->ir_size = 0;
  DBG_Trace("<- ir_sectors = %d", 0);
  DBG_Trace("<- ir_numfree = %d", 0);
  DBG_Trace("<- ir_length = %d", 0);
  DBG_Trace("<- ir_size = %d", 0);
  DBG_Trace("FS_GetDiskInfo(ir_error=%x)", pir->ir_error);
  return 0;
}
