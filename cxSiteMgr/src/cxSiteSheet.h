// Private: the site information sheet kept by a cxSiteParams object for the pages it lends to the shell.
// Used on the thread that owns the site object.
#pragma once

#include <memory>
#include <vector>

#include "cxSiteMgr/cxSiteDialogs.h"

class cxSiteSheet {
 public:
  explicit cxSiteSheet(cxSiteParams* site) : m_pSite(site) {}
  ~cxSiteSheet();
  cxSiteSheet(const cxSiteSheet&) = delete;
  cxSiteSheet& operator=(const cxSiteSheet&) = delete;

  // A new user and proxy page on the sheet's site, owned by the sheet.
  cxSitePage* CreatePage();
  // Drops a page the shell refused; its record is cleared and freed.
  void DestroyPage(cxSitePage* page);

 private:
  cxSiteParams* m_pSite;                              // the site the pages edit (the sheet's owner)
  std::vector<std::unique_ptr<cxSitePage>> m_vPages;  // pages lent to the shell
};
