// The request servicer: channel threads, the engine calls of each request kind, session renewal, the monitor
// texts on the way, and the stop that leaves nothing half-done.
// Threading: see CTesselDrive.h; a request is copied at pick-up and the driver's block is never written.
#include "CTesselDrive.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxRegistry.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/wintime.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngine/sbXmlParser.h"
#include "tsApp.h"
#include "tsNpFsd/tsPendingRecord.h"
#include "tsNpFsd/tsR3Result.h"

namespace {

struct ChannelCodes {
  DWORD m_dwRegister;  // registration code, 0 for none
  DWORD m_dwDone;      // completion code
  bool m_bTwoStrings;  // the block carries a second string
  bool m_bSize;        // the block carries a size
};
const ChannelCodes kCodes[TSD_CHANNEL_COUNT] = {
    {0, 0, false, false},                                                // login
    {TSD_IOCTL_EXPLORE_REGISTER, TSD_IOCTL_EXPLORE_DONE, true, false},   // explore
    {TSD_IOCTL_DOWNLOAD_REGISTER, TSD_IOCTL_DOWNLOAD_DONE, true, true},  // download
    {TSD_IOCTL_UPLOAD_REGISTER, TSD_IOCTL_UPLOAD_DONE, true, true},      // upload
    {TSD_IOCTL_DELETE_REGISTER, TSD_IOCTL_DELETE_DONE, false, false},    // delete
    {TSD_IOCTL_RENAME_REGISTER, TSD_IOCTL_RENAME_DONE, true, false},     // rename/move
    {TSD_IOCTL_MKDIR_REGISTER, TSD_IOCTL_MKDIR_DONE, false, false},      // mkdir
};

const size_t kBlockStringSize = R3_BLOCK_STRING_SIZE;  // each string of a request block, NUL included
const int kLogoutLineTimeout = 5;     // seconds a logout at stop may take per wait
const int kReadyWaitMs = 5000;        // how long a start waits for the channels' registrations

// A NUL-terminated string of at most kBlockStringSize bytes, copied out of the driver's block.
std::string _copyBlockString(ULONG_PTR address) {
  if (!address) return std::string();
  const char* text = reinterpret_cast<const char*>(address);
  size_t length = 0;
  while (length < kBlockStringSize - 1 && text[length]) ++length;
  return std::string(text, length);
}

std::string _folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string _nameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool _isNoSession(int result) { return result == sbProtocol::kNoSession.status; }

// A number of the application settings, or fallback when it is missing or below minimum.
int _settingNumber(const char* name, int fallback, int minimum) {
  cxRegistry key;
  if (!key.RegOpenRead(HKEY_CURRENT_USER, CXAPP_SETTINGS_PATH) &&
      !key.RegOpenRead(HKEY_LOCAL_MACHINE, CXAPP_SETTINGS_PATH)) {
    return fallback;
  }
  int value = 0;
  if (!key.RegGetNum(name, value) || value < minimum) return fallback;
  return value;
}

// The back-off before an item operation is asked again: 250 ms, then 1 s.
const DWORD kItemRetryPause[] = {250, 1000};

std::atomic<unsigned> g_nListing{0};  // makes each check file's name unique in the process

// A name of its own for the servicer's check files in cacheFolder: "~check.<process>.<thread>.<n>" (the '~' keeps
// cache maintenance away); the caller adds the extension and removes the files again.
std::string _checkFileBase(const std::string& cacheFolder) {
  return cacheFolder + "~check." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(GetCurrentThreadId()) +
         "." + std::to_string(++g_nListing);
}

// Lists the service folder ('/a/b', the root "") through engine into files of its own in cacheFolder (a DOS
// folder ending in '\'), which it removes again. Returns 0 with the listed records, or the engine's or the
// parser's failure.
int _listRemoteFolder(sbHttpEngine& engine, const std::string& folder, const std::string& cacheFolder,
                      std::vector<sbListingRecord>* records) {
  records->clear();
  std::string base = _checkFileBase(cacheFolder);
  std::string reply = base + ".txt";
  int result = engine.HTTP_Explore((folder + "/").c_str(), reply.c_str());
  TSKRNL_DEBUGMSG("HTTP_Explore(%s/,%s) returned %d", folder.c_str(), reply.c_str(), result);
  if (result == 0) {
    sbXmlParser parser;
    result = parser.XML_ParseFile(reply.c_str());
    if (result == 0) {
      FILE* in = platform::DosFopen((base + ".tsd").c_str(), "rb");
      if (!in) {
        result = SB_PARSE_CANNOT_OPEN;
      } else {
        sbListingRecord entry;
        while (fread(&entry, sizeof entry, 1, in) == 1) {
          entry.m_szName[SB_LISTING_NAME_SIZE - 1] = '\0';
          if (entry.m_wLength != 0) records->push_back(entry);
        }
        fclose(in);
      }
    }
  }
  DeleteFileA(reply.c_str());
  DeleteFileA((base + ".tsd").c_str());
  DeleteFileA((base + ".ls").c_str());
  return result;
}

// Whether a step whose reply broke off (SB_ERR_INCOMPLETE) was carried out by the service: its item is found
// under its new path and no longer under its old one. 1 done, 0 not done, -1 not known (a listing failed).
int _stepHappened(sbHttpEngine& engine, const tsRenameStep& step, const std::string& cacheFolder) {
  // A listing changes nothing, so a failed one is asked again a few times, a little later each time.
  auto holds = [&](const std::string& path) {
    for (DWORD pause : {0u, 200u, 500u, 1000u}) {
      Sleep(pause);
      std::vector<sbListingRecord> listed;
      if (_listRemoteFolder(engine, _folderOf(path), cacheFolder, &listed) != 0) continue;
      for (const sbListingRecord& record : listed) {
        if (_nameOf(path) == record.m_szName) return 1;
      }
      return 0;
    }
    return -1;
  };
  int after = holds(step.PathAfter());
  if (after != 1) return after;
  int before = holds(step.m_sPath);
  return before < 0 ? -1 : before == 0 ? 1 : 0;
}

// Whether the service's file remote holds exactly the bytes of the local file (size bytes): downloaded into a
// check file of its own in cacheFolder, compared, removed. False when it differs or cannot be fetched.
bool _sameContent(sbHttpEngine& engine, const std::string& local, const std::string& remote,
                  const std::string& cacheFolder, uint64_t size) {
  std::string check = _checkFileBase(cacheFolder) + ".bin";
  bool same = engine.HTTP_GetFile(check.c_str(), remote.c_str(), static_cast<DWORD>(size)) == 0;
  FILE* ours = same ? platform::DosFopen(local.c_str(), "rb") : nullptr;
  FILE* theirs = same ? platform::DosFopen(check.c_str(), "rb") : nullptr;
  same = ours && theirs;
  char a[65536], b[65536];
  while (same) {
    size_t got = std::fread(a, 1, sizeof a, ours);
    if (std::fread(b, 1, sizeof b, theirs) != got || std::memcmp(a, b, got) != 0) same = false;
    if (got < sizeof a) break;
  }
  if (same && std::fgetc(theirs) != EOF) same = false;
  if (ours) std::fclose(ours);
  if (theirs) std::fclose(theirs);
  DeleteFileA(check.c_str());
  return same;
}

// Carries out one step of a rename plan. A step whose request broke off (or never reached the service) is
// checked against the service's folders: done counts as done, and one the service shows not done is asked
// again, a little later, at most three times in all. Returns 0 or the last failure.
// stopping() tells that the servicer stops: nothing is asked again then.
int _runStep(sbHttpEngine& engine, const tsRenameStep& step, const std::string& cacheFolder, const char* what,
             const std::function<bool()>& stopping) {
  int result = 0;
  for (DWORD pause : {0u, 300u, 1000u}) {
    if (pause && stopping()) break;
    Sleep(pause);
    result = step.m_bMove ? engine.HTTP_Move(step.m_sPath.c_str(), step.m_sArgument.c_str())
                          : engine.HTTP_Rename(step.m_sPath.c_str(), step.m_sArgument.c_str());
    TSKRNL_DEBUGMSG("%s%s(%s,%s) returned %d", what, step.m_bMove ? "HTTP_Move" : "HTTP_Rename", step.m_sPath.c_str(),
                    step.m_sArgument.c_str(), result);
    if ((result != SB_ERR_INCOMPLETE && result != -1) || stopping()) return result;
    int happened = _stepHappened(engine, step, cacheFolder);
    if (happened == 1) {
      TSKRNL_DEBUGMSG("%s: the reply broke off, but the service carried it out", step.m_sPath.c_str());
      return 0;
    }
    if (happened < 0) return result;
  }
  return result;
}

// Whether the service's folder shows path as an item operation leaves it: present (a folder when folder) or
// absent. 1 it does, 0 it does not, -1 not known (the listing failed).
int _showsItem(sbHttpEngine& engine, const std::string& path, const std::string& cacheFolder, bool present,
               bool folder) {
  std::vector<sbListingRecord> listed;
  if (_listRemoteFolder(engine, _folderOf(path), cacheFolder, &listed) != 0) return -1;
  bool found = false;
  for (const sbListingRecord& record : listed) {
    if (_nameOf(path) == record.m_szName && (!folder || (record.m_dwAttributes & 16))) found = true;
  }
  return found == present ? 1 : 0;
}

// Runs an item operation (op: one request) and asks it again only when the service shows it did not happen:
// after a failed connection (nothing was sent) or a reply that broke off or timed out, once the folder shows the
// operation not carried out (happened: 1 done, 0 not done, -1 not known). At most three tries.
int _itemOperation(sbHttpEngine& engine, const std::function<int()>& op, const std::function<int()>& happened,
                   const std::function<bool()>& stopping) {
  int result = 0;
  for (size_t tries = 0;; ++tries) {
    result = op();
    int failure = engine.GetLastFailure();
    if (result == 0 || stopping() || tries >= sizeof kItemRetryPause / sizeof kItemRetryPause[0]) return result;
    if (failure == SB_FAIL_INCOMPLETE || failure == SB_FAIL_TIMEOUT) {
      int done = happened();
      if (done == 1) {
        TSKRNL_DEBUGMSG("the reply broke off, but the service carried it out");
        return 0;
      }
      if (done < 0) return result;
    } else if (failure != SB_FAIL_UNREACHABLE) {
      return result;
    }
    Sleep(kItemRetryPause[tries]);
  }
}

std::vector<std::string> _namesOf(const std::vector<sbListingRecord>& records) {
  std::vector<std::string> names;
  for (const sbListingRecord& record : records) names.push_back(record.m_szName);
  return names;
}

// A name for an item in transit that no other item has: '~' names are this client's own.
std::string _transitName(const std::vector<std::string>& taken) {
  static std::atomic<unsigned long long> counter{0};
  for (;;) {
    unsigned long long value = static_cast<unsigned long long>(GetTickCount()) * 0x9E3779B97F4A7C15ull ^
                               (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ ++counter;
    char name[64];
    std::snprintf(name, sizeof name, "~skybin-move-%016llx", value);
    bool used = false;
    for (const std::string& other : taken) used = used || platform::AsciiCompareNoCase(other.c_str(), name) == 0;
    if (!used) return name;
  }
}

// The drive path ('\\a\\f.txt') of a service path ('/a/f.txt').
std::string _drivePathOf(const std::string& remotePath) {
  std::string path = remotePath;
  for (char& c : path) c = c == '/' ? '\\' : c;
  if (path.empty() || path[0] != '\\') path.insert(path.begin(), '\\');
  return path;
}

// Reads the whole text of a DOS file; false when it cannot be opened.
bool _readWhole(const std::string& dosPath, std::string* content) {
  FILE* file = platform::DosFopen(dosPath.c_str(), "rb");
  if (!file) return false;
  content->clear();
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) content->append(chunk, got);
  fclose(file);
  return true;
}

// The service's size and last-write FILETIME of a listed item.
uint64_t _sizeOf(const sbListingRecord& record) {
  return (static_cast<uint64_t>(record.m_dwSizeHigh) << 32) | record.m_dwSizeLow;
}
uint64_t _writtenOf(const sbListingRecord& record) {
  return (static_cast<uint64_t>(record.m_ftLastWrite[1]) << 32) | record.m_ftLastWrite[0];
}

// The listed item of that name: the exact name first, else one that differs in letter case only; null if none.
const sbListingRecord* _findListed(const std::vector<sbListingRecord>& records, const std::string& name) {
  for (const sbListingRecord& record : records) {
    if (name == record.m_szName) return &record;
  }
  for (const sbListingRecord& record : records) {
    if (platform::AsciiCompareNoCase(record.m_szName, name.c_str()) == 0) return &record;
  }
  return nullptr;
}

// The entries of the site folder's record of unsynced copies, their paths without a drive letter; a record caught
// between the two steps of its rewrite is whole in the temporary file. False when neither can be read.
bool _readPendingEntries(const std::string& siteFolder, std::vector<PendingEntry>* entries) {
  std::string content;
  if (!_readWhole(siteFolder + "~pending", &content) && !_readWhole(siteFolder + "~pending.new", &content)) {
    return false;
  }
  *entries = PENDREC_ParseRecord(content);
  for (PendingEntry& entry : *entries) {
    if (entry.m_sPath.size() >= 2 && entry.m_sPath[1] == ':') entry.m_sPath.erase(0, 2);
  }
  return true;
}

}  // namespace

std::string tsRenameStep::PathAfter() const {
  if (m_bMove) return m_sArgument + "/" + _nameOf(m_sPath);
  return _folderOf(m_sPath) + "/" + m_sArgument;
}

tsRenameStep tsRenameStep::Inverse() const {
  tsRenameStep back;
  back.m_bMove = m_bMove;
  back.m_sPath = PathAfter();
  back.m_sArgument = m_bMove ? _folderOf(m_sPath) : _nameOf(m_sPath);
  return back;
}

bool TSD_RenameMovesAndRenames(const std::string& oldPath, const std::string& newPath) {
  return _folderOf(oldPath) != _folderOf(newPath) && _nameOf(oldPath) != _nameOf(newPath);
}

std::vector<tsRenameStep> TSD_PlanRename(const std::string& oldPath, const std::string& newPath,
                                         const std::vector<std::string>& sourceNames, const std::string& tempName) {
  std::string oldFolder = _folderOf(oldPath), newFolder = _folderOf(newPath);
  std::string oldName = _nameOf(oldPath), newName = _nameOf(newPath);
  std::vector<tsRenameStep> steps;
  auto add = [&](bool move, const std::string& path, const std::string& argument) {
    tsRenameStep step;
    step.m_bMove = move;
    step.m_sPath = path;
    step.m_sArgument = argument;
    steps.push_back(step);
    return step.PathAfter();
  };
  if (oldFolder == newFolder) {
    if (oldName != newName) add(false, oldPath, newName);
    return steps;
  }
  if (oldName == newName) {
    add(true, oldPath, newFolder);
    return steps;
  }
  // A move first would land on the target folder's item of the old name (the service replaces a file there,
  // and a folder there refuses the move): the new name is taken inside the source folder instead.
  bool freeInSource = true;
  for (const std::string& name : sourceNames) {
    if (name != oldName && platform::AsciiCompareNoCase(name.c_str(), newName.c_str()) == 0) freeInSource = false;
  }
  if (freeInSource) {
    add(true, add(false, oldPath, newName), newFolder);
  } else {
    add(false, add(true, add(false, oldPath, tempName), newFolder), newName);
  }
  return steps;
}

std::string TSD_ListingNameOf(const std::string& remoteFolder) {
  std::string folder = remoteFolder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (folder.front() != '/') folder.insert(folder.begin(), '/');
  return PENDREC_FolderListingName(folder);
}

std::string TSD_ReplyTextPath(const std::string& listingPath) {
  size_t slash = listingPath.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? std::string() : listingPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? listingPath : listingPath.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.erase(dot);
  return folder + "~" + base + ".txt";
}

bool TSD_ReadPendingEntry(const std::string& siteFolder, const std::string& drivePath, PendingEntry* entry) {
  std::vector<PendingEntry> entries;
  if (!_readPendingEntries(siteFolder, &entries)) return false;
  for (const PendingEntry& listed : entries) {
    if (platform::AsciiCompareNoCase(listed.m_sPath.c_str(), drivePath.c_str()) == 0) {
      *entry = listed;
      return true;
    }
  }
  return false;
}

std::string TSD_ConflictName(const std::string& name, int attempt) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::string tag = attempt <= 0 ? std::string("conflict") : "conflict " + std::to_string(attempt + 1);
  return PENDREC_SideName(name, tag.c_str(), now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
}

int TSD_MergePendingCopies(const std::string& listingFile, const std::string& siteFolder,
                           const std::string& remoteFolder) {
  // The drive folder the remote folder stands for: '/a/b/' -> '\a\b\'.
  std::string driveFolder = remoteFolder;
  for (char& c : driveFolder) c = c == '/' ? '\\' : c;
  if (driveFolder.empty() || driveFolder.back() != '\\') driveFolder += '\\';
  std::vector<std::string> names;
  std::vector<PendingEntry> entries;
  if (!_readPendingEntries(siteFolder, &entries)) return 0;
  for (const PendingEntry& entry : entries) {
    const std::string& path = entry.m_sPath;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 >= path.size()) continue;
    if (platform::AsciiCompareNoCase(path.substr(0, slash + 1).c_str(), driveFolder.c_str()) != 0) continue;
    names.push_back(path.substr(slash + 1));
  }
  if (names.empty()) return 0;

  std::vector<sbListingRecord> records;
  FILE* in = platform::DosFopen(listingFile.c_str(), "rb");
  if (!in) return 0;
  sbListingRecord entry;
  while (fread(&entry, sizeof entry, 1, in) == 1) records.push_back(entry);
  fclose(in);
  std::string copyPrefix = "root" + remoteFolder;
  for (char& c : copyPrefix) c = c == '/' ? '.' : c;
  std::vector<sbListingRecord> added;
  for (const std::string& name : names) {
    if (name.size() >= SB_LISTING_NAME_SIZE) continue;
    bool listed = false;
    for (const sbListingRecord& existing : records) {
      if (existing.m_wLength != 0 && platform::AsciiCompareNoCase(existing.m_szName, name.c_str()) == 0) listed = true;
    }
    for (const sbListingRecord& existing : added) {
      if (platform::AsciiCompareNoCase(existing.m_szName, name.c_str()) == 0) listed = true;
    }
    uint64_t size = 0;
    FILETIME written = {};
    DWORD attributes = 0;
    if (listed ||
        !platform::DosStat((siteFolder + PENDREC_CacheName(copyPrefix + name)).c_str(), &size, &written, &attributes))
      continue;
    sbListingRecord fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.m_wLength = SB_LISTING_RECORD_SIZE;
    fresh.m_dwAttributes = 32;
    fresh.m_ftCreation[0] = fresh.m_ftLastAccess[0] = fresh.m_ftLastWrite[0] = written.dwLowDateTime;
    fresh.m_ftCreation[1] = fresh.m_ftLastAccess[1] = fresh.m_ftLastWrite[1] = written.dwHighDateTime;
    fresh.m_dwSizeHigh = static_cast<uint32_t>(size >> 32);
    fresh.m_dwSizeLow = static_cast<uint32_t>(size);
    memcpy(fresh.m_szName, name.data(), name.size());
    added.push_back(fresh);
  }
  if (added.empty()) return 0;
  FILE* out = platform::DosFopen(listingFile.c_str(), "ab");
  if (!out) return 0;
  bool whole = fwrite(added.data(), sizeof(sbListingRecord), added.size(), out) == added.size();
  whole = fclose(out) == 0 && whole;
  return whole ? static_cast<int>(added.size()) : -1;
}

LONG TSD_DriverResult(int result, int failure, bool loginRefused) {
  if (result == 0) return 0;
  if (loginRefused) return R3_RESULT_DENIED;
  if (failure == SB_FAIL_TIMEOUT) return R3_RESULT_TIMEOUT;
  if (failure == SB_FAIL_UNREACHABLE) return R3_RESULT_UNREACHABLE;
  return result;
}

// ---- life of the service -----------------------------------------------------------------------------------

namespace {
std::mutex g_driveLock;                              // guards g_drives
std::map<DWORD, CTesselDrive*>* g_drives = nullptr;  // never destroyed: channel threads may outlive statics
}  // namespace

CTesselDrive& CTesselDrive::ForSite(DWORD siteId) {
  std::lock_guard<std::mutex> lock(g_driveLock);
  if (!g_drives) g_drives = new std::map<DWORD, CTesselDrive*>();
  CTesselDrive*& drive = (*g_drives)[siteId];
  if (!drive) drive = new CTesselDrive();
  return *drive;
}

CTesselDrive* CTesselDrive::Find(DWORD siteId) {
  std::lock_guard<std::mutex> lock(g_driveLock);
  if (!g_drives) return nullptr;
  auto found = g_drives->find(siteId);
  return found == g_drives->end() ? nullptr : found->second;
}

void CTesselDrive::StopAll() {
  std::vector<CTesselDrive*> drives;
  {
    std::lock_guard<std::mutex> lock(g_driveLock);
    if (g_drives) {
      for (const auto& [id, drive] : *g_drives) drives.push_back(drive);
    }
  }
  for (CTesselDrive* drive : drives) drive->StopService();
}

CTesselDrive::CTesselDrive() : m_pMainEngine(new sbHttpEngine(TSD_CLIENT_TYPE)) {
  m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

BOOL CTesselDrive::StartService(DWORD siteId) {
  try {
    std::lock_guard<std::mutex> lock(m_serviceLock);
    if (m_bStarted) _stop();
    m_dwSiteId = siteId;
    cxSiteParams site;
    site.SITE_LoadParams(siteId);
    m_sURL = site.GetURL();
    {
      std::lock_guard<std::mutex> account(m_accountLock);
      m_sUsername = site.GetUsername();
      m_sPassword = site.GetPassword();
    }
    m_bLoginRefused = false;
    m_dwLastPrompt = 0;
    // Requests take the site from here: reading the settings afresh for each one cost more than the request.
    m_site = site;
    char cacheFolder[1024] = "";
    m_site.SITE_GetCacheFolder(cacheFolder, sizeof cacheFolder);
    m_sCacheFolder = cacheFolder;
    m_nRequestTimeout = _settingNumber(TSD_SETTING_REQUEST_TIMEOUT, TSD_DEFAULT_REQUEST_TIMEOUT, 1);
    m_nMinRate = static_cast<unsigned>(_settingNumber(TSD_SETTING_MIN_RATE, TSD_DEFAULT_MIN_RATE, 0));
    _tune(*m_pMainEngine);
    {
      // The driver takes the settings changed since it started (the listing lifetime) too; the code reports
      // failure whatever it did, so its result says nothing.
      HANDLE vxd = tsApp::Get().GetVxD();
      ULONG_PTR in[1] = {siteId};
      DWORD returned = 0;
      if (vxd != INVALID_HANDLE_VALUE)
        platform::IfsDeviceIoControl(vxd, TSD_IOCTL_RELOAD_SETTINGS, in, sizeof in, nullptr, 0, &returned);
    }
    m_bStopping = false;
    ResetEvent(m_hStop);
    m_bStarted = true;
    {
      std::lock_guard<std::mutex> lock(m_regLock);
      m_nReady = 0;
    }
    for (int kind = 0; kind < TSD_CHANNEL_COUNT; ++kind) {
      Channel& channel = m_channels[kind];
      channel = Channel();
      channel.m_pOwner = this;
      channel.m_nKind = kind;
      channel.m_hThread = CreateThread(nullptr, 0, _channelThread, &channel, 0, nullptr);
      if (!channel.m_hThread) _ready();
    }
    // Requests raised before a channel registers would wake nobody and wait for their time-out.
    std::unique_lock<std::mutex> ready(m_regLock);
    m_cvReady.wait_for(ready, std::chrono::milliseconds(kReadyWaitMs), [&] { return m_nReady >= TSD_CHANNEL_COUNT; });
    return TRUE;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return m_bStarted ? TRUE : FALSE;
  }
}

BOOL CTesselDrive::StopService() {
  try {
    std::lock_guard<std::mutex> lock(m_serviceLock);
    if (!m_bStarted) return TRUE;
    _stop();
    return TRUE;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return FALSE;
  }
}

void CTesselDrive::_stop() {
  HANDLE vxd = tsApp::Get().GetVxD();
  {
    // No registration may follow its withdrawal: a channel registers under this lock only while not stopping.
    std::lock_guard<std::mutex> lock(m_regLock);
    m_bStopping = true;
    for (Channel& channel : m_channels) {
      if (!channel.m_bRegistered || vxd == INVALID_HANDLE_VALUE) continue;
      ULONG_PTR in[3] = {m_dwSiteId.load(), 0, 0};
      ULONG_PTR out[5] = {};
      DWORD returned = 0;
      platform::IfsDeviceIoControl(vxd, kCodes[channel.m_nKind].m_dwRegister, in, sizeof in, out, sizeof out,
                                   &returned);
      channel.m_bRegistered = false;
    }
  }
  SetEvent(m_hStop);
  // Connections in progress end at once; their requests complete with the failure the engine returns.
  m_pMainEngine->Interrupt();
  {
    std::lock_guard<std::mutex> lock(m_activeLock);
    for (sbHttpEngine* engine : m_active) engine->Interrupt();
  }
  // A login prompt waiting for the user is answered Cancel: the stop does not wait for the user.
  platform::CancelDialogs();
  for (Channel& channel : m_channels) {
    if (!channel.m_hThread) continue;
    WaitForSingleObject(channel.m_hThread, INFINITE);
    CloseHandle(channel.m_hThread);
    channel.m_hThread = nullptr;
  }
  {
    // Workers end once their request failed at the interruption; they complete it first.
    std::unique_lock<std::mutex> lock(m_workLock);
    m_cvWork.wait(lock, [&] {
      for (int count : m_nWorkers)
        if (count) return false;
      return true;
    });
  }
  {
    // The next start may serve another address.
    std::lock_guard<std::mutex> lock(m_activeLock);
    m_idleEngines.clear();
  }
  {
    std::lock_guard<std::mutex> lock(m_engineLock);
    sbHttpEngine* old = m_pMainEngine;
    old->ClearInterrupt();
    old->SetLineTimeout(kLogoutLineTimeout);
    old->HTTP_Logout();
    m_pMainEngine = new sbHttpEngine(TSD_CLIENT_TYPE);
    _tune(*m_pMainEngine);
    delete old;
  }
  m_dwSiteId = 0;
  m_bStarted = false;
}

// ---- channel threads --------------------------------------------------------------------------------------

DWORD CTesselDrive::_channelThread(LPVOID parameter) {
  Channel* channel = static_cast<Channel*>(parameter);
  try {
    channel->m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    channel->m_hRing0 = channel->m_hEvent ? OpenVxDHandle(channel->m_hEvent) : 0;
    if (!channel->m_hRing0) {
      channel->m_pOwner->_ready();
      TSNP_Message(IDS_TSNP_CREATE_EVENT);
    } else if (channel->m_nKind == TSD_CHANNEL_LOGIN) {
      channel->m_pOwner->_ready();
      channel->m_pOwner->_runLogin(channel);
    } else {
      channel->m_pOwner->_runChannel(channel);
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  if (channel->m_hRing0) _VWIN32_CloseVxDHandle(channel->m_hRing0);
  if (channel->m_hEvent) CloseHandle(channel->m_hEvent);
  channel->m_hRing0 = 0;
  channel->m_hEvent = nullptr;
  return 0;
}

void CTesselDrive::_ready() {
  std::lock_guard<std::mutex> lock(m_regLock);
  ++m_nReady;
  m_cvReady.notify_all();
}

bool CTesselDrive::_register(Channel* channel) {
  HANDLE vxd = tsApp::Get().GetVxD();
  std::lock_guard<std::mutex> lock(m_regLock);
  if (m_bStopping) return true;
  // Without the driver the channel waits unregistered (it is then never woken).
  if (vxd == INVALID_HANDLE_VALUE) return true;
  ULONG_PTR in[3] = {m_dwSiteId.load(), channel->m_hRing0, 0};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  if (!platform::IfsDeviceIoControl(vxd, kCodes[channel->m_nKind].m_dwRegister, in, sizeof in, out, sizeof out,
                                    &returned)) {
    return false;
  }
  channel->m_nOut = returned / sizeof(ULONG_PTR);
  if (channel->m_nOut > 5) channel->m_nOut = 5;
  std::memcpy(channel->m_out, out, sizeof out);
  channel->m_bRegistered = true;
  return true;
}

bool CTesselDrive::_pickUp(const Channel* channel, Request& request) const {
  const ChannelCodes& codes = kCodes[channel->m_nKind];
  DWORD needed = 3 + (codes.m_bTwoStrings ? 1 : 0) + (codes.m_bSize ? 1 : 0);
  if (channel->m_nOut < needed) return false;
  request.m_identity = *reinterpret_cast<const volatile ULONG_PTR*>(channel->m_out[0]);
  if (!request.m_identity) return false;  // nothing in flight: a wake-up without a request
  DWORD next = 1;
  request.m_sPath1 = _copyBlockString(channel->m_out[next++]);
  if (codes.m_bTwoStrings) request.m_sPath2 = _copyBlockString(channel->m_out[next++]);
  if (codes.m_bSize) request.m_dwSize = *reinterpret_cast<const volatile DWORD*>(channel->m_out[next++]);
  request.m_sequence = *reinterpret_cast<const volatile ULONG_PTR*>(channel->m_out[next]);
  return true;
}

void CTesselDrive::_complete(const Channel* channel, const Request& request, LONG result) const {
  _completeKind(channel->m_nKind, request, result);
}

void CTesselDrive::_completeKind(int kind, const Request& request, LONG result) const {
  HANDLE vxd = tsApp::Get().GetVxD();
  if (vxd == INVALID_HANDLE_VALUE) return;
  ULONG_PTR in[3] = {request.m_identity, static_cast<ULONG_PTR>(static_cast<intptr_t>(result)), request.m_sequence};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  platform::IfsDeviceIoControl(vxd, kCodes[kind].m_dwDone, in, sizeof in, out, sizeof out, &returned);
}

void CTesselDrive::_serveOnWorker(int kind, const Request& request) {
  LONG result = TSD_RESULT_FAILED;
  try {
    result = _stopping() ? TSD_RESULT_FAILED : _serve(kind, request);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  _completeKind(kind, request, result);
}

void CTesselDrive::_startWorker(int kind, const Request& request) {
  {
    std::unique_lock<std::mutex> lock(m_workLock);
    m_cvWork.wait(lock, [&] { return m_nWorkers[kind] < TSD_MAX_PARALLEL; });
    ++m_nWorkers[kind];
  }
  // The driver's block serves the next request of this kind from now on.
  _completeKind(kind, request, TSD_RESULT_WORKING);
  try {
    std::thread([this, kind, request] {
      _serveOnWorker(kind, request);
      std::lock_guard<std::mutex> lock(m_workLock);
      --m_nWorkers[kind];
      m_cvWork.notify_all();
    }).detach();
  } catch (...) {
    // No thread: the request is failed at once rather than left to the driver's time-out.
    _completeKind(kind, request, TSD_RESULT_FAILED);
    std::lock_guard<std::mutex> lock(m_workLock);
    --m_nWorkers[kind];
    m_cvWork.notify_all();
  }
}

void CTesselDrive::_startUpload(const Request& request) {
  // The driver's block serves the next upload from now on; the driver still waits for this one's own answer.
  _completeKind(TSD_CHANNEL_UPLOAD, request, TSD_RESULT_WORKING);
  std::string path = platform::AsciiLower(request.m_sPath2);
  {
    std::unique_lock<std::mutex> lock(m_workLock);
    auto busy = m_uploads.find(path);
    if (busy != m_uploads.end()) {
      // A later upload of a name never lands before an earlier one: it waits for the path's worker.
      busy->second.push_back(request);
      return;
    }
    // Only this thread adds paths, so none of this one appears while it waits.
    m_cvWork.wait(lock, [&] { return m_nWorkers[TSD_CHANNEL_UPLOAD] < TSD_MAX_UPLOADS; });
    ++m_nWorkers[TSD_CHANNEL_UPLOAD];
    m_uploads[path];
  }
  auto work = [this, path](Request next) {
    for (;;) {
      _serveOnWorker(TSD_CHANNEL_UPLOAD, next);
      std::lock_guard<std::mutex> lock(m_workLock);
      auto queue = m_uploads.find(path);
      if (queue == m_uploads.end() || queue->second.empty()) {
        if (queue != m_uploads.end()) m_uploads.erase(queue);
        --m_nWorkers[TSD_CHANNEL_UPLOAD];
        m_cvWork.notify_all();
        return;
      }
      next = queue->second.front();
      queue->second.pop_front();
    }
  };
  try {
    std::thread(work, request).detach();
  } catch (...) {
    // No thread: the path's uploads are carried out here rather than left to the driver's time-out.
    work(request);
  }
}

void CTesselDrive::_runChannel(Channel* channel) {
  bool registered = _register(channel);
  _ready();
  if (!registered) {
    TSNP_Message(IDS_TSNP_APC);
    return;
  }
  HANDLE handles[2] = {channel->m_hEvent, m_hStop};
  for (;;) {
    DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    bool request = woken == WAIT_OBJECT_0;
    if (!request && woken != WAIT_OBJECT_0 + 1) return;  // the wait failed
    if (!request) {
      // Stopping: a request raised just before the withdrawal is answered, not left to the driver's time-out.
      request = WaitForSingleObject(channel->m_hEvent, 0) == WAIT_OBJECT_0;
      if (!request) return;
    }
    Request copy;
    if (!_pickUp(channel, copy)) continue;
    if (_stopping()) {
      _complete(channel, copy, TSD_RESULT_FAILED);
      return;
    }
    if (channel->m_nKind == TSD_CHANNEL_EXPLORE || channel->m_nKind == TSD_CHANNEL_DOWNLOAD) {
      // A listing or a download never waits behind another one's network time.
      _startWorker(channel->m_nKind, copy);
      continue;
    }
    if (channel->m_nKind == TSD_CHANNEL_UPLOAD) {
      // Uploads of different files run beside each other (the service takes one request per connection).
      _startUpload(copy);
      continue;
    }
    LONG result = TSD_RESULT_FAILED;
    try {
      result = _serve(channel->m_nKind, copy);
    } catch (...) {
      CX_CAUGHT_EXCEPTION();
    }
    _complete(channel, copy, result);
  }
}

void CTesselDrive::_loginRefused() {
  const DWORD kPromptInterval = 30000;
  DWORD last = m_dwLastPrompt.load();
  if (last && GetTickCount() - last < kPromptInterval) return;  // the user was just asked
  if (m_bLoginRefused.exchange(true)) return;                   // a prompt is on its way
  HANDLE event = m_channels[TSD_CHANNEL_LOGIN].m_hEvent;
  if (event) SetEvent(event);
}

void CTesselDrive::_runLogin(Channel* channel) {
  // A refused account wakes the login channel, which asks the user for another (through a program with a
  // display) and logs the main engine in with it.
  HANDLE handles[2] = {channel->m_hEvent, m_hStop};
  for (;;) {
    DWORD woken = WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE);
    if (woken == WAIT_IO_COMPLETION) continue;
    if (woken != WAIT_OBJECT_0 || _stopping()) return;
    _loginCycle();
  }
}

// ---- requests -------------------------------------------------------------------------------------------

void CTesselDrive::_loadSite(cxSiteParams& site) const {
  site.SITE_LoadParams(m_dwSiteId.load());
  site.SetURL(m_sURL.c_str());
  std::lock_guard<std::mutex> account(m_accountLock);
  site.SetUsername(m_sUsername.c_str());
  site.SetPassword(m_sPassword.c_str());
}

std::unique_ptr<sbHttpEngine> CTesselDrive::_takeEngine() {
  std::unique_ptr<sbHttpEngine> engine;
  {
    std::lock_guard<std::mutex> lock(m_activeLock);
    if (!m_idleEngines.empty()) {
      engine = std::move(m_idleEngines.back());
      m_idleEngines.pop_back();
    }
  }
  if (!engine) return std::make_unique<sbHttpEngine>(TSD_CLIENT_TYPE);
  // Interrupted by a stop while it served an earlier request; a stop from now on interrupts it again (the
  // request registers it among the engines at work before it uses it).
  engine->ClearInterrupt();
  return engine;
}

void CTesselDrive::_giveBackEngine(std::unique_ptr<sbHttpEngine> engine) {
  if (!engine) return;
  std::lock_guard<std::mutex> lock(m_activeLock);
  if (m_idleEngines.size() < 2 * TSD_MAX_PARALLEL + TSD_MAX_UPLOADS + TSD_CHANNEL_COUNT)
    m_idleEngines.push_back(std::move(engine));
}

int CTesselDrive::_mainLogin(const cxSiteParams& site) {
  m_pMainEngine->SetServerUrl(site.GetURL());
  m_pMainEngine->SetCallback(this, NotificationHandler);
  m_pMainEngine->SetProxyAddress(site.GetProxyAddress(), site.GetProxyPort());
  m_pMainEngine->SetProxyEnabled(site.GetProxyEnabled());
  return m_pMainEngine->HTTP_Login(site.GetUsername(), site.GetPassword());
}

void CTesselDrive::_tune(sbHttpEngine& engine) const {
  engine.SetRequestDeadline(m_nRequestTimeout);
  engine.SetMinTransferRate(m_nMinRate, TSD_MIN_RATE_WINDOW);
}

namespace {
// Keeps a request's engine in the servicer's set of engines at work while it lives, so that a stop interrupts it.
class ActiveEngine {
 public:
  ActiveEngine(std::mutex& lock, std::set<sbHttpEngine*>& active, sbHttpEngine& engine, bool stopping)
      : m_lock(lock), m_active(active), m_engine(engine) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_active.insert(&m_engine);
    if (stopping) m_engine.Interrupt();
  }
  ~ActiveEngine() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_active.erase(&m_engine);
  }
  ActiveEngine(const ActiveEngine&) = delete;
  ActiveEngine& operator=(const ActiveEngine&) = delete;

 private:
  std::mutex& m_lock;
  std::set<sbHttpEngine*>& m_active;
  sbHttpEngine& m_engine;
};
}  // namespace

template <class Op>
int CTesselDrive::_withSession(const cxSiteParams& site, sbHttpEngine& engine, Op op, bool* loggedIn,
                               LONG* driverResult) {
  ActiveEngine active(m_activeLock, m_active, engine, _stopping());
  engine.SetCallback(this, NotificationHandler);
  engine.SetServerUrl(site.GetURL());
  engine.SetProxyAddress(site.GetProxyAddress(), site.GetProxyPort());
  engine.SetProxyEnabled(site.GetProxyEnabled());
  _tune(engine);
  *loggedIn = false;
  int result = TSD_RESULT_FAILED;
  int failure = SB_FAIL_NONE;
  bool refused = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string sst, sid;
    {
      // The request carries the main engine's session, logging it in first when it has none. Only the login
      // is done under the lock: the request's own network time never holds another request.
      std::lock_guard<std::mutex> lock(m_engineLock);
      result = 0;
      if (!m_pMainEngine->GetSST()[0] || !m_pMainEngine->GetSID()[0]) {
        result = _mainLogin(site);
        failure = m_pMainEngine->GetLastFailure();
        refused = result == 3;
        if (refused) _loginRefused();
      }
      sst = m_pMainEngine->GetSST();
      sid = m_pMainEngine->GetSID();
      engine.SetSST(sst.c_str());
      engine.SetSID(sid.c_str());
      if (result == 0) result = engine.HTTP_Login(m_pMainEngine->GetUsername(), m_pMainEngine->GetPassword());
    }
    if (result != 0) break;
    *loggedIn = true;
    result = op(engine);
    failure = engine.GetLastFailure();
    if (!_isNoSession(result) || _stopping()) break;
    std::lock_guard<std::mutex> lock(m_engineLock);
    // Another request may have renewed the session meanwhile; only the session that failed is dropped.
    if (sst == m_pMainEngine->GetSST() && sid == m_pMainEngine->GetSID()) {
      m_pMainEngine->SetSST("");
      m_pMainEngine->SetSID("");
    }
    engine.SetSST("");
    engine.SetSID("");
  }
  if (driverResult) *driverResult = TSD_DriverResult(result, failure, refused);
  return result;
}

LONG CTesselDrive::_serve(int kind, const Request& request) {
  switch (kind) {
    case TSD_CHANNEL_EXPLORE:
      return _explore(request);
    case TSD_CHANNEL_DOWNLOAD:
    case TSD_CHANNEL_UPLOAD:
      return _transfer(kind, request);
    case TSD_CHANNEL_DELETE:
      return _delete(request);
    case TSD_CHANNEL_RENAME:
      return _rename(request);
    case TSD_CHANNEL_MKDIR:
      return _mkdir(request);
    default:
      return TSD_RESULT_FAILED;
  }
}

LONG CTesselDrive::_explore(const Request& request) {
  const std::string& folder = request.m_sPath1;
  const std::string& listing = request.m_sPath2;
  TSKRNL_MONITORMSG("Generating directory listing...");
  const cxSiteParams& site = m_site;
  std::string reply = TSD_ReplyTextPath(listing);
  bool loggedIn = false;
  EngineLease lease(*this);
  sbHttpEngine& engine = *lease;
  LONG driverResult = 0;
  int result = _withSession(
      site, engine,
      [&](sbHttpEngine& session) {
        TSKRNL_DEBUGMSG("Connection is open, generating listing...");
        int explored = session.HTTP_Explore(folder.c_str(), reply.c_str());
        TSKRNL_DEBUGMSG("HTTP_Explore(%s,%s) returned %d", folder.c_str(), reply.c_str(), explored);
        return explored;
      },
      &loggedIn, &driverResult);
  if (!loggedIn && result != 0) result = driverResult;
  if (loggedIn) {
    if (result != 0) {
      TSKRNL_MONITORMSG("Error generating directory listing, Code=%d", result);
      if (engine.GetLastFailure() == SB_FAIL_TIMEOUT) TSKRNL_MONITORMSG("Error Text: %s", engine.GetErrorText());
      result = driverResult;
    } else {
      sbXmlParser parser;
      result = parser.XML_ParseFile(reply.c_str());
      TSKRNL_DEBUGMSG("XML_ParseFile(%s) returned %d", reply.c_str(), result);
      std::string base = parser.GetBasePath();
      if (result == 0) {
        size_t slash = listing.find_last_of('\\');
        if (slash != std::string::npos &&
            TSD_MergePendingCopies(base + ".tsd", listing.substr(0, slash + 1), folder) < 0) {
          result = ERROR_CANTWRITE;  // a listing that may hold a cut record is never put in place
        }
      }
      if (result != 0) {
        TSKRNL_MONITORMSG("Error parsing directory listing (%d)", result);
      } else if (!MoveFileExA((base + ".tsd").c_str(), listing.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result = static_cast<int>(GetLastError());
        if (result == 0) result = TSD_RESULT_FAILED;
        TSKRNL_MONITORMSG("Error parsing directory listing (%d)", result);
      }
      // The reply text and the text listing are this request's own: '~' names are never cleared by the cache
      // maintenance, so they are not left behind.
      DeleteFileA(reply.c_str());
      DeleteFileA((base + ".ls").c_str());
      unsigned long used = parser.GetQuotaUsed(), total = parser.GetQuotaTotal();
      if (result == 0 && total > 0) TSKRNL_RecordQuota(m_dwSiteId.load(), used, total);
      _monitor_record_ quota;
      TSNP_MakeCountRecord(&quota, MON_QUOTA, used > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(used),
                           total > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
      tsMonitor::SendToMonitor(1, &quota);
    }
  }
  TSKRNL_MONITORMSG("%s", "");
  return result;
}

LONG CTesselDrive::_transfer(int kind, const Request& request) {
  bool download = kind == TSD_CHANNEL_DOWNLOAD;
  const std::string& local = request.m_sPath1;
  const std::string& remote = request.m_sPath2;
  if (download) {
    TSKRNL_MONITORMSG("Downloading %s", remote.c_str());
    TSKRNL_DEBUGMSG("Downloading [%s]", remote.c_str());
  } else {
    TSKRNL_MONITORMSG("Uploading %s", remote.c_str());
    TSKRNL_DEBUGMSG("Uploading [%s]", remote.c_str());
  }
  TSKRNL_DEBUGMSG(" LocalFile = %s", local.c_str());
  TSKRNL_DEBUGMSG(" RemoteFile = %s", remote.c_str());
  const cxSiteParams& site = m_site;
  EngineLease lease(*this);
  sbHttpEngine& engine = *lease;
  // A copy taken from a version of the service's file that another client has replaced since is kept beside
  // theirs under a conflict name, never written over it.
  std::string siteFolder = local.substr(0, local.find_last_of('\\') + 1);
  std::string folder = _folderOf(remote), name = _nameOf(remote);
  PendingEntry pending;
  bool checkBase = !download && TSD_ReadPendingEntry(siteFolder, _drivePathOf(remote), &pending) && pending.m_bHasBase;
  bool checked = false;
  std::string target = remote;
  bool loggedIn = false;
  LONG driverResult = 0;
  int result = _withSession(
      site, engine,
      [&](sbHttpEngine& session) {
        int done = 0;
        if (checkBase && !checked) done = _checkBase(session, siteFolder, local, remote, pending, &target);
        if (done == 0) checked = true;
        if (done == 0 && (download || !target.empty())) {
          done = download ? session.HTTP_GetFile(local.c_str(), remote.c_str(), request.m_dwSize)
                          : session.HTTP_PutFile(local.c_str(), target.c_str(), request.m_dwSize);
        }
        return done;
      },
      &loggedIn, &driverResult);
  TSKRNL_DEBUGMSG(download ? "GetFile returning %d" : "PutFile() returned %d", result);
  if (result == 0 && !target.empty() && target != remote) {
    TSKRNL_MONITORMSG("%s was changed on the service meanwhile: this copy was kept as %s", remote.c_str(),
                      target.c_str());
    // The folder's listing is fetched again with both names; the cached copy is ours, not the service's
    // version of the name, so it goes too (unless it is held open: then the next upload checks again).
    DeleteFileA((siteFolder + TSD_ListingNameOf(folder)).c_str());
    if (!DeleteFileA(local.c_str())) {
      TSKRNL_DEBUGMSG("the cached copy %s stays: error %lu", local.c_str(), static_cast<unsigned long>(GetLastError()));
    }
  }
  TSKRNL_MONITORMSG("%s", "");
  if (result != 0) {
    TSKRNL_MONITORMSG(download ? "Error downloading %s" : "Error uploading %s", remote.c_str());
    TSKRNL_MONITORMSG("Error Code: %d", result);
    TSKRNL_MONITORMSG("Error Text: %s", engine.GetErrorText());
  }
  return driverResult;
}

int CTesselDrive::_checkBase(sbHttpEngine& engine, const std::string& siteFolder, const std::string& local,
                             const std::string& remote, const PendingEntry& pending, std::string* target) {
  std::vector<sbListingRecord> listed;
  int result = _listRemoteFolder(engine, _folderOf(remote), siteFolder, &listed);
  if (result != 0) return result;  // not known whether theirs changed: nothing is replaced now
  std::string name = _nameOf(remote);
  const sbListingRecord* theirs = _findListed(listed, name);
  *target = remote;
  if (!theirs) return 0;  // gone from the service: ours is the only version
  if (!(theirs->m_dwAttributes & 16) && _sizeOf(*theirs) == pending.m_qwBaseSize &&
      _writtenOf(*theirs) == pending.m_qwBaseTime) {
    return 0;  // the version ours was taken from: replaced as usual
  }
  // An earlier upload of this very copy may have reached the service while its reply was lost: the same bytes
  // there are ours, not another client's version (compared only when the sizes agree).
  uint64_t ourSize = 0;
  if (!(theirs->m_dwAttributes & 16) && platform::DosStat(local.c_str(), &ourSize, nullptr, nullptr) &&
      ourSize == _sizeOf(*theirs) && _sameContent(engine, local, remote, siteFolder, ourSize)) {
    TSKRNL_DEBUGMSG("%s: the service holds this copy already", remote.c_str());
    target->clear();
    return 0;
  }
  TSKRNL_DEBUGMSG(
      "%s: listed size %llu time %llu, our copy's base size %llu time %llu", remote.c_str(),
      static_cast<unsigned long long>(_sizeOf(*theirs)), static_cast<unsigned long long>(_writtenOf(*theirs)),
      static_cast<unsigned long long>(pending.m_qwBaseSize), static_cast<unsigned long long>(pending.m_qwBaseTime));
  std::vector<std::string> taken = _namesOf(listed);
  for (int attempt = 0; attempt < 9; ++attempt) {
    std::string side = TSD_ConflictName(name, attempt);
    bool used = false;
    for (const std::string& other : taken)
      used = used || platform::AsciiCompareNoCase(other.c_str(), side.c_str()) == 0;
    if (!used) {
      *target = _folderOf(remote) + "/" + side;
      return 0;
    }
  }
  return sbProtocol::kExists.status;  // every conflict name is taken: kept here, tried again later
}

LONG CTesselDrive::_delete(const Request& request) {
  const std::string& path = request.m_sPath1;
  TSKRNL_MONITORMSG("Deleting %s", path.c_str());
  const cxSiteParams& site = m_site;
  const std::string& cacheFolder = m_sCacheFolder;
  bool loggedIn = false;
  EngineLease lease(*this);
  sbHttpEngine& engine = *lease;
  LONG driverResult = 0;
  int result = _withSession(
      site, engine,
      [&](sbHttpEngine& session) {
        return _itemOperation(
            session, [&] { return session.HTTP_Delete(path.c_str()); },
            [&] { return _showsItem(session, path, cacheFolder, false, false); }, [this] { return _stopping(); });
      },
      &loggedIn, &driverResult);
  TSKRNL_MONITORMSG("%s", "");
  if (loggedIn && result == sbProtocol::kNotFound.status) {
    // The service does not hold the item (a file made on the drive and removed before its first upload, or one
    // removed elsewhere): what the delete asks for is so already.
    TSKRNL_DEBUGMSG("%s is not on the service: nothing to delete", path.c_str());
    return 0;
  }
  if (result != 0) {
    TSKRNL_MONITORMSG("Error Deleting %s (%d)", path.c_str(), result);
    TSKRNL_MONITORMSG("Error Code: %d", result);
    TSKRNL_MONITORMSG("Error Text: %s", engine.GetErrorText());
  }
  return driverResult;
}

LONG CTesselDrive::_rename(const Request& request) {
  const std::string& from = request.m_sPath1;
  const std::string& to = request.m_sPath2;
  std::string fromFolder = _folderOf(from), toFolder = _folderOf(to);
  bool both = TSD_RenameMovesAndRenames(from, to);
  if (fromFolder == toFolder || both) {
    TSKRNL_MONITORMSG("Renaming %s to %s", from.c_str(), to.c_str());
  } else {
    TSKRNL_MONITORMSG("Moving %s to %s", from.c_str(), toFolder.c_str());
  }
  const cxSiteParams& site = m_site;
  const std::string& cacheFolder = m_sCacheFolder;
  bool loggedIn = false;
  EngineLease lease(*this);
  sbHttpEngine& session = *lease;
  LONG driverResult = 0;
  bool planned = false;
  std::vector<tsRenameStep> steps;
  size_t done = 0;  // steps carried out; a renewed session goes on from here
  int renewals = 0;
  bool failedMove = false;
  int result = _withSession(
      site, session,
      [&](sbHttpEngine& engine) {
        if (!planned) {
          std::vector<std::string> taken;
          if (both) {
            // Which names the source folder (and, for a name in transit, the target folder) holds now.
            std::vector<sbListingRecord> listed;
            int listing = _listRemoteFolder(engine, fromFolder, cacheFolder, &listed);
            if (listing != 0) return listing;
            taken = _namesOf(listed);
            bool freeInSource = TSD_PlanRename(from, to, taken, "~").size() == 2;
            if (!freeInSource) {
              listing = _listRemoteFolder(engine, toFolder, cacheFolder, &listed);
              if (listing != 0) return listing;
              for (const std::string& name : _namesOf(listed)) taken.push_back(name);
            }
          }
          steps = TSD_PlanRename(from, to, taken, both ? _transitName(taken) : std::string());
          planned = true;
        }
        for (; done < steps.size(); ++done) {
          const tsRenameStep& step = steps[done];
          int stepped = _runStep(engine, step, cacheFolder, "", [this] { return _stopping(); });
          if (stepped == 0) continue;
          // The session is renewed once and the request goes on from this step.
          if (_isNoSession(stepped) && !_stopping() && renewals++ == 0) return stepped;
          failedMove = step.m_bMove;
          // The request fails as a whole: the item goes back where the drive still shows it.
          for (size_t back = done; back-- > 0;) {
            tsRenameStep undo = steps[back].Inverse();
            int undone = _runStep(engine, undo, cacheFolder, "putting back: ", [this] { return _stopping(); });
            if (undone != 0) {
              TSKRNL_MONITORMSG("Error putting back %s: it is left as %s", from.c_str(), undo.m_sPath.c_str());
              break;
            }
          }
          done = steps.size();
          return stepped;
        }
        return 0;
      },
      &loggedIn, &driverResult);
  TSKRNL_MONITORMSG("%s", "");
  if (result != 0) {
    TSKRNL_MONITORMSG(failedMove ? "Error Moving %s (%d)" : "Error Renaming %s (%d)", from.c_str(), result);
    TSKRNL_MONITORMSG("Error Code: %d", result);
    TSKRNL_MONITORMSG("Error Text: %s", session.GetErrorText());
  }
  return driverResult;
}

LONG CTesselDrive::_mkdir(const Request& request) {
  const std::string& path = request.m_sPath1;
  TSKRNL_MONITORMSG("Creating Folder %s", path.c_str());
  const cxSiteParams& site = m_site;
  const std::string& cacheFolder = m_sCacheFolder;
  bool loggedIn = false;
  EngineLease lease(*this);
  sbHttpEngine& engine = *lease;
  LONG driverResult = 0;
  int result = _withSession(
      site, engine,
      [&](sbHttpEngine& session) {
        return _itemOperation(
            session,
            [&] {
              int made = session.HTTP_MkDir(path.c_str());
              TSKRNL_DEBUGMSG("MkDir() returned %d", made);
              return made;
            },
            [&] { return _showsItem(session, path, cacheFolder, true, true); }, [this] { return _stopping(); });
      },
      &loggedIn, &driverResult);
  TSKRNL_MONITORMSG("%s", "");
  if (result != 0) {
    TSKRNL_MONITORMSG("Error Creating %s (%d)", path.c_str(), result);
    TSKRNL_MONITORMSG("Error Code: %d", result);
    TSKRNL_MONITORMSG("Error Text: %s", engine.GetErrorText());
  }
  return driverResult;
}

void CTesselDrive::_loginCycle() {
  cxSiteParams site;
  _loadSite(site);
  std::string user = site.GetUsername(), password = site.GetPassword();
  // Asked when the account is incomplete, or when the service refused it (a saved password that no longer
  // works). Without a program to show the prompt the answer is Cancel and the account stays as it is.
  bool refused = m_bLoginRefused.load();
  bool answered = false;
  if ((user.empty() || password.empty() || refused) && !_stopping()) {
    dlgGetUPA prompt;
    std::memset(&prompt, 0, sizeof prompt);
    platform::CopyTextCut(prompt.m_szUsername, sizeof prompt.m_szUsername, user.c_str());
    platform::CopyTextCut(prompt.m_szPassword, sizeof prompt.m_szPassword, password.c_str());
    if (platform::ShowDialog(nullptr, DLGGETUPA_NAME, &prompt) == IDOK) {
      prompt.m_szUsername[sizeof prompt.m_szUsername - 1] = '\0';
      prompt.m_szPassword[sizeof prompt.m_szPassword - 1] = '\0';
      user = prompt.m_szUsername;
      password = prompt.m_szPassword;
      answered = true;
      if (prompt.m_nSave) {
        cxSiteParams stored;
        stored.SITE_LoadParams(m_dwSiteId.load());
        stored.SetUsername(user.c_str());
        stored.SetPassword(password.c_str());
        stored.SITE_SaveParams(stored.GetSiteName());
      }
    }
  }
  if (answered) {
    // The account entered serves every request of this connection, saved or not.
    std::lock_guard<std::mutex> account(m_accountLock);
    m_sUsername = user;
    m_sPassword = password;
  }
  std::lock_guard<std::mutex> lock(m_engineLock);
  if (answered) {
    // A session of the refused account is dropped: the next request logs in with the new one.
    m_pMainEngine->SetSST("");
    m_pMainEngine->SetSID("");
  }
  m_pMainEngine->SetServerUrl(site.GetURL());
  m_pMainEngine->SetCallback(this, NotificationHandler);
  m_pMainEngine->SetProxyAddress(site.GetProxyAddress(), site.GetProxyPort());
  m_pMainEngine->SetProxyEnabled(site.GetProxyEnabled());
  TSKRNL_MONITORMSG("Connecting to Skybin as <%s>", user.c_str());
  int code = m_pMainEngine->HTTP_Login(user.c_str(), password.c_str());
  TSKRNL_DEBUGMSG("HTTP_Login(%s) returned %d", user.c_str(), code);
  TSKRNL_MONITORMSG("%s", "");
  if (code != 0) TSKRNL_MONITORMSG("Error Connecting as <%s> (%d)", user.c_str(), code);
  m_dwLastPrompt = GetTickCount() | 1;
  m_bLoginRefused = false;
}

int CTesselDrive::NotificationHandler(void* context, _sb_notification_* notification) {
  if (!context || !notification) return 1;
  try {
    _monitor_record_ record;
    if (notification->m_nKind == SB_NOTIFY_TEXT) {
      char text[SB_NOTIFY_TEXT_SIZE];
      std::memcpy(text, notification->m_szText, sizeof text);
      text[sizeof text - 1] = '\0';
      TSNP_MakeTextRecord(&record, text);
      tsMonitor::SendToMonitor(1, &record);
    } else if (notification->m_nKind == SB_NOTIFY_PROGRESS) {
      TSNP_MakeCountRecord(&record, MON_PROGRESS, notification->m_dwBytesDone, notification->m_dwBytesTotal);
      tsMonitor::SendToMonitor(1, &record);
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
  return static_cast<CTesselDrive*>(context)->_stopping() ? 0 : 1;
}
