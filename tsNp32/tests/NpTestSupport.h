// Test fixtures of sbnp32: a scripted DOS-call device standing in for the system process's file system manager
// (it records every call and keeps a table of redirections), and a fixture that starts the real driver per test,
// registers the scripted device and attaches the library.
// Threading: the scripted device may be called from any thread; its state is guarded by one mutex.
//
// API in short:
//   ScriptedIfsMgr::Install()/Remove() register and unregister the device "IFSMGR". Calls() lists the calls
//     made; Entries() the redirections; AddEntry(local, remote, status) adds one by hand; SetOpenFiles(local,
//     n) makes a cancel without force answer 2401; SetMapError(e) answers every redirect with e.
//   NpTest (fixture, derives from the driver's DriverTest): SetUp starts the driver on a fresh root, installs
//     the scripted device and attaches the library; TearDown undoes it. SaveSite(name, url, letter) saves a
//     site and returns its id. Messages() lists the message boxes shown (none are answered by a user).
//   MonitorWindow: a window titled "Skybin Monitor" that keeps every record it receives and the posted
//     messages. Texts() lists the MON_TEXT texts; WaitFor(predicate, ms) waits (bounded) for a condition.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedRing3.h"
#include "platform/ifs.h"
#include "platform/window.h"
#include "tsNp32/tsNp32.h"

namespace sbnp_test {

struct DosCallRecord {
  DWORD m_eax;              // the DOS function
  DWORD m_ebx;              // EBX as received
  DWORD m_ecx;              // ECX as received
  DWORD m_nProviderId;      // provider id as received
  std::string m_sLocal;     // local name (0x5F03, 0x5F04)
  std::string m_sRemote;    // remote name (0x5F03)
  std::string m_sPassword;  // the text after the remote name's NUL (0x5F03)
};

struct Redirection {
  std::string m_sLocal;   // "X:"
  std::string m_sRemote;  // "\\Skybin\host(3)"
  BYTE m_bStatus = 0;     // entry status returned in BH
  int m_nOpenFiles = 0;   // a cancel without force gives 2401 while above 0
};

class ScriptedIfsMgr {
 public:
  static void Install();
  static void Remove();
  static std::vector<DosCallRecord> Calls();
  static size_t CountCalls(DWORD function);
  static std::vector<Redirection> Entries();
  static void AddEntry(const std::string& local, const std::string& remote, BYTE status = 0);
  static void SetOpenFiles(const std::string& local, int count);
  static void SetMapError(WORD error);
};

class NpTest : public sbnpfsd_test::DriverTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Saves a site (user alice, password secret) and returns its id (0 on failure).
  DWORD SaveSite(const std::string& name, const std::string& url, const std::string& letter,
                 const std::string& user = "alice", const std::string& password = "secret");
  static std::vector<std::string> Messages();
};

class MonitorWindow {
 public:
  MonitorWindow();
  ~MonitorWindow();
  bool Ok() const { return m_bOk; }
  std::vector<_monitor_record_> Records();
  std::vector<std::string> Texts();
  std::vector<WPARAM> Posted();  // wParam of every "TesselKernelMsg"
  size_t Batches();
  // The first batch is held (its send waits) until release is set, so that records queue up behind it.
  void HoldFirstBatch(HANDLE release) { m_hHold = release; }
  // Waits until predicate(records) holds; true when it did within milliseconds.
  bool WaitFor(const std::function<bool(const std::vector<_monitor_record_>&)>& predicate, DWORD milliseconds);
  bool WaitForText(const std::string& text, DWORD milliseconds);
  // Waits until at least count notices were posted.
  bool WaitForPosted(size_t count, DWORD milliseconds);

 private:
  LRESULT _handle(UINT message, WPARAM wParam, LPARAM lParam);
  platform::WindowHost m_host;
  bool m_bOk = false;
  std::mutex m_lock;  // guards the fields below
  std::condition_variable m_cv;
  std::vector<_monitor_record_> m_records;
  std::vector<WPARAM> m_posted;
  std::atomic<HANDLE> m_hHold{nullptr};  // HoldFirstBatch
  size_t m_nBatches = 0;
};

}  // namespace sbnp_test
