// dlgAbout: the face of the About box ("cxAbout"): the module's texts from a cxAboutData, the picture, the two
// "Tell Me More!" links and OK. Lives on the user-interface thread.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "cxTools/cxAbout.h"

namespace Ui {
class dlgAbout;
}

class dlgAbout : public QDialog {
  Q_OBJECT

 public:
  dlgAbout(const cxAboutData& data, QWidget* parent = nullptr);
  ~dlgAbout() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<Ui::dlgAbout> m_pUi;
  QString m_sHelpPage;  // the help page of cxTools.hlp, empty when missing
};
