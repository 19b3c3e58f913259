// Events, semaphores, mutexes, threads, asynchronous procedure calls and interlocked arithmetic with Win32
// semantics, for one process. Handles are closed with CloseHandle (files.h). Nothing is ever killed: a
// thread ends by returning from its routine.
#pragma once

#include "platform/wintypes.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define STATUS_WAIT_TIMEOUT 258u  // WAIT_TIMEOUT as a wait result (same number as the status)
#define MAXIMUM_WAIT_OBJECTS 64
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
typedef void (*PAPCFUNC)(ULONG_PTR parameter);

// Names are accepted and ignored: objects are private to the process.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the waiters present now (all for manual reset, one for auto reset) and leaves it reset.
BOOL PulseEvent(HANDLE event);
HANDLE CreateSemaphoreA(void* security, LONG initialCount, LONG maximumCount, LPCSTR name);
// Fails with ERROR_TOO_MANY_POSTS (298) when the count would pass the maximum; the count is then unchanged.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, PLONG previousCount);
// Recursive, owned by a thread; a mutex whose owner ended is acquired with WAIT_ABANDONED.
HANDLE CreateMutexA(void* security, BOOL initialOwner, LPCSTR name);
// Fails with ERROR_NOT_OWNER (288) when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Returns WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED, WAIT_IO_COMPLETION (alertable wait that ran queued
// calls) or WAIT_FAILED (bad handle, last error 6). A thread handle is signalled when the thread has ended.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// WAIT_OBJECT_0 + index of the first signalled handle (all of them with waitAll).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);

// Starts a thread (a stack below the system minimum is raised to 64 KiB; 0 means the default).
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Queues a call to run on the thread the handle names, the next time it waits alertably.
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter);
void Sleep(DWORD milliseconds);
// Returns 0, or WAIT_IO_COMPLETION when queued calls ran (alertable only).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
