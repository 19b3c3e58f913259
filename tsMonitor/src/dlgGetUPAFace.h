// The face of the login prompt "dlgGetUPA" (caption "Login Information"): the user name, the password (masked)
// and "Save this and don't prompt me again.", filled from the servicer's data block and copied back on OK.
// Lives on the user-interface thread.
#pragma once

#include <QDialog>

#include "tsNp32/tsNp32.h"

class QCheckBox;
class QLineEdit;

class dlgGetUPAFace : public QDialog {
  Q_OBJECT

 public:
  dlgGetUPAFace(dlgGetUPA* data, QWidget* parent = nullptr);

 public slots:
  void accept() override;

 private:
  dlgGetUPA* m_pData;
  QLineEdit* m_pUser;
  QLineEdit* m_pPassword;
  QCheckBox* m_pSave;
};

// Registers the faces of the provider's dialogs ("dlgGetUPA") with the desktop programs' dialog presenter.
void TSMON_RegisterDialogs();
