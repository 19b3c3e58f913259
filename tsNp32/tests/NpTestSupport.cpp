// The scripted DOS-call device and the per-test fixture of sbnp32's tests.
// Threading: the device's table and call log are guarded by g_lock; so are the messages shown.
#include "NpTestSupport.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "cxSiteMgr/cxSiteParams.h"
#include "platform/ui.h"
#include "tsNp32/tsNp32.h"

namespace sbnp_test {

namespace {

// Plays the DOS-call device in process and gives tests a fixture and a window that record what the
// code under test sends. A device call passes from the control procedure to the serving routine,
// which answers from a redirection table and logs the call. Tests script that table and its errors
// through static methods and read copies of the log. The monitor window gathers messages under its
// own lock and wakes waiting tests through a condition variable. Install the device before code
// that calls it.
std::mutex g_lock;  // guards everything below
std::vector<DosCallRecord> g_calls;
std::vector<Redirection> g_entries;
WORD g_mapError = 0;
std::vector<std::string> g_messages;

// Ignores case, so "x:" matches "X:". The casts matter because toupper is undefined for negative
// char values.
bool _sameLocal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void _serve(IfsDosCall* call) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Taken before the call is served, so the log keeps the caller's ebx even when a query
  // overwrites part of it.
  DosCallRecord record{call->m_eax, call->m_ebx, call->m_ecx, call->m_nProviderId, "", "", ""};
  switch (call->m_eax) {
    case DOSCALL_REDIRECT: {
      record.m_sLocal = reinterpret_cast<const char*>(call->m_esi);
      const char* remote = reinterpret_cast<const char*>(call->m_edi);
      record.m_sRemote = remote;
      // The password sits right after the remote name's terminator: for "abc\0pw" it starts at
      // remote + 4. The caller must supply both strings, even if the password is empty.
      record.m_sPassword = remote + std::strlen(remote) + 1;
      call->m_wError = g_mapError;
      for (const Redirection& entry : g_entries) {
        // A taken local name overrides the scripted error, and either one keeps the table
        // unchanged.
        if (_sameLocal(entry.m_sLocal, record.m_sLocal)) call->m_wError = ERROR_ALREADY_ASSIGNED;
      }
      if (call->m_wError == 0) g_entries.push_back(Redirection{record.m_sLocal, record.m_sRemote, 0, 0});
      break;
    }
    case DOSCALL_CANCEL_REDIRECTION: {
      record.m_sLocal = reinterpret_cast<const char*>(call->m_esi);
      call->m_wError = ERROR_INVALID_DRIVE;
      for (auto it = g_entries.begin(); it != g_entries.end(); ++it) {
        if (!_sameLocal(it->m_sLocal, record.m_sLocal)) continue;
        // Bit 0 of ebx forces the cancel; without it an entry with open files stays in place.
        if (it->m_nOpenFiles > 0 && !(call->m_ebx & 1)) {
          call->m_wError = ERROR_OPEN_FILES;
        } else {
          // Erasing invalidates the iterator, so the loop must leave straight after. Later entries
          // move down one index.
          g_entries.erase(it);
          call->m_wError = 0;
        }
        break;
      }
      break;
    }
    case DOSCALL_GET_REDIRECTION: {
      // Only the low word is the index, so 0x00010002 asks for entry 2. Callers count up from 0
      // until ERROR_NO_MORE_FILES.
      size_t index = call->m_ebx & 0xFFFF;
      if (index >= g_entries.size()) {
        call->m_wError = ERROR_NO_MORE_FILES;
        break;
      }
      const Redirection& entry = g_entries[index];
      // The copy stops one byte short of the buffer size, so a name that long is terminated only
      // if the caller zeroed the buffer.
      std::strncpy(reinterpret_cast<char*>(call->m_esi), entry.m_sLocal.c_str(), DOSCALL_LOCAL_NAME_SIZE - 1);
      std::strncpy(reinterpret_cast<char*>(call->m_edi), entry.m_sRemote.c_str(), DOSCALL_REMOTE_NAME_SIZE - 1);
      // The status replaces bits 8 to 15 and the rest of ebx survives: index 2 with status 1
      // returns 0x0102.
      call->m_ebx = (call->m_ebx & ~0xFF00u) | (static_cast<DWORD>(entry.m_bStatus) << 8);
      call->m_wError = 0;
      break;
    }
    default:
      call->m_wError = ERROR_INVALID_FUNCTION;
  }
  g_calls.push_back(record);
}

DWORD _controlProc(DWORD message, PIOCTLPARAMS params) {
  if (message != W32_DEVICEIOCONTROL) return TRUE;
  if (params->dwIoControlCode != IFSMGR_DOSCALL) return 0;  // open and close
  if (!params->lpvInBuffer || params->cbInBuffer < sizeof(IfsDosCall)) return ERROR_INVALID_PARAMETER;
  _serve(static_cast<IfsDosCall*>(params->lpvInBuffer));
  return 0;
}

// Records the text and answers at once with the default for the flags, so no test waits for a
// user.
int _presenter(HWND, const char* text, const char*, UINT flags) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_messages.push_back(text ? text : "");
  return platform::DefaultMessageAnswer(flags);
}

}  // namespace

// State is cleared before registration so that no call meets a previous test's table. The lock is
// released first because the control procedure takes it too.
void ScriptedIfsMgr::Install() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
    g_entries.clear();
    g_mapError = 0;
  }
  platform::IfsRegisterDevice(IFSMGR_DEVICE_NAME, _controlProc);
}

void ScriptedIfsMgr::Remove() { platform::IfsUnregisterDevice(IFSMGR_DEVICE_NAME); }

std::vector<DosCallRecord> ScriptedIfsMgr::Calls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls;
}

size_t ScriptedIfsMgr::CountCalls(DWORD function) {
  std::lock_guard<std::mutex> lock(g_lock);
  size_t count = 0;
  for (const DosCallRecord& call : g_calls) count += call.m_eax == function ? 1 : 0;
  return count;
}

std::vector<Redirection> ScriptedIfsMgr::Entries() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_entries;
}

// Skips the duplicate check and leaves no trace in the call log.
void ScriptedIfsMgr::AddEntry(const std::string& local, const std::string& remote, BYTE status) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_entries.push_back(Redirection{local, remote, status, 0});
}

// Changes entries already in the table; an unknown local name has no effect.
void ScriptedIfsMgr::SetOpenFiles(const std::string& local, int count) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (Redirection& entry : g_entries) {
    if (_sameLocal(entry.m_sLocal, local)) entry.m_nOpenFiles = count;
  }
}

// The error stays in force for later redirect calls until it is set to 0 or the device is
// installed again.
void ScriptedIfsMgr::SetMapError(WORD error) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_mapError = error;
}

// The presenter and device go in before the attach, so messages and DOS calls made during it are
// captured. TearDown undoes the steps in reverse.
void NpTest::SetUp() {
  DriverTest::SetUp();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_messages.clear();
  }
  platform::SetMessagePresenter(_presenter);
  ScriptedIfsMgr::Install();
  TSKRNL_ProcessAttach();
}

void NpTest::TearDown() {
  TSKRNL_ProcessDetach();
  ScriptedIfsMgr::Remove();
  platform::SetMessagePresenter(nullptr);
  DriverTest::TearDown();
}

// Returns the site's ID, or 0 if a setter, the save or the reload fails. The ID is read through a
// second object, so it comes from the stored site.
DWORD NpTest::SaveSite(const std::string& name, const std::string& url, const std::string& letter,
                       const std::string& user, const std::string& password) {
  cxSiteParams site;
  site.SITE_InitParams(1);
  if (!site.SetURL(url.c_str()) || !site.SetTessel(letter.c_str()) || !site.SetUsername(user.c_str()) ||
      !site.SetPassword(password.c_str()) || !site.SITE_SaveParams(name.c_str())) {
    return 0;
  }
  cxSiteParams loaded;
  return loaded.SITE_LoadParams(name.c_str()) ? loaded.GetSiteId() : 0;
}

MonitorWindow::MonitorWindow() {
  // The callback captures this, so the object must stay at its address while the window exists.
  m_bOk = m_host.Create("Skybin Monitor", [this](UINT message, WPARAM wParam, LPARAM lParam) {
    return _handle(message, wParam, lParam);
  }) != FALSE;
}

MonitorWindow::~MonitorWindow() { m_host.Destroy(); }

LRESULT MonitorWindow::_handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    // The exchange makes the hold one-shot: one WM_COPYDATA waits and later ones pass. Waiting
    // before m_lock is taken keeps the readers usable meanwhile.
    HANDLE hold = m_hHold.exchange(nullptr);
    if (hold) WaitForSingleObject(hold, 4000);  // under the sender's time-out
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (message == WM_COPYDATA) {
    const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    EXPECT_EQ(data->cbData % sizeof(_monitor_record_), 0u);
    EXPECT_LE(data->cbData / sizeof(_monitor_record_), static_cast<size_t>(TSKRNL_MONITOR_MAX_BATCH));
    const _monitor_record_* records = static_cast<const _monitor_record_*>(data->lpData);
    // Records are copied because WM_COPYDATA memory is valid only while the message is handled.
    for (size_t i = 0; i < data->cbData / sizeof(_monitor_record_); ++i) m_records.push_back(records[i]);
    ++m_nBatches;
  } else if (message == TSKRNL_GetGlobalMessage()) {
    m_posted.push_back(wParam);
  }
  m_cv.notify_all();
  return 1;
}

std::vector<_monitor_record_> MonitorWindow::Records() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_records;
}

std::vector<std::string> MonitorWindow::Texts() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> texts;
  for (const _monitor_record_& record : m_records) {
    if (record.m_nKind == MON_TEXT)
      texts.push_back(std::string(record.m_szText, strnlen(record.m_szText, sizeof record.m_szText)));
  }
  return texts;
}

std::vector<WPARAM> MonitorWindow::Posted() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_posted;
}

size_t MonitorWindow::Batches() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nBatches;
}

// The predicate runs with m_lock held, so it must not call Records() or other locking methods.
// Returns false if it still fails at the time-out.
bool MonitorWindow::WaitFor(const std::function<bool(const std::vector<_monitor_record_>&)>& predicate,
                            DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return predicate(m_records); });
}

// Counts all posts since construction, not just those after the call.
bool MonitorWindow::WaitForPosted(size_t count, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_posted.size() >= count; });
}

// Needs a whole-text match, and a text that arrived earlier satisfies it at once.
bool MonitorWindow::WaitForText(const std::string& text, DWORD milliseconds) {
  return WaitFor(
      [&](const std::vector<_monitor_record_>& records) {
        for (const _monitor_record_& record : records) {
          if (record.m_nKind == MON_TEXT &&
              text == std::string(record.m_szText, strnlen(record.m_szText, sizeof record.m_szText)))
            return true;
        }
        return false;
      },
      milliseconds);
}

std::vector<std::string> NpTest::Messages() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_messages;
}

}  // namespace sbnp_test
