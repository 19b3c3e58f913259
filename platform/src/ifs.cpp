// The file system manager, VMM and Win32 support services for the network file system driver.
// Threading: every table (providers, devices, ring-0 events, announced threads, time-outs) has its own mutex;
// no mutex is held while a driver routine, callback or control procedure runs.
#include "platform/ifs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "handle.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "platform/wnet.h"

namespace {

// ---------------------------------------------------------------------------------------------------------
// UTF-8 / UTF-16, strict in both directions.
// ---------------------------------------------------------------------------------------------------------

// Appends the UTF-8 form of count UTF-16 units (stopping at a NUL); false on a lone surrogate.
bool AppendUtf8(std::string& out, const WCHAR* text, size_t count) {
  for (size_t i = 0; i < count && text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The partner must lie inside count and be a low surrogate. A NUL in that place fails too,
      // because 0 is below 0xDC00.
      if (i + 1 >= count || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Each surrogate carries 10 bits above the 0x10000 base. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, which the four-byte branch below writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// UTF-16 of length bytes of UTF-8 (stopping at a NUL); false for anything that is not well-formed UTF-8.
bool DecodeUtf8(std::u16string& out, const BYTE* text, size_t length) {
  size_t i = 0;
  while (i < length && text[i] != 0) {
    uint32_t c = text[i];
    size_t extra;
    // The smallest code point that needs this many bytes. It lets the check after the loop refuse
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    uint32_t minimum;
    if (c < 0x80) {
      extra = 0;
      minimum = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      minimum = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      minimum = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      minimum = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must be below length. E2 82 AC
    // passes with length 3 (2 < 3) and is refused as cut off with length 2.
    if (extra > 0 && i + extra >= length) return false;
    for (size_t k = 1; k <= extra; ++k) {
      BYTE b = text[i + k];
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // Besides overlong forms this refuses values past the end of Unicode and surrogates encoded as
    // if they were characters, so what is appended below is valid UTF-16.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      // The reverse of the pairing in AppendUtf8: 0x1F600 becomes 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return true;
}

// Folds a to z and leaves other units as they are, so the FCB routines that use it ignore case for
// ASCII letters but not for accented ones.
WCHAR UpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// The converters' failure result: zero bytes produced, then the error. Success has the same shape
// with the byte count first and 0 second, so callers must look at the second value.
QWORD Refused(DWORD error) { return QWORD{0, error}; }

// The character set is checked but does not change the conversion: both accepted values yield or
// read UTF-8.
bool IsKnownCharSet(UINT charSet) { return charSet == BCS_WANSI || charSet == BCS_OEM; }

// ---------------------------------------------------------------------------------------------------------
// Parsed path byte access (the elements are only 2-byte aligned and of variable length).
// ---------------------------------------------------------------------------------------------------------

WORD ReadWord(const void* base, size_t offset) {
  WORD value;
  std::memcpy(&value, static_cast<const BYTE*>(base) + offset, sizeof value);
  return value;
}

void WriteWord(void* base, size_t offset, WORD value) {
  std::memcpy(static_cast<BYTE*>(base) + offset, &value, sizeof value);
}

// ---------------------------------------------------------------------------------------------------------
// Ring-0 file I/O helpers.
// ---------------------------------------------------------------------------------------------------------

WORD LastError16() { return static_cast<WORD>(GetLastError()); }

// Seek-then-transfer on a shared handle must not interleave with another transfer on the same handle.
std::mutex& HandleStripe(HANDLE file) {
  // Handles from RegisterHandle step by 4, so the shift by 2 spreads neighbours over the stripes:
  // 0x1004 maps to stripe 1 and 0x1008 to stripe 2. Two handles that share a stripe merely wait
  // for each other.
  static std::mutex stripes[64];
  return stripes[(reinterpret_cast<uintptr_t>(file) >> 2) % 64];
}

bool SeekTo(HANDLE file, ULONGLONG offset) {
  // SetFilePointer takes a signed 64-bit distance split in two halves, so a larger offset would
  // arrive there as a negative number.
  if (offset > static_cast<ULONGLONG>(INT64_MAX)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is also the low half of a valid position such as 0x1FFFFFFFF. Only a
  // non-zero last error tells the two apart, so an error left by an earlier call has to be cleared
  // first.
  SetLastError(0);
  DWORD low = SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != 0);
}

// A handle that GetFileSize accepts is a file of this layer.
bool IsFileHandle(HANDLE file) {
  if (!file || file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  // INVALID_FILE_SIZE can likewise be the low half of a real size, hence the cleared error. As a
  // result this check overwrites the thread's last error.
  SetLastError(0);
  DWORD low = GetFileSize(file, &high);
  return !(low == INVALID_FILE_SIZE && GetLastError() != 0);
}

// ---------------------------------------------------------------------------------------------------------
// Tables.
// ---------------------------------------------------------------------------------------------------------

struct Provider {
  int m_nNetType;       // the net type it serves
  pIFSFunc m_pConnect;  // its connect routine
};

struct ProviderTable {
  std::mutex m_mutex;                   // guards m_providers and m_nNextId
  std::map<int, Provider> m_providers;  // by provider id
  int m_nNextId = 1;                    // next id handed out
};

ProviderTable& Providers() {
  // Allocated on first use and not deleted, so the table outlives static destruction and threads
  // still running at process exit can use it. The other table accessors follow the same pattern.
  static ProviderTable* table = new ProviderTable;
  return *table;
}

std::atomic<bool> g_failRegisterNet{false};
// Allocations that still succeed before _HeapAllocate starts to fail; a negative value turns the
// failure injection off.
std::atomic<long> g_heapFailAfter{-1};
std::atomic<platform::DebugSink> g_debugSink{nullptr};
std::atomic<platform::InterruptCheck> g_interruptCheck{nullptr};
std::atomic<DWORD> g_listingLifetime{1};  // seconds the provider's listings are used (IfsSetListingLifetime)

struct Ring0Events {
  std::mutex m_mutex;             // guards m_handles
  std::set<ULONG_PTR> m_handles;  // ring-0 handles handed out and not closed
};

Ring0Events& Events() {
  static Ring0Events* events = new Ring0Events;
  return *events;
}

// True for values that OpenVxDHandle handed out and _VWIN32_CloseVxDHandle has not taken back.
// This keeps ordinary Win32 handles out of the ring-0 event calls.
bool IsRing0Event(HVXDEVENT event) {
  std::lock_guard<std::mutex> lock(Events().m_mutex);
  return Events().m_handles.count(event) != 0;
}

struct Ring3Threads {
  std::mutex m_mutex;                           // guards m_threads
  std::unordered_map<DWORD, HANDLE> m_threads;  // announced thread handles by thread id
};

Ring3Threads& Threads() {
  static Ring3Threads* threads = new Ring3Threads;
  return *threads;
}

// ---------------------------------------------------------------------------------------------------------
// Time-outs: one timer thread, started on first use, never ended.
// ---------------------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct TimeOut {
  Clock::time_point m_deadline;  // when it fires
  TIMEOUT_CALLBACK m_pCallback;  // what it calls
  void* m_pRefData;              // with this
};

struct TimerState {
  std::mutex m_mutex;                                        // guards everything below
  std::condition_variable m_changed;                         // a time-out was armed or cancelled
  std::condition_variable m_callbackDone;                    // the running callback returned
  std::map<HTIMEOUT, TimeOut> m_pending;                     // armed and not fired or cancelled
  // Changes together with m_pending under the mutex. The handle in the pair keeps time-outs with
  // equal deadlines apart and fires them in the order they were armed.
  std::set<std::pair<Clock::time_point, HTIMEOUT>> m_queue;  // m_pending ordered by deadline
  // Zero when no callback runs; handles start at 1, so the two cannot be confused.
  HTIMEOUT m_nRunning = 0;                                   // the time-out whose callback runs now
  HTIMEOUT m_nNext = 0;                                      // last handle handed out
  bool m_bThreadStarted = false;                             // the timer thread exists
  std::thread::id m_threadId;                                // the timer thread
};

TimerState& Timer() {
  static TimerState* state = new TimerState;
  return *state;
}

void TimerThread() {
  TimerState& timer = Timer();
  std::unique_lock<std::mutex> lock(timer.m_mutex);
  for (;;) {
    // Each wake-up goes back to the top and looks at the queue afresh, which covers spurious
    // wake-ups as well as time-outs armed or cancelled during the wait.
    if (timer.m_queue.empty()) {
      timer.m_changed.wait(lock);
      continue;
    }
    // A copy, because the deadline is still needed while the lock is released in wait_until and
    // the set element may be erased by a cancel meanwhile.
    auto first = *timer.m_queue.begin();
    if (Clock::now() < first.first) {
      timer.m_changed.wait_until(lock, first.first);
      continue;
    }
    timer.m_queue.erase(timer.m_queue.begin());
    auto it = timer.m_pending.find(first.second);
    if (it == timer.m_pending.end()) continue;
    TimeOut entry = it->second;
    timer.m_pending.erase(it);
    // Set in the same locked stretch that removed the entry. Cancel_Time_Out therefore finds a
    // time-out either pending or running, with no gap in which it would return while the callback
    // is about to start.
    timer.m_nRunning = first.second;
    // The callback runs unlocked so that it can arm or cancel time-outs itself. There is one timer
    // thread, so callbacks run one after another and a slow one delays those behind it.
    lock.unlock();
    try {
      entry.m_pCallback(entry.m_pRefData);
    } catch (...) {
      // A callback's failure is its own; the timer goes on.
    }
    lock.lock();
    timer.m_nRunning = 0;
    timer.m_callbackDone.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Devices.
// ---------------------------------------------------------------------------------------------------------

struct Device {
  std::string m_sName;                  // normalised name
  platform::DeviceControlProc m_pProc;  // the driver's control procedure
  // Held across the driver's init, open and exit calls, and taken before m_mutex when both are
  // needed. It is not recursive, so a driver must not open or stop its own device from inside
  // those calls.
  std::mutex m_controlMutex;            // serialises start and stop
  // Held only for short state changes, not while the control procedure runs, so several device
  // control calls can be in progress at once.
  std::mutex m_mutex;                   // guards m_bStarted, m_bStopping and m_nCalls
  std::condition_variable m_idle;       // m_nCalls fell to 0
  bool m_bStarted = false;              // SYS_DYNAMIC_DEVICE_INIT succeeded and no exit since
  bool m_bStopping = false;             // a stop waits for the calls in progress
  int m_nCalls = 0;                     // device control calls in progress
};

struct DeviceTable {
  std::mutex m_mutex;                                        // guards m_devices
  std::map<std::string, std::shared_ptr<Device>> m_devices;  // by normalised name
};

DeviceTable& Devices() {
  static DeviceTable* table = new DeviceTable;
  return *table;
}

// Set by the first registration: a process that hosts devices (the system process, a test with the driver) serves
// its opens in process only and never asks the system process.
std::atomic<bool> g_hostsDevices{false};

// "\\.\SBNPFSD.VXD", "SBNPFSD" and "sbnpfsd" all name "sbnpfsd".
std::string DeviceKey(const char* name) {
  // A null name gives the empty key, which IfsRegisterDevice refuses to store and lookups
  // therefore do not find.
  std::string key = name ? name : "";
  if (key.rfind("\\\\.\\", 0) == 0) key.erase(0, 4);
  key = platform::AsciiLower(key);
  // Comes after the lower-casing so that .VXD is recognised too. The length test leaves a name
  // that consists of the suffix alone unchanged instead of reducing it to nothing.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".vxd") == 0) key.erase(key.size() - 4);
  return key;
}

// The returned reference keeps the Device alive even if it is unregistered right after the table
// lock is dropped.
std::shared_ptr<Device> FindDevice(const char* name) {
  std::string key = DeviceKey(name);
  std::lock_guard<std::mutex> lock(Devices().m_mutex);
  auto it = Devices().m_devices.find(key);
  return it == Devices().m_devices.end() ? nullptr : it->second;
}

// Delivers one W32_DEVICEIOCONTROL; false (nothing delivered) when the device is not started.
bool CallDevice(Device& device, DIOCParams& params, DWORD* result) {
  {
    std::lock_guard<std::mutex> lock(device.m_mutex);
    // Checking the state and counting the call happen under one lock. A stop thus either sees this
    // call in m_nCalls and waits for it, or has already set m_bStopping and the call is turned
    // away.
    if (!device.m_bStarted || device.m_bStopping) return false;
    ++device.m_nCalls;
  }
  DWORD value;
  try {
    value = device.m_pProc(W32_DEVICEIOCONTROL, &params);
  } catch (...) {
    // An exception becomes an error code so that the count below is still lowered; otherwise
    // StopDevice would wait for ever.
    value = ERROR_GEN_FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(device.m_mutex);
    if (--device.m_nCalls == 0) device.m_idle.notify_all();
  }
  *result = value;
  return true;
}

DWORD CallSimple(Device& device, DWORD code, HANDLE handle) {
  DWORD bytes = 0;
  DIOCParams params{code, nullptr, 0, nullptr, 0, &bytes, handle, GetCurrentProcessId()};
  // The result that stands when CallDevice delivers nothing because the device is stopped or
  // stopping.
  DWORD result = ERROR_INVALID_HANDLE;
  CallDevice(device, params, &result);
  return result;
}

// Waits for the calls in progress and then runs the exit routine. It must not be called from
// inside a device control call of the same device, since that call would be waiting for itself to
// finish. False means the device was not started.
bool StopDevice(Device& device) {
  std::lock_guard<std::mutex> control(device.m_controlMutex);
  {
    std::unique_lock<std::mutex> lock(device.m_mutex);
    if (!device.m_bStarted) return false;
    // Turns new calls away while the wait below runs; without it a steady stream of calls could
    // keep the count above 0.
    device.m_bStopping = true;
    device.m_idle.wait(lock, [&] { return device.m_nCalls == 0; });
    // Cleared before the exit routine is called, so no device control call can enter a driver that
    // is shutting down.
    device.m_bStarted = false;
    device.m_bStopping = false;
  }
  try {
    device.m_pProc(SYS_DYNAMIC_DEVICE_EXIT, nullptr);
  } catch (...) {
    // The device is stopped whatever its exit handler thinks.
  }
  return true;
}

// A user-mode handle of a device; closing it delivers DIOC_CLOSEHANDLE.
class DeviceHandle : public platform::HandleObject {
 public:
  explicit DeviceHandle(std::shared_ptr<Device> device) : m_pDevice(std::move(device)) {}
  void OnClose() override {
    // The exchange lets one close message through at most. A handle whose DIOC_OPEN was refused
    // still has false here and sends none, because the driver does not know it as open.
    if (!m_bOpen.exchange(false)) return;
    try {
      CallSimple(*m_pDevice, DIOC_CLOSEHANDLE, m_hSelf.load());
    } catch (...) {
      // Closing never fails.
    }
  }
  std::shared_ptr<Device> m_pDevice;     // the device it reaches
  // Filled in after construction, since the value exists only once RegisterHandle has stored the
  // object.
  std::atomic<HANDLE> m_hSelf{nullptr};  // its own handle value
  std::atomic<bool> m_bOpen{false};      // DIOC_OPEN succeeded and no close yet
};

}  // namespace

// =========================================================================================================
// Exported: provider registration
// =========================================================================================================

int IFSMgr_RegisterNet(pIFSFunc connectRoutine, int version, int netType) {
  (void)version;
  if (!connectRoutine || g_failRegisterNet.load()) return -1;
  try {
    ProviderTable& table = Providers();
    std::lock_guard<std::mutex> lock(table.m_mutex);
    // Registering a net type again replaces its connect routine and keeps the id, so ids held by
    // callers stay valid. The map is keyed by id, hence the scan.
    for (auto& entry : table.m_providers) {
      if (entry.second.m_nNetType == netType) {
        entry.second.m_pConnect = connectRoutine;
        return entry.first;
      }
    }
    // The counter starts at 1 and is not lowered by IfsUnregisterNet, so the id of a removed
    // provider is not given to the next one.
    int id = table.m_nNextId++;
    table.m_providers[id] = Provider{netType, connectRoutine};
    return id;
  } catch (...) {
    return -1;
  }
}

namespace platform {

// Hands the routine out as a plain pointer, so the caller runs it after the table lock has been
// released.
pIFSFunc IfsGetConnectRoutine(int providerId) {
  std::lock_guard<std::mutex> lock(Providers().m_mutex);
  auto it = Providers().m_providers.find(providerId);
  return it == Providers().m_providers.end() ? nullptr : it->second.m_pConnect;
}

int IfsFindProvider(int netType) {
  std::lock_guard<std::mutex> lock(Providers().m_mutex);
  for (const auto& entry : Providers().m_providers) {
    if (entry.second.m_nNetType == netType) return entry.first;
  }
  return -1;
}

bool IfsUnregisterNet(int providerId) {
  std::lock_guard<std::mutex> lock(Providers().m_mutex);
  return Providers().m_providers.erase(providerId) != 0;
}

void IfsSetRegisterNetFailure(bool fail) { g_failRegisterNet.store(fail); }

}  // namespace platform

// =========================================================================================================
// Exported: ring-0 file I/O
// =========================================================================================================

HANDLE R0_OpenCreateFile(BOOL inContext, LPCSTR filename, WORD mode, WORD attributes, BYTE action, BYTE flags,
                         WORD* pError, BYTE* pActionTaken) {
  (void)inContext;
  (void)attributes;
  (void)flags;
  WORD ignoredError = 0;
  BYTE ignoredAction = 0;
  // Null result pointers are aimed at locals, so every path below can store its result without a
  // test. The other R0_ routines treat pError the same way.
  if (!pError) pError = &ignoredError;
  if (!pActionTaken) pActionTaken = &ignoredAction;
  *pError = 0;
  *pActionTaken = 0;
  if (!filename) {
    *pError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  DWORD access;
  switch (mode & OPEN_ACCESS_MASK) {
    case OPEN_ACCESS_READONLY:
    case 3:  // execute
    case OPEN_ACCESS_RO_NOMODLASTACCESS:
      access = GENERIC_READ;
      break;
    case OPEN_ACCESS_WRITEONLY:
      access = GENERIC_WRITE;
      break;
    case OPEN_ACCESS_READWRITE:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      *pError = ERROR_INVALID_PARAMETER;
      return 0;
  }
  DWORD share;
  // The mode says what others are denied while CreateFileA wants what they are allowed, so the
  // meaning is turned round: denying write leaves FILE_SHARE_READ. Deleting by others is allowed
  // only in the compatible and deny-none modes.
  switch (mode & OPEN_SHARE_MASK) {
    case OPEN_SHARE_COMPATIBLE:
    case OPEN_SHARE_DENYNONE:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      break;
    case OPEN_SHARE_DENYREADWRITE:
      share = 0;
      break;
    case OPEN_SHARE_DENYWRITE:
      share = FILE_SHARE_READ;
      break;
    case OPEN_SHARE_DENYREAD:
      share = FILE_SHARE_WRITE;
      break;
    default:
      *pError = ERROR_INVALID_PARAMETER;
      return 0;
  }
  DWORD creation;
  switch (action) {
    case ACTION_OPENEXISTING:
      creation = OPEN_EXISTING;
      break;
    case ACTION_REPLACEEXISTING:
      creation = TRUNCATE_EXISTING;
      break;
    case ACTION_CREATENEW:
      creation = CREATE_NEW;
      break;
    case ACTION_OPENALWAYS:
      creation = OPEN_ALWAYS;
      break;
    case ACTION_CREATEALWAYS:
      creation = CREATE_ALWAYS;
      break;
    default:
      *pError = ERROR_INVALID_PARAMETER;
      return 0;
  }
  // A replace in a read-only mode still empties the file, as DOS does, and the handle stays read-only:
  // CreateFileA only truncates for writers, so an existing file is replaced through CREATE_ALWAYS.
  DWORD hostCreation = creation;
  if (creation == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
    // CREATE_ALWAYS would create a missing file, but replacing must fail when there is nothing to
    // replace. The existence test therefore has to come first.
    DWORD existing = GetFileAttributesA(filename);
    if (existing == INVALID_FILE_ATTRIBUTES) {
      *pError = LastError16();
      return 0;
    }
    if (existing & FILE_ATTRIBUTE_DIRECTORY) {
      *pError = ERROR_ACCESS_DENIED;
      return 0;
    }
    hostCreation = CREATE_ALWAYS;
  }
  HANDLE file = CreateFileA(filename, access, share, nullptr, hostCreation, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *pError = LastError16();
    return 0;
  }
  // CreateFileA succeeds with ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS met an
  // existing file. It must be read before another call changes the last error.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // Looks at the requested creation and not at hostCreation, so a read-only replace that went
  // through CREATE_ALWAYS still reports ACTION_REPLACED.
  switch (creation) {
    case OPEN_EXISTING:
      *pActionTaken = ACTION_OPENED;
      break;
    case TRUNCATE_EXISTING:
      *pActionTaken = ACTION_REPLACED;
      break;
    case CREATE_NEW:
      *pActionTaken = ACTION_CREATED;
      break;
    case OPEN_ALWAYS:
      *pActionTaken = existed ? ACTION_OPENED : ACTION_CREATED;
      break;
    default:
      *pActionTaken = existed ? ACTION_REPLACED : ACTION_CREATED;
      break;
  }
  // Drops a leftover ERROR_ALREADY_EXISTS, which a caller could take for a failure.
  SetLastError(0);
  return file;
}

DWORD R0_ReadFile(BOOL inContext, HANDLE file, void* buffer, DWORD count, ULONGLONG offset, WORD* pError) {
  (void)inContext;
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  // Covers both the seek and the read; a transfer on the same handle between them would move the
  // file position and this read would return bytes from the wrong place.
  std::lock_guard<std::mutex> lock(HandleStripe(file));
  if (!SeekTo(file, offset)) {
    *pError = LastError16();
    return 0;
  }
  DWORD read = 0;
  // The count is returned even when the read fails, so a caller has to use *pError, not the count,
  // to recognise an error.
  if (!ReadFile(file, buffer, count, &read, nullptr)) *pError = LastError16();
  return read;
}

DWORD R0_WriteFile(BOOL inContext, HANDLE file, const void* buffer, DWORD count, ULONGLONG offset, WORD* pError) {
  (void)inContext;
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  std::lock_guard<std::mutex> lock(HandleStripe(file));
  // An offset above INT64_MAX keeps the ERROR_NEGATIVE_SEEK that SeekTo set. A representable
  // offset that is refused with one of the two errors below is reported as a file that is too
  // large.
  if (!SeekTo(file, offset)) {
    *pError = LastError16();
    // A position the host's file system cannot reach: the file would grow larger than it can hold.
    if (offset <= static_cast<ULONGLONG>(INT64_MAX) &&
        (*pError == ERROR_INVALID_PARAMETER || *pError == ERROR_NEGATIVE_SEEK)) {
      *pError = ERROR_FILE_TOO_LARGE;
    }
    return 0;
  }
  // Writing nothing sets the file's length, as in DOS: the seek has placed the position, so count
  // 0 at offset 100 leaves a file of exactly 100 bytes, cut or extended as needed.
  if (count == 0) {
    if (!SetEndOfFile(file)) *pError = LastError16();
    return 0;
  }
  DWORD written = 0;
  if (!WriteFile(file, buffer, count, &written, nullptr)) *pError = LastError16();
  return written;
}

BOOL R0_CloseFile(HANDLE file, WORD* pError) {
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  // The file test comes first because CloseHandle accepts any live handle; without it this routine
  // would also close an event or a device.
  if (!IsFileHandle(file) || !CloseHandle(file)) {
    *pError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return TRUE;
}

ULONGLONG R0_GetFileSize(HANDLE file, WORD* pError) {
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  DWORD high = 0;
  // Cleared for the same reason as in IsFileHandle: a low half of 0xFFFFFFFF is an error only
  // together with a non-zero last error.
  SetLastError(0);
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
    *pError = LastError16();
    return 0;
  }
  return (static_cast<ULONGLONG>(high) << 32) | low;
}

WORD R0_GetFileAttributes(LPCSTR filename, WORD* pError) {
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  DWORD attributes = filename ? GetFileAttributesA(filename) : INVALID_FILE_ATTRIBUTES;
  // One test serves both a null name and a failed query; the error is then chosen by the name,
  // because the last error says nothing about a query that was not made.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *pError = filename ? LastError16() : static_cast<WORD>(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<WORD>(attributes);
}

BOOL R0_DeleteFile(LPCSTR filename, WORD attributes, WORD* pError) {
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  if (!filename) {
    *pError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  DWORD current = GetFileAttributesA(filename);
  if (current == INVALID_FILE_ATTRIBUTES) {
    *pError = LastError16();
    return FALSE;
  }
  if (current & FILE_ATTRIBUTE_DIRECTORY) {
    *pError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  // A hidden or system file is deleted only if the caller names each such bit it has; otherwise it
  // is reported as not found. A file with both bits set and attributes holding only the hidden bit
  // leaves the system bit over and is refused.
  if (current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~static_cast<DWORD>(attributes)) {
    *pError = ERROR_FILE_NOT_FOUND;
    return FALSE;
  }
  if (!DeleteFileA(filename)) {
    *pError = LastError16();
    return FALSE;
  }
  return TRUE;
}

BOOL R0_RenameFile(LPCSTR oldName, LPCSTR newName, WORD* pError) {
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  if (!oldName || !newName) {
    *pError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!MoveFileA(oldName, newName)) {
    *pError = LastError16();
    return FALSE;
  }
  return TRUE;
}

BOOL R0_LockFile(HANDLE file, DWORD processId, ULONGLONG offset, ULONGLONG length, WORD* pError) {
  (void)processId;
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  // The 64-bit offset and length are passed as low and high halves. The process id plays no part,
  // so the lock is tied to the handle alone.
  if (!LockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), static_cast<DWORD>(length),
                static_cast<DWORD>(length >> 32))) {
    *pError = LastError16();
    return FALSE;
  }
  return TRUE;
}

BOOL R0_UnlockFile(HANDLE file, DWORD processId, ULONGLONG offset, ULONGLONG length, WORD* pError) {
  (void)processId;
  WORD ignored = 0;
  if (!pError) pError = &ignored;
  *pError = 0;
  if (!UnlockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), static_cast<DWORD>(length),
                  static_cast<DWORD>(length >> 32))) {
    *pError = LastError16();
    return FALSE;
  }
  return TRUE;
}

// =========================================================================================================
// Exported: text and time conversion
// =========================================================================================================

QWORD UniToBCS(BYTE* pStr, const WCHAR* pUni, UINT length, UINT maxLength, UINT charSet) {
  // length counts bytes, so an odd last byte is ignored by the division below. A null source is
  // accepted as empty text as long as it holds no whole unit.
  if (!IsKnownCharSet(charSet) || (!pUni && length >= 2)) return Refused(ERROR_INVALID_PARAMETER);
  try {
    std::string text;
    if (pUni && !AppendUtf8(text, pUni, length / 2)) return Refused(ERROR_NO_UNICODE_TRANSLATION);
    // The text is built in full before its size is checked, so a refusal leaves the caller's
    // buffer untouched. No terminating NUL is written; the returned count is the length.
    if (text.size() > maxLength) return Refused(ERROR_FILENAME_EXCED_RANGE);
    if (!text.empty()) {
      if (!pStr) return Refused(ERROR_INVALID_PARAMETER);
      std::memcpy(pStr, text.data(), text.size());
    }
    return QWORD{static_cast<DWORD>(text.size()), 0};
  } catch (...) {
    return Refused(ERROR_NOT_ENOUGH_MEMORY);
  }
}

QWORD UniToBCSPath(BYTE* pStr, const PathElement* pElement, UINT maxLength, UINT charSet) {
  if (!IsKnownCharSet(charSet) || !pElement) return Refused(ERROR_INVALID_PARAMETER);
  try {
    std::string text;
    size_t scanned = 0;
    const BYTE* at = reinterpret_cast<const BYTE*>(pElement);
    // Each element is a length word followed by its characters, and the length includes the word
    // itself. A zero word ends the list. Elements A and BC have lengths 4 and 6 and give \A\BC; an
    // empty list gives 0 bytes.
    for (;;) {
      WORD elementLength = ReadWord(at, 0);
      if (elementLength == 0) break;
      // Less than 2 cannot hold the length word and an odd length would split a character. The
      // running total bounds the walk if the ending zero word is missing.
      if (elementLength < 2 || (elementLength & 1) || scanned + elementLength > 65536) {
        return Refused(ERROR_BAD_PATHNAME);
      }
      // The characters are copied into a properly aligned string first. A length of 2 gives an
      // empty one, which adds just the backslash.
      std::u16string chars((elementLength - 2) / 2, u'\0');
      if (!chars.empty()) std::memcpy(chars.data(), at + 2, elementLength - 2);
      text += '\\';
      if (!AppendUtf8(text, chars.data(), chars.size())) return Refused(ERROR_NO_UNICODE_TRANSLATION);
      scanned += elementLength;
      at += elementLength;
    }
    if (text.size() > maxLength) return Refused(ERROR_FILENAME_EXCED_RANGE);
    if (!text.empty()) {
      if (!pStr) return Refused(ERROR_INVALID_PARAMETER);
      std::memcpy(pStr, text.data(), text.size());
    }
    return QWORD{static_cast<DWORD>(text.size()), 0};
  } catch (...) {
    return Refused(ERROR_NOT_ENOUGH_MEMORY);
  }
}

QWORD BCSToUni(WCHAR* pUni, const BYTE* pStr, UINT length, UINT maxLength, UINT charSet) {
  if (!IsKnownCharSet(charSet) || (!pStr && length > 0)) return Refused(ERROR_INVALID_PARAMETER);
  try {
    std::u16string text;
    if (pStr && !DecodeUtf8(text, pStr, length)) return Refused(ERROR_NO_UNICODE_TRANSLATION);
    // Both maxLength and the result count bytes, not characters: the two UTF-8 bytes C3 A9 become
    // one unit and report 2.
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > maxLength) return Refused(ERROR_FILENAME_EXCED_RANGE);
    if (bytes) {
      if (!pUni) return Refused(ERROR_INVALID_PARAMETER);
      std::memcpy(pUni, text.data(), bytes);
    }
    return QWORD{static_cast<DWORD>(bytes), 0};
  } catch (...) {
    return Refused(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD IFSMgr_Win32ToDosTime(FILETIME fileTime) {
  // The conversion may set the last error on failure. Failure is reported here by the result 0
  // alone, so the caller's value is put back.
  DWORD saved = GetLastError();
  WORD date = 0;
  WORD time = 0;
  BOOL ok = FileTimeToDosDateTime(&fileTime, &date, &time);
  SetLastError(saved);
  // Date in the upper word, time in the lower: midnight on 1 January 1980 has date 0x0021 and time
  // 0 and gives 0x00210000.
  return ok ? (static_cast<DWORD>(date) << 16) | time : 0;
}

UINT ShortToFcb(WCHAR* pFcbName, const WCHAR* pShortName, UINT cbShort) {
  if (!pFcbName) return 0;
  // Short parts stay padded with blanks because the whole field is blanked first. The result is 11
  // units without a terminator, so the buffer must hold that many.
  for (int i = 0; i < 11; ++i) pFcbName[i] = u' ';
  std::u16string name;
  for (UINT i = 0; pShortName && i < cbShort / 2 && pShortName[i] != 0; ++i) name += pShortName[i];
  // Handled apart because splitting at the first dot would leave both names with an empty base and
  // lose their dots.
  if (name == u"." || name == u"..") {
    for (size_t i = 0; i < name.size(); ++i) pFcbName[i] = u'.';
    return 11;
  }
  // The first dot separates base and extension, and anything from a second dot on is dropped:
  // a.b.c has the base a and the extension b.
  size_t dot = name.find(u'.');
  std::u16string base = name.substr(0, dot);
  std::u16string extension;
  if (dot != std::u16string::npos) {
    extension = name.substr(dot + 1);
    size_t nextDot = extension.find(u'.');
    if (nextDot != std::u16string::npos) extension.erase(nextDot);
  }
  auto fill = [&](const std::u16string& part, int start, int width) {
    for (int i = 0; i < width && i < static_cast<int>(part.size()); ++i) {
      if (part[i] == u'*') {
        for (int k = i; k < width; ++k) pFcbName[start + k] = u'?';
        return;
      }
      pFcbName[start + i] = UpperAscii(part[i]);
    }
  };
  fill(base, 0, 8);
  fill(extension, 8, 3);
  return 11;
}

BOOL IFSMgr_MetaMatch(const WCHAR* pattern, const WCHAR* name, int matchSemantics) {
  if (!pattern || !name) return FALSE;
  if (matchSemantics & MATCH_FCB) {
    for (int i = 0; i < 11; ++i) {
      if (pattern[i] == u'?') continue;
      if (UpperAscii(pattern[i]) != UpperAscii(name[i])) return FALSE;
    }
    return TRUE;
  }
  try {
    std::string patternText;
    std::string nameText;
    // Without MATCH_FCB both strings must end in a NUL. A lone surrogate in either one counts as
    // no match.
    if (!AppendUtf8(patternText, pattern, std::char_traits<char16_t>::length(pattern)) ||
        !AppendUtf8(nameText, name, std::char_traits<char16_t>::length(name))) {
      return FALSE;
    }
    return platform::WildcardMatch(patternText.c_str(), nameText.c_str()) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

// =========================================================================================================
// Exported: virtual machine manager services
// =========================================================================================================

struct VmmSemaphore {
  std::mutex m_mutex;                // guards m_nCount
  std::condition_variable m_posted;  // m_nCount rose
  long m_nCount = 0;                 // counts available
};

SEMHANDLE Create_Semaphore(int initialCount) {
  auto* semaphore = new (std::nothrow) VmmSemaphore;
  if (semaphore) semaphore->m_nCount = initialCount;
  return semaphore;
}

BOOL Wait_Semaphore(SEMHANDLE semaphore, DWORD flags, DWORD milliseconds) {
  (void)flags;
  if (!semaphore) return FALSE;
  std::unique_lock<std::mutex> lock(semaphore->m_mutex);
  // Checked under the lock before and after each wait, so a count posted earlier is not missed and
  // a spurious wake-up takes nothing. With 0 milliseconds this is a plain try.
  auto available = [&] { return semaphore->m_nCount > 0; };
  if (milliseconds == INFINITE) {
    semaphore->m_posted.wait(lock, available);
  } else if (!semaphore->m_posted.wait_for(lock, std::chrono::milliseconds(milliseconds), available)) {
    return FALSE;
  }
  --semaphore->m_nCount;
  return TRUE;
}

void Signal_Semaphore(SEMHANDLE semaphore) {
  if (!semaphore) return;
  std::lock_guard<std::mutex> lock(semaphore->m_mutex);
  ++semaphore->m_nCount;
  // Notified with the lock held, so the woken waiter cannot return, and perhaps destroy the
  // semaphore, before this call has finished with the condition variable.
  semaphore->m_posted.notify_one();
}

// The caller must make sure that no thread still waits on or signals the semaphore. Null is
// accepted.
void Destroy_Semaphore(SEMHANDLE semaphore) { delete semaphore; }

struct VmmMutex {
  // Recursive, so the owning thread may enter again; it must leave as often as it entered, and
  // from that same thread.
  std::recursive_mutex m_mutex;  // the mutex itself
};

PVMMMUTEX _CreateMutex(int boost, DWORD flags) {
  (void)boost;
  (void)flags;
  return new (std::nothrow) VmmMutex;
}

void _EnterMutex(PVMMMUTEX mutex, DWORD flags) {
  (void)flags;
  if (mutex) mutex->m_mutex.lock();
}

void _LeaveMutex(PVMMMUTEX mutex) {
  if (mutex) mutex->m_mutex.unlock();
}

void _DestroyMutex(PVMMMUTEX mutex) { delete mutex; }

HTIMEOUT Set_Global_Time_Out(DWORD milliseconds, TIMEOUT_CALLBACK callback, void* refData) {
  if (!callback) return 0;
  try {
    TimerState& timer = Timer();
    std::lock_guard<std::mutex> lock(timer.m_mutex);
    if (!timer.m_bThreadStarted) {
      // The new thread blocks on m_mutex until this function lets go, so m_threadId is set before
      // the first callback can run. If the thread cannot be created, m_bThreadStarted stays false
      // and the next call tries again.
      std::thread thread(TimerThread);
      timer.m_threadId = thread.get_id();
      thread.detach();
      timer.m_bThreadStarted = true;
    }
    HTIMEOUT handle = ++timer.m_nNext;
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    timer.m_pending[handle] = TimeOut{deadline, callback, refData};
    // The entry must be in both containers or in neither. An entry left in m_pending alone would
    // never fire, although the caller was told that arming failed.
    try {
      timer.m_queue.insert({deadline, handle});
    } catch (...) {
      timer.m_pending.erase(handle);
      throw;
    }
    // The new time-out may be due before the one the timer thread is sleeping for, so the thread
    // has to work out its wait again.
    timer.m_changed.notify_all();
    return handle;
  } catch (...) {
    return 0;
  }
}

// Once this returns on another thread, the callback is neither pending nor running, so its
// reference data can be freed. The price is that it may block for as long as the callback runs;
// the caller must not hold a lock the callback needs.
void Cancel_Time_Out(HTIMEOUT timeOut) {
  if (!timeOut) return;
  TimerState& timer = Timer();
  std::unique_lock<std::mutex> lock(timer.m_mutex);
  auto it = timer.m_pending.find(timeOut);
  if (it != timer.m_pending.end()) {
    // The queue is searched by deadline and handle together, so the stored deadline is needed and
    // the queue entry has to go before the map entry.
    timer.m_queue.erase({it->second.m_deadline, timeOut});
    timer.m_pending.erase(it);
    timer.m_changed.notify_all();
    return;
  }
  // Callbacks run on the timer thread, and waiting there for the running callback would never end.
  if (std::this_thread::get_id() == timer.m_threadId) return;  // a callback cancelling itself
  // A handle that has already fired, or was never given out, differs from m_nRunning and passes
  // without waiting.
  timer.m_callbackDone.wait(lock, [&] { return timer.m_nRunning != timeOut; });
}

// The thread id itself serves as the handle; _VWIN32_QueueUserApc looks it up among the announced
// threads.
THREADHANDLE Get_Cur_Thread_Handle() { return static_cast<THREADHANDLE>(GetCurrentThreadId()); }

void* _HeapAllocate(size_t size, DWORD flags) {
  // A failed exchange reloads the counter, so parallel callers each use up one allocation.
  // Starting from 2, two calls succeed and the later ones return null, because the counter stays
  // at 0 until it is set again.
  for (long left = g_heapFailAfter.load(); left >= 0;) {
    if (left == 0) return nullptr;
    if (g_heapFailAfter.compare_exchange_weak(left, left - 1)) break;
  }
  // malloc may return null for size 0, which a caller would take for lack of memory.
  if (size == 0) size = 1;
  return (flags & HEAPZEROINIT) ? std::calloc(1, size) : std::malloc(size);
}

void _HeapFree(void* block, DWORD flags) {
  (void)flags;
  std::free(block);
}

void* _LinPageLock(void* buffer, size_t length, DWORD flags) {
  (void)length;
  (void)flags;
  // Nothing is pinned: the address comes back unchanged, and the matching unlock has nothing to
  // undo.
  return buffer;
}

BOOL _LinPageUnLock(void* buffer, size_t length, DWORD flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  return TRUE;
}

LONG _RegOpenKey(HKEY key, LPCSTR subKey, PHKEY result) { return RegOpenKeyExA(key, subKey, 0, KEY_READ, result); }

LONG _RegQueryValueEx(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  return RegQueryValueExA(key, valueName, reserved, type, data, size);
}

LONG _RegCloseKey(HKEY key) { return RegCloseKey(key); }

void Out_Debug_String(LPCSTR text) {
  // Read once into a local, so a sink that is removed between the test and the call cannot turn
  // the call into a jump to null.
  platform::DebugSink sink = g_debugSink.load();
  if (sink && text) {
    try {
      sink(text);
    } catch (...) {
      // Debug output never fails its caller.
    }
  }
}

BOOL IFSMgr_RequestInterrupted() {
  platform::InterruptCheck check = g_interruptCheck.load();
  if (!check) return FALSE;
  try {
    // With no check installed, or one that throws, the request counts as not interrupted and goes
    // on.
    return check() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

// =========================================================================================================
// Exported: events and asynchronous calls handed to user mode
// =========================================================================================================

HVXDEVENT OpenVxDHandle(HANDLE event) {
  try {
    auto object = platform::LookupHandle(event);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    std::lock_guard<std::mutex> lock(Events().m_mutex);
    // A second handle to the same object: the event stays reachable for ring 0 after user mode
    // closes its own handle. The handle table's mutex is taken inside the events mutex here, so
    // that order must not be reversed elsewhere.
    HANDLE duplicate = platform::RegisterHandle(object);
    auto value = reinterpret_cast<ULONG_PTR>(duplicate);
    try {
      Events().m_handles.insert(value);
    } catch (...) {
      // Without this the handle would stay in the table although the caller never learns its
      // value.
      platform::ReleaseHandle(duplicate);
      throw;
    }
    return value;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL _VWIN32_SetWin32Event(HVXDEVENT event) {
  if (!event || !IsRing0Event(event)) return FALSE;
  return SetEvent(reinterpret_cast<HANDLE>(event));
}

BOOL _VWIN32_ResetWin32Event(HVXDEVENT event) {
  if (!event || !IsRing0Event(event)) return FALSE;
  return ResetEvent(reinterpret_cast<HANDLE>(event));
}

BOOL _VWIN32_CloseVxDHandle(HVXDEVENT event) {
  {
    std::lock_guard<std::mutex> lock(Events().m_mutex);
    // The erase decides who closes: of two simultaneous calls for one event, one finds the entry
    // and the other returns FALSE. The lock ends before ReleaseHandle runs the object's OnClose.
    if (Events().m_handles.erase(event) == 0) return FALSE;
  }
  return platform::ReleaseHandle(reinterpret_cast<HANDLE>(event)) ? TRUE : FALSE;
}

BOOL _VWIN32_QueueUserApc(PAPCFUNC routine, ULONG_PTR argument, THREADHANDLE thread) {
  if (!routine) return FALSE;
  HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(Threads().m_mutex);
    auto it = Threads().m_threads.find(static_cast<DWORD>(thread));
    // The lookup uses only the low 32 bits. Comparing back refuses a wider value such as
    // 0x100000005, which would otherwise reach thread 5.
    if (it == Threads().m_threads.end() || static_cast<ULONG_PTR>(it->first) != thread) return FALSE;
    handle = it->second;
  }
  // The call is only queued; the thread runs it when it next waits in an alertable state.
  return QueueUserAPC(routine, handle, argument) ? TRUE : FALSE;
}

namespace platform {

// =========================================================================================================
// Exported: parsed path helpers
// =========================================================================================================

bool ParsedPathInit(ParsedPath* pp, size_t capacity) {
  // The smallest path is two header words and the zero word that ends the list, 6 bytes in all.
  if (!pp || capacity < 6) return false;
  // The first word is the used size without the ending zero word, the second the offset of the
  // last element. In an empty path both are 4, where the first element will go.
  WriteWord(pp, 0, 4);
  WriteWord(pp, 2, 4);
  WriteWord(pp, 4, 0);
  return true;
}

bool ParsedPathAppend(ParsedPath* pp, size_t capacity, const WCHAR* chars, size_t count) {
  if (!pp || (count && !chars)) return false;
  size_t total = ReadWord(pp, 0);
  size_t elementLength = 2 + 2 * count;
  size_t newTotal = total + elementLength;
  // The size must fit its word, and two more bytes are needed for the new ending zero. Appending
  // AB to an empty path gives 4 + 6 = 10 and needs a capacity of 12. Nothing has been written yet,
  // so a refusal leaves the path as it was.
  if (newTotal > 65535 || newTotal + 2 > capacity) return false;
  BYTE* at = reinterpret_cast<BYTE*>(pp) + total;
  WriteWord(at, 0, static_cast<WORD>(elementLength));
  if (count) std::memcpy(at + 2, chars, 2 * count);
  // The old size is where the new element begins, so it becomes the offset of the last element.
  WriteWord(pp, 2, static_cast<WORD>(total));
  WriteWord(pp, 0, static_cast<WORD>(newTotal));
  WriteWord(pp, newTotal, 0);
  return true;
}

const PathElement* ParsedPathElement(const ParsedPath* pp, int index) {
  if (!pp || index < 0) return nullptr;
  size_t total = ReadWord(pp, 0);
  size_t offset = 4;
  for (int i = 0; offset + 2 <= total; ++i) {
    WORD length = ReadWord(pp, offset);
    // A length below 2 is no valid element, and 0 would keep the walk in place. Damage found on
    // the way ends the walk with null, so the elements after it cannot be reached.
    if (length < 2 || offset + length > total) return nullptr;
    if (i == index) return reinterpret_cast<const PathElement*>(reinterpret_cast<const BYTE*>(pp) + offset);
    offset += length;
  }
  return nullptr;
}

int ParsedPathElementCount(const ParsedPath* pp) {
  // Serves as both the count and the next index to probe. Each probe walks from the start again.
  int count = 0;
  while (ParsedPathElement(pp, count)) ++count;
  return count;
}

std::u16string PathElementText(const PathElement* pe) {
  if (!pe) return std::u16string();
  WORD length = ReadWord(pe, 0);
  if (length < 2) return std::u16string();
  std::u16string text((length - 2) / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), reinterpret_cast<const BYTE*>(pe) + 2, text.size() * 2);
  return text;
}

ParsedPathBuffer::ParsedPathBuffer() { ParsedPathInit(Get(), sizeof m_buffer); }

bool ParsedPathBuffer::Set(const std::string& path) {
  try {
    std::u16string wide;
    // DecodeUtf8 stops at a NUL and reports success, so without this test a path with one inside
    // would be accepted in shortened form.
    if (path.find('\0') != std::string::npos ||
        !DecodeUtf8(wide, reinterpret_cast<const BYTE*>(path.data()), path.size())) {
      return false;
    }
    // The path is built aside and copied at the end, so a failed Set leaves the previous path in
    // place.
    alignas(8) BYTE scratch[MAX_PARSEDPATH_BYTES];
    auto* pp = reinterpret_cast<ParsedPath*>(scratch);
    ParsedPathInit(pp, sizeof scratch);
    size_t start = 0;
    while (start <= wide.size()) {
      size_t end = wide.find(u'\\', start);
      if (end == std::u16string::npos) end = wide.size();
      if (end > start && !ParsedPathAppend(pp, sizeof scratch, wide.data() + start, end - start)) return false;
      start = end + 1;
    }
    std::memcpy(m_buffer, scratch, sizeof m_buffer);
    return true;
  } catch (...) {
    return false;
  }
}

// =========================================================================================================
// Exported: devices
// =========================================================================================================

bool IfsRegisterDevice(const char* name, DeviceControlProc controlProc) {
  std::string key = DeviceKey(name);
  if (key.empty() || !controlProc) return false;
  try {
    auto device = std::make_shared<Device>();
    device->m_sName = key;
    device->m_pProc = controlProc;
    g_hostsDevices.store(true);
    std::lock_guard<std::mutex> lock(Devices().m_mutex);
    // An existing entry is not replaced: a second registration under the same normalised name
    // returns false and the first driver stays.
    return Devices().m_devices.emplace(key, device).second;
  } catch (...) {
    return false;
  }
}

bool IfsUnregisterDevice(const char* name) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(Devices().m_mutex);
    auto it = Devices().m_devices.find(DeviceKey(name));
    if (it == Devices().m_devices.end()) return false;
    device = it->second;
    // Removed first so that later opens no longer find the device. The stop follows outside the
    // table lock, because it may wait for calls in progress and would block lookups of other
    // devices.
    Devices().m_devices.erase(it);
  }
  StopDevice(*device);
  return true;
}

HANDLE IfsOpenDevice(const char* name) {
  try {
    std::shared_ptr<Device> device = FindDevice(name);
    if (!device) {
      std::string key = DeviceKey(name);
      // Only a process that has registered no device passes the open on, and only for this one
      // name; other unknown names fail at once.
      if (!g_hostsDevices.load() && key == WNET_REMOTE_DEVICE) return WNetOpenRemoteDevice(key.c_str());
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // Held for the whole open. Two first opens cannot both initialise the driver, and a stop
    // cannot slip in between the initialisation and DIOC_OPEN.
    std::lock_guard<std::mutex> control(device->m_controlMutex);
    bool started;
    {
      std::lock_guard<std::mutex> lock(device->m_mutex);
      started = device->m_bStarted;
    }
    if (!started) {
      DWORD ok;
      try {
        ok = device->m_pProc(SYS_DYNAMIC_DEVICE_INIT, nullptr);
      } catch (...) {
        ok = FALSE;
      }
      if (!ok) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
      }
      std::lock_guard<std::mutex> lock(device->m_mutex);
      // Must precede DIOC_OPEN, since CallDevice turns away calls to a device that is not started.
      device->m_bStarted = true;
    }
    auto object = std::make_shared<DeviceHandle>(device);
    HANDLE handle = RegisterHandle(object);
    // Stored before the driver is asked, because OnClose passes this value on when it reports the
    // close.
    object->m_hSelf.store(handle);
    DWORD result = CallSimple(*device, DIOC_OPEN, handle);
    if (result != 0) {
      // m_bOpen is still false, so the driver gets no close for an open it refused. The device
      // itself stays started. The error is set after the release so that closing cannot overwrite
      // it.
      ReleaseHandle(handle);
      SetLastError(result);
      return INVALID_HANDLE_VALUE;
    }
    object->m_bOpen.store(true);
    SetLastError(0);
    return handle;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL IfsDeviceIoControl(HANDLE device, DWORD code, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                        DWORD* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  auto object = LookupHandleAs<DeviceHandle>(device);
  // A handle that is not a local device handle goes to the remote device layer, which matches the
  // open that IfsOpenDevice may have passed on.
  if (!object) return WNetRemoteDeviceIoControl(device, code, inBuffer, inSize, outBuffer, outSize, bytesReturned);
  if (!object->m_bOpen.load()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD bytes = 0;
  DIOCParams params{code, inBuffer, inSize, outBuffer, outSize, &bytes, device, GetCurrentProcessId()};
  DWORD result = 0;
  if (!CallDevice(*object->m_pDevice, params, &result)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Copied before the result is examined, so a caller also sees the count when the driver reports
  // an error along with partial data.
  if (bytesReturned) *bytesReturned = bytes;
  if (result != 0) {
    SetLastError(result);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

std::string IfsDeviceName(const char* name) {
  try {
    return DeviceKey(name);
  } catch (...) {
    return std::string();
  }
}

bool IfsStopDevice(const char* name) {
  std::shared_ptr<Device> device = FindDevice(name);
  // The registration stays, so the next IfsOpenDevice initialises the driver again;
  // IfsUnregisterDevice is the call that removes it.
  return device && StopDevice(*device);
}

bool IfsDeviceStarted(const char* name) {
  std::shared_ptr<Device> device = FindDevice(name);
  if (!device) return false;
  std::lock_guard<std::mutex> lock(device->m_mutex);
  return device->m_bStarted;
}

// =========================================================================================================
// Exported: announced threads, debug output, heap failure injection
// =========================================================================================================

void IfsRegisterRing3Thread(DWORD threadId, HANDLE thread) {
  try {
    std::lock_guard<std::mutex> lock(Threads().m_mutex);
    // The handle is stored as given and still belongs to the caller, who must keep it open until
    // the thread is unregistered. A repeated id replaces the earlier handle.
    Threads().m_threads[threadId] = thread;
  } catch (...) {
    // Out of memory: the thread simply receives no asynchronous calls.
  }
}

void IfsUnregisterRing3Thread(DWORD threadId) {
  std::lock_guard<std::mutex> lock(Threads().m_mutex);
  Threads().m_threads.erase(threadId);
}

void IfsSetDebugSink(DebugSink sink) { g_debugSink.store(sink); }

void IfsSetInterruptCheck(InterruptCheck check) { g_interruptCheck.store(check); }

bool IfsDebugSinkInstalled() { return g_debugSink.load() != nullptr; }

void IfsSetListingLifetime(DWORD seconds) { g_listingLifetime.store(seconds); }

DWORD IfsListingLifetime() { return g_listingLifetime.load(); }

// 0 makes the very next allocation fail; every negative count becomes -1, which switches the
// injection off.
void IfsFailHeapAfter(long count) { g_heapFailAfter.store(count < 0 ? -1 : count); }

}  // namespace platform
