// dlgConnect: the launcher's main dialog (account, password, drive letter, Connect, Settings, Sign up, About).
// It binds the decisions of sbLauncher.h; the site "Skybin" is its own. Lives on the user-interface thread.
#pragma once

#include <QDialog>
#include <memory>

#include "cxSiteMgr/cxSiteParams.h"

namespace Ui {
class dlgConnect;
}
class dlgStatus;

class dlgConnect : public QDialog {
  Q_OBJECT

 public:
  // Runs the start-up rules: the drive list, the site (made at first start), the saved credentials.
  explicit dlgConnect(QWidget* parent = nullptr);
  ~dlgConnect() override;

  cxSiteParams& Site() { return m_site; }

 public slots:
  void OnConnect();
  void OnSettings();
  void OnSignUp();
  void OnAbout();
  // Connect is enabled only with a username, a password and a selected drive.
  void UpdateControls();

 signals:
  // The status window of a Connect appeared or its percent text changed.
  void statusPercentChanged(QWidget* status, const QString& percent);

 private:
  class StatusView;

  std::unique_ptr<Ui::dlgConnect> m_pUi;
  cxSiteParams m_site;  // the site "Skybin"
};
