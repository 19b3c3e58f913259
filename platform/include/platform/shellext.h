// The component and shell extension interfaces a shell and its in-process extensions speak: IUnknown and the
// class factory, shell extension initialisation, context menus, property-sheet extensions and persist folder;
// the data object that carries the selection (clipboard format 15, a list of DOS paths), menus with positions and
// command ids, and property-sheet page handles. Interfaces keep the slot order of their Windows counterparts.
// Threading: an object is used by one thread at a time; menus and data objects may be made on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

struct PlatRegKey;
typedef PlatRegKey* HKEY;

typedef uintptr_t UINT_PTR;
typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define DV_E_FORMATETC ((HRESULT)0x80040064)
#define SEVERITY_SUCCESS 0
#define MAKE_HRESULT(severity, facility, code) \
  ((HRESULT)(((ULONG)(severity) << 31) | ((ULONG)(facility) << 16) | ((ULONG)(code))))
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)

#ifndef GUID_DEFINED
#define GUID_DEFINED
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
#endif
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

#ifndef SKYBIN_ITEMIDLIST_DEFINED
#define SKYBIN_ITEMIDLIST_DEFINED
// One item of an item-id list: its byte count (this field included) and opaque data.
struct SHITEMID {
  WORD cb;       // size of the whole item in bytes
  BYTE abID[1];  // cb - 2 bytes of data
};
// A list: items one after another, ended by a zero count.
struct ITEMIDLIST {
  SHITEMID mkid;  // the first item
};
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
#endif

// IsEqualGUID: the 16 bytes compare equal.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// The published interface ids.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFolder = {0x000214EA, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellPropSheetExt = {0x000214E9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---------------------------------------------------------------------------------------------------------
// Menus: a menu holds items by position; an item is a command (id and text), a separator, or a pop-up menu
// with a title. A pop-up inserted into a menu belongs to it from then on (DestroyMenu frees it too).
// ---------------------------------------------------------------------------------------------------------

struct PlatMenu;
typedef PlatMenu* HMENU;

#define MF_BYCOMMAND 0x00000000u
#define MF_STRING 0x00000000u
#define MF_POPUP 0x00000010u
#define MF_BYPOSITION 0x00000400u
#define MF_SEPARATOR 0x00000800u

// CreatePopupMenu: a new empty menu, destroyed with DestroyMenu (unless it was inserted into another menu).
HMENU CreatePopupMenu();
// DestroyMenu: frees the menu and the pop-ups it holds. FALSE for null.
BOOL DestroyMenu(HMENU menu);
// InsertMenuA: inserts before the item at position (MF_BYPOSITION; a position past the end appends, as Windows
// does). flags: MF_STRING with id and text, MF_SEPARATOR, or MF_POPUP with the pop-up's HMENU as id and its
// title as text. Only insertion by position is offered: FALSE without MF_BYPOSITION, for a null menu, or for a
// pop-up that already belongs to a menu.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text);
// GetMenuItemCount: the items of the menu, or -1 for null.
int GetMenuItemCount(HMENU menu);

namespace platform {

// One item of a menu as a shell reads it back.
struct MenuItem {
  UINT m_nFlags = 0;         // MF_STRING, MF_SEPARATOR or MF_POPUP
  UINT m_nId = 0;            // command id (MF_STRING and MF_SEPARATOR)
  std::string m_sText;       // command text or pop-up title
  HMENU m_hPopup = nullptr;  // the pop-up (MF_POPUP), owned by the menu
};
// The item at position; false when there is none.
bool GetMenuItem(HMENU menu, int position, MenuItem* item);

}  // namespace platform

// ---------------------------------------------------------------------------------------------------------
// Component interfaces.
// ---------------------------------------------------------------------------------------------------------

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go with their last Release
};

struct IClassFactory : IUnknown {
  // A new object asked for by interface id; outer must be null (no aggregation).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// DllGetClassObject and DllCanUnloadNow as an in-process server exports them (resolved with dlsym).
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID classId, REFIID iid, void** object);
typedef HRESULT (*LPFNCANUNLOADNOW)();

// ---------------------------------------------------------------------------------------------------------
// Data objects: the selection as the shell hands it to an extension. Format CF_HDROP (15) on an HGLOBAL medium
// holds a DROPFILES header followed by the DOS paths, each ended by a NUL, and one more NUL at the end.
// ---------------------------------------------------------------------------------------------------------

typedef WORD CLIPFORMAT;
typedef void* HGLOBAL;
typedef HGLOBAL HDROP;

#define CF_HDROP 15
#define DVASPECT_CONTENT 1
#define TYMED_NULL 0
#define TYMED_HGLOBAL 1

struct FORMATETC {
  CLIPFORMAT cfFormat;  // CF_HDROP
  void* ptd;            // target device: null
  DWORD dwAspect;       // DVASPECT_CONTENT
  LONG lindex;          // -1: all of the data
  DWORD tymed;          // TYMED_HGLOBAL
};

struct STGMEDIUM {
  DWORD tymed;               // TYMED_HGLOBAL, or TYMED_NULL when empty
  HGLOBAL hGlobal;           // the block (owned by the receiver unless pUnkForRelease is set)
  IUnknown* pUnkForRelease;  // released instead of freeing the block, when set
};

#pragma pack(push, 1)
struct DROPFILES {
  DWORD pFiles;  // offset of the first path from the start of the block
  LONG x;        // drop point (unused: 0)
  LONG y;
  BOOL fNC;    // 0
  BOOL fWide;  // 0: the paths are 8-bit text
};
#pragma pack(pop)

struct IDataObject : IUnknown {
  // Fills medium with the data in format; DV_E_FORMATETC for a format the object does not hold.
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  // S_OK when GetData would succeed for format, else DV_E_FORMATETC.
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;

 protected:
  ~IDataObject() = default;
};

// ReleaseStgMedium: releases pUnkForRelease, or frees an HGLOBAL block the receiver owns; the medium is then
// empty.
void ReleaseStgMedium(STGMEDIUM* medium);
// DragQueryFileA: index 0xFFFFFFFF gives the number of paths; a null buffer gives the length of path index
// (without its NUL); otherwise copies it, cut to size - 1, and returns the length copied. 0 for a bad index.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size);

namespace platform {

// A block in the CF_HDROP layout holding paths (free it with ReleaseStgMedium or FreeDropList).
HGLOBAL MakeDropList(const std::vector<std::string>& paths);
void FreeDropList(HGLOBAL block);
// A data object holding paths in CF_HDROP, with one reference for the caller; null when memory is short.
IDataObject* CreatePathDataObject(const std::vector<std::string>& paths);

}  // namespace platform

// ---------------------------------------------------------------------------------------------------------
// Shell extensions.
// ---------------------------------------------------------------------------------------------------------

struct IPersistFolder : IUnknown {
  virtual HRESULT GetClassID(CLSID* classId) = 0;
  // The folder's absolute item-id list (the extension keeps a copy).
  virtual HRESULT Initialize(LPCITEMIDLIST folder) = 0;

 protected:
  ~IPersistFolder() = default;
};

struct IShellExtInit : IUnknown {
  // folder: the folder's item-id list (may be null); data: the selection; key: the class key (may be null).
  virtual HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY key) = 0;

 protected:
  ~IShellExtInit() = default;
};

// QueryContextMenu flags.
#define CMF_NORMAL 0x00000000u
#define CMF_DEFAULTONLY 0x00000001u
// GetCommandString types.
#define GCS_VERBA 0x00000000u
#define GCS_HELPTEXTA 0x00000001u

// A verb given by number rather than text: the command's offset from the first id (MAKEINTRESOURCEA).
#define MAKEINTRESOURCEA(offset) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(offset))))
#define IS_INTRESOURCE(verb) ((reinterpret_cast<ULONG_PTR>(verb) >> 16) == 0)

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;         // sizeof(CMINVOKECOMMANDINFO)
  DWORD fMask;          // 0
  HWND hwnd;            // owner of any window the command shows
  LPCSTR lpVerb;        // MAKEINTRESOURCEA(offset), or a verb as text
  LPCSTR lpParameters;  // null
  LPCSTR lpDirectory;   // null
  int nShow;            // SW_SHOWNORMAL
  DWORD dwHotKey;       // 0
  HANDLE hIcon;         // null
};
typedef CMINVOKECOMMANDINFO* LPCMINVOKECOMMANDINFO;

struct IContextMenu : IUnknown {
  // Inserts the extension's items into menu at index, with command ids from firstId to lastId; returns a
  // success code whose code part is the number of ids used.
  virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) = 0;
  virtual HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) = 0;
  // The text of type (GCS_HELPTEXTA: the help line) for the command at offset, into buffer of size bytes.
  virtual HRESULT GetCommandString(UINT_PTR offset, UINT type, UINT* reserved, LPSTR buffer, UINT size) = 0;

 protected:
  ~IContextMenu() = default;
};

// Property-sheet pages. A page record begins with this head; the sheet shows a page with
// platform::ShowDialog(owner, page->m_pszDialogName, page) and lets it go with DestroyPropertySheetPage, which
// tells the page's callback PSPCB_RELEASE (the callback frees what the page owns, the record included when its
// maker says so).
#define PSPCB_RELEASE 1
struct _PSP;
typedef _PSP* HPROPSHEETPAGE;
typedef UINT (*LPFNPSPCALLBACKA)(HWND window, UINT message, HPROPSHEETPAGE page);
struct _PSP {
  DWORD m_nSignature;                        // the page kind's signature while the page lives; checked before use
  const char* m_pszDialogName;               // the dialog face that shows the page
  LPFNPSPCALLBACKA m_pfnCallback = nullptr;  // told PSPCB_RELEASE when the sheet lets the page go (null: none)
  LPARAM m_lParam = 0;                       // the page maker's value
};
// The add-page function of a sheet: non-zero when it took the page.
typedef BOOL (*LPFNADDPROPSHEETPAGE)(HPROPSHEETPAGE page, LPARAM userValue);
// DestroyPropertySheetPage: a page the sheet took (or one its maker keeps back) goes: its callback hears
// PSPCB_RELEASE. FALSE for null. The page must not be used afterwards.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

struct IShellPropSheetExt : IUnknown {
  virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM userValue) = 0;
  virtual HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, LPARAM userValue) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};
