// The About box's face. Texts from the version record are shown as plain text.
#include "dlgAbout.h"

#include <QKeyEvent>
#include <QPushButton>

#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "platform/process.h"
#include "ui_dlgAbout.h"

namespace {

void _openPage(const char* address) { ShellExecuteA(nullptr, "open", address, nullptr, nullptr, SW_SHOWNORMAL); }

}  // namespace

dlgAbout::dlgAbout(const cxAboutData& data, QWidget* parent) : QDialog(parent), m_pUi(new Ui::dlgAbout) {
  m_pUi->setupUi(this);
  setWindowIcon(CXQT_ProgramIcon());
  m_pUi->picture->setPixmap(QIcon(CXQT_AboutPicturePath()).pixmap(QSize(96, 96)));
  m_pUi->id6002->setText(QString::fromUtf8(data.m_sProductName.c_str()));
  m_pUi->id6003->setText(QString::fromUtf8(data.m_sVersion.c_str()));
  m_pUi->id6004->setText(QString::fromUtf8(data.m_sDescription.c_str()));
  m_pUi->id6005->setText(QString::fromUtf8(data.m_sCopyright.c_str()));
  m_pUi->id6014->setText(QString::fromUtf8(data.m_sService.c_str()));
  m_pUi->id6015->setText(QString::fromUtf8(data.m_sPartners.c_str()));
  connect(m_pUi->id6013, &QPushButton::clicked, this, [] { _openPage(CXABOUT_SERVICE_PAGE); });
  connect(m_pUi->id6009, &QPushButton::clicked, this, [] { _openPage(CXABOUT_PARTNER_PAGE); });
  connect(m_pUi->id1, &QPushButton::clicked, this, &QDialog::accept);
  m_sHelpPage = CXQT_HelpPage(CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_HELPFILE));
  CXQT_NumberControls(this);
}

dlgAbout::~dlgAbout() = default;

void dlgAbout::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && !m_sHelpPage.isEmpty()) {
    // Help for the control with the focus when it is one of those the page describes, else the page's top.
    QWidget* focus = focusWidget();
    int id = focus ? focus->objectName().toInt() : 0;
    CXQT_OpenHelp(m_sHelpPage, (id == 1 || (id >= 6002 && id <= 6005)) ? id : 0);
    return;
  }
  QDialog::keyPressEvent(event);
}
