// Counting of failed logins per account and per address. Threading: see LoginThrottle.h.
#include "LoginThrottle.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace sbServer {

namespace {

constexpr size_t kLongestName = 64;   // no account has a longer name; longer ones are counted by address only
constexpr size_t kSweepAbove = 4096;  // records kept before quiet ones are swept out
constexpr const char* kNoAccount = "";

// Account names compare without regard to ASCII case, as the account store does.
std::string _AccountKey(const std::string& account) {
  if (account.size() > kLongestName) return kNoAccount;
  std::string key = "a:";
  for (unsigned char c : account) key.push_back(static_cast<char>(std::tolower(c)));
  return key;
}

}  // namespace

int64_t LoginThrottle::Wait(const std::string& account, const std::string& address, int64_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string accountKey = _AccountKey(account);
  std::vector<std::string> keys = {"p:" + address};
  if (accountKey != kNoAccount) {
    keys.push_back("ap:" + accountKey.substr(2) + "@" + address);
    // Guesses spread over many addresses slow down only the addresses that took part in them.
    if (_Failures("p:" + address, now) > 0) keys.push_back(accountKey);
  }
  int64_t until = 0;
  for (const std::string& key : keys) {
    auto found = m_records.find(key);
    if (found != m_records.end()) until = std::max(until, found->second.blockedUntil);
  }
  return until > now ? until - now : 0;
}

void LoginThrottle::Failed(const std::string& account, const std::string& address, int64_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_records.size() > kSweepAbove) _Forget(now);
  std::string accountKey = _AccountKey(account);
  if (accountKey != kNoAccount) {
    _Fail(accountKey, m_options.accountFreeFailures, now);
    _Fail("ap:" + accountKey.substr(2) + "@" + address, m_options.freeFailures, now);
  }
  _Fail("p:" + address, m_options.freeFailures, now);
}

void LoginThrottle::Succeeded(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string accountKey = _AccountKey(account);
  if (accountKey != kNoAccount) m_records.erase("ap:" + accountKey.substr(2) + "@" + address);
}

int LoginThrottle::_Failures(const std::string& key, int64_t now) const {
  auto found = m_records.find(key);
  if (found == m_records.end() || now - found->second.lastFailure >= m_options.forgetSeconds) return 0;
  return found->second.failures;
}

void LoginThrottle::_Fail(const std::string& key, int freeFailures, int64_t now) {
  Record& record = m_records[key];
  if (record.failures > 0 && now - record.lastFailure >= m_options.forgetSeconds) record = Record();
  record.failures = std::min(record.failures + 1, 1000000);
  record.lastFailure = now;
  int beyond = record.failures - freeFailures;
  if (beyond <= 0) return;
  int64_t delay = m_options.delaySeconds;
  for (int i = 1; i < beyond && delay < m_options.delayCapSeconds; ++i) delay *= 2;
  record.blockedUntil = now + std::min<int64_t>(delay, m_options.delayCapSeconds);
}

void LoginThrottle::_Forget(int64_t now) {
  for (auto it = m_records.begin(); it != m_records.end();) {
    if (now - it->second.lastFailure >= m_options.forgetSeconds && it->second.blockedUntil <= now)
      it = m_records.erase(it);
    else
      ++it;
  }
}

}  // namespace sbServer
