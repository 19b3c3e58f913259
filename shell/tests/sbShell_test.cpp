// skybin-shell's shell side on a drive mapped by a skybind child against the reference service: the extension
// loaded from the library its class id names, a file's property page and the drive's settings pages shown through
// the desktop presenter (screenshots into SKYBIN_SCREENSHOT_DIR). Threading: the test thread is the application's
// thread; skybind runs as a child process, stopped by its pid.
#include "sbShell.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ServerFixture.h"
#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgPropAttrSheet.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "skybin_test/Programs.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"
#include "tsNp32/tsShellExt.h"

namespace {

using skybin_test::Control;
using skybin_test::SaveScreenshot;

// Takes the shell class through a whole round on a real mounted drive. The test starts a local
// service, saves a site for it, starts skybind and connects X:, then selects first a file and then
// the drive itself and shows the pages that each selection yields. A modal dialog blocks the test,
// so a timer set beforehand reads the controls and closes the window from inside the dialog's own
// event loop. Message boxes are collected in this list instead of being shown, and the list must
// be empty at the end.
std::vector<std::string> g_messages;

// Notes the text and gives the default answer for the box's buttons, so that no message window can
// hold up the test.
int RecordMessage(HWND, const char* text, const char*, UINT flags) {
  g_messages.push_back(text);
  return platform::DefaultMessageAnswer(flags);
}

}  // namespace

class sbShellTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    // Comes before the other platform calls, so that they work inside the temporary folder.
    skybin_test::UsePlatformIn(m_pDir->path(), SKYBIND_PROGRAM);
    platform::DriveCDir();
    g_messages.clear();
    CXQT_InstallPresenters();
    CXSMGR_RegisterDialogs();
    SBSHELL_RegisterDialogs();
    // Set after CXQT_InstallPresenters(), so that this recorder is the message presenter in force
    // during the test.
    platform::SetMessagePresenter(RecordMessage);
  }
  // The order matters: skybind is stopped and its drive unmounted while the service still runs,
  // and the temporary folder, which contains the mount point, is deleted last.
  void cleanup() {
    CXQT_RemovePresenters();
    StopSkybind();
    m_pService.reset();
    m_pDir.reset();
  }

  // The properties of a file on the drive show its page; those of the drive itself the site's settings.
  void PropertiesShowTheItemPageAndTheDrivesSettings() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    m_pService = std::make_unique<sbServerTest::TestService>(sbServer::ServiceOptions());
    QVERIFY2(m_pService->Ok(), m_pService->Error().c_str());
    // The service reports the port it listens on, so the address is put together only once it is
    // up.
    const std::string host = "127.0.0.1:" + std::to_string(m_pService->Port());
    cxSiteParams site;
    site.SITE_InitParams(1);
    QVERIFY(site.SetURL(host.c_str()) && site.SetUsername(sbServerTest::kUser) &&
            site.SetPassword(sbServerTest::kPassword));
    site.SetSaveUserPass(1);
    site.SetTessel("X:");
    QVERIFY(site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
    // The site is saved before this, so skybind finds its record from the start.
    StartSkybind();
    // NETRESOURCEA takes pointers to writable characters, so the texts are kept in local strings
    // that outlive the call.
    std::string local = "X:", remote = host, provider = "Skybin";
    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = local.data();
    resource.lpRemoteName = remote.data();
    resource.lpProvider = provider.data();
    QCOMPARE(WNetAddConnection2A(&resource, "Skybin", "Skybin", 0), DWORD(0));
    const std::string mount = m_pDir->path() + "/drives/X";
    // Written through the mount, so the file exists on the drive itself and not merely in a local
    // folder.
    skybin_test::WriteHostFile(mount + "/plan.txt", "Plan\n");

    sbShell shell;
    QVERIFY2(shell.Load(), shell.Error().c_str());
    QVERIFY2(shell.Select({mount + "/plan.txt"}), shell.Error().c_str());
    std::vector<HPROPSHEETPAGE> pages = shell.Pages();
    QCOMPARE(pages.size(), size_t(1));
    QCOMPARE(QString(pages[0]->m_pszDialogName), QString(DLGPROPATTR_NAME));
    QString shownHost, shownFolder, shownName, digits;
    // With a delay of 0 the lambda runs as soon as an event loop turns, which happens inside
    // ShowDialog() once the sheet is modal. It has to be queued before that call, which returns
    // only after the sheet is closed.
    QTimer::singleShot(0, [&] {
      QWidget* sheet = QApplication::activeModalWidget();
      QVERIFY(sheet);
      shownHost = Control<QLabel>(sheet, 1033)->text();
      shownFolder = Control<QLabel>(sheet, 1034)->text();
      shownName = Control<QLabel>(sheet, 1046)->text();
      digits = Control<QLineEdit>(sheet, 1005)->text();
      SaveScreenshot(sheet, "skybin_shell_properties");
      sheet->close();
    });
    // The face answers IDOK for any sheet it has shown, however the sheet was closed.
    QCOMPARE(platform::ShowDialog(nullptr, pages[0]->m_pszDialogName, pages[0]), IDOK);
    DestroyPropertySheetPage(pages[0]);
    QCOMPARE(shownHost, QString::fromStdString(host));
    // For a file at the top of the drive the folder is the bare "X:", without a backslash.
    QCOMPARE(shownFolder, QString("X:"));
    QCOMPARE(shownName, QString("plan.txt"));
    QCOMPARE(digits, QString("000"));

    // The same shell object takes a new selection. The mount point itself becomes "X:\", for which
    // the extension offers the site's settings page instead of the item page.
    QVERIFY2(shell.Select({mount}), shell.Error().c_str());
    pages = shell.Pages();
    QCOMPARE(pages.size(), size_t(1));
    QCOMPARE(QString(pages[0]->m_pszDialogName), QString(CXDLG_SITE_USER));
    QString user;
    QTimer::singleShot(0, [&] {
      QWidget* sheet = QApplication::activeModalWidget();
      QVERIFY(sheet);
      user = Control<QLineEdit>(sheet, 3018)->text();
      SaveScreenshot(sheet, "skybin_shell_drive_properties");
      sheet->close();
    });
    platform::ShowDialog(nullptr, pages[0]->m_pszDialogName, pages[0]);
    DestroyPropertySheetPage(pages[0]);
    QCOMPARE(user, QString(sbServerTest::kUser));
    QVERIFY2(g_messages.empty(), g_messages.empty() ? "" : g_messages[0].c_str());
    // Disconnects while skybind is still running to carry it out; cleanup() ends the process
    // afterwards.
    QCOMPARE(WNetCancelConnection2A("X:", 0, TRUE), DWORD(0));
  }

 private:
  void StartSkybind() {
    m_skybind = skybin_test::StartChild(SKYBIND_PROGRAM, m_pDir->path() + "/skybind.out");
    QVERIFY(m_skybind > 0);
    // The process needs time to come up. The check is repeated for up to 20 seconds while events
    // are still handled.
    QTRY_VERIFY_WITH_TIMEOUT(platform::WNetSystemProcessRunning(), 20000);
  }
  // Stops the skybind child by its pid (bounded wait, then SIGKILL) and unmounts whatever it left.
  void StopSkybind() {
    // Nothing to stop when the test was skipped or failed before the child was started.
    if (m_skybind <= 0) return;
    skybin_test::StopChild(m_skybind, std::chrono::seconds(90));
    // Cleared so that a second call does not signal a pid that is no longer this child.
    m_skybind = -1;
    QVERIFY(skybin_test::UnmountIfMounted(m_pDir->path() + "/drives/X"));
  }

  std::unique_ptr<skybin_test::TempDir> m_pDir;
  std::unique_ptr<sbServerTest::TestService> m_pService;
  pid_t m_skybind = -1;
};

QTEST_MAIN(sbShellTest)
#include "sbShell_test.moc"
