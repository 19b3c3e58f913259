// cxSiteParams: one site (service host, account, mapped drive, proxy and start-up choices) under
// "SoftWare\Skybin\FTP-Sites\<name>", the site index and list, and the site's cache maintenance.
// Plain values used by one thread at a time; id allocation and saves are registry transactions, so processes
// may save sites at once.
#pragma once

#include <memory>
#include <vector>

#include "cxSiteMgr/cxCommonParams.h"
#include "cxSiteMgr/cxSiteDialogs.h"

#define CXSITE_SUBPATH "FTP-Sites"
#define CXSITE_INDEX_PATH "SoftWare\\Skybin\\FTP-Sites"
// The site the launcher makes and every program uses.
#define CXSITE_SKYBIN_NAME "Skybin"
// Longest texts the readers take back; setters and saves refuse longer ones.
#define CXSITE_NAME_MAX 127         // site key name
#define CXSITE_URL_MAX 255          // URL
#define CXSITE_USERNAME_MAX 255     // LoginName
#define CXSITE_PASSWORD_MAX 130     // PassWord, plain (the stored form carries no more)
#define CXSITE_DESCRIPTION_MAX 255  // Description
#define CXSITE_TESSEL_MAX 131       // Tessel
#define CXSITE_PROXY_MAX 131        // ProxyAddress
#define CXSITE_SUBPATH_MAX 63       // site sub path

class cxSiteSheet;

class cxSiteParams : public cxCommonParams {
 public:
  // All site values at their defaults, empty name and sub path, empty site list, no dialog.
  cxSiteParams();
  // Copies the key path, name, sub path and every site value; neither the site list nor the dialog.
  cxSiteParams(const cxSiteParams& other);
  cxSiteParams& operator=(const cxSiteParams& other);
  // Frees the site list and the lent pages with their sheet.
  ~cxSiteParams() override;

  // Defaults: id 0, URL "", port 21, user "anonymous", empty password, description, drive and proxy address,
  // proxy port 80, proxy off, launch file browser 1, save user and password 1. Clears the name only when
  // clearName is non-zero. Returns 1.
  int SITE_InitParams(int clearName);
  // Loads the site of that name (user's key, else the machine-wide one) over the defaults. 1 when found; 0
  // for a null or empty name, a missing site (defaults kept) or after an exception.
  int SITE_LoadParams(const char* siteName);
  // Loads the site the user's site index names for siteId. 1 when found, else 0.
  int SITE_LoadParams(DWORD siteId);
  // Saves the object as the site of that name under HKEY_CURRENT_USER, giving it the next free id when it
  // has none; the id, index value and all values are written in one registry transaction. 1 on success; 0
  // (nothing written) for an invalid name (empty, over 127 characters, holding '\' or control characters),
  // a value that could not be read back intact (see the setters), or a failing registry.
  int SITE_SaveParams(const char* siteName);
  // 1 when the site key exists for the user or machine-wide; 0 for a null or empty name.
  int SITE_Exists(const char* siteName);
  // Removes the site's keys (user's and machine-wide) and the first index value naming it (letter case
  // ignored). 1, or 0 for an invalid name (nothing deleted) or after an exception.
  int SITE_Delete(const char* siteName);

  // Moves a machine-wide site list into the user's hive, then rebuilds the site list from the user's sites.
  // Returns the list size.
  int ENUM_SiteEnumerate();
  int ENUM_GetSiteCount() const { return static_cast<int>(m_vSites.size()); }
  // Item 0 to count - 1, owned by the list (valid until the next enumeration); null out of range.
  cxSiteParams* ENUM_GetSiteItem(int index) const;

  // "SoftWare\Skybin\<sub path>\<name>" in a scratch field, and the id as ten digits ("0000000001").
  const char* GetFullSitePath();
  const char* GetSiteKeyName();

  // Field access. Texts are read-only pointers valid until the field changes. Text setters return 1, or 0
  // and keep the field when the text is refused; null sets "". Number and switch setters return 1.
  const char* GetSiteSubPath() const { return m_szSiteSubPath; }
  int SetSiteSubPath(const char* subPath);  // at most 63 characters
  const char* GetSiteName() const { return m_szSiteName; }
  int SetSiteName(const char* name);  // at most 127 characters, no '\' or control characters
  DWORD GetSiteId() const { return m_dwSiteId; }
  int SetSiteId(DWORD siteId);
  const char* GetURL() const { return m_szURL; }
  // The host name or name:port; it names the cache folder, so '\', '/', '..', '(', ')', '*', '?' and control
  // characters are refused, as is a text over 255 characters.
  int SetURL(const char* url);
  WORD GetURLPort() const { return m_wURLPort; }
  int SetURLPort(WORD port);
  const char* GetUsername() const { return m_szUsername; }
  int SetUsername(const char* name);  // at most 255 characters
  const char* GetPassword() const { return m_szPassword; }
  // Plain text; refused when the stored form cannot carry it back (over 130 bytes, or a byte the current
  // obfuscation key turns into 255).
  int SetPassword(const char* password);
  const char* GetDescription() const { return m_szDescription; }
  int SetDescription(const char* text);  // at most 255 characters
  const char* GetTessel() const { return m_szTessel; }
  int SetTessel(const char* drive);  // at most 131 characters
  int GetSaveUserPass() const { return m_nSaveUserPass; }
  int SetSaveUserPass(int save);
  const char* GetProxyAddress() const { return m_szProxyAddress; }
  int SetProxyAddress(const char* address);  // at most 131 characters
  DWORD GetProxyPort() const { return m_dwProxyPort; }
  int SetProxyPort(DWORD port);
  int GetProxyEnabled() const { return m_nProxyEnabled; }
  int SetProxyEnabled(int enabled);
  int GetLaunchExplorer() const { return m_nLaunchExplorer; }
  int SetLaunchExplorer(int launch);

  // Sets one value by its registry name (letter case ignored) from text, with the checks a user's entry
  // needs: URL, LoginName, PassWord, Description, ProxyAddress as their setters; ProxyPort decimal 1 to
  // 65535; ProxyEnabled, LaunchExplorer, SaveUserPass "0" or "1". 1 when set; 0 for another name or a
  // refused text (the object unchanged). Nothing is saved.
  int SITE_SetValue(const char* valueName, const char* text);
  // 1 when url may be stored as a site's URL (the rules of SetURL), else 0.
  static int SITE_IsValidURL(const char* url);

  // Shows the site information sheet modally on this object ("dlgTsdSiteWizard"). 1 when closed with OK.
  int TSD_SiteProperties();
  // Loads this object by siteId (0 when that fails) and hands a new user and proxy page of its sheet to
  // addPage with userValue; a refused page is destroyed at once, an accepted one lives as long as this
  // object. Returns 1.
  int TSD_AddPages(DWORD siteId, LPFNADDPROPSHEETPAGE addPage, LPARAM userValue);

  // Cache maintenance of the site folder "<cache root>\<URL>(<id>)\" (cache root from the application
  // settings). Never deleted: names beginning with '~', the cached copies named in the folder's '~pending'
  // file (a drive path per line, then tab-separated fields; none at all while that file exists but cannot be
  // read), files held open by any handle in any process. Each file is checked again just before it goes (the
  // record is read again whenever it changed), so a copy written and closed during the walk stays.
  // pathKey (null or "" = whole site) selects the names under that folder by whole path components:
  // "root.<key>." followed by anything; '\' in the key stands for '.' and every other character only for itself.
  //
  // Deletes listing files ("*.tsd"; with a key "root.<key>.tsd" and "root.<key>.*.tsd"). Returns 1.
  int SITE_ClearDirectoryCache(const char* pathKey);
  // Deletes cached copies, keeping listing files (any letter case of ".tsd"); with a key "root.<key>.*".
  // Returns 1.
  int SITE_ClearFileCache(const char* pathKey);
  // Deletes the cached copy of one file, named by its path within the drive ("docs\Plan.doc"; a drive letter
  // and a leading '\' are skipped), with the protections above. Returns 1.
  int SITE_ClearItemCache(const char* itemPath);
  // Bytes held by the files of the site folder (subfolders not entered), at most 4294967295. Loads the site
  // by name first when the URL is empty. 0 for a missing folder.
  DWORD SITE_GetCacheUsage();
  // Writes the site cache folder (ending in '\') into buffer. 1, or 0 ("" in buffer) when the URL may not
  // name a folder or the buffer is too small.
  int SITE_GetCacheFolder(char* buffer, size_t size);

 private:
  int _site_loadbyname(const char* siteName);
  int _site_checkstorable(char* storedPassword, size_t size);

  std::vector<std::unique_ptr<cxSiteParams>> m_vSites;  // the site list of ENUM_SiteEnumerate, owned
  char m_szFullSitePath[CXPARAMS_KEYPATH_SIZE];         // scratch of GetFullSitePath
  char m_szSiteSubPath[CXSITE_SUBPATH_MAX + 1];         // "FTP-Sites" once loaded or saved
  char m_szSiteName[CXSITE_NAME_MAX + 1];               // the site key's name
  char m_szSiteKeyName[16];                             // scratch of GetSiteKeyName
  DWORD m_dwSiteId;                                     // SiteId, 0 = none yet
  char m_szURL[CXSITE_URL_MAX + 1];                     // URL
  WORD m_wURLPort;                                      // URLPort
  char m_szUsername[CXSITE_USERNAME_MAX + 1];           // LoginName
  char m_szPassword[256];                               // PassWord, plain (a plain stored form may be longer)
  char m_szDescription[CXSITE_DESCRIPTION_MAX + 1];     // Description
  char m_szTessel[CXSITE_TESSEL_MAX + 1];               // Tessel: mapped drive "X:"
  int m_nSaveUserPass;                                  // SaveUserPass
  char m_szProxyAddress[CXSITE_PROXY_MAX + 1];          // ProxyAddress
  DWORD m_dwProxyPort;                                  // ProxyPort
  int m_nProxyEnabled;                                  // ProxyEnabled
  int m_nLaunchExplorer;                                // LaunchExplorer
  cxSiteSheet* m_pPropDlg;                              // sheet of the pages lent to the shell, owned
};

// Called by the cache clearings with each file's name just before that file is checked and deleted, on the
// clearing's thread; null removes it. Lets a test change the folder at an exact point of a walk. One per process.
typedef void (*CXSITE_CacheStepHook)(const char* name, void* context);
void CXSITE_SetCacheStepHook(CXSITE_CacheStepHook hook, void* context);
