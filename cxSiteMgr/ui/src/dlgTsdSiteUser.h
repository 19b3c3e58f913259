// dlgTsdSiteUser: the user and proxy page ("User Info") on a site object it does not own, and dlgTsdSiteWizard,
// the site information sheet that holds it. Live on the user-interface thread.
#pragma once

#include <QWidget>
#include <memory>

#include "cxQtSheet.h"
#include "cxSiteMgr/cxSitePages.h"

namespace Ui {
class dlgTsdSiteUser;
}
class cxSiteParams;

class dlgTsdSiteUser : public QWidget {
  Q_OBJECT

 public:
  dlgTsdSiteUser(cxSiteParams* site, cxQtSheet* sheet);
  ~dlgTsdSiteUser() override;

  // Shows the site's values; address and port are enabled only while the proxy switch is on; no pending changes.
  void Activate();
  cxSiteUserValues Values() const;
  // The page's save rules (cxSitePages.h); false when the page may not be left.
  bool Leave();

 private:
  void _enableProxyFields();

  std::unique_ptr<Ui::dlgTsdSiteUser> m_pUi;
  cxSiteParams* m_pSite;  // the site edited (not owned)
  cxQtSheet* m_pSheet;    // the sheet holding the page
  bool m_bLoading;        // the controls are being filled: no change is the user's
};

class dlgTsdSiteWizard : public cxQtSheet {
  Q_OBJECT

 public:
  // The sheet on site; without a site id (a new site) it has no Apply.
  explicit dlgTsdSiteWizard(cxSiteParams* site, QWidget* parent = nullptr);
  dlgTsdSiteUser* Page() const { return m_pPage; }

 protected:
  bool LeavePages() override { return m_pPage->Leave(); }

 private:
  dlgTsdSiteUser* m_pPage;
};
