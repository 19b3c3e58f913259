// Tests of the driver core: start and stop, the device control codes with pointer-sized values, the trace ring
// and its drain, the trace helpers and the generic network request.
// Threading: the drain thread is a platform thread that receives the driver's asynchronous calls; it is ended
// and joined by the test that starts it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace sbnpfsd_test {
namespace {

// Width of one value in the control-code buffers. Input lengths are written as multiples of it, so
// three slots are 24 bytes in a 64-bit build and 12 in a 32-bit one.
const DWORD kSlot = sizeof(ULONG_PTR);

// Guards g_sinkLines; trace lines can come from several threads within one test.
std::mutex g_sinkLock;
std::vector<std::string> g_sinkLines;

// Builds a std::string from the text, so the caller's buffer need not outlive the call.
void _collect(const char* text) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sinkLines.push_back(text);
}

// Returns a copy, so a test can walk the lines without holding the lock while further lines
// arrive.
std::vector<std::string> _sinkLines() {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  return g_sinkLines;
}

// A ring-3 thread that registers the trace drain routine and waits alertably; the routine drains the ring
// through the control codes into records.
class DrainThread {
 public:
  // The thread starts suspended so that the platform knows it before _main sends its registration.
  // The wait is bounded to about 5 s (500 x 10 ms) and reports nothing, so a test must check
  // Registered(). With drainInRoutine false the routine just counts its calls and the test drains
  // the ring itself.
  explicit DrainThread(bool drainInRoutine) : m_bDrain(drainInRoutine) {
    s_pCurrent = this;
    m_hDevice = platform::IfsOpenDevice(TSNPFSD_DEVICE_NAME);
    DWORD id = 0;
    m_hThread = CreateThread(nullptr, 0, &DrainThread::_main, this, CREATE_SUSPENDED, &id);
    platform::IfsRegisterRing3Thread(id, m_hThread);
    m_dwId = id;
    ResumeThread(m_hThread);
    for (int i = 0; i < 500 && !m_bRegistered.load(); ++i) Sleep(10);
  }
  // The thread is stopped before the handles are closed because _main uses m_hDevice once more on
  // its way out. s_pCurrent is cleared last, as a routine that runs during the shutdown still
  // looks it up.
  ~DrainThread() {
    m_bStop = true;
    WaitForSingleObject(m_hThread, 10000);
    platform::IfsUnregisterRing3Thread(m_dwId);
    CloseHandle(m_hThread);
    CloseHandle(m_hDevice);
    s_pCurrent = nullptr;
  }
  bool Registered() const { return m_bRegistered.load(); }
  int Calls() const { return m_nCalls.load(); }
  // Polls for up to about 5 s and then reads the counter again, so more calls than asked for also
  // count as success.
  bool WaitForCalls(int calls) const {
    for (int i = 0; i < 500 && m_nCalls.load() < calls; ++i) Sleep(10);
    return m_nCalls.load() >= calls;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }

 private:
  // Registers from the thread that is to receive the calls. The TRUE given to SleepEx makes the
  // wait alertable, which a queued asynchronous call needs in order to run; a plain Sleep would
  // hold it back. The 20 ms limit sets how soon m_bStop is noticed. The same code is sent with a
  // null routine before the thread returns.
  static DWORD _main(LPVOID parameter) {
    DrainThread* self = static_cast<DrainThread*>(parameter);
    ULONG_PTR in[3] = {0, reinterpret_cast<ULONG_PTR>(&DrainThread::_routine), 0};
    DWORD returned = 0;
    if (platform::IfsDeviceIoControl(self->m_hDevice, VXD_IOCTL_TRACE_APC, in, sizeof in, nullptr, 0, &returned)) {
      self->m_bRegistered = true;
    }
    while (!self->m_bStop.load()) SleepEx(20, TRUE);
    ULONG_PTR none[3] = {0, 0, 0};
    platform::IfsDeviceIoControl(self->m_hDevice, VXD_IOCTL_TRACE_APC, none, sizeof none, nullptr, 0, &returned);
    return 0;
  }
  // Runs on the drain thread, inside its SleepEx. The argument is unused; the object comes from
  // s_pCurrent. The call is counted before m_bDrain is looked at, so Calls() works in both modes.
  static void _routine(ULONG_PTR) {
    DrainThread* self = s_pCurrent;
    if (!self) return;
    ++self->m_nCalls;
    if (!self->m_bDrain) return;
    std::vector<BYTE> buffer(TRACE_RING_BYTES);
    ULONG_PTR in[2] = {0, reinterpret_cast<ULONG_PTR>(buffer.data())};
    // Zeroed because the driver stores a 32-bit count in a pointer-sized slot: the upper half has
    // to be zero already for out[0] to read as the count.
    ULONG_PTR out[5] = {};
    DWORD returned = 0;
    if (platform::IfsDeviceIoControl(self->m_hDevice, VXD_IOCTL_TRACE_READ, in, sizeof in, out, sizeof out,
                                     &returned)) {
      // The test thread reads m_lines through Lines() while this thread appends. The lock is
      // released before the acknowledgement is sent.
      std::lock_guard<std::mutex> lock(self->m_lock);
      for (ULONG_PTR i = 0; i < out[0] && i < TRACE_RING_RECORDS; ++i) {
        const char* text = reinterpret_cast<const char*>(buffer.data() + i * TRACE_RECORD_SIZE + TRACE_RECORD_TEXT_OFFSET);
        if (*text) self->m_lines.push_back(text);
      }
    }
    // Sent whether or not the read worked. The result is ignored because this code reports failure
    // even in normal use, as ControlCodeResults expects.
    platform::IfsDeviceIoControl(self->m_hDevice, VXD_IOCTL_TRACE_ACK, in, sizeof in, out, sizeof out, &returned);
  }

  // The routine has no other way to its object, so one DrainThread may exist at a time. It is set
  // before the thread is created.
  static DrainThread* s_pCurrent;
  bool m_bDrain;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  HANDLE m_hThread = nullptr;
  DWORD m_dwId = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bRegistered{false};
  std::atomic<int> m_nCalls{0};
  std::mutex m_lock;  // guards m_lines
  std::vector<std::string> m_lines;
};
DrainThread* DrainThread::s_pCurrent = nullptr;

// Adds the debug sink to the driver fixture, plus helpers for control codes, the log setting and
// draining the ring.
class DeviceTest : public DriverTest {
 protected:
  // The sink's lines are global and outlive a test, so the previous test's lines are dropped
  // before the sink is installed. The driver is started first, by the base class.
  void SetUp() override {
    DriverTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_sinkLock);
      g_sinkLines.clear();
    }
    platform::IfsSetDebugSink(_collect);
  }
  // Both settings belong to the platform and not to this object. Resetting them here also covers a
  // test that an ASSERT ended early.
  void TearDown() override {
    platform::IfsSetDebugSink(nullptr);
    platform::IfsSetRegisterNetFailure(false);
    DriverTest::TearDown();
  }
  // Supplies a local for the byte count when the caller does not ask for it.
  BOOL Call(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned = nullptr) {
    DWORD ignored = 0;
    return platform::IfsDeviceIoControl(Device(), code, in, inSize, out, outSize, returned ? returned : &ignored);
  }
  // Switches the driver log on or off through the registry and the re-read code.
  void SetDriverLog(const char* value) {
    // An ASSERT that fails here leaves this helper alone, not the test that called it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, VXD_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes the terminating zero, hence the + 1.
    RegSetValueExA(key, "DebugLog-VXD", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(key);
    ULONG_PTR in[1] = {0};
    EXPECT_FALSE(Call(VXD_IOCTL_RELOAD_SETTINGS, in, sizeof in, nullptr, 0)) << "the re-read code reports failure";
  }
  // Drains the ring from the test thread: the record texts, or false when no drain was pending.
  bool Drain(std::vector<std::string>& lines) {
    std::vector<BYTE> buffer(TRACE_RING_BYTES);
    ULONG_PTR in[2] = {0, reinterpret_cast<ULONG_PTR>(buffer.data())};
    // The read succeeds whether or not a drain is pending, so the marker in out[0] tells the two
    // apart: still 0xABAB means nothing was stored, while 0 would mean a drain without records.
    // Its upper half is zero, so a 32-bit count written over it reads correctly.
    ULONG_PTR out[5] = {0xABABu, 0, 0, 0, 0};
    DWORD returned = 0;
    EXPECT_TRUE(Call(VXD_IOCTL_TRACE_READ, in, sizeof in, out, sizeof out, &returned));
    lines.clear();
    if (out[0] == 0xABABu) {
      EXPECT_EQ(returned, 0u);
      return false;
    }
    EXPECT_EQ(returned, sizeof(DWORD));  // the count is 32 bits
    for (ULONG_PTR i = 0; i < out[0]; ++i) {
      const BYTE* record = buffer.data() + i * TRACE_RECORD_SIZE;
      DWORD kind = 0;
      std::memcpy(&kind, record, sizeof kind);
      EXPECT_EQ(kind, static_cast<DWORD>(TRACE_RECORD_KIND_TEXT));
      std::string text = reinterpret_cast<const char*>(record + TRACE_RECORD_TEXT_OFFSET);
      // Drops the blanks that indent a line by the current trace level, so tests can compare the
      // bare text.
      lines.push_back(text.substr(text.find_first_not_of(' ')));
    }
    return true;
  }
};

TEST_F(DeviceTest, OpenAndCloseMoveTheOpenCount) {
  // The fixture already holds the device open, so the count is compared with its value before the
  // second open and not with a fixed number.
  LONG before = VXD_GetOpenCount();
  HANDLE second = platform::IfsOpenDevice("\\\\.\\SBNPFSD.VXD");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VXD_GetOpenCount(), before + 1);
  CloseHandle(second);
  EXPECT_EQ(VXD_GetOpenCount(), before);
  EXPECT_NE(VCB_GetDefault(), nullptr);
}

// The site of the input, 5, is connected first, so a refusal comes from the code or the input
// length and not from a missing site. The out area has five slots, enough for the longest answer.
// The event slot is 0, so the registrations that succeed leave no event behind.
TEST_F(DeviceTest, ControlCodeResults) {
  ASSERT_NE(Connect("host(5)"), nullptr);
  struct Case {
    const char* m_pszName;
    DWORD m_dwCode;
    DWORD m_dwInSize;  // bytes of the three-slot input {5, 0, 0} passed (0: no input)
    bool m_bSuccess;
  } cases[] = {
      {"0x0CC", VXD_IOCTL_0CC, 3 * kSlot, true},
      {"re-read settings", VXD_IOCTL_RELOAD_SETTINGS, 3 * kSlot, false},
      {"drain acknowledgement", VXD_IOCTL_TRACE_ACK, 3 * kSlot, false},
      {"registration", VXD_IOCTL_MKDIR_REGISTER, 3 * kSlot, true},
      {"registration, short input", VXD_IOCTL_MKDIR_REGISTER, 2 * kSlot, false},
      {"registration, no input", VXD_IOCTL_EXPLORE_REGISTER, 0, false},
      {"completion of no FCB", VXD_IOCTL_MKDIR_DONE, 3 * kSlot, true},
      {"completion, no input", VXD_IOCTL_UPLOAD_DONE, 0, false},
      {"provider id, no input", VXD_IOCTL_PROVIDER_ID, 0, false},
      {"network request, no input", VXD_IOCTL_NETWORK, 0, false},
      {"network request, short input", VXD_IOCTL_NETWORK, 3 * kSlot, false},
      {"other code of type 0x12", CTL_CODE(0x12, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), 3 * kSlot, false},
      {"other code of type 0x14", CTL_CODE(0x14, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 3 * kSlot, false},
      {"other code of type 0x28", CTL_CODE(0x28, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), 3 * kSlot, false},
      {"unknown code of type 0x22", CTL_CODE(0x22, 0x200, METHOD_NEITHER, FILE_ANY_ACCESS), 3 * kSlot, false},
      {"unknown code", 0x12345678u, 3 * kSlot, false},
  };
  for (const Case& c : cases) {
    ULONG_PTR in[3] = {5, 0, 0};
    ULONG_PTR out[5] = {};
    EXPECT_EQ(Call(c.m_dwCode, c.m_dwInSize ? in : nullptr, c.m_dwInSize, out, sizeof out) != FALSE, c.m_bSuccess)
        << c.m_pszName;
  }
}

TEST_F(DeviceTest, RegistrationReturnsPointerSizedAddressesOfTheBlock) {
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  // m_nValues is the number of addresses a kind returns: explore gives 4, so 4 * kSlot or 32 bytes
  // in a 64-bit build.
  struct Case {
    DWORD m_dwCode;
    vxdR3Kind m_kind;
    DWORD m_nValues;
  } cases[] = {
      {VXD_IOCTL_EXPLORE_REGISTER, R3_KIND_EXPLORE, 4}, {VXD_IOCTL_DOWNLOAD_REGISTER, R3_KIND_DOWNLOAD, 5},
      {VXD_IOCTL_UPLOAD_REGISTER, R3_KIND_UPLOAD, 5},   {VXD_IOCTL_DELETE_REGISTER, R3_KIND_DELETE, 3},
      {VXD_IOCTL_RENAME_REGISTER, R3_KIND_RENAME, 4},   {VXD_IOCTL_MKDIR_REGISTER, R3_KIND_MKDIR, 3},
  };
  for (const Case& c : cases) {
    // Site id, event and context. The event is a made-up number that the test just looks for in
    // the block.
    ULONG_PTR in[3] = {5, 0x1234, 0x5678};
    ULONG_PTR out[5] = {};
    DWORD returned = 0;
    ASSERT_TRUE(Call(c.m_dwCode, in, sizeof in, out, sizeof out, &returned));
    EXPECT_EQ(returned, c.m_nValues * kSlot);
    vxdR3Block& block = volume->m_blocks[c.m_kind];
    EXPECT_EQ(out[0], reinterpret_cast<ULONG_PTR>(&block.m_pFCB));
    EXPECT_EQ(block.m_hEvent, static_cast<HVXDEVENT>(0x1234));
    EXPECT_EQ(block.m_dwContext, c.m_kind == R3_KIND_DOWNLOAD ? 0u : 0x5678u) << "no context for the download";
    // Writing through the returned address and reading through the volume's block shows that the
    // address points into the block itself and not into a copy.
    std::strcpy(reinterpret_cast<char*>(out[1]), "written in place");
    EXPECT_STREQ(block.m_szPath1, "written in place");
    // The sequence address comes last whatever the count: index 2 for delete, 3 for explore, 4 for
    // download.
    EXPECT_EQ(out[c.m_nValues - 1], reinterpret_cast<ULONG_PTR>(&block.m_nSequence));
    // Event 0 withdraws the registration, so the made-up event does not stay in the block.
    ULONG_PTR none[3] = {5, 0, 0};
    ASSERT_TRUE(Call(c.m_dwCode, none, sizeof none, out, sizeof out));
    EXPECT_EQ(block.m_hEvent, 0u);
  }
  // Site 7 is not connected. The 0x77 slots and the 99 are preset so that an untouched out area
  // and a byte count set to 0 can both be seen.
  ULONG_PTR unknown[3] = {7, 0x1234, 0};
  ULONG_PTR out[5] = {0x77, 0x77, 0x77, 0x77, 0x77};
  DWORD returned = 99;
  EXPECT_TRUE(Call(VXD_IOCTL_EXPLORE_REGISTER, unknown, sizeof unknown, out, sizeof out, &returned))
      << "an unknown site succeeds and does nothing";
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0x77u);
  ULONG_PTR in[3] = {5, 0x1234, 0};
  // Two slots for a kind that returns five addresses.
  ULONG_PTR shortOut[2] = {};
  EXPECT_FALSE(Call(VXD_IOCTL_DOWNLOAD_REGISTER, in, sizeof in, shortOut, sizeof shortOut))
      << "an out area too small for the addresses is refused";
}

TEST_F(DeviceTest, DownloadRegistrationTakesSiteIdAndEventOnly) {
  vxdVolume* volume = Connect("host(5)");
  ASSERT_NE(volume, nullptr);
  // Two slots are enough here, while ControlCodeResults shows the mkdir registration refusing the
  // same length.
  ULONG_PTR in[2] = {5, 0x4321};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  ASSERT_TRUE(Call(VXD_IOCTL_DOWNLOAD_REGISTER, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(returned, 5 * kSlot);
  EXPECT_EQ(volume->m_blocks[R3_KIND_DOWNLOAD].m_hEvent, static_cast<HVXDEVENT>(0x4321));
  EXPECT_EQ(out[0], reinterpret_cast<ULONG_PTR>(&volume->m_blocks[R3_KIND_DOWNLOAD].m_pFCB));
  ULONG_PTR none[2] = {5, 0};
  ASSERT_TRUE(Call(VXD_IOCTL_DOWNLOAD_REGISTER, none, sizeof none, out, sizeof out));
}

TEST_F(DeviceTest, ProviderIdAndSettingsReRead) {
  LONG id = 0;
  // The id comes back through the input buffer: there is no out area, and the field is a LONG, not
  // a pointer-sized slot.
  ASSERT_TRUE(Call(VXD_IOCTL_PROVIDER_ID, &id, sizeof id, nullptr, 0));
  EXPECT_EQ(id, VXD_GetProviderId());
  EXPECT_GE(id, 1);
  EXPECT_EQ(platform::IfsGetConnectRoutine(id), &FS_ConnectNetResource);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, VXD_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char value[] = "D:\\Other";
  RegSetValueExA(key, "DefCacheDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  ULONG_PTR in[1] = {0};
  EXPECT_FALSE(Call(VXD_IOCTL_RELOAD_SETTINGS, in, sizeof in, nullptr, 0));
  // The re-read took effect although the code reported failure. The folder is also normalised:
  // "D:\Other" becomes lower case and gains a closing backslash.
  EXPECT_EQ(glb_appParams.GetDefCacheDir(), "d:\\other\\");
}

TEST_F(DeviceTest, StartFailsWhenTheManagerRefusesTheProvider) {
  // The fixture has already started the driver, so it has to be stopped before another start can
  // be refused.
  platform::IfsStopDevice(TSNPFSD_DEVICE_NAME);
  EXPECT_EQ(VCB_GetDefault(), nullptr) << "stop drops the default volume";
  platform::IfsSetRegisterNetFailure(true);
  EXPECT_EQ(platform::IfsOpenDevice(TSNPFSD_DEVICE_NAME), INVALID_HANDLE_VALUE);
  bool asserted = false;
  for (const std::string& line : _sinkLines()) {
    // The text must begin the line. The match stops at "0x", which leaves the source line number
    // open so that edits to vxdDevice.cpp do not break the test.
    if (line.find("Assertion failure (m_nFsdProviderId != -1) in vxdDevice.cpp, line 0x") == 0) asserted = true;
  }
  EXPECT_TRUE(asserted);
  // Stops the device again after the failed start and lifts the refusal, so that the next open is
  // a fresh start that can succeed.
  platform::IfsStopDevice(TSNPFSD_DEVICE_NAME);
  platform::IfsSetRegisterNetFailure(false);
  HANDLE again = platform::IfsOpenDevice(TSNPFSD_DEVICE_NAME);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

TEST_F(DeviceTest, TraceRingWithoutPendingDrainCopiesNothing) {
  SetDriverLog("1");
  DBG_Trace("a line nobody asked for");
  std::vector<std::string> lines;
  EXPECT_FALSE(Drain(lines)) << "no drain routine registered: nothing pending";
}

TEST_F(DeviceTest, TraceRingKeepsLinesInOrderAndWraps) {
  SetDriverLog("1");
  // The routine must not drain here; otherwise it would empty the ring before the test reads it.
  DrainThread drain(false);
  ASSERT_TRUE(drain.Registered());
  DBG_Trace("first %d", 1);
  DBG_Trace("second");
  DBG_Trace("third");
  EXPECT_TRUE(drain.WaitForCalls(1));
  std::vector<std::string> lines;
  ASSERT_TRUE(Drain(lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"first 1", "second", "third"}));
  for (int i = 1; i <= 51; ++i) DBG_Trace("line %d", i);
  EXPECT_TRUE(drain.WaitForCalls(2)) << "one call queued per drain";
  ASSERT_TRUE(Drain(lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"line 51"})) << "the 51st line wraps to record 0";
  EXPECT_EQ(drain.Calls(), 2);
}

TEST_F(DeviceTest, DrainWithoutAnOutAreaKeepsTheRecords) {
  SetDriverLog("1");
  DrainThread drain(false);
  ASSERT_TRUE(drain.Registered());
  DBG_Trace("kept line");
  ASSERT_TRUE(drain.WaitForCalls(1));
  std::vector<BYTE> buffer(TRACE_RING_BYTES);
  ULONG_PTR in[2] = {0, reinterpret_cast<ULONG_PTR>(buffer.data())};
  // A read that cannot hand over the count must fail without using up the records; the second
  // drain below gets the same line.
  EXPECT_FALSE(Call(VXD_IOCTL_TRACE_READ, in, sizeof in, nullptr, 0)) << "no place for the count";
  std::vector<std::string> lines;
  ASSERT_TRUE(Drain(lines)) << "the drain is still pending";
  EXPECT_EQ(lines, (std::vector<std::string>{"kept line"}));
}

TEST_F(DeviceTest, LongLinesAreCutInTheRingOnly) {
  SetDriverLog("1");
  DrainThread drain(false);
  ASSERT_TRUE(drain.Registered());
  std::string longLine(700, 'L');
  DBG_Trace("%s", longLine.c_str());
  std::vector<std::string> lines;
  ASSERT_TRUE(drain.WaitForCalls(1));
  ASSERT_TRUE(Drain(lines));
  ASSERT_EQ(lines.size(), 1u);
  // A record holds 511 characters of text including the indentation, one blank per trace level,
  // which Drain strips. At level 1 that leaves 510 of the 700 characters.
  EXPECT_EQ(lines[0].size(), 511u - static_cast<size_t>(DBG_GetLevel()));
  bool whole = false;
  for (const std::string& line : _sinkLines()) {
    if (line.find(longLine + "\r\n") != std::string::npos && line.find("sbnpfsd: ") == 0) whole = true;
  }
  EXPECT_TRUE(whole) << "the debug output gets the whole line";
}

TEST_F(DeviceTest, DriverLogOffFeedsNoRecords) {
  // The value 5 is not accepted as a log setting and reads back as 0, which is off.
  SetDriverLog("5");
  EXPECT_EQ(glb_appParams.GetDebugLogVXD(), 0);
  DrainThread drain(false);
  ASSERT_TRUE(drain.Registered());
  DBG_Trace("not stored");
  // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
  // call time to arrive.
  Sleep(50);
  EXPECT_EQ(drain.Calls(), 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(Drain(lines));
}

TEST_F(DeviceTest, ConcurrentTracingAndDraining) {
  SetDriverLog("1");
  DrainThread drain(true);
  ASSERT_TRUE(drain.Registered());
  const int kThreads = 4;
  const int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) DBG_Trace("thread %d line %d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  DBG_Trace("last");
  // The 400 lines are far more than the ring holds, so some may be overwritten and just the final
  // one is checked. It is sent again on each round, for up to about 5 s, since one copy may not
  // have been drained yet. The other writers are joined by then, so no thread of theirs can add a
  // line after it.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> lines = drain.Lines();
    if (!lines.empty() && lines.back().find("last") != std::string::npos) break;
    DBG_Trace("last");
    Sleep(10);
  }
  std::vector<std::string> lines = drain.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("last"), std::string::npos);
  EXPECT_GE(drain.Calls(), 1);
}

TEST_F(DeviceTest, TraceHelpers) {
  DBG_AssertFailed("x == 1", "/src/tsNpFsd/src/vxdFoo.cpp", 42);
  std::vector<std::string> lines = _sinkLines();
  ASSERT_FALSE(lines.empty());
  // The path is cut to the file name and the line number is printed in hex: 42 is 0x2a. The line
  // ends in "\n\r", in that order.
  EXPECT_EQ(lines.back(), "Assertion failure (x == 1) in vxdFoo.cpp, line 0x2a\n\r");
  // More exits than there were enters, which brings the level down to its floor whatever it was
  // before.
  for (int i = 0; i < 40; ++i) DBG_Exit("deep");
  EXPECT_EQ(DBG_GetLevel(), 1) << "exit lines never go below level 1";
  char name[255];
  // The 300-character name is cut to 254 characters and a terminator, to fit the 255-byte buffer,
  // and the buffer itself is returned. One enter raises the level by 2, from 1 to 3, and the
  // matching exit takes it back.
  EXPECT_EQ(DBG_Enter(name, std::string(300, 'n').c_str()), name);
  EXPECT_EQ(std::strlen(name), 254u);
  EXPECT_EQ(DBG_GetLevel(), 3);
  DBG_Exit(name);
  EXPECT_EQ(DBG_GetLevel(), 1);
  int buffer = 0;
  EXPECT_EQ(UTIL_LockBuffer(&buffer, 4), &buffer);
  // A length of 0 gives null, even with a valid buffer.
  EXPECT_EQ(UTIL_LockBuffer(&buffer, 0), nullptr);
  UTIL_UnlockBuffer(&buffer, 4);
  // Read again because the earlier copy was taken before DBG_Enter wrote its line.
  lines = _sinkLines();
  bool enter = false;
  for (const std::string& line : lines) {
    if (line.find(" - Enter") != std::string::npos) enter = true;
  }
  EXPECT_TRUE(enter);
}

TEST_F(DeviceTest, GenericNetworkRequests) {
  struct Case {
    BYTE m_class;
    BYTE m_sub;
    LONG m_nResult;
  } cases[] = {
      {1, 2, -1},                    // list the network: nothing stored
      {1, 3, -1},
      {2, 2, 0},                     // list a server
      {2, 5, ERROR_NOT_SUPPORTED},   // 50
      {2, 6, ERROR_NOT_SUPPORTED},
      {2, 1, -1},
      {3, 0, -1},
      {4, 9, -1},
      {5, 7, 0},                     // list shares
      {5, 1, -1},
      {9, 1, 1},                     // any other class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m_class) + "," + std::to_string(c.m_sub));
    // The filler makes a result field the driver did not write visible: 0xEEEEEEEE matches no
    // expected result. The sub-code is byte 0, the class byte 1, and the result is stored from
    // byte 4.
    std::vector<BYTE> record(VXD_NETWORK_RECORD_SIZE, 0xEE);
    record[0] = c.m_sub;
    record[1] = c.m_class;
    // The name is put at both offsets, 7 bytes with its terminator, so one record serves every
    // case in the table.
    std::memcpy(&record[20], "server\0", 7);
    std::memcpy(&record[278], "server\0", 7);
    DWORD returned = 0;
    // The record is passed as input alone, and the answer is written back into it. Only a result
    // of 0 makes the call succeed; any other value is also the last error, so -1 is compared after
    // a cast to LONG.
    BOOL ok = Call(VXD_IOCTL_NETWORK, record.data(), static_cast<DWORD>(record.size()), nullptr, 0, &returned);
    EXPECT_EQ(ok != FALSE, c.m_nResult == 0);
    if (!ok) {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), c.m_nResult);
    }
    LONG stored = 0;
    std::memcpy(&stored, &record[4], sizeof stored);
    EXPECT_EQ(stored, c.m_nResult);
    // The count field overlaps the "server" text placed above, so a zero here shows that the
    // driver wrote it, even though the request itself ends with -1.
    if (c.m_class == 1 && c.m_sub == 2) {
      DWORD count = 1;
      std::memcpy(&count, &record[20], sizeof count);
      EXPECT_EQ(count, 0u);
    }
    // Here the answer is text, which replaces "server" at the same offset.
    if (c.m_class == 5 && c.m_sub == 7) {
      EXPECT_STREQ(reinterpret_cast<const char*>(&record[20]), "Skybin");
    }
  }
}

}  // namespace
}  // namespace sbnpfsd_test
