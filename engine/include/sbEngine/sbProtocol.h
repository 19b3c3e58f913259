// What the client and the reference service agree on beyond the request texts: the one table of item names
// the system accepts, and the refusal codes (X-Status number and Warning text) a service sends with a 200 reply.
// Header-only and free of platform calls, so the service can include it too. Threading: constants only.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace sbProtocol {

// True when name (one path element, UTF-8) may name an item on the service, on the drive and in a cache path:
// not empty, not "." or "..", no '\\', '/', ':', '*', '?', '"', '<', '>', '|', ',' and no control characters
// (bytes below 32 and 127). ',' and '|' would break the listing format; the rest cannot live on a drive.
inline bool IsAcceptedName(const char* name) {
  if (!name || !*name) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 32 || *p == 127) return false;
    if (std::strchr("\\/:*?\"<>|,", *p)) return false;
  }
  return true;
}

// Refusal codes: a service answers 200 with "X-Status: <number>" and "Warning: <text>"; the client's reply
// check returns the number. Texts hold no ':' (the reply check cuts header values there).
struct Refusal {
  int status;        // X-Status value
  const char* text;  // Warning text
};

constexpr Refusal kNoSession{1001, "No session"};          // the session is missing or expired: log in again
constexpr Refusal kNotFound{1002, "Not found"};            // the item or its folder does not exist
constexpr Refusal kExists{1003, "Already exists"};         // a folder of that name exists, or a folder is in the way
constexpr Refusal kBadName{1004, "Bad name"};              // a path element outside the accepted names
constexpr Refusal kQuotaExceeded{1005, "Quota exceeded"};  // the upload would pass the account's quota
constexpr Refusal kBadRequest{1006, "Bad request"};        // a form field is missing or malformed
constexpr Refusal kNotEmpty{1007, "Folder not empty"};     // reserved: a folder that must be empty is not
constexpr Refusal kServerError{1008, "Service error"};     // the service failed to store or read the data

// The Warning header line a service sends for a refusal: Warning: "<status>;<text>" so the reply check keeps the
// text alone (it takes the part between the first ';' and the next).
inline constexpr const char* kWarningFormat = "\"%d;%s\"";

// The service host a new engine talks to until told otherwise (a host name, optionally "name:port").
inline constexpr const char* kDefaultServiceHost = "www.skybin.example";

// The longest form request a client sends, every byte on the wire counted (request line, headers, blank
// line, body and the line ends that follow the body); also the bound of an upload's head and form parts
// (everything before the file's bytes). A client refuses to send more; a service accepts at least this.
inline constexpr size_t kMaxFormRequestBytes = 16384;

// True for the bytes a form value carries as they are: the unreserved characters and '/'.
inline bool IsFormSafeByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Appends value to out as a form value: every byte except the unreserved characters and '/' becomes %XX
// (upper-case hex), so '&', '=', '+', '%' and non-ASCII bytes never change the form's meaning.
inline void AppendFormValue(std::string& out, const char* value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value ? value : ""); *p; ++p) {
    if (IsFormSafeByte(*p)) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    }
  }
}

inline std::string EncodeFormValue(const char* value) {
  std::string out;
  AppendFormValue(out, value);
  return out;
}

// The file name of an upload's multipart form part as it stands between the quotes of filename="...":
// '%', '"', and control characters (line breaks among them) become %XX, every other byte is kept. '%' is
// encoded too so that a service can decode the name unambiguously with PercentDecode.
inline std::string EncodeMultipartFileName(const char* name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
    if (*p == '%' || *p == '"' || *p < 32 || *p == 127) {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

// Undoes the encodings above: %XX (either case of hex) becomes its byte; with plusIsSpace (form values) a
// '+' becomes a space. A '%' not followed by two hex digits stays as it is. Returns false, leaving out
// holding the decoded text so far, when a decoded byte is NUL (such a value names nothing).
inline bool PercentDecode(const char* text, size_t length, bool plusIsSpace, std::string& out) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < length && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      char decoded = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      if (decoded == '\0') return false;
      out += decoded;
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace sbProtocol
