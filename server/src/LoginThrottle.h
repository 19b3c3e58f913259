// Slows down guessing of passwords: failed logins are counted per client address, per account and address, and per
// account. After a few failures of an address (or of one account from it) further attempts from that address are
// refused for a time that doubles with each failure, up to a cap. The account's own count, for guesses spread over
// many addresses, delays it only after far more failures, and never for an address without failures of its own:
// nobody can lock a user out by guessing from elsewhere.
// Threading: any thread; one mutex guards the counts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sbServer {

struct LoginThrottleOptions {
  int freeFailures = 3;  // failures in a row of an address, or of an account from it, before attempts are delayed
  int accountFreeFailures = 100;  // failures of an account from all addresses before addresses that failed wait
  int delaySeconds = 1;           // delay after the first failure past them; each further failure doubles it
  int delayCapSeconds = 30;       // the longest delay
  int forgetSeconds = 900;        // a key without failures for this long starts from zero again
};

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottleOptions options) : m_options(options) {}

  // Seconds until an attempt for this account from this address may be checked; 0 when it may be now. A refused
  // attempt is answered like a wrong password and is not counted.
  int64_t Wait(const std::string& account, const std::string& address, int64_t now);
  // Counts a wrong password for the account and the address.
  void Failed(const std::string& account, const std::string& address, int64_t now);
  // Forgets the failures of the account from this address after a right password (the address and the account
  // keep their own counts until they are quiet).
  void Succeeded(const std::string& account, const std::string& address);

 private:
  struct Record {
    int failures = 0;          // in a row, without a quiet period between
    int64_t lastFailure = 0;   // seconds
    int64_t blockedUntil = 0;  // seconds
  };
  void _Fail(const std::string& key, int freeFailures, int64_t now);
  // Failures of the key not yet forgotten at now.
  int _Failures(const std::string& key, int64_t now) const;
  void _Forget(int64_t now);

  LoginThrottleOptions m_options;
  std::mutex m_mutex;                       // guards m_records
  std::map<std::string, Record> m_records;  // "p:" address, "a:" account, "ap:" account "@" address
};

}  // namespace sbServer
