// cxAbout: the About box of a module (product name, version, description, legal notice, two paragraphs about
// the service with their "Tell Me More!" links), shown by the program's dialog presenter as "cxAbout".
// DoAbout runs on the calling (user-interface) thread; the text helpers may be called from any thread.
#pragma once

#include <string>

#include "platform/wintypes.h"

class cxVersion;

// The dialog name given to platform::ShowDialog, with its data block (a cxAboutData).
#define CXDLG_ABOUT "cxAbout"

// The service's web site and the partners' site (the two paragraphs of the box end with them), and the pages
// their "Tell Me More!" buttons open.
#define CXABOUT_SERVICE_SITE "https://www.skybin.example"
#define CXABOUT_PARTNER_SITE "https://www.skybin.example/partners"
#define CXABOUT_SERVICE_PAGE CXABOUT_SERVICE_SITE "/?sbwin9x"
#define CXABOUT_PARTNER_PAGE CXABOUT_PARTNER_SITE "/index.html?skybin"

// What the About box shows for a module, read from its version record.
struct cxAboutData {
  std::string m_sProductName;  // control 6002
  std::string m_sVersion;      // control 6003, see CXABOUT_VersionText
  std::string m_sDescription;  // control 6004
  std::string m_sCopyright;    // control 6005 (LegalCopyright)
  std::string m_sService;      // control 6014: string 60011
  std::string m_sPartners;     // control 6015: string 60012
};

class cxAbout {
 public:
  // Shows the About box of the module whose handle is given (its file's version record) modally; returns when
  // it is closed. Without a dialog presenter nothing is shown.
  void DoAbout(HINSTANCE module);
  void DoAbout(const char* path);
};

// The version line of the box: with a private-build text "Version <major>.<minor> Beta <build-high> (Build
// <file build-low>)" (string 60003, product numbers); otherwise "Version <major>.<minor * 10 + build-high, two
// digits>" (string 60004) with one trailing '0' removed (2, 0, 3, 0: "Version 2.03"; 2, 1, 0, 0: "Version 2.1").
std::string CXABOUT_VersionText(const cxVersion& version);
// Fills data from the version record of the module file at path (a DOS path); texts stay empty for a module
// without one (the version then reads "Version 0.0").
void CXABOUT_Load(const char* path, cxAboutData* data);
