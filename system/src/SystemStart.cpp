// Start-up checks: the mount table line parser and the cache root's place. Threading: pure functions.
#include "SystemStart.h"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <vector>

namespace skybind {

namespace {

// mountinfo writes space, tab, newline and backslash as a backslash and three octal digits.
std::string _unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string _canonical(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ignored);
  std::string text = resolved.empty() ? path : resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The letter folder of path below drives ("X" of <drives>/X/...), "" when path is not below a letter folder.
std::string _letterFolder(const std::string& path, const std::string& drives) {
  if (path.size() <= drives.size() + 1 || path.compare(0, drives.size(), drives) != 0 || path[drives.size()] != '/') {
    return std::string();
  }
  std::string rest = path.substr(drives.size() + 1);
  std::string first = rest.substr(0, rest.find('/'));
  if (first.size() != 1 || !std::isalpha(static_cast<unsigned char>(first[0]))) return std::string();
  return first;
}

}  // namespace

bool ParseMountInfoLine(const std::string& line, MountEntry* entry) {
  std::istringstream stream(line);
  std::vector<std::string> fields;
  std::string field;
  while (stream >> field) fields.push_back(field);
  // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, super options
  if (fields.size() < 7) return false;
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 >= fields.size()) return false;
  entry->m_sMountPoint = _unescape(fields[4]);
  entry->m_sType = fields[separator + 1];
  return true;
}

bool IsOwnStaleMount(const MountEntry& entry, const std::string& drivesDir) {
  if (entry.m_sType != kOwnMountType) return false;
  std::string drives = _canonical(drivesDir);
  std::string letter = _letterFolder(entry.m_sMountPoint, drives);
  return !letter.empty() && entry.m_sMountPoint == drives + "/" + letter;
}

bool CacheRootInsideDrives(const std::string& cacheRoot, const std::string& drivesDir) {
  return !_letterFolder(_canonical(cacheRoot), _canonical(drivesDir)).empty();
}

}  // namespace skybind
