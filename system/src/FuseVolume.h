// One redirected drive served to every program through a FUSE mount: each file system call becomes a request
// record on the driver's volume and handle function tables. Threading: a multi-threaded FUSE loop runs the
// calls; the public methods are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/ifs.h"

namespace skybind {

// Windows error number to errno at the FUSE boundary (one table): 2, 3, 18 -> ENOENT; 5 -> EACCES; 6 -> EBADF;
// 32 -> EBUSY; 80, 183 -> EEXIST; 145 -> ENOTEMPTY; 206 -> ENAMETOOLONG; 1, 50 -> ENOSYS; 2401 -> EBUSY;
// 0 -> 0; anything else -> EIO. Returns the positive errno.
int ErrnoFromWindowsError(int windowsError);

class FuseVolume {
 public:
  // Mounts the driver volume (ir_rh and the volume function table the connect routine returned) at
  // mountPoint, which must exist and be empty, and starts the FUSE loop. localName ("X:") is used for the
  // unparsed paths the driver sees. Null with *error set (a Windows error) when the mount fails.
  static std::unique_ptr<FuseVolume> Mount(const std::string& mountPoint, const std::string& localName,
                                           void* driverVolume, const volfunc* functions, int* error);
  ~FuseVolume();  // Unmount(true) when still mounted
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Files open on the mount now: not those in their final close, nor those whose descriptor was closed a moment
  // ago (their final close is on its way).
  int OpenFileCount() const;
  // Waits until every open file reached its final close (and upload), at most milliseconds; true when none
  // is left open.
  bool WaitForFinalCloses(unsigned milliseconds);
  // Ends the FUSE loop and removes the mount (lazily when busy: programs still inside keep their view until
  // they leave). Safe to call twice.
  void Unmount(bool lazyWhenBusy);
  const std::string& MountPoint() const;

  // Records the account's quota as the service last reported it (bytes); statfs reports it from then on.
  // A total of 0 forgets it. Safe from any thread.
  void SetQuota(unsigned long long usedBytes, unsigned long long totalBytes);
  // The cache root the driver uses: DefCacheDir as a DOS path ("c:\windows\temp\sbcache\") or its host
  // folder. With it, getattr takes the size of a file that is not open from its cached copy when one exists (the
  // copy is what reads return), statfs reports its file system while no quota is known, and fsync syncs it.
  // Until it is set, only listing sizes are used and the platform's drive C: stands for the cache disk.
  // Safe from any thread.
  void SetCacheFolder(const std::string& cacheRoot);

 private:
  FuseVolume();
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace skybind
