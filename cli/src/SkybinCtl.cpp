// skybinctl's commands over the engine, the listing parser and the site store.
// Threading: the program's one thread.
#include "SkybinCtl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CtlMonitor.h"
#include "Terminal.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxRegistry.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/version.h"
#include "platform/wintime.h"
#include "platform/wnet.h"
#include "sbEngine/sbHttpEngine.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngine/sbXmlParser.h"
#include "tsNpFsd/tsPendingRecord.h"

namespace skybinctl {

namespace {

const char kUsage[] =
    "usage: skybinctl [--host HOST[:PORT]] [--user NAME] [--proxy HOST:PORT] COMMAND\n"
    "       skybinctl COMMAND --help | skybinctl --version\n"
    "commands:\n"
    "  info                      client information from the service\n"
    "  ls FOLDER                 list a folder of the service, then the quota\n"
    "  get REMOTE LOCAL          download a file (LOCAL may be a folder)\n"
    "  put LOCAL REMOTE          upload a file (REMOTE may end in '/')\n"
    "  mkdir PATH                create a folder\n"
    "  rm PATH                   delete a file, or a folder with everything in it\n"
    "  rename PATH NEWNAME       rename an item within its folder\n"
    "  move PATH FOLDER          move an item into another folder\n"
    "  logout                    end the session skybinctl keeps\n"
    "  connect X: [--host HOST[:PORT]] [--user NAME]\n"
    "                            check the account and the client's version, then connect drive X: and\n"
    "                            print where it is (the system process skybind is started when needed)\n"
    "  disconnect X: [--force]   disconnect drive X: (--force: wait for open files to be closed and saved)\n"
    "  status [--all]            connected drives, their open files and unsynced copies (the first ten;\n"
    "                            --all: every one) with size, tries, next try and last error, the site\n"
    "  sync [--wait SECONDS]     upload every unsynced copy now and wait for them (60 s by default)\n"
    "  monitor [--for SECONDS]   show the drive's activity, transfers and quota as they happen\n"
    "  site show                 show the site \"Skybin\" (never its password)\n"
    "  site set KEY VALUE        KEY: URL, LoginName, ProxyAddress, ProxyPort, ProxyEnabled, LaunchExplorer,\n"
    "                            SaveUserPass or Description\n"
    "  site set PassWord         the password, from SKYBIN_PASSWORD or asked on the terminal\n"
    "  settings show             the drive's time limits (RequestTimeout, MinTransferRate, ListingLifetime)\n"
    "  settings set KEY NUMBER   change one; drives connected afterwards use it\n"
    "  cache usage               bytes held by the site's cache folder\n"
    "  cache clear [--files|--dirs] [PATHKEY]\n"
    "                            delete cached copies and listings (all, or those of one folder)\n"
    "  complete PREFIX           service paths starting with PREFIX that the cached listings hold (for the\n"
    "                            shell's completion; nothing is asked of the service)\n"
    "Service commands default to the host, user, password and proxy of the site \"Skybin\". The password\n"
    "comes from SKYBIN_PASSWORD, else the site, else the terminal; never from the command line.\n"
    "PATHKEY names a folder of the service as the cache names it: its path without the first '/', with '\\'\n"
    "between the parts ('docs\\2026' for /docs/2026; quote it in the shell).\n";

// One command's help: what `skybinctl COMMAND --help` prints.
struct CommandHelp {
  const char* m_pszName;
  const char* m_pszText;  // usage lines, then what it does
};
// The names are matched exactly, letter case included. A command that has no entry here gets the
// general usage text after a usage error, and "COMMAND --help" is not recognised for it, so a new
// command needs its entry in this table.
const CommandHelp kCommandHelp[] = {
    {"info",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] info\n"
     "Asks the service for the client information of the account: the client version it expects, whether an\n"
     "upgrade is offered or required, and where to get it.\n"},
    {"ls",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] ls FOLDER\n"
     "Lists a folder of the service (FOLDER such as / or /docs): one line per item, then the account's quota.\n"},
    {"get",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] get REMOTE LOCAL\n"
     "Downloads the file REMOTE (such as /docs/report.pdf) to LOCAL; when LOCAL is a folder, the file keeps its\n"
     "name there.\n"},
    {"put",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] put LOCAL REMOTE\n"
     "Uploads the local file LOCAL as REMOTE; a REMOTE ending in '/' is a folder and the file keeps its name.\n"},
    {"mkdir",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] mkdir PATH\n"
     "Creates the folder PATH on the service.\n"},
    {"rm",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] rm PATH\n"
     "Deletes the file PATH, or the folder PATH with everything in it, on the service.\n"},
    {"rename",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] rename PATH NEWNAME\n"
     "Renames the item PATH within its folder; NEWNAME is one name, without '/'.\n"},
    {"move",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] move PATH FOLDER\n"
     "Moves the item PATH into the folder FOLDER, keeping its name.\n"},
    {"logout",
     "usage: skybinctl [--host HOST[:PORT]] [--user NAME] logout\n"
     "Ends the session skybinctl keeps for the host and account between commands.\n"},
    {"connect",
     "usage: skybinctl connect X: [--host HOST[:PORT]] [--user NAME]\n"
     "Checks the account and the client's version with the service, then connects drive X: and prints the\n"
     "folder where programs find it ($SKYBIN_DRIVES/X). The site \"Skybin\" keeps the host and account; the\n"
     "system process skybind is started when it is not running.\n"},
    {"disconnect",
     "usage: skybinctl disconnect X: [--force]\n"
     "Disconnects drive X:. Without --force it refuses while programs hold files open on it; with --force it\n"
     "waits until they are closed and saved. Copies not yet on the service stay in the cache and are uploaded\n"
     "when the drive is connected again.\n"},
    {"status",
     "usage: skybinctl status [--all]\n"
     "Shows the connected drives: where each is, how many files are open on it, the account's quota, and the\n"
     "copies waiting for their upload (how many, their bytes, and the first ten with size, tries, next try\n"
     "and last error; --all: every one); then the site. When skybind runs for another platform root only,\n"
     "says which (SKYBIN_ROOT chooses the root).\n"},
    {"sync",
     "usage: skybinctl sync [--wait SECONDS]\n"
     "Tries every copy waiting for its upload now and waits until none is left (at most SECONDS, 60 by\n"
     "default); copies still waiting are listed and stay safe in the cache.\n"},
    {"monitor",
     "usage: skybinctl monitor [--for SECONDS]\n"
     "Shows the drive's activity, transfer progress and quota as they happen, until Ctrl-C or for SECONDS.\n"},
    {"site",
     "usage: skybinctl site show\n"
     "       skybinctl site set KEY VALUE\n"
     "       skybinctl site set PassWord\n"
     "Shows or changes the site \"Skybin\", where the host and account come from. KEY: URL, LoginName,\n"
     "ProxyAddress, ProxyPort, ProxyEnabled, LaunchExplorer, SaveUserPass or Description. The password is\n"
     "taken from SKYBIN_PASSWORD or asked on the terminal, never from the command line, and never shown.\n"},
    {"settings",
     "usage: skybinctl settings show\n"
     "       skybinctl settings set KEY NUMBER\n"
     "Shows or changes the drive's time limits: RequestTimeout (seconds a request may take, file bodies\n"
     "aside), MinTransferRate (bytes per second below which a transfer is abandoned; 0: never) and\n"
     "ListingLifetime (seconds a folder listing is used; 0: until dropped). Drives connected afterwards\n"
     "use them.\n"},
    {"cache",
     "usage: skybinctl cache usage\n"
     "       skybinctl cache clear [--files|--dirs] [PATHKEY]\n"
     "usage shows the bytes the site's cache folder holds. clear deletes cached copies (--files), folder\n"
     "listings (--dirs) or both, of the whole site or of one folder and everything below it. Copies waiting for\n"
     "their upload and files open in any program are never deleted.\n"
     "PATHKEY names the folder as the cache names it: its service path without the first '/', with '\\'\n"
     "between the parts: 'docs' for /docs, 'docs\\2026' for /docs/2026 (quote it in the shell).\n"},
    {"complete",
     "usage: skybinctl complete PREFIX\n"
     "Prints the service paths that begin with PREFIX (letter case aside) as the cached listings of the site\n"
     "hold them, one per line, folders ending in '/'. The shell's completion uses it; nothing is asked of the\n"
     "service, so folders never listed on this computer offer nothing.\n"},
};

// The result points into the static table and needs no freeing. An empty command finds nothing,
// which Run relies on when the command line failed before its command was known.
const CommandHelp* FindHelp(const std::string& command) {
  for (const CommandHelp& help : kCommandHelp)
    if (command == help.m_pszName) return &help;
  return nullptr;
}

// Where the kept session lives: one per user of the platform root, for one host and account.
const char kSessionKey[] = "SoftWare\\Skybin\\skybinctl";
const char kPasswordVariable[] = "SKYBIN_PASSWORD";
// PassWord is left out on purpose: SiteSet recognises it separately, because it is the one key
// that must come without a value on the command line.
const char* const kSettableKeys[] = {"URL",          "LoginName",      "ProxyAddress", "ProxyPort",
                                     "ProxyEnabled", "LaunchExplorer", "SaveUserPass", "Description"};

// Thrown for a wrong command line. Run catches it, prints the message with the command's help and
// returns kExitUsage. Failures met while a command does its work go through Fail and return
// kExitFailed instead.
struct UsageError {
  std::string message;
};

bool SameNoCase(const std::string& a, const char* b) { return platform::AsciiCompareNoCase(a.c_str(), b) == 0; }

void Fail(const std::string& message) { std::fprintf(stderr, "skybinctl: %s\n", message.c_str()); }

// The message for an engine result: its code and the error text that goes with it. The engine keeps its error
// text until a reply brings a new one, so a text that was already there before the call (textBefore) is not
// this result's; then the text that goes with the code is shown.
int EngineFailure(const std::string& what, int code, const sbHttpEngine& engine, const std::string& textBefore = "") {
  std::string text = engine.GetErrorText();
  // Only codes -1, 2 and 3 can arrive with a text left over from before. If the engine held "disk
  // full" before the call and the call returns 2 with that same text, the text is dropped and
  // SB_TEXT_NO_CONNECTION is shown. Callers that pass no textBefore get whatever text the engine
  // holds.
  bool replyCode = code != -1 && code != 2 && code != 3;  // a refusal's code comes with its own text
  if (!replyCode && !textBefore.empty() && text == textBefore) text.clear();
  if (code == 2 && text.empty()) text = SB_TEXT_NO_CONNECTION;
  if (code == 3 && text.empty()) text = SB_TEXT_LOGIN_FAILED;
  if (code == -1 && text.empty()) text = "no reply, or the transfer did not complete";
  Fail(what + ": error " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")"));
  return kExitFailed;
}

// A service path with its leading '/'.
std::string ServicePath(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "/" + path; }

// A path that ends in '/' yields an empty name; Get uses this to refuse a REMOTE that names no
// file.
std::string LastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The DOS path of a local path as a user of this machine writes it (relative to the current folder).
std::string LocalDosPath(const std::string& hostPath) {
  // The path is made absolute and its "." and ".." parts are folded as text, without resolving
  // symbolic links: "../a.txt" typed in /home/u/docs becomes /home/u/a.txt before the conversion.
  // An empty result means failure, and both callers test for it.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(hostPath, error);
  if (error) return std::string();
  return platform::HostPathToDos(absolute.lexically_normal().string());
}

// ---- Progress ----

struct ProgressBar {
  bool shown = false;  // standard error is a terminal
  bool drawn = false;  // something was drawn: end with a line break
  bool knownSize = false;
  DWORD lastDraw = 0;  // tick count of the last drawing

  // Static, because the engine takes a plain function pointer; the object comes back through
  // context.
  static int Callback(void* context, _sb_notification_* n) {
    ProgressBar* self = static_cast<ProgressBar*>(context);
    if (!self->shown || n->m_nKind != SB_NOTIFY_PROGRESS) return 1;
    DWORD now = GetTickCount();
    // The first drawing and the finished one are exempt from the 100 ms limit, so short transfers
    // still show a full bar. Without a known size nothing counts as finished. The unsigned
    // subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x20 is 48 ms.
    bool finished = self->knownSize && n->m_dwBytesDone >= n->m_dwBytesTotal;
    if (self->drawn && !finished && now - self->lastDraw < 100) return 1;
    self->lastDraw = now;
    self->drawn = true;
    if (self->knownSize && n->m_dwBytesTotal > 0) {
      const int width = 30;
      // Widened to 64 bits because the byte count times 30 or 100 can exceed 32 bits.
      // 3,000,000,000 of 4,000,000,000 bytes gives 22 cells and 75%. The cell count is capped at
      // the width in case more bytes are reported than the total.
      uint64_t filled = static_cast<uint64_t>(n->m_dwBytesDone) * width / n->m_dwBytesTotal;
      std::string bar(static_cast<size_t>(filled > width ? width : filled), '#');
      bar.resize(width, '.');
      std::fprintf(stderr, "\r[%s] %3u%% %lu bytes", bar.c_str(),
                   static_cast<unsigned>(static_cast<uint64_t>(n->m_dwBytesDone) * 100 / n->m_dwBytesTotal),
                   static_cast<unsigned long>(n->m_dwBytesDone));
    } else {
      std::fprintf(stderr, "\r%lu bytes", static_cast<unsigned long>(n->m_dwBytesDone));
    }
    std::fflush(stderr);
    return 1;
  }
  // Moves the cursor off the bar so that the next message starts on a line of its own. Clearing
  // drawn makes a second call do nothing and lets a repeated operation draw afresh.
  void End() {
    if (drawn) std::fputc('\n', stderr);
    drawn = false;
  }
};

// ---- The command line ----

struct CommandLine {
  std::string host;       // --host, or empty
  std::string user;       // --user, or empty
  std::string proxyHost;  // --proxy host, or empty
  unsigned proxyPort = 0;
  std::string command;
  std::vector<std::string> operands;
};

bool ParsePort(const std::string& text, unsigned& port) {
  // At most five digits get through, so atoi cannot overflow; the range test then refuses "0" and
  // "70000". The port is written even when the range test fails, so callers must go by the result.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = static_cast<unsigned>(std::atoi(text.c_str()));
  return port >= 1 && port <= 65535;
}

// A host as "name" or "name:port": no scheme, no path, no spaces or control characters.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  // Read as unsigned so that bytes above 127 are not negative and so are not caught by the
  // comparison with the space.
  for (unsigned char c : host)
    if (c <= ' ' || c == 127 || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#') return false;
  size_t colon = host.find(':');
  if (colon == std::string::npos) return true;
  unsigned port = 0;
  return colon > 0 && ParsePort(host.substr(colon + 1), port);
}

// Options count only before the command: the first argument that does not start with "--" is the
// command, and the rest is copied to operands unread. A repeated option replaces the earlier
// value. Every fault is thrown as UsageError, so a returned line has a command.
CommandLine Parse(const std::vector<std::string>& arguments) {
  CommandLine line;
  size_t i = 0;
  for (; i < arguments.size() && arguments[i].rfind("--", 0) == 0; ++i) {
    const std::string& option = arguments[i];
    if (option != "--host" && option != "--user" && option != "--proxy") throw UsageError{"unknown option " + option};
    if (i + 1 >= arguments.size()) throw UsageError{option + " needs a value"};
    const std::string& value = arguments[++i];
    if (option == "--host") {
      if (!IsHostText(value)) throw UsageError{"--host takes HOST or HOST:PORT"};
      line.host = value;
    } else if (option == "--user") {
      if (value.empty()) throw UsageError{"--user needs a name"};
      line.user = value;
    } else {
      // Unlike --host, the port is required here. ParsePort stores it straight into the line; the
      // host is set only after the whole test has passed.
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || !IsHostText(value.substr(0, colon)) ||
          !ParsePort(value.substr(colon + 1), line.proxyPort))
        throw UsageError{"--proxy takes HOST:PORT"};
      line.proxyHost = value.substr(0, colon);
    }
  }
  if (i >= arguments.size()) throw UsageError{"no command"};
  line.command = arguments[i++];
  line.operands.assign(arguments.begin() + static_cast<long>(i), arguments.end());
  return line;
}

void ExpectOperands(const CommandLine& line, size_t count, const char* form) {
  if (line.operands.size() != count) throw UsageError{std::string("usage: skybinctl ") + form};
}

// ---- The service connection ----

class Connection {
 public:
  // The command line is kept by reference, so it must outlive the connection. When the site is not
  // saved, m_bSite stays false and the site's host, user, password and proxy are not consulted.
  explicit Connection(const CommandLine& line) : m_line(line), m_engine("sbwin9x") {
    m_bSite = m_site.SITE_LoadParams(CXSITE_SKYBIN_NAME) == 1;
  }

  // Host, user and proxy from the options, else the site. False with a message when something is missing.
  bool Prepare() {
    // Prepare has to run before Perform and Logout: m_host and m_user, set here, decide whether a
    // kept session belongs to this call, and they appear in the password prompt.
    m_host = !m_line.host.empty() ? m_line.host : (m_bSite ? m_site.GetURL() : "");
    if (m_host.empty()) {
      Fail("no service host: give --host, or set the site's with 'skybinctl site set URL HOST'");
      return false;
    }
    // A host from --host has already passed this test in Parse; here it also covers the one stored
    // in the site.
    if (!IsHostText(m_host)) {
      Fail("the service host \"" + m_host + "\" is not HOST or HOST:PORT");
      return false;
    }
    // The user may remain empty at this point. Info passes it on as it is, Perform refuses it with
    // a message, and Logout takes it to mean that there is nothing to end.
    m_user = !m_line.user.empty() ? m_line.user : (m_bSite ? m_site.GetUsername() : "");
    m_engine.SetServerUrl(m_host.c_str());
    // A proxy given as an option is used even when the site has its own proxy switched off. The
    // site's proxy needs both its switch and an address.
    if (!m_line.proxyHost.empty()) {
      m_engine.SetProxyAddress(m_line.proxyHost.c_str(), m_line.proxyPort);
      m_engine.SetProxyEnabled(1);
    } else if (m_bSite && m_site.GetProxyEnabled() && m_site.GetProxyAddress()[0]) {
      m_engine.SetProxyAddress(m_site.GetProxyAddress(), m_site.GetProxyPort());
      m_engine.SetProxyEnabled(1);
    }
    m_bar.shown = IsTerminal(2);
    // The engine gets the address of m_bar, so Get and Put can still change knownSize after this
    // and the callback sees it.
    m_engine.SetCallback(&m_bar, ProgressBar::Callback);
    return true;
  }

  sbHttpEngine& Engine() { return m_engine; }
  ProgressBar& Bar() { return m_bar; }
  const std::string& User() const { return m_user; }

  // Runs a service operation inside a session: the kept one when it belongs to this host and account, else a
  // new login. When a kept session turns out to be over, the operation runs once more after a new login.
  // Returns the exit status; what names the operation in a message.
  int Perform(const std::string& what, const std::function<int()>& operation) {
    if (m_user.empty()) {
      Fail("no user: give --user, or set the site's with 'skybinctl site set LoginName NAME'");
      return kExitFailed;
    }
    bool kept = _LoadSession();
    // No login is made when a kept session matches; whether the service still accepts it shows
    // only in the operation's result.
    if (!kept && !_Login()) return kExitFailed;
    // Taken after the login, so that a text the login left in the engine is not reported as the
    // operation's own error.
    std::string textBefore = m_engine.GetErrorText();
    int result = operation();
    // Only a kept session earns a second try. If the service reports no session right after a new
    // login, that is returned as a failure, so the operation runs at most twice. It must therefore
    // be fit to be called again with the same arguments.
    if (result == sbProtocol::kNoSession.status && kept) {
      m_bar.End();
      _ForgetSession();
      if (!_Login()) return kExitFailed;
      textBefore = m_engine.GetErrorText();
      result = operation();
    }
    m_bar.End();
    return result == 0 ? kExitOk : EngineFailure(what, result, m_engine, textBefore);
  }

  // Ends the kept session of this host and account, if any.
  int Logout() {
    // A session kept for another host or account is left as it is, and the command still succeeds
    // without asking the service anything.
    if (m_user.empty() || !_LoadSession()) return kExitOk;
    int result = m_engine.HTTP_Logout();
    // The local copy goes even when the service reports an error, so later commands do not pick
    // the session up again. The result was taken before this and still decides the exit status.
    _ForgetSession();
    return result == 0 ? kExitOk : EngineFailure("logout", result, m_engine);
  }

 private:
  bool _Password(std::string& password) {
    // The order is environment, site, terminal. An environment variable that is set but empty
    // counts as not set.
    if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment && *fromEnvironment) {
      password = fromEnvironment;
      return true;
    }
    // The stored password is used only for the site's own user; with --user naming someone else,
    // the terminal is asked instead.
    if (m_bSite && m_site.GetPassword()[0] && m_user == m_site.GetUsername()) {
      password = m_site.GetPassword();
      return true;
    }
    std::string prompt = "Password for " + m_user + " at " + m_host + ": ";
    if (ReadSecret(prompt.c_str(), password)) return true;
    Fail("no password: set SKYBIN_PASSWORD, or run from a terminal");
    return false;
  }

  bool _Login() {
    std::string password;
    if (!_Password(password)) return false;
    // Both session values are emptied first, so the login does not start with those of an earlier
    // session.
    m_engine.SetSST("");
    m_engine.SetSID("");
    std::string textBefore = m_engine.GetErrorText();
    int result = m_engine.HTTP_Login(m_user.c_str(), password.c_str());
    if (result != 0) {
      EngineFailure("login as " + m_user + " at " + m_host, result, m_engine, textBefore);
      return false;
    }
    // Saved only after a successful login. If the registry cannot be written, nothing is reported:
    // the current command goes on with the engine's session and the next one has to log in again.
    _SaveSession();
    return true;
  }

  bool _LoadSession() {
    cxRegistry key;
    if (!key.RegOpenRead(HKEY_CURRENT_USER, kSessionKey)) return false;
    // The buffers start as zeros and one byte less than their size is offered to each read, so the
    // last byte stays zero and the texts are terminated even when a value fills its buffer.
    char host[512] = {}, user[512] = {}, sst[256] = {}, sid[256] = {};
    bool read = key.RegGetStr("Host", host, sizeof host - 1) && key.RegGetStr("User", user, sizeof user - 1) &&
                key.RegGetStr("SST", sst, sizeof sst - 1) && key.RegGetStr("SID", sid, sizeof sid - 1);
    key.RegClose();
    // Host and user must match the stored texts exactly: a session saved for "files:80" is not
    // used for "files". The engine is touched only after all four values have passed, so a refused
    // session leaves it unchanged.
    if (!read || m_host != host || m_user != user || !sst[0] || !sid[0]) return false;
    m_engine.SetSST(sst);
    m_engine.SetSID(sid);
    return true;
  }

  // Stores what _LoadSession compares and restores: the host, the user and the two session values.
  // The password is not among them. One key holds one session, so a login for another host or
  // account replaces the previous one.
  void _SaveSession() {
    cxRegistry key;
    if (!key.RegOpenWrite(HKEY_CURRENT_USER, kSessionKey)) return;
    key.RegPutStr("Host", m_host.c_str());
    key.RegPutStr("User", m_user.c_str());
    key.RegPutStr("SST", m_engine.GetSST());
    key.RegPutStr("SID", m_engine.GetSID());
    key.RegClose();
  }

  // Clears the registry and the engine together. With only the registry cleared, this run would go
  // on using the dead session; with only the engine cleared, the next command would load it again.
  void _ForgetSession() {
    cxRegistry key;
    key.RegDeleteKeyA(HKEY_CURRENT_USER, kSessionKey);
    m_engine.SetSST("");
    m_engine.SetSID("");
  }

  const CommandLine& m_line;
  cxSiteParams m_site;
  bool m_bSite = false;  // the site "Skybin" exists
  sbHttpEngine m_engine;
  ProgressBar m_bar;
  std::string m_host;
  std::string m_user;
};

// A fresh folder under the platform's temporary folder, removed with its files when the object goes.
class TempFolder {
 public:
  TempFolder() {
    char temp[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns the size it needs when the buffer is too small, so a length that
    // reaches the buffer's size means the text is not usable. m_path then stays empty, as it does
    // when all tries below fail.
    if (length == 0 || length >= sizeof temp) return;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      std::string candidate = std::string(temp) + "skybinctl-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
      // CreateDirectoryA fails when the name exists, so success means that this object made the
      // folder and may delete it. The attempt number makes each candidate different even within
      // one clock tick.
      if (CreateDirectoryA(candidate.c_str(), nullptr)) m_path = candidate;
    }
  }
  // Deletes the plain files and then the folder. Subfolders are passed over, and so are the "."
  // and ".." entries, so a folder holding a subfolder would not be removed: users of this class
  // must keep its content flat.
  ~TempFolder() {
    if (m_path.empty()) return;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((m_path + "\\*.*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          DeleteFileA((m_path + "\\" + entry.cFileName).c_str());
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryA(m_path.c_str());
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // "" when no folder could be made.
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// ---- Service commands ----

int Info(Connection& connection) {
  // The query goes straight to the engine and not through Perform, so it needs neither a session
  // nor a password.
  sbHttpEngine& engine = connection.Engine();
  int result = engine.HTTP_QueryInfo(connection.User().c_str());
  if (result != 0) return EngineFailure("info", result, engine);
  std::printf("server: %s\n", engine.GetServerUrl());
  // The minor number is padded to two digits: major 2 and minor 5 print as 2.05.
  std::printf("client version: %u.%02u\n", engine.GetClientVerMaj(), engine.GetClientVerMin());
  std::printf("offered version: %u.%02u\n", engine.GetUpgradeVerMaj(), engine.GetUpgradeVerMin());
  std::printf("upgrade available: %s\n", engine.GetIsUpgradeAvailable() ? "yes" : "no");
  std::printf("force upgrade: %s\n", engine.GetForceUpgrade() ? "yes" : "no");
  std::printf("upgrade url: %s\n", engine.GetUpgradeUrl());
  std::printf("upgrade text: %s\n", engine.GetUpgradeText());
  return kExitOk;
}

int List(Connection& connection, const std::string& folder) {
  // The listing travels through files: the engine writes the service's reply to root.txt, the
  // parser reads it, and the item lines are then read from the parser's base path plus ".ls". The
  // folder object comes first so that it is destroyed last, after the parser.
  TempFolder temp;
  if (temp.Path().empty()) {
    Fail("cannot make a temporary folder");
    return kExitFailed;
  }
  const std::string textFile = temp.Path() + "\\root.txt";
  sbHttpEngine& engine = connection.Engine();
  int status =
      connection.Perform("ls " + folder, [&] { return engine.HTTP_Explore(folder.c_str(), textFile.c_str()); });
  if (status != kExitOk) return status;
  sbXmlParser parser;
  if (parser.XML_ParseFile(textFile.c_str()) != SB_PARSE_OK) {
    Fail("ls " + folder + ": the listing could not be read");
    return kExitFailed;
  }
  FILE* lines = platform::DosFopen((std::string(parser.GetBasePath()) + ".ls").c_str(), "rb");
  if (!lines) {
    Fail("ls " + folder + ": the listing could not be read");
    return kExitFailed;
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, lines)) {
    // Line ends are stripped, '\r' included, so the output has the same line break whatever the
    // file uses.
    size_t length = std::strlen(buffer);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = '\0';
    std::printf("%s\n", buffer);
  }
  std::fclose(lines);
  std::printf("quota: %lu of %lu bytes used\n", parser.GetQuotaUsed(), parser.GetQuotaTotal());
  return kExitOk;
}

int Get(Connection& connection, const std::string& remoteText, const std::string& local) {
  std::string remote = ServicePath(remoteText);
  std::string target = local;
  std::error_code error;
  // A LOCAL that does not exist is not a folder, and with the error code passed in this does not
  // throw; the name is then used as the file's own. With /tmp as LOCAL, /docs/a.txt is saved as
  // /tmp/a.txt.
  if (std::filesystem::is_directory(local, error)) {
    if (LastElement(remote).empty()) throw UsageError{"get: REMOTE names no file"};
    target = (std::filesystem::path(local) / LastElement(remote)).string();
  }
  std::string dos = LocalDosPath(target);
  if (dos.empty()) {
    Fail("get: bad local path " + local);
    return kExitFailed;
  }
  // No total is supplied for a download here, so the bar shows a plain byte count.
  connection.Bar().knownSize = false;
  sbHttpEngine& engine = connection.Engine();
  return connection.Perform("get " + remote, [&] { return engine.HTTP_GetFile(dos.c_str(), remote.c_str(), 0); });
}

int Put(Connection& connection, const std::string& local, const std::string& remoteText) {
  std::string dos = LocalDosPath(local);
  uint64_t size = 0;
  DWORD attributes = 0;
  // The file is examined before the service is contacted, so a missing file or a folder costs no
  // login.
  if (dos.empty() || !platform::DosStat(dos.c_str(), &size, nullptr, &attributes) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Fail("put: " + local + " is not a readable file");
    return kExitFailed;
  }
  std::string remote = ServicePath(remoteText);
  // "/docs/" with the local file /home/u/a.txt becomes "/docs/a.txt"; an empty REMOTE has become
  // "/" and gives "/a.txt". Reading the last character is valid because ServicePath never returns
  // an empty text.
  if (remote.back() == '/') remote += std::filesystem::path(local).filename().string();
  connection.Bar().knownSize = true;
  sbHttpEngine& engine = connection.Engine();
  // The expected size is held at the 32-bit maximum instead of wrapping: 5,000,000,000 bytes are
  // announced as 4,294,967,295, where a plain 32-bit cast would give 705,032,704.
  unsigned long expected = size > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<unsigned long>(size);
  return connection.Perform("put " + remote,
                            [&] { return engine.HTTP_PutFile(dos.c_str(), remote.c_str(), expected); });
}

// Takes every command that Run does not handle itself, unknown ones included, so the last branch
// of the operand checks is where an unknown command is reported. The operations that need a
// session are handed to Connection::Perform as lambdas, which it may call twice.
int Service(const CommandLine& line) {
  Connection connection(line);
  const std::string& command = line.command;
  const std::vector<std::string>& operands = line.operands;
  // The command line is checked whole before anything is looked up or sent.
  if (command == "info" || command == "logout")
    ExpectOperands(line, 0, command.c_str());
  else if (command == "ls")
    ExpectOperands(line, 1, "ls FOLDER");
  else if (command == "get")
    ExpectOperands(line, 2, "get REMOTE LOCAL");
  else if (command == "put")
    ExpectOperands(line, 2, "put LOCAL REMOTE");
  else if (command == "mkdir")
    ExpectOperands(line, 1, "mkdir PATH");
  else if (command == "rm")
    ExpectOperands(line, 1, "rm PATH");
  else if (command == "rename")
    ExpectOperands(line, 2, "rename PATH NEWNAME");
  else if (command == "move")
    ExpectOperands(line, 2, "move PATH FOLDER");
  else
    throw UsageError{"unknown command " + command};
  // NEWNAME is simply joined to the parent folder further down, so it has to be a single name by
  // the protocol's rule before that happens.
  if (command == "rename" && !sbProtocol::IsAcceptedName(operands[1].c_str()))
    throw UsageError{"rename: NEWNAME must be one item name"};

  if (!connection.Prepare()) return kExitFailed;
  sbHttpEngine& engine = connection.Engine();
  if (command == "info") return Info(connection);
  if (command == "logout") return connection.Logout();
  if (command == "ls") return List(connection, ServicePath(operands[0]));
  if (command == "get") return Get(connection, operands[0], operands[1]);
  if (command == "put") return Put(connection, operands[0], operands[1]);
  const std::string path = ServicePath(operands[0]);
  if (command == "mkdir") return connection.Perform("mkdir " + path, [&] { return engine.HTTP_MkDir(path.c_str()); });
  if (command == "rm") return connection.Perform("rm " + path, [&] { return engine.HTTP_Delete(path.c_str()); });
  if (command == "rename") {
    // "/docs/a.txt" with NEWNAME "b.txt" gives "/docs/b.txt". The slash is always found, since
    // ServicePath put one there.
    size_t slash = path.find_last_of('/');
    const std::string newPath = path.substr(0, slash + 1) + operands[1];
    return connection.Perform("rename " + path, [&] { return engine.HTTP_Rename(path.c_str(), newPath.c_str()); });
  }
  // Only move is left here: the checks above threw for unknown commands and the others have
  // returned.
  const std::string folder = ServicePath(operands[1]);
  return connection.Perform("move " + path, [&] { return engine.HTTP_Move(path.c_str(), folder.c_str()); });
}

// ---- Drive commands ----

// The provider's name; the router call also passes it as the user id and the password of the mapping.
const char kProviderName[] = "Skybin";
// One line about the service, the description a new site gets.
const char kSiteDescription[] = "Skybin: your files on the network, as a drive on every computer";

// When the system process of this platform root is not running: one line for each skybind of this user that
// serves another root, naming that root ("" when there is none).
std::string OtherRootsText() {
  std::string text;
  for (const platform::OtherSystemProcess& other : platform::WNetOtherSystemProcesses()) {
    text += "skybind runs as process " + std::to_string(other.m_dwProcessId) + " for another platform root, " +
            other.m_sRoot + "; to use it: export SKYBIN_ROOT=" + other.m_sRoot + "\n";
  }
  return text;
}

// The options after a drive command's letter: --host and --user for connect, --force for disconnect.
// Returns the drive letter in upper case.
char DriveOperands(CommandLine& line, bool connect, bool& force) {
  const char* form = connect ? "connect X: [--host HOST[:PORT]] [--user NAME]" : "disconnect X: [--force]";
  // Collects what is not an option, so options may stand before or after the drive letter. Exactly
  // one such operand must remain at the end.
  std::vector<std::string> rest;
  for (size_t i = 0; i < line.operands.size(); ++i) {
    const std::string& operand = line.operands[i];
    if (operand.rfind("--", 0) != 0) {
      rest.push_back(operand);
      continue;
    }
    if (!connect && operand == "--force") {
      force = true;
      continue;
    }
    if (!connect || (operand != "--host" && operand != "--user")) throw UsageError{"unknown option " + operand};
    if (i + 1 >= line.operands.size()) throw UsageError{operand + " needs a value"};
    const std::string& value = line.operands[++i];
    if (operand == "--host") {
      if (!IsHostText(value)) throw UsageError{"--host takes HOST or HOST:PORT"};
      // This replaces a --host given before the command, so the later one wins; --user behaves
      // alike.
      line.host = value;
    } else {
      if (value.empty()) throw UsageError{"--user needs a name"};
      line.user = value;
    }
  }
  if (rest.size() != 1) throw UsageError{std::string("usage: skybinctl ") + form};
  const std::string& drive = rest[0];
  // Clearing bit 0x20 turns 'x' (0x78) into 'X' (0x58) and leaves capitals alone. Characters that
  // are not letters are changed too, but the range test below still refuses them: '{' becomes '['.
  char letter = drive.empty() ? '\0' : static_cast<char>(drive[0] & ~0x20);
  // Accepts "X:" and "X:\" and nothing longer, so a path on the drive is not mistaken for the
  // drive.
  bool shape = (drive.size() == 2 && drive[1] == ':') || (drive.size() == 3 && drive[1] == ':' && drive[2] == '\\');
  if (!shape || letter < 'A' || letter > 'Z') throw UsageError{"the drive is a letter and a colon, such as X:"};
  return letter;
}

// The text of a router result for a drive.
std::string MappingErrorText(DWORD error, const std::string& local) {
  // The numbers are the system error codes that the WNet calls return. ConnectDrive and
  // DisconnectDrive print the number next to this text, so an error that falls to the default can
  // still be told apart.
  switch (error) {
    case 85:
      return local + " is already in use by another connection";
    case 1222:
      return "the system process skybind could not be reached or started";
    case 2401:
      return "files are still open on " + local;
    case 67:
      return "the network name cannot be found, or the site is connected on another drive";
    case 31:
      return "the site " + std::string(CXSITE_SKYBIN_NAME) + " could not be read";
    case 50:
      return "the request is not supported for " + local;
    default:
      return "the system could not complete the request";
  }
}

// The mount point of a drive letter, as programs on this machine reach it.
std::string MountPoint(char letter) {
  std::string root = std::string(1, letter) + ":\\";
  std::string host;
  // Trailing slashes are dropped, but a lone "/" is kept.
  if (!platform::DosPathToHost(root.c_str(), host)) return std::string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

// The launcher's Connect without a window: the site, the client-information query with its upgrade notice,
// a login and logout that prove the account, then the mapping through the router.
int ConnectDrive(CommandLine& line) {
  // DriveOperands needs a place for --force, yet for connect it refuses that option as unknown, so
  // the value is never set.
  bool unusedForce = false;
  const char letter = DriveOperands(line, true, unusedForce);
  const std::string local = std::string(1, letter) + ":";
  const std::string root = local + "\\";
  UINT type = GetDriveTypeA(root.c_str());
  // A and B are refused. A letter that is already a network drive passes, because it may be this
  // site's own drive; that case is settled just before the mapping.
  if (letter < 'C' || (type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR && type != DRIVE_REMOTE)) {
    Fail(local + " is not free for a network drive: choose another letter");
    return kExitFailed;
  }

  // The site: made on first use as the launcher makes it; the options override its host and account.
  cxSiteParams site;
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1) {
    if (line.host.empty()) {
      Fail("no service host: give --host HOST[:PORT] the first time");
      return kExitFailed;
    }
    // A first connection builds the site in memory only. Nothing is written until the host, user
    // and password have all been found.
    site.SITE_InitParams(1);
    site.SetSiteName(CXSITE_SKYBIN_NAME);
    site.SetUsername("");
    site.SetPassword("");
    site.SetDescription(kSiteDescription);
  }
  // Copied before SetURL changes the site, so the check for drives on other letters can compare
  // the old host with the new one.
  const std::string storedHost = site.GetURL(), storedUser = site.GetUsername();
  if (!line.host.empty() && !site.SetURL(line.host.c_str())) {
    Fail("the service host \"" + line.host + "\" cannot be used as the site's host");
    return kExitFailed;
  }
  // Read back from the site rather than from the option, so that the checks and the queries use
  // the host as the site holds it.
  const std::string host = site.GetURL();
  if (host.empty() || !IsHostText(host)) {
    Fail("the site has no usable service host: give --host HOST[:PORT]");
    return kExitFailed;
  }
  const std::string user = !line.user.empty() ? line.user : site.GetUsername();
  if (user.empty()) {
    Fail("no user: give --user NAME");
    return kExitFailed;
  }
  std::string password;
  // The same order as in Connection: environment, then the site's password if the user is the
  // site's own, then the terminal.
  if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment && *fromEnvironment) {
    password = fromEnvironment;
  } else if (site.GetPassword()[0] && user == site.GetUsername()) {
    password = site.GetPassword();
  } else {
    std::string prompt = "Password for " + user + " at " + host + ": ";
    if (!ReadSecret(prompt.c_str(), password)) {
      Fail("no password: set SKYBIN_PASSWORD, or run from a terminal");
      return kExitFailed;
    }
  }
  // The site's drives all reach one service with one account: while it is connected on another letter, it is
  // not pointed elsewhere (its settings stay as that drive's servicer took them).
  if (site.GetSiteId() && (platform::AsciiCompareNoCase(host.c_str(), storedHost.c_str()) != 0 || user != storedUser)) {
    std::vector<platform::Redirection> drives;
    platform::WNetListRedirections(&drives);
    // A drive belongs to the site when its remote name ends with the id in parentheses. For id 7
    // the suffix is "(7)"; the opening parenthesis keeps a name that ends in "(17)" from matching.
    const std::string suffix = "(" + std::to_string(site.GetSiteId()) + ")";
    for (const platform::Redirection& drive : drives) {
      bool ours = drive.m_sRemote.size() > suffix.size() &&
                  drive.m_sRemote.compare(drive.m_sRemote.size() - suffix.size(), suffix.size(), suffix) == 0;
      // The letter being connected is passed over, since a mapping to another host on it is
      // disconnected further down. Any other letter of this site stops the command before settings
      // are saved or the service is asked.
      if (!ours || platform::AsciiCompareNoCase(drive.m_sLocal.c_str(), local.c_str()) == 0) continue;
      Fail("the site " + std::string(CXSITE_SKYBIN_NAME) + " is connected on " + drive.m_sLocal + " to " +
           drive.m_sRemote + " as " + storedUser + "; disconnect " + drive.m_sLocal +
           " first to connect it to another host or account");
      return kExitFailed;
    }
  }
  // A site without an id is saved now, before the service is asked. A site that has one is not
  // saved yet: a new host stays in memory, and a failed query or login leaves the stored settings
  // as they were.
  if (!site.GetSiteId() && !site.SITE_SaveParams(CXSITE_SKYBIN_NAME)) {
    Fail("the site " + std::string(CXSITE_SKYBIN_NAME) + " could not be saved");
    return kExitFailed;
  }

  {
    // This engine lives only for the check. It is separate from Connection's, so its login is not
    // stored as skybinctl's kept session.
    sbHttpEngine engine("sbwin9x");
    engine.SetServerUrl(host.c_str());
    if (site.GetProxyEnabled() && site.GetProxyAddress()[0]) {
      engine.SetProxyAddress(site.GetProxyAddress(), site.GetProxyPort());
      engine.SetProxyEnabled(1);
    }
    std::string textBefore = engine.GetErrorText();
    int result = engine.HTTP_QueryInfo(user.c_str());
    if (result != 0) return EngineFailure("Unable to query client information", result, engine, textBefore);
    if (engine.GetIsUpgradeAvailable()) {
      // The new client is only announced: nothing is downloaded, let alone run.
      std::fprintf(stderr,
                   "A new version of the Skybin client is now available: %u.%02u\n"
                   "This new version contains the following features:\n"
                   "************************************************************\n\n%s\n\n"
                   "************************************************************\n"
                   "Get it from %s\n",
                   engine.GetUpgradeVerMaj(), engine.GetUpgradeVerMin(), engine.GetUpgradeText(),
                   engine.GetUpgradeUrl());
      // A required upgrade stops the command before the login; an optional one is only announced
      // and the connection goes on.
      if (engine.GetForceUpgrade()) {
        Fail("this client must be upgraded before it can connect; install the new version first");
        return kExitFailed;
      }
    }
    // Taken again after the query, so that a text the query brought is not shown as the login's
    // error.
    textBefore = engine.GetErrorText();
    result = engine.HTTP_Login(user.c_str(), password.c_str());
    if (result != 0) return EngineFailure("Unable to connect to Skybin as " + user, result, engine, textBefore);
    // The login only had to prove the account, so its session is ended at once. The result is
    // ignored because the proof is already made.
    engine.HTTP_Logout();
  }

  // The request servicer logs in with the site's account later, so the site keeps the account the login just
  // proved (a site that does not keep credentials loses them again at disconnect).
  if (!site.SetUsername(user.c_str()) || !site.SetPassword(password.c_str()) || !site.SetTessel(local.c_str()) ||
      !site.SITE_SaveParams(CXSITE_SKYBIN_NAME)) {
    Fail("the site " + std::string(CXSITE_SKYBIN_NAME) + " could not be saved (is the password too long?)");
    return kExitFailed;
  }
  // Passing nullptr covers the whole site, as in Cache without a PATHKEY, so listings and copies
  // from before this connection are not carried over.
  site.SITE_ClearDirectoryCache(nullptr);
  site.SITE_ClearFileCache(nullptr);

  // A letter already connected to this site's drive is connected again as it is; one connected elsewhere is
  // disconnected first (waiting for its open files), as the launcher does.
  const std::string remote = site.GetURL();
  // Builds the name under which the site's drive is expected: for the host files:8080 and site id
  // 7 it is \\Skybin\files:8080(7). The comparison below ignores letter case.
  const std::string registered =
      std::string("\\\\") + kProviderName + "\\" + remote + "(" + std::to_string(site.GetSiteId()) + ")";
  char current[512] = {};
  DWORD length = sizeof current;
  if (WNetGetConnectionA(local.c_str(), current, &length) == 0 &&
      platform::AsciiCompareNoCase(current, registered.c_str()) != 0) {
    // The third argument forces the disconnect. The site object still holds the letter and the
    // proven account, so saving it again afterwards restores them on disk before the mapping is
    // made, whatever the disconnect changed there.
    WNetCancelConnection2A(local.c_str(), 0, TRUE);
    site.SetTessel(local.c_str());
    site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
  }

  NETRESOURCEA resource = {};
  resource.dwType = RESOURCETYPE_DISK;
  // The resource's text fields are writable pointers, so they get copies, which must live until
  // the call below returns.
  std::string localCopy = local, remoteCopy = remote, providerCopy = kProviderName;
  resource.lpLocalName = localCopy.data();
  resource.lpRemoteName = remoteCopy.data();
  resource.lpProvider = providerCopy.data();
  DWORD mapped = WNetAddConnection2A(&resource, kProviderName, kProviderName, 0);
  // The site was saved before this, so after a failed mapping it still holds the host, account and
  // letter of this attempt.
  if (mapped != 0) {
    Fail("Unable to configure drive mapping: error " + std::to_string(mapped) + " (" + MappingErrorText(mapped, local) +
         ")");
    return kExitFailed;
  }
  std::string mountPoint = MountPoint(letter);
  // The mapping exists at this point and is not undone; the exit status reports a failure only
  // because there is no folder to print.
  if (mountPoint.empty()) {
    Fail(local + " is connected, but its folder cannot be found");
    return kExitFailed;
  }
  std::printf("%s\n", mountPoint.c_str());
  return kExitOk;
}

int DisconnectDrive(CommandLine& line) {
  bool force = false;
  const char letter = DriveOperands(line, false, force);
  const std::string local = std::string(1, letter) + ":";
  // Asked first so that a missing system process gets its own message, together with the processes
  // that serve other platform roots.
  if (!platform::WNetSystemProcessRunning()) {
    Fail(local + " is not connected (the system process skybind is not running)");
    std::fputs(OtherRootsText().c_str(), stderr);
    return kExitFailed;
  }
  DWORD result = WNetCancelConnection2A(local.c_str(), 0, force ? TRUE : FALSE);
  if (result == 0) return kExitOk;
  // These codes get texts that say what to do about a disconnect; other codes share the wording
  // used for connecting.
  if (result == 2401) {
    Fail(local + " has files open: close them, or give --force to wait until they are saved");
    return kExitFailed;
  }
  if (result == 50) {
    Fail(local + " is not a connected Skybin drive");
    return kExitFailed;
  }
  if (result == 2250) {
    Fail(local + " is not connected");
    return kExitFailed;
  }
  Fail("Unable to disconnect " + local + ": error " + std::to_string(result) + " (" + MappingErrorText(result, local) +
       ")");
  return kExitFailed;
}

// "in 12 s", "now" or "" for a next try at unixSeconds.
std::string NextTryText(int64_t unixSeconds) {
  // A time of 0 or less means that no next try is known and gives no text. A time that has passed
  // reads "now", and one 12 seconds ahead reads "in 12 s".
  if (unixSeconds <= 0) return std::string();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (unixSeconds <= now) return "now";
  return "in " + std::to_string(unixSeconds - now) + " s";
}

// The pending copies of one drive: their count and bytes, then each (the first kShownPending unless all) with
// its size, retries, next try and last failure.
void PrintUnsynced(const platform::Redirection& drive, bool all) {
  constexpr size_t kShownPending = 10;
  std::vector<PendingEntry> entries;
  uint64_t bytes = 0;
  for (size_t i = 0; i < drive.m_unsynced.size(); ++i) {
    PendingEntry entry;
    // Both lists are matched by index, and the second may be shorter. The two parts are joined
    // with a tab into the one line that PENDREC_ParseLine reads. Lines it refuses are skipped, so
    // the count shown here can be lower than the one Sync waits on.
    std::string details = i < drive.m_unsyncedDetails.size() ? drive.m_unsyncedDetails[i] : std::string();
    if (!PENDREC_ParseLine(drive.m_unsynced[i] + (details.empty() ? "" : "\t" + details), &entry)) continue;
    bytes += PENDREC_ReportedSize(entry);
    entries.push_back(entry);
  }
  if (entries.empty()) {
    std::printf("  unsynced copies: 0\n");
    return;
  }
  std::printf("  unsynced copies: %zu (%llu bytes)\n", entries.size(), static_cast<unsigned long long>(bytes));
  size_t shown = 0;
  for (const PendingEntry& entry : entries) {
    // With 13 entries, ten are printed and the last line says "... 3 more". The total and the
    // bytes above always cover all of the entries.
    if (!all && shown == kShownPending) {
      std::printf("    ... %zu more (skybinctl status --all)\n", entries.size() - shown);
      break;
    }
    ++shown;
    std::string line = "    " + entry.m_sPath;
    for (const std::string& field : entry.m_extra) {
      // The size travels as text among the extra fields: "size=2048" is shown as "2048 bytes". An
      // entry without that field gets no size.
      if (field.rfind("size=", 0) == 0) line += "  " + field.substr(5) + " bytes";
    }
    if (entry.m_eState == PendingState::kWriting) line += "  (open for writing)";
    if (entry.m_dwTries) line += "  tries " + std::to_string(entry.m_dwTries);
    std::string next = NextTryText(entry.m_llNextTry);
    if (!next.empty()) line += "  next try " + next;
    if (!entry.m_sLastError.empty()) line += "  last error: " + entry.m_sLastError;
    std::printf("%s\n", line.c_str());
  }
}

int Status(const CommandLine& line) {
  // --all counts only as the sole operand; anything else must pass the check for no operands and
  // so ends in a usage error.
  bool all = line.operands.size() == 1 && line.operands[0] == "--all";
  if (!all) ExpectOperands(line, 0, "status [--all]");
  std::vector<platform::Redirection> drives;
  // False means that no system process answered, which differs from a running one without drives.
  // Either way the site is still printed and the command succeeds.
  bool running = platform::WNetListRedirections(&drives);
  if (!running) {
    std::printf("no drives connected (the system process skybind is not running)\n");
    std::fputs(OtherRootsText().c_str(), stdout);
  } else if (drives.empty())
    std::printf("no drives connected\n");
  for (const platform::Redirection& drive : drives) {
    std::printf("%s %s at %s\n", drive.m_sLocal.c_str(), drive.m_sRemote.c_str(), drive.m_sMountPoint.c_str());
    std::printf("  open files: %d\n", drive.m_nOpenFiles);
    // A total of 0 leaves the line out rather than showing a quota of nothing.
    if (drive.m_nQuotaTotal > 0) {
      std::printf("  quota: %llu of %llu bytes used\n", drive.m_nQuotaUsed, drive.m_nQuotaTotal);
    }
    PrintUnsynced(drive, all);
  }
  cxSiteParams site;
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1) {
    std::printf("site: %s (not saved yet)\n", CXSITE_SKYBIN_NAME);
    return kExitOk;
  }
  std::printf("site: %s (id %lu), host %s, user %s, drive %s\n", CXSITE_SKYBIN_NAME,
              static_cast<unsigned long>(site.GetSiteId()), site.GetURL(), site.GetUsername(),
              site.GetTessel()[0] ? site.GetTessel() : "none");
  return kExitOk;
}

// Tries every unsynced copy now and waits (at most --wait SECONDS, 60 by default) until none is left.
int Sync(const CommandLine& line) {
  unsigned waitSeconds = 60;
  const std::vector<std::string>& operands = line.operands;
  // At most six digits are accepted, so atoi cannot overflow. With --wait 0 the copies are started
  // and looked at once, and the command then reports what is left.
  if (operands.size() == 2 && operands[0] == "--wait" && !operands[1].empty() && operands[1].size() <= 6 &&
      operands[1].find_first_not_of("0123456789") == std::string::npos) {
    waitSeconds = static_cast<unsigned>(std::atoi(operands[1].c_str()));
  } else if (!operands.empty()) {
    throw UsageError{"usage: skybinctl sync [--wait SECONDS]"};
  }
  // This call asks for all uploads to start and returns without waiting for them; the loop below
  // follows them by counting what each drive still lists.
  if (!platform::WNetSyncPending()) {
    Fail("no drives connected (the system process skybind is not running)");
    std::fputs(OtherRootsText().c_str(), stderr);
    return kExitFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  std::vector<platform::Redirection> drives;
  while (true) {
    if (!platform::WNetListRedirections(&drives)) {
      Fail("the system process skybind stopped answering");
      return kExitFailed;
    }
    size_t left = 0;
    for (const platform::Redirection& drive : drives) left += drive.m_unsynced.size();
    if (left == 0) {
      std::printf("every copy is on the service\n");
      return kExitOk;
    }
    // Tested after the count, so uploads that finish by the last look count as success. The drives
    // read by that look stay in the list and are what is printed below.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const platform::Redirection& drive : drives) {
    if (drive.m_unsynced.empty()) continue;
    std::printf("%s %s\n", drive.m_sLocal.c_str(), drive.m_sRemote.c_str());
    PrintUnsynced(drive, true);
  }
  Fail("copies still wait for their upload after " + std::to_string(waitSeconds) +
       " s; they stay safe in the cache and are tried again in the background");
  return kExitFailed;
}

int Monitor(const CommandLine& line) {
  // CTL_Monitor expects an argument list with the command name first. The pointers are taken only
  // after every text is in place, because growing the vector would move the texts. The closing
  // null pointer is not counted.
  std::vector<std::string> copies = {"monitor"};
  copies.insert(copies.end(), line.operands.begin(), line.operands.end());
  std::vector<char*> argv;
  for (std::string& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  return CTL_Monitor(static_cast<int>(copies.size()), argv.data());
}

// ---- Site and cache commands ----

int SiteShow() {
  cxSiteParams site;
  // A site that was never saved is shown with the values a new cxSiteParams holds, and its cache
  // folder is left out. For the password only its presence is printed.
  bool found = site.SITE_LoadParams(CXSITE_SKYBIN_NAME) == 1;
  if (found)
    std::printf("site: %s (id %lu)\n", CXSITE_SKYBIN_NAME, static_cast<unsigned long>(site.GetSiteId()));
  else
    std::printf("site: %s (not saved yet; defaults shown)\n", CXSITE_SKYBIN_NAME);
  std::printf("URL: %s\n", site.GetURL());
  std::printf("LoginName: %s\n", site.GetUsername());
  std::printf("PassWord: %s\n", site.GetPassword()[0] ? "(set)" : "(not set)");
  std::printf("Description: %s\n", site.GetDescription());
  std::printf("ProxyAddress: %s\n", site.GetProxyAddress());
  std::printf("ProxyPort: %lu\n", static_cast<unsigned long>(site.GetProxyPort()));
  std::printf("ProxyEnabled: %d\n", site.GetProxyEnabled());
  std::printf("LaunchExplorer: %d\n", site.GetLaunchExplorer());
  std::printf("SaveUserPass: %d\n", site.GetSaveUserPass());
  char folder[1024];
  if (found && site.SITE_GetCacheFolder(folder, sizeof folder)) std::printf("cache folder: %s\n", folder);
  return kExitOk;
}

int SiteSet(const CommandLine& line) {
  const std::vector<std::string>& operands = line.operands;
  if (operands.size() < 2) throw UsageError{"usage: skybinctl site set KEY VALUE"};
  const std::string& key = operands[1];
  bool password = SameNoCase(key, "PassWord");
  bool known = password;
  for (const char* settable : kSettableKeys) known = known || SameNoCase(key, settable);
  if (!known) throw UsageError{"site set: unknown key " + key};
  // A password typed as an operand is refused and not used, because command lines can be seen in
  // process lists and shell histories.
  if (password && operands.size() != 2)
    throw UsageError{"site set PassWord takes no value: the password comes from SKYBIN_PASSWORD or the terminal"};
  if (!password && operands.size() != 3) throw UsageError{"usage: skybinctl site set KEY VALUE"};

  std::string value;
  if (password) {
    if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment && *fromEnvironment) {
      value = fromEnvironment;
    } else if (!ReadSecret("Password for the site Skybin: ", value)) {
      Fail("site set PassWord: no password: set SKYBIN_PASSWORD, or run from a terminal");
      return kExitFailed;
    }
  } else {
    value = operands[2];
  }
  cxSiteParams site;
  // The result is not checked on purpose: a missing site starts from its defaults and is created
  // by the save. An existing one must be loaded first so that the save carries its other values
  // along.
  site.SITE_LoadParams(CXSITE_SKYBIN_NAME);
  if (!site.SITE_SetValue(key.c_str(), value.c_str())) {
    Fail("site set " + key + ": the value is refused");
    return kExitFailed;
  }
  if (!site.SITE_SaveParams(CXSITE_SKYBIN_NAME)) {
    Fail("site set " + key + ": the site could not be saved");
    return kExitFailed;
  }
  return kExitOk;
}

// The drive's time limits: application settings read by the servicer and the driver when a drive connects.
struct TimeSetting {
  const char* m_pszName;
  int m_nDefault;
  int m_nMinimum;
  const char* m_pszMeaning;
};
const TimeSetting kTimeSettings[] = {
    {"RequestTimeout", 60, 1, "seconds a request may take, file bodies aside"},
    {"MinTransferRate", 1024, 0, "bytes per second below which a transfer is abandoned (0: never)"},
    {"ListingLifetime", 60, 0, "seconds a folder listing is used before it is fetched again (0: until dropped)"},
};
const char kAppSettingsKey[] = "SoftWare\\Skybin\\Settings";

int Settings(const CommandLine& line) {
  const std::vector<std::string>& operands = line.operands;
  if (operands.empty()) throw UsageError{"usage: skybinctl settings show | settings set KEY NUMBER"};
  if (operands[0] == "show") {
    ExpectOperands(line, 1, "settings show");
    cxRegistry key;
    // The key need not exist yet. Then, as for a value below its minimum, the default is shown: a
    // stored RequestTimeout of 0 is listed as 60.
    bool open = key.RegOpenRead(HKEY_CURRENT_USER, kAppSettingsKey) != 0;
    for (const TimeSetting& setting : kTimeSettings) {
      int value = setting.m_nDefault;
      if (open && (!key.RegGetNum(setting.m_pszName, value) || value < setting.m_nMinimum)) value = setting.m_nDefault;
      std::printf("%s: %d  (%s)\n", setting.m_pszName, value, setting.m_pszMeaning);
    }
    return kExitOk;
  }
  if (operands[0] != "set") throw UsageError{"unknown settings command " + operands[0]};
  if (operands.size() != 3) throw UsageError{"usage: skybinctl settings set KEY NUMBER"};
  const TimeSetting* found = nullptr;
  // Letter case is ignored in what the user types, but the table's own spelling is what gets
  // written, so one setting cannot end up under two spellings.
  for (const TimeSetting& setting : kTimeSettings)
    if (SameNoCase(operands[1], setting.m_pszName)) found = &setting;
  if (!found) throw UsageError{"settings set: unknown key " + operands[1]};
  char* end = nullptr;
  long value = std::strtol(operands[2].c_str(), &end, 10);
  // An empty text must be tested by itself, since strtol stops on its terminator just as after a
  // good number. "10s" fails on *end. The upper limit of 31,536,000 keeps the number within the
  // int that "show" reads it into.
  if (operands[2].empty() || *end || value < found->m_nMinimum || value > 86400L * 365) {
    throw UsageError{"settings set " + std::string(found->m_pszName) + ": a whole number from " +
                     std::to_string(found->m_nMinimum) + " is needed"};
  }
  cxRegistry key;
  if (!key.RegOpenWrite(HKEY_CURRENT_USER, kAppSettingsKey) ||
      !key.RegPutStr(found->m_pszName, std::to_string(value).c_str())) {
    Fail("settings set " + std::string(found->m_pszName) + ": the settings could not be written");
    return kExitFailed;
  }
  return kExitOk;
}

int Site(const CommandLine& line) {
  const std::vector<std::string>& operands = line.operands;
  if (operands.empty()) throw UsageError{"usage: skybinctl site show | site set KEY VALUE"};
  if (operands[0] == "show") {
    ExpectOperands(line, 1, "site show");
    return SiteShow();
  }
  if (operands[0] == "set") return SiteSet(line);
  throw UsageError{"unknown site command " + operands[0]};
}

int Cache(const CommandLine& line) {
  const std::vector<std::string>& operands = line.operands;
  if (operands.empty()) throw UsageError{"usage: skybinctl cache usage | cache clear [--files|--dirs] [PATHKEY]"};
  bool usage = operands[0] == "usage";
  // Both kinds are cleared unless one option narrows it: --files switches listings off and --dirs
  // switches copies off. Only one of them may be given; a second one is refused as an unknown
  // option.
  bool files = true;
  bool dirs = true;
  std::string key;
  if (usage) {
    ExpectOperands(line, 1, "cache usage");
  } else if (operands[0] == "clear") {
    size_t i = 1;
    if (i < operands.size() && (operands[i] == "--files" || operands[i] == "--dirs")) {
      files = operands[i] == "--files";
      dirs = !files;
      ++i;
    }
    if (i < operands.size() && operands[i].rfind("--", 0) == 0) throw UsageError{"unknown option " + operands[i]};
    if (i < operands.size()) key = operands[i++];
    if (i != operands.size()) throw UsageError{"usage: skybinctl cache clear [--files|--dirs] [PATHKEY]"};
  } else {
    throw UsageError{"unknown cache command " + operands[0]};
  }

  cxSiteParams site;
  char folder[1024];
  // Reached only after the whole command line has been accepted, so a mistyped option never clears
  // anything.
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1 || !site.SITE_GetCacheFolder(folder, sizeof folder)) {
    Fail("the site Skybin has no cache folder: set its URL with 'skybinctl site set URL HOST'");
    return kExitFailed;
  }
  if (usage) {
    std::printf("%lu bytes in %s\n", static_cast<unsigned long>(site.SITE_GetCacheUsage()), folder);
    return kExitOk;
  }
  // Without a PATHKEY a null pointer is passed, which stands for the whole site; an empty text is
  // never passed as a key.
  if (files) site.SITE_ClearFileCache(key.empty() ? nullptr : key.c_str());
  if (dirs) site.SITE_ClearDirectoryCache(key.empty() ? nullptr : key.c_str());
  return kExitOk;
}

// The service paths starting with prefix that the site's cached listings hold, one per line (folders end in
// '/'). Reads only the cache: a folder never listed offers nothing.
int Complete(const CommandLine& line) {
  ExpectOperands(line, 1, "complete PREFIX");
  std::string prefix = ServicePath(line.operands[0]);
  // "/docs/re" splits into the folder "/docs/" and the start "re"; "/docs/" leaves an empty start,
  // which matches every name in the folder.
  size_t slash = prefix.find_last_of('/');
  const std::string folder = prefix.substr(0, slash + 1), start = prefix.substr(slash + 1);
  cxSiteParams site;
  char cache[1024];
  // A missing site, cache folder or listing ends quietly with success, so pressing the completion
  // key does not put an error on the user's prompt.
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1 || !site.SITE_GetCacheFolder(cache, sizeof cache)) return kExitOk;
  // The listing file of "/a/b/" is "root.a.b.tsd" (shortened when long).
  std::string listing = PENDREC_FolderListingName(folder);
  FILE* file = platform::DosFopen((std::string(cache) + listing).c_str(), "rb");
  if (!file) return kExitOk;
  sbListingRecord record;
  std::vector<std::string> found;
  // The listing is read as records of fixed size, and a short read at the end stops the loop. At
  // most 10,000 matches are collected.
  while (std::fread(&record, sizeof record, 1, file) == 1 && found.size() < 10000) {
    // The name comes from a file and may fill its field, so it is terminated before it is used as
    // text.
    record.m_szName[SB_LISTING_NAME_SIZE - 1] = '\0';
    const std::string name = record.m_szName;
    // A record whose own length field does not fit is skipped and reading goes on with the next
    // one.
    if (record.m_wLength != SB_LISTING_RECORD_SIZE || name.empty() || name == "." || name == "..") continue;
    if (name.size() < start.size() ||
        platform::AsciiCompareNoCase(name.substr(0, start.size()).c_str(), start.c_str()) != 0)
      continue;
    // The name keeps the spelling of the listing, not the letter case that was typed: "/docs/RE"
    // can offer "/docs/report.pdf".
    found.push_back(folder + name + ((record.m_dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  }
  std::fclose(file);
  for (const std::string& path : found) std::printf("%s\n", path.c_str());
  return kExitOk;
}

}  // namespace

// Turns one command line into an exit status. Program-wide forms such as --version come first,
// then Parse, then a --help among the operands, and only then the command itself. Exceptions from
// all of these end here, so none reaches the caller.
int Run(const std::vector<std::string>& arguments) {
  std::string command;  // known once the command line is read: its own help goes with a usage error
  try {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help")) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
      const std::string version = platform::ProgramVersion();
      std::printf("skybinctl %s\n", version.empty() ? "(no version record)" : version.c_str());
      return kExitOk;
    }
    if (arguments.size() == 2 && arguments[0] == "help") {
      const CommandHelp* help = FindHelp(arguments[1]);
      if (!help) throw UsageError{"unknown command " + arguments[1]};
      std::fputs(help->m_pszText, stdout);
      return kExitOk;
    }
    CommandLine line = Parse(arguments);
    command = line.command;
    // Looked for among all operands before the command starts, so "rm /docs --help" prints the
    // help and deletes nothing. For an unknown command there is no help to print, and Service then
    // reports it.
    for (const std::string& operand : line.operands) {
      const CommandHelp* help = FindHelp(line.command);
      if (operand == "--help" && help) {
        std::fputs(help->m_pszText, stdout);
        return kExitOk;
      }
    }
    if (line.command == "complete") return Complete(line);
    if (line.command == "site") return Site(line);
    if (line.command == "cache") return Cache(line);
    if (line.command == "settings") return Settings(line);
    if (line.command == "connect") return ConnectDrive(line);
    if (line.command == "disconnect") return DisconnectDrive(line);
    if (line.command == "status") return Status(line);
    if (line.command == "sync") return Sync(line);
    if (line.command == "monitor") return Monitor(line);
    // Whatever has no line above is taken as a service command; Service throws for names it does
    // not know.
    return Service(line);
  } catch (const UsageError& error) {
    // If Parse itself threw, command is still empty and the general usage text is printed instead
    // of one command's help.
    const CommandHelp* help = FindHelp(command);
    std::fprintf(stderr, "skybinctl: %s\n%s", error.message.c_str(), help ? help->m_pszText : kUsage);
    return kExitUsage;
  } catch (const std::exception& error) {
    Fail(std::string("unexpected failure: ") + error.what());
    return kExitFailed;
  } catch (...) {
    Fail("unexpected failure");
    return kExitFailed;
  }
}

}  // namespace skybinctl
