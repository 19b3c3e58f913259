// The Skybin service's endpoints: login and sessions, listings, downloads, uploads, folder and item operations,
// client information and installer downloads, answered in the forms the client reads.
// Threading: Handle runs on many connection threads at once; the stores it uses lock for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AccountStore.h"
#include "FileStore.h"
#include "HttpServer.h"
#include "LoginThrottle.h"

namespace sbServer {

struct ServiceOptions {
  std::string root;           // service root: skybin.db, files/<account id>/, tmp/
  std::string installerDir;   // folder of the client installers; empty serves none
  std::string clientVersion;  // newest client version, "X.Y"
  int forceUpgrade = 0;       // 1: the client must upgrade
  std::string clientText;     // text describing the newest client
  std::string serverName;     // sent as server_name only when not empty
  std::string serverIp;       // sent as server_ip only when not empty
  PasswordStrength strength = PasswordStrength::Interactive();
  std::function<int64_t()> clock;  // wall time in seconds for session expiry and login delays; null: the system clock
  LoginThrottleOptions login;      // delays after failed logins
};

class Service {
 public:
  static constexpr size_t kFormLimit = 16 * 1024;  // largest form body accepted
  static constexpr const char* kDatabaseName = "skybin.db";

  explicit Service(ServiceOptions options);
  // Opens the account database and the file folders under the root (creating them); false with a message.
  bool Open(std::string& error);
  // Answers one request whose head has been read (the server's handler): a refusal at once, or a reader of the
  // body that gives the reply. Never throws.
  HttpAnswer Handle(const HttpRequest& request);

  AccountStore& Accounts() { return m_accounts; }
  FileStore& Files() { return m_files; }

  // Adds an account and creates its folder; the result as AccountStore::AddAccount.
  AccountStore::AddResult AddAccount(const std::string& name, const std::string& password, uint64_t quota);

  // The listing text (before escaping) for a quota line and entries: "used,total" in units of 1000 bytes (used
  // rounded up, total down), then one "name,folder flag,size,date" line per entry, each ended by a line feed.
  static std::string ListingText(uint64_t usedBytes, uint64_t quotaBytes, const std::vector<ListingEntry>& entries);
  // The date form of the listing: "22 Nov 1999 10:30:00" in UTC.
  static std::string ListingDate(int64_t seconds);

 private:
  friend class FormReader;
  friend class UploadReader;
  HttpAnswer _Dispatch(const HttpRequest& request);
  // Answers a form post whose body (at most kFormLimit bytes) has been read whole.
  HttpReply _Form(const HttpRequest& request, const std::string& endpoint, const std::string& text);
  HttpReply _Login(const HttpRequest& request, const std::map<std::string, std::string>& form);
  HttpReply _Logout(const std::map<std::string, std::string>& form);
  HttpReply _Explore(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _Load(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _MakeFolder(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _Delete(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _Rename(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _Paste(const Account& account, const std::map<std::string, std::string>& form);
  HttpReply _ClientInfo(const HttpRequest& request, const std::map<std::string, std::string>& form);
  HttpReply _Installer(const HttpRequest& request);

  ServiceOptions m_options;
  AccountStore m_accounts;
  FileStore m_files;
  LoginThrottle m_throttle;
};

}  // namespace sbServer
