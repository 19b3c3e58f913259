// Test fixtures of the driver: a scripted ring-3 servicer with a small in-memory service behind it, a platform
// request with its own path buffers, and a fixture that starts the driver and connects a share per test.
// Threading: ScriptedRing3 runs one thread per channel; its settings and observations are guarded by its mutex.
//
// API in short:
//   DriverTest (fixture, derives from skybin_test::TempRootTest): SetUp opens the device (starting the driver
//     with a fresh root, cache root "c:\windows\temp\sbcache\"), shortens the ring-3 time-outs (Short()), and
//     TearDown stops the device. Connect("host(5)") connects '\\skybin\host(5)' and returns the volume;
//     CacheHostPath(volume, "root.tsd") is the host path of a cache file; Device() the open device handle;
//     ReleaseAndExpectFreed(fcb) releases the test's reference and checks no request kept one.
//   TestRequest: ioreq plus buffers. SetPath(volume, "\docs\a.txt") fills ir_rh, ir_ppath, ir_upath
//     ("X:\docs\a.txt") and ir_uFName ("a.txt"); SetUpath/SetUFName override; ir() is the record.
//   ScriptedRing3 ring(siteId): Start() registers the six channels through the control codes and serves
//     requests from the in-memory service: AddFolder("/docs/"), AddFile("/docs/a.txt", "bytes"); explore
//     writes the folder's listing file (595-byte records) at the block's listing path, download writes the
//     file's content at the local path (after the 999999 acknowledgement), upload reads the local file into
//     the service, delete/rename/mkdir change the service. Unknown items fail with result 2.
//     Knobs per kind: SetResult(kind, code) (answer code without doing anything), SetSilent(kind) (never
//     answer), SetDelay(kind, ms), SetDuplicate(kind) (complete twice), SetAck(false) (no 999999),
//     SetHandler(kind, fn) (fn decides the result; it may call Serve(request) for the default behaviour).
//     Observe: Requests(), Count(kind), WaitForCount(kind, n, ms), RemoteContent(path), HasRemote(path).
//     Complete(kind, fcb, result, sequence) sends a completion by hand; Stop() withdraws the registrations.
//   Listing helpers: MakeRecord(name, attributes, size), WriteListing(hostPath, records),
//     ReadListing(hostPath).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ifs.h"
#include "skybin_test/TempRoot.h"
#include "tsNpFsd/tsPendingRecord.h"
#include "tsNpFsd.h"

namespace sbnpfsd_test {

// One request as the servicer copied it when it picked it up.
struct R3Request {
  vxdR3Kind m_kind;         // the channel
  ULONG_PTR m_fcb;          // identity of the request
  ULONG_PTR m_sequence;     // its sequence
  std::string m_sPath1;     // explore: remote folder; download/upload: local file; delete/mkdir: remote path;
                            // rename: old remote path
  std::string m_sPath2;     // explore: listing file; download/upload: remote file; rename: new remote path
  DWORD m_dwSize;           // download/upload size field
};

class ScriptedRing3 {
 public:
  typedef std::function<LONG(const R3Request&)> Handler;

  explicit ScriptedRing3(DWORD siteId);
  ~ScriptedRing3();
  ScriptedRing3(const ScriptedRing3&) = delete;
  ScriptedRing3& operator=(const ScriptedRing3&) = delete;

  // Opens the device and registers every channel; false when the device or a registration failed.
  bool Start();
  // Withdraws the registrations (event 0) and ends the threads.
  void Stop();

  // The in-memory service. Folders end with '/', the root is "/" (always present).
  void AddFolder(const std::string& remoteFolder);
  void AddFile(const std::string& remotePath, const std::string& content);
  bool HasRemote(const std::string& remotePath) const;
  std::string RemoteContent(const std::string& remotePath) const;

  void SetResult(vxdR3Kind kind, LONG result);  // answer result without serving
  void ClearResult(vxdR3Kind kind);
  void SetSilent(vxdR3Kind kind, bool silent);  // never answer
  void SetDelay(vxdR3Kind kind, DWORD milliseconds);
  void SetDuplicate(vxdR3Kind kind, bool duplicate);
  void SetAck(bool ack);
  void SetHandler(vxdR3Kind kind, Handler handler);

  // The default service behaviour for a request; returns its result.
  LONG Serve(const R3Request& request);

  std::vector<R3Request> Requests() const;
  size_t Count(vxdR3Kind kind) const;
  // Waits (bounded) until at least count requests of kind were picked up.
  bool WaitForCount(vxdR3Kind kind, size_t count, DWORD milliseconds) const;
  // Sends one completion through the control code; false when the call failed.
  bool Complete(vxdR3Kind kind, ULONG_PTR fcb, LONG result, ULONG_PTR sequence);

 private:
  struct Channel {
    vxdR3Kind m_kind;                 // which block
    HANDLE m_hEvent = nullptr;        // auto-reset wake-up event
    HVXDEVENT m_hRing0 = 0;           // its ring-0 handle
    ULONG_PTR m_out[5] = {};          // addresses from the registration
    DWORD m_nOut = 0;                 // how many
    std::thread m_thread;             // serves the channel
  };
  struct Item {
    bool m_bFolder;         // folder or file
    std::string m_sContent; // file content
  };

  void _run(Channel* channel);
  R3Request _pickUp(const Channel& channel) const;
  bool _register(Channel& channel, HVXDEVENT event);
  std::string _listingOf(const std::string& folder) const;

  DWORD m_nSiteId;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  std::atomic<bool> m_bStop{false};
  std::vector<Channel*> m_channels;

  mutable std::mutex m_lock;                 // guards everything below
  mutable std::condition_variable m_cvSeen;  // a request was picked up
  std::map<std::string, Item> m_items;       // remote path -> item
  std::map<int, LONG> m_results;
  std::map<int, bool> m_silent;
  std::map<int, DWORD> m_delay;
  std::map<int, bool> m_duplicate;
  std::map<int, Handler> m_handlers;
  bool m_bAck = true;
  std::vector<R3Request> m_requests;
};

// One platform request with the buffers its pointers refer to.
class TestRequest {
 public:
  TestRequest();
  // ir_rh = volume; ir_ppath from drivePath; ir_upath "X:" + drivePath; ir_uFName = last component.
  void SetPath(vxdVolume* volume, const std::string& drivePath);
  void SetUpath(const std::string& upath);
  void SetUFName(const std::string& name);
  // ir_ppath only.
  void SetParsed(const std::string& path);
  ioreq* ir() { return &m_ir; }

 private:
  ioreq m_ir;
  platform::ParsedPathBuffer m_ppath;
  std::u16string m_upath;
  std::u16string m_uFName;
};

// Listing records as the servicer writes them.
TsdListingRecord MakeRecord(const std::string& name, DWORD attributes, DWORD size);
void WriteListing(const std::string& hostPath, const std::vector<TsdListingRecord>& records);
std::vector<TsdListingRecord> ReadListing(const std::string& hostPath);

// Starts the driver on a fresh platform root for each test and stops it afterwards.
class DriverTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Connects '\\skybin\<share>' and returns the volume (null on failure).
  vxdVolume* Connect(const std::string& share, DWORD options = 0);
  // Disconnects a volume; returns ir_error.
  int Disconnect(vxdVolume* volume);
  // Host path of a file of the volume's site cache folder.
  std::string CacheHostPath(vxdVolume* volume, const std::string& name) const;
  // Host path of the site cache folder (made by Connect).
  std::string CacheHostFolder(vxdVolume* volume) const;
  HANDLE Device() const { return m_hDevice; }
  // Drops the caller's reference and waits (bounded) until nothing else holds the FCB: true when it was freed,
  // i.e. every ring-3 request gave its reference back.
  static bool ReleaseAndExpectFreed(vxdFCB* fcb);
  // Time-outs used by the tests: every wait short, a download's final wait a little longer.
  static vxdR3Timeouts Short();

 private:
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
};

}  // namespace sbnpfsd_test
