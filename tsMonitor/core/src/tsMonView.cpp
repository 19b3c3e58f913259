// Monitor records to what the monitor shows; see tsMonView.h.
#include "tsMonitor/tsMonView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tsmon {

namespace {

// Turns batches of fixed-size records into the state a monitor displays. DecodeBatch unpacks the
// bytes and EncodeRecord is its counterpart for senders. MonitorState::Apply takes one record at a
// time, updates the stored texts, range and icon through the formatting functions, and returns a
// Change telling the caller what to redraw. Records must be applied in the order received, because
// the animation frame and the status depend on those before. LogLines keeps the resulting lines
// separately, and the caller passes them on.
uint32_t _ReadCounter(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void _WriteCounter(unsigned char* p, uint32_t value) {
  // Shifting fixes the byte order whatever the host's own: 1000 is stored as E8 03 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::string _Megabytes(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::vector<MonitorRecord> DecodeBatch(const void* data, size_t size) {
  std::vector<MonitorRecord> records;
  if (!data) return records;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // The division drops a trailing part record: 7000 bytes hold two records, and the last 754 bytes
  // are left unread.
  size_t count = std::min(size / kRecordSize, kBatchRecords);
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = bytes + i * kRecordSize;
    MonitorRecord record;
    record.kind = _ReadCounter(p);
    const char* text = reinterpret_cast<const char*>(p + kTextOffset);
    // The text may fill its field without a NUL. The bound stops the scan at 1038 + 1033 = 2071,
    // where the first counter begins.
    record.text.assign(text, strnlen(text, kTextSize));
    record.first = _ReadCounter(p + kFirstCounterOffset);
    record.second = _ReadCounter(p + kSecondCounterOffset);
    records.push_back(std::move(record));
  }
  return records;
}

std::string EncodeRecord(const MonitorRecord& record) {
  std::string bytes(kRecordSize, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(bytes.data());
  _WriteCounter(p, record.kind);
  // At most 1032 bytes are copied, so the last byte of the field keeps the zero from the fill and
  // ends the text.
  std::memcpy(p + kTextOffset, record.text.data(), std::min(record.text.size(), kTextSize - 1));
  _WriteCounter(p + kFirstCounterOffset, record.first);
  _WriteCounter(p + kSecondCounterOffset, record.second);
  return bytes;
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // In a CR LF pair the CR ends the line and the LF then meets an empty one, so the pair
      // counts as a single break.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string PrintableLine(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // C1 controls are the two bytes C2 80 to C2 9F. Both are replaced by one '?', hence the extra
    // step of i; other bytes from 0x80 up pass unchanged, which keeps ordinary UTF-8 text whole.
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

// For 25,000 of 50,000 bytes the maximum is 6 and the position 2; a done of 90,000 would give 9
// and is held at 6. The scaling also keeps every uint32_t total within an int.
void ProgressRange(uint32_t done, uint32_t total, int* maximum, int* position) {
  if (total < 10000) {
    *maximum = static_cast<int>(total);
    *position = static_cast<int>(std::min(done, total));
  } else {
    *maximum = static_cast<int>(total / 10000 + 1);
    *position = static_cast<int>(std::min(done / 10000, total / 10000 + 1));
  }
}

std::string TransferText(uint32_t done, uint32_t total) {
  if (done == 0 && total == 0) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "Transferred %lu/%lu bytes", static_cast<unsigned long>(done),
                static_cast<unsigned long>(total));
  return text;
}

std::string QuotaUsedText(uint64_t used) { return _Megabytes(used / kBytesPerMB); }

std::string QuotaAvailableText(uint64_t used, uint64_t total) {
  // Dividing first can differ from dividing the difference: 1,000,000 used of 2,048,000 counts as
  // 0 of 2 MB, so 2 MB are shown as available. The comparison below keeps the unsigned subtraction
  // from wrapping.
  uint64_t usedMB = used / kBytesPerMB, totalMB = total / kBytesPerMB;
  return _Megabytes(totalMB > usedMB ? totalMB - usedMB : 0);
}

void MonitorState::_Progress(uint32_t kind, uint32_t done, uint32_t total, Change* change) {
  m_dwDone = done;
  m_dwTotal = total;
  ProgressRange(done, total, &m_nMaximum, &m_nPosition);
  m_sStatus = TransferText(done, total);
  change->progress = true;
  // A progress record always moves the animation on, even with both counters 0; the first one
  // shows kIconTransfer2.
  if (kind == kRecordProgress) {
    m_nIcon = m_bToggle ? kIconTransfer1 : kIconTransfer2;
    m_bToggle = !m_bToggle;
  } else if (kind == 0 || (done == 0 && total == 0)) {
    m_nIcon = kIconIdle;
  }
  change->icon = true;
}

MonitorState::Change MonitorState::Apply(const MonitorRecord& record) {
  Change change;
  switch (record.kind) {
    case kRecordText:
      // Splitting has to come before masking, since PrintableLine would turn the CR and LF
      // separators into '?'.
      for (const std::string& line : TextLines(record.text)) change.lines.push_back(PrintableLine(line));
      _Progress(record.kind, record.first, record.second, &change);
      break;
    case 0:
    case kRecordProgress:
      _Progress(record.kind, record.first, record.second, &change);
      break;
    case kRecordQuota:
      m_sUsed = QuotaUsedText(record.first);
      m_sAvailable = QuotaAvailableText(record.first, record.second);
      // A quota record carries quota figures in its two counters, so the transfer shown until now
      // is cleared and the bar returns to 0 of 100.
      m_dwDone = m_dwTotal = 0;
      m_nMaximum = 100;
      m_nPosition = 0;
      m_sStatus = "Directory Information Retrieved!";
      m_nIcon = kIconIdle;
      change.progress = change.quota = change.icon = true;
      break;
    default:
      break;
  }
  return change;
}

// Changes the two texts only; status, range and icon stay. No Change is returned, so the caller
// has to refresh the display itself.
void MonitorState::SetQuota(uint64_t used, uint64_t total) {
  m_sUsed = QuotaUsedText(used);
  m_sAvailable = QuotaAvailableText(used, total);
}

size_t LogLines::Append(const std::string& line) {
  m_lines.push_back(line);
  // Each call adds one line, so removing one is enough to hold the limit.
  if (m_lines.size() <= kLogLines) return 0;
  m_lines.pop_front();
  return 1;
}

}  // namespace tsmon
