// Windows as sockets: a program's top-level window is a listening Unix socket in <run>/windows/ named after its
// exact title; finding, sending to and posting to a window connect to that socket. Threading: every call is
// safe from any thread; a WindowHost delivers its messages on one thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/wintypes.h"

#define WM_COPYDATA 0x004A
#define WM_USER 0x0400
// Every window that exists (PostMessageA only).
#define HWND_BROADCAST ((HWND)(intptr_t)0xFFFF)

// The last errors of the calls below that wintypes.h does not list.
#ifndef ERROR_MESSAGE_SYNC_ONLY
#define ERROR_MESSAGE_SYNC_ONLY 1159L      // WM_COPYDATA cannot be posted
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L  // no such window (any more)
#endif
#ifndef ERROR_TIMEOUT
#define ERROR_TIMEOUT 1460L                // the window did not answer within the send time-out
#endif

// The data block of WM_COPYDATA (lParam of SendMessageA). The block belongs to the sender; the receiver sees a
// copy that lives until its handler returns.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;  // a number the sender chooses
  DWORD cbData;      // bytes at lpData
  void* lpData;      // the data
};

// Stands in for RegisterWindowMessageA: the same name gives the same id (0xC000-0xFFFF) in every process of
// the user, for the life of the platform root. 0 with the last error for an empty name.
UINT RegisterWindowMessageA(LPCSTR name);
// Stands in for FindWindowA: the window whose title is exactly windowName (the class is ignored), when its
// socket accepts a connection and it has not failed to answer in the last 30 s. Null when none (last error 2).
// The handle stays valid for the life of the process (it names the title, not the connection).
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// Stands in for SendMessageA. WM_COPYDATA (lParam = COPYDATASTRUCT*) carries the block to the window and waits
// for the handler's result, at most the send time-out (platform::SetSendTimeout, default 5000 ms); any other
// message is delivered the same way with wParam and lParam as numbers. Returns the handler's result, or 0 with
// the last error set (1400 no such window, 1460 time-out: the window is then treated as absent for 30 s).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Stands in for PostMessageA: delivers the message (numbers only, never WM_COPYDATA) without waiting for the
// handler. HWND_BROADCAST reaches every window that accepts. FALSE with the last error when nothing was sent.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Stands in for IsWindow: the window's socket accepts a connection.
BOOL IsWindow(HWND window);

namespace platform {

// The longest SendMessageA waits for a handler (tests shorten it).
void SetSendTimeout(DWORD milliseconds);

// A window of this process: owns the listening socket named after the title (mode 0600 in a 0700 folder),
// holds it under a lock so only one instance has it (a stale socket of a dead owner is replaced), accepts only
// peers of the same user, and calls the handler on its own thread for every message, in arrival order.
class WindowHost {
 public:
  // For WM_COPYDATA lParam points to a COPYDATASTRUCT valid during the call; otherwise lParam is the number.
  typedef std::function<LRESULT(UINT message, WPARAM wParam, LPARAM lParam)> Handler;

  WindowHost();
  ~WindowHost();  // Destroy()
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Creates the window; FALSE with the last error when the title is empty or too long for a socket name (206),
  // or another live instance holds it (183).
  BOOL Create(const std::string& title, Handler handler);
  // Closes the socket and ends the thread (a handler in progress finishes first). Safe to call twice.
  void Destroy();
  HWND Handle() const;  // what FindWindowA returns for this title, null before Create

 private:
  struct State;
  std::unique_ptr<State> m_state;  // socket, lock and thread
};

}  // namespace platform
