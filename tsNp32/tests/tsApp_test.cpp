// Tests of the application object: the cache watch's trimming limit and passes, the driver log drain end to end
// (driver trace lines reach the driver log through the drain thread), start-up lines and the message ids.
// Threading: the drain thread runs the driver's asynchronous calls; it is stopped by the fixture's detach.
#include "tsApp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NpTestSupport.h"
#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace sbnp_test {
namespace {

class AppTest : public NpTest {
 protected:
  // Host folder of a site's cache, made.
  static std::string CacheFolder(const std::string& siteName) {
    cxSiteParams site;
    site.SITE_LoadParams(siteName.c_str());
    char folder[1024];
    if (!site.SITE_GetCacheFolder(folder, sizeof folder)) return std::string();
    std::string host;
    platform::DosPathToHost(folder, host);
    std::filesystem::create_directories(host);
    return host;
  }
  static std::string Read(const std::string& dosPath) {
    std::string host;
    platform::DosPathToHost(dosPath.c_str(), host);
    return skybin_test::HostFileExists(host) ? skybin_test::ReadHostFile(host) : std::string();
  }
};

TEST_F(AppTest, CacheWatchTrimsFromTheLimitOnUnmappedSitesFirst) {
  ASSERT_TRUE(SaveSite("Mapped", "mapped.example", "X:"));
  ASSERT_TRUE(SaveSite("Unmapped", "unmapped.example", ""));
  std::string mapped = CacheFolder("Mapped"), unmapped = CacheFolder("Unmapped");
  ASSERT_FALSE(mapped.empty() || unmapped.empty());
  skybin_test::WriteHostFile(mapped + "/root.a.txt", std::string(400, 'm'));
  skybin_test::WriteHostFile(mapped + "/root.tsd", std::string(100, 'l'));
  skybin_test::WriteHostFile(unmapped + "/root.b.txt", std::string(300, 'u'));
  skybin_test::WriteHostFile(unmapped + "/root.tsd", std::string(200, 'l'));
  const DWORD total = 1000;

  tsApp::TrimCaches(total + 1);
  for (const std::string& path :
       {mapped + "/root.a.txt", mapped + "/root.tsd", unmapped + "/root.b.txt", unmapped + "/root.tsd"}) {
    EXPECT_TRUE(skybin_test::HostFileExists(path)) << "below the limit nothing is trimmed: " << path;
  }
  tsApp::TrimCaches(total);
  EXPECT_FALSE(skybin_test::HostFileExists(unmapped + "/root.b.txt")) << "at the limit the unmapped site goes first";
  EXPECT_FALSE(skybin_test::HostFileExists(unmapped + "/root.tsd"));
  EXPECT_TRUE(skybin_test::HostFileExists(mapped + "/root.a.txt")) << "then the total is below the limit";

  tsApp::TrimCaches(400);
  EXPECT_FALSE(skybin_test::HostFileExists(mapped + "/root.a.txt")) << "second pass: the mapped site's copies";
  EXPECT_TRUE(skybin_test::HostFileExists(mapped + "/root.tsd")) << "its listings only in the third pass";
  tsApp::TrimCaches(1);
  EXPECT_FALSE(skybin_test::HostFileExists(mapped + "/root.tsd"));
}

TEST_F(AppTest, DriverTraceLinesReachTheDriverLogThroughTheDrain) {
  cxAppParams app;
  app.APP_LoadParams();
  app.SetVXDLogfileEnabled(1);
  ASSERT_TRUE(app.APP_SaveParams());
  HANDLE vxd = TSKRNL_GetVxD();
  ASSERT_NE(vxd, INVALID_HANDLE_VALUE);
  ULONG_PTR in[1] = {0};
  platform::IfsDeviceIoControl(vxd, TSD_IOCTL_RELOAD_SETTINGS, in, sizeof in, nullptr, 0, nullptr);
  tsApp::Get().StartThreads();

  bool found = false;
  for (int i = 0; i < 250 && !found; ++i) {
    // Any driver call traces; the enumeration query traces its entry line.
    NETRESOURCEA resource{};
    HANDLE handle = nullptr;
    if (NPOpenEnum(RESOURCE_GLOBALNET, 0, 0, &resource, &handle) == 0) NPCloseEnum(handle);
    std::string log = Read(app.GetVXDLogfileName());
    size_t line = log.find("PLNET_ServiceDispatch Entry");
    found = line != std::string::npos && log.rfind("LOG: VxD: ", line) != std::string::npos;
    if (!found) Sleep(20);
  }
  EXPECT_TRUE(found) << Read(app.GetVXDLogfileName());
}

TEST_F(AppTest, StartupLinesAreWrittenOnceAndMessageIdsAreStable) {
  cxAppParams app;
  app.APP_LoadParams();
  std::string log = Read(app.GetTSDLogfileName());
  EXPECT_NE(log.find("Skybin - Version "), std::string::npos) << log;
  TSKRNL_ProcessAttach();  // a second attach of this process writes nothing
  TSKRNL_ProcessDetach();
  EXPECT_EQ(Read(app.GetTSDLogfileName()), log);
  UINT message = TSKRNL_GetGlobalMessage();
  EXPECT_GE(message, 0xC000u);
  EXPECT_EQ(TSKRNL_GetGlobalMessage(), message);
  EXPECT_NE(TSKRNL_GetGlobalMessage1(), message);
  TSKRNL_DEBUGMSG("a %s line", "debug");
  EXPECT_NE(Read(app.GetTSDLogfileName()).find("a debug line"), std::string::npos);
}

}  // namespace
}  // namespace sbnp_test
