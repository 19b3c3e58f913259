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

// Reads a multipart body through a look-ahead buffer.
class PartReader {
 public:
  explicit PartReader(HttpBody& body) : m_body(body) {}

  // Counts unread bytes wherever they are: those already fetched into the look-ahead and those
  // still in the body. _Save derives the file's size from this sum.
  uint64_t Remaining() const { return (m_buffer.size() - m_nPos) + m_body.Remaining(); }
  // Bytes handed out so far, line ends and delimiters included. Bytes that merely sit in the
  // look-ahead do not count, so the value does not depend on how the network split the body.
  uint64_t Consumed() const { return m_nConsumed; }

  // One line without its line end (CR LF, or a lone LF); false at the end, on a read error or past limit.
  bool ReadLine(std::string& line, size_t limit) {
    for (;;) {
      size_t end = m_buffer.find('\n', m_nPos);
      if (end != std::string::npos) {
        line = m_buffer.substr(m_nPos, end - m_nPos);
        // The line feed is taken with the line. A line over the limit is also consumed before
        // false is returned, so the caller cannot retry it.
        _Take(end + 1 - m_nPos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() <= limit;
      }
      // Stops once more than limit bytes are buffered without a line feed. The look-ahead
      // therefore grows by at most one chunk past the limit, however long the line is.
      if (m_buffer.size() - m_nPos > limit || !_Fill()) return false;
    }
  }

  // The bytes up to the next delimiter (CR LF, "--", boundary); last tells whether the closing "--" followed it.
  bool ReadValue(const std::string& delimiter, std::string& value, bool& last, size_t limit) {
    for (;;) {
      size_t at = m_buffer.find(delimiter, m_nPos);
      // The two bytes after the delimiter decide what follows, so a delimiter at the very end of
      // the buffer has to wait for another fill.
      if (at != std::string::npos && m_buffer.size() >= at + delimiter.size() + 2) {
        value = m_buffer.substr(m_nPos, at - m_nPos);
        std::string after = m_buffer.substr(at + delimiter.size(), 2);
        _Take(at + delimiter.size() + 2 - m_nPos);
        last = after == "--";
        // After the delimiter, "--" closes the whole body and CR LF starts the next part. Any
        // other two bytes make the read fail, although value and last are already set.
        return last || after == "\r\n";
      }
      // The allowance beyond limit leaves room for a value of full length together with its
      // delimiter and the two bytes behind it.
      if (m_buffer.size() - m_nPos > limit + delimiter.size() + 2 || !_Fill()) return false;
    }
  }

  // Up to size bytes, from the look-ahead first; -1 on a read error.
  long Read(char* data, size_t size) {
    // Buffered bytes are served alone, without topping up from the body, so a call may return less
    // than size while more is to come. Callers have to loop.
    if (m_nPos < m_buffer.size()) {
      size_t count = std::min(size, m_buffer.size() - m_nPos);
      std::memcpy(data, m_buffer.data() + m_nPos, count);
      _Take(count);
      return static_cast<long>(count);
    }
    long got = m_body.Read(data, size);
    if (got > 0) m_nConsumed += static_cast<uint64_t>(got);
    return got;
  }

 private:
  void _Take(size_t count) {
    m_nPos += count;
    m_nConsumed += count;
    // Emptying the buffer once all of it is used lets Read go straight to the body from then on.
    if (m_nPos == m_buffer.size()) {
      m_buffer.clear();
      m_nPos = 0;
    }
  }

  // Fetches one more chunk; false at the end of the body or on a read error. Consumed bytes are
  // dropped first, which moves the unread ones to the front, so an offset found before this call
  // is no longer valid after it. ReadLine and ReadValue search anew for that reason.
  bool _Fill() {
    if (m_body.Remaining() == 0) return false;
    char chunk[4096];
    long got = m_body.Read(chunk, sizeof chunk);
    if (got <= 0) return false;
    if (m_nPos > 0) {
      m_buffer.erase(0, m_nPos);
      m_nPos = 0;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }

  HttpBody& m_body;
  std::string m_buffer;
  size_t m_nPos = 0;
  uint64_t m_nConsumed = 0;
};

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

HttpReply Service::Handle(const HttpRequest& request, HttpBody& body) {
  try {
    return _Dispatch(request, body);
  } catch (...) {
    HttpReply reply = _HttpError(500);
    reply.logNote = "exception";
    return reply;
  }
}

HttpReply Service::_Dispatch(const HttpRequest& request, HttpBody& body) {
  const std::string& path = request.path;
  // rfind with position 0 can match only at the start, which makes it a prefix test that does not
  // scan the path.
  if (path.rfind(kDownloadPrefix, 0) == 0) {
    if (request.method != "GET") return _HttpError(405);
    return _Installer(request);
  }
  if (path.rfind(kCgiPrefix, 0) != 0) return _HttpError(404);
  std::string endpoint = path.substr(std::strlen(kCgiPrefix));
  // The table decides between 404 and 405: an unknown name gives 404 with any method, a known one
  // gives 405 unless the method is POST.
  static const char* const kEndpoints[] = {
      "login.cgi",         "logout.cgi",          "explorer_user_data.cgi", "file_load.cgi",    "file_save.cgi",
      "folder_create.cgi", "selected_delete.cgi", "selected_rename.cgi",    "buffer_paste.cgi", "client_info.cgi"};
  bool known = false;
  for (const char* name : kEndpoints) known = known || endpoint == name;
  if (!known) return _HttpError(404);
  if (request.method != "POST") return _HttpError(405);
  // Has to come before the size check and the full read below, since an upload may be far larger
  // than kFormLimit and reads the body itself.
  if (endpoint == "file_save.cgi") return _Save(request, body);

  // Tested before anything is read: a declared length of 16384 passes and 16385 is answered with
  // 413.
  if (request.contentLength > static_cast<int64_t>(kFormLimit)) return _HttpError(413);
  std::string text;
  if (!body.ReadExactly(text, static_cast<size_t>(body.Remaining()))) {
    HttpReply reply = _HttpError(400);
    reply.logNote = "short body";
    return reply;
  }
  std::map<std::string, std::string> form = ParseForm(text);
  // These three work without a session. The endpoints further down share the one check that
  // follows and receive the account it fills in.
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
  // buffer_paste.cgi is the one table entry left at this point. A new endpoint needs its own line
  // above as well as its table entry, or it would be run as a paste.
  return _Paste(account, form);
}

HttpReply Service::_Login(const HttpRequest& request, const std::map<std::string, std::string>& form) {
  const std::string* user = _Field(form, "user");
  const std::string* password = _Field(form, "pass");
  std::string sst, sid;
  // Starting as refused gives a missing field and a delayed attempt the same answer as a wrong
  // password.
  AccountStore::LoginResult result = AccountStore::LoginResult::kRefused;
  // The throttle uses the same clock option as the account store, so a clock set in the options
  // drives session expiry and login delays alike.
  int64_t now = m_options.clock ? m_options.clock() : static_cast<int64_t>(time(nullptr));
  // While failures delay this account or address, an attempt is refused unchecked, at once, with the answer of a
  // wrong password: no thread waits, and a guess in the delay learns nothing.
  int64_t wait = user ? m_throttle.Wait(*user, request.peer, now) : 0;
  if (user && password && wait == 0) {
    // Login fills sst and sid, which go into the redirect below. Only a refused password is
    // counted as a failure; kFailed means the store could not decide, and must not delay the
    // user's next attempt.
    result = m_accounts.Login(*user, *password, sst, sid);
    if (result == AccountStore::LoginResult::kOk)
      m_throttle.Succeeded(*user);
    else if (result == AccountStore::LoginResult::kRefused)
      m_throttle.Failed(*user, request.peer, now);
  }
  HttpReply reply;
  // Both outcomes are redirects, so the client learns the result from the Location: login_ok.cgi
  // with the session values, or login.cgi with an error word.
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
  // Decoding comes first, so the checks below judge the same bytes that openat is given.
  std::string name = DecodePercent(request.path.substr(std::strlen(kDownloadPrefix)));
  const std::string kSuffix = ".exe";
  // The length test must precede the comparison, whose start position would wrap around for a name
  // shorter than the suffix. ".exe" alone is refused, as nothing would be left before the suffix.
  if (m_options.installerDir.empty() || name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
      name.find('\0') != std::string::npos || !sbProtocol::IsAcceptedName(name.c_str()) ||
      !sbProtocol::IsAcceptedName(name.substr(0, name.size() - kSuffix.size()).c_str()))
    return _HttpError(404);
  int folder = open(m_options.installerDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return _HttpError(404);
  // The name is opened relative to the folder and a symbolic link in its place is refused.
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(folder);
  struct stat info;
  if (fd < 0) return _HttpError(404);
  // Tested on the open descriptor, so type and size belong to the very file that is sent. Folders,
  // pipes and devices get 404.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return _HttpError(404);
  }
  // The file is known to be regular now, so ordinary blocking reads are restored for whoever sends
  // it.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.fileDescriptor = fd;
  reply.fileLength = static_cast<uint64_t>(info.st_size);
  reply.logNote = "installer";
  return reply;
}

// Accepts a multipart upload in which the form fields come before the file part. The parts are
// parsed up to the file's headers, then session, folder and name are checked, and only then is the
// file streamed and committed.
HttpReply Service::_Save(const HttpRequest& request, HttpBody& body) {
  const std::string* contentType = request.Header("Content-Type");
  std::string boundary;
  const std::string kMultipart = "multipart/form-data";
  if (!contentType || !EqualsNoCase(contentType->substr(0, kMultipart.size()), kMultipart) ||
      !ParseBoundary(*contentType, boundary))
    return _Refusal(sbProtocol::kBadRequest);

  PartReader reader(body);
  const std::string opening = "--" + boundary;
  // The CR LF belongs to the delimiter, not to the value before it. The first boundary line may
  // start the body, so it is matched without one.
  const std::string delimiter = "\r\n--" + boundary;
  std::string line;
  // Text before the first delimiter line is a preamble that carries nothing.
  do {
    // Consumed is the total since the start of the body, so preamble, part headers and fields
    // share one budget of kFormLimit bytes. The file's bytes are read later and do not count
    // against it.
    if (!reader.ReadLine(line, kPartHeaderLimit) || reader.Consumed() > kFormLimit)
      return _Refusal(sbProtocol::kBadRequest);
  } while (line != opening);

  std::map<std::string, std::string> fields;
  std::string fileName;
  bool haveFile = false;
  while (!haveFile) {
    // Fresh for each part: a part without a Content-Disposition header leaves it empty and is
    // refused below, not given the previous part's name.
    std::string disposition;
    for (;;) {
      if (!reader.ReadLine(line, kPartHeaderLimit) || reader.Consumed() > kFormLimit)
        return _Refusal(sbProtocol::kBadRequest);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string::npos && EqualsNoCase(line.substr(0, colon), "Content-Disposition"))
        disposition = line.substr(colon + 1);
    }
    std::string name;
    if (!_DispositionParameter(disposition, "name", name)) return _Refusal(sbProtocol::kBadRequest);
    // The presence of filename marks the file part, whatever its name parameter says. The reader
    // then stands at the file's first byte.
    if (_DispositionParameter(disposition, "filename", fileName)) {
      haveFile = true;
      break;
    }
    std::string value;
    bool last = false;
    if (!reader.ReadValue(delimiter, value, last, kFormLimit) || reader.Consumed() > kFormLimit)
      return _Refusal(sbProtocol::kBadRequest);
    // emplace keeps the first value when a field name is repeated.
    fields.emplace(name, value);
    if (last) return _Refusal(sbProtocol::kBadRequest);  // no file part
  }

  const std::string* sst = _Field(fields, "sst");
  const std::string* sid = _Field(fields, "sid");
  Account account;
  // The multipart reader returns field values as they were sent, so each one is percent-decoded
  // where it is used. The file's bytes wait unread by this function until the session is accepted.
  if (!sst || !sid || !m_accounts.CheckSession(DecodePercent(*sst), DecodePercent(*sid), account))
    return _Refusal(sbProtocol::kNoSession);
  const std::string* folderText = _Field(fields, "sFolderCurrent");
  std::vector<std::string> folder;
  if (!SplitServicePath(DecodePercent(folderText ? *folderText : std::string()), folder))
    return _Refusal(sbProtocol::kBadName);
  std::string name = DecodePercent(fileName);
  if (name.find('\0') != std::string::npos || !sbProtocol::IsAcceptedName(name.c_str()))
    return _Refusal(sbProtocol::kBadName);

  // The file part is the last: its bytes end where the closing delimiter (and perhaps a final line break) start,
  // counted from Content-Length, so file bytes that happen to look like the boundary stay file bytes.
  const std::string closing = delimiter + "--";
  uint64_t remaining = reader.Remaining();
  if (remaining < closing.size()) return _Refusal(sbProtocol::kBadRequest);
  UploadFile upload;
  // The announced size can be 2 above the real one, as a final line break is not yet known. With
  // boundary "b" the closing takes 7 bytes: 1009 remaining bytes announce 1002, though 1000 are
  // file if a line break ends the body.
  FileResult begun = m_files.BeginUpload(account.id, account.quota, folder, name, remaining - closing.size(), upload);
  if (begun != FileResult::kOk) return _FileRefusal(begun);

  const uint64_t held = closing.size() + 2;  // the closing delimiter with an optional line break
  // Everything before the last held bytes is surely file content and can be written at once. In
  // that example held is 9 and direct is 1000; an empty file with 7 bytes remaining gives direct
  // 0.
  uint64_t direct = remaining > held ? remaining - held : 0;
  std::string chunk(64 * 1024, '\0');
  while (direct > 0) {
    // The cap by direct keeps the possible closing delimiter out of this loop; Read may return
    // less than asked, so direct falls by what really came.
    long got = reader.Read(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), direct)));
    if (got <= 0) {
      HttpReply reply = _Refusal(sbProtocol::kServerError);
      reply.logNote = "upload broken off";
      return reply;
    }
    if (!upload.Write(chunk.data(), static_cast<size_t>(got))) return _Refusal(sbProtocol::kServerError);
    direct -= static_cast<uint64_t>(got);
  }
  // At most held bytes are left for the tail, so collecting them in memory stays small for any
  // file size.
  std::string tail;
  while (reader.Remaining() > 0) {
    long got = reader.Read(chunk.data(), chunk.size());
    if (got <= 0) {
      HttpReply reply = _Refusal(sbProtocol::kServerError);
      reply.logNote = "upload broken off";
      return reply;
    }
    tail.append(chunk.data(), static_cast<size_t>(got));
  }
  // Bytes of the tail that still belong to the file. With 1007 bytes remaining, direct was 998 and
  // the tail of 9 holds 2 file bytes and the closing; with 1009 and a final line break, keep is 0.
  size_t keep;
  if (tail.size() >= closing.size() + 2 &&
      tail.compare(tail.size() - closing.size() - 2, std::string::npos, closing + "\r\n") == 0)
    keep = tail.size() - closing.size() - 2;
  else if (tail.size() >= closing.size() && tail.compare(tail.size() - closing.size(), std::string::npos, closing) == 0)
    keep = tail.size() - closing.size();
  else
    return _Refusal(sbProtocol::kBadRequest);
  if (!upload.Write(tail.data(), keep)) return _Refusal(sbProtocol::kServerError);
  // Commit comes after the last write, and its result decides the answer: the client is told of
  // success only when it returns kOk.
  FileResult committed = upload.Commit();
  if (committed != FileResult::kOk) return _FileRefusal(committed);
  HttpReply reply = _Done("upload");
  reply.logNote = "upload " + std::to_string(upload.Written());
  return reply;
}

}  // namespace sbServer
