// The file system manager, virtual machine manager and Win32 support services a network file system driver
// is written against: request records, parsed paths, function tables, ring-0 file I/O on DOS paths, text and
// time conversion, semaphores, mutexes, time-outs, the event and asynchronous-call hand-off to user mode,
// provider registration and the device-control path. Threading: every call is safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/wintypes.h"

// ---------------------------------------------------------------------------------------------------------
// Parsed paths: a 4-byte header followed by elements of UTF-16 characters. An element's pe_length counts
// its own two bytes plus its characters' bytes; the path's pp_totalLength counts the header and every
// element (not the terminator); pp_prefixLength is the offset of the last element (4 when there is none).
// A zero pe_length (a terminating zero word) follows the last element. An empty path (the root) has
// pp_totalLength 4, pp_prefixLength 4 and a zero first element. Little-endian, 2-byte aligned.
// ---------------------------------------------------------------------------------------------------------

struct PathElement {
  WORD pe_length;        // 2 + 2 * characters; 0 marks the end
  WCHAR pe_unichars[1];  // the characters (pe_length / 2 - 1 of them), no terminator
};

struct ParsedPath {
  WORD pp_totalLength;         // bytes of header and elements
  WORD pp_prefixLength;        // offset of the last element from the start of the path
  PathElement pp_elements[1];  // the first element
};

// The buffer size the platform supplies wherever a driver writes a parsed path (a volume query's ir_ppath
// at levels 0 and 1, a folder query's ir_aux1); no writer writes more than this.
#define MAX_PARSEDPATH_BYTES 4096

// The element after pe (no check: pe must not be the terminator).
inline PathElement* IFSNextElement(PathElement* pe) {
  return reinterpret_cast<PathElement*>(reinterpret_cast<BYTE*>(pe) + pe->pe_length);
}
inline const PathElement* IFSNextElement(const PathElement* pe) {
  return reinterpret_cast<const PathElement*>(reinterpret_cast<const BYTE*>(pe) + pe->pe_length);
}
// The last element (the terminator of an empty path).
inline PathElement* IFSLastElement(ParsedPath* pp) {
  return reinterpret_cast<PathElement*>(reinterpret_cast<BYTE*>(pp) + pp->pp_prefixLength);
}
inline const PathElement* IFSLastElement(const ParsedPath* pp) {
  return reinterpret_cast<const PathElement*>(reinterpret_cast<const BYTE*>(pp) + pp->pp_prefixLength);
}
// True for a path with no element (the root of a volume).
inline bool IFSIsRoot(const ParsedPath* pp) { return pp->pp_totalLength <= 4; }

// ---------------------------------------------------------------------------------------------------------
// The request record and the function tables.
// ---------------------------------------------------------------------------------------------------------

struct ioreq;
typedef ioreq* pioreq;
// Every driver entry point: reads and writes the record, returns its ir_error.
typedef int (*pIFSFunc)(pioreq pir);

// A value in ir_aux1/ir_aux2: a number or an address, as the function defines.
union aux_t {
  ULONG_PTR aux_ul;  // a number (lock length)
  void* aux_ptr;     // an address (folder query's output parsed path, drive IOCTL's register block)
  DWORD aux_dt;      // DOS date (high 16 bits) and time (low 16 bits)
};

struct volfunc;
struct hndlfunc;

// One request from the file system manager to the driver. The platform zeroes it before filling the fields
// the function uses; the driver writes its results into it. Addresses and handles are pointer-sized.
struct ioreq {
  union {
    DWORD ir_length;    // byte count of ir_data (read, write, query level 2)
    DWORD ir_pathSkip;  // connect: elements of the UNC path the connection consumed (2)
  };
  DWORD ir_flags;         // sub-function: open access/sharing mode, close kind, seek origin, lock/unlock, resource type
  DWORD ir_attr;          // attributes (low 16 bits) and path flags (FILE_FLAG_*); search attributes on finds
  DWORD ir_options;       // open: action (ACTION_*), taken action on return; read/write options; query level
  int ir_error;           // result: 0 or a Windows error number (some functions use -1)
  DWORD ir_user;          // user id of the request
  WORD ir_sfn;            // the platform's file number of an open
  DWORD ir_pid;           // process id of the requester
  ParsedPath* ir_ppath;   // parsed path (UTF-16 elements); connect: '\\server\share' as two elements
  const WCHAR* ir_upath;  // unparsed path as typed, NUL-terminated UTF-16 ('X:\docs\PLAN.DOC'), or null
  const WCHAR* ir_uFName;  // last component as typed, NUL-terminated UTF-16, or null
  aux_t ir_aux1;           // folder query: output parsed path buffer (MAX_PARSEDPATH_BYTES) or null
  union {
    aux_t ir_aux2;     // lock: length of the range; drive IOCTL: CLIENT_REGS*
    DWORD ir_dostime;  // DOS date (high 16 bits) and time (low 16 bits)
  };
  void* ir_data;  // caller's buffer: data, WIN32_FIND_DATAW for finds, srch_entry for DOS searches
  union {
    LONGLONG ir_pos;   // file position
    LONGLONG ir_size;  // open: size of the file on return
    DWORD ir_attr2;    // rename: destination attributes and path flags
  };
  void* ir_rh;               // the driver's volume (returned at connect)
  void* ir_fh;               // connect: the platform's volume value; then the driver's open file or find
  const volfunc* ir_vfunc;   // connect: set by the driver to its volume function table
  const hndlfunc* ir_hfunc;  // open/find open: set by the driver to the handle's function table
  void* ir_pev;              // the requester's event (traced only)
};

#define IFS_VERSION 0x030A
#define IFS_REVISION 0x10

// Volume function table slots.
#define VFN_DELETE 0
#define VFN_DIR 1
#define VFN_FILEATTRIB 2
#define VFN_FLUSH 3
#define VFN_GETDISKINFO 4
#define VFN_OPEN 5
#define VFN_RENAME 6
#define VFN_SEARCH 7
#define VFN_QUERY 8
#define VFN_DISCONNECT 9
#define VFN_UNCPIPEREQ 10
#define VFN_IOCTL16DRIVE 11
#define VFN_GETDISKPARMS 12
#define VFN_FINDOPEN 13
#define VFN_DASDIO 14
#define NUM_VOLFUNC 15

struct volfunc {
  int vfn_version;                 // IFS_VERSION
  BYTE vfn_revision;               // IFS_REVISION
  BYTE vfn_size;                   // NUM_VOLFUNC
  pIFSFunc vfn_func[NUM_VOLFUNC];  // handlers in VFN_* order
};

// Miscellaneous handle function slots.
#define HM_SEEK 0
#define HM_CLOSE 1
#define HM_COMMIT 2
#define HM_FILELOCKS 3
#define HM_FILETIMES 4
#define HM_PIPEREQUEST 5
#define HM_HANDLEINFO 6
#define HM_ENUMHANDLE 7
#define NUM_HNDLMISC 8

// Enumerate-handle subfunctions (ir_flags of an HM_ENUMHANDLE request).
#define ENUMH_GETFILEINFO 0  // ir_data: a BY_HANDLE_FILE_INFORMATION (files.h) of the file behind the handle

struct hndlmisc {
  int hm_version;                  // IFS_VERSION
  BYTE hm_revision;                // IFS_REVISION
  BYTE hm_size;                    // NUM_HNDLMISC
  pIFSFunc hm_func[NUM_HNDLMISC];  // handlers in HM_* order
};

struct hndlfunc {
  pIFSFunc hf_read;         // read (find next for a find handle)
  pIFSFunc hf_write;        // write
  const hndlmisc* hf_misc;  // the other handle functions
};

// File system function numbers (how the platform names each request).
#define IFSFN_READ 0
#define IFSFN_WRITE 1
#define IFSFN_FINDNEXT 2
#define IFSFN_FCNNEXT 3
#define IFSFN_SEEK 10
#define IFSFN_CLOSE 11
#define IFSFN_COMMIT 12
#define IFSFN_FILELOCKS 13
#define IFSFN_FILETIMES 14
#define IFSFN_PIPEREQUEST 15
#define IFSFN_HANDLEINFO 16
#define IFSFN_ENUMHANDLE 17
#define IFSFN_FINDCLOSE 18
#define IFSFN_FCNCLOSE 19
#define IFSFN_CONNECT 30
#define IFSFN_DELETE 31
#define IFSFN_DIR 32
#define IFSFN_FILEATTRIB 33
#define IFSFN_FLUSH 34
#define IFSFN_GETDISKINFO 35
#define IFSFN_OPEN 36
#define IFSFN_RENAME 37
#define IFSFN_SEARCH 38
#define IFSFN_QUERY 39
#define IFSFN_DISCONNECT 40
#define IFSFN_UNCPIPEREQ 41
#define IFSFN_IOCTL16DRIVE 42
#define IFSFN_GETDISKPARMS 43
#define IFSFN_FINDOPEN 44
#define IFSFN_DASDIO 45

// Open mode (ir_flags of an open; mode of R0_OpenCreateFile): access in the low 3 bits, sharing in 0x70.
#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_ACCESS_RO_NOMODLASTACCESS 0x0004
#define OPEN_ACCESS_MASK 0x0007
#define OPEN_SHARE_COMPATIBLE 0x0000
#define OPEN_SHARE_DENYREADWRITE 0x0010
#define OPEN_SHARE_DENYWRITE 0x0020
#define OPEN_SHARE_DENYREAD 0x0030
#define OPEN_SHARE_DENYNONE 0x0040
#define OPEN_SHARE_MASK 0x0070
#define OPEN_FLAGS_NOINHERIT 0x0080
#define OPEN_FLAGS_NO_BUFFERING 0x0100
#define OPEN_FLAGS_NO_COMPRESS 0x0200
#define OPEN_FLAGS_ALIAS_HINT 0x0400
#define OPEN_FLAGS_NOCRITERR 0x2000
#define OPEN_FLAGS_COMMIT 0x4000

// Commit (HM_COMMIT): ir_options 0 asks for nothing beyond the written data reaching the file system; with
// COMMIT_DURABLE the handle's file is to be on its final store (for a network drive: uploaded) before the call
// returns, and the call fails when that cannot be done now.
#define COMMIT_DURABLE 0x0001

// Open action (ir_options of an open): low nibble = what to do when the file exists, high nibble when not.
#define ACTION_OPENEXISTING 0x01
#define ACTION_REPLACEEXISTING 0x02
#define ACTION_CREATENEW 0x10
#define ACTION_OPENALWAYS 0x11
#define ACTION_CREATEALWAYS 0x12
#define ACTION_EXISTS_MASK 0x0F
#define ACTION_NEXISTS_MASK 0xF0
// Action taken, returned by an open.
#define ACTION_OPENED 1
#define ACTION_CREATED 2
#define ACTION_REPLACED 3

// Attribute bits beyond files.h, and path flags in the high bits of ir_attr / ir_attr2.
#define FILE_ATTRIBUTE_LABEL 0x00000008u  // volume label
#define FILE_FLAG_WILDCARDS 0x80000000u
#define FILE_FLAG_HAS_STAR 0x40000000u
#define FILE_FLAG_LONG_PATH 0x20000000u
#define FILE_FLAG_KEEP_CASE 0x10000000u
#define FILE_FLAG_HAS_DOT 0x08000000u
#define FILE_FLAG_IS_LFN 0x04000000u

// Read/write option: ir_data is already usable at ring 0 (no page locking needed).
#define R0_BUFFER_LOCKED 0x8000

// Connect: resource type (ir_flags) and options (ir_options).
#define RESTYPE_WILD 0
#define RESTYPE_DISK 1
#define RESOPT_NO_CREATE 0x01    // do not make a new connection; fail when the share is not connected
#define RESOPT_UNC_CONNECT 0x02  // the volume remembers this option
// Disconnect (ir_flags).
#define DISCONNECT_NORMAL 0x00
#define DISCONNECT_NO_IO 0x01
#define DISCONNECT_SINGLE 0x02
// Volume query level 2 results.
#define FS_CASE_IS_PRESERVED 0x0002
#define FS_VOL_SUPPORTS_LONG_NAMES 0x4000
// Close kinds (ir_flags).
#define CLOSE_HANDLE 0
#define CLOSE_FOR_PROCESS 1
#define CLOSE_FINAL 2
// Seek origins are FILE_BEGIN (0) and FILE_END (2) of files.h.
// Lock sub-functions (ir_flags).
#define LOCK_REGION 0
#define UNLOCK_REGION 1
// File time sub-functions (ir_flags).
#define GET_MODIFY_DATETIME 0
#define SET_MODIFY_DATETIME 1
#define GET_LAST_ACCESS_DATETIME 4
#define SET_LAST_ACCESS_DATETIME 5
#define GET_CREATION_DATETIME 6
#define SET_CREATION_DATETIME 7
// File attribute sub-functions (ir_flags).
#define GET_ATTRIBUTES 0
#define SET_ATTRIBUTES 1
// Folder sub-functions (ir_flags).
#define CREATE_DIR 0
#define DELETE_DIR 1
#define CHECK_DIR 2
#define QUERY83_DIR 3
#define QUERYLONG_DIR 4
// DOS search sub-functions (ir_flags).
#define SEARCH_FIRST 0
#define SEARCH_NEXT 1

// Find data written to ir_data by find-first/find-next: the WIN32_FIND_DATA layout with UTF-16 names.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;        // FILE_ATTRIBUTE_* bits
  FILETIME ftCreationTime;       // creation
  FILETIME ftLastAccessTime;     // last access
  FILETIME ftLastWriteTime;      // last write
  DWORD nFileSizeHigh;           // size, high 32 bits
  DWORD nFileSizeLow;            // size, low 32 bits
  DWORD dwReserved0;             // zero
  DWORD dwReserved1;             // zero
  WCHAR cFileName[MAX_PATH];     // long name, NUL-terminated
  WCHAR cAlternateFileName[14];  // short (8.3) name, NUL-terminated, empty when none
};

// DOS-style search: the 21-byte search key and the 43-byte entry written to ir_data (packed, little-endian).
#pragma pack(push, 1)
struct srch_key {
  BYTE sk_drive;        // drive number
  BYTE sk_pattern[11];  // search pattern in FCB form (ANSI)
  BYTE sk_attr;         // search attributes
  BYTE sk_localFSD[4];  // reserved for a local file system
  BYTE sk_netFSD[2];    // the network file system's bytes (its enumeration id)
  BYTE sk_ifsMgr[2];    // the manager's own bytes
};
struct srch_entry {
  srch_key se_key;   // the search key, kept between search-first and search-next
  BYTE se_attrib;    // attributes of the entry
  WORD se_time;      // DOS time of the last write
  WORD se_date;      // DOS date of the last write
  DWORD se_size;     // size in bytes
  char se_name[13];  // name (ANSI), NUL-terminated when shorter than 13
};
#pragma pack(pop)
static_assert(sizeof(srch_key) == 21, "search key is 21 bytes");
static_assert(sizeof(srch_entry) == 43, "search entry is 43 bytes");

// The 16-bit caller's registers of a drive IOCTL (ir_aux2.aux_ptr of IFSFN_IOCTL16DRIVE).
struct CLIENT_REGS {
  DWORD Client_EAX;     // AX in the low 16 bits
  DWORD Client_EBX;     // BX
  DWORD Client_ECX;     // CX
  DWORD Client_EDX;     // DX
  DWORD Client_ESI;     // SI
  DWORD Client_EDI;     // DI
  DWORD Client_EFlags;  // flags; CF_MASK is the carry flag
};
#define CF_MASK 0x0001u

// ---------------------------------------------------------------------------------------------------------
// Provider registration.
// ---------------------------------------------------------------------------------------------------------

#define IFSMGR_VERSION 0x22
#define WNNC_NET_SKYBIN 0x00120000

// Registers a network file system: its connect routine receives every connect of a UNC name for netType.
// Returns the provider id (>= 1), or -1 when the routine is null. Registering a net type again replaces its
// routine and returns the same id (a driver that is stopped and started again in one process).
int IFSMgr_RegisterNet(pIFSFunc connectRoutine, int version, int netType);

// ---------------------------------------------------------------------------------------------------------
// Ring-0 file I/O on DOS paths (mapped through files.h). Errors are 16-bit Windows error numbers written to
// *pError (0 on success; pError may not be null). File handles are platform handles: 0 means none.
// ---------------------------------------------------------------------------------------------------------

// Opens or creates a file. mode: OPEN_ACCESS_* | OPEN_SHARE_* (compatibility and deny-none share reading,
// writing and deleting); action: ACTION_* (1 open existing, 2 replace, 0x10 create new, 0x11 open or create,
// 0x12 create or replace; other values give 87). inContext, flags and attributes are accepted without effect
// (the host has no hidden or system bit, and a read-only cached copy could no longer be written). Returns the handle
// and the action taken (ACTION_OPENED/CREATED/REPLACED), or 0 with the error (2/3 missing, 80 exists for create-new, 5
// a folder, 32 sharing, 206 path too long).
HANDLE R0_OpenCreateFile(BOOL inContext, LPCSTR filename, WORD mode, WORD attributes, BYTE action, BYTE flags,
                         WORD* pError, BYTE* pActionTaken);
// Reads up to count bytes at offset; returns the bytes read (0 at or past the end, with error 0).
DWORD R0_ReadFile(BOOL inContext, HANDLE file, void* buffer, DWORD count, ULONGLONG offset, WORD* pError);
// Writes count bytes at offset (a gap past the end reads as zeros); returns the bytes written. A count of 0
// sets the file's size to offset (truncating or extending), as the DOS write of zero bytes does.
DWORD R0_WriteFile(BOOL inContext, HANDLE file, const void* buffer, DWORD count, ULONGLONG offset, WORD* pError);
// Closes the handle; FALSE with 6 for a handle that is not open.
BOOL R0_CloseFile(HANDLE file, WORD* pError);
// The file's size in bytes; 0 with the error on failure.
ULONGLONG R0_GetFileSize(HANDLE file, WORD* pError);
// The file's or folder's attributes (FILE_ATTRIBUTE_*); 0 with the error (2, 3) when it does not exist.
WORD R0_GetFileAttributes(LPCSTR filename, WORD* pError);
// Deletes a file. attributes is the search mask: a hidden or system file is only deleted when its bits are
// in the mask (else 2); a folder is never deleted (5). No wildcards.
BOOL R0_DeleteFile(LPCSTR filename, WORD attributes, WORD* pError);
// Renames or moves a file or folder; never replaces an existing target (183).
BOOL R0_RenameFile(LPCSTR oldName, LPCSTR newName, WORD* pError);
// Locks/unlocks a byte range of an open file; the lock belongs to the handle (processId is kept for the
// caller's bookkeeping only). A conflicting lock gives 33, unlocking what is not locked 158.
BOOL R0_LockFile(HANDLE file, DWORD processId, ULONGLONG offset, ULONGLONG length, WORD* pError);
BOOL R0_UnlockFile(HANDLE file, DWORD processId, ULONGLONG offset, ULONGLONG length, WORD* pError);

// ---------------------------------------------------------------------------------------------------------
// Text and time conversion. The ANSI code page is UTF-8; the OEM one is treated the same.
// ---------------------------------------------------------------------------------------------------------

#define BCS_WANSI 0
#define BCS_OEM 1

// Result of a conversion: ddLower = length in bytes of the converted text (no terminator), ddUpper = 0 or
// the Windows error that refused it.
struct QWORD {
  DWORD ddLower;  // bytes written
  DWORD ddUpper;  // 0, or the error (nothing usable was written)
};

// UTF-16 (length bytes, stopping early at a NUL character) to ANSI in pStr, at most maxLength bytes; the
// caller adds the NUL. Refuses instead of cutting: text that does not fit gives ERROR_FILENAME_EXCED_RANGE
// (206), a lone surrogate ERROR_NO_UNICODE_TRANSLATION (1113), another charSet ERROR_INVALID_PARAMETER (87);
// on refusal ddLower is 0 and pStr is left untouched.
QWORD UniToBCS(BYTE* pStr, const WCHAR* pUni, UINT length, UINT maxLength, UINT charSet);
// The parsed path from pElement up to the terminating element, as '\'-separated ANSI with a leading '\'
// before every element (the root gives length 0). Refuses like UniToBCS; a malformed element (odd or too
// small length, or no terminator within 64 KiB) gives ERROR_BAD_PATHNAME (161).
QWORD UniToBCSPath(BYTE* pStr, const PathElement* pElement, UINT maxLength, UINT charSet);
// ANSI (length bytes, stopping early at a NUL) to UTF-16 in pUni, at most maxLength bytes; the caller adds
// the NUL. Invalid UTF-8 gives 1113, text that does not fit 206; pUni is then left untouched.
QWORD BCSToUni(WCHAR* pUni, const BYTE* pStr, UINT length, UINT maxLength, UINT charSet);

// DOS date (high 16 bits) and time (low 16 bits) of a file time, without time-zone change; a time outside
// 1980-2107 (including the zero time) gives 0.
DWORD IFSMgr_Win32ToDosTime(FILETIME fileTime);

// An 8.3 name (cbShort bytes of UTF-16) in 11-character FCB form: the name part up to the first '.' padded
// with spaces to 8, the extension padded to 3, ASCII letters upper-cased, a '*' filling the rest of its part
// with '?'. "." and ".." stay as they are, padded. Longer parts are cut (the form is used for matching
// only). Writes exactly 11 characters (no terminator) and returns 11.
UINT ShortToFcb(WCHAR* pFcbName, const WCHAR* pShortName, UINT cbShort);

#define MATCH_FCB 0x0001   // both texts are 11-character FCB forms
#define MATCH_LONG 0x0002  // both are NUL-terminated names: '*' any run, '?' one character
// True when name matches pattern. FCB form: character by character, '?' matches any character (spaces
// included), letters compared without regard to ASCII case. Long form: the wildcard rules of FindFirstFileA.
BOOL IFSMgr_MetaMatch(const WCHAR* pattern, const WCHAR* name, int matchSemantics);

// ---------------------------------------------------------------------------------------------------------
// Virtual machine manager services.
// ---------------------------------------------------------------------------------------------------------

// Wait flags; accepted for their meaning on the original platform, without effect here.
#define BLOCK_SVC_INTS 0x0001
#define BLOCK_SVC_IF_INTS_LOCKED 0x0004

typedef struct VmmSemaphore* SEMHANDLE;
// A counting semaphore with the given initial count; null when out of memory.
SEMHANDLE Create_Semaphore(int initialCount);
// Takes one count, blocking while it is 0. With a time-out: TRUE when a count was taken, FALSE when the
// time ran out first (nothing taken). INFINITE waits for ever.
BOOL Wait_Semaphore(SEMHANDLE semaphore, DWORD flags, DWORD milliseconds = INFINITE);
// Adds one count, waking one waiter.
void Signal_Semaphore(SEMHANDLE semaphore);
// Frees the semaphore; nobody may be waiting on it or use it afterwards. Null is ignored.
void Destroy_Semaphore(SEMHANDLE semaphore);

typedef struct VmmMutex* PVMMMUTEX;
// A mutex the owning thread may enter again (recursive); null when out of memory.
PVMMMUTEX _CreateMutex(int boost, DWORD flags);
void _EnterMutex(PVMMMUTEX mutex, DWORD flags);
void _LeaveMutex(PVMMMUTEX mutex);
// Frees a mutex nobody holds or waits for. Null is ignored.
void _DestroyMutex(PVMMMUTEX mutex);

// One-shot time-outs: the callback runs once, on the platform's timer thread, after the delay.
typedef ULONG_PTR HTIMEOUT;
typedef void (*TIMEOUT_CALLBACK)(void* refData);
// Arms a time-out; returns its handle (never reused), or 0 when the callback is null or out of memory.
HTIMEOUT Set_Global_Time_Out(DWORD milliseconds, TIMEOUT_CALLBACK callback, void* refData);
// Cancels it. When this returns the callback is not running and never will (a callback in progress is
// waited for, unless the callback cancels itself). Cancelling a fired, cancelled or unknown time-out, or 0,
// does nothing.
void Cancel_Time_Out(HTIMEOUT timeOut);

// A thread as the manager names it: the thread id (GetCurrentThreadId). Pointer-sized.
typedef ULONG_PTR THREADHANDLE;
THREADHANDLE Get_Cur_Thread_Handle();

#define HEAPZEROINIT 0x00000001u
// size bytes (zeroed with HEAPZEROINIT), or null when out of memory. _HeapFree ignores null.
void* _HeapAllocate(size_t size, DWORD flags);
void _HeapFree(void* block, DWORD flags);

// User buffers are usable as they are here: _LinPageLock returns the buffer's own address, unlock succeeds.
void* _LinPageLock(void* buffer, size_t length, DWORD flags);
BOOL _LinPageUnLock(void* buffer, size_t length, DWORD flags);

// Ring-0 registry calls over registry.h: open an existing key, query a value, close (Windows statuses).
LONG _RegOpenKey(HKEY key, LPCSTR subKey, PHKEY result);
LONG _RegQueryValueEx(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG _RegCloseKey(HKEY key);

// The system debug output: the line goes to the sink installed with platform::IfsSetDebugSink, else nowhere.
void Out_Debug_String(LPCSTR text);

// True when the application whose file request the calling thread carries has given it up (killed or
// interrupted): a wait for the network can end at once. Asks the check installed with
// platform::IfsSetInterruptCheck; FALSE without one or on a thread that carries no application request.
BOOL IFSMgr_RequestInterrupted();

// ---------------------------------------------------------------------------------------------------------
// Win32 support: events and asynchronous calls handed across to user mode.
// ---------------------------------------------------------------------------------------------------------

// A ring-0 handle of a user-mode event (pointer-sized); 0 is none.
typedef ULONG_PTR HVXDEVENT;
// User-mode side: the ring-0 handle of an event made with CreateEventA; it keeps the event alive until
// _VWIN32_CloseVxDHandle even when user mode closes its own handle. 0 with ERROR_INVALID_HANDLE for a
// handle that is not live.
HVXDEVENT OpenVxDHandle(HANDLE event);
// Set/reset the event; a user-mode thread waiting on it wakes. FALSE for 0 or a handle that is not an event.
BOOL _VWIN32_SetWin32Event(HVXDEVENT event);
BOOL _VWIN32_ResetWin32Event(HVXDEVENT event);
BOOL _VWIN32_CloseVxDHandle(HVXDEVENT event);

// Queues routine(argument) to the user-mode thread named by its id; it runs at that thread's next alertable
// wait (sync.h). The thread must have been announced with platform::IfsRegisterRing3Thread. FALSE when the
// thread is unknown or has ended, or the routine is null.
BOOL _VWIN32_QueueUserApc(PAPCFUNC routine, ULONG_PTR argument, THREADHANDLE thread);

// ---------------------------------------------------------------------------------------------------------
// The device: control procedure, device control calls from user mode.
// ---------------------------------------------------------------------------------------------------------

// Control procedure messages.
#define SYS_DYNAMIC_DEVICE_INIT 0x1B
#define SYS_DYNAMIC_DEVICE_EXIT 0x1C
#define W32_DEVICEIOCONTROL 0x23
// Device control codes sent by the platform itself on open and close of a user-mode handle.
#define DIOC_OPEN 0x00000000u
#define DIOC_CLOSEHANDLE 0xFFFFFFFFu

// CTL_CODE layout of device control codes.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(deviceType, function, method, access) \
  (((DWORD)(deviceType) << 16) | ((DWORD)(access) << 14) | ((DWORD)(function) << 2) | (DWORD)(method))

// One device control call as the driver receives it.
struct DIOCParams {
  DWORD dwIoControlCode;     // the code
  void* lpvInBuffer;         // caller's input, read in place (may be null)
  DWORD cbInBuffer;          // its size as the caller gave it
  void* lpvOutBuffer;        // caller's output, written in place (may be null)
  DWORD cbOutBuffer;         // its size as the caller gave it
  DWORD* lpcbBytesReturned;  // never null: the handler stores the bytes it returned (0 beforehand)
  HANDLE hDevice;            // the user-mode handle of the device
  DWORD dwProcessId;         // the calling process
};
typedef DIOCParams* PIOCTLPARAMS;


// ---------------------------------------------------------------------------------------------------------
// The file system manager's DOS-call device ("\\.\IFSMGR", served by the system process): device control
// code IFSMGR_DOSCALL with one IfsDosCall record as both input and output. Register values that carry an
// address are pointer-sized here; the record is never cleared by the device.
// ---------------------------------------------------------------------------------------------------------

#define IFSMGR_DEVICE_NAME "IFSMGR"
#define IFSMGR_DOSCALL 100u
#define DOSCALL_GET_REDIRECTION 0x5F02  // EBX index in; BH (bits 8-15 of EBX) entry status out; names out
#define DOSCALL_REDIRECT 0x5F03         // EBX 4 (disk), ECX user value; ESI local name, EDI remote + NUL + password
#define DOSCALL_CANCEL_REDIRECTION 0x5F04  // ESI local name; EBX bit 0: force (wait for open files, then unmount)
#define DOSCALL_LOCAL_NAME_SIZE 129     // the local-name field 0x5F02 writes at ESI
#define DOSCALL_REMOTE_NAME_SIZE 261    // the remote-name field 0x5F02 writes at EDI

struct IfsDosCall {
  DWORD m_nProviderId;  // the id the driver registered with (routes the call to its connect routine)
  DWORD m_eax;          // DOSCALL_* function
  DWORD m_ebx;          // per function (see above)
  DWORD m_ecx;          // 0x5F03: user value
  DWORD m_edx;          // not used
  ULONG_PTR m_esi;      // address of the local name (0x5F02: of the caller's local-name field)
  ULONG_PTR m_edi;      // address of the remote name (0x5F02: of the caller's remote-name field)
  DWORD m_ebp;          // not used
  WORD m_wError;        // DOS error returned, 0 = success (18 past the last entry, 85 letter taken, 2401 open files)
  WORD m_wPad;          // zero
};

namespace platform {

// ---------------------------------------------------------------------------------------------------------
// Parsed path helpers.
// ---------------------------------------------------------------------------------------------------------

// Makes pp an empty path (total 4, prefix 4, zero terminator). False when capacity is below 6 bytes.
bool ParsedPathInit(ParsedPath* pp, size_t capacity);
// Appends an element of count UTF-16 characters and moves the terminator; false (pp unchanged) when the
// path would pass capacity bytes (terminator included) or 65535 bytes.
bool ParsedPathAppend(ParsedPath* pp, size_t capacity, const WCHAR* chars, size_t count);
// Number of elements, the element at index (null past the end), and an element's characters.
int ParsedPathElementCount(const ParsedPath* pp);
const PathElement* ParsedPathElement(const ParsedPath* pp, int index);
std::u16string PathElementText(const PathElement* pe);

// A parsed path in its own MAX_PARSEDPATH_BYTES buffer, made from a '\'-separated UTF-8 path: empty
// components are skipped, so '\docs\2024\Plan.doc' gives three elements, '\\server\share' two and '\' or ""
// none. Set fails (false, path unchanged) for invalid UTF-8 or a path that does not fit.
class ParsedPathBuffer {
 public:
  ParsedPathBuffer();
  bool Set(const std::string& path);
  ParsedPath* Get() { return reinterpret_cast<ParsedPath*>(m_buffer); }
  const ParsedPath* Get() const { return reinterpret_cast<const ParsedPath*>(m_buffer); }

 private:
  alignas(8) BYTE m_buffer[MAX_PARSEDPATH_BYTES];  // the path, header first
};

// ---------------------------------------------------------------------------------------------------------
// Provider table (read by the system process).
// ---------------------------------------------------------------------------------------------------------

// The connect routine of a provider id, or null.
pIFSFunc IfsGetConnectRoutine(int providerId);
// The provider id registered for a net type, or -1.
int IfsFindProvider(int netType);
// Removes a provider (driver unload); false when the id is unknown.
bool IfsUnregisterNet(int providerId);
// Test hook: while set, IFSMgr_RegisterNet fails with -1.
void IfsSetRegisterNetFailure(bool fail);

// ---------------------------------------------------------------------------------------------------------
// Devices: a driver registers its control procedure under its name; user mode opens the device by name and
// sends device control calls in process. The first open of a registered device that is not started delivers
// SYS_DYNAMIC_DEVICE_INIT (dynamic load); every open then delivers DIOC_OPEN and every close DIOC_CLOSEHANDLE
// through W32_DEVICEIOCONTROL. Closing handles never stops the device; IfsStopDevice does.
// ---------------------------------------------------------------------------------------------------------

// The driver's control procedure. For SYS_DYNAMIC_DEVICE_INIT/EXIT params is null and TRUE means success;
// for W32_DEVICEIOCONTROL the result is the handler's: 0 success, any other value failure. Messages the
// driver does not handle must be answered 0 (W32) or TRUE.
typedef DWORD (*DeviceControlProc)(DWORD message, PIOCTLPARAMS params);

// Registers a device; false when the name is empty or already registered. Names compare without regard to
// ASCII case.
bool IfsRegisterDevice(const char* name, DeviceControlProc controlProc);
// Stops the device if started (waiting for calls in progress) and removes it; false when unknown.
bool IfsUnregisterDevice(const char* name);
// Opens a device: name is "sbnpfsd", "\\.\SBNPFSD" or "\\.\SBNPFSD.VXD" (prefix and ".vxd" optional, any
// case). Returns a handle for CloseHandle (files.h), or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (2)
// for an unknown device or ERROR_GEN_FAILURE (31) when its start failed. In a process that has never registered
// a device, the driver's device ("sbnpfsd") is opened in the system process instead (wnet.h
// WNetOpenRemoteDevice: the system process is started when needed, ERROR_NO_NETWORK when it cannot be reached).
HANDLE IfsOpenDevice(const char* name);
// Stands in for DeviceIoControl on a device handle: TRUE when the handler returned 0; otherwise FALSE with
// the handler's value as the last error (ERROR_INVALID_HANDLE for a handle that is not a device or whose
// device was stopped).
// *bytesReturned (may be null) receives what the handler stored. A handle opened in the system process is served
// there (wnet.h WNetRemoteDeviceIoControl).
BOOL IfsDeviceIoControl(HANDLE device, DWORD code, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                        DWORD* bytesReturned);
// Delivers SYS_DYNAMIC_DEVICE_EXIT once calls in progress have ended (dynamic unload); the next open starts
// the device again. False when unknown or not started.
bool IfsStopDevice(const char* name);
// True when the device is registered and started.
bool IfsDeviceStarted(const char* name);
// The name a device is registered under for any of its spellings ("\\.\SBNPFSD.VXD" gives "sbnpfsd").
std::string IfsDeviceName(const char* name);

// ---------------------------------------------------------------------------------------------------------
// User-mode threads that receive asynchronous calls, the debug output, and heap failure injection.
// ---------------------------------------------------------------------------------------------------------

// Announces the handle of a user-mode thread (from CreateThread) under its id, for _VWIN32_QueueUserApc.
// The handle must stay open while announced. Announcing an id again replaces its handle.
void IfsRegisterRing3Thread(DWORD threadId, HANDLE thread);
void IfsUnregisterRing3Thread(DWORD threadId);

// Installs the receiver of Out_Debug_String lines (null: discard).
typedef void (*DebugSink)(const char* text);
void IfsSetDebugSink(DebugSink sink);
// Whether a receiver of Out_Debug_String lines is installed (a trace nobody reads need not be formatted).
bool IfsDebugSinkInstalled();

// How long names and attributes the provider reported may be kept by the file system manager's caches (the
// kernel's, on a mount) without asking again: the driver publishes how long its folder listings are used
// (seconds, 0: until they are dropped) whenever it loads its settings. 1 until published.
void IfsSetListingLifetime(DWORD seconds);
DWORD IfsListingLifetime();

// Installs the check behind IFSMgr_RequestInterrupted (null: requests are never given up). The check runs on
// the thread that asks and must be cheap.
typedef bool (*InterruptCheck)();
void IfsSetInterruptCheck(InterruptCheck check);

// Test hook: after count more successful _HeapAllocate calls, every further one fails; -1 (the default)
// never fails.
void IfsFailHeapAfter(long count);

}  // namespace platform
