// Shell item-id list helpers: walking, copying and combining lists; copies come from malloc.
// No shared state: callable from any thread.
#include "cxTools/cxPidl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxTools/cxText.h"
#include "platform/ui.h"

namespace {

// Items are byte-aligned in general, so counts are read with memcpy.
WORD _pidlCount(const void* item) {
  WORD count = 0;
  std::memcpy(&count, item, sizeof count);
  return count;
}

// A block of bytes + 2 zeroed bytes (the two zero bytes at the end are the terminator).
LPITEMIDLIST _pidlAllocate(UINT bytes) {
  // The zeroed block already holds the terminator, so callers copy only item bytes, and 0 bytes
  // gives a valid empty list. The size is widened before 2 is added, so the sum is not formed in
  // UINT.
  void* block = std::calloc(1, static_cast<size_t>(bytes) + 2);
  return static_cast<LPITEMIDLIST>(block);
}

// Copies bytes of item data without a terminator, which the allocation supplies. Running out of
// memory shows the exception notice although nothing was thrown, and returns null.
LPITEMIDLIST _pidlCopy(const void* data, UINT bytes) {
  LPITEMIDLIST copy = _pidlAllocate(bytes);
  if (!copy) {
    CX_CAUGHT_EXCEPTION();
    return nullptr;
  }
  if (bytes) std::memcpy(copy, data, bytes);
  return copy;
}

struct KnownInterface {
  IID id;
  const char* name;
};

// Published ids of the shell and component interfaces, in the order they are tried.
const KnownInterface kInterfaces[] = {
    {{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IUnknown"},
    {{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IClassFactory"},
    {{0x00000100, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IEnumUnknown"},
    {{0x000214E6, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellFolder"},
    {{0x000214EA, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IPersistFolder"},
    {{0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IContextMenu"},
    {{0x000214F4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IContextMenu2"},
    {{0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellExtInit"},
    {{0x000214E5, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellIcon"},
    {{0x000214FA, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IExtractIconW"},
    {{0x000214EB, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IExtractIcon"},
    {{0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IDropTarget"},
    {{0x000214EF, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellCopyHook"},
    {{0x000214E9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellPropSheetExt"},
    {{0x000214E3, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellView"},
};

bool _pidlSameId(const IID& a, const IID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

}  // namespace

// Adds up the item counts and leaves out the two-byte terminator: items of 20 and 12 bytes give
// 32, in a block of 34. The walk ends only at a zero count, so the list must be terminated.
UINT CXPIDL_GetListSize(LPCITEMIDLIST list) {
  if (!list) return 0;
  UINT size = 0;
  for (const BYTE* item = reinterpret_cast<const BYTE*>(list);;) {
    WORD count = _pidlCount(item);
    if (count == 0) break;
    size += count;
    item += count;
  }
  return size;
}

// The result points into the caller's list and must not be freed. On the terminator the count is 0
// and the same pointer comes back, so a loop has to stop on CXPIDL_GetItemSize being 0, not on
// null.
LPITEMIDLIST CXPIDL_Next(LPCITEMIDLIST item) {
  if (!item) return nullptr;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(item);
  return reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE*>(bytes + _pidlCount(bytes)));
}

UINT CXPIDL_GetItemSize(LPCITEMIDLIST item) { return item ? _pidlCount(item) : 0; }

// Remembers each item until the terminator is reached. Null for an empty list as well as for a
// null one; otherwise a pointer into the caller's list.
LPITEMIDLIST CXPIDL_Last(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  const BYTE* last = nullptr;
  for (const BYTE* item = reinterpret_cast<const BYTE*>(list);;) {
    WORD count = _pidlCount(item);
    if (count == 0) break;
    last = item;
    item += count;
  }
  return reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE*>(last));
}

LPITEMIDLIST CXPIDL_Clone(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  return _pidlCopy(list, CXPIDL_GetListSize(list));
}

// Copies the first item alone: 20 bytes of a 20 + 12 list.
LPITEMIDLIST CXPIDL_CloneThis(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  return _pidlCopy(list, CXPIDL_GetItemSize(list));
}

LPITEMIDLIST CXPIDL_CloneParent(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  LPITEMIDLIST last = CXPIDL_Last(list);
  // Dropping the last item of a 20 + 12 list leaves 20 bytes to copy. A single item leaves an
  // empty list, and so does an already empty one, where last is null.
  UINT size = CXPIDL_GetListSize(list) - (last ? CXPIDL_GetItemSize(last) : 0);
  return _pidlCopy(list, size);
}

// Joins the items of both lists under one terminator; the first list's own terminator is not
// copied, or a walk would stop there. A null list has size 0 and adds nothing, so two nulls give
// an empty list. Unlike the clone functions, it returns null without a notice when memory runs
// out.
LPITEMIDLIST CXPIDL_BuildNew(LPCITEMIDLIST first, LPCITEMIDLIST second) {
  UINT firstSize = CXPIDL_GetListSize(first);
  UINT secondSize = CXPIDL_GetListSize(second);
  LPITEMIDLIST list = _pidlAllocate(firstSize + secondSize);
  if (!list) return nullptr;
  BYTE* bytes = reinterpret_cast<BYTE*>(list);
  if (firstSize) std::memcpy(bytes, first, firstSize);
  if (secondSize) std::memcpy(bytes + firstSize, second, secondSize);
  return list;
}

// Pairs with the calloc used for every copy made here. A list obtained from the shell's own
// allocator does not belong here; null is ignored.
void CXPIDL_Free(LPITEMIDLIST list) { std::free(list); }

void CXPIDL_Dump(LPCITEMIDLIST list) {
  if (!list) return;
  int index = 0;
  for (const BYTE* item = reinterpret_cast<const BYTE*>(list);; ++index) {
    WORD count = _pidlCount(item);
    // The terminator gets no line, so an empty list prints nothing.
    if (count == 0) break;
    char line[64];
    std::snprintf(line, sizeof line, "#%02d-> addr:%08llx size:%08d\r\n", index,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(item)), static_cast<int>(count));
    OutputDebugStringA(line);
    item += count;
  }
}

// Writes the name of a known interface id to out, or "" for a null or unlisted id. No size is
// passed: out needs 23 bytes for the longest name, "IID_IShellPropSheetExt", and a longer table
// entry raises that. A null out returns a shared static empty string, which callers must not free.
char* CXPIDL_LPSTRFromCLSID(const IID* id, char* out) {
  static char empty[1] = {'\0'};
  if (!out) return empty;
  out[0] = '\0';
  if (!id) return out;
  for (const KnownInterface& known : kInterfaces) {
    if (_pidlSameId(*id, known.id)) {
      std::strcpy(out, known.name);
      break;
    }
  }
  return out;
}

char* CXPIDL_LPSTRFromCLSID(const IID& id, char* out) { return CXPIDL_LPSTRFromCLSID(&id, out); }
