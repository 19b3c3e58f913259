// skybin-shell's shell side, apart from its windows: the drive's shell extension loaded as a shell loads it (the
// library named by the class id's InProcServer32 key, its DllGetClassObject), a selection of host paths handed to
// it as DOS paths, its context menu read back, a command invoked by its text or offset, and its property pages
// collected. Threading: one thread (the program's main thread).
#pragma once

#include <string>
#include <vector>

#include "platform/shellext.h"

// One entry of the extension's menu as the shell lists it.
struct sbShellItem {
  int m_nDepth = 0;  // 0: the shell's menu, 1: inside a pop-up
  bool m_bSeparator = false;
  bool m_bPopup = false;
  int m_nOffset = -1;   // command offset from the first id (-1 for a pop-up)
  std::string m_sText;  // command text or pop-up title
  std::string m_sHelp;  // the command's help text (GetCommandString)
};

class sbShell {
 public:
  sbShell() = default;
  ~sbShell();
  sbShell(const sbShell&) = delete;
  sbShell& operator=(const sbShell&) = delete;

  // Loads the extension library and creates an extension object. False with Error() set when it cannot.
  bool Load();
  // Initialises the extension with the selection: each host path made absolute and turned into its DOS path
  // (a path on a connected drive becomes X:\...). False with Error() set when a path is refused (too long).
  bool Select(const std::vector<std::string>& hostPaths);
  // The extension's menu entries (empty when it offers nothing for the selection).
  std::vector<sbShellItem> Menu();
  // Invokes the command named by its offset ("3") or its menu text (letter case and a trailing "..." do not
  // matter). 0 done; 1 the extension offers nothing here; 2 no such command (Error() lists the commands).
  int Invoke(const std::string& verb);
  // The extension's property pages for the selection (each to be shown, then let go with
  // DestroyPropertySheetPage).
  std::vector<HPROPSHEETPAGE> Pages();

  const std::string& Error() const { return m_sError; }
  // The DOS path of a host path as the shell hands it over ("" when it cannot be made absolute).
  static std::string DosPathOf(const std::string& hostPath);

 private:
  HMODULE m_hLibrary = nullptr;
  IShellExtInit* m_pInit = nullptr;
  std::string m_sError;
};

// The most characters of a DOS path the shell hands over; a longer one is refused with an error.
#define SBSHELL_PATH_MAX 1024
// Command ids the shell gives the extension: first and last.
#define SBSHELL_FIRST_ID 1
#define SBSHELL_LAST_ID 0x7FFF
