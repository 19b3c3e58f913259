// cxSiteParams cache maintenance: clearing listing files and cached copies of a site folder, and measuring it.
// Runs on the caller's thread with no lock: the driver and the servicer may use the folder meanwhile, so every
// file that is in use, pending upload or the system's own ('~') is left alone.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// The site folder's record of cached copies not yet uploaded: one drive path per line.
const char kPendingRecord[] = "~pending";
// A larger record is not a record the driver wrote: nothing is deleted while it is there.
const DWORD kMaxPendingRecord = 16u << 20;

const char kListingExtension[] = ".tsd";

// The cache name of the cached copy of a drive path ('\docs\Plan.doc' gives 'root.docs.Plan.doc'), lower-case
// since the file system ignores letter case; "" for a folder or the root, which have no cached copy.
std::string _cacheCopyName(std::string path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.erase(0, 2);
  }
  if (path.empty()) return std::string();
  if (path[0] != '\\' && path[0] != '/') path.insert(0, 1, '\\');
  if (path.back() == '\\' || path.back() == '/') return std::string();
  std::string name = "root" + path;
  for (char& c : name) {
    if (c == '\\' || c == '/') c = '.';
  }
  return platform::AsciiLower(name);
}

enum class PendingRecord { kAbsent, kRead, kUnreadable };

// Reads the folder's pending record into names (cache names, lower-case).
PendingRecord _cacheReadPending(const std::string& folder, std::set<std::string>& names) {
  std::string path = folder + kPendingRecord;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
        GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return PendingRecord::kAbsent;
    }
    return PendingRecord::kUnreadable;
  }
  std::string content;
  char chunk[4096];
  DWORD read = 0;
  bool ok = true;
  while (true) {
    if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    if (content.size() + read > kMaxPendingRecord) {
      ok = false;
      break;
    }
    content.append(chunk, read);
  }
  CloseHandle(file);
  if (!ok) return PendingRecord::kUnreadable;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name = _cacheCopyName(line);
    if (!name.empty()) names.insert(name);
    start = end + 1;
  }
  return PendingRecord::kRead;
}

// Calls visit(entry) for every entry of the folder, in the order the file system returns them, until an entry
// with an empty name comes back.
template <class Visit>
void _cacheWalk(const std::string& folder, Visit visit) {
  WIN32_FIND_DATAA data;
  std::memset(&data, 0, sizeof data);
  HANDLE find = FindFirstFileA((folder + "*.*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (!data.cFileName[0]) break;
    visit(data);
  } while (FindNextFileA(find, &data));
  FindClose(find);
}

// A pattern "<prefix><suffix>" whose prefix is literal text (the path key is never a wildcard) and whose
// suffix follows the file search's wildcard rules.
struct CachePattern {
  std::string m_sPrefix;    // "root.<key>" with '\' turned into '.', or "" for the whole site
  const char* m_pszSuffix;  // wildcard part
};

bool _cacheMatches(const CachePattern& pattern, const char* name) {
  size_t length = pattern.m_sPrefix.size();
  if (std::strlen(name) < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (platform::AsciiLower(name[i]) != platform::AsciiLower(pattern.m_sPrefix[i])) return false;
  }
  return platform::WildcardMatch(pattern.m_pszSuffix, name + length);
}

CachePattern _cachePattern(const char* pathKey, const char* keyedSuffix, const char* siteSuffix) {
  if (!pathKey || !*pathKey) return CachePattern{std::string(), siteSuffix};
  std::string prefix = std::string("root.") + pathKey;
  for (char& c : prefix) {
    if (c == '\\') c = '.';
  }
  return CachePattern{prefix, keyedSuffix};
}

bool _cacheIsListing(const char* name) {
  const char* extension = std::strrchr(name, '.');
  return extension && platform::AsciiCompareNoCase(extension, kListingExtension) == 0;
}

// Deletes every file of the folder that matches and that keep() does not hold back. Names beginning with
// '~', pending copies and folders are never touched; a file that cannot be deleted (held open) stays.
template <class Keep>
void _cacheDelete(const std::string& folder, const CachePattern& pattern, Keep keep) {
  std::set<std::string> pending;
  if (_cacheReadPending(folder, pending) == PendingRecord::kUnreadable) return;
  _cacheWalk(folder, [&](const WIN32_FIND_DATAA& entry) {
    const char* name = entry.cFileName;
    if (name[0] == '~' || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    if (!_cacheMatches(pattern, name) || keep(name)) return;
    if (pending.count(platform::AsciiLower(std::string(name)))) return;
    DeleteFileA((folder + name).c_str());
  });
}

}  // namespace

int cxSiteParams::SITE_GetCacheFolder(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  try {
    if (!SITE_IsValidURL(m_szURL)) return 0;
    cxAppParams app;
    app.APP_LoadParams();
    std::string root = app.GetDefCacheDir();
    if (!root.empty() && root.back() == '\\') root.pop_back();
    char id[16];
    std::snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(m_dwSiteId));
    std::string folder = root + "\\" + m_szURL + "(" + id + ")\\";
    if (folder.size() >= size) return 0;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 1;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    buffer[0] = '\0';
    return 0;
  }
}

int cxSiteParams::SITE_ClearDirectoryCache(const char* pathKey) {
  try {
    char folder[CXAPP_PATH_MAX + CXSITE_URL_MAX + 32];
    if (!SITE_GetCacheFolder(folder, sizeof folder)) return 1;
    _cacheDelete(folder, _cachePattern(pathKey, "*.tsd", "*.tsd"), [](const char*) { return false; });
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 1;
}

int cxSiteParams::SITE_ClearFileCache(const char* pathKey) {
  try {
    char folder[CXAPP_PATH_MAX + CXSITE_URL_MAX + 32];
    if (!SITE_GetCacheFolder(folder, sizeof folder)) return 1;
    _cacheDelete(folder, _cachePattern(pathKey, ".*", "*.*"), _cacheIsListing);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 1;
}

DWORD cxSiteParams::SITE_GetCacheUsage() {
  try {
    if (!m_szURL[0] && m_szSiteName[0]) {
      std::string name = m_szSiteName;
      SITE_LoadParams(name.c_str());
    }
    char folder[CXAPP_PATH_MAX + CXSITE_URL_MAX + 32];
    if (!SITE_GetCacheFolder(folder, sizeof folder)) return 0;
    unsigned long long sum = 0;
    _cacheWalk(folder, [&](const WIN32_FIND_DATAA& entry) {
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
      sum += (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
      if (sum > 0xFFFFFFFFull) sum = 0xFFFFFFFFull;
    });
    return static_cast<DWORD>(sum);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}
