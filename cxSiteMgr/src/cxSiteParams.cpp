// cxSiteParams: the per-site settings, the site index (ids, enumeration, machine-wide migration, delete).
// Plain values used by one thread at a time. Saves and deletes are registry transactions, so the next free
// id is taken and recorded in the index without another process writing in between.
#include "cxSiteMgr/cxSiteParams.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cxParamsText.h"
#include "cxSiteSheet.h"
#include "cxTools/cxCrypto.h"
#include "cxTools/cxRegistry.h"
#include "cxTools/cxText.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Keeps each site as a registry key below the index key, and the index key's own values map a
// ten-digit id to a site name. Loading by id looks up the name there and goes on to the load by
// name, which resets the object and reads the user's key or else the machine's. Saving writes the
// index value and the site key in one transaction and takes a new id when the object has none.
// Enumeration first moves machine-wide sites into the user's hive by loading and saving them, then
// builds the list from that hive. An id of 0 means that none has been given.
const char kSiteId[] = "SiteId";
const char kURL[] = "URL";
const char kURLPort[] = "URLPort";
const char kLoginName[] = "LoginName";
const char kPassWord[] = "PassWord";
const char kDescription[] = "Description";
const char kTessel[] = "Tessel";
const char kSaveUserPass[] = "SaveUserPass";
const char kProxyAddress[] = "ProxyAddress";
const char kProxyPort[] = "ProxyPort";
const char kProxyEnabled[] = "ProxyEnabled";
const char kLaunchExplorer[] = "LaunchExplorer";

const WORD kDefaultURLPort = 21;
const DWORD kDefaultProxyPort = 80;
const char kDefaultUsername[] = "anonymous";

// Index enumeration buffers: any key name, and any text the tool library writes (1023 bytes).
const DWORD kIndexNameSize = 256;
// Larger than the longest text by the terminator.
const DWORD kIndexDataSize = 1024;
// Upper bound of the values or subkeys one enumeration visits.
const DWORD kMaxEnumeration = 1u << 20;
// Longest site name read back from the index by id.
const size_t kIndexReadMax = 511;

// A site name is the name of one registry key, short enough for every reader of the index.
bool _siteNameIsValid(const char* name) {
  if (!name || !*name || std::strlen(name) > CXSITE_NAME_MAX) return false;
  // A backslash would turn the name into a path and reach a key further down.
  return std::strchr(name, '\\') == nullptr && cxparams::HasNoControlCharacters(name);
}

// Builds the path without touching an object, so SITE_Exists and SITE_Delete can work on one site
// while the object holds another.
std::string _siteKeyPath(const char* subPath, const char* name) {
  return std::string(CXPARAMS_ROOT_PATH) + "\\" + subPath + "\\" + name;
}

// Pads with zeros to ten digits: 42 becomes "0000000042". The largest DWORD, 4294967295, has ten
// digits too, so a 16-byte buffer is enough.
void _siteFormatId(DWORD id, char* out, size_t size) {
  std::snprintf(out, size, "%10.10lu", static_cast<unsigned long>(id));
}

// atol's reading of an index value name: leading digits (after white space and a sign); 0 for none.
DWORD _siteIdOfName(const char* name) {
  while (*name == ' ' || (*name >= '\t' && *name <= '\r')) ++name;
  // A minus sign is not skipped, so "-5" has no leading digits and gives 0.
  if (*name == '+') ++name;
  unsigned long long value = 0;
  for (; *name >= '0' && *name <= '9'; ++name) {
    value = value * 10 + static_cast<unsigned>(*name - '0');
    // Stops at the largest DWORD instead of wrapping: "4294967296" gives 4294967295, which
    // _site_getnextsiteid takes as no id being left.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(value);
}

// Calls visit(name, data) for each value of the open key, in order, until it returns false. A value whose
// data does not fit is skipped rather than ending the walk.
template <class Visit>
LONG _siteForEachValue(cxRegistry& key, Visit visit) {
  // Both buffers have one byte more than the size passed on, so a zero remains behind text that
  // fills the whole size.
  std::string name(kIndexNameSize + 1, '\0');
  std::string data(kIndexDataSize + 1, '\0');
  for (DWORD index = 0; index < kMaxEnumeration; ++index) {
    if (!key.RegEnumVal(index, name.data(), kIndexNameSize, reinterpret_cast<BYTE*>(data.data()), kIndexDataSize)) {
      LONG status = key.RegGetLastError();
      if (status == ERROR_MORE_DATA) continue;
      // Running out of items is the normal end. Other errors go back to the caller, so that an
      // incomplete walk is not mistaken for a full one.
      return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
    }
    if (!visit(name.c_str(), data.c_str())) break;
  }
  return ERROR_SUCCESS;
}

// The subkey names of the open key, in enumeration order.
std::vector<std::string> _siteSubkeys(cxRegistry& key) {
  std::vector<std::string> names;
  std::string name(kIndexNameSize + 1, '\0');
  // The names are gathered before anything acts on them, because enumeration goes by position and
  // would shift if keys were added or removed meanwhile.
  for (DWORD index = 0; index < kMaxEnumeration && key.RegEnumStr(index, name.data(), kIndexNameSize); ++index) {
    // Built from c_str() so that the stored name ends at its terminator and not at the buffer's
    // full length.
    names.emplace_back(name.c_str());
  }
  return names;
}

// The next free id: one more than the largest id named in the user's index (1 without an index). Runs inside
// the caller's registry transaction.
LONG _site_getnextsiteid(DWORD& id) {
  cxRegistry index;
  if (!index.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) {
    LONG status = index.RegGetLastError();
    // Only a missing index means a first site. After another error, starting at 1 could hand out
    // an id that is already in use.
    if (status != ERROR_FILE_NOT_FOUND) return status;
    id = 1;
    return ERROR_SUCCESS;
  }
  DWORD largest = 0;
  // With "0000000003" and "0000000007" in the index the result is 8; the gap from 4 to 6 is not
  // filled.
  LONG status = _siteForEachValue(index, [&](const char* name, const char*) {
    DWORD value = _siteIdOfName(name);
    if (value > largest) largest = value;
    return true;
  });
  if (status != ERROR_SUCCESS) return status;
  // Adding one here would wrap to 0, the mark of a site without an id.
  if (largest == 0xFFFFFFFFu) return ERROR_GEN_FAILURE;  // no id is left
  id = largest + 1;
  return ERROR_SUCCESS;
}

// True when the user's index records id for a site other than name.
bool _siteIdTakenByOther(DWORD id, const char* name) {
  cxRegistry index;
  // Without a readable index, or without a value for this id, the id counts as free.
  if (!index.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) return false;
  char keyName[16];
  _siteFormatId(id, keyName, sizeof keyName);
  char holder[kIndexDataSize + 1] = "";
  if (!cxparams::ReadBoundedText(index, keyName, holder, kIndexDataSize - 1)) return false;
  // Ignores case because registry key names do: "Work" and "work" are the same site.
  return platform::AsciiCompareNoCase(holder, name) != 0;
}

// Strict decimal for a user's entry: digits only, within [low, high].
bool _siteParseNumber(const char* text, DWORD low, DWORD high, DWORD& value) {
  // Ten digits cannot overflow the 64-bit sum. The length limit counts leading zeros too, so
  // eleven characters are refused whatever their value.
  if (!text || !*text || std::strlen(text) > 10) return false;
  unsigned long long number = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<unsigned>(*p - '0');
  }
  if (number < low || number > high) return false;
  // Set only after the range check, so a refused entry leaves the caller's value as it was.
  value = static_cast<DWORD>(number);
  return true;
}

}  // namespace

cxSiteParams::cxSiteParams() : m_pPropDlg(nullptr) {
  // Cleared here because SITE_InitParams leaves the subpath alone.
  m_szSiteSubPath[0] = '\0';
  SITE_InitParams(1);
}

// The property sheet is not taken over: each object deletes its own in the destructor, and a
// shared pointer would be deleted twice. The list of enumerated sites is not copied either.
cxSiteParams::cxSiteParams(const cxSiteParams& other) : cxCommonParams(other), m_pPropDlg(nullptr) {
  m_szSiteSubPath[0] = '\0';
  SITE_InitParams(1);
  *this = other;
}

// Copies field by field and leaves out m_pPropDlg and m_vSites, which belong to one object. A new
// setting must be added here as well, or copies such as the one CXSMGR_LeaveSiteUser checks would
// lack it.
cxSiteParams& cxSiteParams::operator=(const cxSiteParams& other) {
  if (this == &other) return *this;
  cxCommonParams::operator=(other);
  std::memcpy(m_szFullSitePath, other.m_szFullSitePath, sizeof m_szFullSitePath);
  std::memcpy(m_szSiteSubPath, other.m_szSiteSubPath, sizeof m_szSiteSubPath);
  std::memcpy(m_szSiteName, other.m_szSiteName, sizeof m_szSiteName);
  std::memcpy(m_szSiteKeyName, other.m_szSiteKeyName, sizeof m_szSiteKeyName);
  m_dwSiteId = other.m_dwSiteId;
  std::memcpy(m_szURL, other.m_szURL, sizeof m_szURL);
  m_wURLPort = other.m_wURLPort;
  std::memcpy(m_szUsername, other.m_szUsername, sizeof m_szUsername);
  std::memcpy(m_szPassword, other.m_szPassword, sizeof m_szPassword);
  std::memcpy(m_szDescription, other.m_szDescription, sizeof m_szDescription);
  std::memcpy(m_szTessel, other.m_szTessel, sizeof m_szTessel);
  m_nSaveUserPass = other.m_nSaveUserPass;
  std::memcpy(m_szProxyAddress, other.m_szProxyAddress, sizeof m_szProxyAddress);
  m_dwProxyPort = other.m_dwProxyPort;
  m_nProxyEnabled = other.m_nProxyEnabled;
  m_nLaunchExplorer = other.m_nLaunchExplorer;
  return *this;
}

cxSiteParams::~cxSiteParams() {
  m_vSites.clear();
  delete m_pPropDlg;
}

// Sets the values a site has when its key does not store them. The subpath, the key path and the
// enumerated sites stay, and the site name goes only when clearName is set.
int cxSiteParams::SITE_InitParams(int clearName) {
  m_dwSiteId = 0;
  m_szURL[0] = '\0';
  m_wURLPort = kDefaultURLPort;
  std::strcpy(m_szUsername, kDefaultUsername);
  m_szPassword[0] = '\0';
  m_szDescription[0] = '\0';
  m_szTessel[0] = '\0';
  m_szProxyAddress[0] = '\0';
  m_dwProxyPort = kDefaultProxyPort;
  m_nProxyEnabled = 0;
  m_nLaunchExplorer = 1;
  m_nSaveUserPass = 1;
  m_szFullSitePath[0] = '\0';
  m_szSiteKeyName[0] = '\0';
  if (clearName) m_szSiteName[0] = '\0';
  return 1;
}

int cxSiteParams::SITE_LoadParams(const char* siteName) {
  try {
    std::string name = siteName ? siteName : "";  // may be this object's own name field
    // Resetting first keeps the previous site's values from showing through where the new key
    // lacks one. Even a failed load therefore leaves defaults in the object.
    SITE_InitParams(0);
    if (name.empty()) return 0;
    return _site_loadbyname(name.c_str());
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int cxSiteParams::_site_loadbyname(const char* siteName) {
  if (!_siteNameIsValid(siteName)) return 0;
  std::strcpy(m_szSiteSubPath, CXSITE_SUBPATH);
  std::strcpy(m_szSiteName, siteName);
  // GetFullSitePath composes the path from the subpath and name fields, so both must be set before
  // this line.
  SetParamsKeyPath(GetFullSitePath());
  COMMON_LoadParams();

  cxRegistry key;
  // One hive supplies the whole site. When the user's key exists, values it lacks take the
  // defaults and are not looked up in the machine's key.
  if (!key.RegOpenRead(HKEY_CURRENT_USER, m_szKeyPath) && !key.RegOpenRead(HKEY_LOCAL_MACHINE, m_szKeyPath)) {
    return 0;
  }
  key.RegGetNum(kSiteId, &m_dwSiteId);
  // A text that is missing or too long leaves the default in place and does not fail the load.
  cxparams::ReadBoundedText(key, kURL, m_szURL, CXSITE_URL_MAX);
  key.RegGetNum(kURLPort, m_wURLPort);
  cxparams::ReadBoundedText(key, kLoginName, m_szUsername, CXSITE_USERNAME_MAX);
  // Holds the stored form, which is decoded into the field. Without a stored password the field
  // stays empty, as SITE_InitParams left it.
  char stored[256] = "";
  if (cxparams::ReadBoundedText(key, kPassWord, stored, sizeof stored - 1)) {
    CXCRYPTO_DecodePassword(stored, m_szPassword, sizeof m_szPassword);
  }
  cxparams::ReadBoundedText(key, kDescription, m_szDescription, CXSITE_DESCRIPTION_MAX);
  cxparams::ReadBoundedText(key, kTessel, m_szTessel, CXSITE_TESSEL_MAX);
  key.RegGetNum(kSaveUserPass, m_nSaveUserPass);
  cxparams::ReadBoundedText(key, kProxyAddress, m_szProxyAddress, CXSITE_PROXY_MAX);
  key.RegGetNum(kProxyPort, &m_dwProxyPort);
  key.RegGetNum(kProxyEnabled, m_nProxyEnabled);
  key.RegGetNum(kLaunchExplorer, m_nLaunchExplorer);
  return 1;
}

int cxSiteParams::SITE_LoadParams(DWORD siteId) {
  try {
    // Set first because GetSiteKeyName formats the value name from m_dwSiteId: id 7 looks up
    // "0000000007", whose data is the site name.
    SetSiteId(siteId);
    char name[kIndexReadMax + 1] = "";
    {
      cxRegistry index;
      if (!index.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) return 0;
      if (!cxparams::ReadBoundedText(index, GetSiteKeyName(), name, kIndexReadMax)) return 0;
    }
    // This resets m_dwSiteId to 0 before reading the key, so the id set above does not survive the
    // call by itself.
    int result = SITE_LoadParams(name);
    // A site key without its own SiteId value still has the id the index gave it.
    if (result && m_dwSiteId == 0) m_dwSiteId = siteId;
    return result;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

// Makes the stored password form. Every text field is already bounded by its reader's limit; the password
// is the one value whose stored form may not carry it (a plain stored password loaded from elsewhere).
int cxSiteParams::_site_checkstorable(char* storedPassword, size_t size) {
  // Returns 0 when the password has no stored form that fits, which makes SITE_SaveParams give up
  // before it changes anything.
  return CXCRYPTO_EncodePassword(m_szPassword, storedPassword, size, 0);
}

int cxSiteParams::SITE_SaveParams(const char* siteName) {
  try {
    if (!_siteNameIsValid(siteName)) return 0;
    std::string name = siteName;  // may be this object's own name field
    char storedPassword[CXSITE_PASSWORD_MAX + 2];
    // Done before the name fields and the registry are touched, so an unstorable password leaves
    // both as they were.
    if (!_site_checkstorable(storedPassword, sizeof storedPassword)) return 0;
    std::strcpy(m_szSiteSubPath, CXSITE_SUBPATH);
    std::strcpy(m_szSiteName, name.c_str());
    std::string path = _siteKeyPath(m_szSiteSubPath, m_szSiteName);

    // A local copy, so that an id taken inside a transaction that then fails does not stay in the
    // object.
    DWORD id = m_dwSiteId;
    LONG status = platform::RegRunAtomically([&]() -> LONG {
      if (id == 0) {
        LONG next = _site_getnextsiteid(id);
        if (next != ERROR_SUCCESS) return next;
      }
      char keyName[16];
      _siteFormatId(id, keyName, sizeof keyName);
      {
        cxRegistry index;
        // The index entry and the site key are written in the same transaction; an entry without
        // its key would make a load by id fail.
        if (!index.RegOpenWrite(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) return index.RegGetLastError();
        if (!index.RegPutStr(keyName, name.c_str())) return index.RegGetLastError();
      }
      cxRegistry key;
      if (!key.RegOpenWrite(HKEY_CURRENT_USER, path.c_str())) return key.RegGetLastError();
      // The first failed write ends the chain. SiteId is stored as the ten-digit text, while the
      // ports and switches go in as numbers.
      bool written = key.RegPutStr(kSiteId, keyName) && key.RegPutStr(kURL, m_szURL) &&
                     key.RegPutNum(kURLPort, m_wURLPort) && key.RegPutStr(kLoginName, m_szUsername) &&
                     key.RegPutStr(kPassWord, storedPassword) && key.RegPutStr(kDescription, m_szDescription) &&
                     key.RegPutStr(kTessel, m_szTessel) &&
                     key.RegPutNum(kSaveUserPass, static_cast<DWORD>(m_nSaveUserPass)) &&
                     key.RegPutStr(kProxyAddress, m_szProxyAddress) && key.RegPutNum(kProxyPort, m_dwProxyPort) &&
                     key.RegPutNum(kProxyEnabled, static_cast<DWORD>(m_nProxyEnabled)) &&
                     key.RegPutNum(kLaunchExplorer, static_cast<DWORD>(m_nLaunchExplorer));
      // Falls back to a general error so that a failed write can never be returned as
      // ERROR_SUCCESS, which is 0.
      if (!written) return key.RegGetLastError() ? key.RegGetLastError() : ERROR_GEN_FAILURE;
      return ERROR_SUCCESS;
    });
    // After a failure the object keeps its old id and key path, but its name and subpath are
    // already those of the attempted save.
    if (status != ERROR_SUCCESS) return 0;
    m_dwSiteId = id;
    SetParamsKeyPath(path.c_str());
    return 1;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int cxSiteParams::SITE_Exists(const char* siteName) {
  try {
    if (!_siteNameIsValid(siteName)) return 0;
    // Built locally, so asking about a site does not change the object's own name or path.
    std::string path = _siteKeyPath(CXSITE_SUBPATH, siteName);
    cxRegistry key;
    return key.RegOpenRead(HKEY_CURRENT_USER, path.c_str()) || key.RegOpenRead(HKEY_LOCAL_MACHINE, path.c_str());
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

int cxSiteParams::SITE_Delete(const char* siteName) {
  try {
    // An empty name would name the whole index key.
    if (!_siteNameIsValid(siteName)) return 0;
    std::string name = siteName;
    std::string path = _siteKeyPath(CXSITE_SUBPATH, name.c_str());
    LONG status = platform::RegRunAtomically([&]() -> LONG {
      cxRegistry keys;
      // The results are not checked, since a site may live in just one of the hives and a missing
      // key must not fail the delete.
      keys.RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
      keys.RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
      cxRegistry index;
      if (!index.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) return ERROR_SUCCESS;
      std::string found;
      bool matched = false;
      LONG walk = _siteForEachValue(index, [&](const char* valueName, const char* data) {
        // Returning true goes on to the next value. The entry is found by its data, the site name,
        // because the id is not known here.
        if (platform::AsciiCompareNoCase(data, name.c_str()) != 0) return true;
        // Only remembered here and deleted after the walk, since removing a value would shift the
        // positions being enumerated. The walk stops at the first match.
        found = valueName;
        matched = true;
        return false;
      });
      if (walk != ERROR_SUCCESS) return walk;
      if (matched && !index.RegDeleteValueA(found.c_str())) return index.RegGetLastError();
      return ERROR_SUCCESS;
    });
    return status == ERROR_SUCCESS ? 1 : 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

// Returns the number of sites listed in m_vSites, or 0 after an exception. The first half moves
// machine-wide sites over, and the second lists the user's. Pointers obtained from
// ENUM_GetSiteItem before this call are no longer valid, because the list is cleared.
int cxSiteParams::ENUM_SiteEnumerate() {
  try {
    m_vSites.clear();
    DWORD largest = 0;
    std::vector<std::string> names;
    {
      cxRegistry machine;
      if (machine.RegOpenRead(HKEY_LOCAL_MACHINE, CXSITE_INDEX_PATH)) {
        names = _siteSubkeys(machine);
        machine.RegClose();
        bool allSaved = true;
        for (const std::string& name : names) {
          m_vSites.push_back(std::make_unique<cxSiteParams>());
          cxSiteParams* site = m_vSites.back().get();
          // The load prefers the user's key, so a site that was moved earlier keeps the user's
          // values instead of taking the machine's again.
          if (!site->SITE_LoadParams(name.c_str())) {
            allSaved = false;
            continue;
          }
          // An installation's id already given to another of the user's sites would share its cache folder.
          if (site->GetSiteId() && _siteIdTakenByOther(site->GetSiteId(), name.c_str())) site->SetSiteId(0);
          // A site whose id was set to 0 above gets a new one here. If the machine gives "B" id 3
          // while the user's index has 3 for "A" and ends at 7, "B" is saved as 8.
          if (!site->SITE_SaveParams(name.c_str())) {
            allSaved = false;
            continue;
          }
          if (site->GetSiteId() > largest) largest = site->GetSiteId();
        }
        // The machine-wide list goes only once every site in it lives in the user's hive.
        if (allSaved) machine.RegDeleteKeyA(HKEY_LOCAL_MACHINE, CXSITE_INDEX_PATH);
      }
    }
    // The objects so far served only the move; without this, moved sites would be listed twice.
    m_vSites.clear();

    cxRegistry user;
    if (user.RegOpenRead(HKEY_CURRENT_USER, CXSITE_INDEX_PATH)) {
      names = _siteSubkeys(user);
      user.RegClose();
      for (const std::string& name : names) {
        m_vSites.push_back(std::make_unique<cxSiteParams>());
        // A failed load keeps its entry, so the count matches the subkeys found.
        m_vSites.back()->SITE_LoadParams(name.c_str());
      }
      // Sites without an id get, in memory only, ids that no listed site holds.
      DWORD next = largest;
      // The highest id must be known before any is handed out. Sites with ids 0, 5 and 0 and a
      // largest of 3 end up with 6, 5 and 7.
      for (const auto& site : m_vSites) {
        if (site->GetSiteId() > next) next = site->GetSiteId();
      }
      for (const auto& site : m_vSites) {
        // Once the largest DWORD is reached, remaining sites keep 0, because another step would
        // wrap.
        if (site->GetSiteId() == 0 && next < 0xFFFFFFFFu) site->SetSiteId(++next);
      }
    }
    return static_cast<int>(m_vSites.size());
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

// The list keeps ownership: the pointer lasts until the next ENUM_SiteEnumerate or the end of this
// object. An index out of range gives null.
cxSiteParams* cxSiteParams::ENUM_GetSiteItem(int index) const {
  if (index < 0 || index >= static_cast<int>(m_vSites.size())) return nullptr;
  return m_vSites[static_cast<size_t>(index)].get();
}

// Rebuilds the path in the object's own buffer on each call, so the result changes when it is
// called again after a new name or subpath.
const char* cxSiteParams::GetFullSitePath() {
  std::snprintf(m_szFullSitePath, sizeof m_szFullSitePath, "%s\\%s\\%s", CXPARAMS_ROOT_PATH, m_szSiteSubPath,
                m_szSiteName);
  return m_szFullSitePath;
}

const char* cxSiteParams::GetSiteKeyName() {
  // Formatted anew on each call, so the text follows the current id; the pointer returned is to
  // the object's own field.
  _siteFormatId(m_dwSiteId, m_szSiteKeyName, sizeof m_szSiteKeyName);
  return m_szSiteKeyName;
}

int cxSiteParams::SetSiteSubPath(const char* subPath) {
  // The subpath is a single key level. Null passes and becomes empty text in SetBoundedText.
  if (subPath && std::strchr(subPath, '\\')) return 0;
  return cxparams::SetBoundedText(m_szSiteSubPath, sizeof m_szSiteSubPath, subPath, CXSITE_SUBPATH_MAX);
}

int cxSiteParams::SetSiteName(const char* name) {
  // Null or empty text is let through to clear the name, although a load or save with an empty
  // name is refused.
  if (name && *name && !_siteNameIsValid(name)) return 0;
  return cxparams::SetBoundedText(m_szSiteName, sizeof m_szSiteName, name, CXSITE_NAME_MAX);
}

int cxSiteParams::SetSiteId(DWORD siteId) {
  m_dwSiteId = siteId;
  return 1;
}

int cxSiteParams::SITE_IsValidURL(const char* url) {
  if (!url) return 0;
  if (std::strlen(url) > CXSITE_URL_MAX || !cxparams::HasNoControlCharacters(url)) return 0;
  // The URL becomes part of the cache folder's name, as in "host(7)\" for id 7. Separators or ".."
  // could lead to another folder, the parentheses set off the id, and "*" and "?" are wildcards in
  // a file search. Empty text passes.
  if (std::strpbrk(url, "\\/()*?") || std::strstr(url, "..")) return 0;
  return 1;
}

int cxSiteParams::SetURL(const char* url) {
  if (!url) url = "";
  if (!SITE_IsValidURL(url)) return 0;
  return cxparams::SetBoundedText(m_szURL, sizeof m_szURL, url, CXSITE_URL_MAX);
}

int cxSiteParams::SetURLPort(WORD port) {
  m_wURLPort = port;
  return 1;
}

int cxSiteParams::SetUsername(const char* name) {
  return cxparams::SetBoundedText(m_szUsername, sizeof m_szUsername, name, CXSITE_USERNAME_MAX);
}

int cxSiteParams::SetPassword(const char* password) {
  if (!password) password = "";
  // Checked on entry, so a password that cannot be stored is refused when it is set and not only
  // at the save.
  if (!CXCRYPTO_CanStorePassword(password)) return 0;
  return cxparams::SetBoundedText(m_szPassword, sizeof m_szPassword, password, CXSITE_PASSWORD_MAX);
}

int cxSiteParams::SetDescription(const char* text) {
  return cxparams::SetBoundedText(m_szDescription, sizeof m_szDescription, text, CXSITE_DESCRIPTION_MAX);
}

int cxSiteParams::SetTessel(const char* drive) {
  return cxparams::SetBoundedText(m_szTessel, sizeof m_szTessel, drive, CXSITE_TESSEL_MAX);
}

int cxSiteParams::SetSaveUserPass(int save) {
  m_nSaveUserPass = save;
  return 1;
}

int cxSiteParams::SetProxyAddress(const char* address) {
  return cxparams::SetBoundedText(m_szProxyAddress, sizeof m_szProxyAddress, address, CXSITE_PROXY_MAX);
}

int cxSiteParams::SetProxyPort(DWORD port) {
  m_dwProxyPort = port;
  return 1;
}

int cxSiteParams::SetProxyEnabled(int enabled) {
  m_nProxyEnabled = enabled;
  return 1;
}

int cxSiteParams::SetLaunchExplorer(int launch) {
  m_nLaunchExplorer = launch;
  return 1;
}

int cxSiteParams::SITE_SetValue(const char* valueName, const char* text) {
  // Null text is refused here, whereas the text setters would take it as empty and clear the
  // field.
  if (!valueName || !text) return 0;
  auto is = [valueName](const char* name) { return platform::AsciiCompareNoCase(valueName, name) == 0; };
  if (is(kURL)) return SetURL(text);
  if (is(kLoginName)) return SetUsername(text);
  if (is(kPassWord)) return SetPassword(text);
  if (is(kDescription)) return SetDescription(text);
  if (is(kProxyAddress)) return SetProxyAddress(text);
  DWORD number = 0;
  // The range is checked here because SetProxyPort itself takes any number: "80" is set, while
  // "0", "65536" and "+80" are refused.
  if (is(kProxyPort)) return _siteParseNumber(text, 1, 65535, number) ? SetProxyPort(number) : 0;
  // The three switches share one check through this pointer, which stays null for names not
  // handled here, such as SiteId, URLPort and Tessel.
  int (cxSiteParams::*setSwitch)(int) = nullptr;
  if (is(kProxyEnabled)) setSwitch = &cxSiteParams::SetProxyEnabled;
  if (is(kLaunchExplorer)) setSwitch = &cxSiteParams::SetLaunchExplorer;
  if (is(kSaveUserPass)) setSwitch = &cxSiteParams::SetSaveUserPass;
  // A switch takes the number 0 or 1 only, so "2" or "yes" is refused and the setting stays as it
  // was.
  if (!setSwitch || !_siteParseNumber(text, 0, 1, number)) return 0;
  return (this->*setSwitch)(static_cast<int>(number));
}
