// skybin-shell's shell side: loading the extension, handing it the selection, reading its menu and pages.
// Threading: one thread.
#include "sbShell.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wnet.h"
#include "tsNp32/tsShellExt.h"

namespace {

// The library the class id names (InProcServer32, written by the system process), else the one this program
// was built with.
std::string _serverPath() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, TSD_SHELLEXT_SERVER_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char path[MAX_PATH * 4] = "";
    // In: the buffer's size in bytes. The query overwrites it with the length of the value.
    DWORD size = sizeof path;
    LONG status = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    std::string host;
    // The registered library counts only if the value is not empty, maps to a host path and names
    // an existing file. Otherwise the lookup goes on to the built-in library below.
    if (status == ERROR_SUCCESS && path[0] && platform::DosPathToHost(path, host) && std::filesystem::exists(host))
      return path;
  }
  char own[MAX_PATH * 4] = "";
  // The address of a function inside the library identifies the module it was loaded from, so no
  // file name has to be known here.
  HMODULE module = ModuleFromAddress(reinterpret_cast<const void*>(&TSNP_PropAttrOfPage));
  return module && GetModuleFileNameA(module, own, sizeof own) ? own : std::string();
}

// Makes menu texts and typed verbs comparable: trailing dots and blanks go, then each '&' is
// dropped and letters are lowered. "Program &Options..." and "program options" both become
// "program options"; dots inside the text stay.
std::string _lowerKey(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  std::string key;
  for (char c : text) {
    if (c != '&') key += platform::AsciiLower(c);
  }
  return key;
}

// Appends the entries in the order they are displayed. A pop-up is stored before its own entries,
// which follow one level deeper, so the flat list can be printed as an indented tree.
void _readMenu(HMENU menu, int depth, IContextMenu* commands, std::vector<sbShellItem>& items) {
  platform::MenuItem item;
  for (int position = 0; platform::GetMenuItem(menu, position, &item); ++position) {
    sbShellItem entry;
    entry.m_nDepth = depth;
    entry.m_sText = item.m_sText;
    if (item.m_nFlags == MF_POPUP) {
      entry.m_bPopup = true;
      items.push_back(entry);
      _readMenu(item.m_hPopup, depth + 1, commands, items);
      // A pop-up is no command: it keeps the offset -1 and is not asked for help.
      continue;
    }
    entry.m_bSeparator = item.m_nFlags == MF_SEPARATOR;
    // Ids start at SBSHELL_FIRST_ID while the extension counts its commands from 0, so id 1
    // becomes offset 0 and id 4 offset 3. A separator gets a number here too, so callers must test
    // m_bSeparator first.
    entry.m_nOffset = static_cast<int>(item.m_nId) - SBSHELL_FIRST_ID;
    if (!entry.m_bSeparator) {
      char help[1024] = "";
      commands->GetCommandString(static_cast<UINT_PTR>(entry.m_nOffset), GCS_HELPTEXTA, nullptr, help, sizeof help);
      entry.m_sHelp = help;
    }
    items.push_back(entry);
  }
}

}  // namespace

sbShell::~sbShell() {
  if (m_pInit) m_pInit->Release();
  // The library stays loaded: pages it made may still be let go (it never asks to be unloaded either).
}

bool sbShell::Load() {
  std::string path = _serverPath();
  m_hLibrary = path.empty() ? nullptr : LoadLibraryA(path.c_str());
  if (!m_hLibrary) {
    m_sError = "cannot load the shell extension library" + (path.empty() ? std::string() : " " + path);
    return false;
  }
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m_hLibrary, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  if (!getClassObject ||
      getClassObject(CLSID_TsdShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK || !factory) {
    m_sError = "the library " + path + " offers no Skybin shell extension";
    return false;
  }
  HRESULT created = factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&m_pInit));
  // The created object holds its own reference, so the factory can go whether or not the creation
  // worked.
  factory->Release();
  if (created != S_OK || !m_pInit) {
    m_sError = "the shell extension could not be created";
    return false;
  }
  return true;
}

std::string sbShell::DosPathOf(const std::string& hostPath) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(hostPath, error);
  if (error) return std::string();
  // Resolves "." and ".." by text alone, without following links, so the mount points below can be
  // compared as plain strings.
  std::string host = absolute.lexically_normal().string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // A connected drive as the system process reports it, whatever folder the drives live in.
  std::vector<platform::Redirection> drives;
  platform::WNetListRedirections(&drives);
  for (const platform::Redirection& drive : drives) {
    const std::string& mount = drive.m_sMountPoint;
    // Two characters are needed for the letter and colon taken by substr(0, 2).
    if (mount.empty() || drive.m_sLocal.size() < 2) continue;
    if (host == mount) return drive.m_sLocal.substr(0, 2) + "\\";
    // The slash test keeps the match on a folder boundary: with the mount /d/X, the path
    // /d/X/a/b.txt becomes X:\a\b.txt, while /d/X2/a is not taken for this drive.
    if (host.compare(0, mount.size(), mount) == 0 && host[mount.size()] == '/') {
      std::string rest = host.substr(mount.size() + 1);
      for (char& c : rest) {
        if (c == '/') c = '\\';
      }
      return drive.m_sLocal.substr(0, 2) + "\\" + rest;
    }
  }
  return platform::HostPathToDos(host);
}

// Needs a successful Load() first, as m_pInit is used untested. All paths are converted before the
// extension hears of any, so a refused path leaves its earlier selection as it was.
bool sbShell::Select(const std::vector<std::string>& hostPaths) {
  std::vector<std::string> dosPaths;
  for (const std::string& hostPath : hostPaths) {
    std::string dos = DosPathOf(hostPath);
    if (dos.empty()) {
      m_sError = hostPath + ": cannot name this path";
      return false;
    }
    // Exactly 1024 characters still pass; 1025 are refused.
    if (dos.size() > SBSHELL_PATH_MAX) {
      m_sError = hostPath + ": the path is longer than " + std::to_string(SBSHELL_PATH_MAX) + " characters";
      return false;
    }
    dosPaths.push_back(dos);
  }
  IDataObject* data = platform::CreatePathDataObject(dosPaths);
  if (!data) {
    m_sError = "out of memory";
    return false;
  }
  m_pInit->Initialize(nullptr, data, nullptr);
  data->Release();
  return true;
}

// Builds a throwaway menu, lets the extension fill it and copies it into plain entries, so nothing
// in the result depends on the menu handle destroyed at the end.
std::vector<sbShellItem> sbShell::Menu() {
  std::vector<sbShellItem> items;
  IContextMenu* commands = nullptr;
  if (!m_pInit || m_pInit->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&commands)) != S_OK) return items;
  HMENU menu = CreatePopupMenu();
  HRESULT added = commands->QueryContextMenu(menu, 0, SBSHELL_FIRST_ID, SBSHELL_LAST_ID, CMF_NORMAL);
  // On success the code part of the result tells how many ids were used; 0 means that nothing was
  // added for this selection.
  if (SUCCEEDED(added) && HRESULT_CODE(added) > 0) _readMenu(menu, 0, commands, items);
  DestroyMenu(menu);
  commands->Release();
  return items;
}

// Reads the menu afresh, so the verb is matched against what the extension offers for the current
// selection.
int sbShell::Invoke(const std::string& verb) {
  std::vector<sbShellItem> items = Menu();
  bool offered = false;
  int offset = -1;
  std::string names;
  for (const sbShellItem& item : items) {
    if (item.m_bSeparator || item.m_bPopup) continue;
    offered = true;
    names += "\n  " + std::to_string(item.m_nOffset) + "  " + item.m_sText;
    // Either the number or the text may match. The loop does not stop at a match, because it also
    // collects the names for the error text; if two entries match, the later one is used.
    if (verb == std::to_string(item.m_nOffset) || _lowerKey(verb) == _lowerKey(item.m_sText)) offset = item.m_nOffset;
  }
  if (!offered) return 1;
  if (offset < 0) {
    m_sError = "no command '" + verb + "' here; the commands are:" + names;
    return 2;
  }
  IContextMenu* commands = nullptr;
  if (m_pInit->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&commands)) != S_OK) return 1;
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // A command offset travels in the low word of the verb pointer, with the high word zero; that is
  // how it is told apart from a verb given as a string.
  info.lpVerb = MAKEINTRESOURCEA(offset);
  info.nShow = 1;
  commands->InvokeCommand(&info);
  commands->Release();
  return 0;
}

std::vector<HPROPSHEETPAGE> sbShell::Pages() {
  std::vector<HPROPSHEETPAGE> pages;
  IShellPropSheetExt* sheet = nullptr;
  if (!m_pInit || m_pInit->QueryInterface(IID_IShellPropSheetExt, reinterpret_cast<void**>(&sheet)) != S_OK)
    return pages;
  sheet->AddPages(
      [](HPROPSHEETPAGE page, LPARAM value) -> BOOL {
        // A lambda passed as a plain callback cannot capture, so the vector's address comes in
        // through the LPARAM. AddPages() calls back before it returns, while the vector is still
        // in scope.
        reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(value)->push_back(page);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&pages));
  sheet->Release();
  return pages;
}
