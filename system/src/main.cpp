// skybind, the system process of one user: hosts the driver and the network provider, serves the DOS-call
// device with FUSE mounts and the router socket, and on SIGTERM or SIGINT lets open files finish, cancels its
// connections and ends. Threading: main starts everything, then waits for the stop signal on a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DosCallDevice.h"
#include "Log.h"
#include "Router.h"
#include "SystemStart.h"
#include "cxSiteMgr/cxAppParams.h"
#include "platform/files.h"
#include "platform/ifs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/version.h"
#include "platform/wnet.h"
#include "tsNp32/tsNp32.h"
#include "tsNpFsd/tsPendingRecord.h"

extern char** environ;

namespace {

constexpr unsigned kRouterStopMs = 30 * 1000;      // calls in progress at shutdown get this long to finish
constexpr unsigned kFinalCloseWaitMs = 60 * 1000;  // open files at shutdown get this long to reach final close
constexpr char kShellExtensionKey[] = "CLSID\\{a47c19e2-5b3d-4f60-9e21-c8d35a0f7b14}\\InProcServer32";

int g_stopPipe[2] = {-1, -1};  // the signal handler writes one byte; main reads it

void _onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Takes the single-instance lock (a write lock on <run>/skybind.lock holding this process's id). Returns the
// lock's descriptor (kept open for the process's life), -1 when another skybind holds it (*holder = its pid), or
// -2 when the file cannot be used.
int _takeInstanceLock(pid_t* holder) {
  std::string path = platform::RunDir() + "/skybind.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    *holder = (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) ? query.l_pid : 0;
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    SB_LOG("cannot write the lock file %s", path.c_str());
  }
  return fd;
}

// Loads and saves the application settings, so the driver finds DefCacheDir and the logs can be made, and makes
// the cache root. Returns the cache root's host path ("" when it cannot be mapped).
std::string _prepareSettings() {
  cxAppParams settings;
  settings.APP_LoadParams();
  if (!settings.APP_SaveParams()) SB_LOG("cannot save the application settings");
  std::string host;
  if (!platform::DosPathToHost(settings.GetDefCacheDir(), host) || host.empty()) {
    SB_LOG("the cache folder %s has no host path", settings.GetDefCacheDir());
    return std::string();
  }
  std::error_code ignored;
  std::filesystem::create_directories(host, ignored);
  return host;
}

// Registers the shell extension's class with the provider library's path, as an installation would.
void _registerShellExtension() {
  char path[MAX_PATH * 4] = {};
  HMODULE provider = ModuleFromAddress(reinterpret_cast<const void*>(&NPAddConnection));
  if (!provider || GetModuleFileNameA(provider, path, sizeof path) == 0) {
    SB_LOG("cannot find the provider library's path");
    return;
  }
  HKEY key = nullptr;
  LONG status = RegCreateKeyExA(HKEY_CLASSES_ROOT, kShellExtensionKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                            static_cast<DWORD>(std::strlen(path) + 1));
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) SB_LOG("cannot register the shell extension: %ld", static_cast<long>(status));
}

// Lazily unmounts mounts this system left behind (an ended skybind's FUSE mounts under the drives folder).
void _unmountStaleMounts() {
  std::istringstream mountInfo(platform::ReadMountInfo());
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(mountInfo, line)) {
    platform::MountEntry entry;
    if (platform::ParseMountInfoLine(line, entry) && skybind::IsOwnStaleMount(entry, platform::DrivesDir())) {
      stale.push_back(entry.mountPoint);
    }
  }
  for (const std::string& mountPoint : stale) {
    const char* arguments[] = {"fusermount3", "-u", "-z", mountPoint.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(arguments), environ) != 0) {
      SB_LOG("cannot run fusermount3 for %s", mountPoint.c_str());
      continue;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    SB_LOG("unmounted the stale mount %s (status %d)", mountPoint.c_str(), status);
  }
}

// The drive resolver: a letter is a folder only while this process has it mounted.
std::string _resolveDrive(char letter) { return skybind::DosCallDevice::Instance().MountPointOf(letter); }

bool _installStopHandlers() {
  if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = &_onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
         sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void _waitForStop() {
  // Woken at least every 200 ms: a runtime that defers signal handlers (the thread sanitizer's does) runs them
  // at the next call it watches.
  pollfd entry{g_stopPipe[0], POLLIN, 0};
  while (poll(&entry, 1, 200) <= 0 || !(entry.revents & POLLIN)) {
  }
}

// Lets open files reach their final close, reports what is still unsynced, and cancels every connection.
void _cancelConnections() {
  skybind::DosCallDevice& device = skybind::DosCallDevice::Instance();
  if (!device.WaitForAllFinalCloses(kFinalCloseWaitMs)) SB_LOG("files are still open after %u ms", kFinalCloseWaitMs);
  for (const skybind::RedirectionInfo& info : device.List()) {
    if (info.m_nOpenFiles > 0) SB_LOG("%s: %d files still open", info.m_sLocal.c_str(), info.m_nOpenFiles);
    for (const std::string& line : skybind::UnsyncedCopies(info.m_sRemote)) {
      SB_LOG("%s: not yet uploaded: %s", info.m_sLocal.c_str(), PENDREC_PathOf(line).c_str());
    }
  }
  // The wait is over: the cancels below no longer wait for open files themselves.
  device.SetForceWait(1000);
  for (const std::string& local : device.Letters()) {
    std::vector<char> name(local.begin(), local.end());
    name.push_back('\0');
    DWORD result = NPCancelConnection(name.data(), TRUE, 0);
    SB_LOG("%s disconnected: %lu", local.c_str(), static_cast<unsigned long>(result));
  }
  // A connection the provider could not cancel is still unmounted, so no mount outlives this process.
  for (const std::string& local : device.Letters()) device.Cancel(local.c_str(), true);
}

int _run() {
  pid_t holder = 0;
  int lock = _takeInstanceLock(&holder);
  if (lock == -1) {
    std::printf("skybind is already running (process %ld)\n", static_cast<long>(holder));
    return 0;
  }
  if (lock == -2) {
    std::fprintf(stderr, "skybind: cannot use the lock file in %s\n", platform::RunDir().c_str());
    return 1;
  }
  if (!_installStopHandlers()) {
    std::fprintf(stderr, "skybind: cannot install the signal handlers\n");
    return 1;
  }
  SB_LOG("starting (process %ld)", static_cast<long>(getpid()));

  std::string cacheRoot = _prepareSettings();
  _registerShellExtension();
  _unmountStaleMounts();
  if (!cacheRoot.empty() && skybind::CacheRootInsideDrives(cacheRoot, platform::DrivesDir())) {
    std::fprintf(stderr, "skybind: the cache folder %s lies inside a drive under %s; choose a cache folder elsewhere\n",
                 cacheRoot.c_str(), platform::DrivesDir().c_str());
    return 1;
  }
  platform::SetDriveResolver(&_resolveDrive);
  if (!skybind::DosCallDevice::Instance().Register()) {
    std::fprintf(stderr, "skybind: the IFSMGR device is already registered\n");
    return 1;
  }
  TSKRNL_ProcessAttach();
  TSKRNL_SetQuotaListener([](DWORD siteId, ULONGLONG used, ULONGLONG total) {
    skybind::DosCallDevice::Instance().SetSiteQuota(siteId, used, total);
  });
  HANDLE driver = platform::IfsOpenDevice("\\\\.\\SBNPFSD");
  if (driver == INVALID_HANDLE_VALUE) {
    SB_LOG("cannot start the driver: %lu", static_cast<unsigned long>(GetLastError()));
  }

  std::string error;
  if (!skybind::Router::Instance().Start(&error)) {
    std::fprintf(stderr, "skybind: %s\n", error.c_str());
    TSKRNL_ProcessDetach();
    return 1;
  }
  SB_LOG("ready on %s", platform::WNetSocketPath().c_str());

  _waitForStop();
  SB_LOG("stopping");
  bool callsEnded = skybind::Router::Instance().Stop(kRouterStopMs);
  if (!callsEnded) SB_LOG("calls still in progress after %u ms", kRouterStopMs);
  _cancelConnections();
  TSKRNL_ProcessDetach();
  if (driver != INVALID_HANDLE_VALUE) CloseHandle(driver);
  SB_LOG("stopped");
  // A call still running would meet the libraries' static objects being destroyed: end without destroying them.
  if (!callsEnded) _exit(0);
  return 0;
}

const char kUsage[] =
    "usage: skybind [--help | --version]\n"
    "The system process of one user: it hosts the Skybin driver and network provider, serves each connected\n"
    "drive as a FUSE mount below $SKYBIN_DRIVES (default ~/Skybin) and answers the programs of the platform\n"
    "root $SKYBIN_ROOT (default ~/.local/share/skybin) on the socket in its run folder. One runs per root; the\n"
    "first program that needs it starts it (skybinctl connect), or the systemd user unit skybind.service.\n"
    "SIGTERM or Ctrl-C lets open files be closed and uploaded, then disconnects every drive and ends.\n"
    "It logs to standard error (started on demand: <root>/run/skybind.log).\n";

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      const std::string version = platform::ProgramVersion();
      std::printf("skybind %s\n", version.empty() ? "(no version record)" : version.c_str());
      return 0;
    }
    if (argc > 1) {
      std::fprintf(stderr, "skybind: unknown argument %s\n%s", argv[1], kUsage);
      return 2;
    }
    return _run();
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "skybind: %s\n", exception.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "skybind: unexpected failure\n");
    return 1;
  }
}
