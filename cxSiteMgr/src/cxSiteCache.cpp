// cxSiteParams cache maintenance: clearing listing files and cached copies of a site folder, and measuring it.
// Runs on the caller's thread with no lock: the driver and the servicer may use the folder meanwhile, so every
// file that is in use, pending upload or the system's own ('~') is left alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "tsNpFsd/tsPendingRecord.h"

namespace {

// The site folder's record of cached copies not yet uploaded: one drive path per line, then the copy's state.
const char kPendingRecord[] = "~pending";
// A larger record is not a record the driver wrote: nothing is deleted while it is there.
const DWORD kMaxPendingRecord = 16u << 20;

const char kListingExtension[] = ".tsd";

enum class PendingRecord { kAbsent, kRead, kUnreadable };

// Reads the folder's pending record into names (cache names, lower-case).
PendingRecord _cacheReadPending(const std::string& folder, std::set<std::string>& names) {
  names.clear();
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
    // A line is the drive path, then tab-separated fields of the copy's state.
    std::string name = PENDREC_CopyName(PENDREC_PathOf(content.substr(start, end - start)));
    if (!name.empty()) names.insert(name);
    start = end + 1;
  }
  return PendingRecord::kRead;
}

// 100-ns units of FILETIME.
uint64_t _fileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The pending record as last read, read again whenever it may have changed: the driver writes and closes copies
// while a clearing walks the folder, and names each changed copy there before its data changes.
class PendingView {
 public:
  explicit PendingView(std::string folder) : m_sFolder(std::move(folder)) {}

  // Brings the names up to date; false while the record exists but cannot be read (nothing is safe then).
  bool Refresh() {
    Stamp stamp = _stamp();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The record is rewritten whole and renamed into place, which changes its times or size. File times may lag
    // the clock by a tick, so a record changed shortly before the last read is read again until it has settled.
    if (m_bRead && stamp == m_stamp && stamp.m_qwNewest + kSettleTime < m_qwReadAt) return true;
    m_qwReadAt = _fileTimeValue(now);
    m_stamp = stamp;
    m_bRead = _cacheReadPending(m_sFolder, m_names) != PendingRecord::kUnreadable;
    if (!m_bRead) m_names.clear();
    return m_bRead;
  }
  bool Holds(const std::string& lowerName) const { return m_names.count(lowerName) != 0; }

 private:
  // 2 seconds: far above any file-time granularity.
  static constexpr uint64_t kSettleTime = 20000000;

  struct Stamp {
    bool m_bExists = false;   // the record is there
    uint64_t m_qwWrite = 0;   // last write
    uint64_t m_qwChange = 0;  // last change of the entry (a rename into place sets it)
    uint64_t m_qwSize = 0;    // bytes
    uint64_t m_qwNewest = 0;  // the later of the two times
    bool operator==(const Stamp& other) const {
      return m_bExists == other.m_bExists && m_qwWrite == other.m_qwWrite && m_qwChange == other.m_qwChange &&
             m_qwSize == other.m_qwSize;
    }
  };

  Stamp _stamp() const {
    Stamp stamp;
    WIN32_FIND_DATAA data;
    std::memset(&data, 0, sizeof data);
    HANDLE find = FindFirstFileA((m_sFolder + kPendingRecord).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return stamp;
    FindClose(find);
    stamp.m_bExists = true;
    stamp.m_qwWrite = _fileTimeValue(data.ftLastWriteTime);
    stamp.m_qwChange = _fileTimeValue(data.ftCreationTime);
    stamp.m_qwSize = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.m_qwNewest = stamp.m_qwWrite > stamp.m_qwChange ? stamp.m_qwWrite : stamp.m_qwChange;
    return stamp;
  }

  std::string m_sFolder;          // the site folder, ending with '\'
  bool m_bRead = false;           // m_names holds a successful read
  Stamp m_stamp;                  // the record's stamp taken just before that read
  uint64_t m_qwReadAt = 0;        // the clock just before that read
  std::set<std::string> m_names;  // cache names of the pending copies, lower-case
};

CXSITE_CacheStepHook g_stepHook = nullptr;  // see CXSITE_SetCacheStepHook
void* g_stepContext = nullptr;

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
  std::string m_sPrefix;    // "root.<key>." with '\' turned into '.', or "" for the whole site
  const char* m_pszSuffix;  // wildcard part
};

bool _cacheMatches(const CachePattern& pattern, const char* name) {
  size_t length = pattern.m_sPrefix.size();
  // A shortened name of an item below a long key keeps only the start of the key (see PENDREC_MayBeUnder).
  if (length > 0 && std::strcmp(pattern.m_pszSuffix, "*") == 0 && PENDREC_IsShortened(name))
    return PENDREC_MayBeUnder(name, pattern.m_sPrefix);
  if (std::strlen(name) < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (platform::AsciiLower(name[i]) != platform::AsciiLower(pattern.m_sPrefix[i])) return false;
  }
  return platform::WildcardMatch(pattern.m_pszSuffix, name + length);
}

// With a key, the names under that folder by whole path components: "root.<key>." followed by anything (the
// folder's own listing "root.<key>.tsd" included), never "root.<key>old...".
CachePattern _cachePattern(const char* pathKey, const char* siteSuffix) {
  if (!pathKey || !*pathKey) return CachePattern{std::string(), siteSuffix};
  std::string prefix = std::string("root.") + pathKey + ".";
  for (char& c : prefix) {
    if (c == '\\') c = '.';
  }
  return CachePattern{prefix, "*"};
}

bool _cacheIsListing(const char* name) {
  const char* extension = std::strrchr(name, '.');
  return extension && platform::AsciiCompareNoCase(extension, kListingExtension) == 0;
}

// Deletes every file of the folder that matches and that keep() does not hold back. Names beginning with
// '~', folders, the copies the pending record names and files held open anywhere are never touched. Each file is
// checked just before it goes, while this walk holds it so that nobody can open it in between.
template <class Keep>
void _cacheDelete(const std::string& folder, const CachePattern& pattern, Keep keep) {
  PendingView pending(folder);
  if (!pending.Refresh()) return;
  _cacheWalk(folder, [&](const WIN32_FIND_DATAA& entry) {
    const char* name = entry.cFileName;
    if (name[0] == '~' || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    if (!_cacheMatches(pattern, name) || keep(name)) return;
    if (g_stepHook) g_stepHook(name, g_stepContext);
    std::string lower = platform::AsciiLower(std::string(name));
    if (!pending.Refresh() || pending.Holds(lower)) return;
    // Delete access that denies reading and writing: refused while any handle in any process has the file open
    // (the driver's handles share deleting, so a plain delete would not see them), and until it is closed again
    // nobody can open it to write.
    std::string path = folder + name;
    HANDLE held = CreateFileA(path.c_str(), DELETE_ACCESS, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return;
    // Named as pending after the first look but before it was held: it stays.
    if (pending.Refresh() && !pending.Holds(lower)) DeleteFileA(path.c_str());
    CloseHandle(held);
  });
}

}  // namespace

void CXSITE_SetCacheStepHook(CXSITE_CacheStepHook hook, void* context) {
  g_stepHook = hook;
  g_stepContext = context;
}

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
    _cacheDelete(folder, _cachePattern(pathKey, "*.tsd"), [](const char* name) { return !_cacheIsListing(name); });
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 1;
}

int cxSiteParams::SITE_ClearFileCache(const char* pathKey) {
  try {
    char folder[CXAPP_PATH_MAX + CXSITE_URL_MAX + 32];
    if (!SITE_GetCacheFolder(folder, sizeof folder)) return 1;
    _cacheDelete(folder, _cachePattern(pathKey, "*.*"), _cacheIsListing);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return 1;
}

int cxSiteParams::SITE_ClearItemCache(const char* itemPath) {
  try {
    char folder[CXAPP_PATH_MAX + CXSITE_URL_MAX + 32];
    if (!itemPath || !SITE_GetCacheFolder(folder, sizeof folder)) return 1;
    std::string name = PENDREC_CopyName(itemPath);
    // The copy's exact name: an empty wildcard part matches nothing more.
    if (!name.empty()) _cacheDelete(folder, CachePattern{name, ""}, [](const char*) { return false; });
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
