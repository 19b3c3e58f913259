// cxQtSheet: a property sheet (pages in tabs; OK, Cancel, Apply and Help) that the settings sheets build on.
// Apply is enabled while a page holds changes; after an Apply, Cancel reads Close. Lives on the user-interface
// thread.
#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class QTabWidget;

class cxQtSheet : public QDialog {
  Q_OBJECT

 public:
  // withApply: the sheet offers Apply. helpFileName: the sheet's help file ("sbSMgr.hlp"); Help is hidden when
  // its page is missing.
  cxQtSheet(const QString& caption, bool withApply, const char* helpFileName, QWidget* parent = nullptr);

  void AddPage(QWidget* page, const QString& title);
  // A page's controls changed (or no longer hold changes).
  void SetModified(bool modified);
  // True while Apply is offered and enabled: there are unapplied changes.
  bool ApplyEnabled() const;
  // Turns Cancel into Close: what was applied stays.
  void CancelToClose();

 protected:
  // Leaves the pages (OK, Apply): true when every page may be left.
  virtual bool LeavePages() = 0;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _onOk();
  void _onApply();

  QTabWidget* m_pPages;
  QPushButton* m_pOk;
  QPushButton* m_pCancel;
  QPushButton* m_pApply;  // null when the sheet has none
  QPushButton* m_pHelp;
  QString m_sHelpPage;  // empty when the help page is missing
};
