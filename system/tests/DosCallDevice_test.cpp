// Tests of the DOS-call device's refusals, reached as the provider reaches it (device control code 100 on
// IFSMGR) with a stand-in connect routine: names that are not redirected, bad names, a failing connect and a
// mount that cannot be made. Mounting itself is tested through skybind. Threading: single-threaded.
#include "DosCallDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/root.h"
#include "skybin_test/TempRoot.h"

namespace {

int g_connectResult = 0;  // what the stand-in connect routine answers
int g_connects = 0;       // its calls
int g_disconnects = 0;    // VFN_DISCONNECT calls
int g_lastElements = 0;   // elements of the last connect's parsed path
int g_volume = 0;         // the stand-in volume's address is all that matters

int FakeDisconnect(pioreq pir) {
  ++g_disconnects;
  EXPECT_EQ(&g_volume, pir->ir_rh);
  pir->ir_error = 0;
  return 0;
}

const volfunc g_functions = [] {
  volfunc table{};
  table.vfn_version = IFS_VERSION;
  table.vfn_revision = IFS_REVISION;
  table.vfn_size = NUM_VOLFUNC;
  table.vfn_func[VFN_DISCONNECT] = &FakeDisconnect;
  return table;
}();

int FakeConnect(pioreq pir) {
  ++g_connects;
  g_lastElements = platform::ParsedPathElementCount(pir->ir_ppath);
  pir->ir_error = g_connectResult;
  if (g_connectResult == 0) {
    pir->ir_rh = &g_volume;
    pir->ir_vfunc = &g_functions;
  }
  return g_connectResult;
}

class DosCallDeviceTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    skybin_test::TempRootTest::SetUp();
    static bool registered = skybind::DosCallDevice::Instance().Register();
    ASSERT_TRUE(registered);
    static int providerId = IFSMgr_RegisterNet(&FakeConnect, IFSMGR_VERSION, 0x00770000);
    ASSERT_GT(providerId, 0);
    m_nProviderId = static_cast<DWORD>(providerId);
    m_hDevice = platform::IfsOpenDevice("\\\\.\\IFSMGR");
    ASSERT_NE(INVALID_HANDLE_VALUE, m_hDevice);
    g_connectResult = 0;
    g_connects = g_disconnects = g_lastElements = 0;
  }
  void TearDown() override {
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
    skybin_test::TempRootTest::TearDown();
  }

  // One DOS call as the provider makes it; the record's error (31 when the device call itself failed).
  WORD Call(DWORD function, DWORD ebx, const char* local, const std::string& remote = std::string(),
            IfsDosCall* record = nullptr) {
    IfsDosCall call{};
    call.m_nProviderId = m_nProviderId;
    call.m_eax = function;
    call.m_ebx = ebx;
    call.m_esi = reinterpret_cast<ULONG_PTR>(local);
    std::string names = remote + std::string(1, '\0');  // remote name, NUL, empty password
    if (!remote.empty()) call.m_edi = reinterpret_cast<ULONG_PTR>(names.c_str());
    DWORD returned = 0;
    if (!platform::IfsDeviceIoControl(m_hDevice, IFSMGR_DOSCALL, &call, sizeof call, &call, sizeof call, &returned)) {
      return ERROR_GEN_FAILURE;
    }
    if (record) *record = call;
    return call.m_wError;
  }

  DWORD m_nProviderId = 0;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
};

TEST_F(DosCallDeviceTest, RefusesBadLocalAndRemoteNamesBeforeConnecting) {
  struct Case {
    const char* local;
    const char* remote;
    WORD error;
  } cases[] = {
      {"", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"X", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"C:", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"z:", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"1:", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"XY:", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"X:\\", "\\\\Skybin\\host(1)", ERROR_INVALID_DRIVE},
      {"X:", "Skybin\\host(1)", ERROR_BAD_NET_NAME},
      {"X:", "\\\\Skybin", ERROR_BAD_NET_NAME},
      {"X:", "\\\\Skybin\\host(1)\\folder", ERROR_BAD_NET_NAME},
      {"X:", "\\\\\\\\", ERROR_BAD_NET_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, Call(DOSCALL_REDIRECT, 4, c.local, c.remote)) << c.local << " " << c.remote;
  }
  EXPECT_EQ(ERROR_INVALID_DRIVE, Call(DOSCALL_REDIRECT, 4, nullptr, "\\\\Skybin\\host(1)"));
  EXPECT_EQ(ERROR_BAD_NET_NAME, Call(DOSCALL_REDIRECT, 4, "X:"));
  EXPECT_EQ(0, g_connects);
}

TEST_F(DosCallDeviceTest, AFailedConnectOrMountLeavesNothingBehind) {
  g_connectResult = ERROR_NOT_CONNECTED;
  EXPECT_EQ(ERROR_NOT_CONNECTED, Call(DOSCALL_REDIRECT, 4, "x:", "\\\\Skybin\\host(1)"));
  EXPECT_EQ(1, g_connects);
  EXPECT_EQ(2, g_lastElements);
  EXPECT_EQ(0, g_disconnects);

  // The drives folder is a file: the mount point cannot be made, and the connected volume is let go again.
  g_connectResult = 0;
  skybin_test::WriteHostFile(platform::DrivesDir(), "not a folder");
  EXPECT_NE(0, Call(DOSCALL_REDIRECT, 4, "X:", "\\\\Skybin\\host(1)"));
  EXPECT_EQ(2, g_connects);
  EXPECT_EQ(1, g_disconnects);

  std::string local, remote;
  EXPECT_EQ(ERROR_NO_MORE_FILES, skybind::DosCallDevice::Instance().GetEntry(0, &local, &remote));
  EXPECT_TRUE(skybind::DosCallDevice::Instance().List().empty());
  EXPECT_EQ("", skybind::DosCallDevice::Instance().MountPointOf('X'));
}

TEST_F(DosCallDeviceTest, ListingAndCancellingWithoutRedirections) {
  char local[DOSCALL_LOCAL_NAME_SIZE] = "kept";
  char remote[DOSCALL_REMOTE_NAME_SIZE] = "kept";
  IfsDosCall call{};
  call.m_nProviderId = m_nProviderId;
  call.m_eax = DOSCALL_GET_REDIRECTION;
  call.m_esi = reinterpret_cast<ULONG_PTR>(local);
  call.m_edi = reinterpret_cast<ULONG_PTR>(remote);
  ASSERT_TRUE(platform::IfsDeviceIoControl(m_hDevice, IFSMGR_DOSCALL, &call, sizeof call, &call, sizeof call, nullptr));
  EXPECT_EQ(ERROR_NO_MORE_FILES, call.m_wError);
  EXPECT_STREQ("kept", local);
  EXPECT_STREQ("kept", remote);

  for (DWORD force : {0u, 1u}) {
    EXPECT_EQ(ERROR_INVALID_DRIVE, Call(DOSCALL_CANCEL_REDIRECTION, force, "Q:"));
    EXPECT_EQ(ERROR_INVALID_DRIVE, Call(DOSCALL_CANCEL_REDIRECTION, force, "C:"));
  }
  EXPECT_EQ(ERROR_INVALID_FUNCTION, Call(0x5F05, 0, "X:"));
  // A record too short for the device is refused as a whole.
  DWORD word = 0;
  EXPECT_FALSE(platform::IfsDeviceIoControl(m_hDevice, IFSMGR_DOSCALL, &word, sizeof word, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0, g_disconnects);
}

}  // namespace
