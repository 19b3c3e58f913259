// Programs on the drive as on a local disk: what POSIX programs rely on, tried with ordinary programs through a
// real mount against the reference service.
#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

// The names in the account's top folder on the service, sorted.
std::vector<std::string> StoredNames(const std::string& storage) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(storage)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DriveTest, FilesRemovedWhileOpenKeepWorkingAndNeverReachTheService) {
  // Python's anonymous temporary file, and a new file removed while open and then used through its descriptor.
  const std::string script = R"(
import os, tempfile
with tempfile.TemporaryFile(dir='.') as t:
    t.write(b'scratch')
    t.seek(0)
    assert t.read() == b'scratch'
f = open('new.txt', 'w+b')
f.write(b'12345')
f.flush()
os.unlink('new.txt')
assert not os.path.exists('new.txt')
assert 'new.txt' not in os.listdir('.')
assert os.fstat(f.fileno()).st_size == 5
f.write(b'67')
f.flush()
f.seek(0)
assert f.read() == b'1234567'
with open('new.txt', 'wb') as g:
    g.write(b'second')
f.seek(0)
assert f.read() == b'1234567'
f.close()
print('ok')
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err << SkybindLog();
  EXPECT_EQ(python.out, "ok\n");
  EXPECT_TRUE(ServiceHolds("new.txt", "second"));

  // sqlite in WAL mode deletes its -wal and -shm files while it still holds them, and opens the database again.
  for (int round = 1; round <= 3; ++round) {
    std::string sql = round == 1 ? "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);"
                                 : "INSERT INTO t VALUES(" + std::to_string(round) + ");";
    Outcome write = Sh("sqlite3 db.sqlite " + Quote(sql), seconds(60));
    ASSERT_EQ(write.status, 0) << "round " << round << ": " << write.out << write.err;
  }
  Outcome count = Sh("sqlite3 db.sqlite 'SELECT count(*) FROM t; PRAGMA journal_mode;'", seconds(60));
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "3\nwal\n");
  EXPECT_EQ(Sh("ls").out, "db.sqlite\nnew.txt\n");

  // The service ends with exactly what a local disk would hold, and a copy of the database that opens.
  Outcome stored =
      Eventually("test ! -e " + Quote(Stored("db.sqlite-wal")) + " && test ! -e " + Quote(Stored("db.sqlite-shm")) +
                 " && sqlite3 " + Quote(Stored("db.sqlite")) + " 'SELECT count(*) FROM t' | grep -qx 3");
  EXPECT_EQ(stored.status, 0) << stored.out << stored.err;
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"db.sqlite", "new.txt"}));
}

TEST_F(DriveTest, RenamesAsOnALocalDisk) {
  fs::create_directories(Stored("folder/inner"));
  fs::create_directories(Stored("empty"));
  fs::create_directories(Stored("full"));
  WriteHostFile(Stored("f1.txt"), "one");
  WriteHostFile(Stored("folder/inner/x.txt"), "x");
  WriteHostFile(Stored("full/keep.txt"), "keep");
  fs::create_directories(Stored("moved"));
  struct Case {
    const char* m_pszCommand;
    int m_nStatus;                       // of the command
    std::vector<std::string> m_present;  // on the service afterwards
    std::vector<std::string> m_absent;
  } cases[] = {
      // Only the letter case changes: the service renames too.
      {"mv f1.txt F1.TXT && ls | grep -x F1.TXT", 0, {"F1.TXT"}, {"f1.txt"}},
      {"mv -T folder FOLDER && ls FOLDER/inner", 0, {"FOLDER/inner/x.txt"}, {"folder"}},
      // A folder replaces an empty folder; one that is not empty stays.
      {"mv -T FOLDER empty && cat empty/inner/x.txt", 0, {"empty/inner/x.txt"}, {"FOLDER"}},
      {"mv -T moved full", 1, {"moved", "full/keep.txt"}, {}},
  };
  for (const Case& c : cases) {
    Outcome outcome = Sh(c.m_pszCommand);
    EXPECT_EQ(outcome.status, c.m_nStatus) << c.m_pszCommand << "\n" << outcome.out << outcome.err;
    for (const std::string& name : c.m_present) {
      EXPECT_TRUE(fs::exists(Stored(name))) << c.m_pszCommand << ": " << name;
      // The exact spelling: the service's storage folder tells letter case apart.
      std::string folder = fs::path(Stored(name)).parent_path().string();
      std::string last = fs::path(name).filename().string();
      bool exact = false;
      for (const auto& entry : fs::directory_iterator(folder)) exact = exact || entry.path().filename() == last;
      EXPECT_TRUE(exact) << c.m_pszCommand << ": " << name;
    }
    for (const std::string& name : c.m_absent) {
      std::string folder = fs::path(Stored(name)).parent_path().string();
      std::string last = fs::path(name).filename().string();
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string(), last) << c.m_pszCommand;
    }
  }
  EXPECT_EQ(Sh("cat F1.TXT").out, "one");
}

TEST_F(DriveTest, ArchivesAndCopiesKeepTheirTimesAndOwnersAreIgnored) {
  fs::create_directories(m_local + "/tree/sub");
  WriteHostFile(m_local + "/tree/a.txt", "a\n");
  WriteHostFile(m_local + "/tree/sub/b.txt", "b\n");
  const std::string tree = Quote(m_local + "/tree");
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        "touch -d '2001-02-03 04:05:06.123456789' " + tree + "/a.txt " + tree + "/sub/b.txt " + tree +
                            "/sub && tar -C " + tree + " -cf " + Quote(m_local + "/tree.tar") + " ."},
                       {}, seconds(60))
                .status,
            0);
  // tar as root sets owners and times; cp -p keeps times to the nanosecond.
  Outcome tar = Sh("mkdir unpacked && tar -C unpacked -xf " + Quote(m_local + "/tree.tar"));
  EXPECT_EQ(tar.status, 0) << tar.out << tar.err;
  EXPECT_EQ(tar.err, "");
  Outcome copy = Sh("cp -rp " + tree + " copied");
  EXPECT_EQ(copy.status, 0) << copy.err;
  const std::string format = "stat -c '%n %y %s' ";
  Outcome local =
      RunProgram({"/bin/sh", "-c", "cd " + tree + " && " + format + "a.txt sub sub/b.txt"}, {}, seconds(60));
  EXPECT_EQ(Sh("cd copied && " + format + "a.txt sub sub/b.txt").out, local.out);
  Outcome unpacked = Sh("cd unpacked && stat -c '%n %Y %s' a.txt sub/b.txt");
  EXPECT_EQ(unpacked.out, "a.txt 981173106 2\nsub/b.txt 981173106 2\n");
  EXPECT_TRUE(ServiceHolds("unpacked/sub/b.txt", "b\n"));
  EXPECT_TRUE(ServiceHolds("copied/a.txt", "a\n"));
}

TEST_F(DriveTest, WhatCanBeMadeCanBeRemovedAtEveryLength) {
  // Whatever length the drive accepts for a new item, it can remove again; what it refuses, it refuses as too
  // long, and the service holds nothing of it.
  ASSERT_EQ(mkdir(Mount("sub").c_str(), 0755), 0);
  for (const std::string& where : {std::string(), std::string("sub/")}) {
    for (size_t length : {200u, 236u, 240u, 241u, 244u, 245u, 246u, 247u, 250u, 251u, 252u, 255u}) {
      for (bool folder : {true, false}) {
        SCOPED_TRACE(where + (folder ? "folder of " : "file of ") + std::to_string(length));
        const std::string name = where + std::string(length, folder ? 'd' : 'f');
        int made = folder ? mkdir(Mount(name).c_str(), 0755) : open(Mount(name).c_str(), O_CREAT | O_WRONLY, 0644);
        int madeError = errno;
        if (!folder && made >= 0) {
          EXPECT_EQ(close(made), 0);
          made = 0;
        }
        if (made != 0) {
          EXPECT_EQ(madeError, ENAMETOOLONG);
          EXPECT_FALSE(HostFileExists(Stored(name)));
          continue;
        }
        if (folder) {
          // Listed, as a user would look into it, and written into.
          EXPECT_EQ(Sh("ls -la " + Quote(name) + " >/dev/null").status, 0);
        } else {
          EXPECT_TRUE(ServiceHolds(name, ""));
        }
        int removed = folder ? rmdir(Mount(name).c_str()) : unlink(Mount(name).c_str());
        EXPECT_EQ(removed, 0) << strerror(errno);
        EXPECT_FALSE(HostFileExists(Stored(name)));
      }
    }
  }
}

TEST_F(DriveTest, NamesOf255BytesAndPathsOver1024BytesWorkForEveryProgram) {
  // A local tree four folders of 255-byte names deep (a path of 1,029 bytes on the drive with "/tree"), with files
  // of 255-byte names on the way and one at the deepest level that ends the path at 1,088 bytes, copied in and
  // out, listed, read, moved, read again from a cleared cache, removed.
  std::string deep;
  for (char c : {'a', 'b', 'c', 'd'}) deep += "/" + std::string(255, c);
  const std::string tree = m_local + "/tree";
  fs::create_directories(tree + deep);
  std::string level;
  for (char c : {'a', 'b', 'c'}) {
    level += "/" + std::string(255, c);
    WriteHostFile(tree + level + "/" + std::string(251, 'f') + ".txt", "file at " + std::string(1, c) + "\n");
  }
  const std::string deepest = deep + "/" + std::string(58, 'x');
  WriteHostFile(tree + deepest, "the deepest file\n");
  Outcome copy = Sh("cp -r " + Quote(tree) + " tree");
  ASSERT_EQ(copy.status, 0) << copy.err << SkybindLog();
  Outcome same = Eventually("diff -r " + Quote(tree) + " " + Quote(Stored("tree")));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(Sh("find tree -type f | wc -l").out, "4\n");
  EXPECT_EQ(Sh("cat tree" + deepest).out, "the deepest file\n");
  // One byte more is refused as too long, and nothing of it reaches the service.
  Outcome tooLong = Sh("echo x > tree" + deepest + "y");
  EXPECT_NE(tooLong.status, 0);
  EXPECT_TRUE(Contains(tooLong.err, "File name too long")) << tooLong.err;

  // Moved to another long name, read back whole after the cache is cleared.
  Outcome moved = Sh("mv tree/" + std::string(255, 'a') + " tree/" + std::string(255, 'z'));
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(fs::is_directory(Stored("tree/" + std::string(255, 'z'))));
  EXPECT_EQ(Ctl({"cache", "clear"}).status, 0);
  const std::string back = m_local + "/back";
  Outcome out = Sh("cp -r tree " + Quote(back));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", "diff -r " + Quote(back) + " " + Quote(Stored("tree"))}, {}, seconds(60)).status, 0);

  // Every cache file keeps to the file system's name limit.
  for (const std::string& name : CachedNames(true)) EXPECT_LE(name.size(), 255u) << name;

  Outcome removed = Sh("rm -r tree");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(HostFileExists(Stored("tree")));
}

}  // namespace
}  // namespace skybin_e2e
