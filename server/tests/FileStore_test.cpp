// Tests of the confined file operations: replace semantics, symbolic links, trees, quota and broken uploads.
// Single-threaded.
#include "FileStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "skybin_test/TempRoot.h"

namespace {

using sbServer::FileResult;
using sbServer::FileStore;
using sbServer::ListingEntry;
using sbServer::UploadFile;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;
using Path = std::vector<std::string>;

constexpr int64_t kAccount = 7;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_dir.path() + "/service";
    mkdir(m_root.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(m_store.Open(m_root, error)) << error;
    ASSERT_EQ(m_store.PrepareAccount(kAccount), FileResult::kOk);
    m_top = m_root + "/files/7";
    m_outside = m_dir.path() + "/outside";
    mkdir(m_outside.c_str(), 0700);
    WriteHostFile(m_outside + "/secret", "secret");
  }
  std::string At(const std::string& relative) const { return m_top + "/" + relative; }
  void MakeDir(const std::string& relative) { ASSERT_EQ(mkdir(At(relative).c_str(), 0700), 0); }
  bool TempIsEmpty() const { return std::filesystem::is_empty(m_root + "/tmp"); }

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
    if (c.move && !c.target.empty()) {
      std::string target = c.target;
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
  EXPECT_EQ(ReadHostFile(At("dir/old")), "new");
  EXPECT_TRUE(std::filesystem::is_directory(At("empty")));
  EXPECT_TRUE(std::filesystem::is_directory(At("dir2")));
  EXPECT_TRUE(std::filesystem::is_directory(At("dir/sub")));
}

TEST_F(FileStoreTest, SymbolicLinksAreNeverFollowed) {
  ASSERT_EQ(symlink(m_outside.c_str(), At("out").c_str()), 0);
  ASSERT_EQ(symlink((m_outside + "/secret").c_str(), At("link").c_str()), 0);
  MakeDir("dir");
  ASSERT_EQ(symlink(m_outside.c_str(), At("dir/out").c_str()), 0);

  std::vector<ListingEntry> entries;
  ASSERT_EQ(m_store.List(kAccount, {}, entries), FileResult::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "dir");
  EXPECT_EQ(m_store.List(kAccount, {"out"}, entries), FileResult::kNotFound);

  int fd = -1;
  uint64_t size = 0;
  EXPECT_EQ(m_store.OpenForReading(kAccount, {"out", "secret"}, fd, size), FileResult::kNotFound);
  EXPECT_EQ(m_store.OpenForReading(kAccount, {"link"}, fd, size), FileResult::kNotFound);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"out", "x"}), FileResult::kNotFound);
  EXPECT_EQ(m_store.Rename(kAccount, {"out", "secret"}, "y"), FileResult::kNotFound);
  EXPECT_EQ(m_store.Move(kAccount, {"dir"}, {"out"}), FileResult::kNotFound);
  UploadFile upload;
  EXPECT_EQ(m_store.BeginUpload(kAccount, 1000, {"out"}, "x", 1, upload), FileResult::kNotFound);
  uint64_t used = 0;
  EXPECT_EQ(m_store.Usage(kAccount, used), FileResult::kOk);
  EXPECT_EQ(used, 0u);

  // Deleting a folder removes the links in it, not what they point to.
  EXPECT_EQ(m_store.Delete(kAccount, {"dir"}), FileResult::kOk);
  EXPECT_FALSE(HostFileExists(At("dir")));
  EXPECT_EQ(ReadHostFile(m_outside + "/secret"), "secret");
  EXPECT_EQ(m_store.Delete(kAccount, {"out"}), FileResult::kNotFound);
  EXPECT_TRUE(HostFileExists(m_outside + "/secret"));
}

TEST_F(FileStoreTest, ListSortsFoldersFirstAndSkipsNamesOutsideTheTable) {
  MakeDir("b folder");
  MakeDir("A folder");
  WriteHostFile(At("z.txt"), "12345");
  WriteHostFile(At("Y.txt"), "");
  WriteHostFile(At("a,b"), "x");
  WriteHostFile(At("a|b"), "x");
  WriteHostFile(At("a\\b"), "x");
  std::vector<ListingEntry> entries;
  ASSERT_EQ(m_store.List(kAccount, {}, entries), FileResult::kOk);
  std::vector<std::string> names;
  for (const auto& entry : entries)
    names.push_back(entry.name + (entry.folder ? "/" : ":" + std::to_string(entry.size)));
  EXPECT_EQ(names, (std::vector<std::string>{"A folder/", "b folder/", "Y.txt:0", "z.txt:5"}));
}

TEST_F(FileStoreTest, DeleteRemovesTreesAndRefusesTheTop) {
  MakeDir("a");
  MakeDir("a/b");
  WriteHostFile(At("a/b/c"), "c");
  WriteHostFile(At("a/d"), "d");
  EXPECT_EQ(m_store.Delete(kAccount, {}), FileResult::kBadRequest);
  EXPECT_EQ(m_store.Delete(kAccount, {"a", "missing"}), FileResult::kNotFound);
  EXPECT_EQ(m_store.Delete(kAccount, {"a"}), FileResult::kOk);
  EXPECT_FALSE(HostFileExists(At("a")));
  EXPECT_TRUE(std::filesystem::is_directory(m_top));
}

TEST_F(FileStoreTest, MakeFolderNeedsItsParentAndAFreeName) {
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"a"}), FileResult::kOk);
  EXPECT_EQ(m_store.MakeFolder(kAccount, {"a"}), FileResult::kExists);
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
    EXPECT_EQ(m_store.BeginUpload(kAccount, 1399, {}, "doc", 1100, upload), FileResult::kQuotaExceeded);
    ASSERT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "doc", 1100, upload), FileResult::kOk);
    // A second upload meanwhile sees the first one's bytes.
    UploadFile second;
    EXPECT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "new", 1, second), FileResult::kQuotaExceeded);
    EXPECT_TRUE(upload.Write(std::string(1000, 'n').data(), 1000));
    EXPECT_FALSE(upload.Write(std::string(101, 'n').data(), 101));  // beyond what was reserved
    // Broken off: destroyed without Commit.
  }
  EXPECT_EQ(ReadHostFile(At("doc")), std::string(600, 'o'));
  EXPECT_TRUE(TempIsEmpty());
  {
    UploadFile upload;
    ASSERT_EQ(m_store.BeginUpload(kAccount, 1400, {}, "doc", 1100, upload), FileResult::kOk);
    ASSERT_TRUE(upload.Write(std::string(1100, 'n').data(), 1100));
    EXPECT_EQ(upload.Commit(), FileResult::kOk);
  }
  EXPECT_EQ(ReadHostFile(At("doc")), std::string(1100, 'n'));
  EXPECT_TRUE(TempIsEmpty());
  uint64_t used = 0;
  EXPECT_EQ(m_store.Usage(kAccount, used), FileResult::kOk);
  EXPECT_EQ(used, 1400u);
  UploadFile upload;
  MakeDir("folder");
  EXPECT_EQ(m_store.BeginUpload(kAccount, 100000, {}, "folder", 1, upload), FileResult::kExists);
  EXPECT_EQ(m_store.BeginUpload(kAccount, 100000, {"missing"}, "x", 1, upload), FileResult::kNotFound);
}

TEST_F(FileStoreTest, OpenClearsUploadsLeftByAnEarlierRun) {
  WriteHostFile(m_root + "/tmp/up-1-1", "half");
  FileStore again;
  std::string error;
  ASSERT_TRUE(again.Open(m_root, error)) << error;
  EXPECT_TRUE(TempIsEmpty());
}

}  // namespace
