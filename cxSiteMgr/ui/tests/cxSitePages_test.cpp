// The settings sheets under the offscreen platform: the user and proxy page's load and save rules on existing and
// new sites (Apply, OK, Cancel, the site reloaded before it is saved, a password not to be kept, the proxy port's
// text, the proxy switch), the page lent to the shell, and the log-file page of the application settings.
// Screenshots go to SKYBIN_SCREENSHOT_DIR. Threading: the test thread is the application's thread.
#include "cxSiteMgr/cxSitePages.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxTools/cxRegistry.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgTsdAppLogFiles.h"
#include "dlgTsdSiteUser.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::SaveScreenshot;
using skybin_test::Control;

struct Message {
  QString text;
  UINT flags;
};
std::vector<Message> g_messages;

int RecordMessage(HWND, const char* text, const char*, UINT flags) {
  g_messages.push_back({QString::fromUtf8(text), flags});
  return platform::DefaultMessageAnswer(flags);
}

// The text of a value of the site "Skybin" as the registry holds it.
QString StoredValue(const char* name) {
  cxRegistry key;
  char buffer[512] = "";
  if (!key.RegOpenRead(HKEY_CURRENT_USER, "SoftWare\\Skybin\\FTP-Sites\\Skybin")) return QString();
  if (!key.RegGetStr(name, buffer, sizeof buffer)) return QString();
  return QString::fromUtf8(buffer);
}

void StoreValue(const char* name, const char* text) {
  cxRegistry key;
  QVERIFY(key.RegOpenWrite(HKEY_CURRENT_USER, "SoftWare\\Skybin\\FTP-Sites\\Skybin"));
  QVERIFY(key.RegPutStr(name, text));
}

}  // namespace

class cxSitePagesTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    qputenv("SKYBIN_ROOT", QByteArray::fromStdString(m_pDir->path() + "/root"));
    platform::DriveCDir();
    g_messages.clear();
    CXQT_InstallPresenters();
    CXSMGR_RegisterDialogs();
    platform::SetMessagePresenter(RecordMessage);
  }
  void cleanup() {
    CXQT_RemovePresenters();
    m_pDir.reset();
  }

  void ProxyPortText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<int>("port");
    QTest::newRow("number") << "8080" << 1 << 8080;
    QTest::newRow("spaces around") << " 3128 " << 1 << 3128;
    QTest::newRow("highest") << "65535" << 1 << 65535;
    QTest::newRow("not a number") << "abc" << 1 << 0;
    QTest::newRow("empty") << "" << 1 << 0;
    QTest::newRow("digits then letters") << "80x" << 1 << 0;
    QTest::newRow("zero") << "0" << 0 << -1;
    QTest::newRow("too large") << "65536" << 0 << -1;
    QTest::newRow("far too large") << "99999999999999999999" << 0 << -1;
    QTest::newRow("negative") << "-5" << 0 << -1;
  }
  void ProxyPortText() {
    QFETCH(QString, text);
    QFETCH(int, accepted);
    QFETCH(int, port);
    DWORD value = 0xFFFFFFFFu;
    QCOMPARE(CXSMGR_ProxyPortFromText(text.toUtf8().constData(), &value), accepted);
    QCOMPARE(static_cast<int>(value), port);
  }

  // An existing site: Apply appears once something changed; OK saves what the page shows (the password in its
  // stored form); the page shows the site's values with address and port greyed while the proxy is off.
  void ExistingSiteSavesOnOk() {
    cxSiteParams site = SavedSite(1);
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    QCOMPARE(sheet.windowTitle(), QString("Skybin Information"));
    auto* apply = Control<QPushButton>(&sheet, 12321);
    QVERIFY(apply && !apply->isEnabled());
    QVERIFY(!Control<QPushButton>(&sheet, 9)->isVisible());  // no help pages here
    QCOMPARE(Control<QLineEdit>(&sheet, 3018)->text(), QString("bob"));
    QCOMPARE(Control<QLineEdit>(&sheet, 3019)->echoMode(), QLineEdit::Password);
    QVERIFY(!Control<QLineEdit>(&sheet, 5048)->isEnabled());
    QVERIFY(!Control<QLineEdit>(&sheet, 5049)->isEnabled());
    QCOMPARE(Control<QLineEdit>(&sheet, 5049)->text(), QString("80"));
    Control<QLineEdit>(&sheet, 3019)->setText("new secret");
    QVERIFY(apply->isEnabled());
    SaveScreenshot(&sheet, "cxSitePages_site");
    Control<QPushButton>(&sheet, IDOK)->click();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    cxSiteParams stored;
    QVERIFY(stored.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(stored.GetPassword()), QString("new secret"));
    QVERIFY(!StoredValue("PassWord").isEmpty());
    QVERIFY(StoredValue("PassWord") != "new secret");
  }

  // Cancel saves nothing, and neither does OK without changes: a value another program wrote meanwhile stays.
  void NothingSavedWithoutChanges_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("edit");
    QTest::newRow("cancel after edits") << IDCANCEL << true;
    QTest::newRow("cancel") << IDCANCEL << false;
    QTest::newRow("ok without changes") << IDOK << false;
  }
  void NothingSavedWithoutChanges() {
    QFETCH(int, button);
    QFETCH(bool, edit);
    cxSiteParams site = SavedSite(1);
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    StoreValue("LoginName", "changed elsewhere");
    if (edit) {
      Control<QLineEdit>(&sheet, 3018)->setText("typed");
      Control<QCheckBox>(&sheet, 5047)->setChecked(true);
    }
    Control<QPushButton>(&sheet, button)->click();
    QCOMPARE(StoredValue("LoginName"), QString("changed elsewhere"));
    QCOMPARE(StoredValue("ProxyEnabled"), QString("0"));
  }

  // Apply and OK load the site afresh before saving the page's values, so what another program changed
  // meanwhile survives; after Apply, Cancel reads Close.
  void ApplyReloadsTheSiteFirst() {
    cxSiteParams site = SavedSite(1);
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    StoreValue("Description", "written elsewhere");
    StoreValue("Tessel", "Q:");
    Control<QLineEdit>(&sheet, 3018)->setText("carol");
    Control<QPushButton>(&sheet, 12321)->click();
    QCOMPARE(Control<QPushButton>(&sheet, IDCANCEL)->text(), QString("Close"));
    QVERIFY(!Control<QPushButton>(&sheet, 12321)->isEnabled());
    QCOMPARE(StoredValue("LoginName"), QString("carol"));
    QCOMPARE(StoredValue("Description"), QString("written elsewhere"));
    QCOMPARE(StoredValue("Tessel"), QString("Q:"));
    QCOMPARE(QString(site.GetDescription()), QString("written elsewhere"));
  }

  // A site that does not keep its credentials never gets the page's password into the registry; the object keeps
  // it for its caller (the launcher takes it back).
  void PasswordNotKeptIsNeverSaved() {
    cxSiteParams site = SavedSite(0);
    StoreValue("PassWord", "");
    site.SetPassword("typed in the launcher");
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    QCOMPARE(Control<QLineEdit>(&sheet, 3019)->text(), QString("typed in the launcher"));
    Control<QLineEdit>(&sheet, 5048)->setText("proxy.example");
    Control<QPushButton>(&sheet, IDOK)->click();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    cxSiteParams stored;
    QVERIFY(stored.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(stored.GetPassword()), QString());
    QCOMPARE(QString(stored.GetProxyAddress()), QString("proxy.example"));
    QCOMPARE(QString(site.GetPassword()), QString("typed in the launcher"));
  }

  // The proxy switch greys address and port at once; their texts are still saved. The port's text: "abc" saves
  // 0, a number outside 1 to 65535 is refused with a message and the sheet stays, nothing saved.
  void ProxyFields_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<int>("storedPort");
    QTest::newRow("number") << "3128" << true << 3128;
    QTest::newRow("abc") << "abc" << true << 0;
    QTest::newRow("out of range") << "70000" << false << 80;
    QTest::newRow("zero") << "0" << false << 80;
  }
  void ProxyFields() {
    QFETCH(QString, port);
    QFETCH(bool, saved);
    QFETCH(int, storedPort);
    cxSiteParams site = SavedSite(1);
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    auto* proxy = Control<QCheckBox>(&sheet, 5047);
    proxy->click();
    QVERIFY(Control<QLineEdit>(&sheet, 5048)->isEnabled() && Control<QLineEdit>(&sheet, 5049)->isEnabled());
    Control<QLineEdit>(&sheet, 5048)->setText("proxy.example");
    Control<QLineEdit>(&sheet, 5049)->setText(port);
    proxy->click();
    QVERIFY(!Control<QLineEdit>(&sheet, 5048)->isEnabled() && !Control<QLineEdit>(&sheet, 5049)->isEnabled());
    Control<QPushButton>(&sheet, IDOK)->click();
    cxSiteParams stored;
    QVERIFY(stored.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(int(stored.GetProxyPort()), storedPort);
    QCOMPARE(stored.GetProxyEnabled(), 0);
    if (saved) {
      QVERIFY(g_messages.empty());
      QCOMPARE(sheet.result(), int(QDialog::Accepted));
      QCOMPARE(QString(stored.GetProxyAddress()), QString("proxy.example"));
    } else {
      QCOMPARE(g_messages.size(), size_t(1));
      QCOMPARE(g_messages[0].text, QString("The proxy port must be a number from 1 to 65535."));
      QVERIFY(sheet.isVisible());
      QCOMPARE(QString(stored.GetProxyAddress()), QString());
    }
  }

  // A new site (id 0): no Apply, and OK only updates the object; its caller saves it.
  void NewSiteIsOnlyUpdated() {
    cxSiteParams site;
    site.SITE_InitParams(1);
    site.SetSiteName(CXSITE_SKYBIN_NAME);
    dlgTsdSiteWizard sheet(&site);
    sheet.show();
    QVERIFY(!Control<QPushButton>(&sheet, 12321));
    Control<QLineEdit>(&sheet, 3018)->setText("dave");
    Control<QLineEdit>(&sheet, 5049)->setText("abc");
    Control<QCheckBox>(&sheet, 5050)->setChecked(false);
    Control<QPushButton>(&sheet, IDOK)->click();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    QCOMPARE(QString(site.GetUsername()), QString("dave"));
    QCOMPARE(int(site.GetProxyPort()), 0);
    QCOMPARE(site.GetLaunchExplorer(), 0);
    QCOMPARE(site.GetSiteId(), DWORD(0));
    cxSiteParams stored;
    QVERIFY(!stored.SITE_LoadParams(CXSITE_SKYBIN_NAME));
  }

  // The page lent to the shell opens the sheet on its site through the dialog presenter; a page refused beside it
  // leaves it usable.
  void PageLentToTheShell() {
    cxSiteParams saved = SavedSite(1);
    cxSiteParams site;
    HPROPSHEETPAGE accepted = nullptr, refused = nullptr;
    QCOMPARE(site.TSD_AddPages(saved.GetSiteId(), &cxSitePagesTest::Accept, reinterpret_cast<LPARAM>(&accepted)), 1);
    // A refused page is destroyed at once (its record is gone: it is never looked at again); the accepted one
    // stays usable.
    QCOMPARE(site.TSD_AddPages(saved.GetSiteId(), &cxSitePagesTest::Refuse, reinterpret_cast<LPARAM>(&refused)), 1);
    QVERIFY(refused && refused != accepted);
    QCOMPARE(CXSMGR_IsSitePage(accepted), 1);
    QString title, user;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      title = modal->windowTitle();
      user = Control<QLineEdit>(modal, 3018)->text();
      Control<QPushButton>(modal, IDCANCEL)->click();
    });
    QCOMPARE(platform::ShowDialog(nullptr, accepted->m_pszDialogName, accepted), IDCANCEL);
    QCOMPARE(title, QString("Skybin Information"));
    QCOMPARE(user, QString("bob"));
  }

  // With the help pages beside the programs, Help shows and opens the sheet's page; F1 opens it at the anchor of
  // the control with the focus.
  void HelpPagesWhenShipped() {
    std::string help = m_pDir->path() + "/help", bin = m_pDir->path() + "/bin";
    QDir().mkpath(QString::fromStdString(help));
    QDir().mkpath(QString::fromStdString(bin));
    skybin_test::WriteHostFile(help + "/sbSMgr.html", "<html></html>");
    skybin_test::WriteHostFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> " + bin + "/opened\n");
    chmod((bin + "/xdg-open").c_str(), 0700);
    QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin + ":") + path);
    qputenv("SKYBIN_HELP_DIR", QByteArray::fromStdString(help));
    cxSiteParams site = SavedSite(1);
    {
      dlgTsdSiteWizard sheet(&site);
      sheet.show();
      QVERIFY(Control<QPushButton>(&sheet, 9)->isVisible());
      Control<QPushButton>(&sheet, 9)->click();
      Control<QLineEdit>(&sheet, 3018)->setFocus();
      QTest::keyClick(Control<QLineEdit>(&sheet, 3018), Qt::Key_F1);
    }
    qunsetenv("SKYBIN_HELP_DIR");
    QString opened;
    QTRY_VERIFY_WITH_TIMEOUT((opened = ReadText(bin + "/opened")).count('\n') == 2, 10000);
    qputenv("PATH", path);
    QString page = QUrl::fromLocalFile(QString::fromStdString(help + "/sbSMgr.html")).toString();
    // The two openers run beside each other: their lines come in either order.
    QStringList lines = opened.split('\n', Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines, QStringList({page, page + "#3018"}));
  }

  // The application settings on a fresh system: the user-mode log on, the driver log off, both names under the
  // cache root; OK writes every application value.
  void LogPageOnAFreshSystem() {
    dlgTsdAppParams sheet;
    sheet.show();
    QCOMPARE(sheet.windowTitle(), QString("Application Settings"));
    cxAppParams defaults;
    QVERIFY(Control<QCheckBox>(&sheet, 3008)->isChecked());
    QVERIFY(!Control<QCheckBox>(&sheet, 3012)->isChecked());
    QCOMPARE(Control<QLineEdit>(&sheet, 3010)->text(), QString(defaults.GetTSDLogfileName()));
    QCOMPARE(Control<QLineEdit>(&sheet, 3011)->text(), QString(defaults.GetVXDLogfileName()));
    QVERIFY(Control<QLineEdit>(&sheet, 3010)->text().startsWith(defaults.GetDefCacheDir()));
    Control<QCheckBox>(&sheet, 3012)->setChecked(true);
    SaveScreenshot(&sheet, "cxSitePages_logfiles");
    Control<QPushButton>(&sheet, IDOK)->click();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    cxAppParams stored;
    QCOMPARE(stored.APP_LoadParams(), 1);
    QCOMPARE(stored.GetVXDLogfileEnabled(), 1);
    QCOMPARE(stored.GetTSDLogfileEnabled(), 1);
    cxRegistry key;
    QVERIFY(key.RegOpenRead(HKEY_CURRENT_USER, CXAPP_SETTINGS_PATH));
    char value[600];
    for (const char* name :
         {"DebugLog-TSD", "DebugLogName-TSD", "DebugLog-VXD", "DebugLogName-VXD", "DefCacheDir", "TsdMonLoc"})
      QVERIFY2(key.RegGetStr(name, value, sizeof value), name);
  }

  // Cancel leaves the application settings as they were.
  void LogPageCancelSavesNothing() {
    dlgTsdAppParams sheet;
    sheet.show();
    Control<QLineEdit>(&sheet, 3010)->setText("C:\\elsewhere.log");
    Control<QPushButton>(&sheet, IDCANCEL)->click();
    cxAppParams stored;
    QCOMPARE(stored.APP_LoadParams(), 0);
  }

  void ViewingAMissingLogfileSaysSo() {
    dlgTsdAppParams sheet;
    sheet.show();
    Control<QLineEdit>(&sheet, 3011)->setText("C:\\no such folder\\none.log");
    Control<QPushButton>(&sheet, 3017)->click();
    QCOMPARE(g_messages.size(), size_t(1));
    QCOMPARE(g_messages[0].text,
             QString("Unable to display logfile. Either the file does not exist, or it is currently locked."));
    QCOMPARE(g_messages[0].flags & 0xF0u, UINT(MB_ICONINFORMATION));
  }

 private:
  static BOOL Refuse(HPROPSHEETPAGE page, LPARAM value) {
    *reinterpret_cast<HPROPSHEETPAGE*>(value) = page;
    return FALSE;
  }
  static BOOL Accept(HPROPSHEETPAGE page, LPARAM value) {
    *reinterpret_cast<HPROPSHEETPAGE*>(value) = page;
    return TRUE;
  }

  // The site "Skybin" for bob, saved (so it has an id), keeping credentials or not.
  static cxSiteParams SavedSite(int keep) {
    cxSiteParams site;
    site.SITE_InitParams(1);
    site.SetSiteName(CXSITE_SKYBIN_NAME);
    site.SetURL("127.0.0.1:1");
    site.SetUsername("bob");
    site.SetPassword("old secret");
    site.SetSaveUserPass(keep);
    site.SITE_SaveParams(CXSITE_SKYBIN_NAME);
    return site;
  }

  static QString ReadText(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  std::unique_ptr<skybin_test::TempDir> m_pDir;
};

QTEST_MAIN(cxSitePagesTest)
#include "cxSitePages_test.moc"
