// The monitor under the offscreen platform: the page shows the shared record cases, keeps 501 log lines, is
// current after a flood of records from the drive, resets a site with no drive letter; the window is one per
// user, its menu and commands work, and it stands in for a missing tray. Screenshots go to
// SKYBIN_SCREENSHOT_DIR. Threading: the test thread is the application's thread; records arrive through the
// window's socket on its delivery thread.
#include "dlgTsdMonitor.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>
#include <memory>
#include <string>

#include "MonitorCases.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgPropMappedDrive.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111
#endif

namespace {

using skybin_test::Control;
using skybin_test::SaveScreenshot;

QStringList LogLines(QWidget* page) {
  QStringList lines;
  QListWidget* log = Control<QListWidget>(page, IDC_MON_LOG);
  for (int i = 0; log && i < log->count(); ++i) lines << log->item(i)->text();
  return lines;
}

QString Text(QWidget* page, int id) {
  QLabel* label = Control<QLabel>(page, id);
  return label ? label->text() : QString("<no control %1>").arg(id);
}

// Sends records to the window "Skybin Monitor" as the drive does: batches of up to 50.
bool SendRecords(const std::vector<tsmon::MonitorRecord>& records) {
  HWND window = FindWindowA(nullptr, TSMON_TITLE);
  if (!window) return false;
  for (size_t start = 0; start < records.size(); start += tsmon::kBatchRecords) {
    std::string batch;
    for (size_t i = start; i < records.size() && i < start + tsmon::kBatchRecords; ++i)
      batch += tsmon::EncodeRecord(records[i]);
    COPYDATASTRUCT data{0, static_cast<DWORD>(batch.size()), batch.data()};
    if (SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) != 1) return false;
  }
  return true;
}

void SaveSite(const char* letter) {
  cxSiteParams site;
  site.SITE_InitParams(1);
  site.SetSiteName(CXSITE_SKYBIN_NAME);
  site.SetURL("127.0.0.1");
  site.SetURLPort(1);
  site.SetTessel(letter);
  site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
}

}  // namespace

class dlgTsdMonitorTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    skybin_test::UsePlatformIn(m_pDir->path(), m_pDir->path() + "/no-skybind");
    platform::DriveCDir();
    CXQT_InstallPresenters();
    platform::SetMessagePresenter(
        [](HWND, const char*, const char*, UINT flags) { return platform::DefaultMessageAnswer(flags); });
    SaveSite("S:");
  }

  void cleanup() {
    CXQT_RemovePresenters();
    dlgTsdMonitor::SetTrayWait(10000);
    m_pDir.reset();
  }

  void PageShowsTheSharedCases() {
    for (const tsmon_test::MonitorCase& c : tsmon_test::MonitorCases()) {
      dlgPropMappedDrive page;
      page.ProcessRecords(c.records);
      QStringList expected;
      for (const std::string& line : c.lines) expected << QString::fromStdString(line);
      QVERIFY2(LogLines(&page) == expected, c.name);
      QVERIFY2(Text(&page, IDC_MON_STATUS) == QString::fromStdString(c.status), c.name);
      QProgressBar* bar = Control<QProgressBar>(&page, IDC_MON_PROGRESS);
      QVERIFY(bar);
      // No transfer: an empty bar (a range of 0 to 0 would be Qt's busy animation).
      const int maximum = c.maximum > 0 ? c.maximum : 1;
      QVERIFY2(bar->minimum() == 0 && bar->maximum() == maximum && bar->value() == c.position, c.name);
      QVERIFY2(Text(&page, IDC_MON_USED) == QString::fromStdString(c.used), c.name);
      QVERIFY2(Text(&page, IDC_MON_AVAILABLE) == QString::fromStdString(c.available), c.name);
      QVERIFY2(page.TrayIcon() == c.icon, c.name);
    }
  }

  void LogKeeps501LinesWithTheCaretOnTheLast() {
    dlgPropMappedDrive page;
    std::vector<tsmon::MonitorRecord> records;
    for (int i = 0; i < 600; ++i) records.push_back(tsmon_test::Text("line " + std::to_string(i)));
    page.ProcessRecords(records);
    QListWidget* log = Control<QListWidget>(&page, IDC_MON_LOG);
    QCOMPARE(log->count(), 501);
    QCOMPARE(log->item(0)->text(), QString("line 99"));
    QCOMPARE(log->currentRow(), 500);
    QCOMPARE(log->currentItem()->text(), QString("line 599"));
    QPushButton* clear = Control<QPushButton>(&page, IDC_MON_CLEAR_LOG);
    clear->click();
    QCOMPARE(log->count(), 0);
  }

  void ASiteWithoutADriveLetterIsResetWhenThePageOpens() {
    SaveSite("1:");
    dlgPropMappedDrive page;
    QCOMPARE(Text(&page, IDC_MON_DRIVE), QString());
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(site.GetTessel()), QString());
    SaveSite("s:");
    dlgPropMappedDrive mapped;
    QCOMPARE(Text(&mapped, IDC_MON_DRIVE), QString("S:"));
    QCOMPARE(Text(&mapped, IDC_MON_HOST), QString("127.0.0.1"));
  }

  // A copy of 2,000 files reaches a monitor that is busy: when it gets to them it shows the last lines and the
  // current transfer in one pass, not a backlog worked through record by record.
  void AFloodOfRecordsIsShownCurrentInOnePass() {
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    QSignalSpy icons(sheet.Page(), &dlgPropMappedDrive::trayIconChanged);
    std::vector<tsmon::MonitorRecord> records;
    for (int i = 0; i < 2000; ++i) {
      records.push_back(tsmon_test::Text("Uploading /copy/f" + std::to_string(i)));
      records.push_back(tsmon_test::Progress(50, 100));
      records.push_back(tsmon_test::Progress(100, 100));
      records.push_back(tsmon_test::Text(""));
    }
    records.push_back(tsmon_test::Text("Uploading /big.iso"));
    records.push_back(tsmon_test::Progress(30000000, 100000000));
    QVERIFY(SendRecords(records));  // the test thread is the user-interface thread: nothing is shown yet
    QTRY_COMPARE_WITH_TIMEOUT(Text(sheet.Page(), IDC_MON_STATUS), QString("Transferred 30000000/100000000 bytes"),
                              10000);
    QCOMPARE(icons.count(), 1);
    QCOMPARE(icons.first().first().toInt(), tsmon::kIconTransfer2);
    QStringList lines = LogLines(sheet.Page());
    QCOMPARE(lines.size(), 501);
    QCOMPARE(lines.last(), QString("Uploading /big.iso"));
    QCOMPARE(lines.first(), QString("Uploading /copy/f1500"));
    QCOMPARE(Control<QProgressBar>(sheet.Page(), IDC_MON_PROGRESS)->value(), 3000);
    sheet.show();
    QScrollBar* scroll = Control<QListWidget>(sheet.Page(), IDC_MON_LOG)->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(scroll->maximum() > 0 && scroll->value() == scroll->maximum(), 5000);
    SaveScreenshot(&sheet, "sbMon-transfer");

    QVERIFY(SendRecords({tsmon_test::Text(""), tsmon_test::Quota(2048000, 26624000)}));
    QTRY_COMPARE_WITH_TIMEOUT(Text(sheet.Page(), IDC_MON_AVAILABLE), QString("24 MB"), 10000);
    QCOMPARE(Text(sheet.Page(), IDC_MON_STATUS), QString("Directory Information Retrieved!"));
    QCOMPARE(sheet.TrayIconId(), tsmon::kIconIdle);
    SaveScreenshot(&sheet, "sbMon-idle");
  }

  void OneMonitorPerUser() {
    dlgTsdMonitor first;
    QVERIFY(first.OpenWindow());
    dlgTsdMonitor second;
    QVERIFY(!second.OpenWindow());
    QCOMPARE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // What a second start does: it asks the running monitor to show itself.
    QVERIFY(!first.isVisible());
    QVERIFY(PostMessageA(FindWindowA(nullptr, TSMON_TITLE), WM_COMMAND, IDM_MON_SHOW, 0));
    QTRY_VERIFY_WITH_TIMEOUT(first.isVisible(), 10000);
  }

  void TrayMenuAndWindowCommands() {
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    QStringList menu;
    for (QAction* action : sheet.TrayMenu()->actions())
      menu << (action->isSeparator() ? QString("-") : action->text() + "=" + action->objectName());
    QCOMPARE(menu, QStringList({"&Disconnect=1003", "-", "Program Options...=1006", "Skybin Settings...=1007",
                                "Show Monitor...=1014", "-", "&About Skybin!=1008"}));

    // "Show Monitor..." shows the window; a double click on the tray icon toggles it, twice returns it hidden.
    QVERIFY(!sheet.isVisible());
    sheet.TrayMenu()->actions().at(4)->trigger();
    QVERIFY(sheet.isVisible());
    sheet.OnTrayActivated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!sheet.isVisible());
    sheet.OnTrayActivated(QSystemTrayIcon::DoubleClick);
    QVERIFY(sheet.isVisible());
    sheet.OnTrayActivated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!sheet.isVisible());

    // A single click opens the menu (trays that deliver no right click).
    sheet.OnTrayActivated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY_WITH_TIMEOUT(sheet.TrayMenu()->isVisible(), 5000);
    sheet.TrayMenu()->hide();

    // The quit command ends the program.
    QSignalSpy quit(&sheet, &dlgTsdMonitor::quitRequested);
    sheet.OnCommand(IDM_MON_QUIT);
    QCOMPARE(quit.count(), 1);
  }

  // Without a tray (as here) the window is shown after the wait, and closing it minimises it: the program and
  // its window stay.
  void WithoutATrayTheWindowStandsInForIt() {
    dlgTsdMonitor::SetTrayWait(1000);
    dlgTsdMonitor sheet;
    QVERIFY(sheet.OpenWindow());
    QVERIFY(!sheet.TrayShown());
    QTRY_VERIFY_WITH_TIMEOUT(sheet.isVisible(), 10000);
    sheet.close();
    QVERIFY(sheet.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(sheet.isMinimized(), 5000);
    QVERIFY(FindWindowA(nullptr, TSMON_TITLE));
  }

  // Disconnect with the letter stored without a colon cancels "S:"; without a connection the caches stay and
  // the program ends anyway.
  void DisconnectEndsTheProgramWhatever() {
    SaveSite("S");
    dlgTsdMonitor sheet;
    QSignalSpy quit(&sheet, &dlgTsdMonitor::quitRequested);
    sheet.OnCommand(IDM_MON_DISCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 20000);
  }

 private:
  std::unique_ptr<skybin_test::TempDir> m_pDir;
};

QTEST_MAIN(dlgTsdMonitorTest)
#include "dlgTsdMonitor_test.moc"
