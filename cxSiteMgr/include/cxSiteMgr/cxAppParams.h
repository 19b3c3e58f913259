// cxAppParams: the application-wide settings (logs, cache root, monitor location) under
// "SoftWare\Skybin\Settings". Plain values used by one thread at a time; each load or save opens its own keys.
#pragma once

#include "cxSiteMgr/cxCommonParams.h"

#define CXAPP_SETTINGS_PATH "SoftWare\\Skybin\\Settings"
// Longest texts the readers take back (setters and saves refuse longer ones, so nothing reloads as a default).
#define CXAPP_LOGNAME_MAX 254  // DebugLogName-TSD, DebugLogName-VXD
#define CXAPP_PATH_MAX 511     // DefCacheDir, TsdMonLoc

class cxAppParams : public cxCommonParams {
 public:
  // Key path "SoftWare\Skybin\Settings" and the defaults of APP_InitParams.
  cxAppParams();
  cxAppParams(const cxAppParams& other);
  cxAppParams& operator=(const cxAppParams& other);
  ~cxAppParams() override;

  // Defaults: cache root = the default directory; log names skybin.log and skybinvxd.log in it; user-mode log
  // on, driver log off; no monitor location. Returns 1.
  int APP_InitParams();
  // Loads the settings over the defaults (user's key, else the machine-wide one). 1 when the settings key
  // exists, 0 when neither does (the defaults are then in place) or after an exception.
  int APP_LoadParams();
  // Writes the six values under HKEY_CURRENT_USER in one registry transaction. 1 on success; 0 when the key
  // cannot be created, a write fails (nothing is then changed) or after an exception.
  int APP_SaveParams();
  // Shows the application settings sheet modally ("dlgTsdAppParams" with this object, see cxSiteDialogs.h).
  // Returns 0.
  int APP_Properties();

  // Field access. Texts are read-only pointers valid until the field changes. Text setters return 1, or 0
  // and keep the field when the text is longer than its reader takes back (null sets ""); switch setters
  // return 1.
  const char* GetTSDLogfileName() const { return m_szTSDLogfileName; }
  int SetTSDLogfileName(const char* name);
  int GetTSDLogfileEnabled() const { return m_nTSDLogfileEnabled; }
  int SetTSDLogfileEnabled(int enabled);
  const char* GetVXDLogfileName() const { return m_szVXDLogfileName; }
  int SetVXDLogfileName(const char* name);
  int GetVXDLogfileEnabled() const { return m_nVXDLogfileEnabled; }
  int SetVXDLogfileEnabled(int enabled);
  const char* GetDefCacheDir() const { return m_szDefCacheDir; }
  int SetDefCacheDir(const char* path);
  const char* GetTsdMonLoc() const { return m_szTsdMonLoc; }
  int SetTsdMonLoc(const char* path);

 private:
  char m_szTSDLogfileName[CXAPP_LOGNAME_MAX + 1];  // DebugLogName-TSD
  int m_nTSDLogfileEnabled;                        // DebugLog-TSD, 0 or 1
  char m_szVXDLogfileName[CXAPP_LOGNAME_MAX + 1];  // DebugLogName-VXD
  int m_nVXDLogfileEnabled;                        // DebugLog-VXD, 0 or 1
  char m_szDefCacheDir[CXAPP_PATH_MAX + 1];        // DefCacheDir: root folder of the local cache
  char m_szTsdMonLoc[CXAPP_PATH_MAX + 1];          // TsdMonLoc: path of the tray monitor program
};
