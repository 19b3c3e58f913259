// The file system manager's DOS-call device ("\\.\IFSMGR") inside skybind: the table of drive redirections,
// each a driver volume served through a FUSE mount at <drives folder>/<letter>. Threading: every method is safe
// from any thread; one mutex guards the table and is never held across a wait for open files.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuseVolume.h"
#include "platform/ifs.h"

namespace skybind {

// One redirection as the table reports it.
struct RedirectionInfo {
  std::string m_sLocal;       // "X:"
  std::string m_sRemote;      // "\\Skybin\host(3)"
  std::string m_sMountPoint;  // host folder of the mount
  int m_nOpenFiles = 0;       // files open on the mount now
  ULONGLONG m_nQuotaUsed = 0;   // the account's quota as last reported (total 0: none known)
  ULONGLONG m_nQuotaTotal = 0;
};

class DosCallDevice {
 public:
  // The one table of this process; registered as the IFSMGR device by Register().
  static DosCallDevice& Instance();

  // Registers the device control procedure under IFSMGR_DEVICE_NAME; false when that name is taken.
  bool Register();

  // 0x5F03: redirects localName ("X:") to remoteName ('\\server\share') through the connect routine of
  // providerId and mounts it. Returns 0 or a DOS error (15 bad letter, 67 bad remote name, 85 letter taken, the
  // connect routine's or the mount's error).
  WORD Redirect(DWORD providerId, const char* localName, const char* remoteName);
  // 0x5F04: without force a drive with open files is left as it is (2401); with force the open files get a
  // bounded time to reach their final close, then the drive is unmounted (lazily when still busy) and its
  // volume disconnected. 0, 15 for a letter that is not redirected.
  WORD Cancel(const char* localName, bool force);
  // 0x5F02: the entry at index in letter order: 0 and the names, or 18 past the end.
  WORD GetEntry(DWORD index, std::string* local, std::string* remote);

  // Every redirection, in letter order.
  std::vector<RedirectionInfo> List();
  // The letters redirected now ("X:"), in letter order.
  std::vector<std::string> Letters();
  // The service reported a site's quota: every drive of that site ('(<id>)' ends its remote name) reports it
  // from now on. Safe from any thread.
  void SetSiteQuota(DWORD siteId, ULONGLONG used, ULONGLONG total);
  // Waits until no redirection has an open file, at most milliseconds in all; true when none is left.
  bool WaitForAllFinalCloses(unsigned milliseconds);
  // The longest a forced cancel waits for open files (60 s unless changed; shutdown shortens it once it has
  // waited itself).
  void SetForceWait(unsigned milliseconds);
  // The mount point of a redirected letter, "" otherwise (the drive resolver of this process).
  std::string MountPointOf(char letter);

 private:
  struct Entry {
    std::string m_sLocal;                   // "X:", upper case
    std::string m_sRemote;                  // as the caller gave it
    std::string m_sMountPoint;              // <drives folder>/X
    void* m_pVolume = nullptr;              // the driver's volume (ir_rh of the connect)
    const volfunc* m_pFunctions = nullptr;  // its function table
    std::shared_ptr<FuseVolume> m_pFuse;    // the mount
  };

  static DWORD _controlProc(DWORD message, PIOCTLPARAMS params);
  DWORD _doscall(IfsDosCall* call);
  // True when a redirection in the table holds volume (two letters of one share share the driver's volume, and
  // only the last one disconnects it). Called with m_mutex held.
  bool _volumeInUse(const void* volume) const;
  void _disconnectVolume(void* volume, const volfunc* functions);

  std::mutex m_mutex;                   // guards m_entries, m_nNextVolumeValue, m_nForceWaitMs
  std::map<char, Entry> m_entries;      // by upper-case letter
  ULONG_PTR m_nNextVolumeValue = 1;     // the platform's value handed to each connect (ir_fh)
  unsigned m_nForceWaitMs = 60 * 1000;  // the bound of a forced cancel's wait
  // The drive resolver runs inside any file call of this process, so it has a lock of its own that nothing
  // else is ever taken under.
  std::mutex m_resolverMutex;                 // guards m_mountPoints
  std::array<std::string, 26> m_mountPoints;  // mount point by letter - 'A', "" when not redirected
};

// The letter of a local name "X:" (A to Z except C and Z, either case), upper-cased; 0 when it is not one.
char DriveLetterOf(const char* localName);

}  // namespace skybind
