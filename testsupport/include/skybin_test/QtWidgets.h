// What the dialogs' tests share: a widget saved as a screenshot, and a control found by its id. Header-only; for
// tests linked with Qt Widgets and sbToolsUi. Threading: the GUI thread only.
#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

#include "cxToolsUi/cxQtUi.h"

namespace skybin_test {

// Saves what widget shows as <name>.png in SKYBIN_SCREENSHOT_DIR (else the current folder).
inline void SaveScreenshot(QWidget* widget, const QString& name) {
  QString folder = qEnvironmentVariable("SKYBIN_SCREENSHOT_DIR", QDir::currentPath());
  QDir().mkpath(folder);
  widget->grab().save(QDir(folder).filePath(name + ".png"));
}

// The control numbered id below root, as a T (null when it is none or not a T).
template <class T>
T* Control(QWidget* root, int id) {
  return qobject_cast<T*>(CXQT_Control(root, id));
}

}  // namespace skybin_test
