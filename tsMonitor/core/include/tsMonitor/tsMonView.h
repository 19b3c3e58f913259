// What the monitor shows, computed from monitor records without any user interface: the log lines, the status
// line and progress range of the current transfer, the quota texts and the tray icon. The window (sbMon) and the
// terminal monitor (skybinctl monitor) both show records through this, so the two never disagree.
// Threading: none of its own; one thread feeds a MonitorState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tsmon {

// Record kinds and layout: 3123-byte records, packed, counters little-endian.
constexpr uint32_t kRecordText = 1000;
constexpr uint32_t kRecordProgress = 1001;
constexpr uint32_t kRecordQuota = 1003;
constexpr size_t kRecordSize = 3123;
constexpr size_t kTextOffset = 1038;
constexpr size_t kTextSize = 1033;  // the text field, read up to its NUL or its end
constexpr size_t kFirstCounterOffset = 2071;
constexpr size_t kSecondCounterOffset = 2075;
constexpr size_t kBatchRecords = 50;  // records beyond these in one batch are ignored
constexpr size_t kLogLines = 501;     // the log keeps the newest lines up to this many
constexpr unsigned long kBytesPerMB = 1024000;

// Icons of the monitor: the program's, idle, and the two frames of the transfer animation.
constexpr int kIconMain = 110;
constexpr int kIconIdle = 112;
constexpr int kIconTransfer1 = 117;
constexpr int kIconTransfer2 = 118;

// One record as the monitor reads it.
struct MonitorRecord {
  uint32_t kind = 0;    // kRecord*, or anything else (skipped)
  std::string text;     // kRecordText: the text up to its NUL, within its 1033 bytes
  uint32_t first = 0;   // bytes done (progress) or bytes used (quota)
  uint32_t second = 0;  // bytes total (progress) or quota total (quota)
};

// The whole records of a batch, at most kBatchRecords; a trailing part record is dropped. Null data gives none.
std::vector<MonitorRecord> DecodeBatch(const void* data, size_t size);
// The same record as bytes (zero-filled, text cut to fit its field with its NUL): what a sender puts in a batch.
std::string EncodeRecord(const MonitorRecord& record);

// The lines of a text: separated by CR LF (a lone CR or LF also ends a line); empty lines are dropped.
std::vector<std::string> TextLines(const std::string& text);
// A line safe to show: control characters (C0 but tab, DEL, and C1 in UTF-8) become '?'.
std::string PrintableLine(const std::string& line);

// The progress bar for done of total bytes: range 0..maximum and position. Below 10,000 bytes the counters
// themselves; above, in units of 10,000 bytes (maximum total / 10000 + 1). A position past the end is held at
// the end.
void ProgressRange(uint32_t done, uint32_t total, int* maximum, int* position);
// "Transferred 2500/5000 bytes", or "" when both counters are 0.
std::string TransferText(uint32_t done, uint32_t total);
// The quota texts: "N MB" used and available; each figure is divided separately, and an account over its
// quota has 0 MB available.
std::string QuotaUsedText(uint64_t used);
std::string QuotaAvailableText(uint64_t used, uint64_t total);

// The monitor's state as records change it.
class MonitorState {
 public:
  // What one record changed.
  struct Change {
    std::vector<std::string> lines;  // new log lines (printable), in order
    bool progress = false;           // the status text and progress range were set (maybe to empty)
    bool quota = false;              // the quota texts were set
    bool icon = false;               // the tray icon was set (maybe to the same one)
  };

  Change Apply(const MonitorRecord& record);

  const std::string& Status() const { return m_sStatus; }  // "" when no transfer is shown
  uint32_t Done() const { return m_dwDone; }
  uint32_t Total() const { return m_dwTotal; }
  int ProgressMaximum() const { return m_nMaximum; }
  int ProgressPosition() const { return m_nPosition; }
  const std::string& Used() const { return m_sUsed; }
  const std::string& Available() const { return m_sAvailable; }
  int Icon() const { return m_nIcon; }
  // Sets the quota texts from a figure known elsewhere (the drive's last report), as a quota record would.
  void SetQuota(uint64_t used, uint64_t total);

 private:
  void _Progress(uint32_t kind, uint32_t done, uint32_t total, Change* change);

  std::string m_sStatus;
  uint32_t m_dwDone = 0, m_dwTotal = 0;
  int m_nMaximum = 100, m_nPosition = 0;
  std::string m_sUsed = "0 MBytes", m_sAvailable = "25 MBytes";
  int m_nIcon = kIconIdle;
  bool m_bToggle = false;  // which transfer frame comes next
};

// The log: the newest kLogLines lines.
class LogLines {
 public:
  // Adds a line; returns how many of the oldest lines were removed to make room (0 or 1).
  size_t Append(const std::string& line);
  void Clear() { m_lines.clear(); }
  const std::deque<std::string>& Lines() const { return m_lines; }

 private:
  std::deque<std::string> m_lines;
};

}  // namespace tsmon
