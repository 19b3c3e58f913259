// skybin: the launcher. Shows the Connect dialog and ends when it closes; --help and --version print and end.
// Runs on the main thread only.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgConnect.h"
#include "platform/ui.h"
#include "platform/version.h"
#include "platform/winsock.h"
#include "sbLauncher.h"

int main(int argc, char** argv) {
  // Both options are answered before the display check, so they work without a desktop. They count
  // only as the sole argument; other arguments go on to QApplication.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs("usage: skybin [--help | --version]\n"
               "The launcher: type the account, pick a drive letter and connect the drive (needs a display).\n",
               stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const std::string version = platform::ProgramVersion();
    std::printf("skybin %s\n", version.empty() ? "(no version record)" : version.c_str());
    return 0;
  }
  // QApplication ends the process itself when it finds no display, so this test must come before
  // it to give a plain message and exit code 1.
  if (!CXQT_HaveDisplay()) {
    std::fprintf(stderr, "%s\n", CX_TEXT(SKYBIN_GetInstance(), IDS_SKYBIN_NO_DISPLAY));
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("skybin");
  QApplication::setDesktopFileName("skybin");
  // Must precede the first message box: the sockets error below, or the proxy question that the
  // dialog's constructor may ask.
  CXQT_InstallPresenters();
  CXSMGR_RegisterDialogs();
  WSADATA data;
  if (platform::WsStartup(0x0101, &data) != 0) {
    CX_MSG(CX_TEXT(SKYBIN_GetInstance(), IDS_SKYBIN_SOCKETS_FAILED), MB_OK);
    return 1;
  }
  dlgConnect dialog;
  // The result is not used: the exit code is 0 whether the drive was connected or the dialog was
  // cancelled.
  dialog.exec();
  return 0;
}
