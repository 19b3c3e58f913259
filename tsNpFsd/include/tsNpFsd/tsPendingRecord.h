// The site's record of unsynced copies ('~pending' in the site cache folder): one place for its line format,
// written by the driver and read by the servicer, cache maintenance and the system process. Header-only, no
// state; every function is safe on any thread.
//
// A line is a drive path ('\a\b.c'), optionally followed by tab-separated key=value fields:
//   state=writing    a writer changed the copy and has not reached its final close (a copy left in this state
//                    by a crash is torn and is never uploaded over the service's version)
//   state=closed     the final close was reached; the copy waits for its upload (also a line without fields)
//   base=SIZE,TIME   the service's version the copy started from (its listed size and last-write FILETIME as
//                    decimal numbers); absent for a copy made here
//   tries=N          failed uploads so far
//   next=SECONDS     the earliest next try, seconds since 1970 (UTC); 0 or absent = at once
//   error=TEXT       the last failure, to the end of the line (tabs and line ends replaced by spaces)
// Unknown fields are kept as they are when a line is rewritten. Drive paths compare without ASCII case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class PendingState { kClosed, kWriting };

struct PendingEntry {
  std::string m_sPath;  // drive path, '\' separated, leading '\'
  PendingState m_eState = PendingState::kClosed;
  bool m_bHasBase = false;           // m_qwBaseSize/m_qwBaseTime are known
  uint64_t m_qwBaseSize = 0;         // the service's size when the copy was taken
  uint64_t m_qwBaseTime = 0;         // the service's last-write FILETIME then
  uint32_t m_dwTries = 0;            // failed uploads
  int64_t m_llNextTry = 0;           // seconds since 1970 (UTC); 0 = at once
  std::string m_sLastError;          // last failure, one line
  std::vector<std::string> m_extra;  // unknown key=value fields, kept verbatim
};

// The drive path of a line: the text before its first tab, without a trailing '\r'.
inline std::string PENDREC_PathOf(const std::string& line) {
  std::string path = line.substr(0, line.find('\t'));
  while (!path.empty() && (path.back() == '\r' || path.back() == '\n')) path.pop_back();
  return path;
}

namespace pendrec_detail {
inline bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return false;
    value = next;
  }
  *out = value;
  return true;
}
inline std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}
}  // namespace pendrec_detail

// The field the system process adds to each entry it reports: the cached copy's size in bytes (absent when the
// copy is missing).
#define PENDREC_REPORTED_SIZE "size="
// That reported size; 0 when absent.
inline uint64_t PENDREC_ReportedSize(const PendingEntry& entry) {
  const std::string key = PENDREC_REPORTED_SIZE;
  for (const std::string& field : entry.m_extra) {
    uint64_t size = 0;
    if (field.compare(0, key.size(), key) == 0 && pendrec_detail::ParseNumber(field.substr(key.size()), &size))
      return size;
  }
  return 0;
}

// Parses one line; false for an empty line or one without a path. Malformed known fields read as absent.
inline bool PENDREC_ParseLine(const std::string& rawLine, PendingEntry* out) {
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  PendingEntry entry;
  size_t tab = line.find('\t');
  entry.m_sPath = line.substr(0, tab);
  if (entry.m_sPath.empty()) return false;
  while (tab != std::string::npos) {
    size_t start = tab + 1;
    size_t equals = line.find('=', start);
    size_t nextTab = line.find('\t', start);
    std::string key = equals == std::string::npos || (nextTab != std::string::npos && equals > nextTab)
                          ? std::string()
                          : line.substr(start, equals - start);
    if (key == "error") {
      // The error text runs to the end of the line.
      entry.m_sLastError = line.substr(equals + 1);
      break;
    }
    std::string field = line.substr(start, nextTab == std::string::npos ? std::string::npos : nextTab - start);
    std::string value = key.empty() ? std::string() : field.substr(key.size() + 1);
    uint64_t number = 0;
    if (key == "state") {
      entry.m_eState = value == "writing" ? PendingState::kWriting : PendingState::kClosed;
    } else if (key == "base") {
      size_t comma = value.find(',');
      uint64_t size = 0;
      uint64_t time = 0;
      if (comma != std::string::npos && pendrec_detail::ParseNumber(value.substr(0, comma), &size) &&
          pendrec_detail::ParseNumber(value.substr(comma + 1), &time)) {
        entry.m_bHasBase = true;
        entry.m_qwBaseSize = size;
        entry.m_qwBaseTime = time;
      }
    } else if (key == "tries") {
      if (pendrec_detail::ParseNumber(value, &number) && number <= 0xFFFFFFFFu) {
        entry.m_dwTries = static_cast<uint32_t>(number);
      }
    } else if (key == "next") {
      if (pendrec_detail::ParseNumber(value, &number) && number < (1ull << 62)) {
        entry.m_llNextTry = static_cast<int64_t>(number);
      }
    } else if (!field.empty()) {
      entry.m_extra.push_back(field);
    }
    tab = nextTab;
  }
  *out = entry;
  return true;
}

// One line, without a line end. The error field always comes last.
inline std::string PENDREC_FormatLine(const PendingEntry& entry) {
  std::string line = pendrec_detail::OneLine(entry.m_sPath);
  line += entry.m_eState == PendingState::kWriting ? "\tstate=writing" : "\tstate=closed";
  if (entry.m_bHasBase) {
    line += "\tbase=" + std::to_string(entry.m_qwBaseSize) + "," + std::to_string(entry.m_qwBaseTime);
  }
  if (entry.m_dwTries) line += "\ttries=" + std::to_string(entry.m_dwTries);
  if (entry.m_llNextTry > 0) line += "\tnext=" + std::to_string(entry.m_llNextTry);
  for (const std::string& field : entry.m_extra) line += "\t" + pendrec_detail::OneLine(field);
  if (!entry.m_sLastError.empty()) line += "\terror=" + pendrec_detail::OneLine(entry.m_sLastError);
  return line;
}

// Every entry of a whole record ('\n' or "\r\n" line ends), in order; empty lines are skipped.
inline std::vector<PendingEntry> PENDREC_ParseRecord(const std::string& content) {
  std::vector<PendingEntry> entries;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    PendingEntry entry;
    if (PENDREC_ParseLine(content.substr(start, end - start), &entry)) entries.push_back(entry);
    start = end + 1;
  }
  return entries;
}

// The whole record text of entries, "\r\n" after each line.
inline std::string PENDREC_FormatRecord(const std::vector<PendingEntry>& entries) {
  std::string content;
  for (const PendingEntry& entry : entries) content += PENDREC_FormatLine(entry) + "\r\n";
  return content;
}

// ---- cache names ------------------------------------------------------------------------------------------------
// Every item of a site is cached under one flat name in the site cache folder: "root" and its service path with
// every '/' turned into '.' ('/a/b/c.txt' gives the copy 'root.a.b.c.txt', the folder '/a/b' the listing
// 'root.a.b.tsd'). A name that would not fit the cache's file system (255 bytes, with room for the longest
// addition, "~~" before a listing's ".tsd") is shortened: its first PENDREC_CACHE_KEEP characters, '~' and a
// stable hash of the whole name without regard to ASCII case, in 16 hex digits. Everything that names cache files
// goes through these functions.

constexpr size_t PENDREC_CACHE_NAME_MAX = 249;  // longest name kept whole
constexpr size_t PENDREC_CACHE_KEEP = 232;      // characters a shortened name keeps (then '~' and 16 hex digits)

// FNV-1a (64 bits) of text with ASCII letters folded to lower case.
inline uint64_t PENDREC_NameHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash = (hash ^ byte) * 1099511628211ull;
  }
  return hash;
}

// The cache file name of a whole dotted name ('root.a.b.c.txt'): the name itself while it fits, else shortened.
inline std::string PENDREC_CacheName(const std::string& dotted) {
  if (dotted.size() <= PENDREC_CACHE_NAME_MAX) return dotted;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(PENDREC_NameHash(dotted)));
  return dotted.substr(0, PENDREC_CACHE_KEEP) + "~" + hash;
}

// The listing file name of a folder's dotted name ('root.a.b', 'root' for the top folder).
inline std::string PENDREC_ListingName(const std::string& dotted) { return PENDREC_CacheName(dotted) + ".tsd"; }

// The listing file name of a folder given by its path with a separator ('/' or '\\') at its end ('/a/b/' gives
// 'root.a.b.tsd'; '/' or "" gives 'root.tsd').
inline std::string PENDREC_FolderListingName(const std::string& folder) {
  std::string dotted = "root" + folder;
  for (char& c : dotted) {
    if (c == '\\' || c == '/') c = '.';
  }
  if (dotted.size() > 4 && dotted.back() == '.') dotted.pop_back();
  return PENDREC_ListingName(dotted);
}

// True when name is a shortened cache name (optionally followed by ".tsd").
inline bool PENDREC_IsShortened(const std::string& name) {
  size_t length = name.size();
  if (length == PENDREC_CACHE_KEEP + 17 + 4) length -= 4;
  if (length != PENDREC_CACHE_KEEP + 17 || name[PENDREC_CACHE_KEEP] != '~') return false;
  for (size_t i = PENDREC_CACHE_KEEP + 1; i < length; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the cache file name may belong to an item below the folder whose dotted prefix is given ('root.a.b.',
// compared without ASCII case): it starts with the prefix, or it is shortened and keeps all of the prefix that a
// shortened name keeps. Names are dropped on this answer, never kept: a shortened name of another folder that
// shares those characters may be taken too.
inline bool PENDREC_MayBeUnder(const std::string& name, const std::string& prefix) {
  auto same = [](const std::string& a, const std::string& b, size_t count) {
    if (a.size() < count || b.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  if (same(name, prefix, prefix.size())) return true;
  return prefix.size() > PENDREC_CACHE_KEEP && PENDREC_IsShortened(name) && same(name, prefix, PENDREC_CACHE_KEEP);
}

// The cache name of the cached copy of a drive path in its site cache folder: "root" and the path with every
// '\' (or '/') turned into '.', lower-case since the cache's file system ignores letter case ('\docs\Plan.doc'
// gives 'root.docs.plan.doc'), shortened when long (PENDREC_CacheName); a leading drive letter is skipped. "" for
// a folder or the root, which have no copy.
inline std::string PENDREC_CopyName(std::string path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.erase(0, 2);
  }
  if (path.empty()) return std::string();
  if (path[0] != '\\' && path[0] != '/') path.insert(0, 1, '\\');
  if (path.back() == '\\' || path.back() == '/') return std::string();
  std::string name = "root" + path;
  for (char& c : name) {
    if (c == '\\' || c == '/') c = '.';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return PENDREC_CacheName(name);
}

// Seconds to wait after the given number of failed uploads: 1 s, doubling, at most 5 minutes.
inline int64_t PENDREC_BackOffSeconds(uint32_t tries) {
  if (tries == 0) return 0;
  if (tries > 9) return 300;
  int64_t seconds = int64_t{1} << (tries - 1);
  return seconds > 300 ? 300 : seconds;
}

// The name kept beside a file when two versions must both survive: "name (TAG YYYY-MM-DD HHMM).ext" from a
// file name (no folder part); the extension is the text after the last dot unless the name starts with it.
inline std::string PENDREC_SideName(const std::string& name, const char* tag, int year, int month, int day, int hour,
                                    int minute) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " (%s %04d-%02d-%02d %02d%02d)", tag, year, month, day, hour, minute);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + stamp;
  return name.substr(0, dot) + stamp + name.substr(dot);
}
