// The drive end to end: a reference service on loopback (a child skybin-server), a private platform root and
// drive root, skybind as a child, `skybinctl connect X:`, then ordinary programs on the mount checked against
// the service's storage folder. Threading: the test thread starts every process and waits for each by pid,
// bounded; children are stopped by pid and the mount is lazily unmounted when anything is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxSiteMgr/cxSiteParams.h"
#include "platform/files.h"
#include "platform/window.h"
#include "platform/wnet.h"
#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;
using std::chrono::seconds;

constexpr const char* kUser = "erin";
constexpr const char* kPassword = "e2e pass&word=1";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The test's environment (its SKYBIN_ROOT and SKYBIN_DRIVES) with the variables in extra set or replaced.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    bool replaced = false;
    for (const std::string& variable : extra) {
      size_t equals = variable.find('=');
      if (std::strncmp(*entry, variable.c_str(), equals + 1) == 0) replaced = true;
    }
    if (!replaced) result.emplace_back(*entry);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Spawns arguments with environment; standard input is /dev/null, standard output and error go to the given
// descriptors (-1: /dev/null). Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int out, int err) {
  std::vector<std::string> argumentCopies = arguments, environmentCopies = environment;
  std::vector<char*> argv, envp;
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : environmentCopies) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0)
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for pid at most limit; its wait status in *status. False (the child still running) on time-out.
bool WaitFor(pid_t pid, Clock::duration limit, int* status) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || done < 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

typedef skybin_test::ProgramRun Outcome;

// Runs a program to its end (at most limit, then SIGKILL by pid) and captures its output.
Outcome RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extra, seconds limit) {
  Outcome outcome = skybin_test::RunProgram(arguments, Environment(extra), limit);
  if (outcome.timedOut) outcome.err += "\n[killed: still running after " + std::to_string(limit.count()) + " s]";
  return outcome;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A program left running in the background, its output appended to a log file; stopped by pid.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { Stop(SIGKILL, seconds(10)); }

  bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& extra, const std::string& log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = Spawn(arguments, Environment(extra), fd, fd);
    if (fd >= 0) close(fd);
    m_bStarted = m_pid > 0;
    return m_bStarted;
  }
  bool Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_status = status;
      return false;
    }
    return true;
  }
  // Sends signal and waits at most limit; then SIGKILL. True when it ended within limit.
  bool Stop(int signal, seconds limit) {
    if (!Running()) return true;
    kill(m_pid, signal);
    int status = 0;
    bool ended = WaitFor(m_pid, limit, &status);
    if (!ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    m_status = status;
    return ended;
  }
  // Waits at most limit for the program to end by itself; its exit status, or -1.
  int Wait(seconds limit) {
    if (m_pid > 0) {
      int status = 0;
      if (!WaitFor(m_pid, limit, &status)) return -1;
      m_pid = -1;
      m_status = status;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }
  pid_t Pid() const { return m_pid; }
  bool Started() const { return m_bStarted; }
  // How the program ended, for failure messages.
  std::string Describe() const {
    if (WIFEXITED(m_status)) return "exit status " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status)) return "killed by signal " + std::to_string(WTERMSIG(m_status));
    return "wait status " + std::to_string(m_status);
  }

 private:
  pid_t m_pid = -1;
  bool m_bStarted = false;
  int m_status = 0;
};

bool IsMounted(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == path) return true;
  }
  return false;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

class DriveTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE here";
    close(fuse);
    m_base = fs::path(root()).parent_path().string();
    m_drives = std::getenv("SKYBIN_DRIVES");
    m_local = m_base + "/local";
    m_serviceRoot = m_base + "/service";
    fs::create_directories(m_local);
    fs::create_directories(m_drives);

    Outcome added =
        RunProgram({SKYBIN_SERVER_PROGRAM, "--root", m_serviceRoot, "--add-user", kUser, "--quota", "1000000000"},
                   {std::string("SKYBIN_PASSWORD=") + kPassword}, seconds(60));
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_NO_FATAL_FAILURE(StartService());
    for (const auto& entry : fs::directory_iterator(m_serviceRoot + "/files")) m_storage = entry.path().string();
    ASSERT_FALSE(m_storage.empty());

    ASSERT_TRUE(m_skybind.Start({SKYBIND_PROGRAM}, {}, m_base + "/skybind.log"));
    const auto deadline = Clock::now() + seconds(20);
    while (!platform::WNetSystemProcessRunning() && m_skybind.Running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(platform::WNetSystemProcessRunning()) << "skybind did not answer:\n" << SkybindLog();

    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  void TearDown() override {
    if (m_skybind.Started() && !m_skybind.Running())
      ADD_FAILURE() << "skybind ended before the test stopped it: " << m_skybind.Describe();
    if (m_skybind.Running()) {
      Outcome disconnect = Ctl({"disconnect", "X:", "--force"}, seconds(120));
      if (m_bConnected && disconnect.status != 0) ADD_FAILURE() << "disconnect at the end: " << disconnect.err;
      if (!m_skybind.Stop(SIGTERM, seconds(60))) ADD_FAILURE() << "skybind did not end on SIGTERM within 60 s";
      EXPECT_EQ(m_skybind.Wait(seconds(0)), 0) << "skybind after SIGTERM: " << m_skybind.Describe();
    }
    const std::string log = m_base.empty() ? std::string() : SkybindLog();
    EXPECT_FALSE(Contains(log, "Sanitizer") || Contains(log, "runtime error:")) << "skybind under a sanitizer";
    if (!m_mount.empty() && IsMounted(m_mount)) {
      ADD_FAILURE() << m_mount << " was still mounted after skybind ended";
      RunProgram({"/bin/sh", "-c", "fusermount3 -u -z " + Quote(m_mount)}, {}, seconds(30));
    }
    if (HasFailure() && !m_base.empty()) {
      std::fprintf(stderr, "---- skybind log ----\n%s\n", SkybindLog().c_str());
      std::string trace = ReadHostFile(HostPath("drive_c/windows/temp/sbcache/skybin.log"));
      if (trace.size() > 6000) trace = "..." + trace.substr(trace.size() - 6000);
      std::fprintf(stderr, "---- skybin.log (end) ----\n%s\n", trace.c_str());
    }
    m_service.Stop(SIGTERM, seconds(20));
    TempRootTest::TearDown();
  }

  // Starts the service on port (0: a free one, kept for later starts) and waits until it listens.
  void StartService() {
    const std::string log = m_base + "/service.log";
    size_t before = HostFileExists(log) ? ReadHostFile(log).size() : 0;
    std::string listen = "127.0.0.1:" + std::to_string(m_nPort);
    ASSERT_TRUE(m_service.Start({SKYBIN_SERVER_PROGRAM, "--root", m_serviceRoot, "--listen", listen}, {}, log));
    const auto deadline = Clock::now() + seconds(20);
    while (Clock::now() < deadline && m_service.Running()) {
      std::string text = ReadHostFile(log).substr(before);
      size_t at = text.find("listening on 127.0.0.1:");
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) {
        m_nPort = std::stoi(text.substr(at + 23, end - at - 23));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the service did not start:\n" << ReadHostFile(log);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_nPort); }

  void Connect() {
    Outcome connect = Ctl({"connect", "X:", "--host", Host(), "--user", kUser}, seconds(120));
    ASSERT_EQ(connect.status, 0) << connect.err << "\n" << SkybindLog();
    m_mount = connect.out.substr(0, connect.out.find('\n'));
    ASSERT_EQ(m_mount, m_drives + "/X");
    ASSERT_TRUE(IsMounted(m_mount)) << m_mount;
    m_bConnected = true;
  }

  Outcome Ctl(std::vector<std::string> arguments, seconds limit = seconds(60)) {
    arguments.insert(arguments.begin(), SKYBINCTL_PROGRAM);
    return RunProgram(arguments,
                      {std::string("SKYBIN_PASSWORD=") + kPassword, std::string("SKYBIN_SKYBIND=") + SKYBIND_PROGRAM},
                      limit);
  }
  // A shell command run in the drive's top folder.
  Outcome Sh(const std::string& command, seconds limit = seconds(180)) {
    return RunProgram({"/bin/sh", "-c", "cd " + Quote(m_mount) + " || exit 125\n" + command}, {}, limit);
  }
  // Runs command until it succeeds, at most limit: for results that reach the service after the program has
  // ended (the final close and its upload run after close(2) returns).
  Outcome Eventually(const std::string& command, seconds limit = seconds(120)) {
    const auto deadline = Clock::now() + limit;
    Outcome outcome;
    do {
      outcome = RunProgram({"/bin/sh", "-c", command}, {}, seconds(60));
      if (outcome.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < deadline);
    return outcome;
  }
  // Waits (bounded) until the service holds relative with exactly content.
  bool ServiceHolds(const std::string& relative, const std::string& content, seconds limit = seconds(120)) {
    const auto deadline = Clock::now() + limit;
    do {
      if (HostFileExists(Stored(relative)) && ReadHostFile(Stored(relative)) == content) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    return false;
  }

  std::string Mount(const std::string& relative) const { return m_mount + "/" + relative; }
  std::string Stored(const std::string& relative) const { return m_storage + "/" + relative; }
  std::string SkybindLog() const { return ReadHostFile(m_base + "/skybind.log"); }

  // The host folder of the site's cache.
  std::string CacheFolder() {
    cxSiteParams site;
    char folder[1024];
    std::string host;
    if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1 || !site.SITE_GetCacheFolder(folder, sizeof folder) ||
        !platform::DosPathToHost(folder, host))
      return std::string();
    return host;
  }
  // Names in the cache folder; '~' names (the pending record, work files) only when withWorkFiles.
  std::vector<std::string> CachedNames(bool withWorkFiles = false) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CacheFolder(), error)) {
      std::string name = entry.path().filename().string();
      if (withWorkFiles || name[0] != '~') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string m_base;         // the test's temporary folder
  std::string m_drives;       // SKYBIN_DRIVES
  std::string m_local;        // local files to copy and compare
  std::string m_serviceRoot;  // the service's root
  std::string m_storage;      // the account's folder in the service's storage
  std::string m_mount;        // drive X:'s mount point
  int m_nPort = 0;
  bool m_bConnected = false;
  Background m_service;
  Background m_skybind;
};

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

  // Texts, progress and the quota reached the monitor (it prints progress as plain lines off a terminal).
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
  EXPECT_TRUE(Contains(busy.err, "files are still open on X:")) << busy.err;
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
  EXPECT_TRUE(Contains(notConnected.err, "X: is not a connected Skybin drive")) << notConnected.err;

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

  // With the service down, programs get clear errors within the request's time-out.
  Outcome list = Sh("ls docs", seconds(300));
  EXPECT_NE(list.status, 0);
  EXPECT_NE(list.status, -1) << "ls hung";
  EXPECT_TRUE(Contains(list.err, "Input/output error")) << list.err;
  Outcome read = Sh("cat docs/later.txt", seconds(300));
  EXPECT_NE(read.status, 0);
  EXPECT_NE(read.status, -1) << "cat hung";
  EXPECT_TRUE(Contains(read.err, "Input/output error")) << read.err;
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
  } while (!Contains(unsynced.out, "unsynced copies: 1\n") && Clock::now() < pendingDeadline);
  EXPECT_TRUE(Contains(unsynced.out, "unsynced copies: 1\n")) << unsynced.out;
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
  EXPECT_TRUE(Contains(Ctl({"status"}).out, "unsynced copies: 1\n"));
  // The fresh listing of its folder still shows the copy that waits for its upload.
  Outcome listed = Sh("ls");
  EXPECT_TRUE(Contains(listed.out, "offline.txt")) << listed.out;

  // Back again: the next final close of the file uploads it.
  Outcome touch = Sh(": >> offline.txt");
  EXPECT_EQ(touch.status, 0) << touch.err;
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
