// The shell extension of the mapped drive: the class factory and server exports, the extension object (persist
// folder, context menu, shell extension initialisation, property-sheet extension) and the item property page's
// rules. Threading: an object is used by one thread at a time; reference counts and the use count are atomic.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxPidl.h"
#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "shellFolder.h"
#include "tsApp.h"

namespace {

// Answers the shell for items on the mapped drive: DllGetClassObject hands out a factory, and the
// factory makes extension objects. The three-argument Initialize comes first. It records the
// selected path, the site id and whether the drive itself was chosen, and the menu and page
// methods act on that state. While the site id is -1 they succeed without doing anything. Menu
// choices become numbered events for the site. The property page of a file or folder works through
// one shared dlgPropAttr that AddPages fills, while a drive borrows the pages of the process-wide
// settings object.
const platform::StringResource kShellStrings[] = {
    {IDS_TSNP_HELP_OPTIONS, "Sets the log files of this computer's Skybin programs."},
    {IDS_TSNP_HELP_CLEAR_DIRS,
     "Removes the folder listings this computer keeps for the drive; folders are listed from the service again "
     "when next opened."},
    {IDS_TSNP_HELP_CLEAR_FILES,
     "Removes the drive's cached copies of files from this computer; copies still waiting for their upload and "
     "files in use stay."},
    {IDS_TSNP_HELP_CANCEL,
     "Has no effect: each request of the drive ends by itself when the service answers or its time runs out."},
    {IDS_TSNP_NO_PERMISSIONS,
     "The Skybin service keeps no permissions for files and folders: these boxes cannot be changed."},
    {IDS_TSNP_PROPATTR_HELPFILE, "sbnp32.hlp"},
};

// The menu's texts.
const char kMenuTitle[] = "Skybin";
const char kMenuCancel[] = "Cancel processing";
const char kMenuClearDirs[] = "Clear directory cache";
const char kMenuClearFiles[] = "Clear file cache";
const char kMenuOptions[] = "Program Options...";

std::atomic<LONG> g_nUseCount{0};  // references held on factories and extension objects in this process

void _useUp() { ++g_nUseCount; }
// The floor at 0 keeps a surplus call from driving the count negative. A failed exchange reloads
// count, so the loop tests the fresh value before it tries again.
void _useDown() {
  LONG count = g_nUseCount.load();
  while (count > 0 && !g_nUseCount.compare_exchange_weak(count, count - 1)) {
  }
}

// Lowers an object's own count unless it is 0 already; the count left.
ULONG _lower(std::atomic<ULONG>& count) {
  ULONG value = count.load();
  while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
  // The result comes from the value this thread exchanged, not from a second read of the counter.
  // When two threads lower a count of 2, one gets 1 and the other gets 0, so one of them alone
  // goes on to delete the object.
  return value > 0 ? value - 1 : 0;
}

// The settings object whose sheet lends the drive's pages (one per process, kept until the process ends).
cxSiteParams& _driveSettings() {
  static cxSiteParams* settings = new cxSiteParams();
  return *settings;
}

// Page callback set by AddPages. It acts only on the release message of a page that still carries
// this dialog's signature, and answers 1 to everything else, which also lets a page be created.
UINT _releasePage(HWND, UINT message, HPROPSHEETPAGE handle) {
  if (message != PSPCB_RELEASE || !handle || handle->m_nSignature != DLGPROPATTR_SIGN) return 1;
  auto* page = static_cast<dlgPropAttrPage*>(handle);
  // The owner is read out before the page is deleted, because the pointer is stored in the page.
  // Its Release comes last and may destroy the extension object.
  auto* owner = reinterpret_cast<IUnknown*>(page->m_lParam);
  page->m_nSignature = 0;
  delete page;
  if (owner) owner->Release();
  return 1;
}

}  // namespace

SKYBIN_STRING_TABLE(kShellStrings)

LONG TSNP_ShellUseCount() { return g_nUseCount.load(); }

// ---- class factory -----------------------------------------------------------------------------------------------

HRESULT shellFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The factory answers for these two interfaces only. The output is already null here, so a
  // refused caller holds no stale pointer.
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG shellFactory::AddRef() {
  _useUp();
  return ++m_nRefs;
}

// The count for the process goes down before the object's own count, since the object may be gone
// after the delete. The returned value is a local copy for the same reason.
ULONG shellFactory::Release() {
  _useDown();
  ULONG left = _lower(m_nRefs);
  if (left == 0) delete this;
  return left;
}

HRESULT shellFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  // Exceptions are caught inside the COM methods and turned into a result code, because a C++
  // exception must not cross a COM boundary.
  try {
    if (object) *object = nullptr;
    // Aggregation is refused: the object has no way to delegate its IUnknown to an outer one.
    if (outer) return CLASS_E_NOAGGREGATION;
    shellFolder* folder = new (std::nothrow) shellFolder();
    if (!folder) return E_OUTOFMEMORY;
    // A temporary reference guards the object during the query. On success the count goes 1, 2, 1
    // and the caller owns what is left. On a refused interface it goes 1, 0 and Release deletes
    // the object.
    folder->AddRef();
    HRESULT result = folder->QueryInterface(iid, object);
    folder->Release();
    return result;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return E_NOINTERFACE;
  }
}

// Locking needs no bookkeeping, since DllCanUnloadNow never lets the module go.
HRESULT shellFactory::LockServer(BOOL) { return S_OK; }

extern "C" HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
  try {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(classId, CLSID_TsdShellExt)) return CLASS_E_CLASSNOTAVAILABLE;
    shellFactory* factory = new (std::nothrow) shellFactory();
    if (!factory) return E_OUTOFMEMORY;
    // Same pattern as in CreateInstance: the temporary reference is dropped after the query, so an
    // unsupported interface also frees the factory.
    factory->AddRef();
    HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return E_OUTOFMEMORY;
  }
}

// The answer does not depend on the use count. The module stays loaded, and with it the page
// callback and the process-wide settings and dialog objects.
extern "C" HRESULT DllCanUnloadNow() { return S_FALSE; }

// ---- extension object --------------------------------------------------------------------------------------

shellFolder::~shellFolder() {
  if (m_pDataObject) m_pDataObject->Release();
  CXPIDL_Free(m_pidlFolder);
}

// Each interface is a separate base, so the cast decides which pointer the caller gets. IUnknown
// goes through IPersistFolder every time, which gives the object the single identity pointer COM
// requires.
HRESULT shellFolder::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPersistFolder)) {
    *object = static_cast<IPersistFolder*>(this);
  } else if (IsEqualGUID(iid, IID_IContextMenu)) {
    *object = static_cast<IContextMenu*>(this);
  } else if (IsEqualGUID(iid, IID_IShellExtInit)) {
    *object = static_cast<IShellExtInit*>(this);
  } else if (IsEqualGUID(iid, IID_IShellPropSheetExt)) {
    // Answered so that a shell asks for the pages at all.
    *object = static_cast<IShellPropSheetExt*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG shellFolder::AddRef() {
  _useUp();
  return ++m_nRefs;
}

ULONG shellFolder::Release() {
  _useDown();
  ULONG left = _lower(m_nRefs);
  if (left == 0) delete this;
  return left;
}

HRESULT shellFolder::GetClassID(CLSID* classId) {
  if (!classId) return E_POINTER;
  *classId = CLSID_TsdShellExt;
  return S_OK;
}

HRESULT shellFolder::Initialize(LPCITEMIDLIST folder) {
  try {
    CXPIDL_Free(m_pidlFolder);
    m_pidlFolder = CXPIDL_Clone(folder);
    return S_OK;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return E_OUTOFMEMORY;
  }
}

HRESULT shellFolder::Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY) {
  try {
    // The old selection is wiped before anything that can fail. If a later step throws or yields
    // no path, the site id is still -1 and the menu and page methods stay inactive.
    m_szSelected[0] = '\0';
    m_szSecond[0] = '\0';
    m_nSiteId = -1;
    m_bDrive = false;
    CXPIDL_Free(m_pidlFolder);
    m_pidlFolder = CXPIDL_Clone(folder);
    if (m_pDataObject) m_pDataObject->Release();
    m_pDataObject = data;
    if (m_pDataObject) m_pDataObject->AddRef();

    if (m_pDataObject) {
      // Asks for the selection as a file-drop list in global memory. A data object that cannot
      // supply it leaves the selection empty, and the call still succeeds.
      FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM medium = {TYMED_NULL, nullptr, nullptr};
      if (SUCCEEDED(m_pDataObject->GetData(&format, &medium))) {
        HDROP drop = static_cast<HDROP>(medium.hGlobal);
        // One item only; a path over the limit selects nothing rather than a cut path that names another item.
        if (DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0) == 1 &&
            DragQueryFileA(drop, 0, nullptr, 0) <= TSD_SHELL_PATH_MAX) {
          DragQueryFileA(drop, 0, m_szSelected, sizeof m_szSelected);
        }
        // Released only after the path has been copied, because drop refers to the memory held by
        // the medium.
        ReleaseStgMedium(&medium);
      }
    }
    size_t length = std::strlen(m_szSelected);
    // A path of one to three characters can only be the drive: "X:\" has length 3, while the
    // shortest item, "X:\a", has 4. An empty selection is not a drive.
    m_bDrive = length >= 1 && length <= 3;
    if (length > 0) TSKRNL_GetMappedSiteId(m_szSelected, m_nSiteId);
    return S_OK;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return S_OK;
  }
}

HRESULT shellFolder::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT, UINT) {
  try {
    if (m_nSiteId == -1) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
    HMENU popup = CreatePopupMenu();
    if (!popup) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
    InsertMenuA(popup, 0, MF_BYPOSITION | MF_STRING, firstId + TSD_CMD_CANCEL, kMenuCancel);
    InsertMenuA(popup, 1, MF_BYPOSITION | MF_SEPARATOR, firstId + 1, nullptr);
    InsertMenuA(popup, 2, MF_BYPOSITION | MF_STRING, firstId + TSD_CMD_CLEAR_DIRS, kMenuClearDirs);
    InsertMenuA(popup, 3, MF_BYPOSITION | MF_STRING, firstId + TSD_CMD_CLEAR_FILES, kMenuClearFiles);
    InsertMenuA(popup, 4, MF_BYPOSITION | MF_SEPARATOR, firstId + 4, nullptr);
    InsertMenuA(popup, 5, MF_BYPOSITION | MF_STRING, firstId + TSD_CMD_OPTIONS, kMenuOptions);
    InsertMenuA(menu, index + 6, MF_BYPOSITION | MF_SEPARATOR, firstId + 6, nullptr);
    // Once inserted, the popup belongs to the parent menu and is destroyed with it. Only a failed
    // insertion leaves it to be destroyed here.
    if (!InsertMenuA(menu, index + 7, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), kMenuTitle))
      DestroyMenu(popup);
    InsertMenuA(menu, index + 8, MF_BYPOSITION | MF_SEPARATOR, firstId + 7, nullptr);
    // The code part of the result tells the shell how many ids from firstId on are taken, so that
    // the next extension's ids do not collide with these.
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, TSD_CMD_IDS_USED);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return S_OK;
  }
}

HRESULT shellFolder::InvokeCommand(LPCMINVOKECOMMANDINFO info) {
  try {
    // lpVerb holds either a command offset or a pointer to a verb string. Only offsets are
    // handled; a string verb is ignored with success.
    if (m_nSiteId == -1 || !info || !IS_INTRESOURCE(info->lpVerb)) return S_OK;
    int event = 0;
    switch (reinterpret_cast<ULONG_PTR>(info->lpVerb) & 0xFFFF) {
      case TSD_CMD_CANCEL:
        event = 10020;
        break;
      case TSD_CMD_CLEAR_DIRS:
        // The two clearing events do not follow the menu's order: directories are 10022 and files
        // 10021.
        event = 10022;
        break;
      case TSD_CMD_CLEAR_FILES:
        event = 10021;
        break;
      case TSD_CMD_OPTIONS:
        event = 10025;
        break;
      default:
        return S_OK;
    }
    TSKRNL_ProcessEvent(m_nSiteId, event, nullptr);  // the notification is not read
    return S_OK;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return E_OUTOFMEMORY;
  }
}

HRESULT shellFolder::GetCommandString(UINT_PTR offset, UINT type, UINT*, LPSTR buffer, UINT size) {
  try {
    // Only the ANSI help text is supplied. For other requests the buffer is left untouched,
    // although the result is S_OK.
    if (m_nSiteId == -1 || type != GCS_HELPTEXTA || !buffer || size == 0) return S_OK;
    UINT id = 0;
    switch (offset) {
      case TSD_CMD_CANCEL:
        id = IDS_TSNP_HELP_CANCEL;
        break;
      case TSD_CMD_CLEAR_DIRS:
        id = IDS_TSNP_HELP_CLEAR_DIRS;
        break;
      case TSD_CMD_CLEAR_FILES:
        id = IDS_TSNP_HELP_CLEAR_FILES;
        break;
      case TSD_CMD_OPTIONS:
        id = IDS_TSNP_HELP_OPTIONS;
        break;
      default:
        break;
    }
    // An offset without a help text gives an empty string, so the shell does not show old buffer
    // contents.
    platform::CopyTextCut(buffer, size, id ? TSNP_Text(id) : "");
    return S_OK;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return E_OUTOFMEMORY;
  }
}

HRESULT shellFolder::AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM userValue) {
  try {
    if (m_nSiteId == -1) return S_OK;
    if (m_bDrive) {
      return _driveSettings().TSD_AddPages(static_cast<DWORD>(m_nSiteId), addPage, userValue) ? S_OK : E_OUTOFMEMORY;
    }
    // The dialog is shared, so its site and path are those of the latest AddPages call. InitDialog
    // and the other dialog methods work from these two fields.
    dlgPropAttr& dialog = dlgPropAttr::Get();
    dialog.m_nSiteId = m_nSiteId;
    dialog.m_sItemPath = m_szSelected;
    auto* page = new (std::nothrow) dlgPropAttrPage();
    if (!page) return E_OUTOFMEMORY;
    page->m_nSignature = DLGPROPATTR_SIGN;
    page->m_pszDialogName = DLGPROPATTR_NAME;
    page->m_pfnCallback = _releasePage;
    page->m_pDialog = &dialog;
    // The page keeps this object alive until the sheet lets it go; its release drops this reference.
    page->m_lParam = reinterpret_cast<LPARAM>(static_cast<IUnknown*>(static_cast<IPersistFolder*>(this)));
    // Taken before the page is offered, so that the release callback has a reference to drop on
    // either path. If the page is refused, destroying it runs that callback, which deletes the
    // page and gives the reference back.
    AddRef();
    if (!addPage || !addPage(page, userValue)) {
      DestroyPropertySheetPage(page);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return S_OK;
  }
}

HRESULT shellFolder::ReplacePage(UINT, LPFNADDPROPSHEETPAGE, LPARAM) { return E_OUTOFMEMORY; }

// ---- the item property page --------------------------------------------------------------------------------

dlgPropAttr& dlgPropAttr::Get() {
  static dlgPropAttr* dialog = new dlgPropAttr();
  return *dialog;
}

bool dlgPropAttr::InitDialog() {
  try {
    m_sHost.clear();
    m_sFolder.clear();
    m_sName.clear();
    // Splits at the last backslash: "X:\docs\a.txt" gives folder "X:\docs" and name "a.txt". Both
    // are set before the site is loaded, so they are filled even when the result is false.
    size_t slash = m_sItemPath.find_last_of('\\');
    if (slash == std::string::npos) {
      m_sName = m_sItemPath;
    } else {
      m_sFolder = m_sItemPath.substr(0, slash);
      m_sName = m_sItemPath.substr(slash + 1);
    }
    cxSiteParams site;
    if (m_nSiteId < 0 || !site.SITE_LoadParams(static_cast<DWORD>(m_nSiteId))) return false;
    m_sHost = site.GetURL();
    return true;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return false;
  }
}

void dlgPropAttr::SetActive() {
  try {
    cxSiteParams site;
    cxAppParams app;
    if (m_nSiteId >= 0) site.SITE_LoadParams(static_cast<DWORD>(m_nSiteId));
    app.APP_LoadParams();
    // The item's place in the site cache folder, for the permission query.
    std::string cachePath = app.GetDefCacheDir();
    if (cachePath.empty() || cachePath.back() != '\\') cachePath += '\\';
    // With cache folder "C:\cache", host "h" and site 1, the item "X:\docs\a.txt" becomes
    // "C:\cache\h(1)\docs\a.txt". The drive part up to the first backslash is left out.
    cachePath += std::string(site.GetURL()) + "(" + std::to_string(m_nSiteId) + ")\\";
    size_t first = m_sItemPath.find('\\');
    if (first != std::string::npos) cachePath += m_sItemPath.substr(first + 1);
    char permissions[512] = "";
    // Drive number counted from A as 0, in either letter case: "x:\a" gives 23. An empty path also
    // gives 0.
    int drive = m_sItemPath.empty() ? 0 : std::toupper(static_cast<unsigned char>(m_sItemPath[0])) - 'A';
    TSKRNL_GetPermissions(drive, m_nSiteId, cachePath.c_str(), permissions);
    permissions[sizeof permissions - 1] = '\0';
    m_sPermission = permissions;
    int clear[9] = {};
    SetChecks(clear);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

// Stores each box as 0 or 1 and derives the digit text at once, so the two fields always agree.
void dlgPropAttr::SetChecks(const int checks[9]) {
  for (int i = 0; i < 9; ++i) m_anChecks[i] = checks[i] ? 1 : 0;
  m_sNewPermissions = PermissionDigits(m_anChecks);
}

// The nine boxes are three groups of three, weighted 4, 2 and 1 within a group. Boxes 1,1,0,
// 1,0,0, 1,0,0 give 6, 4 and 4, thus "644". Each digit lies between 0 and 7.
std::string dlgPropAttr::PermissionDigits(const int checks[9]) {
  char digits[16];
  int values[3];
  for (int who = 0; who < 3; ++who) {
    const int* bits = checks + who * 3;
    values[who] = (bits[0] ? 4 : 0) + (bits[1] ? 2 : 0) + (bits[2] ? 1 : 0);
  }
  std::snprintf(digits, sizeof digits, "%d%d%d", values[0], values[1], values[2]);
  return digits;
}

bool dlgPropAttr::ClearFromCache() {
  try {
    cxSiteParams site;
    if (m_nSiteId < 0 || !site.SITE_LoadParams(static_cast<DWORD>(m_nSiteId))) {
      TSNP_Message(IDS_TSNP_NO_SITE_INFO);
      return false;
    }
    // The cache key is the path below the drive without a leading backslash: "X:\docs\a.txt" gives
    // "docs\a.txt".
    size_t first = m_sItemPath.find('\\');
    std::string within = first == std::string::npos ? std::string() : m_sItemPath.substr(first + 1);
    // A folder: its listings and the copies below it; a file: its own copy. An empty key (the drive itself)
    // would name the whole site, which is not this page's item.
    if (within.empty()) return true;
    site.SITE_ClearDirectoryCache(within.c_str());
    site.SITE_ClearFileCache(within.c_str());
    site.SITE_ClearItemCache(within.c_str());
    return true;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return false;
  }
}

dlgPropAttr* TSNP_PropAttrOfPage(HPROPSHEETPAGE page) {
  // The signature is checked before the downcast, since a sheet can also hold pages of other
  // dialogs. Those, and a null handle, give null.
  if (!page || page->m_nSignature != DLGPROPATTR_SIGN) return nullptr;
  return static_cast<dlgPropAttrPage*>(page)->m_pDialog;
}
