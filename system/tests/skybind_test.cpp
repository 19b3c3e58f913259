// Tests of the system process through a real skybind child on a fresh platform root: reaching it (or not),
// one instance per user, the router's answers, and a drive mapped from the reference service with its FUSE
// mount. Threading: the test thread drives skybind over the socket; skybind runs in its own process, stopped
// by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SystemStart.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

#ifdef SKYBIND_WITH_SERVICE
#include "ServerFixture.h"
#include "cxSiteMgr/cxSiteParams.h"
#endif

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one test and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_hadOld) {
      setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_hadOld = false;
};

// True when the process has ended (gone, or a zombie nobody has reaped yet).
bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class SkybindTest : public skybin_test::TempRootTest {
 protected:
  void TearDown() override {
    for (pid_t pid : m_children) {
      if (pid > 0) StopChild(pid, nullptr);
    }
    skybin_test::TempRootTest::TearDown();
  }

  // Starts skybind as a child of the test, its output in <root>/skybind.out; -1 on failure.
  pid_t StartChild() {
    std::string output = HostPath("skybind.out");
    pid_t pid = skybin_test::StartChild(SKYBIND_PROGRAM, output);
    if (pid > 0) m_children.push_back(pid);
    return pid;
  }

  // Waits (at most limit) until skybind answers on its socket.
  static bool WaitRunning(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::WNetSystemProcessRunning()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for a child's end (at most limit); its exit status in *status. Killed and false when it outlived it.
  bool WaitChild(pid_t pid, int* status, std::chrono::milliseconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int ignored = 0;
    if (!status) status = &ignored;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t done = waitpid(pid, status, WNOHANG);
      if (done == pid || done < 0) {
        Forget(pid);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    Forget(pid);
    return false;
  }

  // SIGTERM and a bounded wait for the child's end.
  bool StopChild(pid_t pid, int* status) {
    kill(pid, SIGTERM);
    return WaitChild(pid, status);
  }

  void Forget(pid_t pid) {
    for (pid_t& child : m_children) {
      if (child == pid) child = -1;
    }
  }

  std::string Output() {
    std::string path = HostPath("skybind.out");
    return skybin_test::HostFileExists(path) ? skybin_test::ReadHostFile(path) : std::string();
  }

  std::vector<pid_t> m_children;
};

TEST_F(SkybindTest, UnreachableSystemProcessGivesNoNetwork) {
  ScopedEnv program("SKYBIN_SKYBIND", (root() + "/no-such-skybind").c_str());
  EXPECT_FALSE(platform::WNetSystemProcessRunning());
  EXPECT_FALSE(platform::WNetEnsureSystemProcess());
  EXPECT_EQ(0u, platform::WNetSystemProcessId());
  char local[] = "X:";
  char remote[] = "host";
  char provider[] = "Skybin";
  NETRESOURCEA resource{0, RESOURCETYPE_DISK, 0, 0, local, remote, nullptr, provider};
  EXPECT_EQ(ERROR_NO_NETWORK, WNetAddConnection2A(&resource, "Skybin", "Skybin", 0));
  EXPECT_EQ(ERROR_NO_NETWORK, WNetCancelConnection2A("X:", 0, TRUE));
  char buffer[64];
  DWORD length = sizeof buffer;
  EXPECT_EQ(ERROR_NO_NETWORK, WNetGetConnectionA("X:", buffer, &length));
  std::vector<platform::Redirection> list{platform::Redirection()};
  EXPECT_FALSE(platform::WNetListRedirections(&list));
  EXPECT_TRUE(list.empty());
}

TEST_F(SkybindTest, OneInstancePerUserAndACleanStop) {
  pid_t first = StartChild();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitRunning()) << Output();
  EXPECT_EQ(static_cast<DWORD>(first), platform::WNetSystemProcessId());
  struct stat socketInfo {};
  ASSERT_EQ(0, stat(platform::WNetSocketPath().c_str(), &socketInfo));
  EXPECT_EQ(0600u, socketInfo.st_mode & 0777u);

  pid_t second = StartChild();
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_TRUE(WaitChild(second, &status, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(std::string::npos, Output().find("already running")) << Output();
  EXPECT_TRUE(platform::WNetSystemProcessRunning());

  // Started as an installation would: the shell extension's class names the provider library.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{a47c19e2-5b3d-4f60-9e21-c8d35a0f7b14}\\InProcServer32", 0,
                          KEY_READ, &key));
  char path[1024] = {};
  DWORD size = sizeof path;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size));
  RegCloseKey(key);
  EXPECT_NE(std::string::npos, std::string(path).find("sbnp32")) << path;

  ASSERT_TRUE(StopChild(first, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Output();
  EXPECT_FALSE(platform::WNetSystemProcessRunning());
  EXPECT_FALSE(skybin_test::HostFileExists(platform::WNetSocketPath()));
  EXPECT_EQ(0u, platform::WNetSystemProcessId());
}

TEST_F(SkybindTest, StartedOnDemandByTheFirstCaller) {
  ScopedEnv program("SKYBIN_SKYBIND", SKYBIND_PROGRAM);
  ASSERT_TRUE(platform::WNetEnsureSystemProcess()) << GetLastError();
  pid_t pid = static_cast<pid_t>(platform::WNetSystemProcessId());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::WNetEnsureSystemProcess());  // already running: nothing more is started
  EXPECT_EQ(static_cast<DWORD>(pid), platform::WNetSystemProcessId());
  std::vector<platform::Redirection> list;
  EXPECT_TRUE(platform::WNetListRedirections(&list));
  EXPECT_TRUE(list.empty());

  // Not a child of this test: stopped by its pid and watched until it has gone.
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!ProcessEnded(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  if (!ProcessEnded(pid)) kill(pid, SIGKILL);
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_NE(std::string::npos, skybin_test::ReadHostFile(platform::RunDir() + "/skybind.log").find("ready"));
}

TEST_F(SkybindTest, UnmappedLettersAreTheProvidersToAnswer) {
  ASSERT_GT(StartChild(), 0);
  ASSERT_TRUE(WaitRunning()) << Output();
  char buffer[260] = "unchanged";
  DWORD length = sizeof buffer;
  DWORD result = WNetGetConnectionA("Q:", buffer, &length);
  EXPECT_NE(0u, result);
  EXPECT_NE(static_cast<DWORD>(ERROR_NO_NETWORK), result);
  EXPECT_STREQ("unchanged", buffer);
  result = WNetCancelConnection2A("Q:", 0, FALSE);
  EXPECT_NE(0u, result);
  EXPECT_NE(static_cast<DWORD>(ERROR_NO_NETWORK), result);
  std::vector<platform::Redirection> list;
  EXPECT_TRUE(platform::WNetListRedirections(&list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(skybin_test::HostFileExists(platform::DrivesDir() + "/Q"));
}

TEST_F(SkybindTest, CacheRootInsideADriveIsRefused) {
  // The cache root is put under the drives folder's letter X before skybind starts.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", 0, nullptr, 0, KEY_WRITE,
                                           nullptr, &key, nullptr));
  std::string cache = platform::HostPathToDos(platform::DrivesDir() + "/X/cache") + "\\";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "DefCacheDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(cache.c_str()),
                                          static_cast<DWORD>(cache.size() + 1)));
  RegCloseKey(key);
  pid_t pid = StartChild();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(std::string::npos, Output().find("lies inside a drive")) << Output();
}

#ifdef SKYBIND_WITH_SERVICE

std::vector<std::string> g_messages;  // texts the client presenter was shown (the test thread only)

int RecordMessage(HWND, const char* text, const char* caption, UINT flags) {
  g_messages.push_back(text ? text : "");
  return IDOK;
}

// Saves the site the provider serves: "Skybin" on the reference service.
DWORD SaveSite(int port, const char* drive) {
  cxSiteParams site;
  site.SITE_InitParams(1);
  site.SetURL(("127.0.0.1:" + std::to_string(port)).c_str());
  site.SetUsername(sbServerTest::kUser);
  site.SetPassword(sbServerTest::kPassword);
  site.SetTessel(drive);
  site.SetLaunchExplorer(0);
  if (!site.SITE_SaveParams("Skybin")) return 0;
  cxSiteParams loaded;
  return loaded.SITE_LoadParams("Skybin") ? loaded.GetSiteId() : 0;
}

std::vector<platform::MountEntry> Mounts() {
  std::vector<platform::MountEntry> mounts;
  std::istringstream info(platform::ReadMountInfo());
  std::string line;
  while (std::getline(info, line)) {
    platform::MountEntry entry;
    if (platform::ParseMountInfoLine(line, entry)) mounts.push_back(entry);
  }
  return mounts;
}

bool MountedAt(const std::string& folder) {
  for (const platform::MountEntry& entry : Mounts()) {
    if (entry.mountPoint == folder && entry.type == platform::kOwnMountType) return true;
  }
  return false;
}

TEST_F(SkybindTest, MessageBoxesOfACallAreShownByTheCaller) {
  sbServerTest::TestService service;
  ASSERT_TRUE(service.Ok()) << service.Error();
  DWORD siteId = SaveSite(service.Port(), "E:");
  ASSERT_NE(0u, siteId);
  ASSERT_GT(StartChild(), 0);
  ASSERT_TRUE(WaitRunning()) << Output();

  g_messages.clear();
  platform::MessagePresenter previous = platform::SetMessagePresenter(&RecordMessage);
  std::string remoteName =
      "\\\\Skybin\\127.0.0.1:" + std::to_string(service.Port()) + "(" + std::to_string(siteId) + ")";
  std::vector<char> remote(remoteName.begin(), remoteName.end());
  remote.push_back('\0');
  char local[] = "F:";
  char provider[] = "Skybin";
  NETRESOURCEA resource{0, RESOURCETYPE_DISK, 0, 0, local, remote.data(), nullptr, provider};
  DWORD result = WNetAddConnection2A(&resource, "Skybin", "Skybin", 0);
  platform::SetMessagePresenter(previous);
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NET_NAME), result);
  ASSERT_EQ(1u, g_messages.size());
  EXPECT_NE(std::string::npos, g_messages[0].find("is already mapped to your E: drive")) << g_messages[0];
}

// A skybind child with drive X: mapped to an in-process reference m_service; skipped where FUSE is missing.
// Whatever a test leaves mounted is unmounted once skybind has been stopped.
class SkybindDriveTest : public SkybindTest {
 protected:
  void SetUp() override {
    SkybindTest::SetUp();
    if (!skybin_test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: no FUSE mounts";
    ASSERT_TRUE(m_service.Ok()) << m_service.Error();
    m_nSiteId = SaveSite(m_service.Port(), "");
    ASSERT_NE(0u, m_nSiteId);
    m_pid = StartChild();
    ASSERT_GT(m_pid, 0);
    ASSERT_TRUE(WaitRunning()) << Output();
    m_sHost = "127.0.0.1:" + std::to_string(m_service.Port());
    m_remote.assign(m_sHost.begin(), m_sHost.end());
    m_remote.push_back('\0');
    m_resource = NETRESOURCEA{0, RESOURCETYPE_DISK, 0, 0, m_szLocal, m_remote.data(), nullptr, m_szProvider};
    ASSERT_EQ(0u, WNetAddConnection2A(&m_resource, "Skybin", "Skybin", 0)) << Output();
    m_sMountPoint = platform::DrivesDir() + "/X";
  }

  void TearDown() override {
    for (pid_t child : m_children) {
      if (child > 0) StopChild(child, nullptr);
    }
    if (!m_sMountPoint.empty()) {
      EXPECT_TRUE(skybin_test::UnmountIfMounted(m_sMountPoint));
    }
    SkybindTest::TearDown();
  }

  sbServerTest::TestService m_service;  // the account's service, in process
  DWORD m_nSiteId = 0;                  // the site "Skybin" saved for it
  pid_t m_pid = -1;                     // the skybind child
  std::string m_sHost;                  // "127.0.0.1:<port>", the remote name given to the router
  std::vector<char> m_remote;           // m_sHost as a writable NUL-terminated text
  char m_szLocal[3] = "X:";             // the letter mapped
  char m_szProvider[7] = "Skybin";      // the provider named
  NETRESOURCEA m_resource{};            // what was given to the router
  std::string m_sMountPoint;            // <drives>/X once mapped
};

TEST_F(SkybindDriveTest, DriveMappedFromTheServiceIsAMountUntilStop) {
  bool mounted = MountedAt(m_sMountPoint);
  EXPECT_TRUE(mounted) << Output();

  std::string expected = "\\\\skybin\\" + m_sHost + "(" + std::to_string(m_nSiteId) + ")";
  char buffer[260] = {};
  DWORD length = sizeof buffer;
  EXPECT_EQ(0u, WNetGetConnectionA("X:", buffer, &length));
  EXPECT_EQ(expected, buffer);

  std::vector<platform::Redirection> list;
  ASSERT_TRUE(platform::WNetListRedirections(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("X:", list[0].m_sLocal);
  EXPECT_EQ(m_sMountPoint, list[0].m_sMountPoint);
  EXPECT_EQ(0, list[0].m_nOpenFiles);
  EXPECT_TRUE(list[0].m_unsynced.empty());

  // Mapping the letter to the same m_remote again finds it mapped already: one redirection stays.
  EXPECT_EQ(0u, WNetAddConnection2A(&m_resource, "Skybin", "Skybin", 0));
  ASSERT_TRUE(platform::WNetListRedirections(&list));
  EXPECT_EQ(1u, list.size());

  int status = -1;
  ASSERT_TRUE(StopChild(m_pid, &status)) << Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Output();
  EXPECT_FALSE(MountedAt(m_sMountPoint)) << Output();
}

// Disconnecting a letter that is not connected, or a second letter of the same account, leaves the first drive
// served: its folders and files keep reaching the service.
TEST_F(SkybindDriveTest, OtherLettersComeAndGoBesideTheDrive) {
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_CONNECTED), WNetCancelConnection2A("Q:", 0, TRUE)) << Output();
  ASSERT_EQ(0, mkdir((m_sMountPoint + "/one").c_str(), 0700)) << errno << Output();
  EXPECT_TRUE(std::filesystem::is_directory(m_service.AccountDir() + "/one"));

  char second[3] = "Y:";
  NETRESOURCEA resource = m_resource;
  resource.lpLocalName = second;
  ASSERT_EQ(0u, WNetAddConnection2A(&resource, "Skybin", "Skybin", 0)) << Output();
  std::string secondMount = platform::DrivesDir() + "/Y";
  EXPECT_TRUE(std::filesystem::is_directory(secondMount + "/one")) << Output();
  ASSERT_EQ(0, mkdir((secondMount + "/two").c_str(), 0700)) << errno << Output();
  EXPECT_TRUE(std::filesystem::is_directory(m_service.AccountDir() + "/two"));
  EXPECT_EQ(0u, WNetCancelConnection2A("Y:", 0, FALSE)) << Output();
  EXPECT_FALSE(MountedAt(secondMount));

  ASSERT_EQ(0, mkdir((m_sMountPoint + "/three").c_str(), 0700)) << errno << Output();
  EXPECT_TRUE(std::filesystem::is_directory(m_service.AccountDir() + "/three"));
  int fd = open((m_sMountPoint + "/three/notes.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << errno << Output();
  ASSERT_EQ(5, write(fd, "hello", 5));
  ASSERT_EQ(0, close(fd));
  std::vector<platform::Redirection> list;
  ASSERT_TRUE(platform::WNetListRedirections(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("X:", list[0].m_sLocal);
  // The forced cancel waits for the final close and its upload.
  EXPECT_EQ(0u, WNetCancelConnection2A("X:", 0, TRUE)) << Output();
  EXPECT_EQ("hello", skybin_test::ReadHostFile(m_service.AccountDir() + "/three/notes.txt")) << Output();
}

TEST_F(SkybindDriveTest, OpenFilesKeepTheDriveUntilTheirFinalCloseAndUpload) {
  int fd = open((m_sMountPoint + "/notes.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << errno << Output();
  ASSERT_EQ(5, write(fd, "hello", 5));
  std::vector<platform::Redirection> list;
  ASSERT_TRUE(platform::WNetListRedirections(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(1, list[0].m_nOpenFiles);
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPEN_FILES), WNetCancelConnection2A("X:", 0, FALSE));
  EXPECT_TRUE(MountedAt(m_sMountPoint));

  // The forced cancel waits for the final close, whichever of the two comes first.
  std::thread closer([fd] {
    std::this_thread::sleep_for(200ms);
    close(fd);
  });
  DWORD result = WNetCancelConnection2A("X:", 0, TRUE);
  closer.join();
  EXPECT_EQ(0u, result) << Output();
  EXPECT_FALSE(MountedAt(m_sMountPoint));
  std::string uploaded = m_service.AccountDir() + "/notes.txt";
  ASSERT_TRUE(skybin_test::HostFileExists(uploaded)) << Output();
  EXPECT_EQ("hello", skybin_test::ReadHostFile(uploaded));
  ASSERT_TRUE(platform::WNetListRedirections(&list));
  EXPECT_TRUE(list.empty());

  int status = -1;
  ASSERT_TRUE(StopChild(m_pid, &status)) << Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Output();
}

TEST_F(SkybindDriveTest, StopWaitsForOpenFilesAndTheirUpload) {
  int fd = open((m_sMountPoint + "/late.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << errno << Output();
  ASSERT_EQ(4, write(fd, "late", 4));
  kill(m_pid, SIGTERM);
  std::this_thread::sleep_for(200ms);
  close(fd);
  int status = -1;
  ASSERT_TRUE(WaitChild(m_pid, &status)) << Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Output();
  EXPECT_FALSE(MountedAt(m_sMountPoint));
  std::string uploaded = m_service.AccountDir() + "/late.txt";
  ASSERT_TRUE(skybin_test::HostFileExists(uploaded)) << Output();
  EXPECT_EQ("late", skybin_test::ReadHostFile(uploaded));
}

#endif  // SKYBIND_WITH_SERVICE

}  // namespace
