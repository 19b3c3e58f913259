// Internal declarations of the network file system driver SBNPFSD: the control blocks (volume, connection, file),
// the request blocks of the ring-3 channels, the live-FCB table, settings, trace and every handler's prototype.
// Threading: handlers run on many platform threads at once; every shared field names the lock that guards it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/ifs.h"
#include "platform/wintypes.h"
#include "tsNpFsd/tsR3Result.h"

// ---------------------------------------------------------------------------------------------------------------
// Names, signatures and sizes
// ---------------------------------------------------------------------------------------------------------------

#define TSNPFSD_DEVICE_NAME "sbnpfsd"
#define TSNPFSD_NETWORK_NAME "Skybin"  // network name of every connection
#define TSNPFSD_FS_NAME "TSD"          // file system name of the volume query

#define TSNPFSD_VCB_SIGN 0x41465059u  // 'AFPY'
#define PLSRV_CCB_SIGN 0x14460559u
#define SB_FCB_SIGN 0x4247515Au  // 'BGQZ'
#define SIGFIND 0x444E4946u      // "FIND" read as a little-endian 32-bit value

#define VXD_NAME_SIZE 258   // server, share and network name buffers (257 characters and a NUL)
// Service paths of at least 1,024 bytes and names of 255 bytes are served (cache names stay short, see
// PENDREC_CacheName).
#define FCB_NAME_SIZE 1100                 // each of the six names of an FCB
#define R3_PATH_SIZE R3_BLOCK_STRING_SIZE  // each string field of a request block
#define VXD_PATH_SIZE 1400                 // every full path the driver builds (site cache folder + names)
#define VXD_ANSI_PATH 1090                 // a request path converted to ANSI: at most this many bytes
#define VXD_RECORD_NAME 557 // name field of a listing record
#define VXD_RESULT_NAME 255     // characters of a record name taken into a find result
#define VXD_CACHE_NAME_MAX 255  // longest file name in the site cache folder (the platform's files take no longer)

// ---------------------------------------------------------------------------------------------------------------
// Listing record: 595 bytes, little-endian, packed (the listing file is a plain sequence of them).
// ---------------------------------------------------------------------------------------------------------------

#pragma pack(push, 1)
// A FILETIME inside the packed record. It converts to and from FILETIME by value, so copying a time in or out
// never binds a reference to a misaligned FILETIME.
struct TsdFileTime {
  DWORD dwLowDateTime;   // low 32 bits
  DWORD dwHighDateTime;  // high 32 bits
  operator FILETIME() const { return FILETIME{dwLowDateTime, dwHighDateTime}; }
  TsdFileTime& operator=(const FILETIME& time) {
    dwLowDateTime = time.dwLowDateTime;
    dwHighDateTime = time.dwHighDateTime;
    return *this;
  }
};
struct TsdListingRecord {
  WORD m_wLength;                 // 595 in a live record; 0 marks a free or deleted slot
  DWORD m_dwAttributes;           // 16 folder, 32 file
  TsdFileTime m_ftCreation;       // creation time
  TsdFileTime m_ftLastAccess;     // last-access time
  TsdFileTime m_ftLastWrite;      // last-write time
  DWORD m_dwSizeHigh;             // size, high 32 bits
  DWORD m_dwSizeLow;              // size, low 32 bits
  char m_szName[VXD_RECORD_NAME]; // NUL-terminated name in the ANSI code page
};
#pragma pack(pop)
static_assert(sizeof(TsdListingRecord) == 595, "listing record layout");
#define TSD_RECORD_SIZE 595

// ---------------------------------------------------------------------------------------------------------------
// Ring-3 request blocks (one per kind and volume)
// ---------------------------------------------------------------------------------------------------------------

// The request kinds that own a block. A folder removal uses the delete block.
enum vxdR3Kind {
  R3_KIND_EXPLORE = 0,
  R3_KIND_DOWNLOAD = 1,
  R3_KIND_UPLOAD = 2,
  R3_KIND_DELETE = 3,
  R3_KIND_RENAME = 4,
  R3_KIND_MKDIR = 5,
  R3_KIND_COUNT = 6
};

// Result codes ring 3 completes with (and the failures of tsNpFsd/tsR3Result.h).
#define R3_RESULT_SUCCESS 0
#define R3_RESULT_WORKING 999999  // picked up, still working: the block is free for the next request of its kind

// One request block. Ring 3 reads (and may write) the fields marked "ring 3" in place through the addresses its
// registration returned; the driver fills them only while it holds the block (m_bTaken), before it wakes ring 3.
// The servicer copies the identity, the sequence and the strings when it picks a request up and completes with
// the identity and the sequence it copied.
struct vxdR3Block {
  volatile ULONG_PTR m_pFCB;       // ring 3: identity of the request in flight (the FCB's address), 0 = none
  HVXDEVENT m_hEvent;              // ring-0 handle of the servicer thread's wake-up event, 0 = none (m_lock)
  THREADHANDLE m_hThread;          // the thread that registered (m_lock)
  ULONG_PTR m_dwContext;           // context value of the registration; unused by the download block (m_lock)
  char m_szPath1[R3_PATH_SIZE];    // ring 3: first string (see R3_Register for each kind's order)
  char m_szPath2[R3_PATH_SIZE];    // ring 3: second string, empty for delete and mkdir
  volatile DWORD m_dwSize;         // ring 3: download expected size / upload size recorded at open
  volatile ULONG_PTR m_nSequence;  // ring 3: sequence number of the request in flight
  // Driver side only:
  std::mutex m_lock;               // guards the registration fields and the ownership below
  std::condition_variable m_cvFree;  // signalled when the block is given back
  bool m_bTaken = false;           // a request owns the block
  bool m_bDetached = false;        // the owner returned without waiting; the block frees itself on pick-up
  ULONG_PTR m_nTakenSeq = 0;       // sequence of the owning request
  DWORD m_dwDetachedUntil = 0;     // tick after which a detached block may be taken again
};

// Time-outs of the ring-3 waits in milliseconds. Tests shorten them with R3_SetTimeouts.
struct vxdR3Timeouts {
  DWORD m_dwExplore;        // 120000
  DWORD m_dwDownloadAck;    // 2000: until the servicer reports it has the download
  DWORD m_dwDownloadFinal;  // 1800000: for the downloaded file after the acknowledgement
  DWORD m_dwUpload;         // 600000
  DWORD m_dwOther;          // 60000: delete, folder removal, rename, make folder
};

// ---------------------------------------------------------------------------------------------------------------
// Trace ring (used in the default volume)
// ---------------------------------------------------------------------------------------------------------------

#define TRACE_RING_RECORDS 50
#define TRACE_RECORD_SIZE 3123
#define TRACE_RING_BYTES (TRACE_RING_RECORDS * TRACE_RECORD_SIZE)  // 156150
#define TRACE_RECORD_KIND_TEXT 1000
#define TRACE_RECORD_TEXT_OFFSET 1038
#define TRACE_RECORD_TEXT_SIZE 512  // 511 characters and a NUL

struct vxdTraceRing {
  std::mutex m_lock;             // guards every field below
  PAPCFUNC m_pfnApc = nullptr;       // registered drain routine, null = none
  THREADHANDLE m_hApcThread = 0;     // thread the routine is queued to (0 when no routine)
  ULONG_PTR m_dwApcContext = 0;      // argument of the routine
  bool m_bPending = false;           // a drain has been queued and not yet read
  DWORD m_nCount = 0;                // records stored since the last drain (the next slot)
  BYTE* m_pRecords = nullptr;        // TRACE_RING_BYTES, preallocated with the volume
};

// ---------------------------------------------------------------------------------------------------------------
// Control blocks
// ---------------------------------------------------------------------------------------------------------------

struct vxdFCB;
struct vxdDOSEnum;

// Connection control block, one per connected share. Stays allocated until the driver unloads (a disconnect
// only clears its signature), so a request still holding it never reads freed memory.
struct vxdCCB {
  std::atomic<DWORD> m_nSignature{0};  // PLSRV_CCB_SIGN while connected
  char m_szNetName[VXD_NAME_SIZE];     // always "Skybin"
  char m_szServer[VXD_NAME_SIZE];      // server name of the UNC name
  char m_szShare[VXD_NAME_SIZE];       // share name of the UNC name
  std::mutex m_enumLock;               // guards the DOSEnum list
  vxdDOSEnum* m_pEnumHead = nullptr;   // DOS-style searches in progress
  vxdDOSEnum* m_pEnumTail = nullptr;
};

// Volume control block, one per connected share plus the default volume. Volumes are never freed while the
// driver is loaded: a disconnected volume is unlinked and its signature cleared, so any address the platform
// still holds stays readable and fails the volume check.
struct vxdVolume {
  vxdVolume* m_pNext = nullptr;         // global volume list (guarded by the volume list lock)
  vxdVolume* m_pPrev = nullptr;
  std::atomic<DWORD> m_nSignature{0};   // TSNPFSD_VCB_SIGN while usable
  DWORD m_nKind = 0;                    // 2 connected share, 0 default volume
  vxdCCB* m_hNetVolHandle = nullptr;    // the connection; none for the default volume
  std::atomic<DWORD> m_nOptionFlag{0};  // 1 when the connect carried option bit 0x02
  vxdFCB* m_pFcbHead = nullptr;         // the volume's FCBs (guarded by the FCB table lock)
  vxdFCB* m_pFcbTail = nullptr;
  char m_szServer[VXD_NAME_SIZE] = {};  // first element of the UNC name (written before publication)
  char m_szShare[VXD_NAME_SIZE] = {};   // second element of the UNC name
  void* m_pPlatformVolume = nullptr;    // ir_fh given at the first connect, handed back to later connects
  DWORD m_nSiteId = 0;                  // number in the share name's parentheses; 0 for the default volume
  vxdR3Block m_blocks[R3_KIND_COUNT];   // one request block per kind
  vxdTraceRing m_trace;                 // trace ring (fed in the default volume only)
  std::mutex m_claimLock;               // guards m_claims
  std::map<std::string, std::string> m_claims;  // lower-case cache name -> owner (see VCB_ClaimCacheName)
};

// Find state of the FCB reader (m_ffi). Cleared as a whole when the listing is closed.
struct vxdFindState {
  HANDLE m_hCacheDirFile;         // open listing file, 0 when closed
  DWORD m_dwListingSize;          // size of the listing when opened
  DWORD m_dwPosition;             // offset of the next record to read
  char m_szPattern[VXD_ANSI_PATH + 1];  // name looked for, "*.*" when the FCB has none
  DWORD m_dwSearchAttributes;     // as given (kept, not used for filtering)
  DWORD m_dwEntryCount;           // records returned since the listing was opened
  TsdListingRecord m_record;      // the last record read
  void* m_pReadBuffer;            // reader-owned buffer of the listing (freed by the reader at close)
  DWORD m_dwBufferStart;          // listing offset of the buffer's first byte
  DWORD m_dwBufferLength;         // valid bytes in the buffer
};

// State of the open cached copy.
struct vxdFileHandleInfo {
  std::atomic<HANDLE> m_hCacheFile;  // the open cached copy, 0 when none (set last at open: other threads look
                                     // for open copies by it)
};

// File control block, one per name in use. Allocated with new and value-initialised (never memset: it holds
// locks). Live FCBs are kept in one table; anything received by address (from ring 3 or in ir_fh) is checked
// against it with FCB_IsFCB or taken with FCB_AddRef, never dereferenced first.
struct vxdFCB {
  vxdFCB* m_pNext = nullptr;            // volume's FCB list (FCB table lock)
  vxdFCB* m_pPrev = nullptr;
  std::atomic<DWORD> m_nSignature{0};   // SB_FCB_SIGN while live
  vxdVolume* m_pVolume = nullptr;       // the VCB (fixed)
  DWORD m_nId = 0;                      // from the driver-wide counter, first FCB = 1
  WORD m_wSfn = 0;                      // ir_sfn noted at open
  DWORD m_dwPid = 0;                    // ir_pid noted at open
  LONG m_nRefCount = 0;                 // FCB table lock
  char m_szOrigName[FCB_NAME_SIZE] = {};  // drive path as given, '\' separators, "\" for the root
  char m_szRPath[FCB_NAME_SIZE] = {};     // remote folder path '/a/b/'
  char m_szRName[FCB_NAME_SIZE] = {};     // last component, empty for the root
  char m_szLPath[FCB_NAME_SIZE] = {};     // site cache folder, lower-case, ending with '\'
  char m_szLName[FCB_NAME_SIZE] = {};     // cache file name of the item, empty for the root
  char m_szLDirName[FCB_NAME_SIZE] = {};  // listing file name of the item's folder
  std::mutex m_r3Mutex;                   // guards m_bR3Busy
  std::condition_variable m_cvR3;         // the FCB's ring-3 request ended
  bool m_bR3Busy = false;                 // a ring-3 request of this FCB is raised (one at a time)
  std::mutex m_stateLock;               // guards the request state below
  std::condition_variable m_cvState;    // signalled on every completion that matches
  ULONG_PTR m_nAwaitSeq = 0;            // sequence of the request being waited for, 0 = none
  int m_nAwaitKind = -1;                // its vxdR3Kind
  bool m_bAcked = false;                // the awaited download was acknowledged (999999)
  bool m_bDone = false;                 // the awaited request has its final result
  LONG m_iR3RetCode = 0;                // result of the last completed request (0 = success)
  DWORD m_nR3Error = 0;                 // why the last FCB_R3_* failed: 0, 32 (cache name held), a service
                                        // failure (R3_IsServiceFailure), 206 (path too long)
  vxdFindState m_ffi = {};              // FCB reader state (used by the request that holds the FCB)
  DWORD m_dwExpectedSize = 0;           // size the listing gave at open
  vxdFileHandleInfo m_fhi = {};         // the open cached copy (ring-0 file handle, 0 = none)
  std::atomic<DWORD> m_bModified{0};    // 1 when the copy was created or written and must be uploaded
  std::atomic<bool> m_bDetached{false};  // the item was deleted while this file was open: the handle goes on
                                         // working on its copy, which is no longer the item's (never uploaded)
  WIN32_FIND_DATAA m_findResult = {};   // current listing entry (FCB reader)
};

// DOS-style search in progress (kept in its connection's list, guarded by m_enumLock of the CCB).
struct vxdDOSEnum {
  vxdDOSEnum* m_pNext;             // connection's list
  vxdDOSEnum* m_pPrev;
  DWORD fc_nSignature;             // SIGFIND
  DWORD m_dwPid;                   // owner process
  WORD m_wEnumId;                  // never 0
  char m_szLocalPath[VXD_PATH_SIZE];  // the local path that was read
  vxdCCB* m_pConnection;           // the connection it belongs to
  DWORD m_nReadIndex;              // next entry to return
  DWORD m_nEntries;                // number of entries kept
  DWORD m_nCapacity;               // size of m_pEntries
  WIN32_FIND_DATAA* m_pEntries;    // kept entries (heap)
};

// State of the handle reader (one heap record per open enumeration).
struct TsdFindHandle {
  DWORD m_nSiteId;                         // number of the "(n)" in the path
  HANDLE m_hLocalFile;                     // open listing file
  char m_szSiteFolder[VXD_PATH_SIZE];      // site cache folder, ending with '\'
  char m_szRemotePath[VXD_PATH_SIZE];      // "root|docs|2024"
  char m_szDottedPrefix[VXD_PATH_SIZE];    // "root.docs.2024."
  char m_szListingName[VXD_PATH_SIZE];     // "root.docs.2024.tsd"
  char m_szPattern[VXD_ANSI_PATH + 1];     // matched copy of the pattern
  char m_szPatternFree[VXD_ANSI_PATH + 1]; // copy free for the caller
  TsdListingRecord m_record;               // last record read
  DWORD m_dwPosition;                      // offset of the next record
  DWORD m_dwListingSize;                   // size when opened
  DWORD m_dwEntryCount;                    // records returned
  DWORD m_dwSearchAttributes;              // as given
  void* m_pReadBuffer;                     // reader-owned buffer of the listing
  DWORD m_dwBufferStart;                   // listing offset of the buffer's first byte
  DWORD m_dwBufferLength;                  // valid bytes in the buffer
};

// Find handle handed to the platform by PLFSD_FindFirst.
struct vxdFindEnum {
  DWORD fc_nSignature;            // SIGFIND
  DWORD m_dwPid;                  // owner process (ir_pid)
  vxdVolume* fc_pVolume;          // the volume
  TsdFindHandle* fc_FindHandle;   // handle reader, null once exhausted
  WIN32_FIND_DATAA m_findResult;  // current entry
  WORD m_wLastError;              // last error
  DWORD m_dwSearchAttributes;     // as given
};

// ---------------------------------------------------------------------------------------------------------------
// Settings (vxdSettings.cpp)
// ---------------------------------------------------------------------------------------------------------------

#define VXD_SETTINGS_KEY "SoftWare\\Skybin\\Settings"
#define VXD_SHELLEXT_SERVER_KEY "CLSID\\{a47c19e2-5b3d-4f60-9e21-c8d35a0f7b14}\\InProcServer32"

// The driver's own reader of the shared registry key (HKEY_CURRENT_USER only).
class vxdCommonParams {
 public:
  explicit vxdCommonParams(const char* keyPath);
  virtual ~vxdCommonParams() = default;
  // Opens and closes the key: ERROR_SUCCESS when it exists, else the registry status.
  LONG COMMON_ProbeKey() const;
  const std::string& GetKeyPath() const { return m_sKeyPath; }

 protected:
  // Reads a text value into text (at most size - 1 bytes); false when missing or not of the text type.
  bool _readText(const char* name, std::string& text, DWORD size) const;
  // Reads a number stored as text (63-byte buffer, converted like atol); false when missing.
  bool _readNumber(const char* name, DWORD& value) const;

 private:
  std::string m_sKeyPath;
};

// The application settings the driver uses. Safe from any thread: every getter returns a copy.
class vxdAppParams : public vxdCommonParams {
 public:
  vxdAppParams();
  // Applies the defaults, then reads the values. Returns 1 when the key was read, else 0 (defaults stay).
  int APP_LoadParams();
  // Applies the defaults only (install folder from the shell extension's server path).
  void APP_SetDefaults();
  std::string GetDefCacheDir() const;       // cache root, lower-case, ending with '\'
  std::string GetDebugLogNameTSD() const;
  int GetDebugLogTSD() const;
  std::string GetDebugLogNameVXD() const;
  int GetDebugLogVXD() const;               // 1: the trace ring is fed
  // Seconds a folder's listing is answered from the cache before the next lookup or search of that folder
  // fetches it again ("ListingLifetime", default 60; 0: a listing is kept until it is dropped).
  DWORD GetListingLifetime() const;
  void SetListingLifetime(DWORD seconds);  // until the next load (tests)
  // The install folder: the shell extension server's path cut at its last '\', "" when not registered.
  static std::string APP_GetInstallFolder();

 private:
  mutable std::mutex m_lock;  // guards the values below
  std::string m_sLogNameTSD;
  int m_nLogTSD = 1;
  std::string m_sLogNameVXD;
  std::atomic<int> m_nLogVXD{0};  // read without the lock by every trace line
  std::string m_sCacheDir;
  DWORD m_dwListingLifetime = 60;
};

extern vxdAppParams glb_appParams;

// Fixed-capacity text on the driver's heap.
class vxdString {
 public:
  explicit vxdString(size_t capacity);
  ~vxdString();
  vxdString(const vxdString&) = delete;
  vxdString& operator=(const vxdString&) = delete;
  void Clear();
  // Clears, then copies at most capacity - 1 bytes (cut at a character boundary); returns the data.
  char* operator=(const char* text);
  // Like the assignment but refuses to cut: false (and the text cleared) when text does not fit.
  bool Assign(const char* text);
  char* GetData() const { return m_pData; }
  size_t GetCapacity() const { return m_nCapacity; }
  size_t GetLength() const;

 private:
  char* m_pData;
  size_t m_nCapacity;
};

// ---------------------------------------------------------------------------------------------------------------
// Trace (vxdTrace.cpp)
// ---------------------------------------------------------------------------------------------------------------

// Writes one indented trace line to the debug output (Out_Debug_String) and, while the driver log is on, to the
// default volume's trace ring.
void DBG_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DBG_TraceV(const char* format, va_list args);
// Copies name (at most 254 characters) into the caller's 255-byte buffer, writes "%s - Enter" one level deeper
// and returns the buffer for the matching DBG_Exit.
char* DBG_Enter(char* nameBuffer, const char* name);
// Writes "%s - Exit" and steps the nesting level back (never below 1).
void DBG_Exit(const char* name);
void DBG_DumpFileName(ioreq* pir);
void DBG_DumpPath(ioreq* pir);
// The eight lines of an FCB's names, when fcb is a live FCB.
void DBG_DumpFCB(vxdFCB* fcb);
// Writes "Assertion failure (<condition>) in <module>, line 0x<hex>\n\r" to the debug output.
void DBG_AssertFailed(const char* condition, const char* module, int line);
#define VXD_ASSERT(condition) \
  do { \
    if (!(condition)) DBG_AssertFailed(#condition, __FILE__, __LINE__); \
  } while (0)
// Caller buffers are usable as they are on Linux: the address itself, null for length 0.
void* UTIL_LockBuffer(void* address, DWORD length);
void UTIL_UnlockBuffer(void* address, DWORD length);
// Current nesting level (1..32).
int DBG_GetLevel();

// Trace ring of a volume: the drain registration (code 0x2204D3), and the drain (code 0x2204BF) that copies
// count records to buffer (TRACE_RING_BYTES) when a drain is pending; false when none was pending.
void TRACE_RegisterApc(vxdVolume* volume, PAPCFUNC routine, ULONG_PTR context);
bool TRACE_Drain(vxdVolume* volume, BYTE* buffer, DWORD* count);

// ---------------------------------------------------------------------------------------------------------------
// Volumes, FCBs and cache paths (vxdVolume.cpp)
// ---------------------------------------------------------------------------------------------------------------

// True when volume is a volume the driver made and still serves (not disconnected).
BOOL VCB_IsVolume(const vxdVolume* volume);
// True when ccb is a live connection.
BOOL CCB_IsConnection(const vxdCCB* ccb);
// The first connected volume (or the default one) with that site id; null when none.
vxdVolume* VCB_FindBySiteId(DWORD siteId);
// The default volume, null before start or after stop.
vxdVolume* VCB_GetDefault();
// Makes the default volume and puts it in the list (driver start); drops it at stop.
vxdVolume* VCB_CreateDefault();
void VCB_DropDefault();
// The site cache folder of a volume without a trailing '\' (DefCacheDir + share name, lower-case).
// False when the volume has no valid connection or the folder does not fit (out empty then).
BOOL VCB_GetLocalPath(vxdVolume* volume, char* out, size_t size);

// What an item is, for UTIL_CheckServablePath: a folder needs other names in the cache than a file.
#define VXD_ITEM_FILE 0
#define VXD_ITEM_FOLDER 1
// Whether the drive can serve the item at drivePath ('\a\b\name') of the site cache folder sitePath
// ('<cache root><share>\'): every name the driver and the servicer give it there fits a file name of the local
// file system (for a file its cached copy and the download's '~' temporary; for a folder its listing and the
// servicer's '~' reply, text listing and their temporaries; always its folder's listing and those), each full
// path fits the driver's paths and the request block, and the request path fits its ANSI form. 0, or 206
// (ERROR_FILENAME_EXCED_RANGE). The one place that states these limits: listings hide what fails it, and
// creation, folder making and rename refuse it.
DWORD UTIL_CheckServablePath(const char* sitePath, const char* drivePath, DWORD kind);
// UTIL_CheckServablePath in the site cache folder of volume; 1005 when the volume has none.
DWORD VCB_CheckServablePath(vxdVolume* volume, const char* drivePath, DWORD kind);

// Makes a live FCB with reference 1 and its names; null on failure with *error 8 (no memory), 206 (a name does
// not fit) or 1005 (not a volume). error may be null.
vxdFCB* FCB_Create(vxdVolume* volume, const char* drivePath, DWORD* error = nullptr);
// Drops one reference; at 0 the FCB leaves the table and is freed. Ignores anything not live.
void FCB_Release(vxdFCB* fcb);
// True when fcb is in the live table with its signature.
BOOL FCB_IsFCB(const vxdFCB* fcb);
// Adds a reference when fcb is live and returns it; null otherwise. Release it with FCB_Release.
vxdFCB* FCB_AddRef(const void* fcb);
// Sets the six names from a '\' drive path; 0, or 206 when any name would not fit (names then empty).
DWORD FCB_SetNames(vxdFCB* fcb, const char* drivePath);
// Full local paths of an FCB: '<m_szLPath><m_szLName>' and '<m_szLPath><m_szLDirName>'; 206 when too long.
DWORD FCB_GetCopyPath(const vxdFCB* fcb, char* out, size_t size);
DWORD FCB_GetListingPath(const vxdFCB* fcb, char* out, size_t size);

// The hierarchical local path of a request ('<site cache folder>\Docs\Plan.doc'); 0 or the error also put in
// ir_error: 6 not a volume / missing path, 2 no connection, 206 too long. Only a leading '\\server\share' is
// stripped from the path.
DWORD MakeLocalFromPioReq(ioreq* pir, char* out, size_t size, BOOL useUnparsed);
// The drive path of a request from ir_upath's folder and ir_uFName ('\docs\Plan.doc'); 1005, 6 or 206.
DWORD UTIL_BuildFromUnparsedPIO(ioreq* pir, char* out, size_t size);
// The drive path of a request from ir_ppath; 1005, 6 or 206.
DWORD UTIL_BuildFromParsedPIO(ioreq* pir, char* out, size_t size);
// The site cache folder ('<DefCacheDir><share folder>\', lower-case) of a full local cache path
// '<DefCacheDir><share folder>\<folder path>\<pattern>'; false (out empty) when the path does not start with
// the cache root or names no share folder.
BOOL UTIL_SiteFolderFromCachePath(const char* fullLocalPath, char* out, size_t size);

// Cache-name ownership for the life of a connection: a cache name ('root.a.b.c', compared without case) belongs
// to the first item that claims it. Owners are drive paths ('\a\b.c') for cached copies and remote folder
// paths ('/a/b/') for listing files. Returns 0, or 32 (ERROR_SHARING_VIOLATION) when another owner holds it.
DWORD VCB_ClaimCacheName(vxdVolume* volume, const char* cacheName, const char* owner);
// VCB_ClaimCacheName that also tells (*made, may be null) whether this call made the claim rather than finding
// it held by the same owner: only a claim an operation made is given back when that operation fails.
DWORD VCB_ClaimCacheNameEx(vxdVolume* volume, const char* cacheName, const char* owner, BOOL* made);
// Forgets a claim (item deleted).
void VCB_ReleaseCacheName(vxdVolume* volume, const char* cacheName);
// Forgets a claim only while owner holds it (an operation that made it failed); another item's claim stays.
void VCB_ReleaseCacheNameOf(vxdVolume* volume, const char* cacheName, const char* owner);
// What lies below a folder (drive path '\a\b'), as the owners of cache-name claims name it: its items
// ('\a\b\...') and its listings ('/a/b/...'), compared without ASCII case.
struct vxdOwnersUnder {
  explicit vxdOwnersUnder(std::string folderDrivePath);
  bool Holds(const std::string& owner) const;
  std::string m_sItems;     // '\a\b\'
  std::string m_sListings;  // '/a/b/'
};
// Drops every claim whose owner lies under a folder: its drive path ('\a\b') and its listings ('/a/b/').
void VCB_ReleaseCacheNamesUnder(vxdVolume* volume, const char* folderDrivePath);
// True when moving a folder (drive paths '\a\b') would give its listing, or any item below it that holds a
// cache name, a cache name another item holds: the two would meet in the cache.
bool VCB_MoveMeetsClaims(vxdVolume* volume, const char* fromFolder, const char* toFolder);
// The claims of a folder's items as they are once it is moved (see VCB_MoveMeetsClaims): its own listing's and
// every name claimed below it, as cache name and owner, for the move to claim again under the new names.
std::vector<std::pair<std::string, std::string>> VCB_MovedClaims(vxdVolume* volume, const char* fromFolder,
                                                                 const char* toFolder);
// Claims of an FCB: its cached copy (m_szLName for m_szOrigName) and its folder's listing (m_szLDirName for
// m_szRPath). 0 or 32; the root's copy claim is 0.
DWORD FCB_ClaimCopyName(vxdFCB* fcb);
DWORD FCB_ClaimListingName(vxdFCB* fcb);
// Moves the copy claim of from to to's names (after a rename). 0 or 32 when to's name is held by a third item.
DWORD FCB_MoveCopyClaim(vxdFCB* from, vxdFCB* to);

// The site's record of unsynced copies, '~pending' in the site cache folder (line format: tsPendingRecord.h),
// rewritten whole through a temporary file under one driver-wide lock. A line is matched by its drive path
// without ASCII case; a rewrite keeps every field of the other lines. Each returns 0 or the file error (the record
// is unchanged then).
#define PENDING_RECORD_NAME "~pending"
struct PendingEntry;  // tsNpFsd/tsPendingRecord.h (included by the units that read entries)
DWORD PENDING_Add(vxdFCB* fcb);  // PENDING_MarkWriting without a base
// A writer changed the copy: its entry gets state=writing and starts again (no tries, next try or error). A new
// entry takes the service's version (size, last-write FILETIME) as its base when hasBase; an existing entry keeps
// its base (the copy is still based on the same version).
DWORD PENDING_MarkWriting(vxdFCB* fcb, bool hasBase, uint64_t baseSize, uint64_t baseTime);
// A final close was reached: the entry (made when missing) gets state=closed, unless another open handle of the
// copy still holds changes (it stays state=writing for that writer then).
DWORD PENDING_MarkClosed(vxdFCB* fcb);
DWORD PENDING_Remove(vxdFCB* fcb);               // the item was deleted (every line of its path goes)
DWORD PENDING_Rename(vxdFCB* from, vxdFCB* to);  // the item was renamed or moved (its line moves, fields kept)
BOOL PENDING_Contains(vxdFCB* fcb);             // the copy still waits for its upload
BOOL PENDING_HasUnder(vxdFCB* folder);          // any recorded copy below this folder
// The entry of fcb's drive path into *entry; FALSE when there is none or the record cannot be read.
BOOL PENDING_Find(vxdFCB* fcb, PendingEntry* entry);
// The entries of a site's record ('<site cache folder>\'); false when it cannot be read.
bool PENDING_Read(const std::string& siteFolder, std::vector<PendingEntry>* entries);
// One read-modify-write of a site's record under the record lock: change edits the entries and returns true to
// have them written back. change runs under the record lock and may take the FCB table's and the listings' locks.
DWORD PENDING_Change(const std::string& siteFolder, const std::function<bool(std::vector<PendingEntry>&)>& change);
// Live FCBs (of any volume, a disconnected one too) with an open cached copy of drivePath in the site cache folder
// sitePath (an FCB's m_szLPath); with modifiedOnly only those whose handle changed the copy.
DWORD FCB_CountOpenCopies(const char* sitePath, const char* drivePath, bool modifiedOnly);
// The item of fcb was deleted: files still open under its name keep their copies apart from the name (see
// m_bDetached), so a new item of that name starts afresh and their closes upload nothing.
void FCB_DetachOpenCopies(const vxdFCB* fcb);

// ---------------------------------------------------------------------------------------------------------------
// Unsynced copies: uploads and their retry (vxdPending.cpp)
// ---------------------------------------------------------------------------------------------------------------

// Notes a change of fcb's copy (every write): an upload that started before it no longer removes the entry.
void PENDING_NoteChange(vxdFCB* fcb);
// True when the copy of fcb was uploaded from here since the driver started: its listing record no longer names
// the service's version (the service's new time is not known here), so it is no base.
bool PENDING_UploadedHere(vxdFCB* fcb);
// Uploads fcb's copy through FCB_R3_UPLOAD and brings the record up to date. Success removes the entry unless
// the copy changed after the upload started or an open handle still holds changes; failure counts the try on an
// existing entry, sets its next try by back-off and keeps the error text. TRUE on success.
BOOL PENDING_UploadCopy(vxdFCB* fcb);
// Holds the uploads of fcb's copy for an item operation on its name (rename, delete): waits until no upload of
// it is in flight, then other threads' uploads of it wait until PENDING_ReleaseCopy (the worker skips it). An
// upload that landed after the operation would put old content back under the name. Bounded: FALSE (nothing
// held) when an upload or another thread's hold outlasts the wait. Holds of one thread nest.
BOOL PENDING_HoldCopy(vxdFCB* fcb);
void PENDING_ReleaseCopy(vxdFCB* fcb);
// Wakes the retry worker of every volume of the site folder (a pending copy was closed by a reader).
void PENDING_WakeRetry(const char* sitePath);
// At connect: every state=writing entry whose copy no handle holds is a copy torn by a crash. It is kept beside
// the file as "name (recovered YYYY-MM-DD HHMM).ext" and recorded under that name as closed, so the file's
// own name gets the service's version again.
void PENDING_RecoverTornCopies(vxdVolume* volume);
// Starts the retry worker of a volume just connected (it tries the closed entries at once), and stops and
// joins it at disconnect (an upload in flight is given up: its entry stays). When the driver stops, every worker
// stops and the copies uploaded from here are forgotten.
void PENDING_StartWorker(vxdVolume* volume);
void PENDING_StopWorker(vxdVolume* volume);
void PENDING_StopWorkers();

// Volume entry points (results in ir_error and returned).
int FS_ConnectNetResource(ioreq* pir);
int FS_DisconnectResource(ioreq* pir);
int FS_QueryResourceInfo(ioreq* pir);
int PLFSD_UNCPipeRequest(ioreq* pir);
int PLFSD_NamedPipeUNCRequest(ioreq* pir);
int PLFSD_NamedPipeHandleInfo(ioreq* pir);

// The volume function table returned at connect (vxdVolume.cpp), and the handle tables of open files
// (vxdFile.cpp) and find handles (vxdFind.cpp).
extern const volfunc g_vxdVolumeFunctions;
extern const hndlfunc g_vxdFileFunctions;
extern const hndlfunc g_vxdFindFunctions;

// ---------------------------------------------------------------------------------------------------------------
// Ring-3 request channel (vxdRing3.cpp)
// ---------------------------------------------------------------------------------------------------------------

// Each raises one request for the FCB, waits for ring 3 and returns TRUE when it completed with 0. On FALSE,
// fcb->m_nR3Error says why: a service failure (59 failed or no servicer, 121 the service's deadline passed or no
// answer in time, 1232 the service unreachable, 1326 the session refused, 995 the application gave the request
// up), 32 (the cache name is another item's), 206 (a path does not fit the block) or 997 (a shortcut download
// goes on without being waited for). Every wait ends early when the application gives its request up
// (IFSMgr_RequestInterrupted); the servicer's later answer is then ignored.
// EXPLORE and DOWNLOAD claim the FCB's own listing / copy name (a path naming another cache file is claimed by
// the caller), and look again for the file after taking their block: TRUE without a request when another
// request has just fetched it. DOWNLOAD sends fcb->m_dwExpectedSize, UPLOAD the same field as the size.
BOOL FCB_R3_EXPLORE(vxdFCB* fcb, const char* localListingPath);
// Makes sure the listing at localListingPath (the FCB's folder's or one it names) may be answered from: fetches it
// when it is missing or older than the listing lifetime, after waiting for a fetch of the same listing already in
// flight. A fetch that timed out, found the service unreachable or had its session refused is remembered for a
// few seconds: lookups meanwhile get its error at once instead of asking again. When a refresh fails the older listing
// is kept and answered from. TRUE when a listing is there to read; FALSE with fcb->m_nR3Error when it is missing and
// could not be fetched.
BOOL FCB_R3_REFRESH(vxdFCB* fcb, const char* localListingPath);
// Fetches the listing at localListingPath from the service now, whatever its age (after a fetch of it already in
// flight): for decisions that must rest on what the service holds. TRUE when the service listed it; FALSE with
// fcb->m_nR3Error otherwise (the older listing, if any, stays for lookups).
BOOL FCB_R3_FETCH(vxdFCB* fcb, const char* localListingPath);
// True for the m_nR3Error values that mean the service was (or may have been) asked and the request failed.
bool R3_IsServiceFailure(DWORD error);
// Forgets what is known of the listing at localListingPath (its fetch time and a remembered failure), after the
// listing was dropped or replaced outside a fetch.
void R3_ForgetListing(const char* localListingPath);
BOOL FCB_R3_DOWNLOAD(vxdFCB* fcb, const char* localFilePath);
BOOL FCB_R3_UPLOAD(vxdFCB* fcb, const char* localFilePath);
// Deletes the cached copy (attributes as given) and the listing entry, then asks ring 3; *error is 0 on success
// and 59 when the remote delete failed.
BOOL FCB_R3_DELETE(vxdFCB* fcb, DWORD attributes, WORD* error);
BOOL FCB_R3_RENAME(vxdFCB* fromFcb, vxdFCB* toFcb);
BOOL FCB_R3_MKDIR(vxdFCB* fcb);
BOOL FCB_R3_RMDIR(vxdFCB* fcb);

// A registration (codes 0x2204DB..0x220503): stores event and context (not for the download) and writes the
// addresses ring 3 uses into out[]: the block's FCB field, the kind's strings in order, the size (download and
// upload) and the sequence field. Returns the number of values written (0 when volume is not a volume).
DWORD R3_Register(vxdVolume* volume, vxdR3Kind kind, HVXDEVENT event, ULONG_PTR context, ULONG_PTR out[5]);
// Runs create() (which makes the cached copy at localCopyPath) once no download raised before may still move a
// fetched file onto that path: waits for their final answers, at most as long as a download may take. New
// downloads of the path wait until create() has returned, then find the copy and fetch nothing.
void R3_RunWithoutDownloadOf(const char* localCopyPath, const std::function<void()>& create);
// A completion: ignored unless fcbIdentity is a live FCB awaiting exactly that sequence.
void R3_Complete(vxdR3Kind kind, ULONG_PTR fcbIdentity, LONG result, ULONG_PTR sequence);
void R3_SetTimeouts(const vxdR3Timeouts& timeouts);
vxdR3Timeouts R3_GetTimeouts();
vxdR3Timeouts R3_DefaultTimeouts();
// Whether downloads of ".pif", ".lnk", ".bat", ".url" and ".cmd" copies are started without waiting for them (the
// open of such an uncached file then fails once while the download goes on). Off unless a host turns it on.
void R3_SetNoWaitNames(bool on);

// ---------------------------------------------------------------------------------------------------------------
// Device core and control codes (vxdDevice.cpp)
// ---------------------------------------------------------------------------------------------------------------

// The codes (CTL_CODE(0x22, function, METHOD_NEITHER, FILE_ANY_ACCESS) unless noted). Every value in the input
// and output buffers of the 0x22xxxx codes is one pointer-sized slot (ULONG_PTR, 8 bytes on 64-bit Linux), in
// the order listed; numbers (site id, result, count) are held in a slot's low 32 bits, sign-extended.
#define VXD_IOCTL_OPEN 0x00000000u
#define VXD_IOCTL_CLOSE 0xFFFFFFFFu
#define VXD_IOCTL_0CC 0x00220333u              // [0] site id: nothing
#define VXD_IOCTL_RELOAD_SETTINGS 0x0022033Fu  // [0] site id: settings read again; fails
#define VXD_IOCTL_TRACE_READ 0x002204BFu       // [0] site id, [1] buffer: out[0] = records copied
#define VXD_IOCTL_TRACE_APC 0x002204D3u        // [0] site id, [1] routine, [2] context
#define VXD_IOCTL_TRACE_ACK 0x002204D7u        // [0] site id: nothing; fails
#define VXD_IOCTL_EXPLORE_REGISTER 0x002204DBu // [0] site id, [1] event, [2] context
#define VXD_IOCTL_EXPLORE_DONE 0x002204DFu     // [0] FCB, [1] result, [2] sequence
#define VXD_IOCTL_DOWNLOAD_REGISTER 0x002204E3u
#define VXD_IOCTL_DOWNLOAD_DONE 0x002204E7u
#define VXD_IOCTL_UPLOAD_REGISTER 0x002204EBu
#define VXD_IOCTL_UPLOAD_DONE 0x002204EFu
#define VXD_IOCTL_DELETE_REGISTER 0x002204F3u
#define VXD_IOCTL_DELETE_DONE 0x002204F7u
#define VXD_IOCTL_RENAME_REGISTER 0x002204FBu
#define VXD_IOCTL_RENAME_DONE 0x002204FFu
#define VXD_IOCTL_MKDIR_REGISTER 0x00220503u
#define VXD_IOCTL_MKDIR_DONE 0x00220507u
#define VXD_IOCTL_PROVIDER_ID 0x00282000u  // METHOD_BUFFERED: the input buffer is the 32-bit provider id
#define VXD_IOCTL_NETWORK 0x00122000u      // METHOD_BUFFERED: the input buffer is a 556-byte network request

#define VXD_NETWORK_RECORD_SIZE 556

// The driver's control procedure, registered with the platform under TSNPFSD_DEVICE_NAME when the library is
// loaded (SBNPFSD_RegisterDevice runs from a static initialiser; calling it again does nothing).
DWORD VXD_ControlProc(DWORD message, PIOCTLPARAMS params);
extern "C" BOOL SBNPFSD_RegisterDevice();
// Start (SYS_DYNAMIC_DEVICE_INIT): registers with the file system manager, reads the settings and makes the
// default volume. TRUE when registered; a second start reports TRUE.
BOOL VXD_DynamicInit();
// Stop (SYS_DYNAMIC_DEVICE_EXIT): unlinks the default volume; connected volumes stay.
BOOL VXD_DynamicExit();
// One DeviceIoControl call: 0 for success, (DWORD)-1 for failure. bytesReturned may be null.
DWORD VXD_DeviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
// The generic network request (code 0x00122000) on a 556-byte record; returns the request's result.
LONG PLNET_ServiceDispatch(BYTE* record);
// Provider id from the file system manager, -1 before registration.
LONG VXD_GetProviderId();
// Open count of user-mode handles.
LONG VXD_GetOpenCount();

// ---------------------------------------------------------------------------------------------------------------
// Listing cache reader (vxdFind.cpp)
// ---------------------------------------------------------------------------------------------------------------

vxdFCB* FCB_CacheFindFirst(vxdFCB* fcb, DWORD searchAttributes, WORD* error, BOOL exploreIfMissing);
BOOL FCB_CacheFindNext(vxdFCB* fcb, WORD* error);
LONG FCB_CacheFindClose(vxdFCB* fcb, WORD* error);
// Modes: 0 find next; 1 blank the matched record; 3 set its size to argument.
BOOL FCB_CacheScan(vxdFCB* fcb, WORD* error, int mode, DWORD argument);
#define FCB_SCAN_NEXT 0
#define FCB_SCAN_DELETE 1
#define FCB_SCAN_SETSIZE 3
TsdFindHandle* TSDR0_FindFirstFile(vxdFCB* fcb, vxdVolume* volume, const char* fullLocalPath,
                                   DWORD searchAttributes, WIN32_FIND_DATAA* result, WORD* error,
                                   BOOL exploreIfMissing);
BOOL TSDR0_FindNextFile(vxdVolume* volume, TsdFindHandle* handle, WIN32_FIND_DATAA* result, WORD* error);
LONG TSDR0_FindCloseFile(vxdVolume* volume, TsdFindHandle* handle, WORD* error);
BOOL FCB_ResolveLongNames(vxdFCB* fcb);
BOOL UTIL_MatchPattern(const char* name, const char* pattern);
int PLFSD_FindFirst(ioreq* pir);
int PLFSD_FindNext(ioreq* pir);
int PLFSD_FindClose(ioreq* pir);
int PLFSD_ErrorFunction(ioreq* pir);
int PLFSD_EnumerateHandle(ioreq* pir);
int FS_SearchFile(ioreq* pir);
// Frees every DOS-style search still kept in a connection's list.
void PLSRV_FreeEnums(vxdCCB* ccb);

// ---------------------------------------------------------------------------------------------------------------
// File operations (vxdFile.cpp)
// ---------------------------------------------------------------------------------------------------------------

BOOL FCB_GetFileAttributes(vxdFCB* fcb, DWORD* attributes, DWORD* size, WORD* error, TsdListingRecord* recordOut);
vxdFCB* FCB_OpenCreateFile(vxdFCB* fcb, BOOL inContext, DWORD mode, DWORD attributes, DWORD action, DWORD flags,
                           WORD* error, DWORD* actionTaken);
int FS_OpenFile(ioreq* pir);
int FS_ReadFile(ioreq* pir);
int FS_WriteFile(ioreq* pir);
int FS_SeekFile(ioreq* pir);
int FS_CloseFile(ioreq* pir);
int FS_CommitFile(ioreq* pir);
int FS_LockFile(ioreq* pir);
int FS_FileTime(ioreq* pir);
int FS_EnumerateHandle(ioreq* pir);  // ENUMH_GETFILEINFO: the host file holding the open copy

// ---------------------------------------------------------------------------------------------------------------
// Directory and item operations (vxdItems.cpp)
// ---------------------------------------------------------------------------------------------------------------

BOOL FCB_RenameFile(vxdFCB* fromFcb, vxdFCB* toFcb, WORD* error);
int FS_DeleteFile(ioreq* pir);
int FS_Dir(ioreq* pir);
int FS_FileAttributes(ioreq* pir);
int FS_RenameFile(ioreq* pir);
int FS_FlushVolume(ioreq* pir);
int FS_GetDiskParms(ioreq* pir);
int FS_Ioctl16Drive(ioreq* pir);
int FS_GetDiskInfo(ioreq* pir);
