// The About box's texts and its entry points; the box itself is the program's dialog presenter's face of
// "cxAbout". Runs on the calling thread.
#include "cxTools/cxAbout.h"

#include <cstdio>

#include "cxTools/cxText.h"
#include "cxTools/cxVersion.h"
#include "platform/process.h"
#include "platform/ui.h"

// Turns a module's version record into the About box's data and shows the box. A module handle is
// first resolved to a path, CXABOUT_Load reads that file's record, and this function composes the
// version line from its numbers. Exceptions from loading or showing end in the path overload,
// which the handle overload goes through.
std::string CXABOUT_VersionText(const cxVersion& version) {
  char text[256] = "";
  // A non-empty PrivateBuild text selects the beta wording, which takes the raw product numbers
  // instead of the combined display minor.
  if (version.m_szPrivateBuild[0]) {
    std::snprintf(
        text, sizeof text, CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_VERSION_BETA),
        static_cast<unsigned long>(version.m_wProductMajor), static_cast<unsigned long>(version.m_wProductMinor),
        static_cast<unsigned long>(version.m_wProductBuildHigh), static_cast<unsigned long>(version.m_wFileBuildLow));
    return text;
  }
  std::snprintf(text, sizeof text, CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_VERSION),
                static_cast<unsigned long>(version.VerGetDisplayMajor()),
                static_cast<int>(version.VerGetDisplayMinor()));
  std::string result = text;
  // One trailing zero goes: minor 5 with build-high 0 gives "2.50", then "2.5", while 0 and 3 keep
  // "2.03".
  if (!result.empty() && result.back() == '0') result.pop_back();
  return result;
}

void CXABOUT_Load(const char* path, cxAboutData* data) {
  if (!data) return;
  cxVersion version;
  version.VerGetInfo(path ? path : "");
  data->m_sProductName = version.m_szProductName;
  data->m_sVersion = CXABOUT_VersionText(version);
  data->m_sDescription = version.m_szFileDescription;
  data->m_sCopyright = version.m_szLegalCopyright;
  data->m_sService = CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_ABOUT_SERVICE);
  data->m_sPartners = CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_ABOUT_PARTNERS);
}

void cxAbout::DoAbout(HINSTANCE module) {
  char path[1024];
  // A failed lookup goes on with an empty path.
  if (GetModuleFileNameA(module, path, sizeof path) == 0) path[0] = '\0';
  DoAbout(path);
}

void cxAbout::DoAbout(const char* path) {
  try {
    cxAboutData data;
    CXABOUT_Load(path, &data);
    platform::ShowDialog(GetActiveWindow(), CXDLG_ABOUT, &data);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}
