// What the launcher decides, apart from its windows: the drive letters it offers, the browser's proxy, the site
// "Skybin" made at first start, the progress of the status window and the Connect sequence. The dialogs bind
// these. Everything runs on the user-interface thread (Connect blocks it, handling window messages only while
// it reports progress, as the status view does).
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

class cxSiteParams;

// The program's string table.
#define IDS_SKYBIN_ABOUT 101           // "&About Skybin..."
#define IDS_SKYBIN_SOCKETS_FAILED 103  // "Windows sockets initialization failed."
#define IDS_SKYBIN_STATUS_TITLE 105    // "Skybin Status"
#define IDS_SKYBIN_PROXY_QUESTION 106  // take over the browser's proxy?
#define IDS_SKYBIN_NO_DISPLAY 120      // the launcher needs a desktop
#define IDM_ABOUTBOX 16                // the window menu's About entry

// The program's module handle (for CX_TEXT of its strings).
HINSTANCE SKYBIN_GetInstance();

// The service's home page (sign-up, and the manual download of a new client).
#define SKYBIN_HOME_PAGE "https://www.skybin.example"
// The description a new site "Skybin" is given.
#define SKYBIN_SITE_DESCRIPTION "Skybin: your files on the web, as a drive on every computer"

// The drive list: "D:" to "Y:" style entries for every letter whose root is of type 0, 1 or 4 (unknown, no root
// folder, a network drive: a mount of this system). C: and Z: are never offered (fixed drives here), nor a letter
// where something else is mounted. Returns the index to select: X when offered, else 0 (-1 for an empty list).
int SKYBIN_OfferedDrives(std::vector<std::string>* entries);

// The browser's proxy from a proxy variable's value (http_proxy form: [scheme://][user[:password]@]host[:port]
// [/path]): scheme, credentials and path are removed, then the rest is split at its first ':' into address and
// port text ("80" without one). False (outputs untouched) for an empty or unusable value (no host, or a port that
// is not a number from 1 to 65535).
bool SKYBIN_ParseProxy(const char* value, std::string* address, std::string* port);
// The proxy the desktop's browsers use: http_proxy, else HTTP_PROXY. False when neither names one.
bool SKYBIN_BrowserProxy(std::string* address, std::string* port);

// Loads the site "Skybin" into site. At first start (no such site) makes it: asks whether to take over the
// browser's proxy when there is one (string 106, yes/no; yes turns the site's proxy on with that address and
// port), sets the service host, empty credentials and the description, and saves it. Returns 1 when the site was
// there or has been saved, else 0.
int SKYBIN_PrepareSite(cxSiteParams& site);

// The status window's bar: range, position, step and the percent text it shows.
class sbStatusProgress {
 public:
  void SetRange(int lower, int upper);
  void SetPos(int position);
  void Step() { SetPos(m_nPos + m_nStep); }
  int Pos() const { return m_nPos; }
  int Lower() const { return m_nLower; }
  int Upper() const { return m_nUpper; }
  // "p%" where p = (position - lower) * 100 / (upper - lower), shown modulo 100 except at 100 itself; " 0 %"
  // before the first move.
  const std::string& PercentText() const { return m_sPercent; }

 private:
  int m_nLower = 0;                 // bar's lower bound
  int m_nUpper = 100;               // bar's upper bound
  int m_nPos = 0;                   // bar's position
  int m_nStep = 10;                 // what a step adds
  std::string m_sPercent = " 0 %";  // the percent text
};

// What Connect shows while it works. Implemented by the status window; each call lets the windows repaint.
class sbStatusView {
 public:
  virtual ~sbStatusView() = default;
  // Creates the status window over the main dialog (which is disabled while it exists).
  virtual void Open() = 0;
  virtual void SetText(const char* text) = 0;
  virtual sbStatusProgress& Progress() = 0;
  // Shows what Progress() holds now.
  virtual void Update() = 0;
  // Waits ms milliseconds, keeping the windows painted.
  virtual void Pause(int ms) = 0;
  // Destroys the status window and enables the main dialog again.
  virtual void Close() = 0;
};

// What the user gave the main dialog.
struct sbConnectInput {
  std::string m_sUsername;  // control 1000
  std::string m_sPassword;  // control 1001
  std::string m_sDrive;     // the selected entry of 1002, "X:"
  int m_nSaveCredentials;   // check box 1008
};

// The Connect sequence: the site is saved with the input, the service is asked for client information (an
// upgrade is offered: its address opens in the browser), the account is proven by a login and logout, and the
// drive is mapped through the router; the file manager opens on it when the site asks for that. Messages go
// through the message boxes of the tool library. Returns true when the launcher is to end (mapped, upgrade
// opened, forced upgrade refused), false when the main dialog stays for another attempt.
bool SKYBIN_Connect(cxSiteParams& site, const sbConnectInput& input, sbStatusView& view);

// True for an address an upgrade may open: http or https, no white space.
bool SKYBIN_IsUpgradeAddress(const char* url);

// The system's text for a mapping failure of the router.
std::string SKYBIN_MappingErrorText(DWORD error);
