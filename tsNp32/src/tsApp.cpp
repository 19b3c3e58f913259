// The library application object and the driver bridge: start-up and shutdown, the driver handle, the log
// drain and cache watch threads, the log and monitor texts, and the site lookups the other parts share.
// Threading: every function is safe from any thread; tsApp guards its state with its mutex.
#include "tsApp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CTesselDrive.h"
#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "cxTools/cxTokens.h"
#include "cxTools/cxVersion.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "platform/wnet.h"

namespace {

// Two entries take arguments, and order matters. The already-mapped text takes the connection name
// and then the drive twice. The connected-elsewhere text takes the drive, its current service, the
// drive again and the wanted service. Rewording either text must keep the number and order of its
// %s fields.
const platform::StringResource kStrings[] = {
    {IDS_TSNP_CREATE_EVENT, "Error: Unable to create a common event handler!"},
    {IDS_TSNP_APC, "Error: Unable to install APC Handler!"},
    {IDS_TSNP_NO_VXD, "Error: Unable to load VXD; cannot continue!"},
    {IDS_TSNP_PRODUCT, "Skybin"},
    {IDS_TSNP_ALREADY_MAPPED,
     "Error: %s is already mapped to your %s drive. If you want to change the mapping, you must disconnect from "
     "your %s drive first."},
    {IDS_TSNP_NO_SITE_INFO, "Error: Unable to load information at this time!"},
    {IDS_TSNP_SITE_ELSEWHERE,
     "Error: this site is connected on your %s drive to %s. Its drives all reach one service: disconnect from your "
     "%s drive first to connect it to %s."},
    {IDS_TSNP_RESTART, "You will need to restart Windows for these changes to take effect."},
};

// Milliseconds between two looks at the caches, used as the wait timeout in _cacheWatchThread, so
// 60000 gives one pass a minute.
const DWORD kCacheWatchPeriod = 60000;
// The limit is compared with the sum of SITE_GetCacheUsage over the configured sites, not with
// each site's own usage.
const DWORD kCacheLimit = 100000000;
const DWORD kThreadStack = 4096;

// The lock file whose holder plays the first process (logs, system-wide threads).
const char kFirstProcessLock[] = "/sbnp32.lock";

// Window message ids as registered by _messageId; 0 means not registered yet.
std::atomic<UINT> g_kernelMessage{0};
std::atomic<UINT> g_kernelMessage1{0};

// Formats into a buffer of size bytes, terminator included, and shortens an overlong result. size
// must be at least 1, because size - 1 is the longest text that fits.
void _format(char* buffer, size_t size, const char* format, va_list args) {
  std::vsnprintf(buffer, size, format, args);
  // A cut inside a UTF-8 sequence would leave an invalid text.
  buffer[platform::Utf8FitLength(buffer, std::strlen(buffer), size - 1)] = '\0';
}

// Makes the folder a log lives in (the cache root by default) when it is missing, so the first entries are kept.
void _makeLogFolder(const char* logName) {
  // A name such as "C:\Logs\a.log" yields the folder "C:\Logs". A null name, a name without a
  // backslash, or one whose only backslash comes first has no folder to make. Just the last folder
  // level is created, and the result is ignored because the folder normally exists already.
  std::string path = logName ? logName : "";
  size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos || slash == 0) return;
  CreateDirectoryA(path.substr(0, slash).c_str(), nullptr);
}

}  // namespace

SKYBIN_STRING_TABLE(kStrings)

const char* TSNP_Text(UINT id) { return CX_TEXT(ModuleFromAddress(reinterpret_cast<const void*>(&kStrings)), id); }

void TSNP_Message(UINT id) { CX_MSG(TSNP_Text(id), MB_ICONINFORMATION); }

// Clears the whole record before filling it, so unused fields and the bytes behind the text are
// zero. A null text becomes an empty one, and a text too long for m_szText is cut.
void TSNP_MakeTextRecord(_monitor_record_* record, const char* text) {
  std::memset(record, 0, sizeof *record);
  record->m_nKind = MON_TEXT;
  platform::CopyTextCut(record->m_szText, sizeof record->m_szText, text ? text : "");
}

// Shares the zeroed layout of TSNP_MakeTextRecord, but carries two 32-bit values and leaves the
// text empty. What the values mean depends on kind.
void TSNP_MakeCountRecord(_monitor_record_* record, int kind, uint32_t first, uint32_t second) {
  std::memset(record, 0, sizeof *record);
  record->m_nKind = kind;
  record->m_dwFirst = first;
  record->m_dwSecond = second;
}

// ---- tsApp ----------------------------------------------------------------------------------------------------

tsApp& tsApp::Get() {
  static tsApp* app = new tsApp();  // never destroyed: threads of a process that never detaches may still log
  return *app;
}

tsApp::tsApp() {}

// Attach and Detach are counted, and only the step from 0 to 1 sets anything up. Each call needs
// its own Detach, including one that found the lock file taken, because the count is raised before
// that is known.
void tsApp::Attach() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (++m_nUseCount != 1) return;
  // Manual-reset, so a single SetEvent in _stopThreads releases both the cache watch and the log
  // drain thread, and the event stays set for a thread that reaches its wait late.
  m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The first process system-wide is the one holding the lock file; the kernel drops the hold when the holder
  // ends in any way, so a crashed host never leaves the role taken.
  std::string lockPath = platform::HostPathToDos(platform::RunDir() + kFirstProcessLock);
  // Share mode 0 makes the open exclusive: while one process holds the file, another's open fails.
  // That process then returns below with m_hFirstLock null, so its logs stay unconfigured and
  // StartThreads does nothing in it.
  HANDLE first = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (first == INVALID_HANDLE_VALUE) return;
  m_hFirstLock = first;
  cxAppParams app;
  app.APP_LoadParams();
  _makeLogFolder(app.GetTSDLogfileName());
  _makeLogFolder(app.GetVXDLogfileName());
  m_userLog.SetLogName(app.GetTSDLogfileName());
  m_userLog.DebuggerOn(app.GetTSDLogfileEnabled());
  m_driverLog.SetLogName(app.GetVXDLogfileName());
  m_driverLog.DebuggerOn(app.GetVXDLogfileEnabled());
  _writeStartupLines();
}

void tsApp::_writeStartupLines() {
  char path[MAX_PATH * 2] = "";
  // kStrings lies inside this library, so its address finds the library's own module. The version
  // logged is therefore the library's and not that of the program that loaded it.
  GetModuleFileNameA(ModuleFromAddress(reinterpret_cast<const void*>(&kStrings)), path, sizeof path);
  cxVersion version(path);
  version.VerGetInfo();
  char line[256];
  if (version.m_szSpecialBuild[0]) {
    std::snprintf(
        line, sizeof line, "Version %lu.%lu Beta %lu (Build %lu)\n",
        static_cast<unsigned long>(version.m_wProductMajor), static_cast<unsigned long>(version.m_wProductMinor),
        static_cast<unsigned long>(version.m_wFileBuildHigh), static_cast<unsigned long>(version.VerGetBuild()));
  } else {
    // The minor number is padded to two digits: major 3 with minor 5 gives "Version 3.05".
    std::snprintf(line, sizeof line, "Version %lu.%.2d\n", static_cast<unsigned long>(version.VerGetDisplayMajor()),
                  static_cast<int>(version.VerGetDisplayMinor()));
  }
  std::string title = TSNP_Text(IDS_TSNP_PRODUCT);
  m_userLog.DEBUGMSG("%s - %s", title.c_str(), line);
}

// Undoes Attach when the count returns to 0; surplus calls are ignored. The lock is released
// before the stopping steps because _stopThreads and GetVxD take it themselves, and std::mutex
// cannot be taken twice by one thread.
void tsApp::Detach() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nUseCount == 0 || --m_nUseCount > 0) return;
  }
  // The servicers and threads go first, while the driver handle is still open, since stopping them
  // includes withdrawing registrations from the driver. Closing the handle earlier would make
  // GetVxD open the driver again.
  CTesselDrive::StopAll();
  _stopThreads();
  tsMonitor::Stop();
  TSNP_ResetDoscalls();
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_hVxD != INVALID_HANDLE_VALUE) CloseHandle(m_hVxD);
  m_hVxD = INVALID_HANDLE_VALUE;
  // Lets a later attachment report a missing driver once more.
  m_bReportVxD = true;
  if (m_hFirstLock) CloseHandle(m_hFirstLock);
  m_hFirstLock = nullptr;
  if (m_hStop) CloseHandle(m_hStop);
  m_hStop = nullptr;
  m_userLog.DebuggerOff();
  m_driverLog.DebuggerOff();
}

// Takes the handles out of the object under the lock but waits without it. Both threads take
// m_lock to read m_hStop, and the drain also takes it in GetVxD, so waiting with the lock held
// could deadlock.
void tsApp::_stopThreads() {
  HANDLE cacheWatch, logDrain, stop;
  DWORD logDrainId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    cacheWatch = m_hCacheWatch;
    logDrain = m_hLogDrain;
    logDrainId = m_dwLogDrainId;
    stop = m_hStop;
    m_hCacheWatch = m_hLogDrain = nullptr;
    m_dwLogDrainId = 0;
  }
  // The exchange makes sure the routine is withdrawn once at most. The request matches the one in
  // _logDrainThread, with a zero routine address, and is sent before the stop event so that the
  // driver is told while the thread still exists.
  if (m_bDrainRegistered.exchange(false)) {
    HANDLE vxd = GetVxD();
    ULONG_PTR in[3] = {0, 0, 0};
    if (vxd != INVALID_HANDLE_VALUE)
      platform::IfsDeviceIoControl(vxd, TSD_IOCTL_TRACE_APC, in, sizeof in, nullptr, 0, nullptr);
  }
  if (stop) SetEvent(stop);
  for (HANDLE thread : {cacheWatch, logDrain}) {
    if (!thread) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  // The thread's announcement is withdrawn only after the thread has ended, mirroring
  // StartThreads, which announces it before it runs.
  if (logDrainId) platform::IfsUnregisterRing3Thread(logDrainId);
}

// Opens the driver on first use and keeps the handle until Detach. A failure is not remembered, so
// the next call tries both device names again, but the user is told only once per attachment.
HANDLE tsApp::GetVxD() {
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_hVxD != INVALID_HANDLE_VALUE) return m_hVxD;
    HANDLE device = platform::IfsOpenDevice(TSD_VXD_NAME);
    if (device == INVALID_HANDLE_VALUE) device = platform::IfsOpenDevice(TSD_VXD_NAME_ALT);
    if (device != INVALID_HANDLE_VALUE) {
      m_hVxD = device;
      return device;
    }
    report = m_bReportVxD;
    m_bReportVxD = false;
  }
  // Shown after the lock is released, so other threads can go on using tsApp while the message is
  // up.
  if (report) TSNP_Message(IDS_TSNP_NO_VXD);
  return INVALID_HANDLE_VALUE;
}

// May be called repeatedly: a thread whose handle is already stored is not made again, and one
// that could not be created is tried again. Holding the lock throughout keeps a new thread from
// reading m_hStop until the handles are stored.
void tsApp::StartThreads() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The threads run in the first process only, and only while it is attached.
  if (m_nUseCount == 0 || !m_hFirstLock || !m_hStop) return;
  if (!m_hCacheWatch) m_hCacheWatch = CreateThread(nullptr, kThreadStack, _cacheWatchThread, this, 0, nullptr);
  if (!m_hLogDrain) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, kThreadStack, _logDrainThread, this, CREATE_SUSPENDED, &id);
    if (thread) {
      // Announced before it runs, so the driver can queue the drain routine to it from its first line on.
      platform::IfsRegisterRing3Thread(id, thread);
      m_hLogDrain = thread;
      m_dwLogDrainId = id;
      ResumeThread(thread);
    }
  }
}

// Compares without ASCII case and finds the provider prefix anywhere in the name, not just at its
// start. The closing backslash is part of the search, so a provider whose name merely begins with
// ours does not match.
bool tsApp::IsOurRemoteName(const char* name) {
  if (!name) return false;
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string provider = TSD_PROVIDER_NAME;
  for (char& c : provider) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\\\\" + provider + "\\") != std::string::npos;
}

// Hands the driver a routine to queue and then does nothing but wait alertably. Each wake-up by a
// queued routine returns WAIT_IO_COMPLETION and the wait starts again; any other result, such as
// the stop event, ends the thread.
DWORD tsApp::_logDrainThread(LPVOID parameter) {
  tsApp* app = static_cast<tsApp*>(parameter);
  try {
    HANDLE stop;
    {
      std::lock_guard<std::mutex> lock(app->m_lock);
      stop = app->m_hStop;
    }
    HANDLE vxd = app->GetVxD();
    if (vxd == INVALID_HANDLE_VALUE || !stop) return 0;
    ULONG_PTR in[3] = {0, reinterpret_cast<ULONG_PTR>(&_drainRoutine), 0};
    if (!platform::IfsDeviceIoControl(vxd, TSD_IOCTL_TRACE_APC, in, sizeof in, nullptr, 0, nullptr)) {
      TSNP_Message(IDS_TSNP_APC);
      return 0;
    }
    // Set only once the driver has accepted the routine, since _stopThreads uses this flag to
    // decide whether there is something to withdraw.
    app->m_bDrainRegistered = true;
    // The driver queues the drain routine to this thread; it runs inside this alertable wait.
    while (WaitForSingleObjectEx(stop, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 0;
}

// Fetches one batch of driver records, writes their texts to the driver log and acknowledges the
// batch. It runs on the drain thread, inside its wait, so exceptions are caught here rather than
// passing through that wait.
void tsApp::_drainRoutine(ULONG_PTR) {
  try {
    tsApp& app = Get();
    HANDLE vxd = app.GetVxD();
    if (vxd == INVALID_HANDLE_VALUE) return;
    std::vector<BYTE> buffer(TSKRNL_MONITOR_MAX_BATCH * TSKRNL_MONITOR_RECORD_SIZE);
    ULONG_PTR in[2] = {0, reinterpret_cast<ULONG_PTR>(buffer.data())};
    ULONG_PTR out[5] = {};
    DWORD returned = 0;
    if (platform::IfsDeviceIoControl(vxd, TSD_IOCTL_TRACE_READ, in, sizeof in, out, sizeof out, &returned)) {
      DWORD count = 0;
      // The count occupies the first four bytes of the output, while the records themselves arrive
      // in buffer, whose address was passed in the second input slot.
      std::memcpy(&count, out, sizeof count);
      // The buffer holds TSKRNL_MONITOR_MAX_BATCH records, so a larger count would make the loop
      // read past its end.
      if (count > TSKRNL_MONITOR_MAX_BATCH) count = TSKRNL_MONITOR_MAX_BATCH;
      for (DWORD i = 0; i < count; ++i) {
        const _monitor_record_* record =
            reinterpret_cast<const _monitor_record_*>(buffer.data() + i * TSKRNL_MONITOR_RECORD_SIZE);
        char text[TSKRNL_MONITOR_TEXT_SIZE];
        std::memcpy(text, record->m_szText, sizeof text);
        // The text is copied and terminated here, so a record that fills its text field without a
        // zero byte cannot make the log read on.
        text[sizeof text - 1] = '\0';
        if (text[0]) app.DriverLog().DEBUGMSG("VxD: %s", text);
      }
    }
    // Sent after the records have been logged, and also when the read failed.
    platform::IfsDeviceIoControl(vxd, TSD_IOCTL_TRACE_ACK, in, sizeof in, out, sizeof out, &returned);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

// The timeout is the timer: the first trim comes one full period after the start, and setting the
// stop event ends the wait at once. A trim already running is finished first, so _stopThreads may
// have to wait for it.
DWORD tsApp::_cacheWatchThread(LPVOID parameter) {
  tsApp* app = static_cast<tsApp*>(parameter);
  try {
    HANDLE stop;
    {
      std::lock_guard<std::mutex> lock(app->m_lock);
      stop = app->m_hStop;
    }
    while (stop && WaitForSingleObject(stop, kCacheWatchPeriod) == STATUS_WAIT_TIMEOUT) TrimCaches(kCacheLimit);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 0;
}

// Clears caches in three steps: all caches of sites without a drive, then the file caches of
// mapped sites, then their listings. Usage is summed afresh before each step. With a limit of 100
// and usages of 30 unmapped, 60 mapped files and 20 mapped listings, the total of 110 starts step
// one; if that frees the 30, the remaining 80 ends the work and mapped drives keep everything.
void tsApp::TrimCaches(DWORD limit) {
  cxSiteParams sites;
  int count = sites.ENUM_SiteEnumerate();
  for (int pass = 0; pass < 3; ++pass) {
    // Summed in 64 bits: a 32-bit sum could wrap below the limit while the caches are far above it.
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
      if (cxSiteParams* site = sites.ENUM_GetSiteItem(i)) total += site->SITE_GetCacheUsage();
    }
    // A total equal to the limit still trims; only a smaller one stops.
    if (total < limit) return;
    for (int i = 0; i < count; ++i) {
      cxSiteParams* site = sites.ENUM_GetSiteItem(i);
      if (!site) continue;
      bool mapped = site->GetTessel()[0] != '\0';
      if (pass == 0 && !mapped) {
        site->SITE_ClearFileCache(nullptr);
        site->SITE_ClearDirectoryCache(nullptr);
      } else if (pass == 1 && mapped) {
        site->SITE_ClearFileCache(nullptr);
      } else if (pass == 2 && mapped) {
        site->SITE_ClearDirectoryCache(nullptr);
      }
    }
  }
}

// ---- exported bridge functions -------------------------------------------------------------------------------

void TSKRNL_ProcessAttach() {
  try {
    tsApp::Get().Attach();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

void TSKRNL_ProcessDetach() {
  try {
    tsApp::Get().Detach();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

// A caught exception gives the same result as a missing driver, so callers have one failure value
// to test.
HANDLE TSKRNL_GetVxD() {
  try {
    return tsApp::Get().GetVxD();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return INVALID_HANDLE_VALUE;
  }
}

// Two threads may both find 0 and register, but Windows returns the same id for the same name, so
// either store is right. A failed registration returns 0, which leaves the cache empty and is
// tried again next time.
static UINT _messageId(std::atomic<UINT>& cache, const char* name) {
  UINT id = cache.load();
  if (id == 0) {
    id = RegisterWindowMessageA(name);
    cache = id;
  }
  return id;
}

UINT TSKRNL_GetGlobalMessage() {
  try {
    return _messageId(g_kernelMessage, "TesselKernelMsg");
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

UINT TSKRNL_GetGlobalMessage1() {
  try {
    return _messageId(g_kernelMessage1, "TesselKernelMsg1");
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

void TSKRNL_DEBUGMSG(const char* format, ...) {
  try {
    char text[2048];
    va_list args;
    va_start(args, format);
    _format(text, sizeof text, format ? format : "", args);
    va_end(args);
    // Passed as an argument to "%s" and not as the format, because the finished text may itself
    // contain percent signs.
    tsApp::Get().UserLog().DEBUGMSG("%s", text);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

// Writes the same text to the user log and to the monitor. The monitor's copy is cut separately to
// the size of the record's text field.
void TSKRNL_MONITORMSG(const char* format, ...) {
  try {
    char text[2048];
    va_list args;
    va_start(args, format);
    _format(text, sizeof text, format ? format : "", args);
    va_end(args);
    tsApp::Get().UserLog().DEBUGMSG("%s", text);
    _monitor_record_ record;
    TSNP_MakeTextRecord(&record, text);
    tsMonitor::SendToMonitor(1, &record);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

namespace {

// The drive redirections as (local name, remote name). The system process answers them through the driver; any
// other process (a shell, a program) reads the system process's list instead, which never starts it and never
// opens the driver.
std::vector<std::pair<std::string, std::string>> _mappedDrives() {
  std::vector<std::pair<std::string, std::string>> drives;
  if (!platform::IfsDeviceStarted(WNET_REMOTE_DEVICE)) {
    std::vector<platform::Redirection> list;
    platform::WNetListRedirections(&list);
    for (const platform::Redirection& entry : list) drives.emplace_back(entry.m_sLocal, entry.m_sRemote);
    return drives;
  }
  // One index for each possible drive letter; an index that yields no entry is skipped, so the
  // list holds existing redirections only.
  for (WORD index = 0; index < 26; ++index) {
    _mapped_drive_struct_ entry;
    std::memset(&entry, 0, sizeof entry);
    if (TSKRNL_DevGetFromIndex(index, &entry) != 0) continue;
    drives.emplace_back(entry.m_szLocalName, entry.m_szRemoteName);
  }
  return drives;
}

}  // namespace

// Looks up the site behind the drive that path starts with. Only the first character of path
// counts, compared without case, and the first redirection with that letter decides.
_CX_RETCODE TSKRNL_GetMappedSiteId(const char* path, long& siteId) {
  try {
    if (!path || !*path) return 255;
    for (const auto& [local, remote] : _mappedDrives()) {
      if (local.empty() ||
          std::toupper(static_cast<unsigned char>(local[0])) != std::toupper(static_cast<unsigned char>(path[0]))) {
        continue;
      }
      cxTokens tokens("()");
      // The site id is the second piece of the remote name when split at parentheses: a name
      // ending in "(12)" gives 12. An empty piece counts as no site.
      if (tokens.Parse(remote.c_str()) >= 2) siteId = tokens[1][0] ? std::atol(tokens[1]) : -1;
      if (siteId != -1) {
        // The id in the remote name is not enough: the site must still load from the settings and
        // name this same drive, otherwise a leftover redirection would lead to a site that has
        // been removed or moved to another letter.
        cxSiteParams site;
        if (!site.SITE_LoadParams(static_cast<DWORD>(siteId)) || site.GetTessel()[0] != local[0]) {
          siteId = -1;
        }
      }
      break;
    }
    return siteId != -1 ? 0 : 255;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 255;
  }
}

_CX_RETCODE TSKRNL_GetPermissions(int, long, const char*, char*) { return 0; }

// Clears the site's file cache for 10021 and its directory cache for 10022, and opens the
// application properties for 10025, where siteId is not used. Other events are ignored. The result
// is 0 in every case, so a caller cannot tell from it that the site failed to load.
_CX_RETCODE TSKRNL_ProcessEvent(long siteId, int event, _sock_notification_*) {
  try {
    if (event == 10021 || event == 10022) {
      cxSiteParams site;
      if (!site.SITE_LoadParams(static_cast<DWORD>(siteId))) {
        TSNP_Message(IDS_TSNP_NO_SITE_INFO);
      } else if (event == 10021) {
        site.SITE_ClearFileCache(nullptr);
      } else {
        site.SITE_ClearDirectoryCache(nullptr);
      }
    } else if (event == 10025) {
      cxAppParams app;
      app.APP_Properties();
      TSNP_Message(IDS_TSNP_RESTART);
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 0;
}

// ---- last quota known ------------------------------------------------------------------------------------

namespace {
struct tsQuotaBook {
  std::mutex m_lock;                                         // guards both fields
  std::map<DWORD, std::pair<ULONGLONG, ULONGLONG>> m_quota;  // site id -> used, total
  TSKRNL_QuotaListener m_pfnListener = nullptr;              // the host's listener
};
tsQuotaBook& _quotaBook() {
  static tsQuotaBook* book = new tsQuotaBook();  // never destroyed: servicer threads may outlive statics
  return *book;
}
}  // namespace

// Gives the figures last passed to TSKRNL_RecordQuota without asking the service. Either pointer
// may be null. When nothing was recorded for the site the result is FALSE and both outputs keep
// their old values.
BOOL TSKRNL_GetLastQuota(DWORD siteId, ULONGLONG* used, ULONGLONG* total) {
  tsQuotaBook& book = _quotaBook();
  std::lock_guard<std::mutex> lock(book.m_lock);
  auto it = book.m_quota.find(siteId);
  if (it == book.m_quota.end()) return FALSE;
  if (used) *used = it->second.first;
  if (total) *total = it->second.second;
  return TRUE;
}

// Replaces the single listener; null turns the notices off. Figures recorded earlier are not
// reported to a new listener, which can read them with TSKRNL_GetLastQuota.
void TSKRNL_SetQuotaListener(TSKRNL_QuotaListener listener) {
  tsQuotaBook& book = _quotaBook();
  std::lock_guard<std::mutex> lock(book.m_lock);
  book.m_pfnListener = listener;
}

void TSKRNL_RecordQuota(DWORD siteId, ULONGLONG used, ULONGLONG total) {
  TSKRNL_QuotaListener listener = nullptr;
  {
    tsQuotaBook& book = _quotaBook();
    std::lock_guard<std::mutex> lock(book.m_lock);
    book.m_quota[siteId] = {used, total};
    listener = book.m_pfnListener;
  }
  // Called after the lock is released, so the listener may itself call TSKRNL_GetLastQuota or
  // TSKRNL_SetQuotaListener without deadlock. It runs on the recording thread, and a listener
  // replaced at that moment may still receive this one call.
  if (listener) listener(siteId, used, total);
}
