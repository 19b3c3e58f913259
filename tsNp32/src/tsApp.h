// The library's application object (per-process start-up and shutdown, the driver handle, the log drain and the
// cache watch threads, the two logs) and the driver's control codes as this library sends them.
// Threading: every member is safe from any thread; the object's own state is guarded by its mutex.
#pragma once

#include <atomic>
#include <mutex>

#include "cxTools/cxDebugger.h"
#include "platform/ifs.h"
#include "platform/wintypes.h"
#include "tsNp32/tsNp32.h"

// The driver's device names and control codes. Every value of the 0x22xxxx records is one pointer-sized slot
// (ULONG_PTR), in the order listed; numbers are held in a slot's low 32 bits.
#define TSD_VXD_NAME "\\\\.\\SBNPFSD.VXD"
#define TSD_VXD_NAME_ALT "\\\\.\\SBNPFSD"
#define TSD_IFSMGR_NAME "\\\\.\\" IFSMGR_DEVICE_NAME
#define TSD_IOCTL_RELOAD_SETTINGS 0x0022033Fu   // [0] site id: the driver reads its settings again
#define TSD_IOCTL_TRACE_READ 0x002204BFu        // [0] site id, [1] buffer of 50 records: out[0] = records copied
#define TSD_IOCTL_TRACE_APC 0x002204D3u         // [0] site id, [1] routine (0 withdraws), [2] context
#define TSD_IOCTL_TRACE_ACK 0x002204D7u         // [0] site id
#define TSD_IOCTL_EXPLORE_REGISTER 0x002204DBu  // [0] site id, [1] ring-0 event (0 withdraws), [2] context
#define TSD_IOCTL_EXPLORE_DONE 0x002204DFu      // [0] request identity, [1] result, [2] sequence
#define TSD_IOCTL_DOWNLOAD_REGISTER 0x002204E3u
#define TSD_IOCTL_DOWNLOAD_DONE 0x002204E7u
#define TSD_IOCTL_UPLOAD_REGISTER 0x002204EBu
#define TSD_IOCTL_UPLOAD_DONE 0x002204EFu
#define TSD_IOCTL_DELETE_REGISTER 0x002204F3u
#define TSD_IOCTL_DELETE_DONE 0x002204F7u
#define TSD_IOCTL_RENAME_REGISTER 0x002204FBu
#define TSD_IOCTL_RENAME_DONE 0x002204FFu
#define TSD_IOCTL_MKDIR_REGISTER 0x00220503u
#define TSD_IOCTL_MKDIR_DONE 0x00220507u
#define TSD_IOCTL_PROVIDER_ID 0x00282000u  // the 4-byte input buffer receives the provider id
#define TSD_IOCTL_NETWORK 0x00122000u      // the input buffer is a 556-byte network request
#define TSD_NETWORK_RECORD_SIZE 556

// String ids of this library's string table.
#define IDS_TSNP_CREATE_EVENT 32793  // "Error: Unable to create a common event handler!"
#define IDS_TSNP_APC 32794           // "Error: Unable to install APC Handler!"
#define IDS_TSNP_NO_VXD 32800        // "Error: Unable to load VXD; cannot continue!"
#define IDS_TSNP_PRODUCT 57344       // "Skybin"
#define IDS_TSNP_ALREADY_MAPPED 59142
#define IDS_TSNP_NO_SITE_INFO 59143
#define IDS_TSNP_SITE_ELSEWHERE 59146  // the site is connected elsewhere (drive, remote name, drive, remote name)
#define IDS_TSNP_RESTART 59145

#define TSD_PROVIDER_NAME "Skybin"
#define TSD_MONITOR_TITLE "Skybin Monitor"

// The text of one of this library's strings ("" when unknown).
const char* TSNP_Text(UINT id);
// Shows a text of this library's string table in the tool library's message box (information icon).
void TSNP_Message(UINT id);

class tsApp {
 public:
  static tsApp& Get();

  // Process start-up and shutdown (use count, logs and threads of the first process, monitor channel).
  void Attach();
  void Detach();

  // The driver handle, opened on first use (one failure report per process); INVALID_HANDLE_VALUE when the
  // driver cannot be opened.
  HANDLE GetVxD();
  // Starts the cache watch and the log drain once per process (only the process holding the first-process
  // role), and the monitor channel.
  void StartThreads();
  // True when the name, lower-cased, contains "\\skybin\".
  static bool IsOurRemoteName(const char* name);

  cxDebugger& UserLog() { return m_userLog; }
  cxDebugger& DriverLog() { return m_driverLog; }

  // The cache watch's trimming, one round (exposed for tests): sums the usage of all sites and trims in up to
  // three passes while the total is at or above limit.
  static void TrimCaches(DWORD limit);

 private:
  tsApp();
  static DWORD _cacheWatchThread(LPVOID parameter);
  static DWORD _logDrainThread(LPVOID parameter);
  static void _drainRoutine(ULONG_PTR parameter);
  void _writeStartupLines();
  void _stopThreads();

  std::mutex m_lock;                            // guards every field below except the atomics and the logs
  LONG m_nUseCount = 0;                         // attaches of this process
  HANDLE m_hFirstLock = nullptr;                // the first-process role: the run folder's lock file, held open
  HANDLE m_hVxD = INVALID_HANDLE_VALUE;         // the driver, INVALID_HANDLE_VALUE when not open
  bool m_bReportVxD = true;                     // the failed open is still to be reported
  HANDLE m_hStop = nullptr;                     // manual-reset event: the threads end
  HANDLE m_hCacheWatch = nullptr;               // cache watch thread, null when not started
  HANDLE m_hLogDrain = nullptr;                 // log drain thread, null when not started
  DWORD m_dwLogDrainId = 0;                     // its thread id
  std::atomic<bool> m_bDrainRegistered{false};  // the drain routine is registered with the driver
  cxDebugger m_userLog;                         // user-mode log (own semaphore)
  cxDebugger m_driverLog;                       // driver log (own semaphore)
};

// The monitor channel: texts, progress and quota records reach the monitor window through a sender thread, so
// a caller never waits on the monitor. Progress records are coalesced per transfer (a transfer is what one
// thread reports between its texts): only a transfer's latest is queued, and a running transfer's progress is sent
// at most about ten times a second, the last of every transfer always; text and quota records are never dropped
// and never wait for progress. Threading: any thread.
namespace tsMonitor {
// Queues count records (count * 3123 bytes) for the monitor; dropped when no monitor window is found.
void SendToMonitor(int count, const _monitor_record_* records);
// Makes sure the monitor runs, then, unless quiet, posts "TesselKernelMsg" with wParam (to the monitor window,
// or to every window when none is found).
void NotifyMonitor(WPARAM wParam, BOOL quiet);
// Sends everything queued (bounded wait) and ends the sender thread. The channel starts again on next use.
void Stop();
// Waits (at most milliseconds) until the queue is empty and the sender idle; true when it is.
bool Flush(DWORD milliseconds);
// Test hook: the smallest gap between two progress records (100 ms by default).
void SetProgressInterval(DWORD milliseconds);
}  // namespace tsMonitor

// Fills a zeroed monitor record of kind with text (cut to 1032 bytes) or the two counters.
void TSNP_MakeTextRecord(_monitor_record_* record, const char* text);
void TSNP_MakeCountRecord(_monitor_record_* record, int kind, uint32_t first, uint32_t second);

// The Doscalls state of the process is dropped (the last detach): the next Dev call opens the device again.
void TSNP_ResetDoscalls();
