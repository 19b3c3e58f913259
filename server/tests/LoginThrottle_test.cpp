// Tests of the login throttle: who waits after failures, and who never does. Single-threaded.
#include "LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sbServer::LoginThrottle;
using sbServer::LoginThrottleOptions;

TEST(LoginThrottleTest, TheGuessingAddressWaitsAndOthersDoNot) {
  LoginThrottleOptions options;  // 3 free failures, then 1 s doubling to 30 s; 100 for an account
  LoginThrottle throttle(options);
  const int64_t now = 1000;
  for (int i = 0; i < 4; ++i) throttle.Failed("Alice", "127.0.0.2", now);
  struct Case {
    const char* account;
    const char* address;
    bool waits;
  } cases[] = {
      {"alice", "127.0.0.2", true},   // the pair, spelled in another case
      {"bob", "127.0.0.2", true},     // the address guesses at every account
      {"alice", "127.0.0.3", false},  // the user elsewhere
      {"bob", "127.0.0.3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(throttle.Wait(c.account, c.address, now) > 0, c.waits) << c.account << " " << c.address;
  // A right password from the address forgets only the pair; the address keeps its own count.
  throttle.Succeeded("alice", "127.0.0.2");
  EXPECT_GT(throttle.Wait("bob", "127.0.0.2", now), 0);
  // Quiet for the forget time, the address starts again.
  EXPECT_EQ(throttle.Wait("alice", "127.0.0.2", now + options.forgetSeconds + 31), 0);
}

TEST(LoginThrottleTest, GuessesSpreadOverAddressesDelayOnlyThoseAddresses) {
  LoginThrottleOptions options;
  options.accountFreeFailures = 20;
  LoginThrottle throttle(options);
  const int64_t now = 1000;
  // One failure from each of 30 addresses: no address passes its own free failures.
  for (int i = 0; i < 30; ++i) throttle.Failed("alice", "10.0.0." + std::to_string(i), now);
  EXPECT_GT(throttle.Wait("alice", "10.0.0.7", now), 0);   // took part: waits for the account
  EXPECT_EQ(throttle.Wait("bob", "10.0.0.7", now), 0);     // other accounts from it do not
  EXPECT_EQ(throttle.Wait("alice", "127.0.0.3", now), 0);  // an address without failures never waits
}

}  // namespace
