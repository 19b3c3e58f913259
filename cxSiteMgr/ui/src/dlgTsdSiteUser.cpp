// The user and proxy page and the site information sheet.
#include "dlgTsdSiteUser.h"

#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "ui_dlgTsdSiteUser.h"

// Shows a site's user and proxy values and hands the edited ones to CXSMGR_LeaveSiteUser, which
// decides what is updated or saved. Activate loads the controls with change reports held back;
// later edits enable Apply, and OK or Apply ends in Leave. The site object belongs to the caller
// and must outlive the page.
dlgTsdSiteUser::dlgTsdSiteUser(cxSiteParams* site, cxQtSheet* sheet)
    : QWidget(sheet), m_pUi(new Ui::dlgTsdSiteUser), m_pSite(site), m_pSheet(sheet), m_bLoading(false) {
  m_pUi->setupUi(this);
  auto changed = [this] {
    if (!m_bLoading) m_pSheet->SetModified(true);
  };
  for (QLineEdit* field : {m_pUi->id3018, m_pUi->id3019, m_pUi->id5048, m_pUi->id5049})
    connect(field, &QLineEdit::textChanged, this, changed);
  connect(m_pUi->id5050, &QCheckBox::toggled, this, changed);
  connect(m_pUi->id5047, &QCheckBox::toggled, this, [this, changed] {
    _enableProxyFields();
    changed();
  });
  CXQT_NumberControls(this);
  Activate();
}

dlgTsdSiteUser::~dlgTsdSiteUser() = default;

void dlgTsdSiteUser::Activate() {
  m_bLoading = true;
  cxSiteUserValues values = CXSMGR_SiteUserValues(*m_pSite);
  m_pUi->id3018->setText(QString::fromStdString(values.m_sUsername));
  m_pUi->id3019->setText(QString::fromStdString(values.m_sPassword));
  m_pUi->id5047->setChecked(values.m_nProxyEnabled != 0);
  m_pUi->id5048->setText(QString::fromStdString(values.m_sProxyAddress));
  m_pUi->id5049->setText(QString::fromStdString(values.m_sProxyPort));
  m_pUi->id5050->setChecked(values.m_nLaunchExplorer != 0);
  // Called directly because setChecked signals only a change: a box already in the right state
  // would leave the two fields as they were.
  _enableProxyFields();
  m_bLoading = false;
  m_pSheet->SetModified(false);
}

void dlgTsdSiteUser::_enableProxyFields() {
  m_pUi->id5048->setEnabled(m_pUi->id5047->isChecked());
  m_pUi->id5049->setEnabled(m_pUi->id5047->isChecked());
}

// Greyed proxy fields are read too, so address and port are kept while the proxy is off. The port
// stays text, since judging it is left to the save rules: "abc" becomes 0, 70000 is refused.
cxSiteUserValues dlgTsdSiteUser::Values() const {
  cxSiteUserValues values;
  values.m_sUsername = m_pUi->id3018->text().toStdString();
  values.m_sPassword = m_pUi->id3019->text().toStdString();
  values.m_nProxyEnabled = m_pUi->id5047->isChecked() ? 1 : 0;
  values.m_sProxyAddress = m_pUi->id5048->text().toStdString();
  values.m_sProxyPort = m_pUi->id5049->text().toStdString();
  values.m_nLaunchExplorer = m_pUi->id5050->isChecked() ? 1 : 0;
  return values;
}

bool dlgTsdSiteUser::Leave() {
  int applied = 0;
  // The state of Apply serves as the changed flag, so it must be read before SetModified clears
  // it. A new site has no Apply and passes 0.
  if (!CXSMGR_LeaveSiteUser(*m_pSite, Values(), m_pSheet->ApplyEnabled() ? 1 : 0, &applied)) return false;
  if (applied) {
    m_pSheet->CancelToClose();
    m_pSheet->SetModified(false);
  }
  return true;
}

// The site must not be null: its id is read before the page exists.
dlgTsdSiteWizard::dlgTsdSiteWizard(cxSiteParams* site, QWidget* parent)
    : cxQtSheet(QString::fromUtf8(CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_SITE_CAPTION)), site->GetSiteId() != 0,
                CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_HELPFILE), parent) {
  m_pPage = new dlgTsdSiteUser(site, this);
  AddPage(m_pPage, tr("User Info"));
}
