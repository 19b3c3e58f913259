// The item property page dlgPropAttr ("Skybin") of the drive's shell extension in a sheet of its own, as
// skybin-shell shows it: where the item lives, the permission boxes (read-only: the service keeps no permissions)
// and "Clear from Cache". The rules are the extension's (tsNp32/tsShellExt.h). Lives on the user-interface thread.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class dlgPropAttr;
}
class dlgPropAttr;
class QCheckBox;
class QTabWidget;

class dlgPropAttrSheet : public QDialog {
  Q_OBJECT

 public:
  // The sheet on the page's dialog (not owned); the page is initialised and made active at once.
  explicit dlgPropAttrSheet(dlgPropAttr* dialog, QWidget* parent = nullptr);
  ~dlgPropAttrSheet() override;

  QWidget* Page() const { return m_pPage; }

 private:
  void _show();
  void _checksChanged();

  std::unique_ptr<Ui::dlgPropAttr> m_pUi;
  dlgPropAttr* m_pDialog;    // the page's rules (the extension's, one per process)
  QWidget* m_pPage;          // the "Skybin" page
  QCheckBox* m_apChecks[9];  // owner r w x, group r w x, world r w x
  bool m_bLoading = false;   // the controls are being filled
};

// Registers the face of "dlgPropAttr" with the desktop programs' dialog presenter: it shows the page handle it is
// given in a dlgPropAttrSheet (IDCANCEL for a handle that is no live dlgPropAttr page).
void SBSHELL_RegisterDialogs();
