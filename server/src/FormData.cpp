// Form, path and boundary parsing for the service. Pure functions; any thread.
#include "FormData.h"

#include <cctype>
#include <cstring>

#include "sbEngine/sbProtocol.h"

namespace sbServer {

bool DecodeFormText(const std::string& text, std::string& decoded) {
  return sbProtocol::PercentDecode(text.data(), text.size(), false, decoded);
}

bool ParseForm(const std::string& body, std::map<std::string, std::string>& fields) {
  fields.clear();
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      std::string key, value;
      if (!DecodeFormText(pair.substr(0, equals), key) ||
          (equals != std::string::npos && !DecodeFormText(pair.substr(equals + 1), value)))
        return false;
      fields.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return true;
}

bool SplitServicePath(const std::string& path, std::vector<std::string>& elements) {
  elements.clear();
  // Checked on the whole path first, because c_str() below would show the name check only the part
  // before a NUL.
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string element = path.substr(start, end - start);
      // On this return elements still holds the names before the refused one, so callers must heed
      // the result.
      if (!sbProtocol::IsAcceptedName(element.c_str())) return false;
      elements.push_back(std::move(element));
    }
    start = end + 1;
  }
  return true;
}

bool ParseBoundary(const std::string& contentType, std::string& boundary) {
  boundary.clear();
  std::string lower = contentType;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("boundary=");
  if (at == std::string::npos || (at > 0 && !std::strchr(" \t;,", lower[at - 1]))) return false;
  // Lowering keeps every offset, so the value is cut from the original text and keeps its case; 9
  // is the length of "boundary=".
  std::string value = contentType.substr(at + 9);
  if (!value.empty() && value[0] == '"') {
    size_t close = value.find('"', 1);
    if (close == std::string::npos) return false;
    value = value.substr(1, close - 1);
  } else {
    size_t end = value.find_first_of(" \t;,");
    if (end != std::string::npos) value.resize(end);
  }
  if (value.empty() || value.size() > 70) return false;
  for (unsigned char c : value)
    if (c < 32 || c >= 127) return false;
  // Set only after every check, so a false return leaves boundary empty.
  boundary = value;
  return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // Equal sizes keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace sbServer
