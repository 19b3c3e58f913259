// Tests of windows as sockets: finding, sending, posting, broadcasting, single instance and registered messages.
// Threading: each host delivers on its own thread; every wait is bounded and every child process is waited for.
#include "platform/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skybin_test/TempRoot.h"

namespace {

// Runs WindowHost objects through FindWindowA, SendMessageA and PostMessageA, within one process
// and between processes. A host is created with a title and a handler; a sender looks the title
// up, a send returns the handler's result, and a post returns only whether it was accepted.
// Handlers run on the host's thread, so what they receive reaches the test thread through an Inbox
// and its mutex. Other tests cover a handler that hangs, an owner that dies, broadcasts, and
// message ids agreed between processes.
constexpr auto kLongWait = std::chrono::seconds(10);  // bound for waits that are expected to succeed
constexpr UINT kTestMessage = WM_USER + 7;

// What a host received, for the test thread to wait on.
struct Inbox {
  struct Entry {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    ULONG_PTR dwData;
    std::string data;
  };
  std::mutex mutex;  // guards entries
  std::condition_variable changed;
  std::vector<Entry> entries;

  // A handler that records each message and returns the byte count of a block, else wParam + lParam.
  platform::WindowHost::Handler Recorder() {
    // The lambda captures this, so the handler can be called only while the Inbox exists.
    return [this](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      Entry entry{message, wParam, lParam, 0, std::string()};
      LRESULT result = static_cast<LRESULT>(wParam) + lParam;
      if (message == WM_COPYDATA) {
        const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        entry.dwData = block->dwData;
        // Copies the bytes, because a WM_COPYDATA block is valid only while the handler runs. The
        // lParam is zeroed below since it was just the address of that block.
        entry.data.assign(static_cast<const char*>(block->lpData), block->cbData);
        entry.lParam = 0;
        result = block->cbData;
      }
      // The entry is stored before the result is returned, so once a send to this handler has
      // succeeded its entry is already in the list.
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(entry);
      changed.notify_all();
      return result;
    };
  }

  // Returns false on timeout. Entries that arrived before the call count too, as the condition is
  // tested before waiting.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kLongWait, [&] { return entries.size() >= count; });
  }

  // Returns a copy, so a test can examine it without the lock while the handler goes on adding
  // entries.
  std::vector<Entry> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

// A batch like the monitor's: count records of size bytes, each filled from its index so any mix-up shows.
std::string Batch(int count, size_t size, int seed) {
  std::string data;
  for (int record = 0; record < count; ++record) {
    // With seed 1, record 0 starts 131, 138, 145 and record 1 starts at 162, so swapped or shifted
    // records no longer match.
    for (size_t i = 0; i < size; ++i) data += static_cast<char>((seed * 131 + record * 31 + i * 7) & 0xFF);
  }
  return data;
}

// Returns the handler's result, which for Recorder is the byte count, or 0 when the send fails.
LRESULT SendBlock(HWND window, const std::string& data, ULONG_PTR dwData) {
  COPYDATASTRUCT block{dwData, static_cast<DWORD>(data.size()), const_cast<char*>(data.data())};
  return SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
}

// Waits (bounded) for a byte on fd.
bool ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  // If the other end is closed, poll can still report the descriptor, but read then returns 0 and
  // the result is false.
  return poll(&p, 1, 10000) == 1 && read(fd, &byte, 1) == 1;
}

// Waits (bounded) for a child to end; kills it when it does not.
void Reap(pid_t pid) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child is still running; 1000 attempts of 10 ms allow
  // it about ten seconds.
  for (int attempt = 0; attempt < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Signal 0 only tests whether the process exists. A child that was collected in the loop is
  // gone; one still present is killed and then waited for, so no zombie stays behind.
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child " << pid << " did not end";
  }
}

class WindowTest : public skybin_test::TempRootTest {
 protected:
  void TearDown() override {
    // The timeout outlasts a test, and the hung-window test lowers it to 200 ms.
    platform::SetSendTimeout(5000);
    skybin_test::TempRootTest::TearDown();
  }
};

TEST_F(WindowTest, TitlesFindSendAndPost) {
  // Titles that are awkward as file names: both kinds of slash, "..", non-ASCII letters, and
  // "t.lock" beside "t%2Elock", which spells the same dot as a percent escape and must still be a
  // separate window.
  const char* titles[] = {"Skybin Monitor", "a/b\\c", "..", "t.lock", "t%2Elock", "\xC3\xA9t\xC3\xA9", "x"};
  std::vector<std::unique_ptr<platform::WindowHost>> hosts;
  Inbox inbox;
  for (const char* title : titles) {
    hosts.push_back(std::make_unique<platform::WindowHost>());
    // All hosts record into one inbox, so its count adds up over the windows.
    ASSERT_TRUE(hosts.back()->Create(title, inbox.Recorder())) << title << " error " << GetLastError();
  }
  std::set<HWND> distinct;
  for (size_t i = 0; i < hosts.size(); ++i) {
    HWND window = FindWindowA(nullptr, titles[i]);
    ASSERT_EQ(window, hosts[i]->Handle()) << titles[i];
    EXPECT_NE(window, HWND_BROADCAST);
    EXPECT_TRUE(IsWindow(window));
    distinct.insert(window);
    // The sum identifies the window that was meant: index 3 must come back as 43.
    EXPECT_EQ(SendMessageA(window, kTestMessage, 40, static_cast<LPARAM>(i)), static_cast<LRESULT>(40 + i));
  }
  EXPECT_EQ(distinct.size(), hosts.size());

  // A monitor-sized batch arrives intact, and a posted message arrives after it in order.
  std::string batch = Batch(50, 3123, 1);
  EXPECT_EQ(SendBlock(hosts[0]->Handle(), batch, 0x5A), static_cast<LRESULT>(batch.size()));
  EXPECT_TRUE(PostMessageA(hosts[0]->Handle(), kTestMessage, 1, -2));
  // Seven sends, the block and the posted message make nine entries. Each send has returned before
  // the next begins, so the block is at index 7 and the posted message is last.
  ASSERT_TRUE(inbox.WaitForCount(hosts.size() + 2));
  std::vector<Inbox::Entry> entries = inbox.Snapshot();
  const Inbox::Entry& block = entries[hosts.size()];
  EXPECT_EQ(block.message, static_cast<UINT>(WM_COPYDATA));
  EXPECT_EQ(block.dwData, 0x5Au);
  EXPECT_TRUE(block.data == batch);
  EXPECT_EQ(entries.back().lParam, -2);
  // A WM_COPYDATA block is memory of the sender, which need not wait after posting, so this
  // message can only be sent.
  EXPECT_FALSE(PostMessageA(hosts[0]->Handle(), WM_COPYDATA, 0, 0));

  // Gone windows: not found, and sending fails with "no such window".
  HWND gone = hosts[1]->Handle();
  hosts[1]->Destroy();
  // Destroying a window a second time must do no harm.
  hosts[1]->Destroy();
  EXPECT_EQ(FindWindowA(nullptr, titles[1]), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SendMessageA(gone, kTestMessage, 0, 0), 0);
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_EQ(FindWindowA(nullptr, "never created"), nullptr);

  // Titles that cannot name a socket are refused.
  platform::WindowHost tooLong;
  EXPECT_FALSE(tooLong.Create(std::string(200, '%'), inbox.Recorder()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(tooLong.Create("", inbox.Recorder()));
}

TEST_F(WindowTest, SendersInOtherProcesses) {
  Inbox inbox;
  platform::WindowHost host;
  ASSERT_TRUE(host.Create("Skybin Monitor", inbox.Recorder()));
  constexpr int kChildren = 3;
  // The child's index travels in dwData and also sets the seed, so index 2 sends batches made with
  // seed 12. The return value tells a window that was not found (2) from a send with the wrong
  // result (3).
  EXPECT_TRUE(skybin_test::RunInChildren(kChildren, [](int index) {
    HWND window = FindWindowA("any class", "Skybin Monitor");
    if (!window) return 2;
    std::string batch = Batch(50, 3123, index + 10);
    for (int round = 0; round < 2; ++round) {
      if (SendBlock(window, batch, static_cast<ULONG_PTR>(index)) != static_cast<LRESULT>(batch.size())) return 3;
    }
    return 0;
  }));
  ASSERT_TRUE(inbox.WaitForCount(2 * kChildren));
  // Blocks from different children can arrive in any order, so each is matched by its dwData and
  // not by its position.
  for (const Inbox::Entry& entry : inbox.Snapshot()) {
    EXPECT_TRUE(entry.data == Batch(50, 3123, static_cast<int>(entry.dwData) + 10)) << entry.dwData;
  }
}

TEST_F(WindowTest, HungWindowTimesOutAndIsAbsent) {
  std::mutex mutex;  // guards release
  std::condition_variable released;
  bool release = false;
  platform::WindowHost host;
  // Blocks until the test sets release, which makes the window look hung. The bounded wait lets
  // the handler end even if the test never gets that far.
  ASSERT_TRUE(host.Create("Hung", [&](UINT, WPARAM, LPARAM) -> LRESULT {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, kLongWait, [&] { return release; });
    return 1;
  }));
  platform::SetSendTimeout(200);
  HWND window = FindWindowA(nullptr, "Hung");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendBlock(window, Batch(50, 3123, 2), 0), 0);
  EXPECT_EQ(GetLastError(), 1460u);
  // After the timeout the lookup treats the window as absent, although its host still exists.
  // Sending to the old handle keeps failing with the timeout code 1460, not with the 1400 of a
  // destroyed window.
  EXPECT_EQ(FindWindowA(nullptr, "Hung"), nullptr);
  EXPECT_EQ(SendMessageA(window, kTestMessage, 0, 0), 0);
  EXPECT_EQ(GetLastError(), 1460u);
  {
    // The flag changes under the mutex, so the handler cannot miss the wake-up between testing the
    // flag and going to sleep. It has to return before the locals it captured by reference go
    // away, which is why the release comes ahead of Destroy.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  host.Destroy();
}

TEST_F(WindowTest, OneInstanceUntilItsOwnerDies) {
  Inbox inbox;
  {
    // The rule also holds for two hosts in one process. Leaving the block destroys the first and
    // frees the title for the child.
    platform::WindowHost first, second;
    ASSERT_TRUE(first.Create("Single", inbox.Recorder()));
    EXPECT_FALSE(second.Create("Single", inbox.Recorder()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }

  // A child holds the title and dies without destroying its window, leaving its socket behind.
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::WindowHost host;
    bool created = host.Create("Single", [](UINT, WPARAM, LPARAM) -> LRESULT { return 11; });
    if (write(ready[1], created ? "r" : "f", 1) != 1 || !ReadByte(finish[0])) _exit(1);
    // _exit runs no destructors; a normal return would destroy the host and tidy up its socket.
    _exit(0);
  }
  ASSERT_TRUE(ReadByte(ready[0]));
  platform::WindowHost replacement;
  EXPECT_FALSE(replacement.Create("Single", inbox.Recorder()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HWND window = FindWindowA(nullptr, "Single");
  EXPECT_NE(window, nullptr);
  // Only the child's handler answers 11, so the message did cross to the other process.
  EXPECT_EQ(SendMessageA(window, kTestMessage, 0, 0), 11);
  EXPECT_EQ(write(finish[1], "x", 1), 1);
  // The child must have ended before the checks below, since a living owner still holds the title.
  Reap(pid);
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) close(fd);

  EXPECT_EQ(FindWindowA(nullptr, "Single"), nullptr);
  // The same object that was refused above can now take over the title left by the dead process.
  ASSERT_TRUE(replacement.Create("Single", inbox.Recorder())) << GetLastError();
  EXPECT_EQ(SendMessageA(FindWindowA(nullptr, "Single"), kTestMessage, 2, 3), 5);
}

TEST_F(WindowTest, HandlerMayDestroyItsWindow) {
  platform::WindowHost host;
  ASSERT_TRUE(host.Create("Closing", [&](UINT, WPARAM, LPARAM) -> LRESULT {
    // This runs on the host's own thread, so Destroy cannot wait here for that thread to finish,
    // and the result 9 must still reach the sender afterwards.
    host.Destroy();
    return 9;
  }));
  EXPECT_EQ(SendMessageA(FindWindowA(nullptr, "Closing"), kTestMessage, 0, 0), 9);
  EXPECT_EQ(FindWindowA(nullptr, "Closing"), nullptr);
  Inbox inbox;
  // Both the title and the host object can be used again.
  EXPECT_TRUE(host.Create("Closing", inbox.Recorder()));
}

TEST_F(WindowTest, BroadcastReachesEveryWindow) {
  Inbox first, second;
  platform::WindowHost a, b, gone;
  ASSERT_TRUE(a.Create("Broadcast A", first.Recorder()));
  ASSERT_TRUE(b.Create("Broadcast B", second.Recorder()));
  ASSERT_TRUE(gone.Create("Broadcast C", first.Recorder()));
  // A destroyed window must not keep the broadcast from reaching the other two.
  gone.Destroy();
  EXPECT_TRUE(PostMessageA(HWND_BROADCAST, kTestMessage, 1, 0));
  ASSERT_TRUE(first.WaitForCount(1));
  ASSERT_TRUE(second.WaitForCount(1));
  EXPECT_EQ(first.Snapshot()[0].wParam, 1u);
  EXPECT_EQ(second.Snapshot()[0].message, kTestMessage);
  a.Destroy();
  b.Destroy();
  // With no window left to receive it, a broadcast reports failure.
  EXPECT_FALSE(PostMessageA(HWND_BROADCAST, kTestMessage, 1, 0));
}

TEST_F(WindowTest, RegisteredMessagesAgreeAcrossProcesses) {
  // Children register a shared name (in different letter cases) and one name each, all at once.
  constexpr int kChildren = 4;
  std::string results = HostPath("ids");
  EXPECT_TRUE(skybin_test::RunInChildren(kChildren, [&](int index) {
    // Odd and even children use different letter case, and all must get one id because names are
    // compared without case.
    UINT shared = RegisterWindowMessageA(index % 2 ? "TesselKernelMsg" : "tesselkernelmsg");
    UINT own = RegisterWindowMessageA(("Own message " + std::to_string(index)).c_str());
    if (!shared || !own) return 2;
    skybin_test::WriteHostFile(results + std::to_string(index), std::to_string(shared) + " " + std::to_string(own));
    return 0;
  }));
  UINT shared = RegisterWindowMessageA("TESSELKERNELMSG");
  // Registered messages begin at 0xC000, above the WM_USER range used by kTestMessage.
  EXPECT_GE(shared, 0xC000u);
  std::set<UINT> ids{shared};
  for (int index = 0; index < kChildren; ++index) {
    std::string text = skybin_test::ReadHostFile(results + std::to_string(index));
    unsigned childShared = 0, own = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%u %u", &childShared, &own), 2);
    EXPECT_EQ(childShared, shared);
    // Registering the child's name again here must give the id the child was given.
    EXPECT_EQ(RegisterWindowMessageA(("Own message " + std::to_string(index)).c_str()), own);
    ids.insert(own);
  }
  // One shared id and four own ids make five; two names with the same id would leave the set
  // smaller.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kChildren + 1));
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
}

}  // namespace
