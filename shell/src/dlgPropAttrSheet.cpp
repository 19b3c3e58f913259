// The item property page in its sheet.
#include "dlgPropAttrSheet.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "tsNp32/tsShellExt.h"
#include "ui_dlgPropAttr.h"

// Puts the extension's page dialog on screen as a Qt sheet. The constructor builds the tab page,
// lets the dialog compute its texts through InitDialog() and SetActive(), then copies them into
// the controls with _show(), so those two calls must come before anything that reads the dialog's
// fields. After that a toggled box runs _checksChanged(), which hands all nine states to the
// dialog and shows the digits it works out. SBSHELL_RegisterDialogs() ties the dialog name to
// _showPropAttr(), which turns a page handle into such a sheet.
dlgPropAttrSheet::dlgPropAttrSheet(dlgPropAttr* dialog, QWidget* parent)
    : QDialog(parent), m_pUi(new Ui::dlgPropAttr), m_pDialog(dialog), m_pPage(new QWidget) {
  m_pUi->setupUi(m_pPage);
  auto* pages = new QTabWidget(this);
  pages->addTab(m_pPage, tr("Skybin"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages);
  layout->addWidget(buttons);
  setWindowIcon(CXQT_ProgramIcon());

  // The index, not the control number, carries the meaning: the same index is used for m_anChecks
  // and SetChecks(). The ids are therefore out of numeric order, with 1043 to 1045 at 3 to 5 and
  // 1040 to 1042 at 6 to 8.
  QCheckBox* checks[9] = {m_pUi->id1037, m_pUi->id1038, m_pUi->id1039, m_pUi->id1043, m_pUi->id1044,
                          m_pUi->id1045, m_pUi->id1040, m_pUi->id1041, m_pUi->id1042};
  // The service keeps no permissions: the boxes show the digits' rule but cannot be changed.
  const QString why = QString::fromUtf8(
      CX_TEXT(ModuleFromAddress(reinterpret_cast<const void*>(&TSNP_PropAttrOfPage)), IDS_TSNP_NO_PERMISSIONS));
  for (int i = 0; i < 9; ++i) {
    m_apChecks[i] = checks[i];
    checks[i]->setEnabled(false);
    checks[i]->setToolTip(why);
    // toggled is also emitted when code calls setChecked(), so the digits follow even a disabled
    // box.
    connect(checks[i], &QCheckBox::toggled, this, &dlgPropAttrSheet::_checksChanged);
  }
  for (QGroupBox* group : {m_pUi->owner, m_pUi->group, m_pUi->world}) group->setToolTip(why);
  m_pUi->id1005->setToolTip(why);
  connect(m_pUi->id1048, &QPushButton::clicked, this, [this] { m_pDialog->ClearFromCache(); });
  CXQT_NumberControls(this);

  m_pDialog->InitDialog();
  m_pDialog->SetActive();
  setWindowTitle(tr("%1 Properties").arg(QString::fromStdString(m_pDialog->m_sName)));
  _show();
}

dlgPropAttrSheet::~dlgPropAttrSheet() = default;

void dlgPropAttrSheet::_show() {
  m_bLoading = true;
  m_pUi->id1033->setText(QString::fromStdString(m_pDialog->m_sHost));
  m_pUi->id1034->setText(QString::fromStdString(m_pDialog->m_sFolder));
  m_pUi->id1046->setText(QString::fromStdString(m_pDialog->m_sName));
  m_pUi->id1006->setText(QString::fromStdString(m_pDialog->m_sPermission));
  for (int i = 0; i < 9; ++i) m_apChecks[i]->setChecked(m_pDialog->m_anChecks[i] != 0);
  m_pUi->id1005->setText(QString::fromStdString(m_pDialog->m_sNewPermissions));
  m_bLoading = false;
}

void dlgPropAttrSheet::_checksChanged() {
  // While _show() fills the boxes one by one, a half-filled set must not reach SetChecks().
  if (m_bLoading) return;
  int checks[9];
  for (int i = 0; i < 9; ++i) checks[i] = m_apChecks[i]->isChecked() ? 1 : 0;
  m_pDialog->SetChecks(checks);
  m_pUi->id1005->setText(QString::fromStdString(m_pDialog->m_sNewPermissions));
}

namespace {

int _showPropAttr(QWidget* owner, void* data) {
  dlgPropAttr* dialog = TSNP_PropAttrOfPage(static_cast<HPROPSHEETPAGE>(data));
  if (!dialog) return IDCANCEL;
  dlgPropAttrSheet sheet(dialog, owner);
  sheet.exec();
  return IDOK;
}

}  // namespace

void SBSHELL_RegisterDialogs() { CXQT_RegisterDialog(DLGPROPATTR_NAME, _showPropAttr); }
