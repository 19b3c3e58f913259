// The service's endpoints under /cgi-bin/client/ and /download/.
// Threading: see Service.h.
#include "Service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "FormData.h"
#include "sbEngine/sbProtocol.h"

namespace sbServer {

namespace {

// Routes each HTTP request by path and method, reads its form, checks the session and hands the
// work to the account store or the file store. File operations take their account from the checked
// session, not from a name in the request. Refused operations travel as status 200 with the real
// code in extra headers, while malformed or misdirected requests get plain HTTP error statuses.
// Uploads leave the common path early, because their multipart body is streamed to the file store
// in pieces instead of being read whole as a form. The stores must be opened through Open before
// Handle can serve from them.
constexpr const char* kCgiPrefix = "/cgi-bin/client/";
constexpr const char* kDownloadPrefix = "/download/";
constexpr size_t kPartHeaderLimit = 4096;  // one header line of a multipart part

HttpReply _Refusal(const sbProtocol::Refusal& refusal) {
  HttpReply reply;
  reply.status = 200;
  char warning[128];
  // snprintf cuts the text to fit the array, so a longer refusal text loses its end but the header
  // value stays terminated.
  std::snprintf(warning, sizeof warning, sbProtocol::kWarningFormat, refusal.status, refusal.text);
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.headers.emplace_back("X-Status", std::to_string(refusal.status));
  reply.headers.emplace_back("Warning", warning);
  reply.logNote = "refused " + std::to_string(refusal.status);
  return reply;
}

HttpReply _Done(const char* note) {
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.logNote = note;
  return reply;
}

HttpReply _HttpError(int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/html");
  reply.body = "<HTML><BODY>" + std::to_string(status) + "</BODY></HTML>\n";
  return reply;
}

// Maps a store result to a reply. Success is included, so handlers can return the result of a
// store call through here without testing it first.
HttpReply _FileRefusal(FileResult result) {
  switch (result) {
    case FileResult::kOk:
      return _Done("ok");
    case FileResult::kNotFound:
      return _Refusal(sbProtocol::kNotFound);
    case FileResult::kExists:
      return _Refusal(sbProtocol::kExists);
    case FileResult::kBadRequest:
      return _Refusal(sbProtocol::kBadRequest);
    case FileResult::kQuotaExceeded:
      return _Refusal(sbProtocol::kQuotaExceeded);
    case FileResult::kFailed:
    default:
      // Any result without a case of its own is answered as a server error, so a newly added
      // FileResult value is refused until it gets a case here.
      return _Refusal(sbProtocol::kServerError);
  }
}

const std::string* _Field(const std::map<std::string, std::string>& form, const char* name) {
  auto found = form.find(name);
  return found == form.end() ? nullptr : &found->second;
}

// A value for a key=value line of the client information: no '=' (the client cuts there), no control characters.
std::string _InfoValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (c >= 32 && c != 127 && c != '=') out.push_back(static_cast<char>(c));
  return out;
}

// An account name as the request log shows it: no control characters or quotes, bounded.
std::string _LoggableName(const std::string& name) {
  std::string out;
  // Only the first 64 bytes are examined and each replaced byte stays one byte, so a name of 70
  // bytes is logged as 64 characters and "...".
  for (unsigned char c : name.substr(0, 64)) out.push_back(c < 32 || c == 127 || c == '"' ? '?' : static_cast<char>(c));
  if (name.size() > 64) out += "...";
  return out;
}

// Accepts the characters of host names, ports and bracketed IPv6 addresses, such as "[::1]:8080".
// A slash, space or line break fails, which keeps the host from altering the rest of the
// client_url line it is put into.
bool _IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

// The value of a parameter (name="value" or name=value) of a Content-Disposition header; false when absent.
bool _DispositionParameter(const std::string& header, const std::string& name, std::string& value) {
  size_t at = 0;
  while ((at = header.find(name + "=", at)) != std::string::npos) {
    // A match must start the header or follow a separator. Looking for "name" in "filename=" finds
    // a match after the "e", which is passed over, so a file name is not mistaken for the field's
    // name.
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';' || header[at - 1] == '\t') break;
    at += name.size();
  }
  if (at == std::string::npos) return false;
  size_t start = at + name.size() + 1;
  if (start < header.size() && header[start] == '"') {
    // A quoted value ends at the next quote; a backslash in front of it has no special meaning. A
    // value without its closing quote counts as absent.
    size_t close = header.find('"', start + 1);
    if (close == std::string::npos) return false;
    value = header.substr(start + 1, close - start - 1);
  } else {
    size_t end = header.find(';', start);
    value = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  }
  return true;
}

}  // namespace

// The account store takes the clock from m_options, not from the parameter, which has been moved
// from by then. This relies on m_options being declared before m_accounts in the class.
Service::Service(ServiceOptions options)
    : m_options(std::move(options)), m_accounts(m_options.clock), m_throttle(m_options.login) {}

bool Service::Open(std::string& error) {
  // An existing root is accepted as it is. Only the last folder of the path is created, so its
  // parent has to exist; a new root is accessible to its owner alone.
  if (mkdir(m_options.root.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + m_options.root + ": " + strerror(errno);
    return false;
  }
  // The file store receives the address of the account store before that store is opened. The
  // first failure ends the chain and leaves its message in error.
  return m_files.Open(m_options.root, error, &m_accounts) &&
         m_accounts.Open(m_options.root + "/" + kDatabaseName, m_options.strength, error);
}

AccountStore::AddResult Service::AddAccount(const std::string& name, const std::string& password, uint64_t quota) {
  int64_t id = 0;
  AccountStore::AddResult result = m_accounts.AddAccount(name, password, quota, id);
  // The account has to be stored first, because its new id is what the folder is prepared for. A
  // failure to prepare the folder is reported as kFailed.
  if (result == AccountStore::AddResult::kAdded && m_files.PrepareAccount(id) != FileResult::kOk)
    return AccountStore::AddResult::kFailed;
  return result;
}

std::string Service::ListingDate(int64_t seconds) {
  // A fixed table keeps the month names English whatever the locale, as the client's date form
  // needs.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  // gmtime_r gives null when the year does not fit its field; the entry then gets a fixed date
  // instead of failing the listing.
  if (!gmtime_r(&when, &parts)) return "01 Jan 1980 00:00:00";
  char text[40];
  // tm_mon counts from 0 and tm_year from 1900. 943266600 seconds, for example, become "22 Nov
  // 1999 10:30:00".
  std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d", parts.tm_mday, kMonths[parts.tm_mon],
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string Service::ListingText(uint64_t usedBytes, uint64_t quotaBytes, const std::vector<ListingEntry>& entries) {
  // 1500 bytes used and a quota of 5999 give "2,5": rounding used up and total down means the free
  // space shown is not more than there is.
  std::string text =
      std::to_string(usedBytes / 1000 + (usedBytes % 1000 ? 1 : 0)) + "," + std::to_string(quotaBytes / 1000) + "\n";
  size_t length = text.size();
  // The 48 covers the longest tail of a line: 3 for the flag, 20 digits of size, a comma, 20
  // characters of date and the line feed make 45.
  for (const ListingEntry& entry : entries) length += entry.name.size() + 48;  // flag, size, date, separators
  text.reserve(length);
  for (const ListingEntry& entry : entries) {
    text += entry.name;
    text += entry.folder ? ",1," : ",0,";
    text += std::to_string(entry.size);
    text += ',';
    text += ListingDate(entry.modified);
    text += '\n';
  }
  return text;
}

// Reads a multipart upload as the client writes it, as its bytes arrive: the fields before the file part (at most
// Service::kFormLimit bytes of them, read before the session is known), then the session check and the quota
// reservation, then the file's bytes straight into the upload file. The file part is the last: its bytes end where
// the closing delimiter (and perhaps a final line break) start, counted from Content-Length, so file bytes that
// happen to look like the boundary stay file bytes.
class UploadReader : public HttpBodyReader {
 public:
  UploadReader(Service& service, const HttpRequest& request, const std::string& boundary)
      : m_service(service),
        m_nLength(static_cast<uint64_t>(std::max<int64_t>(0, request.contentLength))),
        m_opening("--" + boundary),
        m_delimiter("\r\n--" + boundary),
        m_closing(m_delimiter + "--") {}

  // A refused upload's remaining bytes are taken and dropped: the client sends its whole file before it reads the
  // reply, and the library answers only once the body is whole. No thread waits for them meanwhile, and the
  // server's minimum rate and request deadline bound how long they may take.
  bool Take(const char* data, size_t size) override {
    if (m_bRefused) return true;
    if (m_state == State::kFile) return _TakeFile(data, size);
    m_buffer.append(data, size);
    for (;;) {
      Step step = _Parse();
      if (step == Step::kMore || step == Step::kRefused) return true;
      if (m_state == State::kFile) {
        std::string rest = m_buffer.substr(m_nPos);
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        return _TakeFile(rest.data(), rest.size());
      }
    }
  }

  HttpReply Finish() override {
    if (m_bRefused) return m_reply;
    if (m_state != State::kFile) return _Refusal(sbProtocol::kBadRequest);  // the body ended before the file
    size_t keep;
    const std::string closingLine = m_closing + "\r\n";
    if (m_tail.size() >= closingLine.size() &&
        m_tail.compare(m_tail.size() - closingLine.size(), std::string::npos, closingLine) == 0)
      keep = m_tail.size() - closingLine.size();
    else if (m_tail.size() >= m_closing.size() &&
             m_tail.compare(m_tail.size() - m_closing.size(), std::string::npos, m_closing) == 0)
      keep = m_tail.size() - m_closing.size();
    else
      return _Refusal(sbProtocol::kBadRequest);
    if (!m_upload.Write(m_tail.data(), keep)) return _Refusal(sbProtocol::kServerError);
    FileResult committed = m_upload.Commit();
    if (committed != FileResult::kOk) return _FileRefusal(committed);
    HttpReply reply = _Done("upload");
    reply.logNote = "upload " + std::to_string(m_upload.Written());
    return reply;
  }

 private:
  enum class State { kPreamble, kHeaders, kValue, kFile };
  enum class Step { kDone, kMore, kRefused };

  Step _Refuse(HttpReply reply) {
    m_reply = std::move(reply);
    m_bRefused = true;
    return Step::kRefused;
  }

  // One line without its line end (CR LF, or a lone LF) from the buffer.
  Step _Line(std::string& line, size_t limit) {
    size_t end = m_buffer.find('\n', m_nPos);
    if (end == std::string::npos)
      return m_buffer.size() - m_nPos > limit ? _Refuse(_Refusal(sbProtocol::kBadRequest)) : Step::kMore;
    line = m_buffer.substr(m_nPos, end - m_nPos);
    m_nPos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() <= limit ? Step::kDone : _Refuse(_Refusal(sbProtocol::kBadRequest));
  }

  // The bytes up to the next delimiter; last tells whether the closing "--" followed it.
  Step _Value(std::string& value, bool& last) {
    size_t at = m_buffer.find(m_delimiter, std::max(m_nPos, m_nSearchFrom));
    if (at == std::string::npos || m_buffer.size() < at + m_delimiter.size() + 2) {
      // The next search starts where a delimiter could still begin, so a dripped value is not searched again.
      if (at == std::string::npos && m_buffer.size() > m_delimiter.size())
        m_nSearchFrom = m_buffer.size() - m_delimiter.size();
      if (m_buffer.size() - m_nPos > Service::kFormLimit + m_delimiter.size() + 2)
        return _Refuse(_Refusal(sbProtocol::kBadRequest));
      return Step::kMore;
    }
    value = m_buffer.substr(m_nPos, at - m_nPos);
    std::string after = m_buffer.substr(at + m_delimiter.size(), 2);
    m_nPos = at + m_delimiter.size() + 2;
    m_nSearchFrom = 0;
    last = after == "--";
    return last || after == "\r\n" ? Step::kDone : _Refuse(_Refusal(sbProtocol::kBadRequest));
  }

  // One step of the fields before the file part: kDone when it advanced (the state may have become kFile).
  Step _Parse() {
    std::string line;
    Step step = Step::kDone;
    switch (m_state) {
      case State::kPreamble:
        // Text before the first delimiter line is a preamble that carries nothing.
        step = _Line(line, kPartHeaderLimit);
        if (step == Step::kDone && line == m_opening) m_state = State::kHeaders;
        break;
      case State::kHeaders:
        step = _Line(line, kPartHeaderLimit);
        if (step != Step::kDone) break;
        if (line.empty()) {
          m_name.clear();
          if (!_DispositionParameter(m_disposition, "name", m_name)) return _Refuse(_Refusal(sbProtocol::kBadRequest));
          std::string fileName;
          bool file = _DispositionParameter(m_disposition, "filename", fileName);
          m_disposition.clear();
          if (file) {
            if (m_nPos > Service::kFormLimit) return _Refuse(_Refusal(sbProtocol::kBadRequest));
            return _BeginFile(fileName);
          }
          m_state = State::kValue;
        } else {
          size_t colon = line.find(':');
          if (colon != std::string::npos && EqualsNoCase(line.substr(0, colon), "Content-Disposition"))
            m_disposition = line.substr(colon + 1);
        }
        break;
      case State::kValue: {
        std::string value;
        bool last = false;
        step = _Value(value, last);
        if (step != Step::kDone) break;
        m_fields.emplace(m_name, value);
        if (last) return _Refuse(_Refusal(sbProtocol::kBadRequest));  // no file part
        m_state = State::kHeaders;
        break;
      }
      case State::kFile:
        break;
    }
    if (step == Step::kDone && m_nPos > Service::kFormLimit) return _Refuse(_Refusal(sbProtocol::kBadRequest));
    return step;
  }

  // The file part begins: the session, the folder and the name are checked, and the upload reserved.
  Step _BeginFile(const std::string& fileName) {
    const std::string* sst = _Field(m_fields, "sst");
    const std::string* sid = _Field(m_fields, "sid");
    std::string sessionToken, sessionId;
    if (!sst || !sid || !DecodeFormText(*sst, sessionToken) || !DecodeFormText(*sid, sessionId) ||
        !m_service.m_accounts.CheckSession(sessionToken, sessionId, m_account))
      return _Refuse(_Refusal(sbProtocol::kNoSession));
    const std::string* folderText = _Field(m_fields, "sFolderCurrent");
    std::string folderPath, name;
    std::vector<std::string> folder;
    if (!DecodeFormText(folderText ? *folderText : std::string(), folderPath) || !SplitServicePath(folderPath, folder))
      return _Refuse(_Refusal(sbProtocol::kBadName));
    if (!DecodeFormText(fileName, name) || !sbProtocol::IsAcceptedName(name.c_str()))
      return _Refuse(_Refusal(sbProtocol::kBadName));
    uint64_t remaining = m_nLength - std::min<uint64_t>(m_nLength, m_nPos);
    if (remaining < m_closing.size()) return _Refuse(_Refusal(sbProtocol::kBadRequest));
    FileResult begun = m_service.m_files.BeginUpload(m_account.id, m_account.quota, folder, name,
                                                     remaining - m_closing.size(), m_upload);
    if (begun != FileResult::kOk) return _Refuse(_FileRefusal(begun));
    const uint64_t held = m_closing.size() + 2;  // the closing delimiter with an optional line break
    m_nDirect = remaining > held ? remaining - held : 0;
    m_state = State::kFile;
    return Step::kDone;
  }

  bool _TakeFile(const char* data, size_t size) {
    size_t direct = static_cast<size_t>(std::min<uint64_t>(size, m_nDirect));
    if (direct > 0 && !m_upload.Write(data, direct)) {
      _Refuse(_Refusal(sbProtocol::kServerError));
      return true;
    }
    m_nDirect -= direct;
    m_tail.append(data + direct, size - direct);
    return true;
  }

  Service& m_service;
  uint64_t m_nLength;  // the body's Content-Length
  const std::string m_opening;
  const std::string m_delimiter;
  const std::string m_closing;
  State m_state = State::kPreamble;
  std::string m_buffer;  // the body before the file part
  size_t m_nPos = 0;     // how far the buffer has been read
  size_t m_nSearchFrom = 0;
  std::string m_disposition;  // of the part whose headers are being read
  std::string m_name;         // of the field whose value is being read
  std::map<std::string, std::string> m_fields;
  Account m_account;
  UploadFile m_upload;
  uint64_t m_nDirect = 0;  // file bytes still to write as they come
  std::string m_tail;      // the last bytes of the body: the file's end and the closing delimiter
  bool m_bRefused = false;
  HttpReply m_reply;  // the refusal, once m_bRefused
};

// Collects a form body of at most Service::kFormLimit bytes (the server bounds it by Content-Length, which the
// service checked against the limit) and answers it once it is whole.
class FormReader : public HttpBodyReader {
 public:
  FormReader(Service& service, const HttpRequest& request, std::string endpoint)
      : m_service(service), m_request(request), m_endpoint(std::move(endpoint)) {
    m_text.reserve(static_cast<size_t>(std::max<int64_t>(0, request.contentLength)));
  }
  bool Take(const char* data, size_t size) override {
    m_text.append(data, std::min(size, Service::kFormLimit - std::min(Service::kFormLimit, m_text.size())));
    return true;
  }
  HttpReply Finish() override { return m_service._Form(m_request, m_endpoint, m_text); }

 private:
  Service& m_service;
  HttpRequest m_request;
  std::string m_endpoint;
  std::string m_text;
};

HttpAnswer Service::Handle(const HttpRequest& request) {
  try {
    return _Dispatch(request);
  } catch (...) {
    HttpReply reply = _HttpError(500);
    reply.logNote = "exception";
    return HttpAnswer::Now(std::move(reply));
  }
}

HttpAnswer Service::_Dispatch(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path.rfind(kDownloadPrefix, 0) == 0) {
    if (request.method != "GET") return HttpAnswer::Now(_HttpError(405));
    return HttpAnswer::Now(_Installer(request));
  }
  if (path.rfind(kCgiPrefix, 0) != 0) return HttpAnswer::Now(_HttpError(404));
  std::string endpoint = path.substr(std::strlen(kCgiPrefix));
  static const char* const kEndpoints[] = {
      "login.cgi",         "logout.cgi",          "explorer_user_data.cgi", "file_load.cgi",    "file_save.cgi",
      "folder_create.cgi", "selected_delete.cgi", "selected_rename.cgi",    "buffer_paste.cgi", "client_info.cgi"};
  bool known = false;
  for (const char* name : kEndpoints) known = known || endpoint == name;
  if (!known) return HttpAnswer::Now(_HttpError(404));
  if (request.method != "POST") return HttpAnswer::Now(_HttpError(405));
  if (endpoint == "file_save.cgi") {
    const std::string* contentType = request.Header("Content-Type");
    std::string boundary;
    const std::string kMultipart = "multipart/form-data";
    if (!contentType || !EqualsNoCase(contentType->substr(0, kMultipart.size()), kMultipart) ||
        !ParseBoundary(*contentType, boundary))
      return HttpAnswer::Now(_Refusal(sbProtocol::kBadRequest));
    return HttpAnswer::Read(std::make_unique<UploadReader>(*this, request, boundary));
  }
  if (request.contentLength > static_cast<int64_t>(kFormLimit)) return HttpAnswer::Now(_HttpError(413));
  return HttpAnswer::Read(std::make_unique<FormReader>(*this, request, endpoint));
}

HttpReply Service::_Form(const HttpRequest& request, const std::string& endpoint, const std::string& text) {
  std::map<std::string, std::string> form;
  if (!ParseForm(text, form)) {
    // A NUL byte names nothing: a login with one fails as a wrong password would, anything else is a bad name.
    if (endpoint == "login.cgi")
      form.clear();
    else
      return _Refusal(sbProtocol::kBadName);
  }
  if (endpoint == "login.cgi") return _Login(request, form);
  if (endpoint == "logout.cgi") return _Logout(form);
  if (endpoint == "client_info.cgi") return _ClientInfo(request, form);

  const std::string* sst = _Field(form, "sst");
  const std::string* sid = _Field(form, "sid");
  Account account;
  if (!sst || !sid || !m_accounts.CheckSession(*sst, *sid, account)) return _Refusal(sbProtocol::kNoSession);
  if (endpoint == "explorer_user_data.cgi") return _Explore(account, form);
  if (endpoint == "file_load.cgi") return _Load(account, form);
  if (endpoint == "folder_create.cgi") return _MakeFolder(account, form);
  if (endpoint == "selected_delete.cgi") return _Delete(account, form);
  if (endpoint == "selected_rename.cgi") return _Rename(account, form);
  return _Paste(account, form);
}

HttpReply Service::_Login(const HttpRequest& request, const std::map<std::string, std::string>& form) {
  const std::string* user = _Field(form, "user");
  const std::string* password = _Field(form, "pass");
  std::string sst, sid;
  AccountStore::LoginResult result = AccountStore::LoginResult::kRefused;
  int64_t now = m_options.clock ? m_options.clock() : static_cast<int64_t>(time(nullptr));
  // While failures delay this address (or this account from it), an attempt is refused unchecked, at once, with
  // the answer of a wrong password: no thread waits, and a guess in the delay learns nothing.
  int64_t wait = user ? m_throttle.Wait(*user, request.peer, now) : 0;
  if (user && password && wait == 0) {
    result = m_accounts.Login(*user, *password, sst, sid);
    if (result == AccountStore::LoginResult::kOk)
      m_throttle.Succeeded(*user, request.peer);
    else if (result == AccountStore::LoginResult::kRefused)
      m_throttle.Failed(*user, request.peer, now);
  }
  HttpReply reply;
  reply.status = 302;
  if (result == AccountStore::LoginResult::kOk) {
    reply.headers.emplace_back("Location", std::string(kCgiPrefix) + "login_ok.cgi?sst=" + sst + "&sid=" + sid);
    reply.logNote = "login ok";
  } else {
    bool failed = result == AccountStore::LoginResult::kFailed;
    reply.headers.emplace_back("Location",
                               std::string(kCgiPrefix) + "login.cgi?error=" + (failed ? "service" : "bad_login"));
    reply.logNote = failed ? "login failed" : "login refused";
    if (user) reply.logNote += " for \"" + _LoggableName(*user) + "\"";
    if (wait > 0) reply.logNote += " (delayed " + std::to_string(wait) + " s after failures)";
  }
  return reply;
}

HttpReply Service::_Logout(const std::map<std::string, std::string>& form) {
  const std::string* sst = _Field(form, "sst");
  const std::string* sid = _Field(form, "sid");
  // The answer is the same whether or not a session was named, so logging out again does no harm
  // to the client.
  if (sst && sid) m_accounts.Logout(*sst, *sid);
  return _Done("logout");
}

HttpReply Service::_Explore(const Account& account, const std::map<std::string, std::string>& form) {
  const std::string* folder = _Field(form, "folder_current");
  std::vector<std::string> elements;
  // A missing folder_current is treated like an empty one.
  if (!SplitServicePath(folder ? *folder : std::string(), elements)) return _Refusal(sbProtocol::kBadName);
  std::vector<ListingEntry> entries;
  FileResult result = m_files.List(account.id, elements, entries);
  uint64_t used = 0;
  // Usage is asked for only after the folder was listed, so a listing error is reported first and
  // result holds the first failure.
  if (result == FileResult::kOk) result = m_files.Usage(account.id, used);
  if (result != FileResult::kOk) return _FileRefusal(result);

  // The client takes the text between "<SCRIPT>" and "</SCRIPT>" less its last character, turns backslash-n
  // into line breaks and drops other backslashes and every '|'.
  std::string text = ListingText(used, account.quota, entries);
  std::string body = "<HTML><HEAD><TITLE>Skybin</TITLE></HEAD>\n<BODY>\n<SCRIPT>";
  // A guess at the room for escapes, one per 16 characters and some markup. Too small a guess
  // costs a reallocation, not correctness.
  body.reserve(body.size() + text.size() + text.size() / 16 + 64);
  // start is the first character not yet copied. Each round copies the plain run up to the next
  // special character, then writes that character as two: a line feed becomes a backslash and "n",
  // a backslash becomes two.
  size_t start = 0;
  for (size_t at = text.find_first_of("\n\\"); at != std::string::npos; at = text.find_first_of("\n\\", start)) {
    body.append(text, start, at - start);
    body += text[at] == '\n' ? "\\n" : "\\\\";
    start = at + 1;
  }
  body.append(text, start, std::string::npos);
  // The line feed before "</SCRIPT>" is the last character the client cuts off. Without it the
  // client would lose part of the listing's own ending.
  body += "\n</SCRIPT>\n</BODY></HTML>\n";
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "text/html");
  reply.body = std::move(body);
  reply.logNote = "listing " + std::to_string(entries.size());
  return reply;
}

HttpReply Service::_Load(const Account& account, const std::map<std::string, std::string>& form) {
  const std::string* file = _Field(form, "sFileCurrent");
  std::vector<std::string> path;
  if (!file || !SplitServicePath(*file, path)) return _Refusal(sbProtocol::kBadName);
  int fd = -1;
  uint64_t size = 0;
  FileResult result = m_files.OpenForReading(account.id, path, fd, size);
  if (result != FileResult::kOk) return _FileRefusal(result);
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  // The open descriptor leaves with the reply and is not closed here. The length is the size
  // reported when the file was opened.
  reply.fileDescriptor = fd;
  reply.fileLength = size;
  reply.logNote = "download";
  return reply;
}

HttpReply Service::_MakeFolder(const Account& account, const std::map<std::string, std::string>& form) {
  const std::string* folder = _Field(form, "sFolderNew");
  std::vector<std::string> path;
  if (!folder || !SplitServicePath(*folder, path)) return _Refusal(sbProtocol::kBadName);
  // A path without elements names no folder to create, so it is refused as a bad request, not as a
  // bad name.
  if (path.empty()) return _Refusal(sbProtocol::kBadRequest);
  return _FileRefusal(m_files.MakeFolder(account.id, path));
}

HttpReply Service::_Delete(const Account& account, const std::map<std::string, std::string>& form) {
  const std::string* item = _Field(form, "sItemCurrent");
  std::vector<std::string> path;
  if (!item || !SplitServicePath(*item, path)) return _Refusal(sbProtocol::kBadName);
  return _FileRefusal(m_files.Delete(account.id, path));
}

HttpReply Service::_Rename(const Account& account, const std::map<std::string, std::string>& form) {
  // sFolderCurrent is redundant (and for a top-level item holds the item itself): the item's path decides.
  const std::string* item = _Field(form, "sItemCurrent");
  const std::string* newName = _Field(form, "sItemNew");
  std::vector<std::string> path;
  if (!item || !newName || !SplitServicePath(*item, path)) return _Refusal(sbProtocol::kBadName);
  // The name check reads a C string and stops at the first zero byte: "a", zero, "b" would be
  // judged as "a". The search over the full string closes that gap.
  if (!sbProtocol::IsAcceptedName(newName->c_str()) || newName->find('\0') != std::string::npos)
    return _Refusal(sbProtocol::kBadName);
  return _FileRefusal(m_files.Rename(account.id, path, *newName));
}

HttpReply Service::_Paste(const Account& account, const std::map<std::string, std::string>& form) {
  const std::string* type = _Field(form, "type");
  const std::string* item = _Field(form, "sItemCurrent");
  const std::string* folder = _Field(form, "sFolderNew");
  // "move" is the one paste type served; any other type is a bad request.
  if (!type || *type != "move" || !item || !folder) return _Refusal(sbProtocol::kBadRequest);
  std::vector<std::string> path, target;
  if (!SplitServicePath(*item, path) || !SplitServicePath(*folder, target)) return _Refusal(sbProtocol::kBadName);
  return _FileRefusal(m_files.Move(account.id, path, target));
}

HttpReply Service::_ClientInfo(const HttpRequest& request, const std::map<std::string, std::string>& form) {
  std::string text = "client_version=" + _InfoValue(m_options.clientVersion) + "\n";
  text += "force_upgrade=" + std::to_string(m_options.forceUpgrade) + "\n";
  const std::string* type = _Field(form, "client_type");
  // Keeps what precedes the first slash: "abc/1.2" gives "abc", whose address ends in
  // /download/abc.exe. Without a slash the whole value is kept.
  std::string clientType = type ? type->substr(0, type->find('/')) : std::string();
  std::string host = m_options.serverName;
  // With no configured name, the host the client itself used is sent back, including a port if the
  // header has one.
  if (host.empty()) {
    const std::string* header = request.Header("Host");
    if (header) host = *header;
  }
  // When either part is unfit, the client_url line is left out and the rest is still answered. An
  // "=" in the type is refused because the client cuts values there.
  if (sbProtocol::IsAcceptedName(clientType.c_str()) && clientType.find('=') == std::string::npos && _IsHostText(host))
    text += "client_url=http://" + host + kDownloadPrefix + clientType + ".exe\n";
  text += "client_text=" + _InfoValue(m_options.clientText) + "\n";
  if (!m_options.serverName.empty()) text += "server_name=" + _InfoValue(m_options.serverName) + "\n";
  if (!m_options.serverIp.empty()) text += "server_ip=" + _InfoValue(m_options.serverIp) + "\n";
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.body = text;
  reply.logNote = "client info";
  return reply;
}

HttpReply Service::_Installer(const HttpRequest& request) {
  std::string name;
  const std::string kSuffix = ".exe";
  if (!DecodeFormText(request.path.substr(std::strlen(kDownloadPrefix)), name) || m_options.installerDir.empty() ||
      name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
      !sbProtocol::IsAcceptedName(name.c_str()) ||
      !sbProtocol::IsAcceptedName(name.substr(0, name.size() - kSuffix.size()).c_str()))
    return _HttpError(404);
  int folder = open(m_options.installerDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return _HttpError(404);
  int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(folder);
  struct stat info;
  if (fd < 0) return _HttpError(404);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return _HttpError(404);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.fileDescriptor = fd;
  reply.fileLength = static_cast<uint64_t>(info.st_size);
  reply.logNote = "installer";
  return reply;
}

}  // namespace sbServer
