// cxCommonParams: base of the settings objects: the registry key path they work on and the default folder.
// Settings objects are plain values used by one thread at a time; every call opens and closes its own keys.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

// Root of every key of the client, spelt as the registry has always held it.
#define CXPARAMS_ROOT_PATH "SoftWare\\Skybin"
// Size of the key path buffer (1023 characters).
#define CXPARAMS_KEYPATH_SIZE 1024
// The folder below the temporary folder that holds the cache and, by default, the logs.
#define CXPARAMS_CACHE_FOLDER "sbcache"

class cxCommonParams {
 public:
  // Empty key path.
  cxCommonParams();
  cxCommonParams(const cxCommonParams& other);
  cxCommonParams& operator=(const cxCommonParams& other);
  virtual ~cxCommonParams();

  // Kept for the derived classes' initialisation chain; does nothing and returns 1.
  int COMMON_InitParams(const cxCommonParams& other);

  // Sets the key path (below a root key). 0 and the path unchanged when it is null or longer than 1023.
  int SetParamsKeyPath(const char* path);
  const char* GetParamsKeyPath() const { return m_szKeyPath; }

  // 1 when the key path exists under HKEY_CURRENT_USER or else under HKEY_LOCAL_MACHINE (only opened and
  // closed), else 0.
  int COMMON_LoadParams();
  // Creates the key path under HKEY_CURRENT_USER; 1 on success, else 0.
  int COMMON_SaveParams();

  // Writes the default directory into buffer and returns it: the temporary folder (or the Windows folder),
  // a backslash, "sbcache" and a backslash, lower-cased (c:\windows\temp\sbcache\). Null when buffer is null
  // or smaller than the text and its terminator (the buffer then holds "").
  static char* GetDefaultDir(char* buffer, size_t size);

 protected:
  char m_szKeyPath[CXPARAMS_KEYPATH_SIZE];  // registry path the load and save probes work on
};
