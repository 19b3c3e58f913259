// dlgPropMappedDrive: the monitor's page. Shows the drive letter in use, the log, the status line and progress of
// the current transfer, the quota, the copies waiting for upload, and the page's buttons.
// Threading: lives on the user-interface thread. QueueRecords may be called from any thread (the window's
// delivery thread): records are handed over and shown by the user-interface thread, progress coalesced to the
// latest, so the page never falls behind the drive. A worker thread reads the drive's state (open files, copies
// waiting, last quota) every 2 s.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cxSiteMgr/cxSiteParams.h"
#include "tsMonitor/tsMonView.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

// Control ids of the page (object names of its widgets).
enum MonitorControl {
  IDC_MON_DISCONNECT = 1003,
  IDC_MON_ICON = 1004,
  IDC_MON_CANCEL = 1009,
  IDC_MON_CLEAR_LOG = 1010,
  IDC_MON_CLEAR_CACHE = 1011,
  IDC_MON_MY_SKYBIN = 1012,
  IDC_MON_PROGRESS = 1021,
  IDC_MON_LOG = 1022,
  IDC_MON_HOST = 1023,
  IDC_MON_DRIVE = 1024,
  IDC_MON_USED = 1027,
  IDC_MON_AVAILABLE = 1028,
  IDC_MON_STATUS = 1029,
};

// Driver codes the monitor sends ([0] site id): cancel processing, and read the settings again.
constexpr DWORD TSMON_CODE_CANCEL = 0x00220333u;
constexpr DWORD TSMON_CODE_RELOAD_SETTINGS = 0x0022033Fu;
// Sends a driver code with the site id off the user-interface thread (the driver lives in the system process).
void TSMON_DriverCall(DWORD code, DWORD siteId);

class dlgPropMappedDrive : public QWidget {
  Q_OBJECT

 public:
  // driveLetter empty: the site's own. Loads the site "Skybin" and resets a site whose drive letter is no letter.
  explicit dlgPropMappedDrive(const QString& driveLetter = QString(), QWidget* parent = nullptr);
  ~dlgPropMappedDrive() override;

  // Any thread: records to show. Texts are kept in order; progress waiting to be shown is replaced by newer.
  void QueueRecords(std::vector<tsmon::MonitorRecord> records);
  // User-interface thread: shows records now.
  void ProcessRecords(const std::vector<tsmon::MonitorRecord>& records);

  int TrayIcon() const { return m_state.Icon(); }

  // What the system process says of a drive ("X:"): open files, copies waiting, the last quota report.
  struct DriveState {
    bool known = false;  // the system process answered
    bool connected = false;
    int openFiles = 0;
    size_t waiting = 0;
    unsigned long long waitingBytes = 0;
    std::string lastError;
    unsigned long long quotaUsed = 0, quotaTotal = 0;
  };

  static DriveState ReadDriveState(const std::string& drive);

 public slots:
  // Reads the site again (a drive may just have been connected under another letter).
  void ReloadSite();
  // A button of the page, or a command passed on from the sheet (1003, 1007, 1009 to 1012).
  void OnCommand(int id);

 signals:
  // The tray icon to show (icon id 112, 117 or 118).
  void trayIconChanged(int iconId);
  // A command the sheet carries out (1003 disconnect, 1006 program options, 1008 about).
  void sheetCommand(int id);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _LoadSite();
  void _Build();
  void _ShowState();
  void _TakeQueued();
  void _ShowDriveState(const DriveState& state);
  void _Watch();

  cxSiteParams m_site;
  DWORD m_dwSiteId = static_cast<DWORD>(-1);
  QString m_sDrive, m_sHost;
  tsmon::MonitorState m_state;

  QLabel *m_pDrive = nullptr, *m_pHost = nullptr, *m_pStatus = nullptr, *m_pUsed = nullptr, *m_pAvailable = nullptr;
  QLabel *m_pWaiting = nullptr, *m_pIcon = nullptr;
  QListWidget* m_pLog = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QPushButton* m_pRetry = nullptr;

  std::mutex m_queueLock;                      // guards the two fields below
  std::vector<tsmon::MonitorRecord> m_queued;  // records handed over, not shown yet
  bool m_bScheduled = false;                   // a hand-over to the user-interface thread is on its way

  std::mutex m_watchLock;       // guards m_bStop and m_sWatchedDrive for the watch thread
  std::string m_sWatchedDrive;  // "X:", or "" when no letter is in use
  std::condition_variable m_watchWake;
  bool m_bStop = false;
  std::thread m_watch;                           // reads the drive's state every 2 s
  std::atomic<bool> m_bQuotaFromRecords{false};  // a quota record came: it beats the drive's last report
};
