// skybin-shell: the shell of the drive's shell extension for the Linux file managers. Lists the extension's menu
// for a selection, invokes one of its commands, or shows its property pages (Qt); --help and --version print and
// end. Runs on the main thread only.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgPropAttrSheet.h"
#include "platform/ui.h"
#include "platform/version.h"
#include "sbShell.h"

namespace {

// Turns one command line into one run of the shell extension. main() checks the arguments first,
// starts Qt only where windows may be needed, then loads the extension and selects the paths
// before it asks for a menu, a command or pages. Problems go to stderr through _usage() and
// _fail(), which also give the exit status: 2 for a wrong call or an unknown command, 1 when
// something fails or nothing is offered.
const char kUsage[] =
    "usage: skybin-shell menu PATH...\n"
    "       skybin-shell invoke COMMAND PATH...\n"
    "       skybin-shell properties PATH\n"
    "       skybin-shell [--help | --version]\n"
    "The Skybin commands and pages of files and folders on a connected Skybin drive, as a file manager's menu\n"
    "offers them. menu lists the \"Skybin\" submenu (each command's number, text and help); invoke runs one command,\n"
    "named by its number or its text (\"Clear file cache\"); properties shows the item's page, or the site's\n"
    "settings for the drive itself (needs a display). The commands apply to one selected item; for anything else\n"
    "(two items, a path off the drive) nothing is offered and the exit status is 1.\n";

int _usage(const char* problem) {
  std::fprintf(stderr, "skybin-shell: %s\n%s", problem, kUsage);
  return 2;
}

int _fail(const std::string& text) {
  std::fprintf(stderr, "skybin-shell: %s\n", text.c_str());
  return 1;
}

// Joins with a comma only between entries: "/a" and "/b" give "/a, /b".
std::string _joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

int _nothingOffered(const std::vector<std::string>& paths) {
  return _fail("nothing of Skybin for " + _joined(paths) +
               " (a single item on a connected Skybin drive has the Skybin commands)");
}

// The desktop's presenters when there is a display: message boxes and dialogs of the libraries become windows.
std::unique_ptr<QApplication> _startQt(int& argc, char** argv) {
  // Comes first because the presenters create widgets, which need an application object.
  // QApplication keeps a reference to argc and may take Qt's own options out of argv, hence the
  // int& and the copies main() makes beforehand.
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("skybin-shell");
  QApplication::setDesktopFileName("skybin");
  CXQT_InstallPresenters();
  CXSMGR_RegisterDialogs();
  SBSHELL_RegisterDialogs();
  return application;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken as an option only when it is the sole argument; with more arguments it falls through and
  // is reported as an unknown command.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const std::string version = platform::ProgramVersion();
    std::printf("skybin-shell %s\n", version.empty() ? "(no version record)" : version.c_str());
    return 0;
  }
  if (argc < 2) return _usage("a command is needed");
  const std::string command = argv[1];
  std::vector<std::string> paths;
  std::string verb;
  // Index of the first path. For "invoke 3 /x/a" the verb is "3" and the paths start at argv[3];
  // for the other commands they start at argv[2].
  int first = 2;
  if (command == "invoke") {
    if (argc < 3) return _usage("invoke needs a command and a path");
    verb = argv[2];
    first = 3;
  } else if (command != "menu" && command != "properties") {
    return _usage(("unknown command " + command).c_str());
  }
  for (int i = first; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) return _usage("a path is needed");
  if (command == "properties" && paths.size() != 1) return _usage("properties takes one path");
  // Refused before the extension is loaded, since pages can only be shown as windows.
  if (command == "properties" && !CXQT_HaveDisplay()) return _fail("properties needs a display");

  std::unique_ptr<QApplication> application;
  // menu only prints and does without Qt. invoke takes windows when there is a display and
  // otherwise goes on without them.
  if (command != "menu" && CXQT_HaveDisplay()) application = _startQt(argc, argv);

  // Declared after the application, so it is destroyed first and the extension object is released
  // while Qt still exists.
  sbShell shell;
  // Select() runs only after a successful Load(), and Error() holds the text of whichever of the
  // two failed.
  if (!shell.Load() || !shell.Select(paths)) return _fail(shell.Error());

  if (command == "menu") {
    std::vector<sbShellItem> items = shell.Menu();
    if (items.empty()) return _nothingOffered(paths);
    for (const sbShellItem& item : items) {
      std::string indent(static_cast<size_t>(item.m_nDepth) * 4, ' ');
      if (item.m_bPopup) {
        std::printf("%s%s >\n", indent.c_str(), item.m_sText.c_str());
      } else if (item.m_bSeparator) {
        std::printf("%s----\n", indent.c_str());
      } else {
        // The number printed is the offset that invoke accepts, followed by the text, a tab and
        // the help.
        std::printf("%s%d  %s\t%s\n", indent.c_str(), item.m_nOffset, item.m_sText.c_str(), item.m_sHelp.c_str());
      }
    }
    return 0;
  }
  if (command == "invoke") {
    int result = shell.Invoke(verb);
    if (result == 1) return _nothingOffered(paths);
    if (result == 2) {
      std::fprintf(stderr, "skybin-shell: %s\n", shell.Error().c_str());
      return 2;
    }
    return 0;
  }
  std::vector<HPROPSHEETPAGE> pages = shell.Pages();
  if (pages.empty()) return _nothingOffered(paths);
  for (HPROPSHEETPAGE page : pages) platform::ShowDialog(nullptr, page->m_pszDialogName, page);
  // A handle must stay live while its dialog is shown, so the pages are let go only after the last
  // one has closed.
  for (HPROPSHEETPAGE page : pages) DestroyPropertySheetPage(page);
  return 0;
}
