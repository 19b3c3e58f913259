// The property sheet of the settings dialogs.
#include "cxQtSheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "cxToolsUi/cxQtUi.h"
#include "platform/ui.h"

namespace {
// Builds the frame that the settings sheets share and routes its buttons. A derived sheet adds its
// pages and supplies LeavePages, through which both OK and Apply save; the pages report back
// through SetModified, which drives the Apply button. The buttons' object names are their control
// numbers, and F1 reads such a name from the focused control to choose the help anchor.
const int kIdApply = 12321;  // the sheet's Apply button
const int kIdHelp = 9;       // the sheet's Help button
}  // namespace

cxQtSheet::cxQtSheet(const QString& caption, bool withApply, const char* helpFileName, QWidget* parent)
    : QDialog(parent), m_pApply(nullptr), m_sHelpPage(CXQT_HelpPage(helpFileName)) {
  setWindowTitle(caption);
  setWindowIcon(CXQT_ProgramIcon());
  auto* layout = new QVBoxLayout(this);
  m_pPages = new QTabWidget(this);
  layout->addWidget(m_pPages);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  m_pOk = new QPushButton(tr("OK"), this);
  m_pOk->setObjectName(QString::number(IDOK));
  m_pOk->setDefault(true);
  buttons->addWidget(m_pOk);
  m_pCancel = new QPushButton(tr("Cancel"), this);
  m_pCancel->setObjectName(QString::number(IDCANCEL));
  // Without this a focused Cancel would become the dialog's default button and take the Enter key
  // from OK.
  m_pCancel->setAutoDefault(false);
  buttons->addWidget(m_pCancel);
  if (withApply) {
    m_pApply = new QPushButton(tr("&Apply"), this);
    m_pApply->setObjectName(QString::number(kIdApply));
    m_pApply->setAutoDefault(false);
    m_pApply->setEnabled(false);
    buttons->addWidget(m_pApply);
    connect(m_pApply, &QPushButton::clicked, this, &cxQtSheet::_onApply);
  }
  m_pHelp = new QPushButton(tr("Help"), this);
  m_pHelp->setObjectName(QString::number(kIdHelp));
  m_pHelp->setAutoDefault(false);
  m_pHelp->setVisible(!m_sHelpPage.isEmpty());
  buttons->addWidget(m_pHelp);
  layout->addLayout(buttons);
  connect(m_pOk, &QPushButton::clicked, this, &cxQtSheet::_onOk);
  connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_pHelp, &QPushButton::clicked, this, [this] { CXQT_OpenHelp(m_sHelpPage, 0); });
}

void cxQtSheet::AddPage(QWidget* page, const QString& title) { m_pPages->addTab(page, title); }

void cxQtSheet::SetModified(bool modified) {
  if (m_pApply) m_pApply->setEnabled(modified);
}

// Without an Apply button this is false even after edits, so a page on such a sheet cannot learn
// of changes here.
bool cxQtSheet::ApplyEnabled() const { return m_pApply && m_pApply->isEnabled(); }

void cxQtSheet::CancelToClose() { m_pCancel->setText(tr("Close")); }

void cxQtSheet::_onOk() {
  if (LeavePages()) accept();
}

void cxQtSheet::_onApply() {
  // When a page refuses to be left, Apply stays enabled and the edits stay pending.
  if (LeavePages()) SetModified(false);
}

void cxQtSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && !m_sHelpPage.isEmpty()) {
    QWidget* focus = focusWidget();
    // A name that is not a number gives 0, the same value the Help button passes.
    CXQT_OpenHelp(m_sHelpPage, focus ? focus->objectName().toInt() : 0);
    return;
  }
  QDialog::keyPressEvent(event);
}
