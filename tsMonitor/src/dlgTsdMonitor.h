// dlgTsdMonitor: the monitor's window "Skybin Monitor" with its one page, its tray icon and menu, and the
// program's commands. The window is also the socket window the drive sends its records to.
// Threading: the user-interface thread; the socket window's delivery thread only hands records to the page
// and posts commands.
#pragma once

#include <QIcon>
#include <QTimer>
#include <QWidget>
#include <string>

#include "platform/window.h"

class QMenu;
class QSystemTrayIcon;
class dlgPropMappedDrive;

// The monitor's icons (110 program, 112 idle, 117 and 118 transfer), drawn in SVG.
QIcon tsmonIcon(int iconId);

// Window-level command ids.
enum MonitorCommand {
  IDM_MON_KERNEL = 1001,
  IDM_MON_DISCONNECT = 1003,
  IDM_MON_OPTIONS = 1006,
  IDM_MON_SETTINGS = 1007,
  IDM_MON_ABOUT = 1008,
  IDM_MON_QUIT = 1013,
  IDM_MON_SHOW = 1014,
  IDM_MON_TRAY_MENU = 50436,
};

#define TSMON_TITLE "Skybin Monitor"

class dlgTsdMonitor : public QWidget {
  Q_OBJECT

 public:
  explicit dlgTsdMonitor(QWidget* parent = nullptr);
  ~dlgTsdMonitor() override;

  // Opens the socket window; false when another monitor holds it (last error 183) or it cannot be made.
  bool OpenWindow();
  dlgPropMappedDrive* Page() const { return m_pPage; }
  QMenu* TrayMenu() const { return m_pMenu; }
  bool TrayShown() const;
  int TrayIconId() const { return m_nTrayIcon; }
  // How long to wait for a tray before the window is shown instead (tests shorten it).
  static void SetTrayWait(int milliseconds);

 public slots:
  void OnCommand(int id);
  // The tray icon was clicked (reason as QSystemTrayIcon gives it).
  void OnTrayActivated(int reason);
  void ToggleShown();

 signals:
  // The program should end (Disconnect, Quit).
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _TryAddTray();
  void _SetTrayIcon(int iconId);
  void _Disconnect();
  void _PlaceBottomRight();
  LRESULT _OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void _ShowRelayedDialog(const std::string& bytes);

  dlgPropMappedDrive* m_pPage = nullptr;
  QMenu* m_pMenu = nullptr;
  QSystemTrayIcon* m_pTray = nullptr;
  QTimer m_trayTimer;   // tries to add the tray icon every second until it is shown
  QTimer m_clickTimer;  // a single click shows the menu unless a double click follows
  int m_nTrayTries = 0;
  bool m_bNoTray = false;  // no tray appeared in time: the window stands in for it
  int m_nTrayIcon = 110;
  platform::WindowHost m_window;
  UINT m_nKernelMessage = 0;
  UINT m_nDialogMessage = 0;  // a dialog the system process asks this program to show
};
