// The settings library's faces for the desktop programs' dialog presenter. Runs on the QApplication's thread.
#include "cxSiteMgrUi/cxSiteMgrUi.h"

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgTsdAppLogFiles.h"
#include "dlgTsdSiteUser.h"
#include "platform/ui.h"

namespace {

int _showAppParams(QWidget* owner, void* data) {
  if (!data) return IDCANCEL;
  dlgTsdAppParams sheet(owner);
  return sheet.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

int _showSiteWizard(QWidget* owner, void* data) {
  if (!data) return IDCANCEL;
  dlgTsdSiteWizard sheet(static_cast<cxSiteParams*>(data), owner);
  return sheet.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// A page lent to the shell is shown in a sheet of its own on the page's site.
int _showSiteUser(QWidget* owner, void* data) {
  auto* head = static_cast<_PSP*>(data);
  if (!CXSMGR_IsSitePage(head)) return IDCANCEL;
  auto* page = static_cast<cxSitePage*>(head);
  if (!page->m_pSite) return IDCANCEL;
  return _showSiteWizard(owner, page->m_pSite);
}

}  // namespace

void CXSMGR_RegisterDialogs() {
  CXQT_RegisterDialog(CXDLG_APP_PARAMS, _showAppParams);
  CXQT_RegisterDialog(CXDLG_SITE_WIZARD, _showSiteWizard);
  CXQT_RegisterDialog(CXDLG_SITE_USER, _showSiteUser);
}
