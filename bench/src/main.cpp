// skybin_bench: the measuring half of scripts/bench. The script starts the service, skybind and the drive and
// decides what to run; this program times one command at a time, reads a process's CPU, fills folders, waits
// (bounded) on the service's storage folder and finds the site's cache folder. Single-threaded.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxSiteMgr/cxSiteParams.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: skybin_bench COMMAND\n"
    "  now                         seconds on the monotonic clock\n"
    "  run LIMIT COMMAND...        run COMMAND (output dropped) and print 'WALL CPU STATUS': seconds it took,\n"
    "                              its user+system CPU seconds, its exit status or 'timeout' (stopped by pid\n"
    "                              after LIMIT seconds)\n"
    "  cpu PID                     user+system CPU seconds of a running process (its ended children included)\n"
    "  fill FOLDER COUNT SIZE      create COUNT files of SIZE bytes in FOLDER (made when missing)\n"
    "  count FOLDER                regular files below FOLDER (0 when it is missing)\n"
    "  wait-count FOLDER at-least|at-most N LIMIT SINCE\n"
    "                              poll FOLDER until it holds at least / at most N files; print the seconds\n"
    "                              from SINCE (a 'now' reading), or 'timeout COUNT' (exit 1) after LIMIT s\n"
    "  median VALUE...             the median of the values\n"
    "  cache-folder                the host path of the site Skybin's cache folder\n";

// How often wait-count looks at the folder: well below the figures it measures (tenths of seconds and up).
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long a command stopped at its limit gets between SIGTERM and SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(5);

// Set by SIGINT or SIGTERM: the command being run is stopped with its process group before this program ends,
// so nothing it started is left using the drive.
volatile sig_atomic_t g_stopRequested = 0;

void _RequestStop(int) { g_stopRequested = 1; }

double Seconds(Clock::time_point when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// Runs arguments in a process group of its own, standard input and output on /dev/null, standard error kept.
// After limit the group gets SIGTERM, then SIGKILL; the group is what a shell pipeline would leave behind.
int Run(double limit, char** arguments) {
  // Caught before the fork: a stop that comes at once still reaches the child's group (exec resets the handler).
  struct sigaction stop {};
  stop.sa_handler = _RequestStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("skybin_bench: fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (null > 2) close(null);
    }
    execvp(arguments[0], arguments);
    std::fprintf(stderr, "skybin_bench: cannot run %s: %s\n", arguments[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  int status = 0;
  struct rusage usage {};
  bool timedOut = false;
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::perror("skybin_bench: wait");
      return 2;
    }
    const auto now = Clock::now();
    if (g_stopRequested) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return 130;
    }
    if (!timedOut && now >= deadline) {
      timedOut = true;
      kill(-pid, SIGTERM);
    } else if (timedOut && now >= deadline + kTermGrace) {
      kill(-pid, SIGKILL);
    }
    // Short sleeps keep the measured time within a millisecond of the command's end.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu =
      usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  if (timedOut)
    std::printf("%.4f %.4f timeout\n", wall, cpu);
  else
    std::printf("%.4f %.4f %d\n", wall, cpu, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

// utime + stime + cutime + cstime of /proc/PID/stat, in seconds; -1 when the process is gone.
double ProcessCpu(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields counted here follow its closing parenthesis.
  size_t close = text.rfind(')');
  if (!file.good() && text.empty()) return -1;
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) values.push_back(value);
  // After the name: state(3) ... utime(14) stime(15) cutime(16) cstime(17), numbered from pid = 1.
  if (values.size() < 15) return -1;
  double ticks = 0;
  for (size_t field = 14; field <= 17; ++field) ticks += std::strtod(values[field - 3].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Fill(const std::string& folder, long count, long size) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 && mkdir(folder.c_str(), 0700) != 0) {
    std::fprintf(stderr, "skybin_bench: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  std::string content(static_cast<size_t>(size), '\0');
  for (long i = 0; i < size; ++i) content[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05ld.dat", i);
    // Each file's first bytes differ, so no two files are alike.
    std::string bytes = content;
    std::string mark = std::to_string(i) + "\n";
    bytes.replace(0, std::min(mark.size(), bytes.size()), mark, 0, bytes.size());
    std::string path = folder + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "skybin_bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      if (fd >= 0) close(fd);
      return 1;
    }
    close(fd);
  }
  return 0;
}

// Regular files below folder, not following symbolic links; 0 for a missing folder.
long CountFiles(const std::string& folder, int depth = 0) {
  if (depth > 64) return 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  long count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    std::string path = folder + "/" + entry->d_name;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) continue;
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG)
      ++count;
    else if (type == DT_DIR)
      count += CountFiles(path, depth + 1);
  }
  closedir(dir);
  return count;
}

int WaitCount(const std::string& folder, const std::string& mode, long target, double limit, double since) {
  const bool atLeast = mode == "at-least";
  const auto start = Clock::now();
  for (;;) {
    long count = CountFiles(folder);
    if (atLeast ? count >= target : count <= target) {
      std::printf("%.4f\n", Seconds(Clock::now()) - since);
      return 0;
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() >= limit) {
      std::printf("timeout %ld\n", count);
      return 1;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

int Median(int count, char** values) {
  std::vector<double> numbers;
  for (int i = 0; i < count; ++i) {
    double value = 0;
    if (!ParseNumber(values[i], value)) {
      std::fprintf(stderr, "skybin_bench: median: not a number: %s\n", values[i]);
      return 2;
    }
    numbers.push_back(value);
  }
  if (numbers.empty()) return 2;
  std::sort(numbers.begin(), numbers.end());
  size_t middle = numbers.size() / 2;
  double median = numbers.size() % 2 ? numbers[middle] : (numbers[middle - 1] + numbers[middle]) / 2;
  std::printf("%.4f\n", median);
  return 0;
}

int CacheFolder() {
  cxSiteParams site;
  char folder[1024];
  std::string host;
  if (site.SITE_LoadParams(CXSITE_SKYBIN_NAME) != 1 || !site.SITE_GetCacheFolder(folder, sizeof folder) ||
      !platform::DosPathToHost(folder, host)) {
    std::fprintf(stderr, "skybin_bench: the site Skybin has no cache folder (is SKYBIN_ROOT set?)\n");
    return 1;
  }
  std::printf("%s\n", host.c_str());
  return 0;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  double number = 0, other = 0;
  if (command == "now" && argc == 2) {
    std::printf("%.6f\n", Seconds(Clock::now()));
    return 0;
  }
  if (command == "run" && argc >= 4 && ParseNumber(argv[2], number) && number > 0) return Run(number, argv + 3);
  if (command == "cpu" && argc == 3) {
    double cpu = ProcessCpu(argv[2]);
    if (cpu < 0) {
      std::fprintf(stderr, "skybin_bench: no process %s\n", argv[2]);
      return 1;
    }
    std::printf("%.4f\n", cpu);
    return 0;
  }
  if (command == "fill" && argc == 5 && ParseNumber(argv[3], number) && ParseNumber(argv[4], other) && number >= 0 &&
      other >= 0)
    return Fill(argv[2], static_cast<long>(number), static_cast<long>(other));
  if (command == "count" && argc == 3) {
    std::printf("%ld\n", CountFiles(argv[2]));
    return 0;
  }
  if (command == "wait-count" && argc == 7 &&
      (std::strcmp(argv[3], "at-least") == 0 || std::strcmp(argv[3], "at-most") == 0)) {
    double limit = 0, since = 0;
    if (ParseNumber(argv[4], number) && ParseNumber(argv[5], limit) && ParseNumber(argv[6], since))
      return WaitCount(argv[2], argv[3], static_cast<long>(number), limit, since);
  }
  if (command == "median" && argc >= 3) return Median(argc - 2, argv + 2);
  if (command == "cache-folder" && argc == 2) return CacheFolder();
  return Usage();
}
