// File operations: open and create through the listing and the cached copy, reads, writes, size changes, seeks,
// locks, times, and the final close that uploads a changed copy. Threading: an open file's FCB is reached only through
// FCB_AddRef; its entry is guarded by g_entryLock and its listing is read through temporary FCBs.
#include "vxdOps.h"

#include <cstring>
#include <mutex>

namespace {

// Guards m_findResult of FCBs that belong to open files (FS_FileTime refreshes it while other calls read it).
std::mutex g_entryLock;

struct vxdNamedBit {
  DWORD m_dwValue;       // the bit or value
  const char* m_pszName; // its trace name
};

void _traceOpenRequest(const ioreq* pir) {
  DBG_Trace("  ir_flags  : 0x%X", pir->ir_flags);
  DBG_Trace("  ir_attr   : 0x%X", pir->ir_attr);
  DBG_Trace("  ir_options: 0x%X", pir->ir_options);
  DBG_Trace("  ir_size   : %lld", static_cast<long long>(pir->ir_size));
  DBG_Trace("      sfn   : %X", pir->ir_sfn);
  static const vxdNamedBit kAccess[] = {{OPEN_ACCESS_READONLY, "OPEN_ACCESS_READONLY"},
                                        {OPEN_ACCESS_WRITEONLY, "OPEN_ACCESS_WRITEONLY"},
                                        {OPEN_ACCESS_READWRITE, "OPEN_ACCESS_READWRITE"},
                                        {OPEN_ACCESS_RO_NOMODLASTACCESS, "OPEN_ACCESS_RO_NOMODLASTACCESS"}};
  for (const auto& bit : kAccess) {
    if ((pir->ir_flags & OPEN_ACCESS_MASK) == bit.m_dwValue) {
      DBG_Trace("-> ir_flags == %s(0x%04X)", bit.m_pszName, bit.m_dwValue);
    }
  }
  static const vxdNamedBit kShare[] = {{OPEN_SHARE_COMPATIBLE, "OPEN_SHARE_COMPATIBLE"},
                                       {OPEN_SHARE_DENYREADWRITE, "OPEN_SHARE_DENYREADWRITE"},
                                       {OPEN_SHARE_DENYWRITE, "OPEN_SHARE_DENYWRITE"},
                                       {OPEN_SHARE_DENYREAD, "OPEN_SHARE_DENYREAD"},
                                       {OPEN_SHARE_DENYNONE, "OPEN_SHARE_DENYNONE"}};
  for (const auto& bit : kShare) {
    if ((pir->ir_flags & OPEN_SHARE_MASK) == bit.m_dwValue) {
      DBG_Trace("-> ir_flags == %s(0x%04X)", bit.m_pszName, bit.m_dwValue);
    }
  }
  static const vxdNamedBit kAttributes[] = {{FILE_ATTRIBUTE_READONLY, "FILE_ATTRIBUTE_READONLY"},
                                            {FILE_ATTRIBUTE_HIDDEN, "FILE_ATTRIBUTE_HIDDEN"},
                                            {FILE_ATTRIBUTE_SYSTEM, "FILE_ATTRIBUTE_SYSTEM"},
                                            {FILE_ATTRIBUTE_DIRECTORY, "FILE_ATTRIBUTE_DIRECTORY"},
                                            {FILE_ATTRIBUTE_ARCHIVE, "FILE_ATTRIBUTE_ARCHIVE"}};
  for (const auto& bit : kAttributes) {
    if (pir->ir_attr & bit.m_dwValue) DBG_Trace("-> ir_attr has %s(0x%04X)", bit.m_pszName, bit.m_dwValue);
  }
  static const vxdNamedBit kActions[] = {{ACTION_OPENEXISTING, "ACTION_OPENEXISTING"},
                                         {ACTION_REPLACEEXISTING, "ACTION_REPLACEEXISTING"},
                                         {ACTION_CREATENEW, "ACTION_CREATENEW"},
                                         {ACTION_OPENALWAYS, "ACTION_OPENALWAYS"},
                                         {ACTION_CREATEALWAYS, "ACTION_CREATEALWAYS"}};
  for (const auto& bit : kActions) {
    if (pir->ir_options == bit.m_dwValue) DBG_Trace("-> ir_options == %s(0x%02X)", bit.m_pszName, bit.m_dwValue);
  }
}

// The open FCB of a handle request with one extra reference, or null with ir_error set (1005 not a volume, 6 not
// an open file of this volume). Release it with FCB_Release.
vxdFCB* _takeOpenFile(ioreq* pir) {
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  vxdFCB* fcb = FCB_AddRef(pir->ir_fh);
  if (fcb == nullptr) {
    pir->ir_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (fcb->m_pVolume != volume || fcb->m_fhi.m_hCacheFile == nullptr) {
    FCB_Release(fcb);
    pir->ir_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return fcb;
}

// Marks the copy changed (every write). The first change of an open session records the copy as being written,
// before the write itself, with the service's version it started from when the file was listed by the service.
void _markModified(vxdFCB* fcb) {
  if (fcb->m_bDetached.load()) return;  // no longer the copy of an item
  PENDING_NoteChange(fcb);
  if (fcb->m_bModified.exchange(1) != 0) return;
  bool hasBase = false;
  uint64_t baseSize = 0;
  uint64_t baseTime = 0;
  {
    std::lock_guard<std::mutex> lock(g_entryLock);
    const WIN32_FIND_DATAA& listed = fcb->m_findResult;
    baseTime =
        (static_cast<uint64_t>(listed.ftLastWriteTime.dwHighDateTime) << 32) | listed.ftLastWriteTime.dwLowDateTime;
    baseSize = (static_cast<uint64_t>(listed.nFileSizeHigh) << 32) | listed.nFileSizeLow;
    // A record made here (no time) or one this driver uploaded over does not name a version of the service.
    hasBase = listed.cFileName[0] != 0 && baseTime != 0;
  }
  if (hasBase && PENDING_UploadedHere(fcb)) hasBase = false;
  DWORD e = PENDING_MarkWriting(fcb, hasBase, baseSize, baseTime);
  if (e != 0) DBG_Trace("PENDING_MarkWriting(%s) failed, error=%lu", fcb->m_szOrigName, static_cast<unsigned long>(e));
}

// The FCB of a final close whose volume was disconnected meanwhile, with one extra reference; null (ir_error
// 1005 or 6) when it is not an open file of that volume.
vxdFCB* _takeOrphanedFile(ioreq* pir) {
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  vxdFCB* fcb = FCB_AddRef(pir->ir_fh);
  if (fcb == nullptr || fcb->m_pVolume != volume || volume == nullptr || fcb->m_fhi.m_hCacheFile == nullptr) {
    if (fcb != nullptr) FCB_Release(fcb);
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  return fcb;
}

vxdFCB* _openCreateFile(vxdFCB* fcb, BOOL inContext, DWORD mode, DWORD attributes, DWORD action, DWORD flags,
                        WORD* error, DWORD* actionTaken) {
  vxdTraceScope scope("FCB_OpenCreateFile()");
  DWORD listedAttributes = 0;
  DWORD listedSize = 0;
  WORD lookupError = 0;
  bool exists = FCB_GetFileAttributes(fcb, &listedAttributes, &listedSize, &lookupError, nullptr) && lookupError == 0;
  if (!exists && !VXD_IsAbsence(lookupError)) {
    // The folder's contents are unknown: neither "not found" nor a create would be true.
    *error = lookupError;
    return nullptr;
  }
  if (exists && (listedAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!exists && (action & ACTION_NEXISTS_MASK) == 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (exists && (action & ACTION_EXISTS_MASK) == 0) {
    *error = ERROR_FILE_EXISTS;
    return nullptr;
  }
  BOOL claimed = FALSE;
  if (VCB_ClaimCacheNameEx(fcb->m_pVolume, fcb->m_szLName, fcb->m_szOrigName, &claimed) != 0) {
    DBG_Trace("FCB_OpenCreateFile(%s) cache name held by another item", fcb->m_szOrigName);
    *error = ERROR_SHARING_VIOLATION;
    return nullptr;
  }
  // A name claimed here for an item that then is not made goes back, so a real item of that cache name can be.
  auto fail = [&](WORD code) -> vxdFCB* {
    *error = code;
    if (claimed && !exists) VCB_ReleaseCacheNameOf(fcb->m_pVolume, fcb->m_szLName, fcb->m_szOrigName);
    return nullptr;
  };
  char local[VXD_PATH_SIZE];
  DWORD pathError = FCB_GetCopyPath(fcb, local, sizeof(local));
  if (pathError != 0) return fail(static_cast<WORD>(pathError));
  DBG_DumpFCB(fcb);
  DBG_Trace("szFulLocal=%s", local);
  fcb->m_dwExpectedSize = listedSize;

  WORD openMode = static_cast<WORD>(mode);
  WORD openAttributes = static_cast<WORD>(attributes);
  WORD openError = 0;
  BYTE taken = 0;
  HANDLE file = nullptr;
  bool changed = false;  // the copy holds content the service does not have yet
  if (exists && (action & ACTION_EXISTS_MASK) == ACTION_REPLACEEXISTING) {
    // Replacing a listed file: its old content is not needed, so nothing is downloaded. A download of it still
    // running would move the old content over the new copy at its end: the copy is made after it.
    R3_RunWithoutDownloadOf(local, [&] {
      file = R0_OpenCreateFile(inContext, local, openMode, openAttributes, ACTION_CREATEALWAYS,
                               static_cast<BYTE>(flags), &openError, &taken);
    });
    if (file != nullptr) {
      taken = ACTION_REPLACED;
      changed = true;
    }
  } else if (exists) {
    // Keeping a listed file's content: only ever open the copy, downloading it first when missing.
    file = R0_OpenCreateFile(inContext, local, openMode, openAttributes, ACTION_OPENEXISTING, static_cast<BYTE>(flags),
                             &openError, &taken);
    DBG_Trace("returned nError=%d, *pActionTaken=%d, m_fhi.m_hCacheFile=%d", openError, taken, file != nullptr ? 1 : 0);
    if (file == nullptr && openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
      DBG_Trace("FCB_OpenCreateFile() failed to open existing file %s, error=%d", local, openError);
      return fail(openError);
    }
    if (file == nullptr) {
      bool downloaded = FCB_R3_DOWNLOAD(fcb, local) != FALSE;
      if (!downloaded) DBG_Trace("Failed to download file %s!!!!", local);
      file = R0_OpenCreateFile(inContext, local, openMode, openAttributes, ACTION_OPENEXISTING,
                               static_cast<BYTE>(flags), &openError, &taken);
      DBG_Trace("Second Effort!!! R0_OpenCreateFile() returned nError=%d, m_fhi.m_hCacheFile=%d", openError,
                file != nullptr ? 1 : 0);
      if (file != nullptr && downloaded) {
        // The service's file changed since it was listed: the listing takes the size of what was fetched, so
        // that programs see (and read) the whole file.
        WORD sizeError = 0;
        ULONGLONG fetched = R0_GetFileSize(file, &sizeError);
        if (sizeError == 0 && fetched != listedSize && fetched <= 0xFFFFFFFFull) {
          DBG_Trace("%s was listed with %lu bytes and fetched with %llu", fcb->m_szOrigName,
                    static_cast<unsigned long>(listedSize), static_cast<unsigned long long>(fetched));
          WORD updateError = 0;
          LISTING_UpdateEntry(fcb, FCB_SCAN_SETSIZE, static_cast<DWORD>(fetched), nullptr, &updateError);
        }
      }
      if (file == nullptr && (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND)) {
        // A listed file whose copy could not be fetched is not absent.
        openError =
            (!downloaded && (fcb->m_nR3Error == ERROR_SHARING_VIOLATION || R3_IsServiceFailure(fcb->m_nR3Error)))
                ? static_cast<WORD>(fcb->m_nR3Error)
                : static_cast<WORD>(ERROR_UNEXP_NET_ERR);
      }
    }
  } else {
    file = R0_OpenCreateFile(inContext, local, openMode, openAttributes, static_cast<BYTE>(action),
                             static_cast<BYTE>(flags), &openError, &taken);
    DBG_Trace("returned nError=%d, *pActionTaken=%d, m_fhi.m_hCacheFile=%d", openError, taken, file != nullptr ? 1 : 0);
    changed = file != nullptr;
  }
  if (file == nullptr) {
    DBG_Trace("FCB_OpenCreateFile(%s) failed with error %d", local, openError);
    return fail(openError != 0 ? openError : static_cast<WORD>(ERROR_FILE_NOT_FOUND));
  }
  if (!exists) {
    DBG_Trace("We created a new file, add it to the dirlisting!");
    char listing[VXD_PATH_SIZE];
    TsdListingRecord record;
    if (FCB_GetListingPath(fcb, listing, sizeof(listing)) == 0 &&
        LISTING_MakeRecord(&record, FILE_ATTRIBUTE_ARCHIVE, fcb->m_szRName) == 0) {
      LISTING_Append(listing, record);
    }
  }
  if (changed) _markModified(fcb);
  fcb->m_fhi.m_hCacheFile = file;
  if (actionTaken != nullptr) *actionTaken = taken;
  *error = 0;
  DBG_Trace("FCB_OpenCreateFile(pError=%d)", 0);
  return fcb;
}

}  // namespace

BOOL FCB_GetFileAttributes(vxdFCB* fcb, DWORD* attributes, DWORD* size, WORD* error, TsdListingRecord* recordOut) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  try {
    vxdTraceScope scope("FCB_GetFileAttributes()");
    if (!FCB_IsFCB(fcb)) {
      *error = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    DBG_Trace("FCB_GetFileAttributes: filename=%s", fcb->m_szOrigName);
    if (size != nullptr) *size = 0;
    WORD findError = 0;
    BOOL found = FALSE;
    if (FCB_CacheFindFirst(fcb, 0, &findError, TRUE) != nullptr) {
      if (recordOut != nullptr) *recordOut = fcb->m_ffi.m_record;
      if (size != nullptr) *size = fcb->m_findResult.nFileSizeLow;
      WORD closeError = 0;
      FCB_CacheFindClose(fcb, &closeError);
      if (attributes != nullptr) *attributes = fcb->m_findResult.dwFileAttributes;
      *error = 0;
      found = TRUE;
    } else {
      *error = VXD_IsAbsence(findError) ? static_cast<WORD>(ERROR_FILE_NOT_FOUND) : findError;
    }
    DBG_Trace("FCB_GetFileAttributes: bRetCode=%d,pAttribs=%x,pError=%d", found,
              attributes != nullptr ? *attributes : 0u, *error);
    return found;
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

vxdFCB* FCB_OpenCreateFile(vxdFCB* fcb, BOOL inContext, DWORD mode, DWORD attributes, DWORD action, DWORD flags,
                           WORD* error, DWORD* actionTaken) {
  WORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!FCB_IsFCB(fcb)) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  try {
    return _openCreateFile(fcb, inContext, mode, attributes, action, flags, error, actionTaken);
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

static int _openFile(ioreq* pir) {
  vxdTraceScope scope("FS_OpenFile()");
  _traceOpenRequest(pir);
  auto* volume = static_cast<vxdVolume*>(pir->ir_rh);
  if (!VCB_IsVolume(volume)) {
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  if (pir->ir_ppath == nullptr) {
    DBG_Trace("pir->ir_path == NULL!!!, cannot open file.");
    DBG_Trace("FS_OpenFile(ERROR_UNRECOGNIZED_VOLUME)");
    pir->ir_error = ERROR_UNRECOGNIZED_VOLUME;
    return pir->ir_error;
  }
  if (IFSIsRoot(pir->ir_ppath)) {
    DBG_Trace("FS_OpenFile(ERROR_ACCESS_DENIED)");
    pir->ir_error = ERROR_ACCESS_DENIED;
    return pir->ir_error;
  }
  char drivePath[VXD_PATH_SIZE] = {};
  DWORD e = UTIL_BuildFromUnparsedPIO(pir, drivePath, sizeof(drivePath));
  if (e != 0) {
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  DBG_Trace("FS_OpenFile(%s)", drivePath);
  // A file the drive could not serve again (its copy or download would need a name too long for the cache) is
  // neither created nor looked up: nothing reaches the service and nothing is left in the cache.
  e = VCB_CheckServablePath(volume, drivePath, VXD_ITEM_FILE);
  if (e != 0) {
    DBG_Trace("FS_OpenFile(%s: too long for the drive)", drivePath);
    pir->ir_error = static_cast<int>(e);
    return pir->ir_error;
  }
  DWORD createError = 0;
  vxdFCB* fcb = FCB_Create(volume, drivePath, &createError);
  if (fcb == nullptr) {
    pir->ir_error = static_cast<int>(createError != 0 ? createError : ERROR_NOT_ENOUGH_MEMORY);
    return pir->ir_error;
  }
  pir->ir_fh = nullptr;
  WORD error = 0;
  DWORD taken = 0;
  if (!FCB_ResolveLongNamesEx(fcb, &error) ||
      FCB_OpenCreateFile(fcb, TRUE, pir->ir_flags, pir->ir_attr & 0xFFFF, pir->ir_options, 0, &error, &taken) ==
          nullptr) {
    FCB_Release(fcb);
    pir->ir_error = error;
    DBG_Trace("FS_OpenFile(FCB_OpenCreateFile(nError=%d))", error);
    return pir->ir_error;
  }
  fcb->m_wSfn = pir->ir_sfn;
  fcb->m_dwPid = pir->ir_pid;
  pir->ir_dostime = IFSMgr_Win32ToDosTime(fcb->m_findResult.ftLastAccessTime);
  pir->ir_hfunc = &g_vxdFileFunctions;
  pir->ir_options = taken;
  if (taken != ACTION_CREATED) {
    WORD sizeError = 0;
    pir->ir_size = static_cast<LONGLONG>(R0_GetFileSize(fcb->m_fhi.m_hCacheFile, &sizeError));
    DBG_Trace("  ir_size : %lld", static_cast<long long>(pir->ir_size));
  }
  pir->ir_attr = fcb->m_findResult.dwFileAttributes;
  pir->ir_fh = fcb;  // published last: from here on other threads may use it
  DBG_Trace("FS_OpenFile(ERROR_SUCCESS)");
  pir->ir_error = 0;
  return 0;
}

int FS_OpenFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _openFile(pir); });
}

static int _readFile(ioreq* pir) {
  vxdTraceScope scope("FS_ReadFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  pir->ir_error = 0;
  if (pir->ir_length != 0) {
    if (pir->ir_data == nullptr) {
      pir->ir_length = 0;
      pir->ir_error = ERROR_INVALID_PARAMETER;
    } else if (pir->ir_pos < 0) {
      pir->ir_length = 0;
      pir->ir_error = ERROR_NEGATIVE_SEEK;
    } else {
      bool lock = (pir->ir_options & R0_BUFFER_LOCKED) == 0;
      void* buffer = lock ? UTIL_LockBuffer(pir->ir_data, pir->ir_length) : pir->ir_data;
      if (buffer == nullptr) buffer = pir->ir_data;
      WORD error = 0;
      DWORD got = R0_ReadFile(TRUE, fcb->m_fhi.m_hCacheFile, buffer, pir->ir_length,
                              static_cast<ULONGLONG>(pir->ir_pos), &error);
      if (lock) UTIL_UnlockBuffer(pir->ir_data, pir->ir_length);
      if (got > 0) {
        pir->ir_length = got;
        pir->ir_pos += got;
      } else {
        pir->ir_length = 0;
        pir->ir_error = error;
      }
    }
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_ReadFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _readFile(pir); });
}

static int _writeFile(ioreq* pir) {
  vxdTraceScope scope("FS_WriteFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  pir->ir_error = 0;
  HANDLE file = fcb->m_fhi.m_hCacheFile;
  if (pir->ir_pos < 0) {
    pir->ir_length = 0;
    pir->ir_error = ERROR_NEGATIVE_SEEK;
  } else if (pir->ir_length != 0) {
    if (pir->ir_data == nullptr) {
      pir->ir_length = 0;
      pir->ir_error = ERROR_INVALID_PARAMETER;
    } else {
      bool lock = (pir->ir_options & R0_BUFFER_LOCKED) == 0;
      void* buffer = lock ? UTIL_LockBuffer(pir->ir_data, pir->ir_length) : pir->ir_data;
      if (buffer == nullptr) buffer = pir->ir_data;
      _markModified(fcb);
      WORD error = 0;
      DWORD written = R0_WriteFile(TRUE, file, buffer, pir->ir_length, static_cast<ULONGLONG>(pir->ir_pos), &error);
      if (lock) UTIL_UnlockBuffer(pir->ir_data, pir->ir_length);
      if (written > 0) {
        pir->ir_length = written;
        pir->ir_pos += written;
      } else {
        pir->ir_length = 0;
        pir->ir_error = error;
      }
    }
  } else {
    // A write of no bytes sets the size of the file to the position.
    WORD error = 0;
    ULONGLONG size = R0_GetFileSize(file, &error);
    ULONGLONG target = static_cast<ULONGLONG>(pir->ir_pos);
    _markModified(fcb);
    if (error == 0 && size < target) {
      static const BYTE kZero = 0;
      R0_WriteFile(TRUE, file, &kZero, 1, target - 1, &error);
    } else if (error == 0 && size > target) {
      R0_WriteFile(TRUE, file, nullptr, 0, target, &error);
    }
    pir->ir_error = error;
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_WriteFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _writeFile(pir); });
}

static int _seekFile(ioreq* pir) {
  vxdTraceScope scope("FS_SeekFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  if (pir->ir_flags == FILE_END) {
    WORD error = 0;
    pir->ir_pos += static_cast<LONGLONG>(R0_GetFileSize(fcb->m_fhi.m_hCacheFile, &error));
  }
  pir->ir_error = 0;
  FCB_Release(fcb);
  return 0;
}

int FS_SeekFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _seekFile(pir); });
}

// Uploads an open file's copy and, on success, writes its size into the listing and the FCB's entry.
static BOOL _uploadOpenCopy(vxdFCB* fcb, ULONGLONG size) {
  if (!PENDING_UploadCopy(fcb)) return FALSE;
  WORD updateError = 0;
  LISTING_UpdateEntry(fcb, FCB_SCAN_SETSIZE, static_cast<DWORD>(size), nullptr, &updateError);
  std::lock_guard<std::mutex> lock(g_entryLock);
  fcb->m_findResult.nFileSizeLow = static_cast<DWORD>(size);
  fcb->m_findResult.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  return TRUE;
}

// The final close: closes the copy and, when this handle changed it, records it as whole and uploads it. A
// failed upload leaves the copy recorded for the retry worker; a volume disconnected meanwhile leaves it for the
// next connect.
static void _finalClose(vxdFCB* fcb) {
  DBG_Trace("FS_CloseFile(CLOSE_FINAL)");
  WORD error = 0;
  HANDLE file = fcb->m_fhi.m_hCacheFile;
  ULONGLONG size = R0_GetFileSize(file, &error);
  R0_CloseFile(file, &error);
  fcb->m_fhi.m_hCacheFile = nullptr;
  bool modified = fcb->m_bModified.exchange(0) != 0;
  if (fcb->m_bDetached.load()) {
    DBG_Trace("FS_CloseFile: %s was deleted while open, nothing to upload", fcb->m_szOrigName);
    return;
  }
  if (!modified) {
    // A reader's close of a copy still waiting for its upload: the retry worker may take it now.
    if (PENDING_Contains(fcb)) PENDING_WakeRetry(fcb->m_szLPath);
    return;
  }
  DWORD e = PENDING_MarkClosed(fcb);
  if (e != 0) DBG_Trace("PENDING_MarkClosed(%s) failed, error=%lu", fcb->m_szOrigName, static_cast<unsigned long>(e));
  if (!VCB_IsVolume(fcb->m_pVolume)) {
    DBG_Trace("FS_CloseFile: %s closed after its drive was disconnected, kept for the next connect", fcb->m_szOrigName);
    return;
  }
  if (!_uploadOpenCopy(fcb, size)) {
    DBG_Trace("FS_CloseFile: upload of %s failed, kept for a later upload", fcb->m_szOrigName);
  }
}

static int _closeFile(ioreq* pir) {
  vxdTraceScope scope("FS_CloseFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr && pir->ir_flags == CLOSE_FINAL && pir->ir_error == ERROR_UNRECOGNIZED_VOLUME) {
    // The drive went while the file was open: the close still ends the handle and keeps what was written.
    fcb = _takeOrphanedFile(pir);
  }
  if (fcb == nullptr) return pir->ir_error;
  switch (pir->ir_flags) {
    case CLOSE_HANDLE:
    case CLOSE_FOR_PROCESS:
      pir->ir_error = 0;
      break;
    case CLOSE_FINAL:
      _finalClose(fcb);
      pir->ir_error = 0;
      FCB_Release(fcb);  // the reference the open took
      break;
    default:
      pir->ir_error = ERROR_INVALID_FUNCTION;
      break;
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_CloseFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _closeFile(pir); });
}

// A commit asking for durability (COMMIT_DURABLE) puts the copy on the service now when it was changed or is
// still pending; any other commit has nothing to do (the copy is written through).
static int _commitFile(ioreq* pir) {
  vxdTraceScope scope("FS_CommitFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  pir->ir_error = 0;
  if ((pir->ir_options & COMMIT_DURABLE) != 0 && !fcb->m_bDetached.load() &&
      (fcb->m_bModified.load() != 0 || PENDING_Contains(fcb))) {
    HANDLE file = fcb->m_fhi.m_hCacheFile;
    if (fcb->m_bModified.load() != 0 && !FlushFileBuffers(file)) {
      DBG_Trace("FS_CommitFile: flush of %s failed, error=%lu", fcb->m_szOrigName,
                static_cast<unsigned long>(GetLastError()));
    }
    WORD error = 0;
    ULONGLONG size = R0_GetFileSize(file, &error);
    bool modified = fcb->m_bModified.exchange(0) != 0;
    if (!_uploadOpenCopy(fcb, size)) {
      // Still changed by this handle: its final close uploads again.
      if (modified) fcb->m_bModified.store(1);
      DBG_Trace("FS_CommitFile: upload of %s failed", fcb->m_szOrigName);
      pir->ir_error = ERROR_UNEXP_NET_ERR;
    }
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_CommitFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _commitFile(pir); });
}

static int _lockFile(ioreq* pir) {
  vxdTraceScope scope("FS_LockFile()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  WORD error = 0;
  if (pir->ir_options != 0) {
    pir->ir_error = ERROR_INVALID_FUNCTION;
  } else if (pir->ir_flags == LOCK_REGION || pir->ir_flags == UNLOCK_REGION) {
    ULONGLONG offset = static_cast<ULONGLONG>(pir->ir_pos);
    ULONGLONG length = pir->ir_aux2.aux_ul;
    BOOL ok = pir->ir_flags == LOCK_REGION ? R0_LockFile(fcb->m_fhi.m_hCacheFile, pir->ir_pid, offset, length, &error)
                                           : R0_UnlockFile(fcb->m_fhi.m_hCacheFile, pir->ir_pid, offset, length, &error);
    pir->ir_error = ok ? 0 : error;
  } else {
    pir->ir_error = -1;
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_LockFile(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _lockFile(pir); });
}

static int _fileTime(ioreq* pir) {
  vxdTraceScope scope("FS_FileTime()");
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  switch (pir->ir_flags) {
    case GET_MODIFY_DATETIME: {
      // Refresh the entry from the listing (a rename may have moved it) through a temporary FCB; the entry of a
      // name deleted meanwhile belongs to whatever has that name now.
      DWORD createError = 0;
      vxdFCB* temp = fcb->m_bDetached.load() ? nullptr : FCB_Create(fcb->m_pVolume, fcb->m_szOrigName, &createError);
      if (temp != nullptr) {
        WORD error = 0;
        if (FCB_GetFileAttributes(temp, nullptr, nullptr, &error, nullptr)) {
          std::lock_guard<std::mutex> lock(g_entryLock);
          fcb->m_findResult = temp->m_findResult;
        }
        FCB_Release(temp);
      }
      std::lock_guard<std::mutex> lock(g_entryLock);
      pir->ir_dostime = IFSMgr_Win32ToDosTime(fcb->m_findResult.ftLastAccessTime);
      break;
    }
    case GET_LAST_ACCESS_DATETIME: {
      std::lock_guard<std::mutex> lock(g_entryLock);
      pir->ir_dostime = IFSMgr_Win32ToDosTime(fcb->m_findResult.ftLastAccessTime);
      break;
    }
    case GET_CREATION_DATETIME: {
      std::lock_guard<std::mutex> lock(g_entryLock);
      pir->ir_dostime = IFSMgr_Win32ToDosTime(fcb->m_findResult.ftCreationTime);
      break;
    }
    default:
      break;  // setting a time changes nothing
  }
  pir->ir_error = 0;
  FCB_Release(fcb);
  return 0;
}

int FS_FileTime(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _fileTime(pir); });
}

// The enumerate-handle request of an open file: ENUMH_GETFILEINFO tells which file of the host holds its copy
// (device, file number, size, times); other subfunctions do nothing.
static int _enumerateHandle(ioreq* pir) {
  if (pir->ir_flags != ENUMH_GETFILEINFO) return PLFSD_EnumerateHandle(pir);
  vxdFCB* fcb = _takeOpenFile(pir);
  if (fcb == nullptr) return pir->ir_error;
  auto* info = static_cast<BY_HANDLE_FILE_INFORMATION*>(pir->ir_data);
  pir->ir_error = 0;
  if (info == nullptr) {
    pir->ir_error = ERROR_INVALID_PARAMETER;
  } else if (!GetFileInformationByHandle(fcb->m_fhi.m_hCacheFile, info)) {
    pir->ir_error = static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE);
  }
  FCB_Release(fcb);
  return pir->ir_error;
}

int FS_EnumerateHandle(ioreq* pir) {
  if (pir == nullptr) return ERROR_INVALID_PARAMETER;
  return VXD_GUARD(pir, [&] { return _enumerateHandle(pir); });
}

static const hndlmisc g_fileMisc = {IFS_VERSION,
                                    IFS_REVISION,
                                    NUM_HNDLMISC,
                                    {FS_SeekFile, FS_CloseFile, FS_CommitFile, FS_LockFile, FS_FileTime,
                                     PLFSD_NamedPipeUNCRequest, PLFSD_NamedPipeHandleInfo, FS_EnumerateHandle}};

const hndlfunc g_vxdFileFunctions = {FS_ReadFile, FS_WriteFile, &g_fileMisc};
