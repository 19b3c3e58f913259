// `skybinctl monitor`: the monitor window in a terminal. It holds the window "Skybin Monitor" and prints what the
// drive reports: text lines, a live progress bar (plain lines when not on a terminal) and the quota.
// Threading: records are shown on the window's delivery thread; the program's thread only waits for the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tsMonitor/tsMonView.h"

// Runs the monitor until SIGINT or SIGTERM, or for --for SECONDS; argv[0] is the command name. Returns 0, 1
// when the window cannot be made (another monitor runs: "already running"), 2 for a wrong command line.
int CTL_Monitor(int argc, char** argv);

namespace skybinctl {

// Turns records into output; what is shown comes from the monitor's shared state (tsmon::MonitorState). On a
// terminal the progress is one line redrawn in place and cleared by the next text; otherwise progress is printed
// as plain lines, at most two a second (the last of a transfer always). Not thread-safe: one thread feeds it.
class MonitorView {
 public:
  explicit MonitorView(bool terminal) : m_bTerminal(terminal) {}
  // The output for one record arriving at nowMs (milliseconds on any steady clock).
  std::string Show(const tsmon::MonitorRecord& record, uint64_t nowMs);
  // A text line of the monitor's own (a notice), printed above the progress line.
  std::string Notice(const std::string& line);
  // What ends the output: the progress line cleared on a terminal.
  std::string Finish();

 private:
  std::string _ProgressStep(uint64_t nowMs);
  std::string _ClearProgress();

  bool m_bTerminal;
  tsmon::MonitorState m_state;
  bool m_bProgressShown = false;   // a progress line is on the screen (terminal)
  uint64_t m_nLastPlainMs = 0;     // when the last plain progress line was printed
  bool m_bPlainPrinted = false;    // a plain progress line has been printed for this transfer
  uint32_t m_dwLastDone = 0, m_dwLastTotal = 0;  // the last plain progress line's counters
};

}  // namespace skybinctl
