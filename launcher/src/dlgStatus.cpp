// The status window of Connect.
#include "dlgStatus.h"

#include <QApplication>
#include <algorithm>

#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "ui_dlgStatus.h"

dlgStatus::dlgStatus(QWidget* parent) : QDialog(parent), m_pUi(new Ui::dlgStatus) {
  m_pUi->setupUi(this);
  setWindowTitle(QString::fromUtf8(CX_TEXT(SKYBIN_GetInstance(), IDS_SKYBIN_STATUS_TITLE)));
  setWindowIcon(CXQT_ProgramIcon());
  m_pUi->icon->setPixmap(CXQT_ProgramIcon().pixmap(QSize(32, 32)));
  // Sets the first percent text here, so that Update emits percentTextChanged only for a later
  // change.
  m_pUi->id1004->setText(QString::fromStdString(m_progress.PercentText()));
  CXQT_NumberControls(this);
}

dlgStatus::~dlgStatus() = default;

void dlgStatus::SetText(const char* text) {
  // Events are handled before the new text is set, so the text itself is painted when events are
  // next handled, usually by the following Update.
  QApplication::processEvents();
  m_pUi->id1005->setText(QString::fromUtf8(text ? text : ""));
}

void dlgStatus::Update() {
  QApplication::processEvents();
  m_pUi->id1003->setRange(m_progress.Lower(), m_progress.Upper());
  // A position beyond the range shows as a full or empty bar; the percent text is computed
  // separately from the unclamped position.
  m_pUi->id1003->setValue(std::clamp(m_progress.Pos(), m_progress.Lower(), m_progress.Upper()));
  QString percent = QString::fromStdString(m_progress.PercentText());
  if (m_pUi->id1004->text() != percent) {
    m_pUi->id1004->setText(percent);
    emit percentTextChanged(percent);
  }
}
