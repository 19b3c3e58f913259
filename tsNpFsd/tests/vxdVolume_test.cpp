// Tests of volumes, connections, FCBs, cache paths, cache-name ownership and the record of unsynced copies.
// Threading: single-threaded except the concurrency cases, which join every thread they start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/text.h"

namespace sbnpfsd_test {
namespace {

// Checks the driver's tables from the outside in: connecting a share makes a volume, FCBs are
// created on it, and each FCB carries the names its item has on the service and in the cache.
// Claims on cache names and the record of unsynced copies hang on the volume and refer to paths,
// so they outlast the FCBs that made them. Request helpers turn the path fields of a request into
// drive paths or cache paths. The last test runs connects, claims and references from many threads
// at once.
const char kCacheFolder[] = "c:\\windows\\temp\\sbcache\\host(5)";

// Adds nothing to the driver fixture; it gives these tests a suite of their own.
class VolumeTest : public DriverTest {};

// ---- connect, disconnect, query ------------------------------------------------------------------------------

TEST_F(VolumeTest, ConnectingTwiceGivesTheSameVolumeAndNoCreateRefusesANewShare) {
  vxdVolume* first = Connect("host(7)");
  ASSERT_NE(first, nullptr);
  // The site id is the number in parentheses in the share name.
  EXPECT_EQ(first->m_nSiteId, 7u);
  EXPECT_STREQ(first->m_szServer, "skybin");
  EXPECT_EQ(Connect("host(7)"), first);
  EXPECT_EQ(Connect("HOST(7)"), first) << "share names compare without letter case";
  // Without permission to create, an unknown share gives no volume, and the search by site id
  // confirms that none was left behind.
  EXPECT_EQ(Connect("other(8)", RESOPT_NO_CREATE), nullptr);
  EXPECT_EQ(VCB_FindBySiteId(8), nullptr);
  EXPECT_EQ(VCB_FindBySiteId(7), first);
}

// Each row gives a path, a resource type and options, with the error expected. The last row
// succeeds and shows that a request for any type of resource is answered as a disk.
TEST_F(VolumeTest, ConnectRefusals) {
  struct Case {
    const char* m_pszPath;  // parsed path, null for none
    DWORD m_dwType;         // ir_flags
    DWORD m_dwOptions;      // ir_options
    int m_nError;           // expected
  } cases[] = {
      {"\\\\skybin\\host(5)", 2, 0, ERROR_GEN_FAILURE},
      {"", RESTYPE_DISK, 0, ERROR_BAD_NET_NAME},
      {nullptr, RESTYPE_WILD, 0, ERROR_BAD_NET_NAME},
      {"\\\\skybin", RESTYPE_DISK, 0, ERROR_BAD_NET_NAME},
      {"\\\\skybin\\new(9)", RESTYPE_DISK, RESOPT_NO_CREATE, ERROR_NOT_CONNECTED},
      {"\\\\skybin\\host(5)", RESTYPE_WILD, 0, 0},
  };
  for (const Case& c : cases) {
    TestRequest request;
    // A null row leaves the request without any parsed path, which must give the same error as an
    // empty one.
    if (c.m_pszPath) request.SetParsed(c.m_pszPath);
    request.ir()->ir_flags = c.m_dwType;
    request.ir()->ir_options = c.m_dwOptions;
    EXPECT_EQ(FS_ConnectNetResource(request.ir()), c.m_nError) << (c.m_pszPath ? c.m_pszPath : "(none)");
    // The error is both returned and stored in the request, and the two must agree.
    EXPECT_EQ(request.ir()->ir_error, c.m_nError);
    if (c.m_nError == 0) {
      EXPECT_EQ(request.ir()->ir_flags, static_cast<DWORD>(RESTYPE_DISK));
      // Two path elements, server and share, belong to the connection; what follows them is the
      // path on the volume.
      EXPECT_EQ(request.ir()->ir_pathSkip, 2u);
      EXPECT_EQ(request.ir()->ir_vfunc, &g_vxdVolumeFunctions);
    }
  }
  EXPECT_EQ(FS_ConnectNetResource(nullptr), ERROR_GEN_FAILURE);
}

TEST_F(VolumeTest, SiteIdAndNamesOfTheShare) {
  struct Case {
    const char* m_pszShare;
    // A share without a number in parentheses gets 0, and text after the closing parenthesis does
    // not matter: 'x(3)y' gives 3.
    DWORD m_nSiteId;
  } cases[] = {{"host(5)", 5}, {"plain", 0}, {"h.example(12)", 12}, {"x(3)y", 3}};
  for (const Case& c : cases) {
    vxdVolume* volume = Connect(c.m_pszShare);
    ASSERT_NE(volume, nullptr) << c.m_pszShare;
    EXPECT_EQ(volume->m_nSiteId, c.m_nSiteId) << c.m_pszShare;
    EXPECT_STREQ(volume->m_szShare, c.m_pszShare);
  }
  vxdVolume* mixed = Connect("Host(6)");
  char folder[VXD_PATH_SIZE];
  ASSERT_TRUE(VCB_GetLocalPath(mixed, folder, sizeof folder));
  // The volume keeps the share name as it was typed, but its cache folder is in lower case, so one
  // share cannot end up with two folders that differ in spelling.
  EXPECT_STREQ(folder, "c:\\windows\\temp\\sbcache\\host(6)");
}

TEST_F(VolumeTest, OverlongShareNameIsRefusedNotCut) {
  TestRequest request;
  // 300 letters and '(5)' make 303 characters, which is refused. The name below has 254 and 3, so
  // 257, and must be stored in full: a cut name would lose its site number.
  request.SetParsed("\\\\skybin\\" + std::string(300, 'h') + "(5)");
  request.ir()->ir_flags = RESTYPE_DISK;
  EXPECT_EQ(FS_ConnectNetResource(request.ir()), ERROR_FILENAME_EXCED_RANGE);
  vxdVolume* fits = Connect(std::string(254, 'h') + "(5)");
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(std::strlen(fits->m_szShare), 257u);
}

// A disconnected volume is no longer accepted by any call tried here, yet its memory must stay,
// because FCBs created earlier still point to it.
TEST_F(VolumeTest, DisconnectInvalidatesTheVolumeButKeepsItReadable) {
  vxdVolume* volume = Connect("host(5)", RESOPT_UNC_CONNECT);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->m_nOptionFlag.load(), 1u);
  // Created before the disconnect, to show further down that it survives and can be released
  // normally.
  vxdFCB* fcb = FCB_Create(volume, "\\a.txt");
  ASSERT_NE(fcb, nullptr);
  EXPECT_EQ(Disconnect(volume), 0);
  EXPECT_EQ(volume->m_nOptionFlag.load(), 0u);
  EXPECT_FALSE(VCB_IsVolume(volume));
  // A second disconnect is refused like an unknown volume.
  EXPECT_EQ(Disconnect(volume), ERROR_UNRECOGNIZED_VOLUME);
  DWORD error = 0;
  EXPECT_EQ(FCB_Create(volume, "\\b.txt", &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
  TestRequest request;
  request.SetPath(volume, "\\a.txt");
  char local[VXD_PATH_SIZE];
  // The two path helpers name a dead volume differently: ERROR_INVALID_HANDLE here,
  // ERROR_UNRECOGNIZED_VOLUME from the one below.
  EXPECT_EQ(MakeLocalFromPioReq(request.ir(), local, sizeof local, TRUE), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(UTIL_BuildFromUnparsedPIO(request.ir(), local, sizeof local),
            static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
  EXPECT_TRUE(FCB_IsFCB(fcb)) << "the FCBs of a disconnected volume are left alone";
  FCB_Release(fcb);
  // Comparing addresses is meaningful because the old volume is kept, so its address cannot have
  // been given out again.
  EXPECT_NE(Connect("host(5)"), volume) << "a later connect makes a new volume";
  TestRequest garbage;
  int local_variable = 0;
  // A handle that points at something other than a volume must be refused.
  garbage.ir()->ir_rh = &local_variable;
  EXPECT_EQ(FS_DisconnectResource(garbage.ir()), ERROR_UNRECOGNIZED_VOLUME);
}

TEST_F(VolumeTest, VolumeQueryLevels) {
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  // Aligned because it is read back as a ParsedPath structure.
  alignas(8) BYTE buffer[MAX_PARSEDPATH_BYTES] = {};
  for (DWORD level : {0u, 1u}) {
    TestRequest request;
    request.ir()->ir_rh = volume;
    request.ir()->ir_options = level;
    request.ir()->ir_ppath = reinterpret_cast<ParsedPath*>(buffer);
    EXPECT_EQ(FS_QueryResourceInfo(request.ir()), 0);
    const ParsedPath* path = reinterpret_cast<const ParsedPath*>(buffer);
    ASSERT_EQ(platform::ParsedPathElementCount(path), 2);
    EXPECT_EQ(platform::PathElementText(platform::ParsedPathElement(path, 0)), u"\\skybin");
    EXPECT_EQ(platform::PathElementText(platform::ParsedPathElement(path, 1)), u"host(5)");
    // The total is 36 bytes: a header of 4, then two elements of 2 bytes of length and 14 of text.
    // Both '\skybin' and 'host(5)' have 7 characters of two bytes.
    EXPECT_EQ(path->pp_totalLength, 4 + (2 + 14) + (2 + 14));
    // The prefix is everything but the last element, 4 + 16 = 20 bytes.
    EXPECT_EQ(path->pp_prefixLength, 4 + (2 + 14));
    if (level == 1) {
      EXPECT_EQ(request.ir()->ir_flags, 1u);
      EXPECT_EQ(request.ir()->ir_options, 0u);
    }
  }
  {
    TestRequest request;
    request.ir()->ir_rh = volume;
    request.ir()->ir_options = 0;
    EXPECT_EQ(FS_QueryResourceInfo(request.ir()), ERROR_INVALID_HANDLE) << "level 0 without a buffer";
  }
  // Filled with 'x' so that the comparison below also proves that a terminating zero was written
  // after the name.
  WCHAR name[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  TestRequest level2;
  level2.ir()->ir_rh = volume;
  level2.ir()->ir_options = 2;
  level2.ir()->ir_data = name;
  // The length goes in as the size of the buffer in bytes and comes back with a different meaning,
  // so a caller must set it again before each query.
  level2.ir()->ir_length = sizeof name;
  EXPECT_EQ(FS_QueryResourceInfo(level2.ir()), 0);
  EXPECT_EQ(std::u16string(name), u"TSD");
  EXPECT_EQ(level2.ir()->ir_length, 0x02010100u);
  EXPECT_EQ(level2.ir()->ir_options, 0x4002u);
  EXPECT_EQ(level2.ir()->ir_pos, 0);
  // Three characters are 6 bytes, while 'TSD' with its terminating zero needs 8.
  WCHAR small[3] = {u'x', u'x', u'x'};
  TestRequest tooSmall;
  tooSmall.ir()->ir_rh = volume;
  tooSmall.ir()->ir_options = 2;
  tooSmall.ir()->ir_data = small;
  tooSmall.ir()->ir_length = sizeof small;
  EXPECT_EQ(FS_QueryResourceInfo(tooSmall.ir()), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[0], u'x') << "nothing written into a buffer that cannot hold the name";
  TestRequest other;
  other.ir()->ir_rh = volume;
  other.ir()->ir_options = 3;
  EXPECT_EQ(FS_QueryResourceInfo(other.ir()), ERROR_INVALID_FUNCTION);
  // No volume is set in this request, which is reported before the level is looked at.
  TestRequest noVolume;
  EXPECT_EQ(FS_QueryResourceInfo(noVolume.ir()), ERROR_UNRECOGNIZED_VOLUME);
}

// ---- FCB names and cache paths --------------------------------------------------------------------------------

TEST_F(VolumeTest, FcbNames) {
  // The capital letter in the share name is there for the check of the cache folder, which must
  // come out in lower case.
  vxdVolume* volume = Connect("Host(5)");
  ASSERT_NE(volume, nullptr);
  // The drive path is split at its last backslash into service folder and name, with slashes
  // turned round. The copy's name is 'root' and all parts joined by dots; the listing's name is
  // that of the containing folder plus '.tsd'.
  struct Case {
    const char* m_pszPath;
    const char* m_pszOrig;
    const char* m_pszRPath;
    const char* m_pszRName;
    const char* m_pszLName;
    const char* m_pszLDir;
  } cases[] = {
      {"\\docs\\2024\\Plan.doc", "\\docs\\2024\\Plan.doc", "/docs/2024/", "Plan.doc", "root.docs.2024.Plan.doc",
       "root.docs.2024.tsd"},
      {"\\docs\\2024", "\\docs\\2024", "/docs/", "2024", "root.docs.2024", "root.docs.tsd"},
      {"\\", "\\", "/", "", "", "root.tsd"},
      {"", "\\", "/", "", "", "root.tsd"},
      {"\\Read me.TXT", "\\Read me.TXT", "/", "Read me.TXT", "root.Read me.TXT", "root.tsd"},
  };
  for (const Case& c : cases) {
    vxdFCB* fcb = FCB_Create(volume, c.m_pszPath);
    ASSERT_NE(fcb, nullptr) << c.m_pszPath;
    EXPECT_STREQ(fcb->m_szOrigName, c.m_pszOrig);
    EXPECT_STREQ(fcb->m_szRPath, c.m_pszRPath);
    EXPECT_STREQ(fcb->m_szRName, c.m_pszRName);
    EXPECT_STREQ(fcb->m_szLPath, "c:\\windows\\temp\\sbcache\\host(5)\\");
    EXPECT_STREQ(fcb->m_szLName, c.m_pszLName);
    EXPECT_STREQ(fcb->m_szLDirName, c.m_pszLDir);
    // A new FCB starts with one reference, which belongs to whoever created it.
    EXPECT_EQ(fcb->m_nRefCount, 1);
    FCB_Release(fcb);
  }
}

TEST_F(VolumeTest, OverlongPathsFailWith206) {
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  // A folder of 200 letters, so that the joined cache names below pass 255 characters and have to
  // be shortened.
  const std::string folder = "\\" + std::string(200, 'f');
  struct Case {
    std::string m_sPath;
    DWORD m_dwError;
  } cases[] = {
      {"\\" + std::string(1200, 'n'), ERROR_FILENAME_EXCED_RANGE},  // the drive path itself
      {folder + "\\" + std::string(300, 'n'), 0},                   // its cache name is shortened
      {folder + "\\" + std::string(100, 'n'), 0},
  };
  for (const Case& c : cases) {
    // An odd starting value, so the zero expected on success must have been written by FCB_Create.
    DWORD error = 12345;
    vxdFCB* fcb = FCB_Create(volume, c.m_sPath.c_str(), &error);
    EXPECT_EQ(error, c.m_dwError) << c.m_sPath.size();
    EXPECT_EQ(fcb != nullptr, c.m_dwError == 0);
    if (fcb) {
      char copy[VXD_PATH_SIZE];
      EXPECT_EQ(FCB_GetCopyPath(fcb, copy, sizeof copy), 0u);
      // 249 and 253 differ by the four characters of '.tsd': a folder's shortened name can still
      // take the ending of its listing.
      EXPECT_LE(std::strlen(fcb->m_szLName), 249u);
      EXPECT_LE(std::strlen(fcb->m_szLDirName), 253u);
      // The same FCB with a buffer of 20 bytes gives the error instead of a cut path, which could
      // name another file.
      EXPECT_EQ(FCB_GetCopyPath(fcb, copy, 20), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
      FCB_Release(fcb);
    }
  }
}

// Needs no driver fixture, as the check works on plain strings: a site folder, a drive path and
// the kind of item.
TEST(ServablePathTest, EveryCacheNameAndPathMustFit) {
  const std::string site = "c:\\cache\\host(5)\\";
  const std::string longSite = "c:\\" + std::string(300, 's') + "\\host(5)\\";  // 313 bytes
  std::string four;                                                             // four names of 255 bytes: 1,024 bytes
  for (char c : {'a', 'b', 'c', 'd'}) four += "\\" + std::string(255, c);
  struct Case {
    const std::string* m_pSite;
    std::string m_sPath;
    DWORD m_nKind;
    // 206 is ERROR_FILENAME_EXCED_RANGE.
    DWORD m_nExpected;
  } cases[] = {
      {&site, "\\", VXD_ITEM_FOLDER, 0},
      // Names of up to 255 bytes, whatever the length of their cache names (shortened when long).
      {&site, "\\" + std::string(249, 'a'), VXD_ITEM_FILE, 0},
      {&site, "\\" + std::string(255, 'a'), VXD_ITEM_FILE, 0},
      {&site, "\\" + std::string(255, 'a'), VXD_ITEM_FOLDER, 0},
      {&site, "\\" + std::string(256, 'a'), VXD_ITEM_FILE, 206},
      {&site, "\\" + std::string(245, 'a') + "\\b", VXD_ITEM_FILE, 0},
      // Service paths of 1,024 bytes and a little more; the request's "X:" and the path within 1,090 bytes.
      {&site, four, VXD_ITEM_FILE, 0},
      {&site, four, VXD_ITEM_FOLDER, 0},
      {&site, four + "\\" + std::string(63, 'e'), VXD_ITEM_FILE, 0},
      {&site, four + "\\" + std::string(64, 'e'), VXD_ITEM_FILE, 206},
      // A folder: "\\*.*" more for a search of its items.
      {&site, four + "\\" + std::string(59, 'e'), VXD_ITEM_FOLDER, 0},
      {&site, four + "\\" + std::string(60, 'e'), VXD_ITEM_FOLDER, 206},
      // A folder's search path '<site>\a\b\*.*' within the driver's paths.
      {&longSite, four, VXD_ITEM_FOLDER, 0},
  };
  for (const Case& c : cases) {
    // With a last part of 63 letters the path has 1024 + 64 = 1088 bytes and 1090 with 'X:', which
    // just fits; 64 letters make 1091. A folder also needs the 4 bytes of its search pattern, so
    // its limit is 59 letters, again 1090.
    EXPECT_EQ(UTIL_CheckServablePath(c.m_pSite->c_str(), c.m_sPath.c_str(), c.m_nKind), c.m_nExpected)
        << c.m_pSite->size() << " + " << c.m_sPath.size() << " bytes, kind " << c.m_nKind;
  }
}

TEST_F(VolumeTest, LiveTableRefusesAnythingNotLive) {
  vxdVolume* volume = Connect("host(5)");
  vxdFCB* fcb = FCB_Create(volume, "\\a");
  vxdFCB* second = FCB_Create(volume, "\\b");
  ASSERT_NE(fcb, nullptr);
  ASSERT_NE(second, nullptr);
  // Ids are handed out one after the other.
  EXPECT_EQ(second->m_nId, fcb->m_nId + 1);
  EXPECT_TRUE(FCB_IsFCB(fcb));
  // Memory that holds no FCB. Answers and handles may carry any address, so an address counts as
  // an FCB only while it is in the table of live ones.
  int notAnFcb[64] = {};
  EXPECT_FALSE(FCB_IsFCB(reinterpret_cast<vxdFCB*>(notAnFcb)));
  EXPECT_EQ(FCB_AddRef(notAnFcb), nullptr);
  EXPECT_FALSE(FCB_IsFCB(nullptr));
  // A second reference: the first release below must leave the FCB alive and the second must end
  // it.
  EXPECT_EQ(FCB_AddRef(fcb), fcb);
  FCB_Release(fcb);
  EXPECT_TRUE(FCB_IsFCB(fcb)) << "one reference left";
  FCB_Release(fcb);
  EXPECT_FALSE(FCB_IsFCB(fcb));
  // The pointer is stale here, so it must be refused by its address alone, without being read
  // through.
  EXPECT_EQ(FCB_AddRef(fcb), nullptr);
  FCB_Release(fcb);  // ignored: not live
  // Removing the first FCB leaves the second as both head and tail of the volume's list.
  EXPECT_EQ(volume->m_pFcbHead, second);
  EXPECT_EQ(volume->m_pFcbTail, second);
  FCB_Release(second);
  EXPECT_EQ(volume->m_pFcbHead, nullptr);
}

// ---- request paths ----------------------------------------------------------------------------------------------

TEST_F(VolumeTest, RequestPaths) {
  // Each row gives one request in its three path fields and the result of each helper. The second
  // row shows the difference: the drive path from the unparsed field takes its last part from the
  // name field, 'Plan.doc', while the other results keep 'PLAN.DOC'.
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  const std::string folder = kCacheFolder;
  struct Case {
    const char* m_pszParsed;    // ir_ppath
    const char* m_pszUpath;     // ir_upath
    const char* m_pszUFName;    // ir_uFName
    const char* m_pszDrive;     // UTIL_BuildFromUnparsedPIO
    const char* m_pszFromParsed;  // UTIL_BuildFromParsedPIO
    const char* m_pszLocalUnparsed;  // MakeLocalFromPioReq(useUnparsed) after the site folder
  } cases[] = {
      {"\\Docs\\Plan.doc", "X:\\Docs\\Plan.doc", "Plan.doc", "\\Docs\\Plan.doc", "\\Docs\\Plan.doc",
       "\\Docs\\Plan.doc"},
      {"\\docs\\PLAN.DOC", "X:\\docs\\PLAN.DOC", "Plan.doc", "\\docs\\Plan.doc", "\\docs\\PLAN.DOC",
       "\\docs\\PLAN.DOC"},
      {"\\docs\\x", "\\\\skybin\\host(5)\\docs\\x", "x", "\\docs\\x", "\\docs\\x", "\\docs\\x"},
      {"\\Readme.txt", "X:\\Readme.txt", "Readme.txt", "\\Readme.txt", "\\Readme.txt", "\\Readme.txt"},
      {"", "X:\\", "", "\\", "\\", "\\"},
      // Only a leading '\\server\share' is stripped: later ')' and "SKYBIN" are part of the path.
      {"\\a(1)\\b)c\\SKYBIN\\d.txt", "X:\\a(1)\\b)c\\SKYBIN\\d.txt", "d.txt", "\\a(1)\\b)c\\SKYBIN\\d.txt",
       "\\a(1)\\b)c\\SKYBIN\\d.txt", "\\a(1)\\b)c\\SKYBIN\\d.txt"},
      {"\\x)y\\z", "\\\\skybin\\host(5)\\x)y\\z", "z", "\\x)y\\z", "\\x)y\\z", "\\x)y\\z"},
  };
  for (const Case& c : cases) {
    TestRequest request;
    request.ir()->ir_rh = volume;
    request.SetParsed(c.m_pszParsed);
    // The unparsed path starts either with a drive letter or with server and share; both
    // beginnings must disappear from the results.
    request.SetUpath(c.m_pszUpath);
    request.SetUFName(c.m_pszUFName);
    char out[VXD_PATH_SIZE];
    EXPECT_EQ(UTIL_BuildFromUnparsedPIO(request.ir(), out, sizeof out), 0u) << c.m_pszUpath;
    EXPECT_STREQ(out, c.m_pszDrive);
    EXPECT_EQ(UTIL_BuildFromParsedPIO(request.ir(), out, sizeof out), 0u) << c.m_pszUpath;
    EXPECT_STREQ(out, c.m_pszFromParsed);
    EXPECT_EQ(MakeLocalFromPioReq(request.ir(), out, sizeof out, TRUE), 0u) << c.m_pszUpath;
    EXPECT_EQ(out, folder + c.m_pszLocalUnparsed);
    EXPECT_EQ(MakeLocalFromPioReq(request.ir(), out, sizeof out, FALSE), 0u) << c.m_pszUpath;
    // An empty parsed path stands for the root and gives the folder with a backslash.
    EXPECT_EQ(out, folder + (*c.m_pszParsed ? c.m_pszParsed : "\\"));
  }
}

TEST_F(VolumeTest, RequestPathFailures) {
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  char out[VXD_PATH_SIZE];
  TestRequest keepCase;
  keepCase.SetPath(volume, "\\docs\\PLAN.DOC");
  keepCase.SetUFName("Plan.Doc");
  // With this flag the parsed path takes its last part from the name field, so 'PLAN.DOC' comes
  // out as 'Plan.Doc'; the folder part keeps its spelling.
  keepCase.ir()->ir_attr = FILE_FLAG_KEEP_CASE;
  EXPECT_EQ(UTIL_BuildFromParsedPIO(keepCase.ir(), out, sizeof out), 0u);
  EXPECT_STREQ(out, "\\docs\\Plan.Doc");

  TestRequest longPath;
  longPath.SetPath(volume, "\\" + std::string(1200, 'a'));
  EXPECT_EQ(UTIL_BuildFromUnparsedPIO(longPath.ir(), out, sizeof out), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  // The helper for the unparsed path also stores its error in the request.
  EXPECT_EQ(longPath.ir()->ir_error, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MakeLocalFromPioReq(longPath.ir(), out, sizeof out, FALSE), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  TestRequest shortBuffer;
  shortBuffer.SetPath(volume, "\\docs\\a.txt");
  // The path has 11 characters and the buffer 8 bytes; the result is an error rather than the
  // first seven characters.
  EXPECT_EQ(UTIL_BuildFromUnparsedPIO(shortBuffer.ir(), out, 8), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  TestRequest missing;
  // The volume is valid here and the path fields are not set, so the errors below are about the
  // paths.
  missing.ir()->ir_rh = volume;
  EXPECT_EQ(UTIL_BuildFromUnparsedPIO(missing.ir(), out, sizeof out), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(UTIL_BuildFromParsedPIO(missing.ir(), out, sizeof out), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(MakeLocalFromPioReq(missing.ir(), out, sizeof out, TRUE), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  TestRequest noKeepName;
  noKeepName.ir()->ir_rh = volume;
  noKeepName.SetParsed("\\a");
  // The flag asks for the name field, which this request does not have, so the call fails instead
  // of falling back to the parsed spelling.
  noKeepName.ir()->ir_attr = FILE_FLAG_KEEP_CASE;
  EXPECT_EQ(MakeLocalFromPioReq(noKeepName.ir(), out, sizeof out, FALSE), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Finds the site's folder in a path below the cache root. The root is compared without letter
// case, the result is in lower case and ends in a backslash, and the root alone is refused because
// it names no share.
TEST_F(VolumeTest, SiteFolderComesFromTheSharePath) {
  struct Case {
    const char* m_pszPath;
    const char* m_pszFolder;  // null: refused
  } cases[] = {
      {"c:\\windows\\temp\\sbcache\\host(5)\\docs\\*.*", "c:\\windows\\temp\\sbcache\\host(5)\\"},
      {"C:\\Windows\\Temp\\SBCache\\Other.Host(9)\\*.*", "c:\\windows\\temp\\sbcache\\other.host(9)\\"},
      {"c:\\windows\\temp\\sbcache\\host(5)", "c:\\windows\\temp\\sbcache\\host(5)\\"},
      {"c:\\elsewhere\\host(5)\\*.*", nullptr},
      {"c:\\windows\\temp\\sbcache\\", nullptr},
      {"C:\\Skybin\\*.*", nullptr},
  };
  for (const Case& c : cases) {
    char out[VXD_PATH_SIZE];
    // Compares whether the call succeeded with whether a folder is expected; the text is checked
    // for the successes alone.
    EXPECT_EQ(UTIL_SiteFolderFromCachePath(c.m_pszPath, out, sizeof out) != FALSE, c.m_pszFolder != nullptr)
        << c.m_pszPath;
    if (c.m_pszFolder) {
      EXPECT_STREQ(out, c.m_pszFolder);
    }
  }
}

// ---- cache-name ownership -------------------------------------------------------------------------------------------

TEST_F(VolumeTest, CacheNamesBelongToOneItemPerConnection) {
  // The steps share one volume and build on each other, so their order matters: a refusal is
  // expected where an earlier step claimed the same cache name for another item.
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  struct Step {
    const char* m_pszPath;  // drive path of an FCB
    bool m_bListing;        // claim its folder's listing instead of its copy
    DWORD m_dwExpected;
  } steps[] = {
      {"\\a.b\\c", false, 0},
      {"\\a\\b.c", false, ERROR_SHARING_VIOLATION},  // same cache name 'root.a.b.c'
      {"\\A.B\\C", false, 0},                        // the same item in other letter case
      {"\\a\\b.tsd", false, 0},                      // 'root.a.b.tsd' ...
      {"\\a\\b\\x", true, ERROR_SHARING_VIOLATION},  // ... is the listing of folder '\a\b'
      {"\\d\\e.tsd", true, 0},                       // its folder's listing 'root.d.tsd' is free
      {"\\q\\r\\y", true, 0},                        // listing 'root.q.r.tsd' claimed first ...
      {"\\q\\r.tsd", false, ERROR_SHARING_VIOLATION},  // ... refuses the file of the same cache name
  };
  for (const Step& step : steps) {
    vxdFCB* fcb = FCB_Create(volume, step.m_pszPath);
    ASSERT_NE(fcb, nullptr);
    // The same FCB can claim two different names: that of its own copy, or that of the listing of
    // the folder it lies in.
    DWORD result = step.m_bListing ? FCB_ClaimListingName(fcb) : FCB_ClaimCopyName(fcb);
    EXPECT_EQ(result, step.m_dwExpected) << step.m_pszPath;
    // Releasing the FCB does not drop the claim, which belongs to the volume; later steps rely on
    // that.
    FCB_Release(fcb);
  }
  // Given in capitals to show that names are matched without letter case. After this '\a\b.c' can
  // take the name that was refused to it above.
  VCB_ReleaseCacheName(volume, "ROOT.A.B.C");
  EXPECT_EQ(VCB_ClaimCacheName(volume, "root.a.b.c", "\\a\\b.c"), 0u);
  // Drops the claims of items below '\q', here the listing of '\q\r', so the file '\q\r.tsd' gets
  // the name.
  VCB_ReleaseCacheNamesUnder(volume, "\\q");
  EXPECT_EQ(VCB_ClaimCacheName(volume, "root.q.r.tsd", "\\q\\r.tsd"), 0u) << "claims under a moved folder dropped";
  // The owner has changed, so the item that held the name first is now the one refused.
  EXPECT_EQ(VCB_ClaimCacheName(volume, "root.a.b.c", "\\a.b\\c"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  Disconnect(volume);
  vxdVolume* again = Connect("host(5)");
  EXPECT_EQ(VCB_ClaimCacheName(again, "root.a.b.c", "\\a.b\\c"), 0u) << "a new connection starts with no claims";
}

TEST_F(VolumeTest, MovingACopyClaim) {
  vxdVolume* volume = Connect("host(5)");
  vxdFCB* from = FCB_Create(volume, "\\a\\old.txt");
  vxdFCB* to = FCB_Create(volume, "\\a\\new.txt");
  // '\a.new\txt' has the same cache name as '\a\new.txt', 'root.a.new.txt', and so tests who holds
  // the target of the move.
  vxdFCB* third = FCB_Create(volume, "\\a.new\\txt");
  ASSERT_TRUE(from && to && third);
  EXPECT_EQ(FCB_ClaimCopyName(from), 0u);
  EXPECT_EQ(FCB_MoveCopyClaim(from, to), 0u);
  // A success here also claims the old name again, which the second move below starts from.
  EXPECT_EQ(FCB_ClaimCopyName(from), 0u) << "the old name is free again";
  // The move took the new name for 'to', so another item cannot have it.
  EXPECT_EQ(FCB_ClaimCopyName(third), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  VCB_ReleaseCacheName(volume, to->m_szLName);
  EXPECT_EQ(FCB_ClaimCopyName(third), 0u);
  // The target now belongs to 'third'. The move must fail rather than take the name away from its
  // owner.
  EXPECT_EQ(FCB_MoveCopyClaim(from, to), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  FCB_Release(from);
  FCB_Release(to);
  FCB_Release(third);
}

// ---- record of unsynced copies ----------------------------------------------------------------------------------------

TEST_F(VolumeTest, PendingRecordFollowsAddRemoveAndRename) {
  vxdVolume* volume = Connect("host(5)");
  vxdFCB* a = FCB_Create(volume, "\\docs\\a.txt");
  vxdFCB* b = FCB_Create(volume, "\\docs\\sub\\b.txt");
  vxdFCB* c = FCB_Create(volume, "\\other\\c.txt");
  vxdFCB* docs = FCB_Create(volume, "\\docs");
  vxdFCB* other = FCB_Create(volume, "\\other");
  // The path of 'a' in capitals, for showing that entries are found without letter case.
  vxdFCB* upper = FCB_Create(volume, "\\DOCS\\A.TXT");
  ASSERT_TRUE(a && b && c && docs && other && upper);
  const std::string record = CacheHostPath(volume, PENDING_RECORD_NAME);
  EXPECT_FALSE(PENDING_Contains(a));
  EXPECT_EQ(PENDING_Add(a), 0u);
  EXPECT_EQ(PENDING_Add(b), 0u);
  EXPECT_EQ(PENDING_Add(upper), 0u) << "the same path in other case is already there";
  // One line for each path: the drive path, a tab and the state, ended by a carriage return and a
  // line feed. There are two lines after three adds, and the first spelling stays.
  EXPECT_EQ(skybin_test::ReadHostFile(record), "\\docs\\a.txt\tstate=writing\r\n\\docs\\sub\\b.txt\tstate=writing\r\n");
  EXPECT_TRUE(PENDING_Contains(upper));
  // Looks for entries below a folder: '\docs' has two of them, one in a subfolder, and '\other'
  // has none yet.
  EXPECT_TRUE(PENDING_HasUnder(docs));
  EXPECT_FALSE(PENDING_HasUnder(other));
  // The entry keeps its place and its state and changes its path, so the folder question now gives
  // the opposite answer for '\other'.
  EXPECT_EQ(PENDING_Rename(b, c), 0u);
  EXPECT_EQ(skybin_test::ReadHostFile(record), "\\docs\\a.txt\tstate=writing\r\n\\other\\c.txt\tstate=writing\r\n");
  EXPECT_TRUE(PENDING_HasUnder(other));
  EXPECT_EQ(PENDING_Remove(a), 0u);
  // Removing an entry that is not there counts as success, so callers need not ask first.
  EXPECT_EQ(PENDING_Remove(a), 0u);
  EXPECT_FALSE(PENDING_HasUnder(docs));
  EXPECT_EQ(skybin_test::ReadHostFile(record), "\\other\\c.txt\tstate=writing\r\n");
  // The record is rewritten through this temporary file, which must be gone once the rewrite is
  // complete.
  EXPECT_FALSE(skybin_test::HostFileExists(CacheHostPath(volume, "~pending.new")));
  for (vxdFCB* fcb : {a, b, c, docs, other, upper}) FCB_Release(fcb);
}

TEST_F(VolumeTest, PendingRecordLeftAsTemporaryFileIsStillRead) {
  vxdVolume* volume = Connect("host(5)");
  vxdFCB* a = FCB_Create(volume, "\\a.txt");
  vxdFCB* b = FCB_Create(volume, "\\b.txt");
  ASSERT_TRUE(a && b);
  // A rewrite interrupted after the old record was removed leaves only the temporary file.
  skybin_test::WriteHostFile(CacheHostPath(volume, "~pending.new"), "\\a.txt\n");
  // The record proper does not exist here, so the entry can come only from the temporary file.
  EXPECT_TRUE(PENDING_Contains(a));
  // The next change must carry the recovered entry over into the real record, or the unsynced copy
  // of '\a.txt' would be forgotten.
  EXPECT_EQ(PENDING_Add(b), 0u);
  EXPECT_EQ(skybin_test::ReadHostFile(CacheHostPath(volume, PENDING_RECORD_NAME)),
            "\\a.txt\tstate=closed\r\n\\b.txt\tstate=writing\r\n")
      << "an old line reads as a closed entry";
  FCB_Release(a);
  FCB_Release(b);
}

// ---- concurrency -----------------------------------------------------------------------------------------------------

TEST_F(VolumeTest, ConcurrentConnectsAndFcbsStayConsistent) {
  // Eight threads first connect the same share at once and must all get one volume; then each
  // makes 200 FCBs on it.
  const int kThreads = 8;
  const int kRounds = 200;
  std::vector<vxdVolume*> volumes(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own element of a vector that does not grow, so no lock is needed.
    threads.emplace_back([&, t] { volumes[t] = Connect("host(5)"); });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads are joined, and the vector is emptied for the second group.
  threads.clear();
  for (vxdVolume* volume : volumes) EXPECT_EQ(volume, volumes[0]);
  vxdVolume* volume = volumes[0];
  ASSERT_NE(volume, nullptr);
  std::atomic<int> failures{0};
  std::atomic<vxdFCB*> shared{nullptr};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Seven names per thread in a folder of its own. A name comes round again within the same
        // thread, which may claim it again, and no two threads ask for the same one, so every
        // claim must succeed.
        std::string path = "\\f" + std::to_string(t) + "\\n" + std::to_string(i % 7);
        vxdFCB* fcb = FCB_Create(volume, path.c_str());
        if (!fcb) {
          ++failures;
          continue;
        }
        if (FCB_ClaimCopyName(fcb) != 0) ++failures;
        // Publishes the pointer to the other threads without giving them a reference, so what they
        // read may be freed at any moment.
        shared.store(fcb);
        // This is the race under test: the check that the FCB is live and the taking of the
        // reference must be one step, or a freed FCB could be revived.
        vxdFCB* other = FCB_AddRef(shared.load());  // may be released meanwhile: then null
        if (other) FCB_Release(other);
        // The thread still holds its own reference, so its FCB must be live whatever the others
        // did with the shared pointer.
        if (!FCB_IsFCB(fcb)) ++failures;
        FCB_Release(fcb);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Failures are counted in the threads and checked here once, after the joins.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(volume->m_pFcbHead, nullptr) << "every FCB released and unlinked";
}

}  // namespace
}  // namespace sbnpfsd_test
