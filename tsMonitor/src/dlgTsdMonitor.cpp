// The monitor's window; see dlgTsdMonitor.h.
#include "dlgTsdMonitor.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxAbout.h"
#include "cxTools/cxText.h"
#include "dlgPropMappedDrive.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "tsNp32/tsNp32.h"

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111
#endif

namespace {

constexpr int kTrayRetryMs = 1000;
constexpr auto kUploadWait = std::chrono::seconds(60);
std::atomic<int> g_trayWaitMs{10000};

}  // namespace

QIcon tsmonIcon(int iconId) {
  switch (iconId) {
    case 112:
    case 117:
    case 118:
      return QIcon(QString(":/tsMonitor/icon%1.svg").arg(iconId));
    default:
      return QIcon(":/tsMonitor/icon110.svg");
  }
}

void dlgTsdMonitor::SetTrayWait(int milliseconds) { g_trayWaitMs = milliseconds; }

dlgTsdMonitor::dlgTsdMonitor(QWidget* parent) : QWidget(parent, Qt::Window) {
  Q_INIT_RESOURCE(tsMonitor);
  setObjectName("dlgTsdMonitor");
  setWindowTitle(TSMON_TITLE);
  setWindowIcon(tsmonIcon(110));

  QVBoxLayout* layout = new QVBoxLayout(this);
  QTabWidget* tabs = new QTabWidget(this);
  m_pPage = new dlgPropMappedDrive(QString(), tabs);
  tabs->addTab(m_pPage, "Skybin");
  layout->addWidget(tabs);
  connect(m_pPage, &dlgPropMappedDrive::trayIconChanged, this, [this](int icon) { _SetTrayIcon(icon); });
  connect(m_pPage, &dlgPropMappedDrive::sheetCommand, this, [this](int id) { OnCommand(id); });

  // The tray menu, in its order; also the window's own menu (right click), with "My Skybin".
  m_pMenu = new QMenu(this);
  m_pMenu->setObjectName("101");
  const struct {
    const char* text;
    int id;
  } kMenu[] = {{"&Disconnect", IDM_MON_DISCONNECT},     {"", 0},
               {"Program Options...", IDM_MON_OPTIONS}, {"Skybin Settings...", IDM_MON_SETTINGS},
               {"Show Monitor...", IDM_MON_SHOW},       {"", 0},
               {"&About Skybin!", IDM_MON_ABOUT}};
  for (const auto& item : kMenu) {
    if (!item.id) {
      m_pMenu->addSeparator();
      continue;
    }
    QAction* action = m_pMenu->addAction(QString::fromUtf8(item.text));
    action->setObjectName(QString::number(item.id));
    const int id = item.id;
    connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
  }
  const struct {
    const char* text;
    int id;
  } kWindowMenu[] = {{"My Skybin", 1012},
                     {"Disconnect", IDM_MON_DISCONNECT},
                     {"", 0},
                     {"Program Options...", IDM_MON_OPTIONS},
                     {"Skybin Settings...", IDM_MON_SETTINGS}};
  setContextMenuPolicy(Qt::ActionsContextMenu);
  for (const auto& item : kWindowMenu) {
    QAction* action = new QAction(QString::fromUtf8(item.text), this);
    if (!item.id) {
      action->setSeparator(true);
    } else {
      const int id = item.id;
      connect(action, &QAction::triggered, this, [this, id] {
        if (id == 1012)
          m_pPage->OnCommand(id);
        else
          OnCommand(id);
      });
    }
    addAction(action);
  }

  m_pTray = new QSystemTrayIcon(tsmonIcon(110), this);
  m_pTray->setToolTip(TSMON_TITLE);
  m_pTray->setContextMenu(m_pMenu);  // right click, where the tray delivers it
  connect(m_pTray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { OnTrayActivated(static_cast<int>(reason)); });
  m_clickTimer.setSingleShot(true);
  connect(&m_clickTimer, &QTimer::timeout, this, [this] { OnCommand(IDM_MON_TRAY_MENU); });

  resize(480, 520);
  _PlaceBottomRight();
  m_trayTimer.setInterval(kTrayRetryMs);
  connect(&m_trayTimer, &QTimer::timeout, this, [this] { _TryAddTray(); });
  m_trayTimer.start();
  QTimer::singleShot(0, this, [this] { OnCommand(IDM_MON_KERNEL); });
}

dlgTsdMonitor::~dlgTsdMonitor() {
  m_window.Destroy();  // no record reaches the page any more
  if (m_pTray) m_pTray->hide();
}

bool dlgTsdMonitor::OpenWindow() {
  m_nKernelMessage = TSKRNL_GetGlobalMessage();
  m_nDialogMessage = RegisterWindowMessageA(WNET_DIALOG_MESSAGE);
  return m_window.Create(TSMON_TITLE, [this](UINT message, WPARAM wParam, LPARAM lParam) {
    return _OnWindowMessage(message, wParam, lParam);
  }) != FALSE;
}

// The socket window's delivery thread: records go to the page's hand-over, commands to the user-interface thread.
LRESULT dlgTsdMonitor::_OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const COPYDATASTRUCT* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!block || !block->lpData) return 0;
    if (m_nDialogMessage && block->dwData == m_nDialogMessage) {
      std::string bytes(static_cast<const char*>(block->lpData), block->cbData);
      QMetaObject::invokeMethod(
          this, [this, bytes] { _ShowRelayedDialog(bytes); }, Qt::QueuedConnection);
      return 1;
    }
    m_pPage->QueueRecords(tsmon::DecodeBatch(block->lpData, block->cbData));
    return 1;
  }
  if (m_nKernelMessage && message == m_nKernelMessage) {
    QMetaObject::invokeMethod(
        this, [this] { OnCommand(IDM_MON_KERNEL); }, Qt::QueuedConnection);
    return 0;
  }
  if (message == WM_COMMAND && wParam == IDM_MON_SHOW) {
    // A second start of the monitor asks this one to show itself.
    QMetaObject::invokeMethod(
        this, [this] { OnCommand(IDM_MON_SHOW); }, Qt::QueuedConnection);
    return 0;
  }
  return 0;
}

// A dialog of the system process: "<request>\0<name>\0<data block>". Only dialogs this program knows, with
// blocks of their exact size, are shown; anything else is answered Cancel. The answer goes back over the
// system process's socket.
void dlgTsdMonitor::_ShowRelayedDialog(const std::string& bytes) {
  size_t nameStart = bytes.find('\0');
  size_t dataStart = nameStart == std::string::npos ? nameStart : bytes.find('\0', nameStart + 1);
  if (dataStart == std::string::npos) return;
  const std::string request = bytes.substr(0, nameStart);
  const std::string name = bytes.substr(nameStart + 1, dataStart - nameStart - 1);
  std::string data = bytes.substr(dataStart + 1);
  int answer = IDCANCEL;
  if (name == DLGGETUPA_NAME && data.size() == sizeof(dlgGetUPA)) {
    dlgGetUPA prompt;
    std::memcpy(&prompt, data.data(), sizeof prompt);
    prompt.m_szUsername[sizeof prompt.m_szUsername - 1] = '\0';
    prompt.m_szPassword[sizeof prompt.m_szPassword - 1] = '\0';
    answer = platform::ShowDialog(nullptr, DLGGETUPA_NAME, &prompt);
    data.assign(reinterpret_cast<const char*>(&prompt), sizeof prompt);
    std::memset(&prompt, 0, sizeof prompt);
  }
  if (answer != IDOK) data.assign(data.size(), '\0');  // nothing entered travels back
  std::thread([request, answer, data]() mutable {
    platform::WNetDialogAnswer(request, answer, data);
    data.assign(data.size(), '\0');
  }).detach();
}

bool dlgTsdMonitor::TrayShown() const { return m_pTray && m_pTray->isVisible(); }

void dlgTsdMonitor::_TryAddTray() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    _SetTrayIcon(m_nTrayIcon);
    m_pTray->show();
    m_trayTimer.stop();
    return;
  }
  // No tray (yet): it is tried again every second; meanwhile, after the wait, the window stands in for it.
  m_nTrayTries++;
  if (!m_bNoTray && m_nTrayTries * kTrayRetryMs >= g_trayWaitMs) {
    m_bNoTray = true;
    show();
  }
}

void dlgTsdMonitor::_SetTrayIcon(int iconId) {
  m_nTrayIcon = iconId;
  if (m_pTray) m_pTray->setIcon(tsmonIcon(iconId));
}

void dlgTsdMonitor::_PlaceBottomRight() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->geometry();
  move(area.width() - frameGeometry().width() - 20, area.height() - frameGeometry().height() - 40);
}

void dlgTsdMonitor::ToggleShown() {
  if (isVisible() && !isMinimized()) {
    hide();
  } else {
    OnCommand(IDM_MON_SHOW);
  }
}

void dlgTsdMonitor::OnTrayActivated(int reason) {
  switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
    case QSystemTrayIcon::Trigger:
      // Many trays never deliver a right click: a single click brings the window forward and opens the menu,
      // unless it turns out to be the first half of a double click.
      if (isVisible()) {
        raise();
        activateWindow();
      }
      m_clickTimer.start(QApplication::doubleClickInterval());
      break;
    case QSystemTrayIcon::DoubleClick:
      m_clickTimer.stop();
      ToggleShown();
      break;
    case QSystemTrayIcon::Context:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
}

void dlgTsdMonitor::closeEvent(QCloseEvent* event) {
  // Closing only hides; without a tray the window is minimised instead, so that it can be found again.
  event->ignore();
  if (TrayShown())
    hide();
  else
    showMinimized();
}

void dlgTsdMonitor::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayShown()) {
    QTimer::singleShot(0, this, [this] {
      showNormal();
      hide();
    });
  }
}

void dlgTsdMonitor::OnCommand(int id) {
  switch (id) {
    case IDM_MON_KERNEL:
      m_pPage->ReloadSite();
      break;
    case IDM_MON_DISCONNECT:
      _Disconnect();
      break;
    case IDM_MON_OPTIONS: {
      cxAppParams app;
      app.APP_Properties();
      TSMON_DriverCall(TSMON_CODE_RELOAD_SETTINGS, 0);
      break;
    }
    case IDM_MON_SETTINGS:
      m_pPage->OnCommand(IDM_MON_SETTINGS);
      break;
    case IDM_MON_ABOUT: {
      cxAppParams app;
      app.APP_LoadParams();
      cxAbout about;
      about.DoAbout(static_cast<HINSTANCE>(nullptr));
      app.APP_SaveParams();
      TSMON_DriverCall(TSMON_CODE_RELOAD_SETTINGS, 0);
      break;
    }
    case IDM_MON_QUIT:
      emit quitRequested();
      break;
    case IDM_MON_SHOW:
      showNormal();
      raise();
      activateWindow();
      break;
    case IDM_MON_TRAY_MENU:
      if (isVisible()) raise();
      m_pMenu->popup(QCursor::pos());
      break;
    default:
      break;
  }
}

// Disconnect: files still open or copies still waiting are uploaded first, after the user agrees; the drive is
// then disconnected once, and on success the site is read again (the disconnect may have dropped a password the
// user chose not to keep) before its caches are cleared and it is saved. The program then ends.
void dlgTsdMonitor::_Disconnect() {
  cxSiteParams site;
  site.SITE_LoadParams(CXSITE_SKYBIN_NAME);
  std::string drive = site.GetTessel();
  if (drive.find(':') == std::string::npos) drive += ":";
  dlgPropMappedDrive::DriveState state = dlgPropMappedDrive::ReadDriveState(drive);
  if (state.openFiles > 0 || state.waiting > 0) {
    std::string text = drive + " has " + std::to_string(state.openFiles) +
                       (state.openFiles == 1 ? " file open" : " files open") + " and " + std::to_string(state.waiting) +
                       (state.waiting == 1 ? " copy waiting for upload" : " copies waiting for upload") +
                       ". They are saved and uploaded before the drive is disconnected, which may take a while.\n\n"
                       "Disconnect " +
                       drive + " now?";
    if (CX_QUESTION(text.c_str(), MB_YESNO) != IDYES) return;
  }
  setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool waiting = state.waiting > 0;
  QPointer<dlgTsdMonitor> self(this);
  std::thread([self, drive, waiting] {
    if (waiting && platform::WNetSyncPending()) {
      auto deadline = std::chrono::steady_clock::now() + kUploadWait;
      while (std::chrono::steady_clock::now() < deadline && dlgPropMappedDrive::ReadDriveState(drive).waiting > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    DWORD result = WNetCancelConnection2A(drive.c_str(), CONNECT_UPDATE_PROFILE, TRUE);
    QMetaObject::invokeMethod(
        qApp,
        [self, result] {
          if (!self) return;
          QApplication::restoreOverrideCursor();
          if (result == 0) {
            cxSiteParams site;
            site.SITE_LoadParams(CXSITE_SKYBIN_NAME);
            site.SITE_ClearDirectoryCache(nullptr);
            site.SITE_ClearFileCache(nullptr);
            site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
          }
          emit self->quitRequested();
        },
        Qt::QueuedConnection);
  }).detach();
}
