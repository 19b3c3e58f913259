// What the settings pages decide, apart from their windows: the values each page shows, the proxy port's text,
// and the rules by which the pages save (the faces in sbSMgrUi bind these). Run on the calling (user-interface)
// thread.
#pragma once

#include <string>

#include "platform/wintypes.h"

class cxSiteParams;

#define IDS_CXSMGR_PORT_REFUSED 57371     // a proxy port outside 1 to 65535
#define IDS_CXSMGR_LOGNAME_REFUSED 57372  // a log file name too long to keep

// The user and proxy page's controls.
struct cxSiteUserValues {
  std::string m_sUsername;      // 3018
  std::string m_sPassword;      // 3019
  int m_nProxyEnabled = 0;      // 5047
  std::string m_sProxyAddress;  // 5048, enabled only while 5047 is on
  std::string m_sProxyPort;     // 5049 (decimal), enabled only while 5047 is on
  int m_nLaunchExplorer = 1;    // 5050
};

// The values the page shows for site.
cxSiteUserValues CXSMGR_SiteUserValues(const cxSiteParams& site);

// The proxy port of a port field's text: a decimal number from 1 to 65535 is that port; a text that is no number
// ("abc", "") gives 0. Returns 1 with *port set, or 0 (port untouched) for a number outside 1 to 65535.
int CXSMGR_ProxyPortFromText(const char* text, DWORD* port);

// Leaving the user and proxy page. With pending changes (the sheet's Apply enabled) or a new site (id 0): an
// existing site is loaded afresh from the registry by its id (values changed elsewhere meanwhile survive), given
// the page's values and saved under its name; a new site's object only takes the values (its caller saves it).
// A site that does not keep its credentials (SaveUserPass 0) is saved with the password it had in the registry:
// the page's password stays in the object only. Returns 1 when the page may be left (*applied says whether the
// values were taken); 0 when a value was refused (message shown, nothing changed).
int CXSMGR_LeaveSiteUser(cxSiteParams& site, const cxSiteUserValues& values, int pending, int* applied);

// The log-file page's controls.
struct cxAppLogValues {
  int m_nTSDEnabled = 0;   // 3008: DebugLog-TSD
  std::string m_sTSDName;  // 3010: DebugLogName-TSD
  int m_nVXDEnabled = 0;   // 3012: DebugLog-VXD
  std::string m_sVXDName;  // 3011: DebugLogName-VXD
};

// The application settings as the page shows them (loaded afresh; the defaults on a fresh system).
cxAppLogValues CXSMGR_AppLogValues();
// Leaving the log-file page: loads the application settings afresh, replaces the two switches and the two names
// and saves all application settings. Returns 1; 0 when a name was refused (message shown, nothing saved) or the
// save failed.
int CXSMGR_LeaveAppLog(const cxAppLogValues& values);

// "View Logfile": opens the log file name (a DOS path) with its default program. When that fails, shows string
// 57370 with the information icon and returns 0; 1 when it was opened.
int CXSMGR_ViewLogfile(const char* logName);
