// sbnp32 as an in-process shell extension of the mapped drive: the class id and the two server exports, the
// "Skybin" submenu's commands, and the rules of the item property page dlgPropAttr that its desktop face binds.
// Threading: an extension object is used by one thread at a time (the shell's); the page runs on the user-interface
// thread.
#pragma once

#include <string>

#include "platform/shellext.h"
#include "platform/wintypes.h"

// {a47c19e2-5b3d-4f60-9e21-c8d35a0f7b14}
inline constexpr CLSID CLSID_TsdShellExt = {
    0xa47c19e2, 0x5b3d, 0x4f60, {0x9e, 0x21, 0xc8, 0xd3, 0x5a, 0x0f, 0x7b, 0x14}};
// The class id's key under HKEY_CLASSES_ROOT; its default value is the library's DOS path.
#define TSD_SHELLEXT_SERVER_KEY "CLSID\\{a47c19e2-5b3d-4f60-9e21-c8d35a0f7b14}\\InProcServer32"

extern "C" {
// The class factory of CLSID_TsdShellExt asked for by interface id (IUnknown or IClassFactory): S_OK with one
// reference in *object; CLASS_E_CLASSNOTAVAILABLE for any other class id; E_NOINTERFACE; E_OUTOFMEMORY.
HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, void** object);
// Always S_FALSE: the library stays loaded.
HRESULT DllCanUnloadNow();
}

// The submenu's command offsets (from the shell's first id) and the events they raise (TSKRNL_ProcessEvent).
#define TSD_CMD_CANCEL 0         // "Cancel processing": event 10020
#define TSD_CMD_CLEAR_DIRS 2     // "Clear directory cache": event 10022
#define TSD_CMD_CLEAR_FILES 3    // "Clear file cache": event 10021
#define TSD_CMD_OPTIONS 5        // "Program Options...": event 10025
#define TSD_CMD_IDS_USED 8       // command ids QueryContextMenu takes
#define TSD_SHELL_PATH_MAX 1024  // longest selected path taken; a longer one selects nothing

// String ids of the shell extension (help texts of the commands, the page's texts).
#define IDS_TSNP_HELP_OPTIONS 1000        // help of "Program Options..."
#define IDS_TSNP_HELP_CLEAR_DIRS 1001     // help of "Clear directory cache"
#define IDS_TSNP_HELP_CLEAR_FILES 1002    // help of "Clear file cache"
#define IDS_TSNP_HELP_CANCEL 1003         // help of "Cancel processing"
#define IDS_TSNP_NO_PERMISSIONS 1004      // tooltip of the permission boxes
#define IDS_TSNP_PROPATTR_HELPFILE 59147  // "sbnp32.hlp"

// The item property page ("Skybin", dialog 108), one object per process. The face shows the values, reports the
// check boxes through SetChecks and the button through ClearFromCache.
#define DLGPROPATTR_NAME "dlgPropAttr"
#define DLGPROPATTR_SIGN 0x41504450u  // 'PDPA': a live page record of dlgPropAttr

class dlgPropAttr {
 public:
  // The page of this process (made on first use, kept until the process ends).
  static dlgPropAttr& Get();

  // Initialisation: loads the site by id and splits the item path at its last '\' into folder and name; the
  // service host is the site's URL. False when the site cannot be loaded (the texts are then empty).
  bool InitDialog();
  // Becoming the active page: reads the current permission (the service keeps none, so it stays empty), keeps
  // the nine check boxes clear and recomputes the digits.
  void SetActive();
  // The check boxes in the order owner read, write, execute; group read, write, execute; world read, write,
  // execute (non-zero = checked): recomputes the new-permission digits.
  void SetChecks(const int checks[9]);
  // "Clear from Cache": the item's cached copy (a file) or everything cached under it (a folder: listings and
  // copies); copies waiting for their upload and files held open stay. False (message 59143 shown) when the
  // site cannot be loaded.
  bool ClearFromCache();

  // "%d%d%d" of the owner, group and world digits (4 read + 2 write + 1 execute) of nine check values.
  static std::string PermissionDigits(const int checks[9]);

  long m_nSiteId = -1;            // the site of the item
  std::string m_sItemPath;        // the item's DOS path ("X:\docs\Plan.doc")
  std::string m_sHost;            // 1033 "Domain:"
  std::string m_sFolder;          // 1034 "Path: "
  std::string m_sName;            // 1046 the item's name
  std::string m_sNewPermissions;  // 1005 (read only)
  std::string m_sPermission;      // 1006 "Permission:"
  int m_anChecks[9] = {};         // 1037-1039 owner, 1043-1045 group, 1040-1042 world

 private:
  dlgPropAttr() = default;
};

// The dlgPropAttr page record handed to the shell's add-page function.
struct dlgPropAttrPage : _PSP {
  dlgPropAttr* m_pDialog = nullptr;  // the page of this process
};
// The page's dialog of a page handle, or null when the handle is no live dlgPropAttr page.
dlgPropAttr* TSNP_PropAttrOfPage(HPROPSHEETPAGE page);
