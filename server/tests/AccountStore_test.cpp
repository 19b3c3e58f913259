// Tests of accounts, password hashes and sessions. Single-threaded.
#include "AccountStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "skybin_test/TempRoot.h"

namespace {

using sbServer::Account;
using sbServer::AccountStore;
using sbServer::PasswordStrength;

// Runs AccountStore on a real database file in a temporary directory, with time supplied by the
// test. SetUp opens the store and adds the account "alice", so each test starts from a known
// password and quota. The store's clock callback reads m_nNow, which lets a test move time by
// changing that number. The tests judge the store by its results, by the bytes it leaves on disk,
// or by opening the same file again through other stores.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.path() + "/skybin.db";
    std::string error;
    ASSERT_TRUE(m_store.Open(m_path, PasswordStrength::Minimum(), error)) << error;
    int64_t id = 0;
    ASSERT_EQ(m_store.AddAccount("alice", "s3cret&pw", 1000, id), AccountStore::AddResult::kAdded);
  }

  skybin_test::TempDir m_dir;
  std::string m_path;
  int64_t m_nNow = 1000000000;
  // The callback reads m_nNow at each call, so a change shows at the store's next look at the
  // clock. Members are destroyed in reverse order, so the store goes before the path and directory
  // it works in.
  AccountStore m_store{[this] { return m_nNow; }};
};

TEST_F(AccountStoreTest, DatabaseIsPrivateAndHoldsNoClearSecrets) {
  std::string sst, sid;
  ASSERT_EQ(m_store.Login("alice", "s3cret&pw", sst, sid), AccountStore::LoginResult::kOk);
  struct stat info;
  ASSERT_EQ(stat(m_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // In write-ahead logging, fresh rows can still sit in the "-wal" file, so both files are
  // searched.
  std::string bytes = skybin_test::ReadHostFile(m_path) + skybin_test::ReadHostFile(m_path + "-wal");
  EXPECT_EQ(bytes.find("s3cret&pw"), std::string::npos);
  EXPECT_EQ(bytes.find(sst), std::string::npos);
  // Finding the hash also shows that the account row is among the bytes read, without which the
  // two absences above would prove nothing.
  EXPECT_NE(bytes.find("$argon2"), std::string::npos);
}

TEST_F(AccountStoreTest, LoginGivesFreshRandomTokensOnlyForTheRightPassword) {
  std::string sst1, sid1, sst2, sid2;
  ASSERT_EQ(m_store.Login("alice", "s3cret&pw", sst1, sid1), AccountStore::LoginResult::kOk);
  ASSERT_EQ(m_store.Login("ALICE", "s3cret&pw", sst2, sid2), AccountStore::LoginResult::kOk);
  for (const std::string* token : {&sst1, &sid1, &sst2, &sid2}) {
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(sst1, sst2);
  EXPECT_NE(sid1, sid2);
  EXPECT_NE(sst1, sid1);

  std::string sst, sid;
  EXPECT_EQ(m_store.Login("alice", "s3cret&p", sst, sid), AccountStore::LoginResult::kRefused);
  // The three refusals share sst and sid, so the single check at the end covers them all.
  EXPECT_EQ(m_store.Login("alice", "", sst, sid), AccountStore::LoginResult::kRefused);
  EXPECT_EQ(m_store.Login("bob", "s3cret&pw", sst, sid), AccountStore::LoginResult::kRefused);
  EXPECT_TRUE(sst.empty() && sid.empty());
}

TEST_F(AccountStoreTest, AddAccountChecksNamesAndDuplicates) {
  int64_t id = 0;
  EXPECT_EQ(m_store.AddAccount("Alice", "x", 1, id), AccountStore::AddResult::kExists);
  EXPECT_EQ(m_store.AddAccount("", "x", 1, id), AccountStore::AddResult::kBadName);
  EXPECT_EQ(m_store.AddAccount(" bob", "x", 1, id), AccountStore::AddResult::kBadName);
  EXPECT_EQ(m_store.AddAccount("b\nob", "x", 1, id), AccountStore::AddResult::kBadName);
  EXPECT_EQ(m_store.AddAccount(std::string(65, 'b'), "x", 1, id), AccountStore::AddResult::kBadName);
  EXPECT_EQ(m_store.AddAccount("bob", "", 1, id), AccountStore::AddResult::kBadPassword);
  EXPECT_EQ(m_store.AddAccount("bob smith", "x", 7, id), AccountStore::AddResult::kAdded);
  Account account;
  ASSERT_TRUE(m_store.FindAccount("bob smith", account));
  EXPECT_EQ(account.id, id);
  EXPECT_EQ(account.quota, 7u);
}

TEST_F(AccountStoreTest, SessionLivesWhileUsedAndEndsAfterADayIdle) {
  std::string sst, sid;
  ASSERT_EQ(m_store.Login("alice", "s3cret&pw", sst, sid), AccountStore::LoginResult::kOk);
  Account account;
  ASSERT_TRUE(m_store.CheckSession(sst, sid, account));
  EXPECT_EQ(account.name, "alice");
  EXPECT_EQ(account.quota, 1000u);

  m_nNow += AccountStore::kSessionIdleSeconds - 60;  // used within a day: stays
  EXPECT_TRUE(m_store.CheckSession(sst, sid, account));
  // With a day of 86400 seconds, the session is now 2 * 86340 = 172680 seconds old. It passes
  // because the check before this step restarted its idle time.
  m_nNow += AccountStore::kSessionIdleSeconds - 60;
  EXPECT_TRUE(m_store.CheckSession(sst, sid, account));
  m_nNow += AccountStore::kSessionIdleSeconds + 1;  // a day and a second idle: gone for good
  EXPECT_FALSE(m_store.CheckSession(sst, sid, account));
  // This puts the clock one second after the last successful check. A store that only compared
  // times would accept the session again, so the refusal shows that expiry is final.
  m_nNow -= AccountStore::kSessionIdleSeconds;
  EXPECT_FALSE(m_store.CheckSession(sst, sid, account));
}

TEST_F(AccountStoreTest, SessionNeedsBothTokensAndLogoutEndsIt) {
  std::string sst, sid;
  ASSERT_EQ(m_store.Login("alice", "s3cret&pw", sst, sid), AccountStore::LoginResult::kOk);
  Account account;
  std::string wrong = sst;
  // The altered token keeps its length and stays hexadecimal, so it is refused for its value and
  // not for its form.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(m_store.CheckSession(wrong, sid, account));
  EXPECT_FALSE(m_store.CheckSession(sid, sst, account));
  EXPECT_FALSE(m_store.CheckSession("", sid, account));
  m_store.Logout(wrong, sid);  // a wrong sst cannot end someone's session
  EXPECT_TRUE(m_store.CheckSession(sst, sid, account));
  m_store.Logout(sst, sid);
  EXPECT_FALSE(m_store.CheckSession(sst, sid, account));
}

TEST_F(AccountStoreTest, UsageRecordsOutliveARunOnlyWhenItEnded) {
  auto open = [this](AccountStore& store) {
    std::string error;
    return store.Open(m_path, PasswordStrength::Minimum(), error);
  };
  uint64_t bytes = 0;
  {
    AccountStore run;
    ASSERT_TRUE(open(run));
    EXPECT_FALSE(run.LoadUsage(1, bytes));
    run.StoreUsage(1, 500);
    run.StoreUsage(2, 7);
    EXPECT_TRUE(run.LoadUsage(1, bytes));
    EXPECT_EQ(bytes, 500u);
  }
  {
    AccountStore run;  // the last run ended: its records hold
    ASSERT_TRUE(open(run));
    EXPECT_TRUE(run.LoadUsage(2, bytes));
    EXPECT_EQ(bytes, 7u);
    EXPECT_FALSE(run.LoadUsage(3, bytes));
  }
  // A run that breaks off after a change (a crash: nothing of it ends in order).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The store is never deleted and _exit runs no destructors, so this run ends without closing
    // its records.
    auto* crashing = new AccountStore();
    uint64_t recorded = 0;
    // The exit status carries the outcome to the parent. It is 0 only if the store opened and
    // record 1 was still there before the change; the comma expression makes the StoreUsage step
    // count as true.
    _exit(open(*crashing) && crashing->LoadUsage(1, recorded) && (crashing->StoreUsage(1, 900), true) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  AccountStore run;
  ASSERT_TRUE(open(run));
  EXPECT_FALSE(run.LoadUsage(1, bytes));  // counted again
  // The child changed only account 1, yet account 2 loses its record too, because an unfinished
  // run voids the records as a whole.
  EXPECT_FALSE(run.LoadUsage(2, bytes));
}

}  // namespace
