// Modules (by load base) and starting programs with an argument vector, never through a shell.
// Threading: stateless; each started program is reaped by a detached thread so it never lingers as a zombie.
#include "platform/process.h"

#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

// Implements Win32 module and program-start calls on top of the Linux dynamic linker and
// posix_spawn. A module handle is the load base of a mapped file, so handles from an address
// lookup and from a library load compare equal. LoadLibraryA files each dlopen handle under that
// base in a locked table, where GetProcAddress and FreeLibrary look it up, so both refuse a module
// that was not loaded through it. WinExec and ShellExecuteA turn DOS names into host paths and an
// argument vector, then pass it to Spawn, which reports only whether the start succeeded, not how
// the program ended.
extern char** environ;

namespace {

// Carries the request into FindModule and the answer back, since dl_iterate_phdr hands its
// callback a single untyped pointer.
struct ModuleSearch {
  uintptr_t base;     // load base looked for
  std::string path;   // file found
  bool found;
};

// Computes where file offset 0 is mapped, to match the base dladdr reports. For a fixed-address
// program with dlpi_addr 0, p_vaddr 0x400000 and p_offset 0 this gives 0x400000, where dlpi_addr
// alone would give 0.
uintptr_t LoadBase(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) return info->dlpi_addr + header.p_vaddr - header.p_offset;
  }
  return info->dlpi_addr;
}

// Returning 0 lets dl_iterate_phdr go on to the next module; 1 stops it at the match.
int FindModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  if (LoadBase(info) != search->base) return 0;
  search->path = info->dlpi_name ? info->dlpi_name : "";
  search->found = true;
  return 1;
}

std::string ProgramPath() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminator, so the length must come from n. A failure gives an empty
  // string.
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

bool IsExistingFile(const std::string& host, bool* executable) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, hence the regular-file test. The flag stays
  // untouched when stat fails, so callers initialise it.
  if (executable) *executable = S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
  return true;
}

// A program name: a DOS or host path when it holds a separator or a drive, else looked up in PATH.
std::string ProgramHostPath(const std::string& name) {
  // An empty name also returns here, so name[0] below has a character to read.
  if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos &&
      !(name.size() >= 2 && name[1] == ':'))
    return name;
  std::string host;
  if (name[0] == '/') return name;
  // A name that cannot be converted is passed on unchanged, leaving the later stat or spawn to
  // fail on it.
  return platform::DosPathToHost(name.c_str(), host) ? host : name;
}

// Starts argv detached; true when the program could be started.
bool Spawn(const std::vector<std::string>& arguments, const char* directory) {
  if (arguments.empty()) return false;
  std::vector<char*> argv;
  // The pointers refer into the strings of arguments, which must stay unmodified until the spawn
  // call returns.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string hostDirectory;
  // A directory that cannot be converted is ignored, and the program then starts in the caller's
  // current directory.
  if (directory && *directory && platform::DosPathToHost(directory, hostDirectory))
    posix_spawn_file_actions_addchdir_np(&actions, hostDirectory.c_str());
  pid_t pid = 0;
  // PATH is searched only when argv[0] holds no slash. The error comes back as the return value,
  // not through errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool IsWebAddress(const std::string& text) {
  // rfind with position 0 is a prefix test, whereas "://" may stand anywhere in the text.
  return text.find("://") != std::string::npos || text.rfind("mailto:", 0) == 0;
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

HMODULE ModuleFromAddress(const void* address) {
  // A null address means the program itself: its program headers lie inside its own mapping, so
  // dladdr resolves them to its base.
  if (!address) address = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  Dl_info info;
  if (!address || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string host;
  if (!module || module == ModuleFromAddress(nullptr)) {
    host = ProgramPath();
  } else {
    ModuleSearch search{reinterpret_cast<uintptr_t>(module), {}, false};
    dl_iterate_phdr(FindModule, &search);
    if (!search.found) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // The dynamic linker lists the main program under an empty name.
    host = search.path.empty() ? ProgramPath() : search.path;
  }
  char resolved[4096];
  if (realpath(host.c_str(), resolved)) host = resolved;
  std::string dos = platform::HostPathToDos(host);
  // Nothing is truncated: a path of 10 characters needs a size of at least 11, otherwise the
  // buffer stays untouched and 0 is returned.
  if (!buffer || dos.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, dos.c_str(), dos.size() + 1);
  return static_cast<DWORD>(dos.size());
}

namespace {
std::mutex g_libraryLock;                           // guards g_libraries
// Loading one file twice stores two entries under one base, so it takes two FreeLibrary calls to
// drop the module from the table.
std::map<HMODULE, std::vector<void*>> g_libraries;  // module handle -> the dlopen handles of its loads
}  // namespace

HMODULE LoadLibraryA(LPCSTR dosPath) {
  std::string host;
  if (!dosPath || !platform::DosPathToHost(dosPath, host)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  struct link_map* map = nullptr;
  Dl_info info;
  // l_ld points at the module's dynamic section, an address inside its mapping, from which dladdr
  // finds the load base.
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || dladdr(map->l_ld, &info) == 0) {
    if (handle) dlclose(handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_libraryLock);
  g_libraries[info.dli_fbase].push_back(handle);
  return info.dli_fbase;
}

void* GetProcAddress(HMODULE module, LPCSTR name) {
  // Held across dlsym so that FreeLibrary cannot take and close the handle in the middle of the
  // lookup.
  std::lock_guard<std::mutex> lock(g_libraryLock);
  auto found = g_libraries.find(module);
  if (found == g_libraries.end() || found->second.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* address = name ? dlsym(found->second.back(), name) : nullptr;
  if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

BOOL FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_libraryLock);
    auto found = g_libraries.find(module);
    if (found == g_libraries.end() || found->second.empty()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    handle = found->second.back();
    found->second.pop_back();
    if (found->second.empty()) g_libraries.erase(found);
  }
  // Closed after the lock is released: a library's destructors may run here, and one calling back
  // into this table would deadlock on the non-recursive mutex.
  dlclose(handle);
  return TRUE;
}

UINT WinExec(LPCSTR commandLine, UINT) {
  if (!commandLine || !*commandLine) return 0;
  std::vector<std::string> arguments;
  // The whole line is tried as one path first, so an unquoted C:\My Tools\run.exe is not cut at
  // its space.
  std::string whole = ProgramHostPath(commandLine);
  bool executable = false;
  if (IsExistingFile(whole, &executable)) {
    arguments.push_back(whole);
  } else {
    platform::SplitCommandLine(commandLine, arguments);
    if (arguments.empty()) return 0;
    arguments[0] = ProgramHostPath(arguments[0]);
  }
  if (!Spawn(arguments, nullptr)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  // Win32 callers take a result above 31 as success.
  return 33;
}

// Tries the target as a web address, as Explorer, as a program and last as a document. Results
// above 32 mean success to Win32 callers, so 42 reports a start and the smaller codes report
// failures.
HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int) {
  auto result = [](uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); };
  if (!file || !*file) return result(ERROR_FILE_NOT_FOUND);
  if (verb && *verb && lstrcmpiA(verb, "open") != 0 && lstrcmpiA(verb, "explore") != 0) return result(31);
  std::string target = file;
  if (IsWebAddress(target)) return result(Spawn({"xdg-open", target}, nullptr) ? 42 : 31);

  std::string name = BaseName(target);
  if (lstrcmpiA(name.c_str(), "EXPLORER.EXE") == 0 || lstrcmpiA(name.c_str(), "EXPLORER") == 0) {
    std::vector<std::string> words;
    platform::SplitCommandLine(parameters ? parameters : "", words);
    std::string folder;
    // The last folder wins. "/e,/root,C:\DOCS" gives C:\DOCS, while "/e," ends in its comma and
    // leaves the folder as it was.
    for (const auto& word : words) {
      // "/e,,,X:\" style switches are not folders; the folder is what follows the switch's last comma.
      if (word[0] != '/')
        folder = word;
      else if (size_t comma = word.rfind(','); comma != std::string::npos && comma + 1 < word.size())
        folder = word.substr(comma + 1);
    }
    std::string host;
    if (folder.empty() || !platform::DosPathToHost(folder.c_str(), host)) return result(3);
    if (!IsExistingFile(host, nullptr)) return result(3);
    return result(Spawn({"xdg-open", host}, nullptr) ? 42 : 31);
  }

  std::string host = ProgramHostPath(target);
  bool executable = false;
  if (!IsExistingFile(host, &executable)) {
    // A bare name absent from the current directory may still be found in PATH, so Spawn decides.
    if (host.find('/') == std::string::npos) {
      std::vector<std::string> arguments{host};
      std::vector<std::string> extra;
      platform::SplitCommandLine(parameters ? parameters : "", extra);
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return result(Spawn(arguments, directory) ? 42 : ERROR_FILE_NOT_FOUND);
    }
    return result(ERROR_FILE_NOT_FOUND);
  }
  if (executable) {
    std::vector<std::string> arguments{host};
    std::vector<std::string> extra;
    platform::SplitCommandLine(parameters ? parameters : "", extra);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return result(Spawn(arguments, directory) ? 42 : ERROR_FILE_NOT_FOUND);
  }
  // An existing file that is not executable, or a directory, goes to the desktop's handler;
  // parameters and directory are not used.
  return result(Spawn({"xdg-open", host}, nullptr) ? 42 : 31);
}

namespace platform {

// Uses one grammar for the first word and another for the rest, because backslashes in a program
// path are plain characters. Null or blank input gives an empty list.
void SplitCommandLine(const char* commandLine, std::vector<std::string>& arguments) {
  arguments.clear();
  if (!commandLine) return;
  const char* p = commandLine;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (isSpace(*p)) ++p;
  if (!*p) return;
  // The program name: quotes group, no escapes.
  std::string program;
  bool quoted = false;
  while (*p && (quoted || !isSpace(*p))) {
    if (*p == '"') quoted = !quoted;
    else program += *p;
    ++p;
  }
  arguments.push_back(program);
  // The arguments: 2n backslashes before a quote give n and the quote toggles; 2n+1 give n and a quote.
  for (;;) {
    while (isSpace(*p)) ++p;
    if (!*p) break;
    std::string argument;
    quoted = false;
    while (*p && (quoted || !isSpace(*p))) {
      if (*p == '\\') {
        size_t count = 0;
        while (*p == '\\') ++count, ++p;
        if (*p == '"') {
          argument.append(count / 2, '\\');
          // With three backslashes before a quote, count / 2 adds one backslash and the odd one
          // makes the quote literal. With two, one backslash is added and the quote is left for
          // the next pass to toggle.
          if (count % 2) {
            argument += '"';
            ++p;
          }
        } else {
          // Backslashes not followed by a quote stay as they are, which keeps C:\a\b intact.
          argument.append(count, '\\');
        }
      } else if (*p == '"') {
        // Inside quotes a doubled quote gives one literal quote and the group stays open: "a""b"
        // becomes a"b.
        if (quoted && p[1] == '"') {
          argument += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        argument += *p++;
      }
    }
    // Stored even when empty, so a bare "" still counts as an argument.
    arguments.push_back(argument);
  }
}

}  // namespace platform
