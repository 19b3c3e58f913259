// Accounts, password hashes, quotas and sessions of the service, kept in one SQLite database.
// Threading: every method may be called from any thread; one mutex guards the connection, and password hashing
// runs outside it with at most two hashes at a time (each takes tens of megabytes).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct sqlite3;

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

class AccountStore {
 public:
  static constexpr int64_t kSessionIdleSeconds = 24 * 60 * 60;  // a session ends after a day without use

  // clock gives the wall time in seconds (for session expiry); null uses the system clock.
  explicit AccountStore(std::function<int64_t()> clock = nullptr);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Opens or creates the database file with mode 0600 (an existing file is narrowed to 0600). strength is the
  // cost of new hashes and of the stand-in hash checked for unknown names. False with a message on failure.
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

  int64_t Now() const;

 private:
  bool _VerifyPassword(const std::string& hash, const std::string& password);

  std::function<int64_t()> m_clock;
  PasswordStrength m_strength{};
  std::string m_dummyHash;  // checked for unknown names so they take as long as known ones
  std::mutex m_dbMutex;     // guards m_pDb and every statement on it
  sqlite3* m_pDb = nullptr;
};

}  // namespace sbServer
