// Slows down guessing of passwords: failed logins are counted per account name and per client address, and after
// a few of them further attempts are refused for a time that doubles with each failure, up to a cap.
// Threading: any thread; one mutex guards the counts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sbServer {

struct LoginThrottleOptions {
  int freeFailures = 3;      // failures in a row before attempts are delayed
  int delaySeconds = 1;      // delay after the first failure past them; each further failure doubles it
  int delayCapSeconds = 30;  // the longest delay
  int forgetSeconds = 900;   // a key without failures for this long starts from zero again
};

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottleOptions options) : m_options(options) {}

  // Seconds until an attempt for this account from this address may be checked; 0 when it may be now. A refused
  // attempt is answered like a wrong password and is not counted.
  int64_t Wait(const std::string& account, const std::string& address, int64_t now);
  // Counts a wrong password for the account and the address.
  void Failed(const std::string& account, const std::string& address, int64_t now);
  // Forgets the account's failures after a right password (the address keeps its own until it is quiet).
  void Succeeded(const std::string& account);

 private:
  struct Record {
    int failures = 0;          // in a row, without a quiet period between
    int64_t lastFailure = 0;   // seconds
    int64_t blockedUntil = 0;  // seconds
  };
  void _Fail(const std::string& key, int64_t now);
  void _Forget(int64_t now);

  LoginThrottleOptions m_options;
  std::mutex m_mutex;                       // guards m_records
  std::map<std::string, Record> m_records;  // "a:" + lower-case account name, "p:" + address
};

}  // namespace sbServer
