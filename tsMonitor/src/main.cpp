// skybin-monitor: the tray monitor. One runs per user: a second start asks the running one to show its window
// and ends. Stores its own location so that the drive can start it when a drive connects.
// Runs on the main thread (the window's socket delivers on a thread of its own).
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgGetUPAFace.h"
#include "dlgTsdMonitor.h"
#include "platform/process.h"
#include "platform/version.h"
#include "platform/window.h"

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111
#endif

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(
        "usage: skybin-monitor [--help | --version]\n"
        "The tray monitor: the drive's activity, the current transfer, the quota and the copies waiting\n"
        "for upload (needs a display). One runs per user; starting it again shows its window.\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const std::string version = platform::ProgramVersion();
    std::printf("skybin-monitor %s\n", version.empty() ? "(no version record)" : version.c_str());
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "skybin-monitor: unknown argument %s (see --help)\n", argv[1]);
    return 2;
  }
  if (!CXQT_HaveDisplay()) {
    std::fputs(
        "skybin-monitor: no display: the monitor needs a desktop (skybinctl monitor shows the same in a "
        "terminal)\n",
        stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("skybin-monitor");
  QApplication::setDesktopFileName("skybin-monitor");
  QApplication::setQuitOnLastWindowClosed(false);
  CXQT_InstallPresenters();
  CXSMGR_RegisterDialogs();
  TSMON_RegisterDialogs();

  dlgTsdMonitor sheet;
  if (!sheet.OpenWindow()) {
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      HWND running = FindWindowA(nullptr, TSMON_TITLE);
      if (running) PostMessageA(running, WM_COMMAND, IDM_MON_SHOW, 0);
      return 0;
    }
    std::fprintf(stderr, "skybin-monitor: cannot open the window \"%s\": error %lu\n", TSMON_TITLE,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  // The drive starts the monitor from here when a drive connects.
  char location[1024] = {};
  if (GetModuleFileNameA(nullptr, location, sizeof location)) {
    cxAppParams app;
    app.APP_LoadParams();
    if (app.SetTsdMonLoc(location)) app.APP_SaveParams();
  }

  QObject::connect(&sheet, &dlgTsdMonitor::quitRequested, &application, &QApplication::quit, Qt::QueuedConnection);
  int result = application.exec();
  CXQT_RemovePresenters();
  return result;
}
