// Tests of the shell extension as a shell meets it: the library loaded by its path, the factory from its exported
// DllGetClassObject, the extension initialised with a selection on drives of the scripted DOS-call device; its
// menu, help texts, commands (cache clearing on a real site cache folder) and pages, and the item page's rules.
// Threading: the test thread plays the shell.
#include "tsNp32/tsShellExt.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NpTestSupport.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "platform/files.h"
#include "shellFolder.h"

namespace sbnp_test {
namespace {

namespace fs = std::filesystem;

// Drives the shell extension through the calls a shell makes and checks what comes back. The
// fixture loads the library, saves one site mapped to F: and maps G: to a foreign share, so a test
// picks a supported or unsupported selection by drive letter alone. Tests get an extension from a
// class factory, initialise it with paths, and then ask for its menu, help texts, commands or
// pages. References must balance in each test, because the teardown expects a use count of zero
// before it closes the library. The last test works on the item page directly, without an
// extension object.
constexpr IID kOtherInterface = {0x000214E6, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // a shell folder

// A fatal assertion in SetUp skips the test body but still runs TearDown, which is why the handle
// is tested before dlclose. Tests must release each extension and destroy any page that still
// holds one, or the use count check fails.
class ShellExtTest : public NpTest {
 protected:
  void SetUp() override {
    NpTest::SetUp();
    m_library = dlopen(SBNP32_LIBRARY, RTLD_NOW);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(m_library, "DllGetClassObject"));
    m_canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(m_library, "DllCanUnloadNow"));
    ASSERT_TRUE(m_getClassObject && m_canUnloadNow);
    m_nSite = SaveSite("Skybin", "host.example", "F:");
    ASSERT_NE(m_nSite, 0u);
    // The remote name carries the site number in parentheses, so site 5 would be listed as
    // \\Skybin\host.example(5). The site therefore has to be saved before this entry is made.
    ScriptedIfsMgr::AddEntry("F:", "\\\\Skybin\\host.example(" + std::to_string(m_nSite) + ")");
    ScriptedIfsMgr::AddEntry("G:", "\\\\server\\share");  // another provider's drive
  }
  void TearDown() override {
    // The count is read before dlclose, while the library is still loaded.
    EXPECT_EQ(TSNP_ShellUseCount(), 0) << "an object was left with references";
    if (m_library) dlclose(m_library);
    NpTest::TearDown();
  }

  // A new extension initialised with paths, as IShellExtInit; the caller releases it.
  shellFolder* Extension(const std::vector<std::string>& paths) {
    IClassFactory* factory = nullptr;
    // EXPECT is used with a null return because googletest's ASSERT macros only work in functions
    // returning void. Callers that get a null extension have already had a failure recorded here.
    EXPECT_EQ(m_getClassObject(CLSID_TsdShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    if (!factory) return nullptr;
    IShellExtInit* init = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    // The factory's reference goes back at once; the extension has its own count and must live on
    // without it.
    factory->Release();
    if (!init) return nullptr;
    IDataObject* data = platform::CreatePathDataObject(paths);
    EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
    // The data object is given up straight after Initialize, so later calls on the extension
    // cannot count on the caller keeping it alive.
    data->Release();
    // static_cast adjusts the pointer from the interface base to the whole object, which a
    // reinterpret_cast would not do. The reference from CreateInstance passes to the caller
    // without another AddRef.
    return static_cast<shellFolder*>(init);
  }
  // The menu items as "text" lines ("-" for a separator, "Title>" then "  " items for a pop-up), with ids.
  static std::vector<std::string> Items(HMENU menu, const std::string& indent = std::string()) {
    std::vector<std::string> lines;
    platform::MenuItem item;
    // Positions are read from 0 until the call fails, which ends the loop. A pop-up adds its title
    // and then its own items two spaces deeper, so later line indexes no longer equal menu
    // positions.
    for (int i = 0; platform::GetMenuItem(menu, i, &item); ++i) {
      if (item.m_nFlags == MF_POPUP) {
        lines.push_back(indent + item.m_sText + ">");
        for (const std::string& line : Items(item.m_hPopup, indent + "  ")) lines.push_back(line);
      } else {
        lines.push_back(indent + std::to_string(item.m_nId) + " " +
                        (item.m_nFlags == MF_SEPARATOR ? "-" : item.m_sText));
      }
    }
    return lines;
  }
  static std::vector<std::string> Menu(shellFolder* extension, HRESULT* result = nullptr) {
    HMENU menu = CreatePopupMenu();
    // The ids offered are 100 to 199, so an item's command offset is its id minus 100: "102 Clear
    // directory cache" is offset 2.
    HRESULT added = extension->QueryContextMenu(menu, 0, 100, 199, CMF_NORMAL);
    if (result) *result = added;
    std::vector<std::string> lines = Items(menu);
    DestroyMenu(menu);
    return lines;
  }
  // The verb is either text or an offset packed into the pointer by MAKEINTRESOURCEA; both forms
  // pass through here unchanged.
  static HRESULT Invoke(shellFolder* extension, LPCSTR verb) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    return extension->InvokeCommand(&info);
  }
  // The host folder of the site's cache, made.
  std::string CacheFolder() {
    cxSiteParams site;
    char folder[1024];
    // An empty result means the site or its folder could not be had; callers should check for it
    // before adding file names.
    if (!site.SITE_LoadParams(m_nSite) || !site.SITE_GetCacheFolder(folder, sizeof folder)) return std::string();
    std::string host;
    platform::DosPathToHost(folder, host);
    fs::create_directories(host);
    // The name always ends in '/', so tests can append a file name directly.
    return host.back() == '/' ? host : host + "/";
  }
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted for comparison with literal
    // lists. Sorting is by character code, which puts "~pending" after the names starting with
    // "root".
    std::sort(names.begin(), names.end());
    return names;
  }

  void* m_library = nullptr;
  LPFNGETCLASSOBJECT m_getClassObject = nullptr;
  LPFNCANUNLOADNOW m_canUnloadNow = nullptr;
  DWORD m_nSite = 0;
};

TEST_F(ShellExtTest, ServerHandsOutItsFactoryAndObjectsByInterface) {
  // Starts as a non-null value so that the check below proves the failed call itself wrote null.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_getClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(m_getClassObject(CLSID_TsdShellExt, kOtherInterface, &object), E_NOINTERFACE);
  // The server refuses to be unloaded even though the test holds no object of it yet.
  EXPECT_EQ(m_canUnloadNow(), S_FALSE);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(m_getClassObject(CLSID_TsdShellExt, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(TSNP_ShellUseCount(), 1);
  // Any non-null outer object serves to ask for aggregation; the factory is simply at hand.
  IUnknown* outer = factory;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, kOtherInterface, &object), E_NOINTERFACE);
  // This lock is not undone, yet TearDown expects a use count of zero, so LockServer must not add
  // to that count.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);

  IPersistFolder* folder = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersistFolder, reinterpret_cast<void**>(&folder)), S_OK);
  factory->Release();
  // Every interface the object carries is answered, the property-sheet extension included.
  for (const IID* iid :
       {&IID_IUnknown, &IID_IPersistFolder, &IID_IContextMenu, &IID_IShellExtInit, &IID_IShellPropSheetExt}) {
    IUnknown* answer = nullptr;
    EXPECT_EQ(folder->QueryInterface(*iid, reinterpret_cast<void**>(&answer)), S_OK);
    ASSERT_NE(answer, nullptr);
    // Each successful QueryInterface adds a reference, which is given back here; the final Release
    // returning 0 depends on it.
    answer->Release();
  }
  EXPECT_EQ(folder->QueryInterface(kOtherInterface, &object), E_NOINTERFACE);
  CLSID classId{};
  EXPECT_EQ(folder->GetClassID(&classId), S_OK);
  EXPECT_TRUE(IsEqualGUID(classId, CLSID_TsdShellExt));
  // IPersistFolder keeps a copy of the list it is given.
  const BYTE list[] = {4, 0, 'a', 'b', 0, 0};
  // The list holds one item of size 4, counting its two size bytes, then 'a' and 'b'; the zero
  // size after it ends the list.
  EXPECT_EQ(folder->Initialize(reinterpret_cast<LPCITEMIDLIST>(list)), S_OK);
  EXPECT_EQ(folder->Release(), 0u);
}

TEST_F(ShellExtTest, SelectionDecidesSiteAndDriveFlag) {
  // Three characters of "F:\" plus TSD_SHELL_PATH_MAX - 3 letters make exactly TSD_SHELL_PATH_MAX
  // characters, the boundary that the last two cases probe.
  const std::string longest = "F:\\" + std::string(TSD_SHELL_PATH_MAX - 3, 'a');
  struct Case {
    std::vector<std::string> paths;
    long site;  // 0: the test's site
    bool drive;
    std::string selected;
  } cases[] = {
      {{"F:\\docs\\Plan.doc"}, 0, false, "F:\\docs\\Plan.doc"},
      {{"f:\\docs"}, 0, false, "f:\\docs"},
      {{"F:\\"}, 0, true, "F:\\"},
      {{"G:\\docs\\Plan.doc"}, -1, false, "G:\\docs\\Plan.doc"},  // another provider's drive
      {{"Q:\\x"}, -1, false, "Q:\\x"},                            // a drive nobody mapped
      {{"F:\\a", "F:\\b"}, -1, false, ""},                        // two items: nothing selected
      {{}, -1, false, ""},
      {{longest}, 0, false, longest},    // the longest path taken
      {{longest + "a"}, -1, false, ""},  // one more: refused, not cut to another item's path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? "(none)" : c.paths[0].substr(0, 40));
    shellFolder* extension = Extension(c.paths);
    ASSERT_NE(extension, nullptr);
    // The table uses 0 for the saved site because its number is known only at run time; -1 is what
    // the extension itself reports for no site.
    EXPECT_EQ(extension->SiteId(), c.site == 0 ? static_cast<long>(m_nSite) : -1);
    EXPECT_EQ(extension->IsDrive(), c.drive);
    EXPECT_EQ(std::string(extension->Selected()), c.selected);
    HRESULT added = 1;
    std::vector<std::string> menu = Menu(extension, &added);
    // The code part of the result is the highest offset used plus one: ids 100 to 107 give 8. A
    // selection without a site adds nothing and gives 0.
    EXPECT_EQ(HRESULT_CODE(added), c.site == 0 ? 8 : 0);
    EXPECT_EQ(menu.empty(), c.site != 0);
    extension->Release();
  }
}

TEST_F(ShellExtTest, MenuIsTheSkybinSubmenuWithItsIdsAndHelpTexts) {
  shellFolder* extension = Extension({"F:\\docs\\Plan.doc"});
  HRESULT added = 0;
  EXPECT_EQ(Menu(extension, &added), (std::vector<std::string>{"106 -", "Skybin>", "  100 Cancel processing", "  101 -",
                                                               "  102 Clear directory cache", "  103 Clear file cache",
                                                               "  104 -", "  105 Program Options...", "107 -"}));
  EXPECT_TRUE(SUCCEEDED(added));
  EXPECT_EQ(HRESULT_CODE(added), 8);

  // Inserted by position after the shell's own items: index + 6 to index + 8, appended when the menu is shorter.
  HMENU menu = CreatePopupMenu();
  for (UINT i = 0; i < 9; ++i) InsertMenuA(menu, i, MF_BYPOSITION | MF_STRING, i, ("own " + std::to_string(i)).c_str());
  extension->QueryContextMenu(menu, 1, 100, 199, CMF_NORMAL);
  std::vector<std::string> items = Items(menu);
  ASSERT_GE(items.size(), 10u);
  EXPECT_EQ(items[6], "6 own 6");
  EXPECT_EQ(items[7], "106 -");
  EXPECT_EQ(items[8], "Skybin>");
  DestroyMenu(menu);

  struct Help {
    UINT offset;
    const char* start;  // "" for none
  } helps[] = {{0, "Has no effect"},
               {1, ""},
               {2, "Removes the folder listings"},
               {3, "Removes the drive's cached copies"},
               {4, ""},
               {5, "Sets the log files"},
               {6, ""},
               {99, ""}};
  for (const Help& help : helps) {
    char buffer[512] = "untouched";
    EXPECT_EQ(extension->GetCommandString(help.offset, GCS_HELPTEXTA, nullptr, buffer, sizeof buffer), S_OK);
    // rfind with position 0 is a prefix test, and an empty prefix matches any text, hence the
    // separate check for offsets without help.
    EXPECT_EQ(std::string(buffer).rfind(help.start, 0), 0u) << help.offset << ": " << buffer;
    if (!*help.start) {
      EXPECT_STREQ(buffer, "") << help.offset;
    }
    EXPECT_EQ(std::string(buffer).find("FTP"), std::string::npos);
  }
  char buffer[8] = "kept";
  EXPECT_EQ(extension->GetCommandString(2, GCS_VERBA, nullptr, buffer, sizeof buffer), S_OK);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(extension->GetCommandString(2, GCS_HELPTEXTA, nullptr, buffer, sizeof buffer), S_OK);
  // The 8-byte buffer takes seven characters and the terminating zero.
  EXPECT_STREQ(buffer, "Removes");  // cut to the buffer
  extension->Release();

  // Off the drive: no help either.
  shellFolder* other = Extension({"G:\\docs\\Plan.doc"});
  char untouched[16] = "untouched";
  // The call succeeds but leaves the buffer alone, unlike a separator's offset on the site's
  // drive, which empties it.
  EXPECT_EQ(other->GetCommandString(2, GCS_HELPTEXTA, nullptr, untouched, sizeof untouched), S_OK);
  EXPECT_STREQ(untouched, "untouched");
  other->Release();
}

TEST_F(ShellExtTest, ClearCommandsClearTheSitesCacheButNeverAPendingCopy) {
  const std::string folder = CacheFolder();
  ASSERT_FALSE(folder.empty());
  for (const char* name : {"root.a.txt", "root.docs.b.txt", "root.pending.txt", "root.tsd", "root.docs.tsd"})
    skybin_test::WriteHostFile(folder + name, "x");
  // The record names the drive path \pending.txt, whose cached copy is root.pending.txt; this
  // entry is what must keep that copy from being cleared.
  skybin_test::WriteHostFile(folder + "~pending", "\\pending.txt\tstate=closed\r\n");

  // Off the drive, by text, or an unknown offset: nothing happens.
  shellFolder* other = Extension({"G:\\a.txt"});
  EXPECT_EQ(Invoke(other, MAKEINTRESOURCEA(TSD_CMD_CLEAR_FILES)), S_OK);
  other->Release();
  shellFolder* extension = Extension({"F:\\a.txt"});
  EXPECT_EQ(Invoke(extension, "Clear file cache"), S_OK);
  EXPECT_EQ(Invoke(extension, MAKEINTRESOURCEA(7)), S_OK);
  EXPECT_EQ(Invoke(extension, MAKEINTRESOURCEA(TSD_CMD_CANCEL)), S_OK);
  // Five cache files and the record are all still there after the four calls that must do nothing.
  EXPECT_EQ(Names(folder).size(), 6u);

  EXPECT_EQ(Invoke(extension, MAKEINTRESOURCEA(TSD_CMD_CLEAR_FILES)), S_OK);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"root.docs.tsd", "root.pending.txt", "root.tsd", "~pending"}));
  EXPECT_EQ(Invoke(extension, MAKEINTRESOURCEA(TSD_CMD_CLEAR_DIRS)), S_OK);
  // The two commands split the work by kind: the first removed copies and left the .tsd listings,
  // this one removes the listings. The pending copy and its record survive both.
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"root.pending.txt", "~pending"}));
  EXPECT_TRUE(Messages().empty());
  extension->Release();
}

TEST_F(ShellExtTest, DriveGetsTheSiteSettingsPagesAndAnItemThePropertyPage) {
  std::vector<HPROPSHEETPAGE> pages;
  // A lambda without captures converts to the plain callback pointer AddPages needs, so the vector
  // travels through the LPARAM.
  auto take = [](HPROPSHEETPAGE page, LPARAM value) -> BOOL {
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(value)->push_back(page);
    return TRUE;
  };
  auto refuse = [](HPROPSHEETPAGE, LPARAM) -> BOOL { return FALSE; };
  const LPARAM value = reinterpret_cast<LPARAM>(&pages);

  shellFolder* drive = Extension({"F:\\"});
  EXPECT_EQ(drive->AddPages(take, value), S_OK);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_STREQ(pages[0]->m_pszDialogName, CXDLG_SITE_USER);
  EXPECT_EQ(TSNP_PropAttrOfPage(pages[0]), nullptr);
  drive->Release();
  pages.clear();

  shellFolder* item = Extension({"F:\\docs\\Plan.doc"});
  EXPECT_EQ(item->AddPages(take, value), S_OK);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_STREQ(pages[0]->m_pszDialogName, DLGPROPATTR_NAME);
  dlgPropAttr* dialog = TSNP_PropAttrOfPage(pages[0]);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->m_nSiteId, static_cast<long>(m_nSite));
  EXPECT_EQ(dialog->m_sItemPath, "F:\\docs\\Plan.doc");
  EXPECT_EQ(item->ReplacePage(0, take, value), E_OUTOFMEMORY);
  // The page holds the object: the shell's release leaves it alive until the sheet lets the page go.
  EXPECT_EQ(item->Release(), 1u);
  // Destroying the page drops the last reference to the extension; without it TearDown would find
  // the object still in use.
  DestroyPropertySheetPage(pages[0]);
  pages.clear();

  // A refused page leaves nothing behind; off the drive there are no pages.
  shellFolder* refused = Extension({"F:\\docs\\Plan.doc"});
  EXPECT_EQ(refused->AddPages(refuse, 0), E_OUTOFMEMORY);
  refused->Release();
  shellFolder* other = Extension({"G:\\docs\\Plan.doc"});
  EXPECT_EQ(other->AddPages(take, value), S_OK);
  EXPECT_TRUE(pages.empty());
  other->Release();
}

TEST_F(ShellExtTest, PropertyPageShowsTheItemAndClearsItFromTheCache) {
  struct Digits {
    int checks[9];  // owner r w x, group r w x, world r w x
    const char* text;
  } digits[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, "000"},
      {{1, 1, 0, 0, 0, 0, 1, 0, 0}, "604"},
      {{1, 1, 1, 1, 0, 1, 0, 0, 1}, "751"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, "777"},
  };
  // Each triple adds r = 4, w = 2 and x = 1, so the checks 1,1,0 0,0,0 1,0,0 give 6, 0 and 4,
  // "604".
  for (const Digits& d : digits) EXPECT_EQ(dlgPropAttr::PermissionDigits(d.checks), d.text);

  dlgPropAttr& page = dlgPropAttr::Get();
  page.m_nSiteId = static_cast<long>(m_nSite);
  page.m_sItemPath = "F:\\docs\\Plan.doc";
  ASSERT_TRUE(page.InitDialog());
  EXPECT_EQ(page.m_sHost, "host.example");
  EXPECT_EQ(page.m_sFolder, "F:\\docs");
  EXPECT_EQ(page.m_sName, "Plan.doc");
  int all[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // All boxes are set first, which would read "777", so that the "000" below shows SetActive
  // cleared them.
  page.SetChecks(all);
  page.SetActive();  // the service keeps no permissions: nothing is shown checked
  EXPECT_EQ(page.m_sPermission, "");
  EXPECT_EQ(page.m_sNewPermissions, "000");

  const std::string folder = CacheFolder();
  for (const char* name : {"root.docs.plan.doc", "root.docs.other.doc", "root.docs.tsd", "root.sub.tsd",
                           "root.sub.a.txt", "root.sub.deep.tsd", "root.subway.txt"})
    skybin_test::WriteHostFile(folder + name, "x");
  EXPECT_TRUE(page.ClearFromCache());  // a file: its own copy only
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"root.docs.other.doc", "root.docs.tsd", "root.sub.a.txt",
                                                     "root.sub.deep.tsd", "root.sub.tsd", "root.subway.txt"}));
  // Only the path changes and InitDialog is not run again, so clearing must work from m_sItemPath.
  // root.subway.txt shares the letters but not the dot after "sub", and must stay.
  page.m_sItemPath = "F:\\sub";
  EXPECT_TRUE(page.ClearFromCache());  // a folder: its listings and what is cached below it
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"root.docs.other.doc", "root.docs.tsd", "root.subway.txt"}));
  EXPECT_TRUE(Messages().empty());

  page.m_nSiteId = 9999;  // a site that cannot be loaded
  EXPECT_FALSE(page.ClearFromCache());
  // The failure is reported once to the user as well as by the return value.
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("Unable to load information"), std::string::npos);
}

}  // namespace
}  // namespace sbnp_test
