// `skybinctl monitor`: the window "Skybin Monitor" as a terminal program, and the decoding of monitor records.
// Threading: the window's delivery thread decodes and prints; the program's thread waits for a signal or the
// end of --for, then destroys the window (which joins the delivery thread) before it prints the last output.
#include "CtlMonitor.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Terminal.h"
#include "platform/window.h"

namespace skybinctl {

namespace {

constexpr uint64_t kPlainProgressIntervalMs = 500;
constexpr int kBarWidth = 30;

}  // namespace

// On a terminal this returns the bytes that go back to the first column and erase the line. In
// plain mode it returns nothing, but resetting m_bPlainPrinted still matters: the next transfer's
// first line is then printed at once, whatever the interval.
std::string MonitorView::_ClearProgress() {
  m_bPlainPrinted = false;
  if (!m_bProgressShown) return std::string();
  m_bProgressShown = false;
  return "\r\x1b[K";
}

// No transfer shown clears the progress (the end of an activity); otherwise the bar or a plain line shows it.
std::string MonitorView::_ProgressStep(uint64_t nowMs) {
  const std::string& status = m_state.Status();
  if (status.empty()) return _ClearProgress();
  uint32_t done = m_state.Done(), total = m_state.Total();
  if (m_bTerminal) {
    // The terminal has room for the exact share (the window's bar counts in steps of 10,000 bytes).
    uint64_t shown = total ? std::min<uint64_t>(done, total) : 0;
    // The 64-bit shown keeps the products from overflowing. With done 1,500,000 of 4,000,000 the
    // bar gets 11 of its 30 cells and the text says 37%. A total of 0 draws an empty bar instead
    // of dividing by zero.
    int filled = total ? static_cast<int>(shown * kBarWidth / total) : 0;
    int percent = total ? static_cast<int>(shown * 100 / total) : 0;
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    m_bProgressShown = true;
    // There is no line break, so the next step redraws the same line; the closing erase sequence
    // removes what a longer earlier status left behind.
    return "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + percentText + " " +
           status + "\x1b[K";
  }
  // Reaching the total overrides the interval, while unchanged counters are dropped even then.
  // After a line at 1000 ms, a step at 1300 ms is skipped and one at 1500 ms is printed.
  bool complete = total != 0 && done >= total;
  bool same = m_bPlainPrinted && done == m_dwLastDone && total == m_dwLastTotal;
  bool due = !m_bPlainPrinted || nowMs - m_nLastPlainMs >= kPlainProgressIntervalMs || complete;
  if (same || !due) return std::string();
  m_bPlainPrinted = true;
  m_nLastPlainMs = nowMs;
  m_dwLastDone = done;
  m_dwLastTotal = total;
  return status + "\n";
}

std::string MonitorView::Show(const tsmon::MonitorRecord& record, uint64_t nowMs) {
  tsmon::MonitorState::Change change = m_state.Apply(record);
  std::string out;
  if (!change.lines.empty() && m_bProgressShown) {
    out += "\r\x1b[K";
    m_bProgressShown = false;
  }
  for (const std::string& line : change.lines) out += line + "\n";
  // A quota change ends here without a progress step. If the text lines above already erased the
  // bar, _ClearProgress adds nothing because m_bProgressShown is false by then.
  if (change.quota) {
    return out + _ClearProgress() + "Disk Space Used: " + m_state.Used() +
           ", Disk Space Available: " + m_state.Available() + "\n";
  }
  if (change.progress) out += _ProgressStep(nowMs);
  return out;
}

// Unlike _ClearProgress, this leaves m_bPlainPrinted alone, so a notice in the middle of a
// transfer does not restart the plain interval. The bar comes back with the next progress change.
std::string MonitorView::Notice(const std::string& line) {
  std::string out;
  if (m_bProgressShown) out = "\r\x1b[K";
  m_bProgressShown = false;
  return out + tsmon::PrintableLine(line) + "\n";
}

std::string MonitorView::Finish() { return _ClearProgress(); }

}  // namespace skybinctl

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void _OnStopSignal(int) { g_stop = 1; }

uint64_t _NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The flush makes the bar visible at once, since it carries no line break, and keeps output timely
// when it goes to a pipe.
void _Write(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int CTL_Monitor(int argc, char** argv) {
  try {
    long seconds = 0;  // 0: until a signal
    for (int i = 1; i < argc; ++i) {
      char* end = nullptr;
      // The value is assigned inside the test, so its order matters: the number is parsed before
      // end is read. "10x" fails on *end and "0" fails on the range; both give the usage text. A
      // repeated --for replaces the earlier one.
      if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc &&
          (seconds = std::strtol(argv[i + 1], &end, 10)) > 0 && *end == 0 && seconds <= 31536000) {
        ++i;
        continue;
      }
      std::fprintf(stderr, "skybinctl: usage: skybinctl monitor [--for SECONDS]\n");
      return 2;
    }

    const UINT kernelMessage = RegisterWindowMessageA("TesselKernelMsg");
    // The mutex and the view are declared before the window because the handler refers to both: on
    // every way out, exceptions included, the window is destroyed before them.
    std::mutex outputMutex;  // guards view and standard output
    skybinctl::MonitorView view(skybinctl::IsTerminal(1));
    platform::WindowHost window;
    auto handler = [&](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_COPYDATA) {
        const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!block || !block->lpData) return 1;
        std::lock_guard<std::mutex> lock(outputMutex);
        std::string out;
        for (const auto& record : tsmon::DecodeBatch(block->lpData, block->cbData)) out += view.Show(record, _NowMs());
        _Write(out);
        return 1;
      }
      // A failed registration leaves kernelMessage at 0; without the first test, message number 0
      // would then match.
      if (kernelMessage && message == kernelMessage) {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (wParam == 1) _Write(view.Notice("A drive was connected."));
        return 0;
      }
      return 0;
    };
    if (!window.Create("Skybin Monitor", handler)) {
      DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS)
        std::fprintf(stderr, "skybinctl: a monitor is already running\n");
      else
        std::fprintf(stderr, "skybinctl: cannot open the monitor window: error %lu\n",
                     static_cast<unsigned long>(error));
      return 1;
    }

    g_stop = 0;
    void (*previousInterrupt)(int) = std::signal(SIGINT, _OnStopSignal);
    void (*previousTerminate)(int) = std::signal(SIGTERM, _OnStopSignal);
    if (skybinctl::IsTerminal(2)) std::fprintf(stderr, "Skybin Monitor is running; Ctrl-C ends it.\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // With seconds at 0 the deadline has already passed, so that case is tested first. The signal
    // handler only sets a flag, which this loop notices within about 100 ms.
    while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    window.Destroy();
    std::signal(SIGINT, previousInterrupt == SIG_ERR ? SIG_DFL : previousInterrupt);
    std::signal(SIGTERM, previousTerminate == SIG_ERR ? SIG_DFL : previousTerminate);
    _Write(view.Finish());
    return 0;
  } catch (...) {
    std::fprintf(stderr, "skybinctl: the monitor failed\n");
    return 1;
  }
}
