// Handle table and the thread's last error.
// Threading: the table is guarded by one mutex; the last error is thread-local.
#include "handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/files.h"

namespace platform {
namespace {

// Maps numeric handle values to reference-counted objects. Registering stores a reference under a
// new value, looking up hands out a further reference, and releasing unlinks the entry before it
// tells the object through OnClose. CloseHandle wraps the release in the Win32 convention of FALSE
// plus a last error.
std::mutex g_tableMutex;  // guards g_table and g_nextHandle
std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> g_table;
uintptr_t g_nextHandle = 0x1000;

thread_local DWORD t_lastError = 0;

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  g_nextHandle += 4;
  g_table.emplace(g_nextHandle, std::move(object));
  return reinterpret_cast<HANDLE>(g_nextHandle);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_table.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end()) return false;
    object = std::move(it->second);
    g_table.erase(it);
  }
  // Runs after the table lock is dropped: the mutex is not recursive, so an OnClose that used the
  // table would otherwise deadlock.
  object->OnClose();
  return true;
}

}  // namespace platform

DWORD GetLastError() { return platform::t_lastError; }
void SetLastError(DWORD error) { platform::t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  if (!platform::ReleaseHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
