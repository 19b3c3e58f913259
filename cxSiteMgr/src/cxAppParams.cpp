// cxAppParams: load, save and defaults of the application settings in "SoftWare\Skybin\Settings".
// Plain values used by one thread at a time; a save is one registry transaction.
#include "cxSiteMgr/cxAppParams.h"

#include <cstring>
#include <string>

#include "cxParamsText.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxTools/cxRegistry.h"
#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace {

// Keeps the application-wide settings in fixed-size fields and moves them between the object and
// one registry key. Construction and loading both start from the defaults, so a value the registry
// lacks still ends up usable. Loading then reads one key, the user's or else the machine-wide one,
// and repairs blank or out-of-range values field by field. Saving writes the six values under the
// user's key only, so settings first read from the machine-wide key become the user's own after a
// save.
const char kMonitorLocation[] = "TsdMonLoc";
const char kTSDLog[] = "DebugLog-TSD";
const char kTSDLogName[] = "DebugLogName-TSD";
const char kVXDLog[] = "DebugLog-VXD";
const char kVXDLogName[] = "DebugLogName-VXD";
const char kCacheDir[] = "DefCacheDir";
const char kTSDLogFile[] = "skybin.log";
const char kVXDLogFile[] = "skybinvxd.log";

// The default directory with its trailing backslash, and a log name in it.
std::string _appDefaultDir() {
  char dir[CXAPP_PATH_MAX + 1];
  // With no default directory the result is "", and the default log names shrink to bare file
  // names such as skybin.log.
  if (!cxCommonParams::GetDefaultDir(dir, sizeof dir)) return std::string();
  return dir;
}

}  // namespace

cxAppParams::cxAppParams() {
  SetParamsKeyPath(CXAPP_SETTINGS_PATH);
  APP_InitParams();
}

// Memberwise copying is enough because the fields are plain arrays and integers, with nothing
// owned.
cxAppParams::cxAppParams(const cxAppParams& other) = default;
cxAppParams& cxAppParams::operator=(const cxAppParams& other) = default;
cxAppParams::~cxAppParams() = default;

int cxAppParams::APP_InitParams() {
  try {
    std::string dir = _appDefaultDir();
    cxparams::SetBoundedText(m_szDefCacheDir, sizeof m_szDefCacheDir, dir.c_str(), CXAPP_PATH_MAX);
    cxparams::SetBoundedText(m_szTSDLogfileName, sizeof m_szTSDLogfileName, (dir + kTSDLogFile).c_str(),
                             CXAPP_LOGNAME_MAX);
    cxparams::SetBoundedText(m_szVXDLogfileName, sizeof m_szVXDLogfileName, (dir + kVXDLogFile).c_str(),
                             CXAPP_LOGNAME_MAX);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  m_nVXDLogfileEnabled = 0;
  m_nTSDLogfileEnabled = 1;
  m_szTsdMonLoc[0] = '\0';
  return 1;
}

int cxAppParams::APP_LoadParams() {
  char remembered[CXPARAMS_KEYPATH_SIZE];
  // The probe below works on m_szKeyPath, so the caller's path is set aside here and put back at
  // the end, after an exception too.
  std::memcpy(remembered, m_szKeyPath, sizeof remembered);
  int result = 0;
  try {
    std::string dir = _appDefaultDir();
    std::string trimmedDir = dir;
    CXSTR_DirSlashRemove(trimmedDir.data(), '\\');
    // The slash is removed inside the string's own buffer, which leaves its length unchanged;
    // without this resize, text appended later would land behind the terminator and be lost to
    // c_str().
    trimmedDir.resize(std::strlen(trimmedDir.c_str()));
    APP_InitParams();
    SetParamsKeyPath(CXAPP_SETTINGS_PATH);
    result = COMMON_LoadParams();

    cxRegistry key;
    // The second open runs only when the first fails, so the two keys are never merged: a value
    // missing from the user's key gets its default, not the machine-wide value.
    if (key.RegOpenRead(HKEY_CURRENT_USER, CXAPP_SETTINGS_PATH) ||
        key.RegOpenRead(HKEY_LOCAL_MACHINE, CXAPP_SETTINGS_PATH)) {
      cxparams::ReadBoundedText(key, kMonitorLocation, m_szTsdMonLoc, CXAPP_PATH_MAX);
      key.RegGetNum(kTSDLog, m_nTSDLogfileEnabled);
      // A number other than 0 or 1 returns to that switch's default: a stored 5 gives 1 here, but
      // 0 for the driver log below.
      if (m_nTSDLogfileEnabled != 0 && m_nTSDLogfileEnabled != 1) m_nTSDLogfileEnabled = 1;
      key.RegGetNum(kVXDLog, m_nVXDLogfileEnabled);
      if (m_nVXDLogfileEnabled != 0 && m_nVXDLogfileEnabled != 1) m_nVXDLogfileEnabled = 0;

      struct {
        const char* value;
        char* field;
        const char* file;
      } logs[] = {{kTSDLogName, m_szTSDLogfileName, kTSDLogFile}, {kVXDLogName, m_szVXDLogfileName, kVXDLogFile}};
      for (auto& log : logs) {
        // Starting from an empty local buffer lets a missing value and a blank one take the same
        // path to the default name. Its size equals that of both target fields, so the whole array
        // can be copied.
        char name[CXAPP_LOGNAME_MAX + 1] = "";
        cxparams::ReadBoundedText(key, log.value, name, CXAPP_LOGNAME_MAX);
        CXSTR_Trim(name);
        if (!name[0]) {
          cxparams::SetBoundedText(name, sizeof name, (trimmedDir + "\\" + log.file).c_str(), CXAPP_LOGNAME_MAX);
        }
        std::memcpy(log.field, name, sizeof name);
      }

      char cacheDir[CXAPP_PATH_MAX + 1] = "";
      cxparams::ReadBoundedText(key, kCacheDir, cacheDir, CXAPP_PATH_MAX);
      // The directory keeps its trailing backslash here, unlike the trimmed copy used for log
      // names. A directory saved as "" therefore reloads as the default.
      if (!cacheDir[0]) cxparams::SetBoundedText(cacheDir, sizeof cacheDir, dir.c_str(), CXAPP_PATH_MAX);
      std::memcpy(m_szDefCacheDir, cacheDir, sizeof cacheDir);
      result = 1;
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    result = 0;
  }
  std::memcpy(m_szKeyPath, remembered, sizeof remembered);
  return result;
}

int cxAppParams::APP_SaveParams() {
  try {
    LONG status = platform::RegRunAtomically([this]() -> LONG {
      cxRegistry key;
      if (!key.RegOpenWrite(HKEY_CURRENT_USER, CXAPP_SETTINGS_PATH)) return key.RegGetLastError();
      // The chain stops at the first failed write, so no later write runs before the error is
      // picked up.
      bool written = key.RegPutStr(kMonitorLocation, m_szTsdMonLoc) &&
                     key.RegPutNum(kTSDLog, static_cast<DWORD>(m_nTSDLogfileEnabled)) &&
                     key.RegPutStr(kTSDLogName, m_szTSDLogfileName) &&
                     key.RegPutNum(kVXDLog, static_cast<DWORD>(m_nVXDLogfileEnabled)) &&
                     key.RegPutStr(kVXDLogName, m_szVXDLogfileName) && key.RegPutStr(kCacheDir, m_szDefCacheDir);
      // A failed write with no recorded error must still return a non-zero status, since zero is
      // ERROR_SUCCESS and would be reported as a successful save.
      if (!written) return key.RegGetLastError() ? key.RegGetLastError() : ERROR_GEN_FAILURE;
      return ERROR_SUCCESS;
    });
    return status == ERROR_SUCCESS ? 1 : 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int cxAppParams::APP_Properties() {
  try {
    // The dialog receives this object itself, not a copy, and the call is modal, so the object has
    // to live until it returns.
    platform::ShowDialog(GetActiveWindow(), CXDLG_APP_PARAMS, this);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 0;
}

int cxAppParams::SetTSDLogfileName(const char* name) {
  return cxparams::SetBoundedText(m_szTSDLogfileName, sizeof m_szTSDLogfileName, name, CXAPP_LOGNAME_MAX);
}

int cxAppParams::SetTSDLogfileEnabled(int enabled) {
  m_nTSDLogfileEnabled = enabled;
  return 1;
}

int cxAppParams::SetVXDLogfileName(const char* name) {
  return cxparams::SetBoundedText(m_szVXDLogfileName, sizeof m_szVXDLogfileName, name, CXAPP_LOGNAME_MAX);
}

int cxAppParams::SetVXDLogfileEnabled(int enabled) {
  m_nVXDLogfileEnabled = enabled;
  return 1;
}

int cxAppParams::SetDefCacheDir(const char* path) {
  return cxparams::SetBoundedText(m_szDefCacheDir, sizeof m_szDefCacheDir, path, CXAPP_PATH_MAX);
}

int cxAppParams::SetTsdMonLoc(const char* path) {
  return cxparams::SetBoundedText(m_szTsdMonLoc, sizeof m_szTsdMonLoc, path, CXAPP_PATH_MAX);
}
