// The driver trace: indented trace lines to the debug output and, while the driver log is on, into the default
// volume's 50-record ring that ring 3 drains. Threading: the ring is guarded by its mutex; the nesting level is
// an atomic counter shared by all threads (concurrent requests interleave their indentation).
#include "tsNpFsd.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace {

std::atomic<int> g_traceLevel{1};

// A level outside 1 to 32 is put back to 5 when the next line is formatted; stepping itself
// enforces only the lower bound.
const int kMinLevel = 1;
const int kMaxLevel = 32;
const int kResetLevel = 5;
const size_t kLineSize = 2048;

// Steps the level by delta without going below 1.
void _traceStep(int delta) {
  int level = g_traceLevel.load();
  int next;
  // A failed exchange reloads level with the current value, so next has to be worked out again
  // inside the loop. With level 1 and delta -1, next is 0 and is raised to 1.
  do {
    next = level + delta;
    if (next < kMinLevel) next = kMinLevel;
  } while (!g_traceLevel.compare_exchange_weak(level, next));
}

// Stores one line in the ring and queues the drain routine when none is pending. Caller holds nothing.
void _traceToRing(const char* line) {
  vxdVolume* volume = VCB_GetDefault();
  if (!volume) return;
  vxdTraceRing& ring = volume->m_trace;
  std::lock_guard<std::mutex> lock(ring.m_lock);
  if (!ring.m_pRecords) return;
  if (ring.m_nCount >= TRACE_RING_RECORDS) ring.m_nCount = 0;
  BYTE* record = ring.m_pRecords + static_cast<size_t>(ring.m_nCount) * TRACE_RECORD_SIZE;
  DWORD kind = TRACE_RECORD_KIND_TEXT;
  std::memcpy(record, &kind, sizeof kind);
  char* text = reinterpret_cast<char*>(record + TRACE_RECORD_TEXT_OFFSET);
  // Clears what an older, longer line left in this slot, since draining copies whole records.
  std::memset(text, 0, TRACE_RECORD_TEXT_SIZE);
  platform::CopyTextCut(text, TRACE_RECORD_TEXT_SIZE, line);
  record[TRACE_RECORD_TEXT_OFFSET + TRACE_RECORD_TEXT_SIZE] = 0;
  ring.m_nCount = (ring.m_nCount + 1) % TRACE_RING_RECORDS;
  // One queued call serves all lines stored until TRACE_Drain clears the flag; without the flag
  // every line would queue another.
  if (ring.m_pfnApc && ring.m_hApcThread && !ring.m_bPending) {
    ring.m_bPending = true;
    _VWIN32_QueueUserApc(ring.m_pfnApc, ring.m_dwApcContext, ring.m_hApcThread);
  }
}

// The file name part of a source path, for assertion lines.
const char* _traceModule(const char* path) {
  // Returns a pointer into path itself: "src/a.cpp" gives "a.cpp", and a path without separators
  // comes back whole.
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

}  // namespace

void DBG_TraceV(const char* format, va_list args) {
  // A line that neither the driver log nor a debug output receives is not even formatted.
  bool toRing = glb_appParams.GetDebugLogVXD() == 1;
  if (!toRing && !platform::IfsDebugSinkInstalled()) return;
  try {
    int level = g_traceLevel.load();
    if (level < kMinLevel || level > kMaxLevel) {
      g_traceLevel.store(kResetLevel);
      level = kResetLevel;
    }
    char line[kLineSize];
    // The text starts at index level, over the last of these blanks. At level 3 a line has three
    // leading spaces, and overlong text is cut to fit the buffer.
    std::memset(line, ' ', static_cast<size_t>(level) + 1);
    std::vsnprintf(line + level, kLineSize - static_cast<size_t>(level), format, args);
    if (toRing) _traceToRing(line);
    std::string output = std::string(TSNPFSD_DEVICE_NAME) + ": " + line + "\r\n";
    Out_Debug_String(output.c_str());
  } catch (...) {
  }
}

void DBG_Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  DBG_TraceV(format, args);
  va_end(args);
}

// The buffer must hold at least 255 bytes; longer names are cut to 254 characters and stay
// terminated. From level 1, the Enter line prints at 2 and the body at 3; DBG_Exit then prints at
// 2 and returns to 1, so calls must be paired.
char* DBG_Enter(char* nameBuffer, const char* name) {
  if (!nameBuffer) return nameBuffer;
  std::memset(nameBuffer, 0, 255);
  if (name) std::strncpy(nameBuffer, name, 254);
  _traceStep(1);
  DBG_Trace("%s - Enter", nameBuffer);
  _traceStep(1);
  return nameBuffer;
}

void DBG_Exit(const char* name) {
  _traceStep(-1);
  DBG_Trace("%s - Exit", name ? name : "");
  _traceStep(-1);
}

int DBG_GetLevel() { return g_traceLevel.load(); }

void DBG_DumpFileName(ioreq* pir) {
  if (!pir || !pir->ir_uFName) return;
  try {
    DBG_Trace("-> ir_uFname = %s", platform::Utf16ToUtf8(pir->ir_uFName).c_str());
  } catch (...) {
  }
}

void DBG_DumpPath(ioreq* pir) {
  if (!pir || !pir->ir_upath) return;
  try {
    DBG_Trace("-> ir_upath = (%s)", platform::Utf16ToUtf8(pir->ir_upath).c_str());
  } catch (...) {
  }
}

// The check comes first because the lines below read the block's fields.
void DBG_DumpFCB(vxdFCB* fcb) {
  if (!FCB_IsFCB(fcb)) return;
  DBG_Trace("+++ FCB (%lx) ++++++++++++++++++++++++++++++++++++++++++", static_cast<unsigned long>(
                                                                            reinterpret_cast<uintptr_t>(fcb)));
  DBG_Trace("pFCB->m_szOrigName : \"%s\"", fcb->m_szOrigName);
  DBG_Trace("pFCB->m_szRPath    : \"%s\"", fcb->m_szRPath);
  DBG_Trace("pFCB->m_szRName    : \"%s\"", fcb->m_szRName);
  DBG_Trace("pFCB->m_szLPath    : \"%s\"", fcb->m_szLPath);
  DBG_Trace("pFCB->m_szLName    : \"%s\"", fcb->m_szLName);
  DBG_Trace("pFCB->m_szLDirName : \"%s\"", fcb->m_szLDirName);
  DBG_Trace("+++ FCB (%lx) ++++++++++++++++++++++++++++++++++++++++++", static_cast<unsigned long>(
                                                                            reinterpret_cast<uintptr_t>(fcb)));
}

// Goes straight to the debug output, whatever the driver log setting or nesting level. The line
// number is in hexadecimal: 386 prints as 0x182.
void DBG_AssertFailed(const char* condition, const char* module, int line) {
  char text[1024];
  std::snprintf(text, sizeof text, "Assertion failure (%s) in %s, line 0x%x\n\r", condition ? condition : "",
                _traceModule(module ? module : ""), static_cast<unsigned>(line));
  Out_Debug_String(text);
}

void* UTIL_LockBuffer(void* address, DWORD length) {
  if (length == 0) return nullptr;
  return _LinPageLock(address, length, 0);
}

// Skips zero length just as UTIL_LockBuffer does, so a pair of calls with the same length stays
// balanced.
void UTIL_UnlockBuffer(void* address, DWORD length) {
  if (length == 0) return;
  _LinPageUnLock(address, length, 0);
}

// Call this on the thread that is to run the routine, as its handle is stored here. A null routine
// unregisters, and either way undrained lines are dropped.
void TRACE_RegisterApc(vxdVolume* volume, PAPCFUNC routine, ULONG_PTR context) {
  if (!volume) return;
  vxdTraceRing& ring = volume->m_trace;
  std::lock_guard<std::mutex> lock(ring.m_lock);
  ring.m_pfnApc = routine;
  ring.m_dwApcContext = context;
  ring.m_hApcThread = routine ? Get_Cur_Thread_Handle() : 0;
  ring.m_bPending = false;
  ring.m_nCount = 0;
}

// Buffer must have room for the stored records at full record size. A false return leaves count
// untouched.
bool TRACE_Drain(vxdVolume* volume, BYTE* buffer, DWORD* count) {
  if (!volume || !buffer) return false;
  vxdTraceRing& ring = volume->m_trace;
  // Do not trace while holding this lock: _traceToRing takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(ring.m_lock);
  // The flag is set only when a routine is queued, so lines stored with none registered are not
  // handed out.
  if (!ring.m_bPending) return false;
  DWORD stored = ring.m_nCount;
  if (ring.m_pRecords) {
    std::memcpy(buffer, ring.m_pRecords, static_cast<size_t>(stored) * TRACE_RECORD_SIZE);
    std::memset(ring.m_pRecords, 0, TRACE_RING_BYTES);
  } else {
    stored = 0;
  }
  if (count) *count = stored;
  // Lets the next stored line queue the routine again.
  ring.m_bPending = false;
  ring.m_nCount = 0;
  return true;
}
