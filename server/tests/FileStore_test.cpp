// Tests of the confined file operations: replace semantics, symbolic links, trees, quota and broken uploads.
// Single-threaded.
#include "FileStore.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "AccountStore.h"
#include "skybin_test/TempRoot.h"

namespace {

using sbServer::AccountStore;
using sbServer::FileResult;
using sbServer::FileStore;
using sbServer::ListingEntry;
using sbServer::UploadFile;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;
using Path = std::vector<std::string>;

// Runs FileStore on real files in a temporary folder and checks both its result codes and what is
// left on disk. The base fixture opens a store on a fresh service root and prepares one account,
// whose files lie in files/7; tests plant files there directly, then call the store. A second
// fixture opens another store on the same root with a ledger in memory and compares the kept usage
// with a walk of the folder. The last test uses AccountStore on an SQLite database as the ledger.
// Files planted after the count stay out of the recorded usage, so the order of steps matters.
constexpr int64_t kAccount = 7;

// Gives each test its own root with account 7 prepared, and a folder beside the root that serves
// as the target for links leading out of it.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_dir.path() + "/service";
    mkdir(m_root.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(m_store.Open(m_root, error)) << error;
    ASSERT_EQ(m_store.PrepareAccount(kAccount), FileResult::kOk);
    m_top = m_root + "/files/7";
    // Lies next to the service root, not in it, so reaching "secret" from the account means that a
    // link was followed.
    m_outside = m_dir.path() + "/outside";
    mkdir(m_outside.c_str(), 0700);
    WriteHostFile(m_outside + "/secret", "secret");
  }
  // Gives the host path of a file in the account's folder, for planting and checking files without
  // going through the store.
  std::string At(const std::string& relative) const { return m_top + "/" + relative; }
  void MakeDir(const std::string& relative) { ASSERT_EQ(mkdir(At(relative).c_str(), 0700), 0); }
  // Unfinished uploads lie in tmp under the root, so an empty folder shows that none was left
  // behind.
  bool TempIsEmpty() const { return std::filesystem::is_empty(m_root + "/tmp"); }

  // Declared first and so destroyed last: m_store is gone before the folder it works in.
  skybin_test::TempDir m_dir;
  std::string m_root, m_top, m_outside;
  FileStore m_store;
};

TEST_F(FileStoreTest, RenameAndMoveReplaceFilesButNeverFolders) {
  MakeDir("dir");
  MakeDir("dir2");
  MakeDir("empty");
  MakeDir("dir/sub");
  WriteHostFile(At("new"), "new");
  WriteHostFile(At("old"), "old");
  WriteHostFile(At("dir/old"), "dir-old");
  // The cases run in order on the same files. The refused ones come first and must leave the files
  // as they were, since the later ones still need "new" and "old".
  struct Case {
    const char* what;
    FileResult expected;
    bool move;
    Path item;
    std::string target;  // new name, or target folder ("" for the top)
  } cases[] = {
      {"file onto folder", FileResult::kExists, false, {"new"}, "dir"},
      {"folder onto file", FileResult::kExists, false, {"dir"}, "old"},
      {"folder onto empty folder", FileResult::kExists, false, {"dir2"}, "empty"},
      {"missing source", FileResult::kNotFound, false, {"nothing"}, "x"},
      {"bad new name", FileResult::kBadRequest, false, {"new"}, ".."},
      {"folder into itself", FileResult::kBadRequest, true, {"dir"}, "dir/sub"},
      {"into a missing folder", FileResult::kNotFound, true, {"new"}, "nowhere"},
      {"onto itself", FileResult::kOk, false, {"new"}, "new"},
      {"file onto file", FileResult::kOk, false, {"new"}, "old"},
      {"file moved onto file", FileResult::kOk, true, {"old"}, "dir"},
      {"the top folder", FileResult::kBadRequest, true, {}, "dir"},
  };
  for (const Case& c : cases) {
    Path folder;
    // An empty target leaves the path empty, which stands for the account's top folder. Rename
    // takes its target as a plain name, so that is not split.
    if (c.move && !c.target.empty()) {
      std::string target = c.target;
      // Each round moves the part before the first slash into the path and cuts it off with the
      // slash. "dir/sub" gives "dir" and leaves "sub", which the push after the loop adds.
      for (size_t slash; (slash = target.find('/')) != std::string::npos; target.erase(0, slash + 1))
        folder.push_back(target.substr(0, slash));
      folder.push_back(target);
    }
    FileResult result = c.move ? m_store.Move(kAccount, c.item, folder) : m_store.Rename(kAccount, c.item, c.target);
    EXPECT_EQ(result, c.expected) << c.what;
  }
  // "new" replaced "old", which then replaced "dir/old"; the folders are untouched.
  EXPECT_FALSE(HostFileExists(At("new")));
  EXPECT_FALSE(HostFileExists(At("old")));
  // The content tells which file survived: "new" went to "old" and from there over "dir-old".
  EXPECT_EQ(ReadHostFile(At("dir/old")), "new");
  EXPECT_TRUE(std::filesystem::is_directory(At("empty")));
  EXPECT_TRUE(std::filesystem::is_directory(At("dir2")));
  EXPECT_TRUE(std::filesystem::is_directory(At("dir/sub")));
}

TEST_F(FileStoreTest, SymbolicLinksAreNeverFollowed) {
  // Three kinds of link are planted: to a folder, to a file, and to a folder from within a
  // subfolder, the last for the recursive delete.
  ASSERT_EQ(symlink(m_outside.c_str(), At("out").c_str()), 0);
  ASSERT_EQ(symlink((m_outside + "/secret").c_str(), At("link").c_str()), 0);
  MakeDir("dir");
  ASSERT_EQ(symlink(m_outside.c_str(), At("dir/out").c_str()), 0);

  std::vector<ListingEntry> entries;
  ASSERT_EQ(m_store.List(kAccount, {}, entries), FileResult::kOk);
  // Both links in the top folder are left out of the listing, so just the real folder remains.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "dir");
  EXPECT_EQ(m_store.List(kAccount, {"out"}, entries), FileResult::kNotFound);

  int fd = -1;
  uint64_t size = 0;
  // The first path has the link in the middle, the second at its end; both are answered as if
  // nothing had that name.
  EXPECT_EQ(m_store.OpenForReading(kAccount, {"out", "secret"}, fd, size), FileResult::kNotFound);
  EXPECT_EQ(m_store.OpenForReading(kAccount, {"link"}, fd, size), FileResult::kNotFound);
  // A failed open leaves the descriptor at -1, so a caller has nothing to close.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"out", "x"}), FileResult::kNotFound);
  EXPECT_EQ(m_store.Rename(kAccount, {"out", "secret"}, "y"), FileResult::kNotFound);
  EXPECT_EQ(m_store.Move(kAccount, {"dir"}, {"out"}), FileResult::kNotFound);
  UploadFile upload;
  EXPECT_EQ(m_store.BeginUpload(kAccount, 1000, {"out"}, "x", 1, upload), FileResult::kNotFound);
  uint64_t used = 0;
  EXPECT_EQ(m_store.Usage(kAccount, used), FileResult::kOk);
  // The secret has 6 bytes and can be reached through three links, so a count that followed them
  // would give 18 instead of 0.
  EXPECT_EQ(used, 0u);

  // Deleting a folder removes the links in it, not what they point to.
  EXPECT_EQ(m_store.Delete(kAccount, {"dir"}), FileResult::kOk);
  EXPECT_FALSE(HostFileExists(At("dir")));
  EXPECT_EQ(ReadHostFile(m_outside + "/secret"), "secret");
  // A link named directly is not found either, so it can't be deleted by its own name, although
  // deleting the folder around it removes it.
  EXPECT_EQ(m_store.Delete(kAccount, {"out"}), FileResult::kNotFound);
  EXPECT_TRUE(HostFileExists(m_outside + "/secret"));
}

TEST_F(FileStoreTest, ListSortsFoldersFirstAndSkipsNamesOutsideTheTable) {
  MakeDir("b folder");
  MakeDir("A folder");
  WriteHostFile(At("z.txt"), "12345");
  WriteHostFile(At("Y.txt"), "");
  // The comma, the bar and the backslash are legal in host file names but are refused in service
  // paths, so the listing leaves out these three files.
  WriteHostFile(At("a,b"), "x");
  WriteHostFile(At("a|b"), "x");
  WriteHostFile(At("a\\b"), "x");
  std::vector<ListingEntry> entries;
  ASSERT_EQ(m_store.List(kAccount, {}, entries), FileResult::kOk);
  std::vector<std::string> names;
  // Folds name, kind and size into one string, so that a single comparison checks order and
  // content: a folder ends in a slash, a file in its size.
  for (const auto& entry : entries)
    names.push_back(entry.name + (entry.folder ? "/" : ":" + std::to_string(entry.size)));
  // "b folder" comes before "Y.txt", though a plain byte order would put the capital Y first:
  // folders precede files whatever their names.
  EXPECT_EQ(names, (std::vector<std::string>{"A folder/", "b folder/", "Y.txt:0", "z.txt:5"}));
}

TEST_F(FileStoreTest, DeleteRemovesTreesAndRefusesTheTop) {
  MakeDir("a");
  MakeDir("a/b");
  WriteHostFile(At("a/b/c"), "c");
  WriteHostFile(At("a/d"), "d");
  // An empty path means the top folder, which has to stay because the account's other paths start
  // from it.
  EXPECT_EQ(m_store.Delete(kAccount, {}), FileResult::kBadRequest);
  EXPECT_EQ(m_store.Delete(kAccount, {"a", "missing"}), FileResult::kNotFound);
  EXPECT_EQ(m_store.Delete(kAccount, {"a"}), FileResult::kOk);
  EXPECT_FALSE(HostFileExists(At("a")));
  EXPECT_TRUE(std::filesystem::is_directory(m_top));
}

TEST_F(FileStoreTest, MakeFolderNeedsItsParentAndAFreeName) {
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"a"}), FileResult::kOk);
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"a"}), FileResult::kExists);
  // Missing parents are not created along the way. A file in the parent's place, as with "f"
  // below, gives the same kNotFound.
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"x", "y"}), FileResult::kNotFound);
  WriteHostFile(At("f"), "");
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"f"}), FileResult::kExists);
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"f", "y"}), FileResult::kNotFound);
}

TEST_F(FileStoreTest, UploadReplacesOnlyOnCommitAndCountsTheQuota) {
  WriteHostFile(At("doc"), std::string(600, 'o'));
  WriteHostFile(At("other"), std::string(300, 'x'));
  {
    // Replacing 600 of 900 used bytes with 1100 makes 1400: within 1400, not within 1399.
    UploadFile upload;
    // The replaced file's size is credited at once: 900 - 600 + 1100 = 1400. The refusal leaves
    // the upload object usable, and the next line passes it in again.
    EXPECT_EQ(m_store.BeginUpload(kAccount, 1399, {}, "doc", 1100, upload), FileResult::kQuotaExceeded);
    ASSERT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "doc", 1100, upload), FileResult::kOk);
    // A second upload meanwhile sees the first one's bytes.
    UploadFile second;
    // The first upload has reserved its full 1100 bytes before writing any, so the usage stands at
    // 1400 and one more byte is too much.
    EXPECT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "new", 1, second), FileResult::kQuotaExceeded);
    EXPECT_TRUE(upload.Write(std::string(1000, 'n').data(), 1000));
    // 1000 bytes are already written, so 101 more would make 1101 against the 1100 announced.
    EXPECT_FALSE(upload.Write(std::string(101, 'n').data(), 101));  // beyond what was reserved
    // Broken off: destroyed without Commit.
  }
  // Checked after the block, because the destructor of the upload is what removes the temporary
  // file and gives the reservation back.
  EXPECT_EQ(ReadHostFile(At("doc")), std::string(600, 'o'));
  EXPECT_TRUE(TempIsEmpty());
  {
    UploadFile upload;
    // Succeeds only if the broken upload's reservation is gone; otherwise 1400 + 1100 - 600 = 1900
    // would exceed the limit.
    ASSERT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "doc", 1100, upload), FileResult::kOk);
    ASSERT_TRUE(upload.Write(std::string(1100, 'n').data(), 1100));
    EXPECT_EQ(upload.Commit(), FileResult::kOk);
  }
  EXPECT_EQ(ReadHostFile(At("doc")), std::string(1100, 'n'));
  EXPECT_TRUE(TempIsEmpty());
  uint64_t used = 0;
  EXPECT_EQ(m_store.Usage(kAccount, used), FileResult::kOk);
  // 1100 bytes of the new "doc" and 300 of "other".
  EXPECT_EQ(used, 1400u);
  UploadFile upload;
  MakeDir("folder");
  // The limit is far above the need here, so the result comes from the folder in the way and not
  // from the quota.
  EXPECT_EQ(m_store.BeginUpload(kAccount, 100000, {}, "folder", 1, upload), FileResult::kExists);
  EXPECT_EQ(m_store.BeginUpload(kAccount, 100000, {"missing"}, "x", 1, upload), FileResult::kNotFound);
}

TEST_F(FileStoreTest, OpenClearsUploadsLeftByAnEarlierRun) {
  // Planted after SetUp has opened the root, so it takes the second Open to remove it.
  WriteHostFile(m_root + "/tmp/up-1-1", "half");
  FileStore again;
  std::string error;
  ASSERT_TRUE(again.Open(m_root, error)) << error;
  EXPECT_TRUE(TempIsEmpty());
}

// A usage ledger in memory, as the database keeps it between runs.
class MemoryLedger : public sbServer::UsageLedger {
 public:
  // False means that no usage is recorded, which is different from a recorded 0: it makes the
  // store count the files.
  bool LoadUsage(int64_t account, uint64_t& bytes) override {
    auto found = recorded.find(account);
    if (found == recorded.end()) return false;
    bytes = found->second;
    return true;
  }
  void StoreUsage(int64_t account, uint64_t bytes) override { recorded[account] = bytes; }
  std::map<int64_t, uint64_t> recorded;
};

// Counts independently of the store. The iterator does not descend into linked folders, but
// is_regular_file() follows a link to a file, hence the extra test. A file with two hard links
// counts twice.
uint64_t WalkedBytes(const std::string& folder) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  return bytes;
}

class FileStoreUsageTest : public FileStoreTest {
 protected:
  void SetUp() override {
    // Must come first: it sets m_root and prepares the account folder, which m_recorded uses
    // without preparing it itself.
    FileStoreTest::SetUp();
    std::string error;
    ASSERT_TRUE(m_recorded.Open(m_root, error, &m_ledger)) << error;
  }
  // Does a whole upload, from reservation to commit, and returns the first failure. The limit is
  // well above the sizes used, so the quota plays no part.
  FileResult Put(const Path& folder, const std::string& name, size_t size) {
    UploadFile upload;
    FileResult result = m_recorded.BeginUpload(kAccount, 1000000, folder, name, size, upload);
    if (result != FileResult::kOk) return result;
    if (!upload.Write(std::string(size, 'u').data(), size)) return FileResult::kFailed;
    return upload.Commit();
  }
  // The usage the store keeps equals a walk of the account's folder, and the ledger holds it.
  void ExpectUsageOfTheFiles(const std::string& what) {
    uint64_t kept = 0;
    // Asked before the ledger is looked at, because the first call is what counts the files and
    // records the sum.
    ASSERT_EQ(m_recorded.Usage(kAccount, kept), FileResult::kOk) << what;
    EXPECT_EQ(kept, WalkedBytes(m_top)) << what;
    EXPECT_EQ(m_ledger.recorded[kAccount], kept) << what;
  }

  // Declared before m_recorded, so the ledger outlives the store that holds a pointer to it.
  MemoryLedger m_ledger;
  FileStore m_recorded;  // a store of the same root that records the usage in m_ledger
};

TEST_F(FileStoreUsageTest, EachOperationKeepsTheUsageOfTheFiles) {
  MakeDir("dir");
  WriteHostFile(At("dir/old"), std::string(640, 'o'));
  WriteHostFile(At("one"), std::string(77, '1'));
  // The start is 640 + 77 + 77 = 794 bytes.
  ASSERT_EQ(link(At("one").c_str(), At("two").c_str()), 0);  // two names of one file, each counted
  ExpectUsageOfTheFiles("counted");
  // The cases build on one another, each starting from the files the one before it left. After
  // each, the kept figure must match a new walk, also where the operation was refused.
  struct Case {
    const char* what;
    std::function<FileResult()> operation;
    FileResult expected;
  } cases[] = {
      {"mkdir",
       [&] {
         return m_recorded.MakeFolder(kAccount, {"dir", "sub"});
       },
       FileResult::kOk},
      {"upload",
       [&] {
         return Put({"dir", "sub"}, "a", 1000);
       },
       FileResult::kOk},
      {"replacing upload",
       [&] {
         // The difference counts, not the new size: 1794 - 1000 + 300 = 1094.
         return Put({"dir", "sub"}, "a", 300);
       },
       FileResult::kOk},
      {"upload onto a folder", [&] { return Put({}, "dir", 5); }, FileResult::kExists},
      {"upload", [&] { return Put({}, "b", 20); }, FileResult::kOk},
      {"rename", [&] { return m_recorded.Rename(kAccount, {"b"}, "c"); }, FileResult::kOk},
      {"rename over another name of itself", [&] { return m_recorded.Rename(kAccount, {"one"}, "two"); },
       FileResult::kOk},
      {"rename over a file", [&] { return m_recorded.Rename(kAccount, {"c"}, "one"); }, FileResult::kOk},
      {"upload",
       [&] {
         return Put({"dir", "sub"}, "old", 5);
       },
       FileResult::kOk},
      {"move over a file",
       [&] {
         // The moved 640 bytes stay counted and the 5 bytes they replace are dropped, so 1042
         // becomes 1037.
         return m_recorded.Move(kAccount, {"dir", "old"}, {"dir", "sub"});
       },
       FileResult::kOk},
      {"move a folder",
       [&] {
         // Moving a folder within the account changes no sum. Deleting it later takes off its 300
         // + 640 bytes at once.
         return m_recorded.Move(kAccount, {"dir", "sub"}, {});
       },
       FileResult::kOk},
      {"delete a file", [&] { return m_recorded.Delete(kAccount, {"one"}); }, FileResult::kOk},
      {"delete a missing file", [&] { return m_recorded.Delete(kAccount, {"one"}); }, FileResult::kNotFound},
      {"delete a folder with contents", [&] { return m_recorded.Delete(kAccount, {"sub"}); }, FileResult::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.operation(), c.expected) << c.what;
    ExpectUsageOfTheFiles(c.what);
  }
  {
    // An upload broken off changes nothing.
    UploadFile upload;
    // Neither the 5000 bytes reserved nor the 4000 written may remain in the usage once the block
    // ends.
    ASSERT_EQ(m_recorded.BeginUpload(kAccount, 1000000, {}, "d", 5000, upload), FileResult::kOk);
    EXPECT_TRUE(upload.Write(std::string(4000, 'x').data(), 4000));
  }
  ExpectUsageOfTheFiles("broken off");
}

TEST_F(FileStoreUsageTest, ANewRunTakesTheRecordedUsageAndCountsOnlyWithoutOne) {
  WriteHostFile(At("a"), std::string(100, 'a'));
  ExpectUsageOfTheFiles("counted");
  WriteHostFile(At("b"), std::string(50, 'b'));  // unseen by the store
  // The round with the record must come first, since the other one clears the ledger. With it the
  // store reports 100 without noticing "b"; without it, it counts 100 + 50.
  for (bool recorded : {true, false}) {
    if (!recorded) m_ledger.recorded.clear();
    FileStore next;
    std::string error;
    ASSERT_TRUE(next.Open(m_root, error, &m_ledger)) << error;
    uint64_t bytes = 0;
    ASSERT_EQ(next.Usage(kAccount, bytes), FileResult::kOk);
    EXPECT_EQ(bytes, recorded ? 100u : 150u) << recorded;
  }
}

// The tables of a service root written before the usage was recorded.
const char* const kOlderSchema =
    "CREATE TABLE accounts(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL UNIQUE COLLATE NOCASE, hash TEXT NOT NULL, quota INTEGER NOT NULL);"
    "CREATE TABLE sessions(sid TEXT PRIMARY KEY, sst_hash BLOB NOT NULL,"
    " account INTEGER NOT NULL, last_used INTEGER NOT NULL);";

TEST_F(FileStoreTest, AnOlderRootIsUpgradedAndItsAccountsCountedOnce) {
  // libsodium must be initialised before hashing; it returns 1 if that was already done, so just
  // negative values are failures.
  ASSERT_GE(sodium_init(), 0);
  char hash[crypto_pwhash_STRBYTES];
  // The lowest cost settings keep the test quick. The result is a terminated text that holds its
  // own parameters and salt.
  ASSERT_EQ(crypto_pwhash_str(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  std::string database = m_root + "/skybin.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // The id is 7 so that the row belongs to the folder files/7 that SetUp prepared.
  std::string fill =
      std::string(kOlderSchema) + "INSERT INTO accounts(id, name, hash, quota) VALUES(7, 'old', '" + hash + "', 5000);";
  ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before AccountStore opens the same file, so the upgrade meets no second connection.
  sqlite3_close(db);
  MakeDir("docs");
  WriteHostFile(At("docs/a"), std::string(1200, 'a'));
  WriteHostFile(At("b"), std::string(34, 'b'));

  {
    AccountStore accounts;
    std::string error;
    ASSERT_TRUE(accounts.Open(database, sbServer::PasswordStrength::Minimum(), error)) << error;
    std::string sst, sid;
    // The login shows that the account and its hash outlast the upgrade.
    EXPECT_EQ(accounts.Login("old", "pw", sst, sid), AccountStore::LoginResult::kOk);
    uint64_t bytes = 0;
    // The upgrade must leave the usage unrecorded rather than 0, or the files already there would
    // not be counted.
    EXPECT_FALSE(accounts.LoadUsage(kAccount, bytes));
    // Declared after the accounts and so destroyed before them, while its ledger pointer is still
    // valid.
    FileStore files;
    ASSERT_TRUE(files.Open(m_root, error, &accounts)) << error;
    ASSERT_EQ(files.Usage(kAccount, bytes), FileResult::kOk);
    // 1200 + 34 bytes, counted on this first request. The delete below then lowers the record to
    // 1200.
    EXPECT_EQ(bytes, 1234u);
    EXPECT_EQ(files.Delete(kAccount, {"b"}), FileResult::kOk);
    EXPECT_TRUE(accounts.LoadUsage(kAccount, bytes));
    EXPECT_EQ(bytes, 1200u);
  }
  // The next run takes the record.
  WriteHostFile(At("unseen"), "x");
  // No FileStore is opened this time, so the figure can come just from what the first run wrote to
  // the database.
  AccountStore accounts;
  std::string error;
  ASSERT_TRUE(accounts.Open(database, sbServer::PasswordStrength::Minimum(), error)) << error;
  uint64_t bytes = 0;
  EXPECT_TRUE(accounts.LoadUsage(kAccount, bytes));
  EXPECT_EQ(bytes, 1200u);
}

}  // namespace
