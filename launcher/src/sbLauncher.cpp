// The launcher's decisions and its Connect sequence; the dialogs bind them. Runs on the user-interface thread.
#include "sbLauncher.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "sbEngine/sbHttpEngine.h"
#include "sbEngine/sbProtocol.h"

namespace {

// The table's address also identifies the program's module in SKYBIN_GetInstance, so it must stay
// an object of this program.
const platform::StringResource kStrings[] = {
    {IDS_SKYBIN_ABOUT, "&About Skybin..."},
    {IDS_SKYBIN_SOCKETS_FAILED, "Windows sockets initialization failed."},
    {IDS_SKYBIN_STATUS_TITLE, "Skybin Status"},
    {IDS_SKYBIN_PROXY_QUESTION,
     "Skybin has detected that a proxy server is being used in conjunction with your web browsers Internet access. "
     "Would you like Skybin to autoconfigure itself for use with your proxy server?"},
    {IDS_SKYBIN_NO_DISPLAY, "Skybin needs a desktop: no display could be opened."},
};

// The caption of the program's own message boxes (those the tool library does not show).
const char kProgramCaption[] = "Skybin";
const char kClientType[] = "sbwin9x";
// Names the network provider and also fills the password and user name arguments of
// WNetAddConnection2A, so the account's own credentials are not part of the mapping call.
const char kProvider[] = "Skybin";

// The attribute makes the compiler check the arguments against the format string.
std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _format(const char* format, ...) {
  // Results longer than 8191 bytes are cut, which can happen with a long response body or upgrade
  // text from the service.
  char text[8192];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

int _programMessage(const std::string& text, UINT flags) {
  return MessageBoxA(GetActiveWindow(), text.c_str(), kProgramCaption, flags);
}

// The engine's progress during a transfer: its text, and the bar over the transfer's size in kilobytes.
int _connectProgress(void* context, _sb_notification_* record) {
  // The context is the view that SKYBIN_Connect passes to SetCallback. Without a view or a record
  // there is nothing to show.
  if (!context || !record) return 1;
  auto* view = static_cast<sbStatusView*>(context);
  char text[SB_NOTIFY_TEXT_SIZE];
  std::memcpy(text, record->m_szText, sizeof text);
  // A text that fills the whole array would have no terminator, so the last byte is forced to
  // zero.
  text[sizeof text - 1] = '\0';
  view->SetText(text);
  if (record->m_nKind == SB_NOTIFY_PROGRESS) {
    // The range is set before the position because SetPos computes the percent from it. It is at
    // least 1500, so a small transfer does not fill the bar: 300000 bytes end at 300 of 1500,
    // which is 20%, while 5000000 bytes give the range 0 to 5000.
    view->Progress().SetRange(0, static_cast<int>(std::max<uint32_t>(record->m_dwBytesTotal / 1000u, 1500u)));
    view->Progress().SetPos(static_cast<int>(record->m_dwBytesDone / 1000u));
    view->Update();
  }
  return 1;
}

// Moves the bar to percent of the 0 to 100 range.
void _barTo(sbStatusView& view, int percent) {
  // A transfer leaves the range in kilobytes, so each fixed step of Connect sets it back before
  // placing the bar.
  view.Progress().SetRange(0, 100);
  view.Progress().SetPos(percent);
  view.Update();
}

}  // namespace

// Only web addresses are opened for an upgrade: the service names the page, never a program to run.
bool SKYBIN_IsUpgradeAddress(const char* url) {
  std::string text = url ? url : "";
  // Without "://" the scheme is the whole text, which the size comparison below refuses.
  std::string scheme = text.substr(0, text.find("://"));
  if (scheme.size() == text.size()) return false;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return (scheme == "http" || scheme == "https") && text.size() > scheme.size() + 3 &&
         text.find_first_of(" \t\r\n") == std::string::npos;
}

SKYBIN_STRING_TABLE(kStrings)

HINSTANCE SKYBIN_GetInstance() { return ModuleFromAddress(reinterpret_cast<const void*>(&kStrings)); }

int SKYBIN_OfferedDrives(std::vector<std::string>* entries) {
  entries->clear();
  // Stays -1 when X: is not offered; the end of the function then picks the first entry, or leaves
  // -1 for an empty list.
  int selected = -1;
  // The machine's last drive letter (LASTDRIVE) is Z here: every letter's folder can be made under the drives
  // folder, so no letter range needs preparing.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (letter == 'C' || letter == 'Z') continue;  // the system's own drives here, never a network drive
    char root[4];
    std::snprintf(root, sizeof root, "%c:\\", letter);
    UINT type = GetDriveTypeA(root);
    // Keeps letters that are free or already a network drive, since Connect can replace a mapping.
    // Local disks and other present drives are left out.
    if (type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR && type != DRIVE_REMOTE) continue;
    char entry[3];
    std::snprintf(entry, sizeof entry, "%c:", std::toupper(static_cast<unsigned char>(letter)));
    // Taken before the push, so it is the index X: is about to get. With only D: skipped as a
    // local disk, E: is entry 0 and X: entry 19.
    if (letter == 'X') selected = static_cast<int>(entries->size());
    entries->push_back(entry);
  }
  if (selected < 0 && !entries->empty()) selected = 0;
  return selected;
}

bool SKYBIN_ParseProxy(const char* value, std::string* address, std::string* port) {
  std::string text = value ? value : "";
  size_t scheme = text.find("://");
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  text = text.substr(0, text.find('/'));
  // The last '@' ends the user part, so a password may contain one. This must come before the
  // colon search, which would otherwise find the colon in "user:pw".
  size_t at = text.rfind('@');
  if (at != std::string::npos) text = text.substr(at + 1);
  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  std::string portText = colon == std::string::npos ? "80" : text.substr(colon + 1);
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
  // A port must be a number from 1 to 65535; anything else makes the value unusable rather than a port 0.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most five digits reach this point, so the conversion cannot overflow; 0 and values such as
  // 70000 are refused here.
  unsigned long number = std::strtoul(portText.c_str(), nullptr, 10);
  if (number < 1 || number > 65535) return false;
  *address = host;
  *port = portText;
  return true;
}

bool SKYBIN_BrowserProxy(std::string* address, std::string* port) {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    // The first variable that is not empty decides, even if it cannot be parsed: HTTP_PROXY is not
    // tried after an unusable http_proxy.
    if (value && *value) return SKYBIN_ParseProxy(value, address, port);
  }
  return false;
}

int SKYBIN_PrepareSite(cxSiteParams& site) {
  // A stored site is used as it is, so the proxy question and the defaults below apply only when
  // none could be loaded.
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME)) return 1;
  site.SITE_InitParams(1);
  std::string address, port;
  // The user is asked only when a usable proxy was found; declining leaves the proxy settings as
  // SITE_InitParams made them.
  if (SKYBIN_BrowserProxy(&address, &port) &&
      CX_QUESTION(CX_TEXT(SKYBIN_GetInstance(), IDS_SKYBIN_PROXY_QUESTION), MB_YESNO) == IDYES) {
    site.SetProxyEnabled(1);
    site.SetProxyAddress(address.c_str());
    site.SetProxyPort(static_cast<DWORD>(std::strtoul(port.c_str(), nullptr, 10)));
  }
  site.SetSiteName(CXSITE_SKYBIN_NAME);
  site.SetURL(sbProtocol::kDefaultServiceHost);
  site.SetUsername("");
  site.SetPassword("");
  site.SetDescription(SKYBIN_SITE_DESCRIPTION);
  // Saving here lets the next start load the site and skip the question.
  return site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
}

void sbStatusProgress::SetRange(int lower, int upper) {
  // The percent text is not recomputed here, so a new range must be followed by SetPos.
  m_nLower = lower;
  m_nUpper = upper;
}

void sbStatusProgress::SetPos(int position) {
  m_nPos = position;
  // Computed in 64 bits so that neither the span nor the multiplication by 100 overflows. In the
  // range 0 to 5000, position 1250 gives 125000 / 5000 = 25; an empty or reversed range gives 0.
  long long span = static_cast<long long>(m_nUpper) - m_nLower;
  int percent = span > 0 ? static_cast<int>((static_cast<long long>(m_nPos) - m_nLower) * 100 / span) : 0;
  char text[16];
  // Exactly 100 is shown as it is, while larger values wrap: 150 becomes "50%".
  std::snprintf(text, sizeof text, "%d%c", percent == 100 ? percent : percent % 100, '%');
  if (m_sPercent != text) m_sPercent = text;
}

std::string SKYBIN_MappingErrorText(DWORD error) {
  // Covers the codes with a text of their own; the mapping message prints the number as well, so
  // other codes can still be told apart.
  switch (error) {
    case 31:
      return "A device attached to the system is not functioning.";
    case 50:
      return "The request is not supported.";
    case 67:
      return "The network name cannot be found.";
    case 85:
      return "The local device name is already in use.";
    case 1222:
      return "The network is not present or not started.";
    case 2401:
      return "There are open files on this connection.";
    default:
      return "The system could not complete the request.";
  }
}

// The result says whether the launcher should end, not whether a drive was mapped: opening the
// upgrade page or declining a forced upgrade also returns true. Failures show a message, close the
// view and return false so the user can try again.
bool SKYBIN_Connect(cxSiteParams& site, const sbConnectInput& input, sbStatusView& view) {
  view.Open();
  view.SetText("Searching for Skybin...");
  view.Progress().Step();
  view.Update();

  // Stops at the first value the site refuses and returns before SITE_SaveParams, so a refused
  // input is not stored.
  if (!site.SetTessel(input.m_sDrive.c_str()) || !site.SetUsername(input.m_sUsername.c_str()) ||
      !site.SetPassword(input.m_sPassword.c_str())) {
    CX_MSG(CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_PASSWORD_REFUSED), MB_OK | MB_ICONEXCLAMATION);
    view.Close();
    return false;
  }
  site.SetSaveUserPass(input.m_nSaveCredentials ? 1 : 0);
  site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
  site.SITE_ClearDirectoryCache(nullptr);
  site.SITE_ClearFileCache(nullptr);

  // The engine is local and the view belongs to the caller, so the view given to the callback
  // outlives it.
  sbHttpEngine engine(kClientType);
  engine.SetServerUrl(site.GetURL());
  engine.SetCallback(&view, _connectProgress);
  engine.SetProxyAddress(site.GetProxyAddress(), site.GetProxyPort());
  engine.SetProxyEnabled(site.GetProxyEnabled());

  // Runs before the login because its answer decides whether an upgrade is offered first.
  int result = engine.HTTP_QueryInfo(input.m_sUsername.c_str());
  _barTo(view, 25);
  if (result != 0) {
    _programMessage(_format("Error: Unable to query client information.\n\nError Code: %d\n%s\n%s", result,
                            engine.GetLastResponseHeader(), engine.GetLastResponseBody()),
                    MB_OK);
    view.Close();
    return false;
  }

  if (engine.GetIsUpgradeAvailable()) {
    std::string question = _format(
        "A new version of the Skybin client is now available!\nThis new version contains the following features:\n"
        "************************************************************\n\n%s\n\n"
        "************************************************************\n",
        engine.GetUpgradeText());
    question += engine.GetForceUpgrade()
                    ? "Before using the Skybin client, you must upgrade to this\nnew version. Would you like to "
                      "automatically upgrade at this time?"
                    : "Would you like to automatically upgrade at this time?";
    if (_programMessage(question, MB_YESNO) == IDYES) {
      // The new client is never downloaded and run from here: its page opens in the browser, where the user
      // decides what to install. Only http and https addresses are opened.
      const char* url = engine.GetUpgradeUrl();
      // The address is checked first, so a refused one never reaches ShellExecuteA. That call
      // reports success with a value above 32.
      bool opened = SKYBIN_IsUpgradeAddress(url) &&
                    reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", url, nullptr, "\\", SW_SHOWNORMAL)) > 32;
      if (!opened) {
        _programMessage(_format("Unable to download the new client. Please go to " SKYBIN_HOME_PAGE
                                " and manually download the file from %s",
                                url),
                        MB_OK);
        view.Close();
        return false;
      }
      // Once the upgrade page is open Connect ends here, without logging in or mapping the drive.
      _barTo(view, 100);
      view.Close();
      return true;
    }
    // Declining a forced upgrade ends the launcher; declining an optional one goes on to the
    // login.
    if (engine.GetForceUpgrade()) {
      view.Close();
      return true;
    }
  }

  _barTo(view, 50);
  result = engine.HTTP_Login(input.m_sUsername.c_str(), input.m_sPassword.c_str());
  _barTo(view, 75);
  if (result != 0) {
    CX_MSG(_format("Unable to connect to Skybin!\n\nStatus: %s; Code=%d", engine.GetErrorText(), result).c_str(),
           MB_OK | MB_ICONEXCLAMATION);
    view.Close();
    return false;
  }
  // The launcher only proves the credentials; the request servicer logs in on its own.
  engine.SetCallback(nullptr, nullptr);
  // The callback was removed just before, so the logout's progress no longer changes the status
  // text or the bar.
  engine.HTTP_Logout();

  _barTo(view, 90);
  view.SetText("Mapping Drive...");
  view.Update();
  // The letter may still carry an earlier mapping, since network drives are offered too. TRUE
  // drops it even with files open, and the result is ignored because a free letter has nothing to
  // cancel.
  WNetCancelConnectionA(input.m_sDrive.c_str(), TRUE);
  site.SetTessel(input.m_sDrive.c_str());
  site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
  // NETRESOURCEA takes pointers to writable text, so these copies supply it and must live until
  // the mapping call returns.
  std::string local = input.m_sDrive, remote = site.GetURL(), provider = kProvider;
  NETRESOURCEA resource = {};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = local.data();
  resource.lpRemoteName = remote.data();
  resource.lpProvider = provider.data();
  DWORD mapped = WNetAddConnection2A(&resource, kProvider, kProvider, 0);
  // The settings were saved before this call, so they stay stored even when the mapping fails.
  if (mapped != 0) {
    _programMessage(_format("Error: Unable to configure drive mapping.\n\nError Code: %d\nError Details: %s",
                            static_cast<int>(mapped), SKYBIN_MappingErrorText(mapped).c_str()),
                    MB_OK);
    view.Close();
    return false;
  }
  if (site.GetLaunchExplorer()) {
    // "EXPLORER.EXE /e,,,X:\": the file manager opens on the drive's folder.
    std::string folder = "/e,,," + input.m_sDrive + "\\";
    ShellExecuteA(nullptr, "open", "EXPLORER.EXE", folder.c_str(), nullptr, SW_SHOWNORMAL);
  }
  _barTo(view, 100);
  // Keeps the full bar visible for a quarter of a second before the window closes.
  view.Pause(250);
  view.Close();
  return true;
}
