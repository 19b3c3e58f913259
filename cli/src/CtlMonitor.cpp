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

constexpr size_t kTextOffset = 1038;
constexpr size_t kTextSize = 1033;
constexpr size_t kFirstCounterOffset = 2071;
constexpr size_t kSecondCounterOffset = 2075;
constexpr uint64_t kPlainProgressIntervalMs = 500;
constexpr int kBarWidth = 30;
constexpr unsigned long kBytesPerMB = 1024000;  // the monitor's megabyte

uint32_t _ReadCounter(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A line safe to print: control characters (C0, DEL and the C1 range in UTF-8) become '?', so a record can
// never move the cursor or change the terminal.
std::string _Printable(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The lines of a text: separated by CR LF (a lone CR or LF also ends a line); empty lines are dropped.
std::vector<std::string> _Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string _Format(const char* format, unsigned long a, unsigned long b) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

}  // namespace

std::vector<MonitorRecord> DecodeMonitorBatch(const void* data, size_t size) {
  std::vector<MonitorRecord> records;
  if (!data) return records;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t count = std::min(size / kMonitorRecordSize, kMonitorBatchRecords);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = bytes + i * kMonitorRecordSize;
    MonitorRecord record;
    record.kind = _ReadCounter(p);
    const char* text = reinterpret_cast<const char*>(p + kTextOffset);
    record.text.assign(text, strnlen(text, kTextSize));
    record.first = _ReadCounter(p + kFirstCounterOffset);
    record.second = _ReadCounter(p + kSecondCounterOffset);
    records.push_back(std::move(record));
  }
  return records;
}

std::string MonitorView::_ClearProgress() {
  m_bPlainPrinted = false;
  if (!m_bProgressShown) return std::string();
  m_bProgressShown = false;
  return "\r\x1b[K";
}

// Counters both 0 clear the progress (the end of an activity); otherwise the bar or a plain line shows them.
std::string MonitorView::_ProgressStep(uint32_t done, uint32_t total, uint64_t nowMs) {
  if (done == 0 && total == 0) return _ClearProgress();
  std::string status = _Format("Transferred %lu/%lu bytes", done, total);
  if (m_bTerminal) {
    uint64_t shown = total ? std::min<uint64_t>(done, total) : 0;
    int filled = total ? static_cast<int>(shown * kBarWidth / total) : 0;
    int percent = total ? static_cast<int>(shown * 100 / total) : 0;
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    m_bProgressShown = true;
    return "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + percentText + " " +
           status + "\x1b[K";
  }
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

std::string MonitorView::Show(const MonitorRecord& record, uint64_t nowMs) {
  switch (record.kind) {
    case kMonitorText: {
      std::string out;
      std::vector<std::string> lines = _Lines(record.text);
      if (!lines.empty() && m_bProgressShown) {
        out += "\r\x1b[K";
        m_bProgressShown = false;
      }
      for (const std::string& line : lines) out += _Printable(line) + "\n";
      return out + _ProgressStep(record.first, record.second, nowMs);
    }
    case 0:
    case kMonitorProgress:
      return _ProgressStep(record.first, record.second, nowMs);
    case kMonitorQuota: {
      // Each figure divided separately, as the monitor shows them; more used than the quota shows 0 available.
      unsigned long used = record.first / kBytesPerMB, total = record.second / kBytesPerMB;
      return _ClearProgress() +
             _Format("Disk Space Used: %lu MB, Disk Space Available: %lu MB\n", used, total > used ? total - used : 0);
    }
    default:
      return std::string();
  }
}

std::string MonitorView::Notice(const std::string& line) {
  std::string out;
  if (m_bProgressShown) out = "\r\x1b[K";
  m_bProgressShown = false;
  return out + _Printable(line) + "\n";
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
      if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc &&
          (seconds = std::strtol(argv[i + 1], &end, 10)) > 0 && *end == 0 && seconds <= 31536000) {
        ++i;
        continue;
      }
      std::fprintf(stderr, "skybinctl: usage: skybinctl monitor [--for SECONDS]\n");
      return 2;
    }

    const UINT kernelMessage = RegisterWindowMessageA("TesselKernelMsg");
    std::mutex outputMutex;  // guards view and standard output
    skybinctl::MonitorView view(skybinctl::IsTerminal(1));
    platform::WindowHost window;
    auto handler = [&](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_COPYDATA) {
        const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!block || !block->lpData) return 1;
        std::lock_guard<std::mutex> lock(outputMutex);
        std::string out;
        for (const auto& record : skybinctl::DecodeMonitorBatch(block->lpData, block->cbData))
          out += view.Show(record, _NowMs());
        _Write(out);
        return 1;
      }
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
