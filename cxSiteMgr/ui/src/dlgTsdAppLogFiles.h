// dlgTsdAppLogFiles: the log-file page ("Logfiles"), and dlgTsdAppParams, the application settings sheet that
// holds it. Live on the user-interface thread.
#pragma once

#include <QWidget>
#include <memory>

#include "cxQtSheet.h"
#include "cxSiteMgr/cxSitePages.h"

namespace Ui {
class dlgTsdAppLogFiles;
}
class QLineEdit;

class dlgTsdAppLogFiles : public QWidget {
  Q_OBJECT

 public:
  explicit dlgTsdAppLogFiles(cxQtSheet* sheet);
  ~dlgTsdAppLogFiles() override;

  // Loads the application settings and shows the two switches and the two names.
  void Activate();
  cxAppLogValues Values() const;
  // Saves all application settings with the page's values; false when the page may not be left.
  bool Leave();

 private:
  void _browse(QLineEdit* field);

  std::unique_ptr<Ui::dlgTsdAppLogFiles> m_pUi;
  cxQtSheet* m_pSheet;  // the sheet holding the page
  bool m_bLoading;      // the controls are being filled: no change is the user's
};

class dlgTsdAppParams : public cxQtSheet {
  Q_OBJECT

 public:
  explicit dlgTsdAppParams(QWidget* parent = nullptr);
  dlgTsdAppLogFiles* Page() const { return m_pPage; }

 protected:
  bool LeavePages() override { return m_pPage->Leave(); }

 private:
  dlgTsdAppLogFiles* m_pPage;
};
