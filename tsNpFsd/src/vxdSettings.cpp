// The driver's own reader of the application settings (glb_appParams) and its fixed-capacity text, vxdString.
// Threading: the settings are read at device start and on the re-read control code, while any thread may read
// them; the values are guarded by the object's mutex and handed out as copies.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/ifs.h"
#include "platform/text.h"
#include "tsNpFsd.h"

vxdAppParams glb_appParams;

namespace {

const char kLogNameTSD[] = "skybin.log";
const char kLogNameVXD[] = "skybinvxd.log";
const char kCacheFolder[] = "sbcache";
const DWORD kInstallBuffer = 132;  // bytes read of the shell extension server's path
const DWORD kNameBuffer = 512;     // bytes read of a log name or the cache root
const DWORD kNumberBuffer = 64;    // bytes read of a number stored as text (63 and a NUL)
const DWORD kDefaultListingLifetime = 60;  // seconds

std::string _dirSlashAdd(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

std::string _trim(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n')) {
    ++start;
  }
  while (end > start &&
         (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  return text.substr(start, end - start);
}

// Like atol: optional white space and sign, then decimal digits up to the first other character.
DWORD _atol(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  DWORD value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10u + static_cast<DWORD>(*text - '0');
    ++text;
  }
  return negative ? static_cast<DWORD>(0u - value) : value;
}

// Reads a text value of an open key: false when missing, too long for size - 1 bytes, or not of the text type.
// Values of another type keep their default; the driver never writes the registry.
bool _queryText(HKEY key, const char* name, std::string& text, DWORD size) {
  std::string buffer(size, '\0');
  DWORD type = REG_NONE;
  DWORD length = size - 1;
  LONG status = _RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&buffer[0]), &length);
  if (status != ERROR_SUCCESS || type != REG_SZ) return false;
  if (length > size - 1) length = size - 1;
  buffer.resize(length);
  size_t nul = buffer.find('\0');
  if (nul != std::string::npos) buffer.resize(nul);
  text = buffer;
  return true;
}

}  // namespace

vxdCommonParams::vxdCommonParams(const char* keyPath) : m_sKeyPath(keyPath ? keyPath : "") {}

LONG vxdCommonParams::COMMON_ProbeKey() const {
  HKEY key = nullptr;
  LONG status = _RegOpenKey(HKEY_CURRENT_USER, m_sKeyPath.c_str(), &key);
  if (status == ERROR_SUCCESS) _RegCloseKey(key);
  return status;
}

bool vxdCommonParams::_readText(const char* name, std::string& text, DWORD size) const {
  HKEY key = nullptr;
  if (_RegOpenKey(HKEY_CURRENT_USER, m_sKeyPath.c_str(), &key) != ERROR_SUCCESS) return false;
  bool read = _queryText(key, name, text, size);
  _RegCloseKey(key);
  return read;
}

bool vxdCommonParams::_readNumber(const char* name, DWORD& value) const {
  std::string text;
  if (!_readText(name, text, kNumberBuffer)) return false;
  value = _atol(text.c_str());
  return true;
}

vxdAppParams::vxdAppParams() : vxdCommonParams(VXD_SETTINGS_KEY) {}

std::string vxdAppParams::APP_GetInstallFolder() {
  try {
    HKEY key = nullptr;
    if (_RegOpenKey(HKEY_CLASSES_ROOT, VXD_SHELLEXT_SERVER_KEY, &key) != ERROR_SUCCESS) return std::string();
    std::string path;
    bool read = _queryText(key, "", path, kInstallBuffer);
    _RegCloseKey(key);
    if (!read) return std::string();
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
  } catch (...) {
    return std::string();
  }
}

void vxdAppParams::APP_SetDefaults() {
  try {
    std::string install = APP_GetInstallFolder();
    std::string cacheDir;
    if (install.empty()) {
      // Without a registered install folder the cache root is the user-mode default, so the driver and cache
      // maintenance always work on the same folder.
      char temp[MAX_PATH + 1] = {};
      DWORD length = GetTempPathA(sizeof temp, temp);
      cacheDir = (length > 0 && length < sizeof temp) ? std::string(temp) : std::string();
      cacheDir = _dirSlashAdd(_dirSlashAdd(cacheDir) + kCacheFolder);
    } else {
      cacheDir = _dirSlashAdd(_dirSlashAdd(install) + kCacheFolder);
    }
    cacheDir = platform::AsciiLower(cacheDir);
    std::lock_guard<std::mutex> lock(m_lock);
    m_sLogNameTSD = install + "\\" + kLogNameTSD;
    m_sLogNameVXD = install + "\\" + kLogNameVXD;
    m_nLogTSD = 1;
    m_nLogVXD = 0;
    m_sCacheDir = cacheDir;
    m_dwListingLifetime = kDefaultListingLifetime;
    platform::IfsSetListingLifetime(kDefaultListingLifetime);
  } catch (...) {
  }
}

int vxdAppParams::APP_LoadParams() {
  try {
    APP_SetDefaults();
    if (COMMON_ProbeKey() != ERROR_SUCCESS) return 0;
    std::string defaultTSD, defaultVXD, defaultCache;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      defaultTSD = m_sLogNameTSD;
      defaultVXD = m_sLogNameVXD;
      defaultCache = m_sCacheDir;
    }
    DWORD logTSD = 1;
    DWORD logVXD = 0;
    DWORD lifetime = kDefaultListingLifetime;
    if (!_readNumber("ListingLifetime", lifetime) || lifetime > 86400u * 365u) lifetime = kDefaultListingLifetime;
    if (_readNumber("DebugLog-TSD", logTSD) && logTSD != 0 && logTSD != 1) logTSD = 1;
    if (_readNumber("DebugLog-VXD", logVXD) && logVXD != 0 && logVXD != 1) logVXD = 0;
    std::string nameTSD, nameVXD, cacheDir;
    if (!_readText("DebugLogName-TSD", nameTSD, kNameBuffer) || (nameTSD = _trim(nameTSD)).empty()) {
      nameTSD = defaultTSD;
    }
    if (!_readText("DebugLogName-VXD", nameVXD, kNameBuffer) || (nameVXD = _trim(nameVXD)).empty()) {
      nameVXD = defaultVXD;
    }
    if (!_readText("DefCacheDir", cacheDir, kNameBuffer) || cacheDir.empty()) cacheDir = defaultCache;
    cacheDir = platform::AsciiLower(_dirSlashAdd(cacheDir));
    std::lock_guard<std::mutex> lock(m_lock);
    m_nLogTSD = static_cast<int>(logTSD);
    m_nLogVXD = static_cast<int>(logVXD);
    m_sLogNameTSD = nameTSD;
    m_sLogNameVXD = nameVXD;
    m_sCacheDir = cacheDir;
    m_dwListingLifetime = lifetime;
    platform::IfsSetListingLifetime(lifetime);
    return 1;
  } catch (...) {
    return 0;
  }
}

std::string vxdAppParams::GetDefCacheDir() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sCacheDir;
}

DWORD vxdAppParams::GetListingLifetime() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dwListingLifetime;
}

void vxdAppParams::SetListingLifetime(DWORD seconds) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_dwListingLifetime = seconds;
  platform::IfsSetListingLifetime(seconds);
}

std::string vxdAppParams::GetDebugLogNameTSD() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sLogNameTSD;
}

int vxdAppParams::GetDebugLogTSD() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_nLogTSD;
}

std::string vxdAppParams::GetDebugLogNameVXD() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sLogNameVXD;
}

int vxdAppParams::GetDebugLogVXD() const { return m_nLogVXD.load(); }

vxdString::vxdString(size_t capacity) : m_pData(nullptr), m_nCapacity(0) {
  m_pData = static_cast<char*>(_HeapAllocate(capacity ? capacity : 1, HEAPZEROINIT));
  if (m_pData) m_nCapacity = capacity ? capacity : 1;
}

vxdString::~vxdString() { _HeapFree(m_pData, 0); }

void vxdString::Clear() {
  if (m_pData) std::memset(m_pData, 0, m_nCapacity);
}

char* vxdString::operator=(const char* text) {
  Clear();
  if (m_pData && text) platform::CopyTextCut(m_pData, m_nCapacity, text);
  return m_pData;
}

bool vxdString::Assign(const char* text) {
  Clear();
  if (!m_pData) return false;
  if (!text) return true;
  if (std::strlen(text) >= m_nCapacity) return false;
  std::memcpy(m_pData, text, std::strlen(text));
  return true;
}

size_t vxdString::GetLength() const { return m_pData ? std::strlen(m_pData) : 0; }
