// `skybinctl monitor`: the monitor window in a terminal. It holds the window "Skybin Monitor" and prints what the
// drive reports: text lines, a live progress bar (plain lines when not on a terminal) and the quota.
// Threading: records are shown on the window's delivery thread; the program's thread only waits for the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs the monitor until SIGINT or SIGTERM, or for --for SECONDS; argv[0] is the command name. Returns 0, 1
// when the window cannot be made (another monitor runs: "already running"), 2 for a wrong command line.
int CTL_Monitor(int argc, char** argv);

namespace skybinctl {

// Monitor record kinds and layout (3123-byte records, packed, little-endian counters).
constexpr uint32_t kMonitorText = 1000;
constexpr uint32_t kMonitorProgress = 1001;
constexpr uint32_t kMonitorQuota = 1003;
constexpr size_t kMonitorRecordSize = 3123;
constexpr size_t kMonitorBatchRecords = 50;  // records beyond these in one batch are ignored

// One record as the monitor reads it.
struct MonitorRecord {
  uint32_t kind = 0;    // kMonitor*, or anything else (skipped)
  std::string text;     // the text up to its NUL (at most 1033 bytes), for kMonitorText
  uint32_t first = 0;   // bytes done (progress) or bytes used (quota)
  uint32_t second = 0;  // bytes total (progress) or quota total (quota)
};

// The whole records of a batch, at most kMonitorBatchRecords; a trailing part record is dropped. Null data
// gives none.
std::vector<MonitorRecord> DecodeMonitorBatch(const void* data, size_t size);

// Turns records into output. On a terminal the progress is one line redrawn in place and cleared by the next
// text; otherwise progress is printed as plain lines, at most two a second (the last of a transfer always).
// Not thread-safe: one thread feeds it.
class MonitorView {
 public:
  explicit MonitorView(bool terminal) : m_bTerminal(terminal) {}
  // The output for one record arriving at nowMs (milliseconds on any steady clock).
  std::string Show(const MonitorRecord& record, uint64_t nowMs);
  // A text line of the monitor's own (a notice), printed above the progress line.
  std::string Notice(const std::string& line);
  // What ends the output: the progress line cleared on a terminal.
  std::string Finish();

 private:
  std::string _ProgressStep(uint32_t done, uint32_t total, uint64_t nowMs);
  std::string _ClearProgress();

  bool m_bTerminal;
  bool m_bProgressShown = false;   // a progress line is on the screen (terminal)
  uint64_t m_nLastPlainMs = 0;     // when the last plain progress line was printed
  bool m_bPlainPrinted = false;    // a plain progress line has been printed for this transfer
  uint32_t m_dwLastDone = 0, m_dwLastTotal = 0;  // the last plain progress line's counters
};

}  // namespace skybinctl
