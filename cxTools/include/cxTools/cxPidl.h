// Helpers that walk, copy and combine shell item-id lists. Copies are allocated with the shell allocator,
// which here is malloc/free: free them with CXPIDL_Free. No shared state: any thread.
#pragma once

#include <cstdint>

#include "platform/shellext.h"  // the item-id list and GUID types
#include "platform/wintypes.h"

// Sum of the item counts up to the terminator (terminator not counted); 0 for null.
UINT CXPIDL_GetListSize(LPCITEMIDLIST list);
// The item after item (its address plus its count); null for null.
LPITEMIDLIST CXPIDL_Next(LPCITEMIDLIST item);
// The item's count; 0 for null.
UINT CXPIDL_GetItemSize(LPCITEMIDLIST item);
// The last item before the terminator; null for null or an empty list.
LPITEMIDLIST CXPIDL_Last(LPCITEMIDLIST list);
// A new list with the same items; null for null or when memory is short (then a message is shown).
LPITEMIDLIST CXPIDL_Clone(LPCITEMIDLIST list);
// A new one-item list holding the first item only; null as CXPIDL_Clone.
LPITEMIDLIST CXPIDL_CloneThis(LPCITEMIDLIST list);
// A new list of every item but the last; null as CXPIDL_Clone.
LPITEMIDLIST CXPIDL_CloneParent(LPCITEMIDLIST list);
// A new list: the items of first, then those of second (a null list counts as empty). Null when memory is
// short.
LPITEMIDLIST CXPIDL_BuildNew(LPCITEMIDLIST first, LPCITEMIDLIST second);
// Frees a list made by the functions above (null is ignored).
void CXPIDL_Free(LPITEMIDLIST list);
// Writes one line per item, "#%02.02d-> addr:<address> size:%08.8d\r\n", to the debug output (stderr here).
void CXPIDL_Dump(LPCITEMIDLIST list);
// Writes the name of a known shell interface id ("IID_IShellFolder", ...) into out and returns it; out stays
// "" for any other id. A null out returns "".
char* CXPIDL_LPSTRFromCLSID(const IID* id, char* out);
// The same for an id passed by reference.
char* CXPIDL_LPSTRFromCLSID(const IID& id, char* out);
