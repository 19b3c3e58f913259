// The monitor channel: a sender thread carries queued monitor records to the window "Skybin Monitor" in
// WM_COPYDATA batches, coalescing progress records, and starts the monitor program when a display exists.
// Threading: callers only queue (under the channel's mutex); one sender thread talks to the window.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cxSiteMgr/cxAppParams.h"
#include "cxTools/cxText.h"
#include "platform/process.h"
#include "platform/window.h"
#include "platform/wintime.h"
#include "tsApp.h"

namespace {

const DWORD kMonitorStartInterval = 30000;  // the monitor program is started at most this often
const DWORD kDefaultProgressInterval = 100;
const char kInstalledMonitor[] = "skybin-monitor";

// A queued record and the transfer it belongs to: the thread that reported it (a transfer runs on one thread
// from its start to its end, and a thread carries one transfer at a time).
struct Queued {
  _monitor_record_ m_record;
  std::thread::id m_transfer;
};

struct Channel {
  std::mutex m_lock;                     // guards every field below
  std::condition_variable m_cv;          // queue, stop or busy changed
  std::deque<Queued> m_queue;            // records waiting, in order; at most one progress record per transfer
  std::thread m_thread;                  // the sender
  bool m_bRunning = false;               // the sender exists
  bool m_bStop = false;                  // the sender sends what is queued and ends
  bool m_bBusy = false;                  // the sender is delivering a batch
  bool m_bProgressSent = false;          // a progress record has been sent
  DWORD m_dwLastProgress = 0;            // tick of the last progress record sent
  DWORD m_dwProgressInterval = kDefaultProgressInterval;
  bool m_bMonitorStarted = false;  // the monitor program was started once
  DWORD m_dwLastStart = 0;         // tick of that start
};

Channel& _channel() {
  static Channel* channel = new Channel();  // lives as long as the process: the sender may outlive statics
  return *channel;
}

bool _hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Starts the monitor program when a display exists and it was not started in the last 30 s: from the location
// it stored, else the one on PATH.
void _startMonitor() {
  if (!_hasDisplay()) return;
  Channel& channel = _channel();
  {
    std::lock_guard<std::mutex> lock(channel.m_lock);
    DWORD now = GetTickCount();
    if (channel.m_bMonitorStarted && now - channel.m_dwLastStart < kMonitorStartInterval) return;
    channel.m_bMonitorStarted = true;
    channel.m_dwLastStart = now;
  }
  cxAppParams app;
  app.APP_LoadParams();
  // A monitor that never ran has stored no location yet: the installed one is found on PATH.
  WinExec(app.GetTsdMonLoc()[0] ? app.GetTsdMonLoc() : kInstalledMonitor, SW_SHOW);
}

// The monitor window, starting the monitor first when none exists (a monitor just started is normally not
// found yet).
HWND _ensureMonitor() {
  HWND window = FindWindowA(nullptr, TSD_MONITOR_TITLE);
  if (window) return window;
  _startMonitor();
  return FindWindowA(nullptr, TSD_MONITOR_TITLE);
}

void _deliver(std::vector<_monitor_record_>& batch) {
  HWND window = _ensureMonitor();
  if (!window) return;  // no monitor: the batch is dropped
  COPYDATASTRUCT data{0, static_cast<DWORD>(batch.size() * sizeof(_monitor_record_)), batch.data()};
  SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

void _senderThread() {
  Channel& channel = _channel();
  try {
    std::unique_lock<std::mutex> lock(channel.m_lock);
    for (;;) {
      channel.m_cv.wait(lock, [&] { return channel.m_bStop || !channel.m_queue.empty(); });
      if (channel.m_queue.empty()) break;  // stopping with nothing left
      // Texts never wait, nor does the last progress of a transfer that has ended (its thread queued a text
      // after it). The progress of a running transfer waits for its interval, so it is shown at most about ten
      // times a second; what was queued before it goes first.
      size_t take = std::min<size_t>(channel.m_queue.size(), TSKRNL_MONITOR_MAX_BATCH);
      DWORD since = GetTickCount() - channel.m_dwLastProgress;
      bool early = channel.m_bProgressSent && !channel.m_bStop && since < channel.m_dwProgressInterval;
      bool progress = false;
      for (size_t i = 0; i < take; ++i) {
        const Queued& queued = channel.m_queue[i];
        if (queued.m_record.m_nKind != MON_PROGRESS) continue;
        bool running = std::none_of(channel.m_queue.begin() + static_cast<std::ptrdiff_t>(i) + 1, channel.m_queue.end(),
                                    [&](const Queued& later) { return later.m_transfer == queued.m_transfer; });
        if (running && early) {
          take = i;
          if (take == 0) {
            // Too early: wait; newer progress may replace this record meanwhile.
            channel.m_cv.wait_for(lock, std::chrono::milliseconds(channel.m_dwProgressInterval - since));
          }
          break;
        }
        progress = true;
      }
      if (take == 0) continue;
      std::vector<_monitor_record_> batch;
      batch.reserve(take);
      for (size_t i = 0; i < take; ++i) {
        batch.push_back(channel.m_queue.front().m_record);
        channel.m_queue.pop_front();
      }
      if (progress) {
        channel.m_bProgressSent = true;
        channel.m_dwLastProgress = GetTickCount();
      }
      channel.m_bBusy = true;
      lock.unlock();
      _deliver(batch);
      lock.lock();
      channel.m_bBusy = false;
      channel.m_cv.notify_all();
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

}  // namespace

namespace tsMonitor {

void SendToMonitor(int count, const _monitor_record_* records) {
  if (count <= 0 || !records) return;
  Channel& channel = _channel();
  std::lock_guard<std::mutex> lock(channel.m_lock);
  if (channel.m_bStop) return;  // stopping: nothing new is taken
  if (!channel.m_bRunning) {
    channel.m_thread = std::thread(_senderThread);
    channel.m_bRunning = true;
  }
  const std::thread::id transfer = std::this_thread::get_id();
  for (int i = 0; i < count; ++i) {
    const _monitor_record_& record = records[i];
    if (record.m_nKind == MON_PROGRESS) {
      // The transfer's progress not yet sent is out of date: only its latest is queued. A text of the thread
      // after it ended that transfer, whose last progress then stays.
      auto last = std::find_if(channel.m_queue.rbegin(), channel.m_queue.rend(),
                               [&](const Queued& queued) { return queued.m_transfer == transfer; });
      if (last != channel.m_queue.rend() && last->m_record.m_nKind == MON_PROGRESS)
        channel.m_queue.erase(std::next(last).base());
    }
    channel.m_queue.push_back(Queued{record, transfer});
  }
  channel.m_cv.notify_all();
}

void NotifyMonitor(WPARAM wParam, BOOL quiet) {
  HWND window = _ensureMonitor();
  if (!quiet) PostMessageA(window ? window : HWND_BROADCAST, TSKRNL_GetGlobalMessage(), wParam, 0);
}

void Stop() {
  Channel& channel = _channel();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(channel.m_lock);
    if (!channel.m_bRunning) return;
    channel.m_bStop = true;
    channel.m_cv.notify_all();
    thread = std::move(channel.m_thread);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(channel.m_lock);
  channel.m_bRunning = false;
  channel.m_bStop = false;
  channel.m_bProgressSent = false;
  channel.m_queue.clear();
}

bool Flush(DWORD milliseconds) {
  Channel& channel = _channel();
  std::unique_lock<std::mutex> lock(channel.m_lock);
  return channel.m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [&] { return channel.m_queue.empty() && !channel.m_bBusy; });
}

void SetProgressInterval(DWORD milliseconds) {
  Channel& channel = _channel();
  std::lock_guard<std::mutex> lock(channel.m_lock);
  channel.m_dwProgressInterval = milliseconds ? milliseconds : kDefaultProgressInterval;
}

}  // namespace tsMonitor
