// The monitor with a real drive: the reference service on loopback, skybind as a child process and the window
// "Skybin Monitor" in this test. A copy onto the drive shows in the log, the status line and the quota; Disconnect
// asks while a file is open, and then disconnects the letter stored without its colon and ends the program.
// Threading: the test thread is the application's thread; skybind is stopped by its pid, its mount unmounted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "cxSiteMgr/cxSiteParams.h"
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

bool ProcessEnded(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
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
    qputenv("SKYBIN_ROOT", QByteArray::fromStdString(m_pDir->path() + "/root"));
    qputenv("SKYBIN_DRIVES", QByteArray::fromStdString(m_pDir->path() + "/drives"));
    qputenv("SKYBIN_SKYBIND", SKYBIND_PROGRAM);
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
    int probe = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    close(probe);
    m_pService = std::make_unique<sbServerTest::TestService>();
    QVERIFY2(m_pService->Ok(), m_pService->Error().c_str());
    const std::string host = "127.0.0.1:" + std::to_string(m_pService->Port());
    {
      cxSiteParams site;
      site.SITE_InitParams(1);
      site.SetSiteName(CXSITE_SKYBIN_NAME);
      QVERIFY(site.SetURL(host.c_str()));
      site.SetUsername(sbServerTest::kUser);
      site.SetPassword(sbServerTest::kPassword);
      site.SetSaveUserPass(1);
      site.SetTessel("X");  // stored without its colon
      QVERIFY(site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
    }
    StartSkybind();
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    QCOMPARE(Control<QLabel>(sheet.Page(), IDC_MON_DRIVE)->text(), QString("X"));

    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    std::string local = "X:", remote = host, provider = "Skybin";
    resource.lpLocalName = local.data();
    resource.lpRemoteName = remote.data();
    resource.lpProvider = provider.data();
    QCOMPARE(WNetAddConnection2A(&resource, "Skybin", "Skybin", 0), DWORD(0));

    // A copy onto the drive: its upload is logged and the quota comes with the listing.
    const std::string mount = m_pDir->path() + "/drives/X";
    {
      QFile file(QString::fromStdString(mount + "/report.txt"));
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.write(QByteArray(50000, 'r')) == 50000);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(LogHas(sheet.Page(), "Uploading /report.txt"), qPrintable(LogText(sheet.Page())), 30000);
    QVERIFY(QFile::exists(QString::fromStdString(m_pService->AccountDir() + "/report.txt")));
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

 private:
  void StartSkybind() {
    m_skybind = skybin_test::StartChild(SKYBIND_PROGRAM, m_pDir->path() + "/skybind.out");
    QVERIFY(m_skybind > 0);
    QTRY_VERIFY_WITH_TIMEOUT(platform::WNetSystemProcessRunning(), 20000);
  }

  void StopSkybind() {
    if (m_skybind <= 0) return;
    kill(m_skybind, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!ProcessEnded(m_skybind) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ProcessEnded(m_skybind)) {
      kill(m_skybind, SIGKILL);
      waitpid(m_skybind, nullptr, 0);
    }
    m_skybind = -1;
    std::string mountPoint = m_pDir->path() + "/drives/X";
    QFile table("/proc/self/mountinfo");
    if (table.open(QIODevice::ReadOnly) && table.readAll().contains((" " + mountPoint + " ").c_str())) {
      std::string command = "fusermount3 -u -z '" + mountPoint + "'";
      QCOMPARE(std::system(command.c_str()), 0);
    }
  }

  std::unique_ptr<skybin_test::TempDir> m_pDir;
  std::unique_ptr<sbServerTest::TestService> m_pService;
  pid_t m_skybind = -1;
};

QTEST_MAIN(sbMonDriveTest)
#include "sbMonDrive_test.moc"
