// The login prompt's face; see dlgGetUPAFace.h.
#include "dlgGetUPAFace.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "cxToolsUi/cxQtUi.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {

// Text that fits a field of size bytes with its NUL, cut at a character boundary.
QString _FromField(const char* field, size_t size) { return QString::fromUtf8(field, strnlen(field, size)); }

// Runs the prompt modally on the caller's block and turns the outcome into the Win32 answer. The
// block changes only when the answer is IDOK, because accept() is the one place that writes to it.
// A null block counts as Cancel, since the constructor reads the fields straight away.
int _ShowLoginPrompt(QWidget* owner, void* data) {
  if (!data) return IDCANCEL;
  dlgGetUPAFace dialog(static_cast<dlgGetUPA*>(data), owner);
  return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

}  // namespace

// Keeps the pointer to data and doesn't copy the block, so the block must outlive the dialog.
dlgGetUPAFace::dlgGetUPAFace(dlgGetUPA* data, QWidget* parent) : QDialog(parent), m_pData(data) {
  setObjectName("dlgGetUPA");
  setWindowTitle("Login Information");
  QVBoxLayout* layout = new QVBoxLayout(this);
  QGroupBox* group = new QGroupBox(" Enter Login Information ", this);
  QFormLayout* form = new QFormLayout(group);
  m_pUser = new QLineEdit(_FromField(data->m_szUsername, sizeof data->m_szUsername), group);
  m_pUser->setObjectName("1008");
  // The last byte is kept for the NUL: a field of 16 bytes would allow 15 characters. Qt counts
  // UTF-16 units here, not UTF-8 bytes.
  m_pUser->setMaxLength(static_cast<int>(sizeof data->m_szUsername) - 1);
  QLabel* userLabel = new QLabel("&Username:", group);
  userLabel->setBuddy(m_pUser);
  form->addRow(userLabel, m_pUser);
  m_pPassword = new QLineEdit(_FromField(data->m_szPassword, sizeof data->m_szPassword), group);
  m_pPassword->setObjectName("1010");
  m_pPassword->setEchoMode(QLineEdit::Password);
  m_pPassword->setMaxLength(static_cast<int>(sizeof data->m_szPassword) - 1);
  QLabel* passwordLabel = new QLabel("&Password:", group);
  passwordLabel->setBuddy(m_pPassword);
  form->addRow(passwordLabel, m_pPassword);
  m_pSave = new QCheckBox("&Save this and don't prompt me again.", group);
  m_pSave->setObjectName("1014");
  m_pSave->setChecked(data->m_nSave != 0);
  form->addRow(m_pSave);
  layout->addWidget(group);
  QDialogButtonBox* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
  // QDialog::accept is virtual, so this connection still runs the override below, which copies the
  // fields back.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setWindowIcon(CXQT_ProgramIcon());
  (m_pUser->text().isEmpty() ? m_pUser : m_pPassword)->setFocus();
}

// The copying must come before QDialog::accept(), which ends exec() and lets the caller read the
// block. Cancel goes through reject() and leaves the block as it was.
void dlgGetUPAFace::accept() {
  // The fields take what fits, cut at a character boundary (the edits already hold no more bytes than that
  // in ASCII; other characters take more bytes).
  platform::CopyTextCut(m_pData->m_szUsername, sizeof m_pData->m_szUsername, m_pUser->text().toUtf8().constData());
  platform::CopyTextCut(m_pData->m_szPassword, sizeof m_pData->m_szPassword, m_pPassword->text().toUtf8().constData());
  m_pData->m_nSave = m_pSave->isChecked() ? 1 : 0;
  QDialog::accept();
}

// Call this before a prompt is asked for under DLGGETUPA_NAME, the name by which the window also
// shows dialogs relayed from the system process.
void TSMON_RegisterDialogs() { CXQT_RegisterDialog(DLGGETUPA_NAME, &_ShowLoginPrompt); }
