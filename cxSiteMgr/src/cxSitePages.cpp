// The settings pages' rules. Run on the calling (user-interface) thread.
#include "cxSiteMgr/cxSitePages.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "platform/process.h"
#include "platform/ui.h"

// Moves settings between the stored objects and the plain values that the pages edit. The value
// readers fill a page, and the matching Leave function checks the edited values, reports a refusal
// in a message box and returns 0. Site values are tried on a copy before the real object changes;
// log values go through a local cxAppParams that is saved only after both names are accepted. A
// site without an id is updated in memory, while one with an id is also written to the registry.
cxSiteUserValues CXSMGR_SiteUserValues(const cxSiteParams& site) {
  cxSiteUserValues values;
  values.m_sUsername = site.GetUsername();
  values.m_sPassword = site.GetPassword();
  values.m_nProxyEnabled = site.GetProxyEnabled() ? 1 : 0;
  values.m_sProxyAddress = site.GetProxyAddress();
  values.m_sProxyPort = std::to_string(site.GetProxyPort());
  values.m_nLaunchExplorer = site.GetLaunchExplorer() ? 1 : 0;
  return values;
}

// Returns 0 for a number outside 1 to 65535 and leaves port alone. Text that is no number is
// accepted as port 0. So " 8080 " gives 8080 and "+80" gives 80, "" and "abc" give 0, and "70000"
// and "-5" are refused.
int CXSMGR_ProxyPortFromText(const char* text, DWORD* port) {
  std::string trimmed = text ? text : "";
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  size_t start = 0;
  while (start < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[start]))) ++start;
  trimmed = trimmed.substr(start);
  // Index of the first digit, 1 after a sign. A lone "+" has nothing from there on, so it does not
  // count as a number.
  size_t digits = trimmed.empty() || (trimmed[0] != '-' && trimmed[0] != '+') ? 0 : 1;
  bool number = digits < trimmed.size();
  for (size_t i = digits; i < trimmed.size(); ++i)
    number = number && std::isdigit(static_cast<unsigned char>(trimmed[i]));
  if (!number) {
    *port = 0;
    return 1;
  }
  if (trimmed[0] == '-') return 0;
  uint64_t value = 0;
  for (size_t i = digits; i < trimmed.size(); ++i) {
    value = value * 10 + static_cast<unsigned>(trimmed[i] - '0');
    // Tested after each digit, so value never passes 655359 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return 0;
  }
  if (value < 1) return 0;
  *port = static_cast<DWORD>(value);
  return 1;
}

namespace {

// Sets the page's values on site; 0 (site untouched by the refused value's followers) when one is refused.
int _setSiteUser(cxSiteParams& site, const cxSiteUserValues& values, DWORD port) {
  // The chain stops at the first refused setter but keeps what earlier ones stored, which is why
  // the caller runs it on a copy first.
  return site.SetUsername(values.m_sUsername.c_str()) && site.SetPassword(values.m_sPassword.c_str()) &&
         site.SetProxyAddress(values.m_sProxyAddress.c_str()) && site.SetProxyPort(port) &&
         site.SetProxyEnabled(values.m_nProxyEnabled ? 1 : 0) &&
         site.SetLaunchExplorer(values.m_nLaunchExplorer ? 1 : 0);
}

}  // namespace

int CXSMGR_LeaveSiteUser(cxSiteParams& site, const cxSiteUserValues& values, int pending, int* applied) {
  if (applied) *applied = 0;
  try {
    // An unchanged page is skipped only for a site that has an id; a new site takes the values
    // even when nothing is pending.
    if (!pending && site.GetSiteId() != 0) return 1;
    DWORD port = 0;
    if (!CXSMGR_ProxyPortFromText(values.m_sProxyPort.c_str(), &port)) {
      CX_MSG(CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_PORT_REFUSED), MB_OK | MB_ICONEXCLAMATION);
      return 0;
    }
    // Every value is checked on a copy first, so a refused one changes nothing.
    cxSiteParams check(site);
    if (!_setSiteUser(check, values, port)) {
      CX_MSG(CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_PASSWORD_REFUSED), MB_OK | MB_ICONEXCLAMATION);
      return 0;
    }
    if (site.GetSiteId() == 0) {
      _setSiteUser(site, values, port);
      if (applied) *applied = 1;
      return 1;
    }
    DWORD siteId = site.GetSiteId();
    cxSiteParams stored;
    bool reloaded = stored.SITE_LoadParams(siteId) != 0;
    // Starting from the stored state keeps settings that were saved elsewhere since site was
    // loaded. If the reload fails, the values in memory serve as the base.
    if (reloaded) site = stored;
    // Must be taken before the page's values are set, which overwrites the password.
    std::string storedPassword = site.GetPassword();
    _setSiteUser(site, values, port);
    if (!site.GetSaveUserPass()) {
      // The typed password is not to be kept: the registry keeps the one it had.
      site.SetPassword(storedPassword.c_str());
      site.SITE_SaveParams(site.GetSiteName());
      // Put back after the save, so the typed password stays usable in this object without
      // reaching the registry.
      site.SetPassword(values.m_sPassword.c_str());
    } else {
      site.SITE_SaveParams(site.GetSiteName());
    }
    if (applied) *applied = 1;
    return 1;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

cxAppLogValues CXSMGR_AppLogValues() {
  cxAppParams settings;
  settings.APP_LoadParams();
  cxAppLogValues values;
  values.m_nTSDEnabled = settings.GetTSDLogfileEnabled() ? 1 : 0;
  values.m_sTSDName = settings.GetTSDLogfileName();
  values.m_nVXDEnabled = settings.GetVXDLogfileEnabled() ? 1 : 0;
  values.m_sVXDName = settings.GetVXDLogfileName();
  return values;
}

int CXSMGR_LeaveAppLog(const cxAppLogValues& values) {
  try {
    cxAppParams settings;
    // Loaded first so that saving does not reset application settings this page does not show.
    settings.APP_LoadParams();
    if (!settings.SetTSDLogfileName(values.m_sTSDName.c_str()) ||
        !settings.SetVXDLogfileName(values.m_sVXDName.c_str())) {
      CX_MSG(CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_LOGNAME_REFUSED), MB_OK | MB_ICONEXCLAMATION);
      return 0;
    }
    settings.SetTSDLogfileEnabled(values.m_nTSDEnabled ? 1 : 0);
    settings.SetVXDLogfileEnabled(values.m_nVXDEnabled ? 1 : 0);
    return settings.APP_SaveParams();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int CXSMGR_ViewLogfile(const char* logName) {
  HINSTANCE opened = ShellExecuteA(nullptr, "open", logName ? logName : "", nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success with a value above 32; smaller ones are error codes.
  if (reinterpret_cast<uintptr_t>(opened) > 32) return 1;
  CX_MSG(CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_LOGFILE_FAILED), MB_OK | MB_ICONINFORMATION);
  return 0;
}
