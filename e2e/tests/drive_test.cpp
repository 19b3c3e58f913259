// The drive end to end: ordinary programs on the mount checked against the service's storage folder (the
// fixture in DriveFixture.h starts the service, skybind and the drive). Threading: the test thread only.
#include <gtest/gtest.h>

#include "DriveFixture.h"

using namespace skybin_e2e;

namespace {
TEST_F(DriveTest, ProgramsReadWhatTheServiceHolds) {
  // The terminal monitor holds the monitor window and prints the records the drive sends it.
  Background monitor;
  ASSERT_TRUE(monitor.Start({SKYBINCTL_PROGRAM, "monitor", "--for", "600"}, {}, m_base + "/monitor.log"));
  const auto deadline = Clock::now() + seconds(20);
  while (!FindWindowA(nullptr, "Skybin Monitor") && monitor.Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(FindWindowA(nullptr, "Skybin Monitor")) << ReadHostFile(m_base + "/monitor.log");

  fs::create_directories(Stored("docs/2024"));
  WriteHostFile(Stored("docs/2024/plan.txt"), "Plan\n");
  WriteHostFile(Stored("docs/readme.txt"), "Read me\n");
  for (const auto& [name, size] :
       {std::pair<const char*, size_t>{"big1.bin", 24u << 20}, {"big2.bin", 12u << 20}, {"big3.bin", 12u << 20}}) {
    std::string bytes = RandomBytes(size, static_cast<unsigned>(size) + name[3]);
    WriteHostFile(Stored(name), bytes);
    WriteHostFile(m_local + "/" + name, bytes);
  }

  Outcome list = Sh("ls -l docs docs/2024");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "readme.txt")) << list.out;
  EXPECT_TRUE(Contains(list.out, "plan.txt")) << list.out;
  EXPECT_TRUE(Contains(list.out, "\nd")) << list.out;  // 2024 listed as a folder
  Outcome top = Sh("ls");
  EXPECT_EQ(top.out, "big1.bin\nbig2.bin\nbig3.bin\ndocs\n") << top.err;

  Outcome stat = Sh("stat -c '%s %F' docs/2024/plan.txt big1.bin && stat -c %F docs");
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_EQ(stat.out, "5 regular file\n25165824 regular file\ndirectory\n");
  Outcome missing = Sh("stat docs/nothing.txt");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.err, "No such file or directory")) << missing.err;

  Outcome cat = Sh("cat docs/2024/plan.txt docs/readme.txt");
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "Plan\nRead me\n");
  Outcome large = Sh("cmp big1.bin " + Quote(m_local + "/big1.bin"));
  EXPECT_EQ(large.status, 0) << large.out << large.err;

  // Two programs read two files that are not cached yet, at the same time.
  Outcome both = Sh("cmp big2.bin " + Quote(m_local + "/big2.bin") + " & first=$!; cmp big3.bin " +
                    Quote(m_local + "/big3.bin") + "; second=$?; wait $first; exit $(( $? | second ))");
  EXPECT_EQ(both.status, 0) << both.out << both.err << "\nls -l now:\n"
                            << Sh("ls -l").out << "\ncache: " << [&] {
                                 std::string names;
                                 for (const std::string& name : CachedNames(true)) names += name + " ";
                                 return names;
                               }();

  Outcome status = Ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(Contains(status.out, "X: \\\\Skybin\\" + Host() + "(1) at " + m_mount + "\n")) << status.out;
  EXPECT_TRUE(Contains(status.out, "unsynced copies: 0\n")) << status.out;
  EXPECT_TRUE(Contains(status.out, "  quota: ")) << status.out;
  struct statvfs disk;
  ASSERT_EQ(statvfs(m_mount.c_str(), &disk), 0);
  EXPECT_GT(disk.f_blocks, 0u);

  // Texts, progress and the quota reached the monitor (it prints progress as plain lines off a terminal). The
  // records travel on their own thread and the monitor paces progress, so on a busy machine they may still be on
  // their way: wait for the last of them (bounded) before the monitor is stopped.
  const auto shownBy = Clock::now() + seconds(30);
  auto allShown = [&] {
    const std::string log = ReadHostFile(m_base + "/monitor.log");
    return Contains(log, "Downloading /big2.bin") && Contains(log, "Downloading /big3.bin") &&
           Contains(log, "Transferred 25165824/25165824 bytes\n");
  };
  while (!allShown() && Clock::now() < shownBy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(monitor.Stop(SIGTERM, seconds(20)));
  const std::string shown = ReadHostFile(m_base + "/monitor.log");
  EXPECT_TRUE(Contains(shown, "/big1.bin")) << shown;
  EXPECT_TRUE(Contains(shown, "Transferred 25165824/25165824 bytes\n")) << shown;
  EXPECT_TRUE(Contains(shown, "Disk Space Used: 49 MB, Disk Space Available: 927 MB\n")) << shown;
}

TEST_F(DriveTest, ProgramsChangeWhatTheServiceHolds) {
  fs::create_directories(m_local + "/tree/sub/deeper");
  fs::create_directories(m_local + "/tree/empty");
  WriteHostFile(m_local + "/tree/a.txt", "A\n");
  WriteHostFile(m_local + "/tree/sub/b.bin", RandomBytes(3u << 20, 7));
  WriteHostFile(m_local + "/tree/sub/deeper/c.txt", "");
  Outcome copy = Sh("cp -r " + Quote(m_local + "/tree") + " .");
  ASSERT_EQ(copy.status, 0) << copy.err;
  Outcome same = Eventually("diff -r " + Quote(m_local + "/tree") + " " + Quote(Stored("tree")));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  Outcome readBack = Sh("diff -r " + Quote(m_local + "/tree") + " tree");
  EXPECT_EQ(readBack.status, 0) << readBack.out << readBack.err;

  ASSERT_EQ(Sh("printf 'one\\n' > log.txt && printf 'two\\n' >> log.txt").status, 0);
  EXPECT_TRUE(ServiceHolds("log.txt", "one\ntwo\n")) << ReadHostFile(Stored("log.txt"));
  EXPECT_EQ(Sh("cat log.txt").out, "one\ntwo\n");

  // Moves within a folder, across folders, and a folder moved and renamed at once.
  Outcome moves = Sh("mv log.txt journal.txt && mv journal.txt tree/sub/ && mv tree/empty tree/sub/was-empty");
  ASSERT_EQ(moves.status, 0) << moves.err;
  EXPECT_TRUE(ServiceHolds("tree/sub/journal.txt", "one\ntwo\n"));
  EXPECT_FALSE(HostFileExists(Stored("log.txt")));
  EXPECT_FALSE(HostFileExists(Stored("journal.txt")));
  EXPECT_TRUE(fs::is_directory(Stored("tree/sub/was-empty")));
  EXPECT_FALSE(HostFileExists(Stored("tree/empty")));
  EXPECT_EQ(Sh("ls tree/sub").out, "b.bin\ndeeper\njournal.txt\nwas-empty\n");

  Outcome edits = Sh("rm tree/a.txt && mkdir made && mkdir gone && rmdir gone && touch stamp");
  ASSERT_EQ(edits.status, 0) << edits.err;
  EXPECT_FALSE(HostFileExists(Stored("tree/a.txt")));
  EXPECT_TRUE(fs::is_directory(Stored("made")));
  EXPECT_FALSE(HostFileExists(Stored("gone")));
  EXPECT_TRUE(ServiceHolds("stamp", ""));

  // An editor's save: the new text goes to a new file, which is renamed over the old one.
  ASSERT_EQ(Sh("printf 'first draft\\n' > notes.txt").status, 0);
  ASSERT_TRUE(ServiceHolds("notes.txt", "first draft\n"));
  Outcome save = Sh("printf 'final text\\n' > notes.txt.new && mv notes.txt.new notes.txt");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_TRUE(ServiceHolds("notes.txt", "final text\n")) << ReadHostFile(Stored("notes.txt"));
  EXPECT_FALSE(HostFileExists(Stored("notes.txt.new")));
  EXPECT_EQ(Sh("cat notes.txt").out, "final text\n");

  // A folder that is not empty stays, with everything in it.
  EXPECT_EQ(rmdir(Mount("tree/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  Outcome rmdirProgram = Sh("rmdir tree/sub");
  EXPECT_NE(rmdirProgram.status, 0);
  EXPECT_TRUE(Contains(rmdirProgram.err, "Directory not empty")) << rmdirProgram.err;
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", "cmp " + Quote(m_local + "/tree/sub/b.bin") + " " + Quote(Stored("tree/sub/b.bin"))},
                 {}, seconds(60))
          .status,
      0);
  EXPECT_TRUE(HostFileExists(Stored("tree/sub/deeper/c.txt")));

  // Names the service cannot hold are refused at the drive, and nothing reaches the service.
  for (const char* name : {"a*b", "a?b", "a:b", "a\"b", "a<b", "a>b", "a|b", "a,b", "a\\b", "tab\there"}) {
    std::string path = Mount(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    int createError = errno;
    if (fd >= 0) close(fd);
    EXPECT_LT(fd, 0) << name;
    EXPECT_EQ(createError, EINVAL) << name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    EXPECT_FALSE(HostFileExists(Stored(name))) << name;
  }
  Outcome hostile = Sh("touch 'what?.txt'");
  EXPECT_NE(hostile.status, 0);
  EXPECT_TRUE(Contains(hostile.err, "Invalid argument")) << hostile.err;
}

TEST_F(DriveTest, DisconnectLosesNothingAndConnectsAgain) {
  fs::create_directories(Stored("docs"));
  WriteHostFile(Stored("docs/old.txt"), "old\n");
  ASSERT_EQ(Sh("cat docs/old.txt").out, "old\n");
  ASSERT_EQ(Sh("printf 'kept\\n' > kept.txt").status, 0);
  // Connecting a connected drive again keeps it as it is.
  Outcome twice = Ctl({"connect", "X:"}, seconds(120));
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, m_mount + "\n");
  EXPECT_EQ(Sh("cat docs/old.txt").out, "old\n");

  // A program holding a file open keeps the drive; only --force waits for it.
  Background holder;
  ASSERT_TRUE(holder.Start({"/bin/sh", "-c", "exec 3< " + Quote(Mount("docs/old.txt")) + " && exec sleep 60"}, {},
                           m_base + "/holder.log"));
  Outcome opened;
  const auto deadline = Clock::now() + seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    opened = Ctl({"status"});
  } while (!Contains(opened.out, "open files: 1\n") && Clock::now() < deadline);
  EXPECT_TRUE(Contains(opened.out, "open files: 1\n")) << opened.out;
  Outcome busy = Ctl({"disconnect", "X:"});
  EXPECT_EQ(busy.status, 1) << busy.err;
  EXPECT_TRUE(Contains(busy.err, "X: has files open: close them, or give --force")) << busy.err;
  EXPECT_FALSE(Contains(busy.err, "X::")) << busy.err;
  EXPECT_TRUE(IsMounted(m_mount));
  holder.Stop(SIGTERM, seconds(10));

  Outcome disconnect = Ctl({"disconnect", "X:", "--force"}, seconds(120));
  ASSERT_EQ(disconnect.status, 0) << disconnect.err;
  m_bConnected = false;
  EXPECT_FALSE(IsMounted(m_mount));
  EXPECT_EQ(ReadHostFile(Stored("kept.txt")), "kept\n");  // nothing pending is lost
  EXPECT_EQ(CachedNames(), std::vector<std::string>()) << "cached copies and listings are cleared";
  Outcome status = Ctl({"status"});
  EXPECT_TRUE(Contains(status.out, "no drives connected\n")) << status.out;
  Outcome notConnected = Ctl({"disconnect", "X:"});
  EXPECT_EQ(notConnected.status, 1);
  EXPECT_TRUE(Contains(notConnected.err, "X: is not connected")) << notConnected.err;

  ASSERT_NO_FATAL_FAILURE(Connect());
  Outcome again = Sh("cat kept.txt docs/old.txt");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "kept\nold\n");
}

TEST_F(DriveTest, AServiceThatIsDownFailsClearlyAndCatchesUpLater) {
  const size_t bigSize = 64u << 20;
  const std::string big = RandomBytes(bigSize, 64);
  WriteHostFile(Stored("big.bin"), big);
  fs::create_directories(Stored("docs"));
  WriteHostFile(Stored("docs/later.txt"), "later\n");
  ASSERT_EQ(Sh("ls").out, "big.bin\ndocs\n");

  // The service stops while a program reads a large file that is being downloaded.
  Background reader;
  ASSERT_TRUE(
      reader.Start({"/bin/sh", "-c", "cat " + Quote(Mount("big.bin")) + " > /dev/null"}, {}, m_base + "/reader.log"));
  const std::string cache = CacheFolder();
  ASSERT_FALSE(cache.empty());
  bool caughtMidway = false;
  const auto deadline = Clock::now() + seconds(60);
  while (!caughtMidway && reader.Running() && Clock::now() < deadline) {
    for (const std::string& name : CachedNames(true)) {
      std::error_code error;
      uintmax_t size = fs::file_size(cache + "/" + name, error);
      if (!error && size > 0 && size < bigSize && name.find("big") != std::string::npos) caughtMidway = true;
    }
    if (!caughtMidway) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_service.Stop(SIGKILL, seconds(10));
  int readStatus = reader.Wait(seconds(180));
  if (caughtMidway)
    EXPECT_NE(readStatus, 0) << "a read cut off by the service must fail: " << ReadHostFile(m_base + "/reader.log");
  else
    std::fprintf(stderr, "note: the download ended before the service could be stopped in its middle\n");
  for (const std::string& name : CachedNames(true)) {
    std::error_code error;
    uintmax_t size = fs::file_size(cache + "/" + name, error);
    EXPECT_TRUE(name.find("big") == std::string::npos || error || size == bigSize)
        << "partial copy left: " << name << " (" << size << " bytes)";
  }

  // With the service down, programs get clear errors within the request's time-out: the service cannot be
  // reached (EHOSTDOWN).
  Outcome list = Sh("ls docs", seconds(300));
  EXPECT_NE(list.status, 0);
  EXPECT_NE(list.status, -1) << "ls hung";
  EXPECT_TRUE(Contains(list.err, "Host is down")) << list.err;
  Outcome read = Sh("cat docs/later.txt", seconds(300));
  EXPECT_NE(read.status, 0);
  EXPECT_NE(read.status, -1) << "cat hung";
  EXPECT_TRUE(Contains(read.err, "Host is down")) << read.err;
  std::fprintf(stderr, "note: with the service down, ls failed after %.1f s (%s) and cat after %.1f s (%s)\n",
               list.seconds, list.err.c_str(), read.seconds, read.err.c_str());

  // The service comes back; a file written then loses its upload to a second stop.
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Sh("cmp big.bin /dev/stdin < " + Quote(Stored("big.bin"))).status, 0);
  const std::string path = Mount("offline.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string content = "written while the service went away\n";
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  m_service.Stop(SIGKILL, seconds(10));
  close(fd);
  Outcome unsynced;
  const auto pendingDeadline = Clock::now() + seconds(300);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unsynced = Ctl({"status"});
  } while (!Contains(unsynced.out, "unsynced copies: 1 (") && Clock::now() < pendingDeadline);
  EXPECT_TRUE(Contains(unsynced.out, "unsynced copies: 1 (" + std::to_string(content.size()) + " bytes)\n"))
      << unsynced.out;
  EXPECT_TRUE(Contains(unsynced.out, "offline.txt")) << unsynced.out;
  EXPECT_FALSE(HostFileExists(Stored("offline.txt")));

  // A disconnect keeps the unsynced copy and its record; so does the next connect.
  Outcome disconnect = Ctl({"disconnect", "X:", "--force"}, seconds(120));
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  m_bConnected = false;
  EXPECT_EQ(CachedNames(), std::vector<std::string>{"root.offline.txt"});
  EXPECT_EQ(ReadHostFile(cache + "/root.offline.txt"), content);
  EXPECT_TRUE(Contains(ReadHostFile(cache + "/~pending"), "offline.txt"));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The folder's listing shows the copy whether or not its upload has happened yet.
  Outcome listed = Sh("ls");
  EXPECT_TRUE(Contains(listed.out, "offline.txt")) << listed.out;

  // Back again: the copy is uploaded in the background once the drive is connected, without being opened again.
  EXPECT_TRUE(ServiceHolds("offline.txt", content));
  Outcome after;
  const auto syncedDeadline = Clock::now() + seconds(60);
  do {
    after = Ctl({"status"});
    if (Contains(after.out, "unsynced copies: 0\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() < syncedDeadline);
  EXPECT_TRUE(Contains(after.out, "unsynced copies: 0\n")) << after.out;
}

}  // namespace
