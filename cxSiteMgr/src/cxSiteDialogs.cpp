// The settings library's dialog entry points, handed to the programs' dialog presenter, its string table,
// and the pages a site object lends to the shell. Dialogs run on the calling (user-interface) thread.
#include "cxSiteMgr/cxSiteDialogs.h"

#include <algorithm>

#include "cxSiteMgr/cxSitePages.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxSiteSheet.h"
#include "cxTools/cxText.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace {

// Supplies the library's message texts, starts the site dialog and manages the property pages lent
// to the shell. TSD_AddPages loads the site, has its cxSiteSheet create a page and offers that
// page to the caller's callback. The sheet owns its pages, and a page carries CXSITEPAGE_SIGN from
// its creation until the sheet is about to release it. The address of this table also identifies
// the module in CXSMGR_GetInstance.
const platform::StringResource kStrings[] = {
    {IDS_CXSMGR_HELPFILE, "sbSMgr.hlp"},
    {IDS_CXSMGR_APP_CAPTION, "Application Settings"},
    {IDS_CXSMGR_SITE_CAPTION, "Skybin Information"},
    {IDS_CXSMGR_LOGFILE_FAILED,
     "Unable to display logfile. Either the file does not exist, or it is currently locked."},
    {IDS_CXSMGR_PORT_REFUSED, "The proxy port must be a number from 1 to 65535."},
    {IDS_CXSMGR_LOGNAME_REFUSED, "The log file name is too long: it can have at most 254 characters."},
};

}  // namespace

SKYBIN_STRING_TABLE(kStrings)

HINSTANCE CXSMGR_GetInstance() { return ModuleFromAddress(reinterpret_cast<const void*>(&kStrings)); }

int CXSMGR_IsSitePage(const _PSP* page) { return page && page->m_nSignature == CXSITEPAGE_SIGN ? 1 : 0; }

cxSiteSheet::~cxSiteSheet() {
  for (auto& page : m_vPages) page->m_nSignature = 0;
}

cxSitePage* cxSiteSheet::CreatePage() {
  auto page = std::make_unique<cxSitePage>();
  page->m_nSignature = CXSITEPAGE_SIGN;
  page->m_pSite = m_pSite;
  page->m_pszDialogName = CXDLG_SITE_USER;
  // The vector holds owning pointers, so a page's address stays valid when later pages make the
  // vector grow.
  m_vPages.push_back(std::move(page));
  return m_vPages.back().get();
}

void cxSiteSheet::DestroyPage(cxSitePage* page) {
  // Found by comparing addresses, so a null or foreign pointer is ignored without being read.
  auto found = std::find_if(m_vPages.begin(), m_vPages.end(), [page](const auto& kept) { return kept.get() == page; });
  if (found == m_vPages.end()) return;
  (*found)->m_nSignature = 0;
  m_vPages.erase(found);
}

int cxSiteParams::TSD_SiteProperties() {
  try {
    return platform::ShowDialog(GetActiveWindow(), CXDLG_SITE_WIZARD, this) == IDOK ? 1 : 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int cxSiteParams::TSD_AddPages(DWORD siteId, LPFNADDPROPSHEETPAGE addPage, LPARAM userValue) {
  try {
    if (!SITE_LoadParams(siteId)) return 0;
    // One sheet serves all calls on this object; the site's destructor deletes it together with
    // its pages.
    if (!m_pPropDlg) m_pPropDlg = new cxSiteSheet(this);
    cxSitePage* page = m_pPropDlg->CreatePage();
    // A page that the callback did not take is destroyed at once, and the call still returns 1
    // because the site was loaded.
    if (!addPage || !addPage(page, userValue)) m_pPropDlg->DestroyPage(page);
    return 1;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}
