// The table of live handles shared by every handle-bearing area (files, searches, sync objects, threads).
// Thread-safe. Objects are reference counted so a waiter keeps an object alive while another thread closes it.
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // Called once when the last handle is closed; the object may still be referenced by waiters.
  virtual void OnClose() {}
};

// Stores the object and returns a new handle value (never null, never INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
// The object behind a live handle, or null.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; false when it was not live.
bool ReleaseHandle(HANDLE handle);

}  // namespace platform
