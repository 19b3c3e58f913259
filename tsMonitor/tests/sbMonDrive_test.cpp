// The monitor with a real drive: the reference service on loopback, skybind as a child process and the window
// "Skybin Monitor" in this test. A copy onto the drive shows in the log, the status line and the quota; Disconnect
// asks while a file is open, and then disconnects the letter stored without its colon and ends the program; a
// refused account is asked for through the monitor's login prompt.
// Threading: the test thread is the application's thread; skybind is stopped by its pid, its mount unmounted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgGetUPAFace.h"
#include "dlgPropMappedDrive.h"
#include "dlgTsdMonitor.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "skybin_test/Programs.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::Control;

std::vector<std::string> g_questions;

int RecordMessage(HWND, const char* text, const char*, UINT flags) {
  g_questions.push_back(text);
  return platform::DefaultMessageAnswer(flags);  // a question is answered No
}

bool LogHas(QWidget* page, const QString& line) {
  QListWidget* log = Control<QListWidget>(page, IDC_MON_LOG);
  for (int i = 0; log && i < log->count(); ++i)
    if (log->item(i)->text() == line) return true;
  return false;
}

QString LogText(QWidget* page) {
  QStringList lines;
  QListWidget* log = Control<QListWidget>(page, IDC_MON_LOG);
  for (int i = 0; log && i < log->count(); ++i) lines << log->item(i)->text();
  return lines.join("\n");
}

}  // namespace

class sbMonDriveTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    skybin_test::UsePlatformIn(m_pDir->path(), SKYBIND_PROGRAM);
    platform::DriveCDir();
    g_questions.clear();
    platform::SetMessagePresenter(RecordMessage);
  }

  void cleanup() {
    platform::SetMessagePresenter(nullptr);
    StopSkybind();
    m_pService.reset();
    m_pDir.reset();
  }

  void TheWindowFollowsACopyAndDisconnects() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    StartService(sbServerTest::kPassword, "X");  // the letter stored without its colon
    StartSkybind();
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    QCOMPARE(Control<QLabel>(sheet.Page(), IDC_MON_DRIVE)->text(), QString("X"));
    Connect();

    // A copy onto the drive: its upload is logged and the quota comes with the listing.
    const std::string mount = m_pDir->path() + "/drives/X";
    {
      QFile file(QString::fromStdString(mount + "/report.txt"));
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.write(QByteArray(50000, 'r')) == 50000);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(LogHas(sheet.Page(), "Uploading /report.txt"), qPrintable(LogText(sheet.Page())), 30000);
    // The line is logged as the upload starts; the service holds the whole file once it ends.
    const QString stored = QString::fromStdString(m_pService->AccountDir() + "/report.txt");
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(stored).size(), qint64(50000), 30000);
    // The listing of the connect brought the quota (200,000 bytes: "0 MB" of each, no longer "0 MBytes").
    QTRY_COMPARE_WITH_TIMEOUT(Control<QLabel>(sheet.Page(), IDC_MON_USED)->text(), QString("0 MB"), 30000);
    QCOMPARE(Control<QLabel>(sheet.Page(), IDC_MON_AVAILABLE)->text(), QString("0 MB"));

    // With a file open, Disconnect asks first; answered No, nothing happens.
    int open = ::open((mount + "/report.txt").c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(open >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(dlgPropMappedDrive::ReadDriveState("X:").openFiles == 1, 20000);
    QSignalSpy quit(&sheet, &dlgTsdMonitor::quitRequested);
    sheet.OnCommand(IDM_MON_DISCONNECT);
    QCOMPARE(g_questions.size(), size_t(1));
    QVERIFY2(g_questions[0].rfind("X: has 1 file open and 0 copies waiting for upload.", 0) == 0,
             g_questions[0].c_str());
    QCOMPARE(quit.count(), 0);
    char connected[512] = {};
    DWORD length = sizeof connected;
    QCOMPARE(WNetGetConnectionA("X:", connected, &length), DWORD(0));

    // Closed, it disconnects X: without asking and ends the program.
    ::close(open);
    QTRY_VERIFY_WITH_TIMEOUT(dlgPropMappedDrive::ReadDriveState("X:").openFiles == 0, 20000);
    sheet.OnCommand(IDM_MON_DISCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 60000);
    QCOMPARE(g_questions.size(), size_t(1));
    length = sizeof connected;
    QVERIFY(WNetGetConnectionA("X:", connected, &length) != 0);
  }

  // The service refuses the account the drive was connected with: the login prompt is shown by the monitor,
  // and the account entered there serves the drive from then on (and is saved when the user asks).
  void ARefusedAccountIsAskedForThroughTheMonitor() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    StartWithARefusedAccount();
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    Connect();

    // A program lists the drive: the refused login brings up the prompt.
    const std::string mount = m_pDir->path() + "/drives/X";
    std::atomic<int> listed{-1};
    std::thread lister([&] { listed = ListsWithin(mount, 60); });
    // The prompt runs its own event loop: a timer inside it answers it as the user would.
    QString title, user;
    int echo = -1;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
      auto* prompt = qobject_cast<dlgGetUPAFace*>(QApplication::activeModalWidget());
      if (!prompt || !title.isEmpty()) return;
      title = prompt->windowTitle();
      user = Control<QLineEdit>(prompt, 1008)->text();
      echo = Control<QLineEdit>(prompt, 1010)->echoMode();
      skybin_test::SaveScreenshot(prompt, "dlgGetUPA");
      Control<QLineEdit>(prompt, 1010)->setText(sbServerTest::kPassword);
      Control<QCheckBox>(prompt, 1014)->setChecked(true);
      QTimer::singleShot(0, prompt, [prompt] { Control<QPushButton>(prompt, 1)->click(); });
    });
    watcher.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), 30000);
    QCOMPARE(title, QString("Login Information"));
    QCOMPARE(user, QString(sbServerTest::kUser));
    QCOMPARE(echo, int(QLineEdit::Password));
    QTRY_VERIFY_WITH_TIMEOUT(listed.load() >= 0, 90000);
    lister.join();
    QCOMPARE(listed.load(), 1);
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(site.GetPassword()), QString(sbServerTest::kPassword));
    CXQT_RemovePresenters();
  }

  // A prompt the user leaves open never holds a disconnect: the waiting login is answered Cancel.
  void ADisconnectDoesNotWaitForAnOpenPrompt() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    StartWithARefusedAccount();
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    Connect();
    const std::string mount = m_pDir->path() + "/drives/X";
    std::thread lister([mount] { ListsWithin(mount, 1); });

    // The prompt stays open (its event loop runs this); meanwhile the drive is disconnected from a thread.
    std::atomic<int> cancelled{-1};
    std::thread disconnect;
    bool shown = false;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
      auto* prompt = qobject_cast<dlgGetUPAFace*>(QApplication::activeModalWidget());
      if (!prompt) return;
      if (!shown) {
        shown = true;
        disconnect = std::thread([&] { cancelled = static_cast<int>(WNetCancelConnection2A("X:", 0, TRUE)); });
      }
      if (cancelled.load() >= 0) prompt->reject();
    });
    watcher.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(shown, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(cancelled.load() >= 0, 60000);
    watcher.stop();
    disconnect.join();
    lister.join();
    QCOMPARE(cancelled.load(), 0);
    CXQT_RemovePresenters();
  }

 private:
  // 1 when the folder could be listed within seconds (a refused one is tried again every second), else 0.
  static int ListsWithin(const std::string& folder, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (DIR* dir = opendir(folder.c_str())) {
        closedir(dir);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
  }

  // The site keeps a password the service no longer takes; skybind runs; the monitor's faces are installed.
  void StartWithARefusedAccount() {
    StartService("an old password", "X:");
    StartSkybind();
    CXQT_InstallPresenters();
    TSMON_RegisterDialogs();
  }

  void StartService(const char* password, const char* letter) {
    m_pService = std::make_unique<sbServerTest::TestService>();
    QVERIFY2(m_pService->Ok(), m_pService->Error().c_str());
    m_sHost = "127.0.0.1:" + std::to_string(m_pService->Port());
    cxSiteParams site;
    site.SITE_InitParams(1);
    site.SetSiteName(CXSITE_SKYBIN_NAME);
    QVERIFY(site.SetURL(m_sHost.c_str()));
    site.SetUsername(sbServerTest::kUser);
    site.SetPassword(password);
    site.SetSaveUserPass(1);
    site.SetTessel(letter);
    QVERIFY(site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
  }

  void Connect() {
    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    std::string local = "X:", remote = m_sHost, provider = "Skybin";
    resource.lpLocalName = local.data();
    resource.lpRemoteName = remote.data();
    resource.lpProvider = provider.data();
    QCOMPARE(WNetAddConnection2A(&resource, "Skybin", "Skybin", 0), DWORD(0));
  }

  void StartSkybind() {
    m_skybind = skybin_test::StartChild(SKYBIND_PROGRAM, m_pDir->path() + "/skybind.out");
    QVERIFY(m_skybind > 0);
    QTRY_VERIFY_WITH_TIMEOUT(platform::WNetSystemProcessRunning(), 20000);
  }

  // Stops the skybind child by its pid (bounded wait, then SIGKILL) and unmounts whatever it left.
  void StopSkybind() {
    if (m_skybind <= 0) return;
    skybin_test::StopChild(m_skybind, std::chrono::seconds(90));
    m_skybind = -1;
    QVERIFY(skybin_test::UnmountIfMounted(m_pDir->path() + "/drives/X"));
  }

  std::unique_ptr<skybin_test::TempDir> m_pDir;
  std::unique_ptr<sbServerTest::TestService> m_pService;
  std::string m_sHost;
  pid_t m_skybind = -1;
};

QTEST_MAIN(sbMonDriveTest)
#include "sbMonDrive_test.moc"
