// The records → view cases that every face of the monitor is checked against: the core state, the window's page
// and the terminal monitor. Each case is a sequence of records fed from a fresh start and what is then shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tsMonitor/tsMonView.h"

namespace tsmon_test {

struct MonitorCase {
  const char* name;
  std::vector<tsmon::MonitorRecord> records;
  std::vector<std::string> lines;  // log lines added, in order
  std::string status;              // the status line afterwards
  int maximum, position;           // the progress range afterwards
  std::string used, available;     // the quota texts afterwards
  int icon;                        // the tray icon afterwards
};

inline tsmon::MonitorRecord Text(const std::string& text, uint32_t done = 0, uint32_t total = 0) {
  return {tsmon::kRecordText, text, done, total};
}
inline tsmon::MonitorRecord Progress(uint32_t done, uint32_t total) {
  return {tsmon::kRecordProgress, "", done, total};
}
inline tsmon::MonitorRecord Quota(uint32_t used, uint32_t total) { return {tsmon::kRecordQuota, "", used, total}; }

inline const std::vector<MonitorCase>& MonitorCases() {
  static const std::vector<MonitorCase> cases = {
      {"two lines in one text",
       {Text("Uploading /a\r\nUploading /b")},
       {"Uploading /a", "Uploading /b"},
       "",
       0,
       0,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconIdle},
      {"only CR LF adds no line but ends the transfer shown",
       {Progress(2500, 5000), Text("\r\n")},
       {},
       "",
       0,
       0,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconIdle},
      {"small transfer counts bytes",
       {Text("Downloading /s"), Progress(2500, 5000)},
       {"Downloading /s"},
       "Transferred 2500/5000 bytes",
       5000,
       2500,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconTransfer2},
      {"large transfer counts 10,000-byte steps",
       {Progress(500000, 1000000)},
       {},
       "Transferred 500000/1000000 bytes",
       101,
       50,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconTransfer2},
      {"progress animates the icon",
       {Progress(1, 100), Progress(2, 100)},
       {},
       "Transferred 2/100 bytes",
       100,
       2,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconTransfer1},
      {"a text with counters keeps the transfer",
       {Progress(1, 100), Text("note", 3, 100)},
       {"note"},
       "Transferred 3/100 bytes",
       100,
       3,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconTransfer2},
      {"quota: each figure divided separately",
       {Quota(2048000, 26624000)},
       {},
       "Directory Information Retrieved!",
       100,
       0,
       "2 MB",
       "24 MB",
       tsmon::kIconIdle},
      {"quota: over the quota shows 0 available",
       {Quota(30720000, 26624000)},
       {},
       "Directory Information Retrieved!",
       100,
       0,
       "30 MB",
       "0 MB",
       tsmon::kIconIdle},
      {"control characters are shown as ?",
       {Text(std::string("bad\x1b[2Jname\x7f"))},
       {"bad?[2Jname?"},
       "",
       0,
       0,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconIdle},
      {"unknown kinds are skipped",
       {Progress(1, 100), {7, "x", 5, 5}},
       {},
       "Transferred 1/100 bytes",
       100,
       1,
       "0 MBytes",
       "25 MBytes",
       tsmon::kIconTransfer2},
  };
  return cases;
}

}  // namespace tsmon_test
