// The monitor's page; see dlgPropMappedDrive.h.
#include "dlgPropMappedDrive.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cctype>
#include <chrono>

#include "cxTools/cxText.h"
#include "dlgTsdMonitor.h"
#include "platform/ifs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wnet.h"
#include "tsNp32/tsNp32.h"
#include "tsNpFsd/tsPendingRecord.h"

namespace {

// The pause between two reads of the drive's state, counted from the end of one read, so a slow
// read stretches the cycle.
constexpr auto kWatchInterval = std::chrono::seconds(2);

// The object name carries the control id, so a button can be found by its number. Auto-default is
// off so that Enter in a surrounding dialog doesn't press one of these buttons.
QPushButton* _Button(const char* text, int id, QWidget* parent) {
  QPushButton* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::number(id));
  button->setAutoDefault(false);
  return button;
}

// An id of 0 marks a fixed caption that needs no object name.
QLabel* _Label(const QString& text, int id, QWidget* parent) {
  QLabel* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // texts from the service and the registry are never markup
  if (id) label->setObjectName(QString::number(id));
  return label;
}

}  // namespace

// Returns at once, and the caller learns nothing of the outcome: without a driver handle the code
// is simply dropped. Both values are captured by copy because the detached thread outlives this
// call.
void TSMON_DriverCall(DWORD code, DWORD siteId) {
  std::thread([code, siteId] {
    HANDLE vxd = TSKRNL_GetVxD();
    if (vxd == INVALID_HANDLE_VALUE) return;
    // The driver gets one pointer-sized slot, so the 32-bit site id is widened before its address
    // is passed.
    ULONG_PTR in[1] = {siteId};
    DWORD returned = 0;
    platform::IfsDeviceIoControl(vxd, code, in, sizeof in, nullptr, 0, &returned);
  }).detach();
}

// The order matters: _Build fills labels from the drive and host that _LoadSite read, and
// _ShowState needs the widgets. The watch thread starts last, as it uses m_sWatchedDrive and posts
// calls that touch the widgets.
dlgPropMappedDrive::dlgPropMappedDrive(const QString& driveLetter, QWidget* parent)
    : QWidget(parent), m_sDrive(driveLetter) {
  setObjectName("dlgPropMappedDrive");
  setWindowTitle("Skybin");
  _LoadSite();
  _Build();
  _ShowState();
  m_watch = std::thread([this] { _Watch(); });
}

dlgPropMappedDrive::~dlgPropMappedDrive() {
  {
    // The flag is set under the lock so that the watch thread can't check it, miss the change and
    // then sleep through the wake-up.
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_bStop = true;
  }
  m_watchWake.notify_all();
  // A std::thread destroyed while joinable ends the program. The join may have to wait for a drive
  // read already under way.
  if (m_watch.joinable()) m_watch.join();
}

// Site and texts: an unmapped site (no letter) forgets its letter and cache.
void dlgPropMappedDrive::_LoadSite() {
  m_site.SITE_LoadParams(CXSITE_SKYBIN_NAME);
  m_dwSiteId = m_site.GetSiteId();
  m_sHost = QString::fromUtf8(m_site.GetURL());
  // A letter given to the constructor wins over the stored one.
  if (m_sDrive.isEmpty()) m_sDrive = QString::fromUtf8(m_site.GetTessel());
  m_sDrive = m_sDrive.toUpper();
  // Only the first character is tested: "x:" becomes "X:" and passes, while "1:" is cleared. A
  // character outside Latin-1 turns into a question mark and fails too. The cast is needed because
  // isalpha is undefined for negative values.
  if (m_sDrive.isEmpty() || !std::isalpha(static_cast<unsigned char>(m_sDrive.toLatin1().at(0)))) {
    m_sDrive.clear();
    m_site.SetTessel("");
    m_site.SITE_ClearDirectoryCache(nullptr);
    m_site.SITE_ClearFileCache(nullptr);
    m_site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
  }
  std::lock_guard<std::mutex> lock(m_watchLock);
  // Reduced to letter and colon, the form ReadDriveState compares with, so "X" and "X:" both give
  // "X:".
  m_sWatchedDrive = m_sDrive.isEmpty() ? std::string() : m_sDrive.left(1).toStdString() + ":";
}

void dlgPropMappedDrive::ReloadSite() {
  // Without this the old letter would stay, since _LoadSite takes the stored one only when
  // m_sDrive is empty.
  m_sDrive.clear();
  _LoadSite();
  m_pDrive->setText(m_sDrive);
  m_pHost->setText(m_sHost);
  m_watchWake.notify_all();
}

// Called once, from the constructor. Each widget gets a Qt parent that deletes it, so the member
// pointers own nothing.
void dlgPropMappedDrive::_Build() {
  QVBoxLayout* page = new QVBoxLayout(this);

  QHBoxLayout* top = new QHBoxLayout();
  m_pIcon = _Label(QString(), IDC_MON_ICON, this);
  m_pIcon->setPixmap(tsmonIcon(tsmon::kIconMain).pixmap(32, 32));
  top->addWidget(m_pIcon);
  top->addWidget(_Label("Skybin is using drive: ", 0, this));
  m_pDrive = _Label(m_sDrive, IDC_MON_DRIVE, this);
  QFont bold = m_pDrive->font();
  bold.setBold(true);
  m_pDrive->setFont(bold);
  top->addWidget(m_pDrive);
  m_pHost = _Label(m_sHost, IDC_MON_HOST, this);
  // Hidden from the user, though ReloadSite keeps its text current.
  m_pHost->hide();
  top->addWidget(m_pHost);
  top->addStretch(1);
  page->addLayout(top);

  QHBoxLayout* buttons = new QHBoxLayout();
  const struct {
    const char* text;
    int id;
  } kButtons[] = {{"My  Skybin", IDC_MON_MY_SKYBIN},
                  {"&Disconnect", IDC_MON_DISCONNECT},
                  {"Cancel", IDC_MON_CANCEL},
                  {"&Clear Cache", IDC_MON_CLEAR_CACHE},
                  {"Clear &Log", IDC_MON_CLEAR_LOG}};
  for (const auto& b : kButtons) {
    QPushButton* button = _Button(b.text, b.id, this);
    // The lambda needs its own copy of the id, because b refers to a local table that is gone by
    // the time of a click.
    const int id = b.id;
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    buttons->addWidget(button);
  }
  page->addLayout(buttons);

  QGroupBox* logBox = new QGroupBox(" Log ", this);
  QVBoxLayout* logLayout = new QVBoxLayout(logBox);
  m_pLog = new QListWidget(logBox);
  m_pLog->setObjectName(QString::number(IDC_MON_LOG));
  // Lets the list measure one row instead of each of them, which keeps adding many lines cheap.
  m_pLog->setUniformItemSizes(true);
  m_pLog->setMinimumHeight(140);
  logLayout->addWidget(m_pLog);
  m_pStatus = _Label(QString(), IDC_MON_STATUS, logBox);
  logLayout->addWidget(m_pStatus);
  m_pProgress = new QProgressBar(logBox);
  m_pProgress->setObjectName(QString::number(IDC_MON_PROGRESS));
  m_pProgress->setTextVisible(false);
  logLayout->addWidget(m_pProgress);
  page->addWidget(logBox, 1);

  QGroupBox* quotaBox = new QGroupBox(" Disk Quota ", this);
  QGridLayout* quota = new QGridLayout(quotaBox);
  quota->addWidget(_Label("Disk Space Used: ", 0, quotaBox), 0, 0);
  m_pUsed = _Label(QString(), IDC_MON_USED, quotaBox);
  quota->addWidget(m_pUsed, 0, 1);
  quota->addWidget(_Label("Disk Space Available: ", 0, quotaBox), 1, 0);
  m_pAvailable = _Label(QString(), IDC_MON_AVAILABLE, quotaBox);
  quota->addWidget(m_pAvailable, 1, 1);
  quota->setColumnStretch(1, 1);
  page->addWidget(quotaBox);

  // The copies that wait for their upload (kept across restarts, retried by the system process).
  QGroupBox* waitingBox = new QGroupBox(" Waiting for Upload ", this);
  waitingBox->setObjectName("waitingBox");
  QHBoxLayout* waiting = new QHBoxLayout(waitingBox);
  m_pWaiting = _Label("No copies are waiting.", 0, waitingBox);
  m_pWaiting->setObjectName("waiting");
  m_pWaiting->setWordWrap(true);
  waiting->addWidget(m_pWaiting, 1);
  m_pRetry = new QPushButton("&Retry Now", waitingBox);
  m_pRetry->setObjectName("retryNow");
  m_pRetry->setAutoDefault(false);
  m_pRetry->setEnabled(false);
  connect(m_pRetry, &QPushButton::clicked, this, [this] {
    // Blocks repeated clicks. The button comes back when a later watch reading still finds copies
    // waiting.
    m_pRetry->setEnabled(false);
    std::thread([] { platform::WNetSyncPending(); }).detach();
  });
  waiting->addWidget(m_pRetry);
  page->addWidget(waitingBox);
}

void dlgPropMappedDrive::_ShowState() {
  m_pStatus->setText(QString::fromUtf8(m_state.Status()));
  // An empty range is an empty bar (Qt would animate it as "busy").
  const int maximum = m_state.ProgressMaximum();
  // With a maximum of 0 the range becomes 0 to 1 and the value 0; with a maximum of 50 and
  // position 20 both pass through unchanged.
  m_pProgress->setRange(0, maximum > 0 ? maximum : 1);
  m_pProgress->setValue(maximum > 0 ? m_state.ProgressPosition() : 0);
  m_pUsed->setText(QString::fromUtf8(m_state.Used()));
  m_pAvailable->setText(QString::fromUtf8(m_state.Available()));
}

// Progress is merged only with the record directly before it, so its order among the texts holds:
// progress 1, progress 2, text, progress 3 is queued as progress 2, text, progress 3.
void dlgPropMappedDrive::QueueRecords(std::vector<tsmon::MonitorRecord> records) {
  std::lock_guard<std::mutex> lock(m_queueLock);
  for (tsmon::MonitorRecord& record : records) {
    // Progress not yet shown is out of date once newer progress arrives.
    if (record.kind == tsmon::kRecordProgress && !m_queued.empty() && m_queued.back().kind == tsmon::kRecordProgress)
      m_queued.back() = std::move(record);
    else
      m_queued.push_back(std::move(record));
  }
  // One posted call takes the whole queue, so a burst of records costs the event loop a single
  // event.
  if (m_bScheduled) return;
  m_bScheduled = true;
  QMetaObject::invokeMethod(
      this, [this] { _TakeQueued(); }, Qt::QueuedConnection);
}

void dlgPropMappedDrive::_TakeQueued() {
  std::vector<tsmon::MonitorRecord> records;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Emptying the queue and clearing the flag belong under one lock: a record arriving afterwards
    // sees the flag down and posts a new call. The widgets are updated after the lock is released,
    // so the delivery thread doesn't wait for them.
    records.swap(m_queued);
    m_bScheduled = false;
  }
  ProcessRecords(records);
}

void dlgPropMappedDrive::ProcessRecords(const std::vector<tsmon::MonitorRecord>& records) {
  if (records.empty()) return;
  bool linesAdded = false;
  // Holds the latest icon of the batch, so the tray changes at most once per call; -1 means no
  // record changed it.
  int icon = -1;
  // Painting is held back until the batch is in, so the list isn't redrawn for each line.
  m_pLog->setUpdatesEnabled(false);
  for (const tsmon::MonitorRecord& record : records) {
    tsmon::MonitorState::Change change = m_state.Apply(record);
    for (const std::string& line : change.lines) {
      m_pLog->addItem(QString::fromUtf8(line));
      while (m_pLog->count() > static_cast<int>(tsmon::kLogLines)) delete m_pLog->takeItem(0);
      TSKRNL_DEBUGMSG("%s", line.c_str());  // the line is text, never a format
      linesAdded = true;
    }
    // Never reset: from here on _ShowDriveState leaves the quota to the records.
    if (change.quota) m_bQuotaFromRecords = true;
    if (change.icon) icon = m_state.Icon();
  }
  m_pLog->setUpdatesEnabled(true);
  // The caret goes to the real last line once the list scrolls.
  if (linesAdded && m_pLog->count() > 11) {
    m_pLog->setCurrentRow(m_pLog->count() - 1);
    m_pLog->scrollToBottom();
  }
  _ShowState();
  if (icon >= 0) emit trayIconChanged(icon);
}

void dlgPropMappedDrive::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Lines added while the window was hidden were laid out for no size: the newest is brought into view now.
  if (m_pLog->count() > 11) QTimer::singleShot(0, m_pLog, [log = m_pLog] { log->scrollToBottom(); });
}

void dlgPropMappedDrive::OnCommand(int id) {
  switch (id) {
    case IDC_MON_MY_SKYBIN: {
      // The file manager opens on the drive's folder.
      const DWORD siteId = m_dwSiteId;
      // The thread loads its own copy of the site by id, because m_site belongs to the
      // user-interface thread and the page may be gone before the thread ends.
      std::thread([siteId] {
        cxSiteParams site;
        site.SITE_LoadParams(siteId);
        std::string folder = std::string(site.GetTessel()) + "\\";
        ShellExecuteA(nullptr, "open", "EXPLORER.EXE", folder.c_str(), nullptr, SW_SHOW);
      }).detach();
      break;
    }
    case IDC_MON_DISCONNECT:
      emit sheetCommand(IDC_MON_DISCONNECT);  // the sheet asks, disconnects once and ends the program
      break;
    case IDC_MON_CANCEL:
      TSMON_DriverCall(TSMON_CODE_CANCEL, m_dwSiteId);
      break;
    case IDC_MON_CLEAR_CACHE: {
      // The clearing runs on this thread and blocks the window until it is done, hence the wait
      // cursor.
      QApplication::setOverrideCursor(Qt::WaitCursor);
      cxSiteParams site;
      site.SITE_LoadParams(m_dwSiteId);
      site.SITE_ClearDirectoryCache(nullptr);
      site.SITE_ClearFileCache(nullptr);
      QApplication::restoreOverrideCursor();
      break;
    }
    case IDC_MON_CLEAR_LOG:
      // Empties only the list; status, progress and quota live in m_state and stay.
      m_pLog->clear();
      break;
    case 1007: {
      cxSiteParams site;
      site.SITE_LoadParams(m_dwSiteId);
      // The driver rereads its settings only when the properties call reports success.
      if (site.TSD_SiteProperties()) TSMON_DriverCall(TSMON_CODE_RELOAD_SETTINGS, m_dwSiteId);
      break;
    }
    case 1006:
    case 1008:
      emit sheetCommand(id);
      break;
    default:
      break;
  }
}

// Touches no member, so the watch thread and the window's disconnect can both call it. If the list
// can't be read, known stays false; if it can but lacks the drive, known is true and connected
// false.
dlgPropMappedDrive::DriveState dlgPropMappedDrive::ReadDriveState(const std::string& drive) {
  DriveState state;
  std::vector<platform::Redirection> drives;
  if (!platform::WNetListRedirections(&drives)) return state;
  state.known = true;
  for (const platform::Redirection& redirection : drives) {
    if (platform::AsciiCompareNoCase(redirection.m_sLocal.c_str(), drive.c_str()) != 0) continue;
    state.connected = true;
    state.openFiles = redirection.m_nOpenFiles;
    state.quotaUsed = redirection.m_nQuotaUsed;
    state.quotaTotal = redirection.m_nQuotaTotal;
    for (size_t i = 0; i < redirection.m_unsynced.size(); ++i) {
      PendingEntry entry;
      // The details list may be shorter than the list of copies; an entry without details is
      // parsed from its line alone.
      std::string details = i < redirection.m_unsyncedDetails.size() ? redirection.m_unsyncedDetails[i] : "";
      // A line that doesn't parse is left out of both the count and the byte total.
      if (!PENDREC_ParseLine(redirection.m_unsynced[i] + (details.empty() ? "" : "\t" + details), &entry)) continue;
      ++state.waiting;
      state.waitingBytes += PENDREC_ReportedSize(entry);
      // The last entry with an error wins, so one message stands for all waiting copies.
      if (!entry.m_sLastError.empty()) state.lastError = entry.m_sLastError;
    }
  }
  return state;
}

void dlgPropMappedDrive::_Watch() {
  std::unique_lock<std::mutex> lock(m_watchLock);
  while (!m_bStop) {
    const std::string drive = m_sWatchedDrive;
    // The read runs without the lock, on a copy of the drive name, so ReloadSite and the
    // destructor aren't held up by a slow answer.
    lock.unlock();
    DriveState state = drive.empty() ? DriveState() : ReadDriveState(drive);
    // The state travels by value, as the loop moves on before the user-interface thread shows it.
    QMetaObject::invokeMethod(
        this, [this, state] { _ShowDriveState(state); }, Qt::QueuedConnection);
    lock.lock();
    // The condition is checked before sleeping too, so a stop set during the read ends the loop
    // without a further wait.
    m_watchWake.wait_for(lock, kWatchInterval, [this] { return m_bStop; });
  }
}

void dlgPropMappedDrive::_ShowDriveState(const DriveState& state) {
  // A total of 0 means no quota was reported, so the figures already shown are kept.
  if (state.quotaTotal && !m_bQuotaFromRecords) {
    m_state.SetQuota(state.quotaUsed, state.quotaTotal);
    _ShowState();
  }
  if (!state.waiting) {
    m_pWaiting->setText("No copies are waiting.");
    m_pRetry->setEnabled(false);
    return;
  }
  QString text = QString("%1 %2 waiting (%3 bytes)")
                     .arg(state.waiting)
                     .arg(state.waiting == 1 ? "copy" : "copies")
                     .arg(state.waitingBytes);
  // Appended after the arg() calls, so a percent sign in the error text isn't taken for a
  // placeholder. One copy of 2048 bytes without an error reads "1 copy waiting (2048 bytes)".
  if (!state.lastError.empty()) text += "; last error: " + QString::fromUtf8(state.lastError);
  m_pWaiting->setText(text);
  m_pRetry->setEnabled(true);
}
