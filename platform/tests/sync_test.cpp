// Tests of events, semaphores, mutexes, waits, threads, queued calls and interlocked arithmetic.
// Threading: each test starts its own threads and waits for every one of them (bounded) before it ends.
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace {

constexpr DWORD kLongWait = 10000;  // bound for waits that are expected to succeed

// Reads the scheduler state letter of one of this process's threads ('S' = sleeping), or 0 when gone.
char ThreadStateLetter(DWORD tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The thread's name stands in parentheses and may itself contain spaces or ')'. Searching from
  // the right finds the real end, and the state letter is two characters further on: in "7 (a) b)
  // S" that gives 'S'.
  size_t close = text.rfind(')');
  // If the thread is gone, the file cannot be read and the text stays empty, so no ')' is found
  // and 0 is returned.
  return (close == std::string::npos || close + 2 >= text.size()) ? 0 : text[close + 2];
}

// Waits (bounded) until every thread is asleep; the threads under test do nothing but wait, so a sleeping
// thread is blocked in its wait.
bool WaitUntilAsleep(const std::vector<DWORD>& tids) {
  // Up to 10000 tries with a pause of 1 ms give a bound of at least ten seconds. A thread that has
  // already ended yields 0 and so never counts as asleep.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    bool all = true;
    for (DWORD tid : tids) all = all && ThreadStateLetter(tid) == 'S';
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Watches the thread's entry under /proc, which disappears when the thread has really ended. This
// also works after its handle has been closed, when a wait on the handle is no longer possible.
bool WaitUntilGone(DWORD tid) {
  struct stat info;
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (stat(path.c_str(), &info) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// CreateThread takes a plain function and one pointer, so a lambda with captures travels inside
// this object and RunJob calls it.
struct Job {
  std::function<DWORD()> m_body;
};

DWORD RunJob(LPVOID parameter) { return static_cast<Job*>(parameter)->m_body(); }

// Start, Event and Keep record what they are given, and TearDown releases it. A test must not
// close these handles itself, or they would be closed twice.
class SyncTest : public ::testing::Test {
 protected:
  // Starts body on a CreateThread thread; the fixture waits for it and closes its handle at the end.
  HANDLE Start(std::function<DWORD()> body, DWORD flags = 0, DWORD* tid = nullptr, size_t stackSize = 0) {
    // Allocated on the heap because the thread may use it long after Start has returned. TearDown
    // frees it once the thread has ended.
    auto* job = new Job{std::move(body)};
    HANDLE thread = CreateThread(nullptr, stackSize, RunJob, job, flags, tid);
    EXPECT_NE(thread, nullptr);
    m_threads.push_back({thread, job});
    return thread;
  }

  HANDLE Event(bool manualReset, bool signalled) {
    HANDLE event = CreateEventA(nullptr, manualReset, signalled, nullptr);
    EXPECT_NE(event, nullptr);
    m_handles.push_back(event);
    return event;
  }

  HANDLE Keep(HANDLE handle) {
    EXPECT_NE(handle, nullptr);
    m_handles.push_back(handle);
    return handle;
  }

  // While the thread is still running, the code read here is STILL_ACTIVE.
  static DWORD ExitCode(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
  }

  void TearDown() override {
    // Threads come before the other handles, because a thread that is still running may be waiting
    // on one of those events.
    for (auto& [thread, job] : m_threads) {
      if (!thread) continue;
      // A test that stopped early may have left its thread suspended, and it could then never end.
      // The wait that follows lasts twice kLongWait, so a thread sitting in a wait of its own gets
      // time to run into its timeout first.
      ResumeThread(thread);
      // A thread that did not end may still use its job: leave the job to it rather than free it.
      if (WaitForSingleObject(thread, 2 * kLongWait) == WAIT_OBJECT_0) {
        delete job;
      } else {
        ADD_FAILURE() << "a test thread did not end";
      }
      CloseHandle(thread);
    }
    for (HANDLE handle : m_handles) CloseHandle(handle);
  }

  std::vector<std::pair<HANDLE, Job*>> m_threads;
  std::vector<HANDLE> m_handles;
};

TEST_F(SyncTest, AutoResetEventReleasesOneWaitManualResetStaysSignalled) {
  HANDLE autoEvent = Event(false, true);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  // The first wait used up the signal, so the second one finds the event reset without a call to
  // ResetEvent.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoEvent));
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);

  HANDLE manualEvent = Event(true, false);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  // Waiting does not use up a manual-reset event. It stays signalled until ResetEvent.
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 20), WAIT_TIMEOUT);
}

TEST_F(SyncTest, PulseWithoutWaitersLeavesEventReset) {
  for (bool manualReset : {false, true}) {
    // Starts signalled, so the timeout below shows that the pulse reset the event and left no
    // signal for a later wait.
    HANDLE event = Event(manualReset, true);
    EXPECT_TRUE(PulseEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "manual reset " << manualReset;
  }
}

TEST_F(SyncTest, PulseManualResetReleasesEveryPresentWaiter) {
  HANDLE event = Event(true, false);
  std::vector<HANDLE> threads;
  std::vector<DWORD> tids(3);
  for (DWORD& tid : tids) threads.push_back(Start([event] { return WaitForSingleObject(event, kLongWait); }, 0, &tid));
  // A pulse reaches just the threads that are waiting at that moment. A thread arriving later
  // would miss it and run into its timeout, so all three must be blocked first.
  ASSERT_TRUE(WaitUntilAsleep(tids));
  EXPECT_TRUE(PulseEvent(event));
  ASSERT_EQ(WaitForMultipleObjects(3, threads.data(), TRUE, kLongWait), WAIT_OBJECT_0);
  // Each thread returns the result of its wait, so its exit code shows that it was released and
  // did not time out.
  for (HANDLE thread : threads) EXPECT_EQ(ExitCode(thread), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, PulseAutoResetReleasesExactlyOneWaiter) {
  HANDLE event = Event(false, false);
  HANDLE threads[2];
  std::vector<DWORD> tids(2);
  for (int i = 0; i < 2; ++i)
    threads[i] = Start([event] { return WaitForSingleObject(event, kLongWait); }, 0, &tids[i]);
  ASSERT_TRUE(WaitUntilAsleep(tids));
  EXPECT_TRUE(PulseEvent(event));
  DWORD first = WaitForMultipleObjects(2, threads, FALSE, kLongWait);
  // The result is used as an index into threads, and 1 - first then picks the other thread.
  ASSERT_LT(first, 2u);
  EXPECT_EQ(ExitCode(threads[first]), WAIT_OBJECT_0);
  // Had the pulse released both, this signal would find no waiter and stay set.
  EXPECT_TRUE(SetEvent(event));
  ASSERT_EQ(WaitForSingleObject(threads[1 - first], kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(threads[1 - first]), WAIT_OBJECT_0);
  // The second thread took the signal, which leaves the event reset.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, SemaphoreCountsUpToItsMaximum) {
  HANDLE semaphore = Keep(CreateSemaphoreA(nullptr, 2, 3, nullptr));
  LONG previous = -1;
  // The count goes from 2 to its maximum of 3, and the previous count of 2 is reported. The next
  // release would go past the maximum and is refused.
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 2);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Three waits succeed, so the refused releases did not change the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(previous, 0);
}

TEST_F(SyncTest, SemaphoreRefusesImpossibleCounts) {
  // Pairs of initial and maximum count: a negative start, a start above the maximum, and maxima of
  // zero and below.
  const LONG cases[][2] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, c[0], c[1], nullptr), nullptr) << c[0] << "/" << c[1];
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByOneThread) {
  // Created with TRUE, so this thread already holds the mutex and the wait below adds a second
  // hold.
  HANDLE mutex = Keep(CreateMutexA(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second hold by the owner
  HANDLE other = Start([mutex] {
    DWORD wait = WaitForSingleObject(mutex, 0);
    BOOL released = ReleaseMutex(mutex);
    // The last error is read after the failed release and before another call could change it. All
    // conditions are folded into the exit code 1.
    return (wait == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER) ? 1u : 0u;
  });
  ASSERT_EQ(WaitForSingleObject(other, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(other), 1u);

  // Two holds need two releases. The third is refused because this thread no longer owns the
  // mutex.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  HANDLE taker =
      Start([mutex] { return WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 && ReleaseMutex(mutex) ? 1u : 0u; });
  ASSERT_EQ(WaitForSingleObject(taker, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(taker), 1u);
}

TEST_F(SyncTest, MutexOfEndedOwnerIsAcquiredAbandonedOnce) {
  // Owners made by CreateThread and by any other thread are both noticed when they end.
  for (bool created : {true, false}) {
    HANDLE mutex = Keep(CreateMutexA(nullptr, FALSE, nullptr));
    // Takes the mutex and returns without releasing it, so the thread ends as its owner.
    auto hold = [mutex] { return WaitForSingleObject(mutex, 0); };
    if (created) {
      HANDLE owner = Start(hold);
      ASSERT_EQ(WaitForSingleObject(owner, kLongWait), WAIT_OBJECT_0);
      EXPECT_EQ(ExitCode(owner), WAIT_OBJECT_0);
    } else {
      DWORD result = WAIT_FAILED;
      std::thread([&] { result = hold(); }).join();
      EXPECT_EQ(result, WAIT_OBJECT_0);
    }
    HANDLE unsignalled = Event(true, false);
    HANDLE both[2] = {unsignalled, mutex};
    // The mutex is at index 1, so the result is WAIT_ABANDONED + 1. The wait still hands over
    // ownership.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED + 1) << "created " << created;
    // A second hold by the new owner gives the normal result, so the abandonment is reported once.
    // The two holds explain the two successful releases.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
  }
}

TEST_F(SyncTest, WaiterOnMutexGetsItAbandonedWhenOwnerEnds) {
  HANDLE mutex = Keep(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE held = Event(true, false);
  HANDLE go = Event(true, false);
  // The thread takes the mutex, reports that through held, and ends without a release once go is
  // set.
  Start([=] {
    DWORD wait = WaitForSingleObject(mutex, 0);
    SetEvent(held);
    WaitForSingleObject(go, kLongWait);
    return wait;
  });
  ASSERT_EQ(WaitForSingleObject(held, kLongWait), WAIT_OBJECT_0);
  // Confirms that the mutex is held before the owner is told to end. The next wait can then
  // succeed only through the end of that thread.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(SyncTest, WaitsRefuseBadHandlesAndCounts) {
  HANDLE event = Event(true, true);
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), closed, reinterpret_cast<HANDLE>(0x7777)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The first handle is signalled and could satisfy the wait at once, but the bad second one
    // makes the whole call fail.
    HANDLE pair[2] = {event, bad};
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // One entry more than allowed, so the same vector serves the refused counts and the largest
  // accepted one.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
  for (DWORD count : {0u, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(count, many.data(), FALSE, 0), WAIT_FAILED) << count;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The same handle may appear many times when waiting for any object, and the lowest index is
  // reported.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
  // Waiting for all of the same object twice is refused.
  EXPECT_EQ(WaitForMultipleObjects(2, many.data(), TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SyncTest, WaitTimesOutOnUnsignalledObjects) {
  HANDLE event = Event(false, false);
  HANDLE semaphore = Keep(CreateSemaphoreA(nullptr, 0, 1, nullptr));
  HANDLE both[2] = {event, semaphore};
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
  // An alertable wait with no queued call times out like a plain one.
  EXPECT_EQ(WaitForMultipleObjectsEx(2, both, TRUE, 30, TRUE), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitAnyTakesTheFirstSignalledObjectOnly) {
  HANDLE events[3] = {Event(false, false), Event(false, true), Event(false, true)};
  // Objects 1 and 2 are both signalled and the lower index wins. The waits below show that event 1
  // was used up while event 2 kept its signal.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEverythingIsSignalled) {
  HANDLE semaphore = Keep(CreateSemaphoreA(nullptr, 1, 1, nullptr));
  HANDLE manualEvent = Event(true, true);
  HANDLE autoEvent = Event(false, false);
  HANDLE all[3] = {semaphore, manualEvent, autoEvent};
  // Two of the three objects are ready, but the wait must not take the semaphore's single count.
  // The later wait for all three depends on that count still being there.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);

  // Signalled one at a time from another thread while this one waits for all three.
  EXPECT_TRUE(ResetEvent(manualEvent));
  Start([=] {
    SetEvent(manualEvent);
    SetEvent(autoEvent);
    return 0u;
  });
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kLongWait), WAIT_OBJECT_0);
  // Success took the semaphore's count and reset the auto-reset event together, while the
  // manual-reset event stays signalled.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
}

TEST_F(SyncTest, ThreadHandleSignalsEndAndKeepsExitCode) {
  HANDLE go = Event(true, false);
  DWORD insideId = 0;
  DWORD reportedId = 0;
  HANDLE thread = Start(
      [&insideId, go] {
        insideId = GetCurrentThreadId();
        return WaitForSingleObject(go, kLongWait) == WAIT_OBJECT_0 ? 42u : 1u;
      },
      0, &reportedId);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  // The thread is held at go, so no exit code exists yet.
  EXPECT_EQ(ExitCode(thread), STILL_ACTIVE);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(thread), 42u);
  // The handle of an ended thread stays signalled, so waiting on it again succeeds at once.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(insideId, reportedId);
  EXPECT_NE(reportedId, GetCurrentThreadId());
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST_F(SyncTest, SuspendedThreadRunsOnlyAfterResume) {
  // A plain bool is enough, because it is read after the wait has shown that the thread ended.
  bool ran = false;
  HANDLE thread = Start(
      [&ran] {
        ran = true;
        return 7u;
      },
      CREATE_SUSPENDED);
  EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
  EXPECT_EQ(ExitCode(thread), STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call: 1 for the suspended thread, and 0
  // further down, when the thread has already ended.
  EXPECT_EQ(ResumeThread(thread), 1u);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ExitCode(thread), 7u);
  EXPECT_EQ(ResumeThread(thread), 0u);
}

TEST_F(SyncTest, ClosingThreadHandlesDetachesCleanly) {
  // A running thread goes on to its end.
  HANDLE go = Event(true, false);
  HANDLE done = Event(true, false);
  // This test closes the thread handles itself, so it bypasses Start and keeps the jobs as locals.
  // They must outlive their threads, which is why the test waits until each thread is gone.
  Job running{[=] {
    WaitForSingleObject(go, kLongWait);
    SetEvent(done);
    return 0u;
  }};
  DWORD runningId = 0;
  HANDLE thread = CreateThread(nullptr, 0, RunJob, &running, 0, &runningId);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  // Set after the handle is closed, so reaching done proves that the thread kept running without
  // it.
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, kLongWait), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitUntilGone(runningId));

  // A suspended thread can no longer be resumed: it ends without running its routine.
  bool ran = false;
  Job suspended{[&ran] {
    ran = true;
    return 0u;
  }};
  DWORD suspendedId = 0;
  thread = CreateThread(nullptr, 0, RunJob, &suspended, CREATE_SUSPENDED, &suspendedId);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(WaitUntilGone(suspendedId));
  EXPECT_FALSE(ran);
}

TEST_F(SyncTest, SmallStacksAreRaisedTo64KiB) {
  struct Case {
    size_t requested;
    size_t atLeast;
  };
  // The first three requests lie below 64 KiB, the last of them by a single byte, and must be
  // raised. The 512 KiB request must not be reduced.
  const Case cases[] = {{1, 64 * 1024}, {4096, 64 * 1024}, {64 * 1024 - 1, 64 * 1024}, {512 * 1024, 512 * 1024}};
  for (const Case& c : cases) {
    size_t actual = 0;
    HANDLE thread = Start(
        [&actual] {
          volatile char use[16 * 1024];  // the stack must really hold a modest frame
          // Writes to every 512th byte so that the frame is really used. The volatile qualifier
          // keeps the compiler from dropping the writes.
          for (size_t i = 0; i < sizeof(use); i += 512) use[i] = static_cast<char>(i);
          pthread_attr_t attributes;
          // Reads the attributes of the running thread, so the size checked is the one it actually
          // received.
          if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 1u;
          pthread_attr_getstacksize(&attributes, &actual);
          pthread_attr_destroy(&attributes);
          return static_cast<DWORD>(use[512]);
        },
        0, nullptr, c.requested);
    ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    // Compares with at least, because the system may give more than was asked for.
    EXPECT_GE(actual, c.atLeast) << "requested " << c.requested;
  }
}

struct CallLog {
  std::vector<ULONG_PTR> m_parameters;  // in the order the calls ran
  std::vector<DWORD> m_threads;         // thread each call ran on
};
// A queued call receives nothing but one number, so its log is reached through this pointer. A
// test sets it before queuing and clears it before its local log goes away.
CallLog* g_log = nullptr;

// Takes no lock: the calls run on a single thread, and the test reads the log after that thread
// has ended.
void LogCall(ULONG_PTR parameter) {
  g_log->m_parameters.push_back(parameter);
  g_log->m_threads.push_back(GetCurrentThreadId());
}

TEST_F(SyncTest, QueuedCallsRunOnlyInAlertableWaitsOnTheirThread) {
  CallLog log;
  g_log = &log;
  HANDLE gate = Event(true, false);
  // The starting values differ from the expected ones, so a result that was never written is
  // noticed.
  size_t ranBeforeAlertable = 99;
  DWORD plainWait = 0, plainSleep = 1, alertableSleep = 0;
  DWORD tid = 0;
  HANDLE thread = Start(
      [&, gate] {
        // The gate opens after both calls have been queued. They are therefore already pending
        // during this wait, the plain SleepEx and the Sleep, and none of these may run them.
        plainWait = WaitForSingleObject(gate, kLongWait);
        plainSleep = SleepEx(0, FALSE);
        Sleep(1);
        ranBeforeAlertable = log.m_parameters.size();
        // The first alertable wait runs both queued calls and returns at once with
        // WAIT_IO_COMPLETION instead of sleeping for the full time.
        alertableSleep = SleepEx(kLongWait, TRUE);
        return 0u;
      },
      0, &tid);
  EXPECT_NE(QueueUserAPC(LogCall, thread, 5), 0u);
  EXPECT_NE(QueueUserAPC(LogCall, thread, 6), 0u);
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(plainWait, WAIT_OBJECT_0);
  EXPECT_EQ(plainSleep, 0u);
  EXPECT_EQ(ranBeforeAlertable, 0u);
  EXPECT_EQ(alertableSleep, WAIT_IO_COMPLETION);
  EXPECT_EQ(log.m_parameters, (std::vector<ULONG_PTR>{5, 6}));
  // Both calls ran on the target thread and not on the one that queued them.
  EXPECT_EQ(log.m_threads, (std::vector<DWORD>{tid, tid}));

  // The thread has ended: nothing more can be queued to it.
  EXPECT_EQ(QueueUserAPC(LogCall, thread, 7), 0u);
  g_log = nullptr;
}

TEST_F(SyncTest, QueuedCallEndsAlertableWaitWithIoCompletion) {
  CallLog log;
  g_log = &log;
  HANDLE never = Event(true, false);
  HANDLE thread = Start(
      [never] {
        DWORD first = WaitForSingleObjectEx(never, kLongWait, TRUE);
        // With no calls left this wait times out. Had the first wait run just one of the three,
        // the result would be WAIT_IO_COMPLETION again.
        DWORD second = WaitForMultipleObjectsEx(1, &never, FALSE, 0, TRUE);
        return first == WAIT_IO_COMPLETION && second == WAIT_TIMEOUT ? 1u : 0u;
      },
      CREATE_SUSPENDED);
  // Queued while the thread is suspended: every call runs in its first alertable wait, in order.
  for (ULONG_PTR parameter : {1u, 2u, 3u}) EXPECT_NE(QueueUserAPC(LogCall, thread, parameter), 0u);
  ResumeThread(thread);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(thread), 1u);
  EXPECT_EQ(log.m_parameters, (std::vector<ULONG_PTR>{1, 2, 3}));
  EXPECT_EQ(SleepEx(0, TRUE), 0u);  // nothing is queued to this thread
  g_log = nullptr;
}

TEST_F(SyncTest, QueueUserApcRefusesWhatIsNotAThread) {
  HANDLE event = Event(true, false);
  // The event is a valid handle of the wrong kind and gets the same error as a null or unknown
  // one.
  for (HANDLE bad : {event, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7777)}) {
    SetLastError(0);
    EXPECT_EQ(QueueUserAPC(LogCall, bad, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST_F(SyncTest, InterlockedOperationsReturnWin32Values) {
  volatile LONG value = 5;
  // Increment and decrement return the new value, while the exchange functions below return the
  // old one.
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  // Adds a negative number: 9 becomes 5, and 9 is returned.
  EXPECT_EQ(InterlockedExchangeAdd(&value, -4), 9);
  EXPECT_EQ(value, 5);
  // The new value comes before the one to compare with, so this call would store 1 only if the
  // value were 4.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 4), 5);  // no match: unchanged
  EXPECT_EQ(value, 5);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 5), 5);
  EXPECT_EQ(value, 1);

  volatile LONG counter = 0;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(Start([&counter] {
      for (int n = 0; n < 20000; ++n) InterlockedIncrement(&counter);
      return 0u;
    }));
  }
  ASSERT_EQ(WaitForMultipleObjects(4, threads.data(), TRUE, kLongWait), WAIT_OBJECT_0);
  // Four threads with 20000 increments each. A lost update would leave less than 80000.
  EXPECT_EQ(counter, 80000);
}

}  // namespace
