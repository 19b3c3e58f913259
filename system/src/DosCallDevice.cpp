// The DOS-call device: redirect (connect routine + FUSE mount), cancel (wait for final closes, unmount,
// disconnect) and list. Threading: m_mutex guards the table; the waits for open files run without it, because
// the FUSE operations that end those waits never need it.
#include "DosCallDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "cxSiteMgr/cxAppParams.h"
#include "platform/files.h"
#include "platform/root.h"
#include "tsNp32/tsNp32.h"

namespace skybind {

namespace {

// Copies text into a caller's fixed field of size bytes, cut to fit, always NUL-terminated.
void _copyField(ULONG_PTR address, size_t size, const std::string& text) {
  if (!address || size == 0) return;
  char* field = reinterpret_cast<char*>(address);
  // One byte is kept for the NUL: a 10-byte text in a field of size 4 gives count 3 and the NUL at
  // index 3.
  size_t count = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// The site id in a remote name's last parentheses ('\\Skybin\host(3)' -> 3), 0 when there is none.
DWORD _siteIdOf(const std::string& remote) {
  // The last parenthesis counts, so 'a(1)(3)' gives 3. The closing one is not checked: digits are
  // read up to the first other character, and none at all gives 0.
  size_t open = remote.rfind('(');
  if (open == std::string::npos) return 0;
  DWORD id = 0;
  for (size_t i = open + 1; i < remote.size() && remote[i] >= '0' && remote[i] <= '9'; ++i) {
    id = id * 10 + static_cast<DWORD>(remote[i] - '0');
    // Checked after every digit, so id is at most 100000000 before the next multiplication; times
    // 10 plus 9 still fits a DWORD.
    if (id > 100000000u) return 0;
  }
  return id;
}

// A caller's NUL-terminated text, read at most limit bytes far; false when there is none or it has no end.
bool _readText(ULONG_PTR address, size_t limit, std::string* text) {
  if (!address) return false;
  const char* begin = reinterpret_cast<const char*>(address);
  // A text whose NUL does not lie within the first limit bytes is refused, not cut.
  const void* end = std::memchr(begin, '\0', limit);
  if (!end) return false;
  text->assign(begin, static_cast<const char*>(end));
  return true;
}

// Makes the folder and its parents (mode 0700); true when it exists afterwards.
bool _makeFolders(const std::string& path) {
  // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4. Results of mkdir are ignored, as most
  // parents exist already; the stat below decides.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

char DriveLetterOf(const char* localName) {
  if (!localName || std::strlen(localName) != 2 || localName[1] != ':') return 0;
  char letter = localName[0];
  // Folding gives "x:" and "X:" the same key in m_entries and the same slot in m_mountPoints.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || letter == 'C' || letter == 'Z') return 0;
  return letter;
}

DosCallDevice& DosCallDevice::Instance() {
  static DosCallDevice* device = new DosCallDevice();  // never destroyed: FUSE threads may outlive main
  return *device;
}

bool DosCallDevice::Register() { return platform::IfsRegisterDevice(IFSMGR_DEVICE_NAME, &DosCallDevice::_controlProc); }

// Two results travel separately: the return value says whether the control request itself could be
// run, while the DOS error of the call goes back in the record's m_wError.
DWORD DosCallDevice::_controlProc(DWORD message, PIOCTLPARAMS params) {
  if (message == SYS_DYNAMIC_DEVICE_INIT || message == SYS_DYNAMIC_DEVICE_EXIT) return TRUE;
  if (message != W32_DEVICEIOCONTROL || !params) return 0;
  switch (params->dwIoControlCode) {
    case DIOC_OPEN:
    case DIOC_CLOSEHANDLE:
      return 0;
    case IFSMGR_DOSCALL:
      break;
    default:
      return ERROR_INVALID_FUNCTION;
  }
  if (!params->lpvInBuffer || params->cbInBuffer < sizeof(IfsDosCall)) return ERROR_INVALID_PARAMETER;
  try {
    // The record is input and output: work on a copy, then hand it back where the caller wants it.
    IfsDosCall call;
    std::memcpy(&call, params->lpvInBuffer, sizeof call);
    DWORD result = Instance()._doscall(&call);
    void* out = params->lpvInBuffer;
    // Without an output buffer that holds a whole record, the results overwrite the caller's input
    // record.
    if (params->lpvOutBuffer && params->cbOutBuffer >= sizeof(IfsDosCall)) out = params->lpvOutBuffer;
    std::memcpy(out, &call, sizeof call);
    if (out == params->lpvOutBuffer) *params->lpcbBytesReturned = sizeof call;
    return result;
  } catch (...) {
    // An exception leaves before the copy back, so the caller's record is unchanged and only this
    // return value reports the failure.
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// m_eax selects the function, m_esi and m_edi hold the addresses of the local and remote name, and
// m_ebx is the force flag or the index. It returns 0 even for an unknown function; callers must
// look at m_wError.
DWORD DosCallDevice::_doscall(IfsDosCall* call) {
  switch (call->m_eax) {
    case DOSCALL_REDIRECT: {
      std::string local;
      std::string remote;
      // The remote name is followed by the password, which this system does not use.
      if (!_readText(call->m_esi, DOSCALL_LOCAL_NAME_SIZE, &local)) {
        call->m_wError = ERROR_INVALID_DRIVE;
      } else if (!_readText(call->m_edi, 4096, &remote)) {
        call->m_wError = ERROR_BAD_NET_NAME;
      } else {
        call->m_wError = Redirect(call->m_nProviderId, local.c_str(), remote.c_str());
      }
      return 0;
    }
    case DOSCALL_CANCEL_REDIRECTION: {
      std::string local;
      if (!_readText(call->m_esi, DOSCALL_LOCAL_NAME_SIZE, &local)) {
        call->m_wError = ERROR_INVALID_DRIVE;
      } else {
        // Only bit 0 of m_ebx means force; the other bits are ignored.
        call->m_wError = Cancel(local.c_str(), (call->m_ebx & 1u) != 0);
      }
      return 0;
    }
    case DOSCALL_GET_REDIRECTION: {
      std::string local;
      std::string remote;
      call->m_wError = GetEntry(call->m_ebx, &local, &remote);
      if (call->m_wError == 0) {
        // _copyField skips an address of 0, so a caller may leave out either name. A name too long
        // for its field is cut without an error.
        _copyField(call->m_esi, DOSCALL_LOCAL_NAME_SIZE, local);
        _copyField(call->m_edi, DOSCALL_REMOTE_NAME_SIZE, remote);
        call->m_ebx &= ~0xFF00u;  // BH: entry status 0, a valid entry
      }
      return 0;
    }
    default:
      call->m_wError = ERROR_INVALID_FUNCTION;
      return 0;
  }
}

WORD DosCallDevice::Redirect(DWORD providerId, const char* localName, const char* remoteName) {
  char letter = DriveLetterOf(localName);
  if (!letter) return ERROR_INVALID_DRIVE;
  if (!remoteName || std::strncmp(remoteName, "\\\\", 2) != 0) return ERROR_BAD_NET_NAME;
  platform::ParsedPathBuffer path;
  // Exactly server and share: '\\Skybin\host(3)' passes, while a further folder behind the share
  // makes three elements and is refused.
  if (!path.Set(remoteName) || platform::ParsedPathElementCount(path.Get()) != 2) return ERROR_BAD_NET_NAME;
  pIFSFunc connect = platform::IfsGetConnectRoutine(static_cast<int>(providerId));
  if (!connect) return ERROR_GEN_FAILURE;

  // Held from the check of the letter to the emplace at the end; otherwise two threads could both
  // find the letter free and mount on the same folder. Other users of the table wait while the
  // connect and mount run.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_entries.count(letter)) return ERROR_ALREADY_ASSIGNED;

  ioreq request{};
  request.ir_flags = RESTYPE_DISK;
  request.ir_ppath = path.Get();
  // The value is used up even when the connect fails, so no two connects get the same one.
  request.ir_fh = reinterpret_cast<void*>(m_nNextVolumeValue++);
  request.ir_pid = GetCurrentProcessId();
  int error = connect(&request);
  // The driver may report a failure either way; the returned value wins when both are set.
  if (error == 0) error = request.ir_error;
  if (error != 0) {
    SB_LOG("connect of %s for %s failed: %d", remoteName, localName, error);
    return static_cast<WORD>(error);
  }
  if (!request.ir_rh || !request.ir_vfunc) return ERROR_GEN_FAILURE;

  Entry entry;
  entry.m_sLocal = std::string(1, letter) + ":";
  entry.m_sRemote = remoteName;
  entry.m_sMountPoint = platform::DrivesDir() + "/" + letter;
  entry.m_pVolume = request.ir_rh;
  entry.m_pFunctions = request.ir_vfunc;
  int mountError = 0;
  std::unique_ptr<FuseVolume> fuse;
  if (_makeFolders(entry.m_sMountPoint)) {
    fuse = FuseVolume::Mount(entry.m_sMountPoint, entry.m_sLocal, entry.m_pVolume, entry.m_pFunctions, &mountError);
  } else {
    mountError = ERROR_PATH_NOT_FOUND;
  }
  if (!fuse) {
    SB_LOG("mount of %s at %s failed: %d", remoteName, entry.m_sMountPoint.c_str(), mountError);
    // Undoes the connect, unless another letter already uses the same volume. The new entry is not
    // in the table yet, so the search sees only other drives.
    if (!_volumeInUse(entry.m_pVolume)) _disconnectVolume(entry.m_pVolume, entry.m_pFunctions);
    // A failure without a code must not be returned as 0, which means success.
    return static_cast<WORD>(mountError ? mountError : ERROR_GEN_FAILURE);
  }
  // statfs falls back on the cache's disk, and fsync syncs the cached copies there.
  std::string cacheRoot;
  cxAppParams settings;
  settings.APP_LoadParams();
  // Optional: when the folder cannot be resolved the redirection still succeeds, and the mount
  // uses drive C:'s folder for its disk figures.
  if (platform::DosPathToHost(settings.GetDefCacheDir(), cacheRoot) && !cacheRoot.empty()) {
    fuse->SetCacheFolder(cacheRoot);
  }
  ULONGLONG used = 0, total = 0;
  if (TSKRNL_GetLastQuota(_siteIdOf(remoteName), &used, &total)) fuse->SetQuota(used, total);
  entry.m_pFuse = std::move(fuse);
  SB_LOG("%s redirected to %s at %s", entry.m_sLocal.c_str(), remoteName, entry.m_sMountPoint.c_str());
  {
    std::lock_guard<std::mutex> resolverLock(m_resolverMutex);
    // Copied before the emplace below, which moves the strings out of entry. Where both locks are
    // needed, m_mutex is taken first, here and in Cancel.
    m_mountPoints[letter - 'A'] = entry.m_sMountPoint;
  }
  m_entries.emplace(letter, std::move(entry));
  return 0;
}

// Works in two locked phases with the wait between them. The shared pointer copied in the first
// keeps the mount alive during the wait and identifies it in the second.
WORD DosCallDevice::Cancel(const char* localName, bool force) {
  char letter = DriveLetterOf(localName);
  if (!letter) return ERROR_INVALID_DRIVE;
  std::shared_ptr<FuseVolume> fuse;
  unsigned waitMs;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(letter);
    if (it == m_entries.end()) return ERROR_INVALID_DRIVE;
    fuse = it->second.m_pFuse;
    waitMs = m_nForceWaitMs;
    // OpenFileCount leaves out files already in their final close, so an upload still running does
    // not refuse an unforced cancel.
    if (fuse->OpenFileCount() > 0 && !force) return ERROR_OPEN_FILES;
  }
  if (force && !fuse->WaitForFinalCloses(waitMs)) {
    SB_LOG("%c: final closes still running after %u ms; unmounting anyway", letter, waitMs);
  }

  Entry entry;
  bool volumeInUse;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comparing the mount also catches a letter that was cancelled and redirected again during the
    // wait: the new mount is a different object and is left alone.
    auto it = m_entries.find(letter);
    // Another cancel of the same letter finished while this one waited.
    if (it == m_entries.end() || it->second.m_pFuse != fuse) return ERROR_INVALID_DRIVE;
    // A program may have opened a file since the first check, when the lock was released.
    if (!force && fuse->OpenFileCount() > 0) return ERROR_OPEN_FILES;
    entry = std::move(it->second);
    m_entries.erase(it);
    // Asked after the erase, so only other letters count. With X: and Y: on one volume, cancelling
    // X: finds Y: and keeps the volume; cancelling Y: later finds none and disconnects it.
    volumeInUse = _volumeInUse(entry.m_pVolume);
    std::lock_guard<std::mutex> resolverLock(m_resolverMutex);
    m_mountPoints[letter - 'A'].clear();
  }
  // The FUSE loop ends before the volume goes, so no operation reaches a disconnected volume.
  entry.m_pFuse->Unmount(true);
  if (!volumeInUse) _disconnectVolume(entry.m_pVolume, entry.m_pFunctions);
  SB_LOG("%s cancelled (%s)", entry.m_sLocal.c_str(), entry.m_sRemote.c_str());
  return 0;
}

bool DosCallDevice::_volumeInUse(const void* volume) const {
  for (const auto& [letter, other] : m_entries) {
    if (other.m_pVolume == volume) return true;
  }
  return false;
}

// A failure is only logged, since the caller has already given the drive up. Redirect calls this
// with m_mutex held, Cancel without it.
void DosCallDevice::_disconnectVolume(void* volume, const volfunc* functions) {
  if (!functions || !functions->vfn_func[VFN_DISCONNECT]) return;
  ioreq request{};
  request.ir_rh = volume;
  request.ir_flags = DISCONNECT_NORMAL;
  request.ir_pid = GetCurrentProcessId();
  int error = functions->vfn_func[VFN_DISCONNECT](&request);
  if (error) SB_LOG("disconnect of a volume failed: %d", error);
}

WORD DosCallDevice::GetEntry(DWORD index, std::string* local, std::string* remote) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An index is a position, not an identity: with F:, G: and X: redirected, X: is at 2, but at 1
  // once F: is cancelled. Callers that count upwards see such shifts between calls.
  if (index >= m_entries.size()) return ERROR_NO_MORE_FILES;
  auto it = m_entries.begin();
  std::advance(it, index);
  *local = it->second.m_sLocal;
  *remote = it->second.m_sRemote;
  return 0;
}

std::vector<RedirectionInfo> DosCallDevice::List() {
  std::vector<RedirectionInfo> list;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [letter, entry] : m_entries) {
    RedirectionInfo info;
    info.m_sLocal = entry.m_sLocal;
    info.m_sRemote = entry.m_sRemote;
    info.m_sMountPoint = entry.m_sMountPoint;
    info.m_nOpenFiles = entry.m_pFuse->OpenFileCount();
    TSKRNL_GetLastQuota(_siteIdOf(entry.m_sRemote), &info.m_nQuotaUsed, &info.m_nQuotaTotal);
    list.push_back(std::move(info));
  }
  return list;
}

void DosCallDevice::SetSiteQuota(DWORD siteId, ULONGLONG used, ULONGLONG total) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [letter, entry] : m_entries) {
    // A remote name without a number counts as site 0. A total of 0 makes the mount forget its
    // quota.
    if (_siteIdOf(entry.m_sRemote) == siteId) entry.m_pFuse->SetQuota(used, total);
  }
}

std::vector<std::string> DosCallDevice::Letters() {
  std::vector<std::string> letters;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [letter, entry] : m_entries) letters.push_back(entry.m_sLocal);
  return letters;
}

// Waits on a snapshot of the mounts, so a drive redirected after it was taken is not covered.
bool DosCallDevice::WaitForAllFinalCloses(unsigned milliseconds) {
  std::vector<std::shared_ptr<FuseVolume>> mounts;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [letter, entry] : m_entries) mounts.push_back(entry.m_pFuse);
  }
  // One deadline for all mounts: of 10000 ms, a first mount that takes 7000 leaves 3000 for the
  // next.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool allClosed = true;
  for (const auto& mount : mounts) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the rest is negative and would turn into a huge unsigned wait, hence the
    // 0. A wait of 0 still reports whether that mount has files left.
    if (!mount->WaitForFinalCloses(static_cast<unsigned>(std::max<long long>(0, left.count())))) allClosed = false;
  }
  return allClosed;
}

void DosCallDevice::SetForceWait(unsigned milliseconds) {
  // Cancel copies the bound under this lock before it waits, so a change does not affect a wait
  // already running.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nForceWaitMs = milliseconds;
}

std::string DosCallDevice::MountPointOf(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::string();
  std::lock_guard<std::mutex> lock(m_resolverMutex);
  // Returned as a copy made under the lock, because Cancel may clear the slot right after. The
  // slots of C and Z stay empty, as Redirect refuses those letters.
  return m_mountPoints[letter - 'A'];
}

}  // namespace skybind
