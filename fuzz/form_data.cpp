// Fuzz target: the service's form readers: an urlencoded body into fields, each field as a service path, the
// multipart boundary parameter of a Content-Type value, and percent decoding. What they accept must hold what
// their contracts promise (path elements of the accepted names without NUL, a boundary of 1 to 70 printable
// characters). Single-threaded: libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FormData.h"
#include "FuzzSupport.h"
#include "sbEngine/sbProtocol.h"

namespace {

void _CheckPath(const std::string& path) {
  std::vector<std::string> elements;
  if (!sbServer::SplitServicePath(path, elements)) return;
  for (const std::string& element : elements) {
    if (element.find('\0') != std::string::npos || !sbProtocol::IsAcceptedName(element.c_str())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = skybin_fuzz::Text(data, size);
  std::string decoded;
  // A decoded text is never longer, and holds a NUL byte only where the text itself held one (never from %00).
  if (sbServer::DecodeFormText(text, decoded) &&
      (decoded.size() > text.size() ||
       (text.find('\0') == std::string::npos && decoded.find('\0') != std::string::npos)))
    __builtin_trap();
  std::map<std::string, std::string> fields;
  sbServer::ParseForm(text, fields);
  for (const auto& field : fields) {
    _CheckPath(field.first);
    _CheckPath(field.second);
  }
  _CheckPath(text);
  std::string boundary;
  if (sbServer::ParseBoundary(text, boundary)) {
    if (boundary.empty() || boundary.size() > 70) __builtin_trap();
    for (unsigned char c : boundary) {
      if (c < 32 || c >= 127) __builtin_trap();
    }
  }
  return 0;
}
