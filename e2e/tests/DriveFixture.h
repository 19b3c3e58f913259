// The drive end to end, shared by the end-to-end suites: a reference service on loopback (a child
// skybin-server), a private platform root and drive root, skybind as a child, `skybinctl connect X:`, helpers to
// run ordinary programs on the mount and to check the service's storage folder. Threading: the test thread starts
// every process and waits for each by pid, bounded; children are stopped by pid and the mount is lazily unmounted
// when anything is left behind.
#pragma once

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
#include "platform/registry.h"
#include "platform/window.h"
#include "platform/wnet.h"
#include "skybin_test/FaultProxy.h"
#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"
extern char** environ;

namespace skybin_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;
using std::chrono::seconds;

constexpr const char* kUser = "erin";
constexpr const char* kPassword = "e2e pass&word=1";

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The test's environment (its SKYBIN_ROOT and SKYBIN_DRIVES) with the variables in extra set or replaced.
inline std::vector<std::string> Environment(const std::vector<std::string>& extra) {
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
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int out,
                   int err) {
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
inline bool WaitFor(pid_t pid, Clock::duration limit, int* status) {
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
inline Outcome RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
                          seconds limit) {
  Outcome outcome = skybin_test::RunProgram(arguments, Environment(extra), limit);
  if (outcome.timedOut) outcome.err += "\n[killed: still running after " + std::to_string(limit.count()) + " s]";
  return outcome;
}

inline std::string Quote(const std::string& text) {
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

inline bool IsMounted(const std::string& path) {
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

// Writes one of the drive's settings (seconds or bytes) where the drive reads them at connect.
inline void SetDriveSetting(const char* name, int value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::string text = std::to_string(value);
  EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::string RandomBytes(size_t size, unsigned seed) {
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

    if (m_bConnectAtSetUp) {
      ASSERT_NO_FATAL_FAILURE(Connect());
    }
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
      // SKYBIN_E2E_KEEP names a folder that receives the whole logs of a failed test.
      if (const char* keep = std::getenv("SKYBIN_E2E_KEEP")) {
        WriteHostFile(std::string(keep) + "/skybin.log", trace);
        WriteHostFile(std::string(keep) + "/skybind.log", SkybindLog());
      }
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

  // Connects X: to the service, or to host ("127.0.0.1:PORT") when one is given (a proxy in front of it).
  void Connect(const std::string& host = std::string()) {
    Outcome connect = Ctl({"connect", "X:", "--host", host.empty() ? Host() : host, "--user", kUser}, seconds(120));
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
  bool m_bConnectAtSetUp = true;  // a derived fixture that connects through something else sets it false
  Background m_service;
  Background m_skybind;
};

// The drive connected through a fault-injecting proxy in front of the service (faults off until a test turns
// them on). BeforeConnect runs between the start of skybind and the connect (settings the drive takes at connect).
class ProxiedDriveTest : public DriveTest {
 protected:
  ProxiedDriveTest() { m_bConnectAtSetUp = false; }
  void SetUp() override {
    DriveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(BeforeConnect());
    m_proxy = std::make_unique<skybin_test::FaultProxy>(m_nPort);
    ASSERT_TRUE(m_proxy->Ok()) << m_proxy->Error();
    m_proxy->SetEnabled(false);
    ASSERT_NO_FATAL_FAILURE(Connect(m_proxy->HostPort()));
  }
  void TearDown() override {
    if (m_proxy) m_proxy->SetEnabled(false);
    DriveTest::TearDown();
    if (m_proxy) m_proxy->Stop();
  }
  virtual void BeforeConnect() {}

  std::unique_ptr<skybin_test::FaultProxy> m_proxy;
};

}  // namespace skybin_e2e
