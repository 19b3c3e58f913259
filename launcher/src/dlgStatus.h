// dlgStatus: the status window of Connect (modeless): the bar 1003, the percent text 1004 and the status text
// 1005. It is the launcher's sbStatusView: each update handles the waiting window messages first, so the windows
// repaint while Connect blocks. Lives on the user-interface thread.
#pragma once

#include <QDialog>
#include <memory>

#include "sbLauncher.h"

namespace Ui {
class dlgStatus;
}

class dlgStatus : public QDialog {
  Q_OBJECT

 public:
  explicit dlgStatus(QWidget* parent = nullptr);
  ~dlgStatus() override;

  void SetText(const char* text);
  sbStatusProgress& Progress() { return m_progress; }
  // Handles the waiting window messages, then shows the bar and, when it changed, the percent text.
  void Update();

 signals:
  void percentTextChanged(const QString& text);

 private:
  std::unique_ptr<Ui::dlgStatus> m_pUi;
  sbStatusProgress m_progress;  // the bar's range, position and percent text
};
