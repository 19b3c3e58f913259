// Events, semaphores, mutexes, threads, asynchronous procedure calls and interlocked arithmetic.
// Threading: every waitable object, every thread's call queue and every pending wait is guarded by one
// process-wide mutex; a signal is handed to the waiters in arrival order under that mutex, so none is lost.
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "handle.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class MutexObject;
class WaitableObject;

// A routine queued to a thread by QueueUserAPC.
struct QueuedCall {
  PAPCFUNC m_pRoutine;     // called on the target thread
  ULONG_PTR m_nParameter;  // its argument
};

// What the sync layer knows about one thread (made by CreateThread, or on first use for any other thread).
struct ThreadState {
  DWORD m_nId = 0;                                    // GetCurrentThreadId of the thread, 0 until it runs
  bool m_bEnded = false;                              // the thread has ended: no further calls are queued
  std::deque<QueuedCall> m_queue;                     // calls waiting for an alertable wait
  std::vector<std::shared_ptr<MutexObject>> m_owned;  // mutexes this thread owns, abandoned when it ends
};

// One wait in progress: the objects, and the result once another thread has satisfied it.
struct Waiter {
  ThreadState* m_pThread;                                          // the waiting thread
  const std::vector<std::shared_ptr<WaitableObject>>* m_pObjects;  // what it waits for
  bool m_bWaitAll;                                                 // all objects at once, or any one
  bool m_bDone = false;                                            // satisfied by a signalling thread
  DWORD m_nResult = 0;                                             // the wait's result when done
};

struct SyncState {
  std::mutex m_mutex;                 // guards every object's state, every ThreadState and m_waiters
  std::condition_variable m_changed;  // a wait was satisfied, a call was queued, a thread started or resumed
  std::list<Waiter*> m_waiters;       // pending waits in arrival order
};

// Never destroyed: detached threads may still wait or end while the process exits.
SyncState& Sync() {
  static SyncState* state = new SyncState;
  return *state;
}

class WaitableObject : public HandleObject {
 public:
  // Both are called with the sync mutex held. Acquire is only called when IsSignalled is true for thread;
  // it consumes the signal and returns true when the object was a mutex whose owner ended.
  virtual bool IsSignalled(const ThreadState* thread) const = 0;
  virtual bool Acquire(ThreadState* thread) = 0;
};

class EventObject : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signalled) : m_bManualReset(manualReset), m_bSignalled(signalled) {}
  bool IsSignalled(const ThreadState*) const override { return m_bSignalled; }
  bool Acquire(ThreadState*) override {
    if (!m_bManualReset) m_bSignalled = false;
    return false;
  }
  bool m_bManualReset;  // stays signalled until ResetEvent
  bool m_bSignalled;    // current state
};

class SemaphoreObject : public WaitableObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : m_nCount(count), m_nMaximum(maximum) {}
  bool IsSignalled(const ThreadState*) const override { return m_nCount > 0; }
  bool Acquire(ThreadState*) override {
    --m_nCount;
    return false;
  }
  LONG m_nCount;    // 0..m_nMaximum
  LONG m_nMaximum;  // fixed at creation
};

class MutexObject : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
 public:
  bool IsSignalled(const ThreadState* thread) const override { return !m_pOwner || m_pOwner == thread; }
  bool Acquire(ThreadState* thread) override {
    if (m_pOwner == thread) {
      ++m_nRecursion;
      return false;
    }
    thread->m_owned.push_back(shared_from_this());
    m_pOwner = thread;
    m_nRecursion = 1;
    bool abandoned = m_bAbandoned;
    m_bAbandoned = false;
    return abandoned;
  }
  ThreadState* m_pOwner = nullptr;  // owning thread, cleared before that thread's state can go away
  DWORD m_nRecursion = 0;           // acquisitions not yet released by the owner
  bool m_bAbandoned = false;        // the last owner ended while holding it
};

class ThreadObject : public WaitableObject {
 public:
  bool IsSignalled(const ThreadState*) const override { return m_bEnded; }
  bool Acquire(ThreadState*) override { return false; }
  // A thread still held suspended when its last handle goes can never be resumed: let it end unrun.
  void OnClose() override {
    std::lock_guard<std::mutex> lock(Sync().m_mutex);
    m_bClosed = true;
    Sync().m_changed.notify_all();
  }
  std::shared_ptr<ThreadState> m_pState;      // shared with the running thread
  LPTHREAD_START_ROUTINE m_pStart = nullptr;  // the thread's routine
  LPVOID m_pParameter = nullptr;              // its argument
  DWORD m_nSuspendCount = 0;                  // 1 until ResumeThread for CREATE_SUSPENDED
  bool m_bClosed = false;                     // the last handle was closed
  bool m_bEnded = false;                      // the routine returned (or never will run)
  DWORD m_nExitCode = STILL_ACTIVE;           // the routine's result once ended
};

// Satisfies a wait if it can be satisfied now (sync mutex held); stores the wait result in result. Throws
// only std::bad_alloc, and then before anything was taken.
bool TrySatisfyLocked(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, ThreadState* thread,
                      DWORD* result) {
  if (!waitAll) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->IsSignalled(thread)) {
        thread->m_owned.reserve(thread->m_owned.size() + 1);
        bool abandoned = objects[i]->Acquire(thread);
        *result = (abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  }
  for (const auto& object : objects) {
    if (!object->IsSignalled(thread)) return false;
  }
  // Reserve room for the mutexes first so that taking them cannot fail halfway.
  thread->m_owned.reserve(thread->m_owned.size() + objects.size());
  *result = WAIT_OBJECT_0;
  bool anyAbandoned = false;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->Acquire(thread) && !anyAbandoned) {
      anyAbandoned = true;
      *result = WAIT_ABANDONED + static_cast<DWORD>(i);
    }
  }
  return true;
}

// Hands whatever is signalled now to the pending waits, oldest first (sync mutex held). Satisfying a wait
// only consumes signals, so one pass settles everything.
void DispatchLocked() noexcept {
  bool woke = false;
  for (Waiter* waiter : Sync().m_waiters) {
    try {
      if (!waiter->m_bDone &&
          TrySatisfyLocked(*waiter->m_pObjects, waiter->m_bWaitAll, waiter->m_pThread, &waiter->m_nResult)) {
        waiter->m_bDone = true;
        woke = true;
      }
    } catch (...) {
      // Out of memory: this wait stays pending and is offered the next signal.
    }
  }
  if (woke) Sync().m_changed.notify_all();
}

// Marks the thread ended: its mutexes become abandoned and its queued calls are dropped (sync mutex held).
void EndThreadLocked(ThreadState* thread) {
  for (const auto& mutex : thread->m_owned) {
    if (mutex->m_pOwner == thread) {
      mutex->m_pOwner = nullptr;
      mutex->m_nRecursion = 0;
      mutex->m_bAbandoned = true;
    }
  }
  thread->m_owned.clear();
  thread->m_queue.clear();
  thread->m_bEnded = true;
  DispatchLocked();
}

DWORD CurrentThreadId() {
  thread_local DWORD id = static_cast<DWORD>(gettid());
  return id;
}

// The calling thread's state; ends it (abandoning its mutexes) when the thread exits.
struct ThreadStateHolder {
  std::shared_ptr<ThreadState> m_pState;  // this thread's state, shared with its ThreadObject if any
  ~ThreadStateHolder() {
    if (!m_pState) return;
    std::lock_guard<std::mutex> lock(Sync().m_mutex);
    EndThreadLocked(m_pState.get());
  }
};
thread_local ThreadStateHolder t_thread;

// May throw std::bad_alloc on the first call in a thread.
ThreadState* CurrentThread() {
  if (!t_thread.m_pState) {
    auto state = std::make_shared<ThreadState>();
    state->m_nId = CurrentThreadId();
    t_thread.m_pState = std::move(state);
  }
  return t_thread.m_pState.get();
}

// Runs the calls queued to this thread, outside the sync mutex, until none is left.
void RunQueuedCalls(ThreadState* thread) {
  for (;;) {
    QueuedCall call;
    {
      std::lock_guard<std::mutex> lock(Sync().m_mutex);
      if (thread->m_queue.empty()) return;
      call = thread->m_queue.front();
      thread->m_queue.pop_front();
    }
    try {
      call.m_pRoutine(call.m_nParameter);
    } catch (...) {
      // A queued routine must not end the waiting thread; its failure is its own business.
    }
  }
}

DWORD WaitCore(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, DWORD milliseconds,
               bool alertable) {
  ThreadState* self = CurrentThread();
  SyncState& sync = Sync();
  std::unique_lock<std::mutex> lock(sync.m_mutex);
  DWORD result = 0;
  if (TrySatisfyLocked(objects, waitAll, self, &result)) return result;
  bool callsRan = false;
  if (alertable && !self->m_queue.empty()) {
    callsRan = true;
  } else if (milliseconds != 0) {
    Waiter waiter{self, &objects, waitAll};
    auto position = sync.m_waiters.insert(sync.m_waiters.end(), &waiter);
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!waiter.m_bDone && !(alertable && !self->m_queue.empty())) {
      if (milliseconds == INFINITE) {
        sync.m_changed.wait(lock);
      } else if (sync.m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    sync.m_waiters.erase(position);
    // A wait already satisfied has consumed its object: report it even when calls are queued too.
    if (waiter.m_bDone) return waiter.m_nResult;
    callsRan = alertable && !self->m_queue.empty();
  }
  lock.unlock();
  if (!callsRan) return WAIT_TIMEOUT;
  RunQueuedCalls(self);
  return WAIT_IO_COMPLETION;
}

// Thread body for CreateThread; arg is a heap-allocated shared_ptr to the thread's object.
void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadObject> self;
  {
    auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
    self = std::move(*holder);
    delete holder;
  }
  t_thread.m_pState = self->m_pState;
  SyncState& sync = Sync();
  bool run;
  {
    std::unique_lock<std::mutex> lock(sync.m_mutex);
    self->m_pState->m_nId = CurrentThreadId();
    sync.m_changed.notify_all();
    sync.m_changed.wait(lock, [&] { return self->m_nSuspendCount == 0 || self->m_bClosed; });
    run = self->m_nSuspendCount == 0;
  }
  DWORD exitCode = 0;
  if (run) {
    try {
      exitCode = self->m_pStart(self->m_pParameter);
    } catch (...) {
      exitCode = ERROR_GEN_FAILURE;
    }
  }
  std::lock_guard<std::mutex> lock(sync.m_mutex);
  self->m_nExitCode = exitCode;
  self->m_bEnded = true;
  EndThreadLocked(self->m_pState.get());
  sync.m_changed.notify_all();
  return nullptr;
}

// The stack size to ask for: 0 keeps the default, anything smaller than 64 KiB (or the system's minimum)
// is raised to it; rounded up to whole pages.
size_t ThreadStackSize(size_t requested) {
  if (requested == 0) return 0;
  size_t minimum = 64 * 1024;
  long systemMinimum = sysconf(_SC_THREAD_STACK_MIN);
  if (systemMinimum > 0) minimum = std::max(minimum, static_cast<size_t>(systemMinimum));
  size_t size = std::max(requested, minimum);
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  return size;
}

}  // namespace
}  // namespace platform

using platform::EventObject;
using platform::MutexObject;
using platform::SemaphoreObject;
using platform::Sync;
using platform::ThreadObject;
using platform::WaitableObject;

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, LPCSTR) {
  try {
    return platform::RegisterHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE event) {
  auto object = platform::LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  object->m_bSignalled = true;
  platform::DispatchLocked();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = platform::LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  object->m_bSignalled = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto object = platform::LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  object->m_bSignalled = true;
  platform::DispatchLocked();
  object->m_bSignalled = false;
  return TRUE;
}

HANDLE CreateSemaphoreA(void*, LONG initialCount, LONG maximumCount, LPCSTR) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    return platform::RegisterHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, PLONG previousCount) {
  auto object = platform::LookupHandleAs<SemaphoreObject>(semaphore);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  if (static_cast<int64_t>(object->m_nCount) + releaseCount > object->m_nMaximum) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount) *previousCount = object->m_nCount;
  object->m_nCount += releaseCount;
  platform::DispatchLocked();
  return TRUE;
}

HANDLE CreateMutexA(void*, BOOL initialOwner, LPCSTR) {
  try {
    auto object = std::make_shared<MutexObject>();
    if (initialOwner) {
      platform::ThreadState* self = platform::CurrentThread();
      std::lock_guard<std::mutex> lock(Sync().m_mutex);
      object->Acquire(self);
    }
    return platform::RegisterHandle(std::move(object));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = platform::LookupHandleAs<MutexObject>(mutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  // A thread that never touched the sync layer owns nothing; no state is needed to say so.
  platform::ThreadState* self = platform::t_thread.m_pState.get();
  if (!self || object->m_pOwner != self) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--object->m_nRecursion == 0) {
    object->m_pOwner = nullptr;
    auto& owned = self->m_owned;
    auto it = std::find(owned.begin(), owned.end(), object);
    if (it != owned.end()) owned.erase(it);
    platform::DispatchLocked();
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable) {
  if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  try {
    std::vector<std::shared_ptr<WaitableObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      auto object = platform::LookupHandleAs<WaitableObject>(handles[i]);
      if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      // Waiting for all of one object twice could take a single signal twice.
      if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
      objects.push_back(std::move(object));
    }
    return platform::WaitCore(objects, waitAll != FALSE, milliseconds, alertable != FALSE);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
}

HANDLE CreateThread(void*, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObject> object;
  std::shared_ptr<ThreadObject>* threadReference = nullptr;
  try {
    object = std::make_shared<ThreadObject>();
    object->m_pState = std::make_shared<platform::ThreadState>();
    object->m_pStart = start;
    object->m_pParameter = parameter;
    object->m_nSuspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    threadReference = new std::shared_ptr<ThreadObject>(object);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  size_t size = platform::ThreadStackSize(stackSize);
  if (size != 0) pthread_attr_setstacksize(&attributes, size);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, platform::ThreadMain, threadReference);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete threadReference;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_detach(thread);

  {
    // The thread reports its id as its first act, so the caller gets it even for a suspended thread.
    std::unique_lock<std::mutex> lock(Sync().m_mutex);
    Sync().m_changed.wait(lock, [&] { return object->m_pState->m_nId != 0; });
    if (threadId) *threadId = object->m_pState->m_nId;
  }
  try {
    return platform::RegisterHandle(object);
  } catch (...) {
    // No handle means nobody can resume it: a suspended thread ends unrun, a running one runs detached.
    object->OnClose();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

DWORD ResumeThread(HANDLE thread) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  DWORD previous = object->m_nSuspendCount;
  if (previous > 0 && --object->m_nSuspendCount == 0) Sync().m_changed.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Sync().m_mutex);
  *exitCode = object->m_bEnded ? object->m_nExitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() { return platform::CurrentThreadId(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::lock_guard<std::mutex> lock(Sync().m_mutex);
    if (object->m_pState->m_bEnded) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    object->m_pState->m_queue.push_back({routine, parameter});
    Sync().m_changed.notify_all();
    return 1;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    if (milliseconds == 0) {
      sched_yield();
    } else if (milliseconds == INFINITE) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    return 0;
  }
  platform::ThreadState* self;
  try {
    self = platform::CurrentThread();
  } catch (...) {
    // Without a state no call can have been queued to this thread: sleep plainly.
    return SleepEx(milliseconds, FALSE);
  }
  {
    platform::SyncState& sync = Sync();
    std::unique_lock<std::mutex> lock(sync.m_mutex);
    auto queued = [&] { return !self->m_queue.empty(); };
    if (milliseconds == INFINITE) {
      sync.m_changed.wait(lock, queued);
    } else if (!sync.m_changed.wait_until(lock, platform::Clock::now() + std::chrono::milliseconds(milliseconds),
                                          queued)) {
      return 0;
    }
  }
  platform::RunQueuedCalls(self);
  return WAIT_IO_COMPLETION;
}

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  LONG expected = comparand;
  __atomic_compare_exchange_n(destination, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
