// sbHttpEngine: the service operations, their request texts, the reply check and the progress step.
// Not locked: an engine is used by one thread at a time.
#include "sbEngine/sbHttpEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngineText.h"
#include "wsHttpClient.h"

using sbEngineText::Field;
using sbProtocol::AppendFormValue;

namespace {

const char kLoginPath[] = "/cgi-bin/client/login.cgi";
const char kLogoutPath[] = "/cgi-bin/client/logout.cgi";
const char kExplorePath[] = "/cgi-bin/client/explorer_user_data.cgi";
const char kLoadPath[] = "/cgi-bin/client/file_load.cgi";
const char kSavePath[] = "/cgi-bin/client/file_save.cgi";
const char kMkDirPath[] = "/cgi-bin/client/folder_create.cgi";
const char kDeletePath[] = "/cgi-bin/client/selected_delete.cgi";
const char kRenamePath[] = "/cgi-bin/client/selected_rename.cgi";
const char kMovePath[] = "/cgi-bin/client/buffer_paste.cgi";
const char kBoundary[] = "-----AaB03x2112ad-----";

// Bytes SendRequest puts after a request text: a space, the empty path of a bare host, CR LF, CR LF.
const size_t kRequestTail = 5;

// Pauses between tries of an idempotent request: a broken connection or a busy service often recovers at once,
// so the first pause is short; doubling spreads the tries of many clients; the cap keeps the last tries inside
// a deadline of a minute.
const DWORD kFirstBackOffMs = 250;
const DWORD kMaxBackOffMs = 4000;
// Another try is started only when the deadline leaves at least this much after the pause.
const DWORD kMinTryMs = 250;

DWORD NowSeconds() { return GetTickCount() / 1000u; }

// The session part every form but the login's begins with.
std::string SessionForm(const std::string& sst, const std::string& sid) {
  std::string body = "sst=";
  AppendFormValue(body, sst.c_str());
  body += "&sid=";
  AppendFormValue(body, sid.c_str());
  return body;
}

bool EqualNoCase(const std::string& a, const char* b) { return platform::AsciiCompareNoCase(a.c_str(), b) == 0; }

// The decimal value of a whole text ("-" allowed first); false for anything else.
bool ParseWholeNumber(const std::string& text, long long& value) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 18 || text.find_first_not_of("0123456789", i) != std::string::npos) {
    return false;
  }
  value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

sbHttpEngine::sbHttpEngine(const char* clientType)
    : m_nProxyEnabled(0),
      m_nProxyPort(80),
      m_strServer(sbProtocol::kDefaultServiceHost),
      m_nServerPort(80),
      m_nFirstTime(1),
      m_strClientType(clientType ? clientType : ""),
      m_wClientMajor(0),
      m_wClientMinor(0),
      m_nForceUpgrade(0),
      m_nUpgradeAvailable(0),
      m_wUpgradeMajor(0),
      m_wUpgradeMinor(0),
      m_nRequestDeadline(60),
      m_bRetries(true),
      m_nLastFailure(SB_FAIL_NONE),
      m_bServiceBusy(false),
      m_bFinalFailure(false),
      m_pClient(new wsHttpClient()),
      m_pCallback(nullptr),
      m_pNotification(new _sb_notification_()),
      m_pCallbackContext(nullptr) {
  m_strUpgradeUrl = "http://" + m_strServer + "/download/" + m_strClientType + ".exe";
  std::memset(m_pNotification, 0, sizeof *m_pNotification);
  m_pClient->SetReceiveHook(this, _progressStep);
  m_pClient->SetSendHook(this, _progressStep);
}

sbHttpEngine::~sbHttpEngine() {
  m_pClient->SetReceiveHook(nullptr, nullptr);
  m_pClient->SetSendHook(nullptr, nullptr);
  delete m_pClient;
  delete m_pNotification;
}

void sbHttpEngine::SetServerUrl(const char* host) { m_strServer = host ? host : ""; }

void sbHttpEngine::SetProxyAddress(const char* host, unsigned port) {
  m_strProxyAddress = host ? host : "";
  m_nProxyPort = static_cast<int>(port);
}

void sbHttpEngine::SetCallback(void* context, SBNOTIFYCALLBACK callback) {
  m_pCallbackContext = context;
  m_pCallback = callback;
}

void sbHttpEngine::SetLineTimeout(int seconds) { m_pClient->SetLineTimeout(seconds); }

int sbHttpEngine::GetLineTimeout() const { return m_pClient->GetLineTimeout(); }

void sbHttpEngine::SetRequestDeadline(int seconds) { m_nRequestDeadline = seconds < 1 ? 1 : seconds; }

void sbHttpEngine::SetMinTransferRate(unsigned bytesPerSecond, int windowSeconds) {
  m_pClient->SetMinTransferRate(bytesPerSecond, windowSeconds);
}

void sbHttpEngine::Interrupt() { m_pClient->Interrupt(); }

void sbHttpEngine::ClearInterrupt() { m_pClient->ClearInterrupt(); }

// ---- Tries and failures ----

int sbHttpEngine::_perform(bool retry, int exceptionResult, const std::function<int()>& attempt) {
  m_pClient->StartDeadline(static_cast<DWORD>(m_nRequestDeadline) * 1000u);
  int result = exceptionResult;
  DWORD backOff = kFirstBackOffMs;
  for (int tries = 1;; ++tries) {
    m_nLastFailure = SB_FAIL_NONE;
    m_bServiceBusy = false;
    m_bFinalFailure = false;
    try {
      result = attempt();
    } catch (...) {
      CX_CAUGHT_EXCEPTION();
      m_nLastFailure = SB_FAIL_LOCAL;
      result = exceptionResult;
      break;
    }
    if (result == 0) {
      m_nLastFailure = SB_FAIL_NONE;
      break;
    }
    if (m_nLastFailure == SB_FAIL_NONE) m_nLastFailure = SB_FAIL_LOCAL;
    // Only a failure another try may cure: nothing reached the service, the reply broke off, or it was busy.
    bool transient = m_nLastFailure == SB_FAIL_UNREACHABLE || m_nLastFailure == SB_FAIL_INCOMPLETE || m_bServiceBusy;
    if (!retry || !m_bRetries || !transient || m_bFinalFailure || tries >= kMaxTries) break;
    if (m_pClient->GetDeadlineLeft() < backOff + kMinTryMs) break;
    if (m_pClient->Pause(backOff) != 0) {
      m_nLastFailure = SB_FAIL_LOCAL;
      break;
    }
    backOff = backOff * 2 > kMaxBackOffMs ? kMaxBackOffMs : backOff * 2;
  }
  m_pClient->StopDeadline();
  return result;
}

int sbHttpEngine::_fail(int failure, int result) {
  m_nLastFailure = failure;
  if (failure == SB_FAIL_TIMEOUT) {
    m_strErrorText = SB_TEXT_REPLY_TIMED_OUT;
  } else if (failure == SB_FAIL_UNREACHABLE) {
    m_strErrorText = SB_TEXT_NO_CONNECTION;
  } else if (failure == SB_FAIL_INCOMPLETE) {
    m_strErrorText = SB_TEXT_REPLY_INCOMPLETE;
  }
  return result;
}

int sbHttpEngine::_transportFailure(int sent) const {
  // Interrupt shuts the connection down, which may look like any of the others.
  if (m_pClient->IsInterrupted()) return SB_FAIL_LOCAL;
  if (sent == WSHTTP_CONNECT || sent == WSHTTP_BAD_URL) return SB_FAIL_UNREACHABLE;
  int stop = m_pClient->GetStopReason();
  if (stop == WS_STOP_LINE || stop == WS_STOP_DEADLINE || stop == WS_STOP_RATE) return SB_FAIL_TIMEOUT;
  return SB_FAIL_INCOMPLETE;
}

int sbHttpEngine::_replyStatus() const {
  const char* statusLine = m_pClient->GetHeaderLine(0);
  return statusLine ? std::atoi(Field(statusLine, " ", 1).c_str()) : 0;
}

// ---- Requests ----

const char* sbHttpEngine::_connectHost() {
  if (m_nProxyEnabled) {
    m_pClient->SetPort(m_nProxyPort);
    return m_strProxyAddress.c_str();
  }
  m_pClient->SetPort(m_nServerPort);
  return m_strServer.c_str();
}

std::string sbHttpEngine::_requestPath(const char* path) const {
  return m_nProxyEnabled ? "http://" + m_strServer + path : std::string(path);
}

int sbHttpEngine::_httpBuildPostRequest(const char* path, const std::string& body, std::string& request) const {
  char version[64];
  // The minor has at least two digits: 1.5 reads 1.05 (the precision pads it, as "%02.2d" would).
  std::snprintf(version, sizeof version, "/%d.%2.2d\r\n", m_wClientMajor, m_wClientMinor);
  request = "POST " + _requestPath(path) + " HTTP/1.0\r\nHost: " + m_strServer +
            "\r\nContent-length: " + std::to_string(body.size()) + "\r\n";
  request += "User-Agent: " + m_strClientType + version;
  request += "Accept: *.*\r\n";
  request += "Content-type: application/x-www-form-urlencoded\r\n";
  request += "\r\n" + body + "\r\n";
  // Never cut: a cut request would act on a different path. Refuse what the service need not accept.
  if (request.size() + kRequestTail > sbProtocol::kMaxFormRequestBytes) {
    request.clear();
    return -1;
  }
  return 0;
}

int sbHttpEngine::_httpPostForm(const char* path, const std::string& body) {
  std::string request;
  if (_httpBuildPostRequest(path, body, request) != 0) return -1;
  return m_pClient->SendRequest(_connectHost(), request.c_str());
}

int sbHttpEngine::_httpSimpleForm(const char* path, const std::string& body) {
  int sent = _httpPostForm(path, body);
  if (sent == -1) return _fail(SB_FAIL_LOCAL, -1);
  if (sent != WSHTTP_OK && sent != WSHTTP_STALLED) return _fail(_transportFailure(sent), -1);
  return _httpReplyResult(sent);
}

int sbHttpEngine::_httpReplyResult(int sent) {
  _httpPreprocessReply();
  int check = _httpCheckResponse();
  m_bServiceBusy = m_pClient->GetHeadersComplete() && _replyStatus() == 503;
  if (sent == WSHTTP_OK && m_pClient->IsReplyWhole()) return check == 0 ? 0 : _fail(SB_FAIL_REFUSED, check);
  // A refusal stands once its header block is whole; anything else read from a broken reply may be a success
  // that never finished, so the operation counts as failed.
  if (check != 0 && m_pClient->GetHeadersComplete()) return _fail(SB_FAIL_REFUSED, check);
  m_strErrorText = SB_TEXT_REPLY_INCOMPLETE;
  return _fail(_transportFailure(sent), SB_ERR_INCOMPLETE);
}

void sbHttpEngine::_httpPreprocessReply() {
  m_strLastHeader.clear();
  for (int i = 0; const char* line = m_pClient->GetHeaderLine(i); ++i) {
    m_strLastHeader += line;
    m_strLastHeader += "\n";
  }
  m_strLastBody.clear();
  for (int i = 0; const char* line = m_pClient->GetBodyLine(i); ++i) m_strLastBody += line;
  m_strListing = sbEngineText::ExtractScript(m_strLastBody);
}

int sbHttpEngine::_httpCheckResponse() {
  const char* statusLine = m_pClient->GetHeaderLine(0);
  if (!statusLine) return -1;
  int status = std::atoi(Field(statusLine, " ", 1).c_str());
  bool hasStatus = false;
  bool hasWarning = false;
  bool statusReadable = true;
  long long xStatus = 0;
  for (int i = 0; const char* line = m_pClient->GetHeaderLine(i); ++i) {
    std::string name = Field(line, ":", 0);
    if (EqualNoCase(name, "X-Status")) {
      std::string value = Field(line, ":", 1);
      hasStatus = true;
      // A value longer than 31 characters or not a number is unreadable: the reply is not taken as success.
      statusReadable = value.size() <= 31 && ParseWholeNumber(sbEngineText::TrimSpaces(value), xStatus) &&
                       xStatus >= -2147483647LL && xStatus <= 2147483647LL;
    } else if (EqualNoCase(name, "Warning")) {
      hasWarning = true;
      std::string text = sbEngineText::TrimSpaces(Field(line, ":", 1));
      if (!text.empty() && text.front() == '"') text.erase(0, 1);
      if (!text.empty() && text.back() == '"') text.pop_back();
      size_t semicolon = text.find(';');
      if (semicolon != std::string::npos) {
        size_t next = text.find(';', semicolon + 1);
        std::string part =
            text.substr(semicolon + 1, next == std::string::npos ? std::string::npos : next - semicolon - 1);
        if (!part.empty()) text = part;
      }
      m_strErrorText = text;
    }
  }
  switch (status) {
    case 100:
    case 101:
    case 201:
    case 202:
    case 203:
    case 204:
    case 205:
    case 206:
    case 300:
    case 301:
    case 303:
    case 304:
    case 305:
      return status;
    case 200:
    case 302:
      if (hasStatus && hasWarning) return statusReadable ? static_cast<int>(xStatus) : -1;
      return 0;
    default:
      return -1;
  }
}

// ---- Progress ----

void sbHttpEngine::_beginTransfer(const char* localFile, const char* remoteFile, unsigned long total) {
  std::memset(m_pNotification, 0, sizeof *m_pNotification);
  platform::CopyTextCut(m_pNotification->m_szLocalFile, sizeof m_pNotification->m_szLocalFile,
                        localFile ? localFile : "");
  platform::CopyTextCut(m_pNotification->m_szRemoteFile, sizeof m_pNotification->m_szRemoteFile,
                        remoteFile ? remoteFile : "");
  m_pNotification->m_nKind = SB_NOTIFY_PROGRESS;
  m_pNotification->m_dwBytesTotal = total > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

int sbHttpEngine::_progressStep(void* context, unsigned count) {
  sbHttpEngine* engine = static_cast<sbHttpEngine*>(context);
  _sb_notification_* n = engine->m_pNotification;
  n->m_dwCurrentTime = NowSeconds();
  n->m_nKind = SB_NOTIFY_PROGRESS;
  n->m_dwBytesDone = count;
  if (count > n->m_dwBytesTotal) n->m_dwBytesTotal = count;
  std::snprintf(n->m_szText, sizeof n->m_szText, "Transferred %lu bytes", static_cast<unsigned long>(count));
  if (!engine->m_pCallback) return 1;
  try {
    return engine->m_pCallback(engine->m_pCallbackContext, n);
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 0;
  }
}

// ---- Operations ----

int sbHttpEngine::HTTP_Login(const char* user, const char* password) {
  return _perform(true, -1, [&] { return _login(user, password); });
}

int sbHttpEngine::_login(const char* user, const char* password) {
  if (!m_strSST.empty() && !m_strSID.empty()) return 0;
  m_strUsername = user ? user : "";
  m_strPassword = password ? password : "";
  std::string body = "user=";
  AppendFormValue(body, m_strUsername.c_str());
  body += "&pass=";
  AppendFormValue(body, m_strPassword.c_str());
  int sent = _httpPostForm(kLoginPath, body);
  if (sent == -1) return _fail(SB_FAIL_LOCAL, -1);
  // A broken reply may carry cut tokens: it is a failed connection, never a session.
  if (sent != WSHTTP_OK || !m_pClient->IsReplyWhole()) {
    _fail(_transportFailure(sent), 2);
    if (m_nLastFailure != SB_FAIL_TIMEOUT) m_strErrorText = SB_TEXT_NO_CONNECTION;
    m_strLastHeader = SB_TEXT_CONNECT_FAILED;
    return 2;
  }
  _httpPreprocessReply();
  int status = _replyStatus();
  m_bServiceBusy = status == 503;
  int result = 3;
  if (status != 302) {
    _httpCheckResponse();
  } else {
    const char* firstBody = m_pClient->GetBodyLine(0);
    result = (firstBody && *firstBody) ? 3 : 0;
    // An "error" field ends the whole search: no later Location line may bring tokens back.
    bool stop = false;
    for (int i = 0; !stop && m_pClient->GetHeaderLine(i); ++i) {
      const char* line = m_pClient->GetHeaderLine(i);
      if (!EqualNoCase(Field(line, ":", 0), "Location")) continue;
      std::string location = line;
      for (int f = 0; !stop; ++f) {
        std::string field = Field(location, "?&=", f);
        if (field.empty()) break;
        if (EqualNoCase(field, "sst")) {
          m_strSST = Field(location, "?&=", f + 1);
        } else if (EqualNoCase(field, "sid")) {
          m_strSID = Field(location, "?&=", f + 1);
        } else if (EqualNoCase(field, "error")) {
          m_strSST.clear();
          m_strSID.clear();
          result = 3;
          stop = true;
        }
      }
    }
  }
  if (m_strSST.empty() || m_strSID.empty()) {
    m_strSST.clear();
    m_strSID.clear();
    if (m_strErrorText.empty()) m_strErrorText = SB_TEXT_LOGIN_FAILED;
    // A login that left no session is never reported as a success.
    result = 3;
  }
  return result == 0 ? 0 : _fail(SB_FAIL_REFUSED, result);
}

int sbHttpEngine::HTTP_Logout() {
  return _perform(false, -1, [&] { return _logout(); });
}

int sbHttpEngine::_logout() {
  if (m_strSST.empty()) return 0;
  int sent = _httpPostForm(kLogoutPath, SessionForm(m_strSST, m_strSID));
  m_strSST.clear();
  m_strSID.clear();
  if (sent == WSHTTP_OK) return 0;
  return _fail(sent == -1 ? SB_FAIL_LOCAL : _transportFailure(sent), -1);
}

int sbHttpEngine::HTTP_Explore(const char* folder, const char* localFile) {
  return _perform(true, -1, [&] { return _explore(folder, localFile); });
}

int sbHttpEngine::_explore(const char* folder, const char* localFile) {
  if (m_strSST.empty() || m_strSID.empty()) return _fail(SB_FAIL_LOCAL, -1);
  std::string target = localFile ? localFile : "";
  size_t slash = target.find_last_of('\\');
  std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash);
  if (!directory.empty()) CXAPI_CreatePath(directory.c_str());
  std::string body = SessionForm(m_strSST, m_strSID) + "&folder_current=";
  AppendFormValue(body, folder);
  body += "&single=1";
  int sent = _httpPostForm(kExplorePath, body);
  if (sent == -1) return _fail(SB_FAIL_LOCAL, -1);
  if (sent != WSHTTP_OK && sent != WSHTTP_STALLED) return _fail(_transportFailure(sent), -1);
  // An expired session or any refusal must not become an (empty) folder: nothing is written then.
  int check = _httpReplyResult(sent);
  if (check != 0) return check;
  // A clean close can cut a listing anywhere; only the script's end or the stated length (checked above) shows
  // that no item is missing.
  size_t open = m_strLastBody.find("<SCRIPT>");
  bool closed = open != std::string::npos && m_strLastBody.find("</SCRIPT>", open + 8) != std::string::npos;
  bool known = closed || m_pClient->GetContentLength() >= 0;
  if (!known) return _fail(_transportFailure(sent), SB_ERR_INCOMPLETE);
  std::string text = sbEngineText::UnescapeListing(m_strListing);
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  if (!directory.empty()) CXAPI_CreatePath(directory.c_str());
  return sbEngineText::WriteFileWhole(target, lines) ? 0 : _fail(SB_FAIL_LOCAL, -1);
}

int sbHttpEngine::HTTP_GetFile(const char* localFile, const char* remoteFile, unsigned long expectedSize) {
  return _perform(true, -1, [&] { return _getFile(localFile, remoteFile, expectedSize); });
}

int sbHttpEngine::_getFile(const char* localFile, const char* remoteFile, unsigned long expectedSize) {
  _beginTransfer(localFile, remoteFile, expectedSize);
  std::string body = SessionForm(m_strSST, m_strSID) + "&sFileCurrent=";
  AppendFormValue(body, remoteFile);
  body += "&mime=download&source=client.name.version";
  std::string request;
  if (_httpBuildPostRequest(kLoadPath, body, request) != 0) return _fail(SB_FAIL_LOCAL, -1);
  m_pNotification->m_dwStartTime = m_pNotification->m_dwCurrentTime = NowSeconds();
  std::string target = localFile ? localFile : "";
  std::string temp = sbEngineText::TempBeside(target);
  int sent = m_pClient->SendRequestGetFile(_connectHost(), request.c_str(), temp.c_str());
  if (sent == WSHTTP_CONNECT || sent == WSHTTP_BAD_URL || sent == WSHTTP_SEND) {
    DeleteFileA(temp.c_str());
    return _fail(_transportFailure(sent), -1);
  }
  if (sent == 5 + 2 || sent == 5 + 5 || sent == 5 + 6) {
    // The body could not be stored, or the callback stopped it: a failure on this side.
    DeleteFileA(temp.c_str());
    return _fail(SB_FAIL_LOCAL, -1);
  }
  int check = _httpReplyResult(sent);
  if (check != 0) {
    DeleteFileA(temp.c_str());
    return check;
  }
  // A stated length shows that the body is all there; the length is the service's, whatever size the caller
  // expected. A reply that ends by the close (HTTP/1.0 allows it) may have been cut anywhere: it is whole only
  // when it holds exactly the size the caller knows from the listing. Another try would get the same reply.
  uint64_t received = 0;
  if (m_pClient->GetContentLength() < 0 &&
      !(expectedSize > 0 && platform::DosStat(temp.c_str(), &received, nullptr, nullptr) && received == expectedSize)) {
    DeleteFileA(temp.c_str());
    m_bFinalFailure = true;
    return _fail(SB_FAIL_INCOMPLETE, SB_ERR_INCOMPLETE);
  }
  return sbEngineText::ReplaceWithTemp(temp, target) ? 0 : _fail(SB_FAIL_LOCAL, -1);
}

int sbHttpEngine::HTTP_PutFile(const char* localFile, const char* remotePath, unsigned long size) {
  return _perform(false, -1, [&] { return _putFile(localFile, remotePath, size); });
}

int sbHttpEngine::_putFile(const char* localFile, const char* remotePath, unsigned long size) {
  _beginTransfer(localFile, remotePath, size);
  HANDLE file =
      CreateFileA(localFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return _fail(SB_FAIL_LOCAL, -1);
  DWORD high = 0;
  SetLastError(NO_ERROR);
  DWORD low = GetFileSize(file, &high);
  CloseHandle(file);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return _fail(SB_FAIL_LOCAL, -1);
  uint64_t fileSize = (static_cast<uint64_t>(high) << 32) | low;
  m_pNotification->m_dwBytesTotal = fileSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(fileSize);

  std::string remote = remotePath ? remotePath : "";
  size_t slash = remote.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : remote.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
  const std::string boundary = kBoundary;
  // The text parts are form values like those of every other request: the service decodes them, so a '%' in a
  // folder name must travel encoded or the file lands in another folder.
  std::string preamble;
  preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"sst\"\r\n\r\n" +
              sbProtocol::EncodeFormValue(m_strSST.c_str()) + "\r\n";
  preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n" +
              sbProtocol::EncodeFormValue(m_strSID.c_str()) + "\r\n";
  preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"sFolderCurrent\"\r\n\r\n" +
              sbProtocol::EncodeFormValue(folder.c_str()) + "\r\n";
  preamble += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_to_upload_01\"; filename=\"" +
              sbProtocol::EncodeMultipartFileName(name.c_str()) + "\"\r\n";
  preamble += "Content-Type: application/x-www-form-urlencoded\r\n";
  preamble += "\r\n";
  std::string trailer = "\r\n--" + boundary + "--";
  uint64_t contentLength = preamble.size() + fileSize + trailer.size();

  char version[64];
  std::snprintf(version, sizeof version, "/%d.%2.2d\r\n", m_wClientMajor, m_wClientMinor);
  std::string head = "POST " + _requestPath(kSavePath) + " HTTP/1.0\r\nHost:" + m_strServer + "\r\n";
  head += "Accept: */*\r\n";
  head += "User-Agent: " + m_strClientType + version;
  head += "Connection: Keep-Alive\r\n";
  head += "Content-type: multipart/form-data, boundary=" + boundary + "\r\n";
  head += "Content-length: " + std::to_string(contentLength) + "\r\n\r\n";
  head += preamble;
  if (head.size() > sbProtocol::kMaxFormRequestBytes) return _fail(SB_FAIL_LOCAL, -1);

  m_pNotification->m_dwStartTime = m_pNotification->m_dwCurrentTime = NowSeconds();
  int sent = m_pClient->SendRequestWithFile(_connectHost(), head.c_str(), localFile, trailer.c_str(),
                                            static_cast<int64_t>(fileSize));
  if (sent == WSHTTP_FILE_PART) {
    // A send that failed is the network's doing; a short or unreadable file, or a stop, is this side's.
    return _fail(m_pClient->GetFilePartResult() == 2 ? _transportFailure(sent) : SB_FAIL_LOCAL, -1);
  }
  if (sent != WSHTTP_OK && sent != WSHTTP_STALLED) return _fail(_transportFailure(sent), -1);
  return _httpReplyResult(sent);
}

// Item operations are not retried: whether one that broke off was carried out is for the caller to find out
// from the service's state.
int sbHttpEngine::HTTP_MkDir(const char* folderPath) {
  return _perform(false, -1, [&] {
    std::string body = SessionForm(m_strSST, m_strSID) + "&sFolderCurrent=&sFolderNew=";
    AppendFormValue(body, folderPath);
    return _httpSimpleForm(kMkDirPath, body);
  });
}

int sbHttpEngine::HTTP_Delete(const char* itemPath) {
  return _perform(false, -1, [&] {
    std::string body = SessionForm(m_strSST, m_strSID) + "&sFolderCurrent=&sItemCurrent=";
    AppendFormValue(body, itemPath);
    return _httpSimpleForm(kDeletePath, body);
  });
}

int sbHttpEngine::HTTP_Rename(const char* oldPath, const char* newPath) {
  return _perform(false, -1, [&] { return _rename(oldPath, newPath); });
}

int sbHttpEngine::_rename(const char* oldPath, const char* newPath) {
  std::string item = oldPath ? oldPath : "";
  std::string newName = newPath ? newPath : "";
  size_t slash = newName.find_last_of('/');
  if (slash != std::string::npos) newName.erase(0, slash + 1);
  if (!newName.empty() && newName[0] == '/') newName.erase(0, 1);
  if (!item.empty() && item[0] == '/') item.erase(0, 1);
  slash = item.find_last_of('/');
  std::string folder = slash == std::string::npos ? item : item.substr(0, slash);
  std::string body = SessionForm(m_strSST, m_strSID) + "&sFolderCurrent=";
  AppendFormValue(body, folder.c_str());
  body += "&sItemCurrent=";
  AppendFormValue(body, item.c_str());
  body += "&sItemNew=";
  AppendFormValue(body, newName.c_str());
  return _httpSimpleForm(kRenamePath, body);
}

int sbHttpEngine::HTTP_Move(const char* itemPath, const char* newFolder) {
  return _perform(false, -1, [&] {
    std::string body = SessionForm(m_strSST, m_strSID) + "&type=move&sFile=";
    AppendFormValue(body, itemPath);
    body += "+&sFolderCurrent=&sItemCurrent=";
    AppendFormValue(body, itemPath);
    body += "&sFolderNew=";
    AppendFormValue(body, newFolder);
    return _httpSimpleForm(kMovePath, body);
  });
}
