// Accounts, password hashes, quotas, the bytes each account uses and sessions of the service, kept in one SQLite
// database (write-ahead log; commits reach the disk at checkpoints, and at once only for what must survive a power
// loss: see Open).
// Threading: every method may be called from any thread; one mutex guards the connection and its prepared
// statements, and password hashing runs outside it with at most two hashes at a time (each takes tens of megabytes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "UsageLedger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sbServer {

// Cost of a password hash: the interactive level for real accounts; tests may choose the minimum.
struct PasswordStrength {
  unsigned long long opsLimit;
  size_t memLimit;
  static PasswordStrength Interactive();
  static PasswordStrength Minimum();
};

struct Account {
  int64_t id = 0;  // also names the account's folder
  std::string name;
  uint64_t quota = 0;  // bytes the account may hold
};

class AccountStore : public UsageLedger {
 public:
  static constexpr int64_t kSessionIdleSeconds = 24 * 60 * 60;  // a session ends after a day without use
  // A session's last use is recorded again only when the recorded one is older than this, so most requests only
  // read the session; a session may thus end up to this much before a day after its very last use.
  static constexpr int64_t kSessionTouchSeconds = 60;

  // clock gives the wall time in seconds (for session expiry); null uses the system clock.
  explicit AccountStore(std::function<int64_t()> clock = nullptr);
  // Marks the recorded usage as whole when this store recorded any (see LoadUsage) and closes the database.
  ~AccountStore() override;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Opens or creates the database file with mode 0600 (an existing file is narrowed to 0600), adding the tables
  // that a database of an older version lacks. strength is the cost of new hashes and of the stand-in hash checked
  // for unknown names. False with a message on failure.
  // Commits are made durable by the write-ahead log's checkpoints (and by closing), not one by one: a power loss
  // may forget the last sessions opened or used, which only asks their clients to log in again, and the last
  // usage records, which the next run counts again (see LoadUsage).
  bool Open(const std::string& path, PasswordStrength strength, std::string& error);

  enum class AddResult { kAdded, kExists, kBadName, kBadPassword, kFailed };
  // Adds an account with a salted password hash; id receives its number. Names are 1 to 64 bytes without control
  // characters or surrounding spaces, compared without regard to ASCII case; passwords are 1 to 4096 bytes.
  AddResult AddAccount(const std::string& name, const std::string& password, uint64_t quota, int64_t& id);

  enum class LoginResult { kOk, kRefused, kFailed };
  // Checks name and password and opens a session: sst and sid receive two fresh 128-bit random tokens (hex).
  // An unknown name costs the same hash check as a wrong password.
  LoginResult Login(const std::string& name, const std::string& password, std::string& sst, std::string& sid);

  // True when sst and sid name a live session (the sst compared in constant time); refreshes its last use and
  // fills account. An expired session is removed.
  bool CheckSession(const std::string& sst, const std::string& sid, Account& account);

  // Ends the session when both tokens match; unknown tokens are ignored.
  void Logout(const std::string& sst, const std::string& sid);

  // Looks an account up by name; false when there is none.
  bool FindAccount(const std::string& name, Account& account);

  // The usage record (UsageLedger). The first use in a process takes the records over: when the run that last
  // held them did not end by destroying its store (a crash, a kill, a power loss), its last changes to the files
  // may be missing from them, so they are all dropped and each account is counted again on its first use.
  bool LoadUsage(int64_t account, uint64_t& bytes) override;
  void StoreUsage(int64_t account, uint64_t bytes) override;

  int64_t Now() const;

 private:
  bool _VerifyPassword(const std::string& hash, const std::string& password);
  // The statement of sql (a string literal), prepared once and reset after each use; null on failure.
  sqlite3_stmt* _Prepared(const char* sql);
  bool _TakeOverUsage();

  std::function<int64_t()> m_clock;
  PasswordStrength m_strength{};
  std::string m_dummyHash;  // checked for unknown names so they take as long as known ones
  std::mutex m_dbMutex;     // guards m_pDb, every statement on it and the usage flags
  sqlite3* m_pDb = nullptr;
  std::map<const char*, sqlite3_stmt*> m_prepared;  // by the address of their text
  bool m_bUsageTaken = false;  // this store holds the usage records (the database marks them in use)
  bool m_bUsageSound = true;   // every usage record of this run was written
};

}  // namespace sbServer
