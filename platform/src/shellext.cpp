// Menus, the CF_HDROP block and the path data object, and property-sheet page release.
// Threading: a menu or data object is used by one thread at a time; the data object's count is atomic.
#include "platform/shellext.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Implements menus as trees of items, and passes lists of file paths around as CF_HDROP blocks. A
// menu owns the pop-ups inserted into it, so destroying the root frees the whole tree. For paths,
// the data object keeps a copy of the list and GetData builds a fresh block from it through
// MakeDropList; DragQueryFileA then reads that block, and ReleaseStgMedium frees it.
struct PlatMenu {
  struct Item {
    UINT m_nFlags = 0;         // MF_STRING, MF_SEPARATOR or MF_POPUP
    UINT m_nId = 0;            // command id
    std::string m_sText;       // text or pop-up title
    HMENU m_hPopup = nullptr;  // owned pop-up
  };
  std::vector<Item> m_items;
  bool m_bOwned = false;  // inserted into another menu, which frees it
};

HMENU CreatePopupMenu() { return new (std::nothrow) PlatMenu(); }

// Recurses into pop-ups before freeing the menu, so handles to inserted pop-ups become invalid
// along with their parent.
BOOL DestroyMenu(HMENU menu) {
  if (!menu) return FALSE;
  for (PlatMenu::Item& item : menu->m_items) {
    if (item.m_hPopup) DestroyMenu(item.m_hPopup);
  }
  delete menu;
  return TRUE;
}

// Only insertion by position is supported. MF_SEPARATOR is tested first, so it wins if MF_POPUP is
// set too.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  if (!menu || !(flags & MF_BYPOSITION)) return FALSE;
  PlatMenu::Item item;
  if (flags & MF_SEPARATOR) {
    item.m_nFlags = MF_SEPARATOR;
    item.m_nId = static_cast<UINT>(idOrPopup);
  } else if (flags & MF_POPUP) {
    HMENU popup = reinterpret_cast<HMENU>(idOrPopup);
    // A pop-up may have just one parent; with two, DestroyMenu would free it twice.
    if (!popup || popup == menu || popup->m_bOwned) return FALSE;
    item.m_nFlags = MF_POPUP;
    item.m_hPopup = popup;
    item.m_sText = text ? text : "";
  } else {
    item.m_nFlags = MF_STRING;
    item.m_nId = static_cast<UINT>(idOrPopup);
    item.m_sText = text ? text : "";
  }
  try {
    // A position past the end appends: with 3 items, position 7 becomes 3.
    size_t at = position < menu->m_items.size() ? position : menu->m_items.size();
    menu->m_items.insert(menu->m_items.begin() + static_cast<std::ptrdiff_t>(at), item);
  } catch (...) {
    return FALSE;
  }
  // Ownership passes only once the insert has succeeded; after a failure the caller still has to
  // destroy the pop-up.
  if (item.m_hPopup) item.m_hPopup->m_bOwned = true;
  return TRUE;
}

int GetMenuItemCount(HMENU menu) { return menu ? static_cast<int>(menu->m_items.size()) : -1; }

// The pop-up handle copied out is still owned by the menu, so the caller must not destroy it.
bool platform::GetMenuItem(HMENU menu, int position, MenuItem* item) {
  if (!menu || !item || position < 0 || static_cast<size_t>(position) >= menu->m_items.size()) return false;
  const PlatMenu::Item& kept = menu->m_items[static_cast<size_t>(position)];
  item->m_nFlags = kept.m_nFlags;
  item->m_nId = kept.m_nId;
  item->m_sText = kept.m_sText;
  item->m_hPopup = kept.m_hPopup;
  return true;
}

// ---- CF_HDROP ----------------------------------------------------------------------------------------------

HGLOBAL platform::MakeDropList(const std::vector<std::string>& paths) {
  // Each path takes its length plus a NUL, and one more NUL ends the list: "/a" and "/bc" need 3 +
  // 4 + 1 = 8 bytes after the header. Paths must not be empty, since an empty string marks the
  // end.
  size_t size = sizeof(DROPFILES) + 1;
  for (const std::string& path : paths) size += path.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, size));
  if (!block) return nullptr;
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  std::memcpy(block, &header, sizeof header);
  char* at = block + sizeof(DROPFILES);
  for (const std::string& path : paths) {
    std::memcpy(at, path.data(), path.size());
    at += path.size() + 1;  // calloc left the NUL
  }
  return block;
}

void platform::FreeDropList(HGLOBAL block) { std::free(block); }

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  // A set pUnkForRelease means another object controls the storage, so the block is not freed
  // directly.
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    platform::FreeDropList(medium->hGlobal);
  }
  // Clearing the fields makes a second release of the same medium harmless.
  medium->tymed = TYMED_NULL;
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

// Walks the strings from the start until the empty one. Index 0xFFFFFFFF matches no entry, so the
// walk ends with the total count.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size) {
  if (!drop) return 0;
  DROPFILES header;
  std::memcpy(&header, drop, sizeof header);
  const char* at = static_cast<const char*>(drop) + header.pFiles;
  UINT count = 0;
  while (*at) {
    size_t length = std::strlen(at);
    if (count == index) {
      if (!buffer) return static_cast<UINT>(length);
      if (size == 0) return 0;
      // Leaves room for the NUL: "/abc" with size 4 copies 3 characters and returns 3.
      size_t copied = length < size - 1 ? length : size - 1;
      std::memcpy(buffer, at, copied);
      buffer[copied] = '\0';
      return static_cast<UINT>(copied);
    }
    ++count;
    at += length + 1;
  }
  return index == 0xFFFFFFFFu ? count : 0;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (!page) return FALSE;
  if (page->m_pfnCallback) page->m_pfnCallback(nullptr, PSPCB_RELEASE, page);
  return TRUE;
}

// ---- the path data object --------------------------------------------------------------------------------------

namespace {

class PathDataObject final : public IDataObject {
 public:
  explicit PathDataObject(std::vector<std::string> paths) : m_paths(std::move(paths)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IDataObject)) return E_NOINTERFACE;
    *object = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_nRefs; }
  ULONG Release() override {
    // The count is kept in a local because no member may be read after the delete.
    ULONG left = --m_nRefs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryGetData(FORMATETC* format) override {
    // tymed is a bit mask, so a request that lists other media besides TYMED_HGLOBAL is accepted.
    if (!format || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL) ||
        format->dwAspect != DVASPECT_CONTENT)
      return DV_E_FORMATETC;
    return S_OK;
  }
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!medium) return E_POINTER;
    if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
    HGLOBAL block = platform::MakeDropList(m_paths);
    if (!block) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    // With no release object set, the receiver owns the block and ReleaseStgMedium frees it.
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }

 private:
  ~PathDataObject() = default;
  // Starts at 1 for the creator, whose matching Release deletes the object.
  std::atomic<ULONG> m_nRefs{1};
  std::vector<std::string> m_paths;
};

}  // namespace

IDataObject* platform::CreatePathDataObject(const std::vector<std::string>& paths) {
  try {
    return new PathDataObject(paths);
  } catch (...) {
    return nullptr;
  }
}
