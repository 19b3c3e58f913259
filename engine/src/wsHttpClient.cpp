// wsHttpClient: the four HTTP/1.0 request shapes of the engine, each on its own connection.
// Not locked: one thread at a time.
#include "wsHttpClient.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/text.h"
#include "platform/wintime.h"
#include "sbEngineText.h"

using sbEngineText::Field;

namespace {

// A reply larger than this in lines is not a reply of the service: it is refused rather than held.
const size_t kMaxReplyLineBytes = 64u * 1024u * 1024u;
const int kMaxHeaderLines = 1000;

// Names looked up by any client of the process: the operations of one moment each take a fresh client, and
// the first lookup serves them all. A few seconds keep a moved service from being missed for long.
const DWORD kSharedAddressLifeMs = 5000;
const size_t kMaxSharedAddresses = 64;

struct SharedAddress {
  std::string address;  // numeric IPv4 address text
  DWORD at;             // tick count of the lookup
};

std::mutex& SharedAddressLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, SharedAddress>& SharedAddresses() {
  static std::map<std::string, SharedAddress> addresses;
  return addresses;
}

// The address of name that a lookup found less than kSharedAddressLifeMs ago, into out, with its tick.
bool FindSharedAddress(const std::string& name, char* out, size_t outSize, DWORD& at) {
  std::lock_guard<std::mutex> lock(SharedAddressLock());
  auto found = SharedAddresses().find(name);
  if (found == SharedAddresses().end()) return false;
  if (GetTickCount() - found->second.at >= kSharedAddressLifeMs || found->second.address.size() >= outSize) {
    SharedAddresses().erase(found);
    return false;
  }
  std::memcpy(out, found->second.address.c_str(), found->second.address.size() + 1);
  at = found->second.at;
  return true;
}

void KeepSharedAddress(const std::string& name, const char* address, DWORD at) {
  std::lock_guard<std::mutex> lock(SharedAddressLock());
  std::map<std::string, SharedAddress>& addresses = SharedAddresses();
  if (addresses.size() >= kMaxSharedAddresses && addresses.find(name) == addresses.end()) addresses.clear();
  addresses[name] = SharedAddress{address, at};
}

}  // namespace

wsHttpClient::wsHttpClient()
    : m_bLookedUp(false),
      m_dwResolvedAt(0),
      m_nNextPort(80),
      m_nHostPort(0),
      m_nLineTimeout(60),
      m_bHeadersComplete(false),
      m_bBodyEnded(false),
      m_llContentLength(-1),
      m_ullBodyBytes(0),
      m_ullBlockBytes(0),
      m_nFilePartResult(-1) {
  m_szResolved[0] = '\0';
  m_szHostName[0] = '\0';
}

wsHttpClient::~wsHttpClient() { CloseConnection(); }

void wsHttpClient::SetLineTimeout(int seconds) {
  m_nLineTimeout = seconds < 1 ? 1 : seconds;
  SetIoTimeout(m_nLineTimeout);
}

int wsHttpClient::SetPort(int port) {
  if (port < 0) return 1;
  m_nNextPort = port;
  return 0;
}

int wsHttpClient::SetHost(const char* name) {
  if (!name) return 1;
  if (std::strcmp(name, m_szHostName) == 0 && m_szResolved[0] != '\0' &&
      (!m_bLookedUp || GetTickCount() - m_dwResolvedAt < kAddressLifeMs)) {
    return 0;
  }
  size_t length = std::strlen(name);
  if (length >= sizeof m_szHostName) return 1;
  std::string host = name;
  size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  int port = 0;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 1;
    port = std::atoi(digits.c_str());
    if (port < 1 || port > 65535) return 1;
    host.erase(colon);
  }
  if (IsDottedAddress(host.c_str())) {
    if (host.size() >= sizeof m_szResolved) return 1;
    std::memcpy(m_szHostName, name, length + 1);
    std::strcpy(m_szResolved, host.c_str());
    m_bLookedUp = false;
    m_nHostPort = port;
    return 0;
  }
  std::memcpy(m_szHostName, name, length + 1);
  m_nHostPort = port;
  // Only an answer is kept: a failed lookup (a name server that was down, a network not yet up) is tried
  // again by the next request. The wait is bounded like every other wait of a request.
  m_bLookedUp = true;
  if (FindSharedAddress(host, m_szResolved, sizeof m_szResolved, m_dwResolvedAt)) return 0;
  int seconds = m_nLineTimeout < 30 ? m_nLineTimeout : 30;
  DWORD left = GetDeadlineLeft();
  if (left / 1000u < static_cast<DWORD>(seconds)) seconds = static_cast<int>((left + 999u) / 1000u);
  if (seconds < 1 || ResolveHost(host.c_str(), m_szResolved, sizeof m_szResolved, seconds) != 0) {
    m_szResolved[0] = '\0';
    return 2;
  }
  m_dwResolvedAt = GetTickCount();
  KeepSharedAddress(host, m_szResolved, m_dwResolvedAt);
  return 0;
}

int wsHttpClient::ParseURL(const char* url, std::string& path) {
  path.clear();
  if (!url) return 1;
  std::string text = url;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  size_t scheme = text.find("://");
  std::string host = Field(text, "/?", scheme != std::string::npos ? 1 : 0);
  if (host.empty()) return 1;
  // The host is looked for where it stands, after the scheme, so a host that also occurs in the scheme
  // ("http://h/x") does not take the scheme's letters for the path.
  size_t hostAt = text.find(host, scheme != std::string::npos ? scheme + 3 : 0);
  if (hostAt != std::string::npos) {
    path = text.substr(hostAt + host.size());
    size_t query = path.find('?');
    if (query != std::string::npos) path.erase(query);
  }
  return SetHost(host.c_str()) != 0 ? 2 : 0;
}

int wsHttpClient::ParseURL(const char* url, char* path, int pathSize) {
  std::string split;
  int result = ParseURL(url, split);
  if (path && pathSize > 0) path[0] = '\0';
  if (!path || static_cast<int>(split.size()) + 1 > pathSize) return result + 4;
  std::memcpy(path, split.c_str(), split.size() + 1);
  return result;
}

void wsHttpClient::ClearReply() {
  m_headerLines.Clear();
  m_bodyLines.Clear();
  m_bHeadersComplete = false;
  m_bBodyEnded = false;
  m_llContentLength = -1;
  m_ullBodyBytes = 0;
  m_ullBlockBytes = 0;
  m_nFilePartResult = -1;
  m_nStopReason = WS_STOP_NONE;
}

bool wsHttpClient::IsReplyWhole() const {
  if (!m_bHeadersComplete || !m_bBodyEnded || m_llContentLength == -2) return false;
  return m_llContentLength < 0 || static_cast<uint64_t>(m_llContentLength) == m_ullBodyBytes;
}

void wsHttpClient::_takeContentLength(int first) {
  m_llContentLength = -1;
  for (int i = first; const char* line = m_headerLines.GetString(i); ++i) {
    if (platform::AsciiCompareNoCase(Field(line, ":", 0).c_str(), "Content-Length") != 0) continue;
    std::string value = sbEngineText::TrimSpaces(Field(line, ":", 1));
    int64_t length = -2;
    if (!value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos) {
      length = std::strtoll(value.c_str(), nullptr, 10);
    }
    // Two lengths that differ leave the reply's end unknown, as does one that is not a number.
    m_llContentLength = (m_llContentLength == -1 || m_llContentLength == length) ? length : -2;
    if (m_llContentLength == -2) return;
  }
}

const char* wsHttpClient::GetContentType() const {
  char name[64];
  for (int i = 0; const char* line = m_headerLines.GetString(i); ++i) {
    if (GetToken(line, ": ", 0, name, sizeof name) == 0 && platform::AsciiCompareNoCase(name, "Content-Type") == 0) {
      return line;
    }
  }
  return "";
}

int wsHttpClient::_open(const char* url, std::string& path) {
  ClearReply();
  if (ParseURL(url, path) != 0) return WSHTTP_BAD_URL;
  if (Connect(GetConnectPort(), m_szResolved, WS_AF_INET, WS_SOCK_STREAM) != 0) {
    CloseConnection();
    return WSHTTP_CONNECT;
  }
  return WSHTTP_OK;
}

int wsHttpClient::_readHeaderBlock(int bufferSize) {
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  m_ullBlockBytes = 0;
  for (int lines = 0;; ++lines) {
    if (lines >= kMaxHeaderLines) return 2;
    int length = ReadLine(buffer.data(), bufferSize, m_nLineTimeout);
    int end = GetReadEnd();
    if (length > 0) m_ullBlockBytes += static_cast<uint64_t>(length);
    if (length >= 3) {
      TrimLineEnd(buffer.data());
      if (m_headerLines.AddString(buffer.data()) != 0) return 2;
    } else if (end == WS_READ_LINE || end == WS_READ_FULL) {
      m_bHeadersComplete = end == WS_READ_LINE;
      return 0;
    }
    if (end == WS_READ_TIMEOUT || end == WS_READ_ERROR) return 2;
    if (end == WS_READ_CLOSED) return 1;
  }
}

int wsHttpClient::_readBodyLines(int bufferSize) {
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  size_t total = 0;
  for (;;) {
    int length = ReadLine(buffer.data(), bufferSize, m_nLineTimeout);
    int end = GetReadEnd();
    if (length > 0) {
      total += static_cast<size_t>(length);
      m_ullBodyBytes += static_cast<uint64_t>(length);
      if (total > kMaxReplyLineBytes || m_bodyLines.AddString(buffer.data()) != 0) return 2;
    }
    if (end == WS_READ_CLOSED) {
      m_bBodyEnded = true;
      return 0;
    }
    if (end == WS_READ_TIMEOUT || end == WS_READ_ERROR) return 2;
  }
}

int wsHttpClient::GetToFile(const char* url, const char* localFile) {
  std::string path;
  ClearReply();
  if (ParseURL(url, path) != 0) return WSHTTP_BAD_URL;
  // The path goes into the request line as it is: a blank or control character would end or split it.
  for (unsigned char c : path) {
    if (c <= ' ' || c == 127) return WSHTTP_BAD_URL;
  }
  if (Connect(GetConnectPort(), m_szResolved, WS_AF_INET, WS_SOCK_STREAM) != 0) {
    CloseConnection();
    return WSHTTP_CONNECT;
  }
  size_t slashes = path.find_first_not_of('/');
  std::string line = "GET /" + (slashes == std::string::npos ? std::string() : path.substr(slashes)) + " HTTP/1.0\r\n";
  if (SendString(line.c_str()) == SOCKET_ERROR || SendString("\r\n") == SOCKET_ERROR) {
    CloseConnection();
    return WSHTTP_SEND;
  }
  if (_readHeaderBlock(10240) == 2) {
    CloseConnection();
    return WSHTTP_STALLED;
  }
  _takeContentLength(0);
  const char* contentType = GetContentType();
  static const char kHtml[] = "Content-Type: text/html";
  if (std::strlen(contentType) >= sizeof kHtml - 1) {
    std::string start(contentType, sizeof kHtml - 1);
    if (platform::AsciiCompareNoCase(start.c_str(), kHtml) == 0) {
      CloseConnection();
      return WSHTTP_HTML;
    }
  }
  unsigned received = 0;
  BeginTransfer();
  int r = ReceiveToFile(localFile, 1, received, m_nLineTimeout);
  EndTransfer();
  m_ullBodyBytes = GetReceivedBytes();
  m_bBodyEnded = r == 0;
  CloseConnection();
  return r == 0 ? WSHTTP_OK : 5 + r;
}

// Opens the connection for url (its path into path), or, without a url, keeps the open one and clears the reply.
int wsHttpClient::_begin(const char* url, std::string& path) {
  if (url) return _open(url, path);
  ClearReply();
  return WSHTTP_OK;
}

// Sends text, a space, the path, CR LF and the blank line that ends a bare request; false when a send failed.
bool wsHttpClient::_sendRequestLine(const char* text, const std::string& path) {
  std::string first = std::string(text ? text : "") + " " + path + "\r\n";
  return Send(first.data(), static_cast<int>(first.size())) != SOCKET_ERROR && SendString("\r\n") != SOCKET_ERROR;
}

int wsHttpClient::SendRequest(const char* url, const char* text) {
  std::string path;
  int opened = _begin(url, path);
  if (opened != WSHTTP_OK) return opened;
  if (!_sendRequestLine(text, path)) {
    CloseConnection();
    return WSHTTP_SEND;
  }
  int headers = _readHeaderBlock(5120);
  _takeContentLength(0);
  if (headers == 2 || (headers == 0 && _readBodyLines(5120) == 2)) {
    CloseConnection();
    return WSHTTP_STALLED;
  }
  CloseConnection();
  return WSHTTP_OK;
}

int wsHttpClient::SendRequestGetFile(const char* url, const char* text, const char* localFile) {
  std::string path;
  int opened = _begin(url, path);
  if (opened != WSHTTP_OK) return opened;
  if (!_sendRequestLine(text, path)) {
    CloseConnection();
    return WSHTTP_SEND;
  }
  if (_readHeaderBlock(10240) == 2) {
    CloseConnection();
    return WSHTTP_STALLED;
  }
  _takeContentLength(0);
  unsigned received = 0;
  BeginTransfer();
  int r = ReceiveToFile(localFile, 1, received, m_nLineTimeout);
  EndTransfer();
  m_ullBodyBytes = GetReceivedBytes();
  m_bBodyEnded = r == 0;
  CloseConnection();
  return r == 0 ? WSHTTP_OK : 5 + r;
}

int wsHttpClient::SendRequestWithFile(const char* url, const char* head, const char* localFile, const char* trailer,
                                      int64_t fileSize) {
  std::string path;
  int opened = _begin(url, path);
  if (opened != WSHTTP_OK) return opened;
  if (SendString(head) == SOCKET_ERROR) {
    CloseConnection();
    return WSHTTP_SEND;
  }
  unsigned sent = 0;
  BeginTransfer();
  int fileResult = SendFile(localFile, sent, fileSize >= 0 ? static_cast<uint64_t>(fileSize) : UINT64_MAX);
  EndTransfer();
  m_nFilePartResult = fileResult;
  if (fileSize >= 0 && (fileResult != 0 || GetSentBytes() != static_cast<uint64_t>(fileSize))) {
    // A form whose file part is short would be taken for a whole file, or leave the service waiting for the
    // bytes its length promised: drop the connection instead, so the service sees an incomplete request.
    AbortConnection();
    return WSHTTP_FILE_PART;
  }
  if (trailer && *trailer) SendString(trailer);
  int first = _readHeaderBlock(10240);
  int result = WSHTTP_OK;
  if (first == 2) {
    result = WSHTTP_STALLED;
  } else if (first == 0) {
    // A second block follows in any case (a 100 Continue answer has one); the body comes after it. After an
    // interim (1xx) answer the second block is the reply's header block; after any other the reply's body
    // begins with it, so its bytes count as body bytes.
    const char* status = m_headerLines.GetString(0);
    bool interim = status && Field(status, " ", 1).size() == 3 && Field(status, " ", 1)[0] == '1';
    int secondStart = m_headerLines.GetCount();
    if (interim) {
      m_bHeadersComplete = false;
    } else {
      _takeContentLength(0);
    }
    int second = _readHeaderBlock(10240);
    if (interim) {
      _takeContentLength(secondStart);
    } else {
      m_ullBodyBytes = m_ullBlockBytes;
    }
    if (second == 1) m_bBodyEnded = !interim;
    if (second == 2 || (second == 0 && _readBodyLines(10240) == 2)) result = WSHTTP_STALLED;
  }
  CloseConnection();
  return result;
}
