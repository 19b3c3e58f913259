// The shell extension's objects: the class factory and the extension object with its four interfaces.
// Threading: an object is used by one thread at a time; reference counts are atomic.
#pragma once

#include <atomic>

#include "platform/shellext.h"
#include "tsNp32/tsShellExt.h"

// References held on factories and extension objects in this process (raised by every AddRef, lowered by every
// Release); 0 when every object has gone.
LONG TSNP_ShellUseCount();

class shellFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // A new extension object (no aggregation: CLASS_E_NOAGGREGATION), asked for by interface id.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ~shellFactory() = default;
  std::atomic<ULONG> m_nRefs{0};  // own count; the factory goes at 0
};

class shellFolder final : public IPersistFolder, public IContextMenu, public IShellExtInit, public IShellPropSheetExt {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IPersistFolder
  HRESULT GetClassID(CLSID* classId) override;
  HRESULT Initialize(LPCITEMIDLIST folder) override;
  // IShellExtInit: takes the selection (one DOS path of at most TSD_SHELL_PATH_MAX characters) and finds its site.
  HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY key) override;
  // IContextMenu
  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) override;
  HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) override;
  HRESULT GetCommandString(UINT_PTR offset, UINT type, UINT* reserved, LPSTR buffer, UINT size) override;
  // IShellPropSheetExt
  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM userValue) override;
  HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM userValue) override;

  // For tests: what Initialize found.
  long SiteId() const { return m_nSiteId; }
  bool IsDrive() const { return m_bDrive; }
  const char* Selected() const { return m_szSelected; }

 private:
  ~shellFolder();
  std::atomic<ULONG> m_nRefs{0};                   // own count; the object goes at 0
  LPITEMIDLIST m_pidlFolder = nullptr;             // copy of the shell's folder list (CXPIDL_Free)
  IDataObject* m_pDataObject = nullptr;            // the selection, held with a reference
  char m_szSelected[TSD_SHELL_PATH_MAX + 1] = {};  // the selected path
  char m_szSecond[TSD_SHELL_PATH_MAX + 1] = {};    // always empty
  long m_nSiteId = -1;                             // -1: not on a drive of this system
  bool m_bDrive = false;                           // the selection is the drive itself ("X:\")
};
