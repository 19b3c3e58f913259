// Tests of the driver's device used from another process: this test program has no driver, so its opens go to a
// real skybind child on a fresh platform root. Threading: the test thread and one announced thread of the test
// call the device; skybind runs in its own process, stopped by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/ifs.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/wnet.h"
#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kCode0CC = 0x00220333u;
constexpr DWORD kTraceAck = 0x002204D7u;
constexpr DWORD kExploreRegister = 0x002204DBu;
constexpr DWORD kExploreDone = 0x002204DFu;
constexpr DWORD kMkdirDone = 0x00220507u;
constexpr DWORD kProviderId = 0x00282000u;
constexpr DWORD kNetwork = 0x00122000u;
constexpr DWORD kNetworkRecordBytes = 556;
constexpr size_t kRecordTextOffset = 1038;
const char kDriver[] = "\\\\.\\SBNPFSD";

class RemoteDeviceTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    skybin_test::TempRootTest::SetUp();
    // Nothing here may start a skybind this test could not stop: the child below is the only one.
    const char* old = std::getenv("SKYBIN_SKYBIND");
    m_hadProgram = old != nullptr;
    if (old) m_oldProgram = old;
    setenv("SKYBIN_SKYBIND", HostPath("no-such-skybind").c_str(), 1);
  }

  void TearDown() override {
    if (m_child > 0) {
      kill(m_child, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + 60s;
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(m_child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      if (done == 0) {
        kill(m_child, SIGKILL);
        waitpid(m_child, &status, 0);
      }
      // A clean stop: no sanitizer report, no call left hanging in skybind.
      EXPECT_TRUE(done == m_child && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Output();
    }
    if (m_hadProgram) {
      setenv("SKYBIN_SKYBIND", m_oldProgram.c_str(), 1);
    } else {
      unsetenv("SKYBIN_SKYBIND");
    }
    skybin_test::TempRootTest::TearDown();
  }

  // Starts skybind as a child (the driver's trace ring fed when driverLog) and waits until it answers.
  void StartSkybind(bool driverLog) {
    if (driverLog) {
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &key, nullptr));
      DWORD on = 1;
      ASSERT_EQ(ERROR_SUCCESS,
                RegSetValueExA(key, "DebugLog-VXD", 0, REG_DWORD, reinterpret_cast<BYTE*>(&on), sizeof on));
      RegCloseKey(key);
    }
    std::string output = HostPath("skybind.out");
    m_child = skybin_test::StartChild(SKYBIND_PROGRAM, output);
    ASSERT_GT(m_child, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!platform::WNetSystemProcessRunning() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(platform::WNetSystemProcessRunning());
  }

  std::string Output() {
    std::string path = HostPath("skybind.out");
    return skybin_test::HostFileExists(path) ? skybin_test::ReadHostFile(path) : std::string();
  }

  pid_t m_child = -1;
  bool m_hadProgram = false;
  std::string m_oldProgram;
};

// A raw connection to the router, for the frames a well-behaved client never sends.
class RawConnection {
 public:
  RawConnection() {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = platform::WNetSocketPath();
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~RawConnection() {
    if (m_fd >= 0) close(m_fd);
  }
  // The reply's result to a request, or 0xFFFFFFFF when none came.
  DWORD Call(DWORD kind, std::vector<std::optional<std::string>> fields) {
    platform::WNetMessage request;
    request.m_nKind = kind;
    request.m_fields = std::move(fields);
    platform::WNetMessage reply;
    if (!platform::WNetSendMessage(m_fd, request) || !platform::WNetReceiveMessage(m_fd, &reply, 10000) ||
        reply.m_nKind != platform::WNET_REPLY) {
      return 0xFFFFFFFFu;
    }
    return reply.Number(0);
  }
  int m_fd = -1;
};

TEST_F(RemoteDeviceTest, PlainCodesInPlaceResultsRefusalsAndClose) {
  ASSERT_NO_FATAL_FAILURE(StartSkybind(false));
  HANDLE device = platform::IfsOpenDevice("\\\\.\\SBNPFSD.VXD");
  ASSERT_NE(INVALID_HANDLE_VALUE, device) << GetLastError();

  LONG providerId = 0;
  EXPECT_TRUE(platform::IfsDeviceIoControl(device, kProviderId, &providerId, sizeof providerId, nullptr, 0, nullptr));
  EXPECT_GE(providerId, 1) << "written into the input in skybind and copied back";
  ULONG_PTR site[1] = {0};
  EXPECT_TRUE(platform::IfsDeviceIoControl(device, kCode0CC, site, sizeof site, nullptr, 0, nullptr));

  // The network request writes the network name into its record.
  std::vector<BYTE> record(kNetworkRecordBytes, 0);
  WORD function = 0x0507;
  std::memcpy(record.data(), &function, sizeof function);
  std::memcpy(record.data() + 278, "host", 4);
  EXPECT_TRUE(platform::IfsDeviceIoControl(device, kNetwork, record.data(), kNetworkRecordBytes, nullptr, 0, nullptr))
      << GetLastError();
  EXPECT_EQ(0, std::memcmp(record.data() + 20, "Skybin", 7));

  struct Case {
    DWORD m_nCode;
    DWORD m_nError;
  } cases[] = {
      {kExploreRegister, ERROR_NOT_SUPPORTED},  // the channels' servicer lives in skybind only
      {kExploreDone, ERROR_NOT_SUPPORTED},
      {kMkdirDone, ERROR_NOT_SUPPORTED},
      {DIOC_OPEN, ERROR_INVALID_PARAMETER},  // the platform's own notices
      {DIOC_CLOSEHANDLE, ERROR_INVALID_PARAMETER},
      {kTraceAck, 0xFFFFFFFFu},  // the driver's own failure comes back unchanged
  };
  for (const Case& c : cases) {
    ULONG_PTR in[3] = {0, 0x1234, 0};
    ULONG_PTR out[5] = {};
    DWORD returned = 77;
    EXPECT_FALSE(platform::IfsDeviceIoControl(device, c.m_nCode, in, sizeof in, out, sizeof out, &returned))
        << std::hex << c.m_nCode;
    EXPECT_EQ(c.m_nError, GetLastError()) << std::hex << c.m_nCode;
    EXPECT_EQ(0u, returned);
  }
  std::vector<BYTE> huge(WNET_MAX_DEVICE_BUFFER + 1);
  EXPECT_FALSE(platform::IfsDeviceIoControl(device, kCode0CC, huge.data(), static_cast<DWORD>(huge.size()), nullptr, 0,
                                            nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  EXPECT_TRUE(CloseHandle(device));
  EXPECT_FALSE(platform::IfsDeviceIoControl(device, kCode0CC, site, sizeof site, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  // Another device is never forwarded: only the driver lives in skybind for other processes.
  EXPECT_EQ(INVALID_HANDLE_VALUE, platform::IfsOpenDevice("\\\\.\\IFSMGR"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(RemoteDeviceTest, TheRouterServesTheDriverOnlyAndOneHandlePerConnection) {
  ASSERT_NO_FATAL_FAILURE(StartSkybind(false));
  RawConnection raw;
  ASSERT_GE(raw.m_fd, 0);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            raw.Call(platform::WNET_DEVICE_CONTROL, {std::string("2229043"), std::nullopt, std::nullopt}));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
            raw.Call(platform::WNET_DEVICE_OPEN, {std::string("\\\\.\\IFSMGR")}));
  EXPECT_EQ(0u, raw.Call(platform::WNET_DEVICE_OPEN, {std::string("sbnpfsd")}));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES),
            raw.Call(platform::WNET_DEVICE_OPEN, {std::string("sbnpfsd")}));
  EXPECT_EQ(0u, raw.Call(platform::WNET_DEVICE_CONTROL, {std::string("2229043"), std::string(8, '\0'), std::nullopt}));
  EXPECT_EQ(0u, raw.Call(platform::WNET_DEVICE_CLOSE, {}));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            raw.Call(platform::WNET_DEVICE_CONTROL, {std::string("2229043"), std::string(8, '\0'), std::nullopt}));
  EXPECT_EQ(0u, raw.Call(platform::WNET_DEVICE_OPEN, {std::string("\\\\.\\SBNPFSD")}));
}

// The registering thread's side of the drain test.
struct DrainState {
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  HANDLE m_hRegistered = nullptr;  // set once the registration returned
  HANDLE m_hDrained = nullptr;     // set after each drain
  HANDLE m_hStop = nullptr;        // ends the thread's alertable wait
  std::mutex m_mutex;              // guards the fields below
  bool m_bRegistered = false;
  std::vector<DWORD> m_drainThreads;  // the thread each drain routine ran on
  std::vector<std::string> m_texts;   // the text records drained
};

void DrainRoutine(ULONG_PTR parameter) {
  auto* state = reinterpret_cast<DrainState*>(parameter);
  std::vector<BYTE> buffer(WNET_TRACE_BYTES, 0);
  ULONG_PTR in[2] = {0, reinterpret_cast<ULONG_PTR>(buffer.data())};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  BOOL ok = platform::IfsDeviceIoControl(state->m_hDevice, WNET_TRACE_READ, in, sizeof in, out, sizeof out, &returned);
  {
    std::lock_guard<std::mutex> lock(state->m_mutex);
    state->m_drainThreads.push_back(GetCurrentThreadId());
    DWORD count = ok ? static_cast<DWORD>(out[0]) : 0;
    for (DWORD i = 0; i < count && i < WNET_TRACE_BYTES / WNET_TRACE_RECORD_BYTES; ++i) {
      const char* text = reinterpret_cast<const char*>(buffer.data() + i * WNET_TRACE_RECORD_BYTES + kRecordTextOffset);
      state->m_texts.emplace_back(text, strnlen(text, 511));
    }
  }
  SetEvent(state->m_hDrained);
}

DWORD RegisteringThread(LPVOID parameter) {
  auto* state = static_cast<DrainState*>(parameter);
  ULONG_PTR in[3] = {0, reinterpret_cast<ULONG_PTR>(&DrainRoutine), reinterpret_cast<ULONG_PTR>(state)};
  BOOL ok = platform::IfsDeviceIoControl(state->m_hDevice, WNET_TRACE_APC, in, sizeof in, nullptr, 0, nullptr);
  {
    std::lock_guard<std::mutex> lock(state->m_mutex);
    state->m_bRegistered = ok != FALSE;
  }
  SetEvent(state->m_hRegistered);
  while (WaitForSingleObjectEx(state->m_hStop, 30000, TRUE) == WAIT_IO_COMPLETION) {
  }
  return 0;
}

// Waits (at most 20 s) until the drained records hold count lines of the network request.
bool WaitForLines(DrainState& state, size_t count) {
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard<std::mutex> lock(state.m_mutex);
      size_t found = 0;
      for (const std::string& text : state.m_texts) {
        if (text.find("PLNET_ServiceDispatch Entry") != std::string::npos) ++found;
      }
      if (found >= count) return true;
    }
    WaitForSingleObject(state.m_hDrained, 1000);
  }
  return false;
}

TEST_F(RemoteDeviceTest, TheTraceDrainRunsOnTheRegisteringThreadWithTheRecords) {
  ASSERT_NO_FATAL_FAILURE(StartSkybind(true));
  DrainState state;
  state.m_hDevice = platform::IfsOpenDevice(kDriver);
  ASSERT_NE(INVALID_HANDLE_VALUE, state.m_hDevice) << GetLastError();
  state.m_hRegistered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state.m_hDrained = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  state.m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, RegisteringThread, &state, CREATE_SUSPENDED, &threadId);
  ASSERT_NE(nullptr, thread);
  platform::IfsRegisterRing3Thread(threadId, thread);
  ResumeThread(thread);

  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state.m_hRegistered, 20000));
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    EXPECT_TRUE(state.m_bRegistered);
  }
  // A call that writes a trace line: the driver queues the drain, skybind relays it here.
  std::vector<BYTE> record(kNetworkRecordBytes, 0);
  WORD function = 0x0300;
  std::memcpy(record.data(), &function, sizeof function);
  platform::IfsDeviceIoControl(state.m_hDevice, kNetwork, record.data(), kNetworkRecordBytes, nullptr, 0, nullptr);
  EXPECT_TRUE(WaitForLines(state, 1));
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    ASSERT_FALSE(state.m_drainThreads.empty());
    for (DWORD ran : state.m_drainThreads) EXPECT_EQ(threadId, ran);
  }

  // Another client's withdrawal leaves this registration in force: the next line is drained here again.
  HANDLE other = platform::IfsOpenDevice(kDriver);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  ULONG_PTR none[3] = {0, 0, 0};
  EXPECT_TRUE(platform::IfsDeviceIoControl(other, WNET_TRACE_APC, none, sizeof none, nullptr, 0, nullptr));
  EXPECT_TRUE(CloseHandle(other));
  platform::IfsDeviceIoControl(state.m_hDevice, kNetwork, record.data(), kNetworkRecordBytes, nullptr, 0, nullptr);
  EXPECT_TRUE(WaitForLines(state, 2));

  // Withdrawn (from any thread), the handle closes and skybind's relay goes with it.
  ULONG_PTR withdraw[3] = {0, 0, 0};
  EXPECT_TRUE(
      platform::IfsDeviceIoControl(state.m_hDevice, WNET_TRACE_APC, withdraw, sizeof withdraw, nullptr, 0, nullptr));
  SetEvent(state.m_hStop);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
  platform::IfsUnregisterRing3Thread(threadId);
  CloseHandle(thread);
  EXPECT_TRUE(CloseHandle(state.m_hDevice));
  for (HANDLE event : {state.m_hRegistered, state.m_hDrained, state.m_hStop}) CloseHandle(event);
}

}  // namespace
