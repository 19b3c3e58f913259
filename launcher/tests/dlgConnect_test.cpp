// The launcher under the offscreen platform: its start-up rules (letters offered, the site made at first start
// with and without the browser's proxy, saved credentials) and Connect against the reference service on loopback
// (the percent texts, each failure's message, the upgrade offer), up to a drive mapped by a skybind child and the
// file manager opened on it. Screenshots go to SKYBIN_SCREENSHOT_DIR. Threading: the test thread is the
// application's thread; skybind runs as a child process, stopped by its pid.
#include "dlgConnect.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "ServerFixture.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxSiteMgrUi/cxSiteMgrUi.h"
#include "cxToolsUi/cxQtUi.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "platform/wnet.h"
#include "sbEngine/sbProtocol.h"
#include "sbLauncher.h"
#include "skybin_test/Programs.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::SaveScreenshot;
using skybin_test::Control;

// One message box request as the presenter received it. The tests read it after the click or
// constructor that raised it has returned, so the texts are kept as copies rather than as the
// pointers passed in.
struct Message {
  QString caption;
  QString text;
  UINT flags;
};
// Filled in the order the boxes were asked for, so g_messages[0] is the first one. init() empties
// it before each test and each data row.
std::vector<Message> g_messages;
std::deque<int> g_answers;  // answers for the next questions; IDNO/IDOK when empty

// Stands in for the message boxes: it notes the request and answers at once, so Connect and the
// dialog's constructor never wait for a user. Queued answers are used up from the front, one per
// box; once the queue is empty, the platform's default answer for the given flags is returned.
int RecordMessage(HWND, const char* text, const char* caption, UINT flags) {
  g_messages.push_back({QString::fromUtf8(caption), QString::fromUtf8(text), flags});
  if (!g_answers.empty()) {
    int answer = g_answers.front();
    g_answers.pop_front();
    return answer;
  }
  return platform::DefaultMessageAnswer(flags);
}

}  // namespace

// Qt Test runs each private slot as a test, once per row of its _data function, with init() before
// and cleanup() after each run. One object serves all runs, so the members outlive a test and
// cleanup() has to put them back.
class dlgConnectTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    skybin_test::UsePlatformIn(m_pDir->path(), m_pDir->path() + "/no-skybind");
    platform::DriveCDir();
    // A proxy set in the environment of whoever runs the tests would make the first dialog ask its
    // question, and FirstStartWithoutProxy expects no message at all.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    QDir().mkpath(QString::fromStdString(m_pDir->path() + "/bin"));
    // The desktop's opener, recording what it was asked to open.
    std::string opener = m_pDir->path() + "/bin/xdg-open";
    skybin_test::WriteHostFile(opener, "#!/bin/sh\necho \"$1\" >> " + m_pDir->path() + "/opened\n");
    // The owner's execute bit is needed: a search along PATH passes over a file that cannot be
    // executed.
    chmod(opener.c_str(), 0700);
    m_sPath = qgetenv("PATH");
    // The test's own bin directory comes first, so its xdg-open is found before the desktop's. The
    // old value stays behind it for other programs and is kept in m_sPath for cleanup().
    qputenv("PATH", QByteArray::fromStdString(m_pDir->path() + "/bin:") + m_sPath);
    g_messages.clear();
    g_answers.clear();
    CXQT_InstallPresenters();
    CXSMGR_RegisterDialogs();
    // Has to follow CXQT_InstallPresenters(), which puts in the real message boxes. The other way
    // round, RecordMessage would be replaced and a message would wait for a click.
    platform::SetMessagePresenter(RecordMessage);
  }

  // Runs after a failed test too. The order matters: StopSkybind() still builds a path from
  // m_pDir, and the child is stopped before the service it may be talking to goes away, so the
  // directory object is released last.
  void cleanup() {
    CXQT_RemovePresenters();
    StopSkybind();
    m_pService.reset();
    qputenv("PATH", m_sPath);
    m_pDir.reset();
  }

  void ProxyVariableIsParsed_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("host and port") << "proxy.example:3128" << true << "proxy.example"
                                   << "3128";
    // The password holds a colon itself, so the credentials must be gone before the split at the
    // first ':'. What is left after removing scheme, credentials and path is "proxy.example:8080";
    // splitting earlier would cut inside "ann:se:cret".
    QTest::newRow("scheme, credentials, path") << "http://ann:se:cret@proxy.example:8080/pac" << true << "proxy.example"
                                               << "8080";
    QTest::newRow("no port") << "https://proxy.example/" << true << "proxy.example"
                             << "80";
    QTest::newRow("address only") << "10.0.0.1" << true << "10.0.0.1"
                                  << "80";
    QTest::newRow("empty") << "" << false << ""
                           << "";
    QTest::newRow("scheme only") << "http://" << false << ""
                                 << "";
    QTest::newRow("port not a number") << "proxy.example:abc" << false << ""
                                       << "";
    QTest::newRow("port zero") << "proxy.example:0" << false << ""
                               << "";
    // 70000 has to be refused as a number, before it is narrowed: stored in 16 bits it would turn
    // into 70000 - 65536 = 4464 and look like a valid port.
    QTest::newRow("port too large") << "proxy.example:70000" << false << ""
                                    << "";
    QTest::newRow("highest port") << "proxy.example:65535" << true << "proxy.example"
                                  << "65535";
  }
  void ProxyVariableIsParsed() {
    QFETCH(QString, value);
    QFETCH(bool, usable);
    QFETCH(QString, address);
    QFETCH(QString, port);
    // Both start empty, so the empty address and port expected in the unusable rows also prove
    // that a refused value leaves the outputs untouched.
    std::string gotAddress, gotPort;
    QCOMPARE(SKYBIN_ParseProxy(value.toUtf8().constData(), &gotAddress, &gotPort), usable);
    QCOMPARE(QString::fromStdString(gotAddress), address);
    QCOMPARE(QString::fromStdString(gotPort), port);
  }

  void UpgradeAddressesAreWebPagesOnly_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("http") << "http://www.skybin.example/download/sbwin9x.exe" << true;
    // The scheme is compared without regard to case, while the next rows show that other schemes,
    // a bare path and a scheme with nothing after it are refused.
    QTest::newRow("https upper case") << "HTTPS://www.skybin.example/new" << true;
    QTest::newRow("file") << "file:///tmp/setup.exe" << false;
    QTest::newRow("no scheme") << "/tmp/setup.exe" << false;
    QTest::newRow("scheme alone") << "http://" << false;
    QTest::newRow("white space") << "http://a.example/x y" << false;
  }
  void UpgradeAddressesAreWebPagesOnly() {
    QFETCH(QString, url);
    QFETCH(bool, opened);
    QCOMPARE(SKYBIN_IsUpgradeAddress(url.toUtf8().constData()), opened);
  }

  // Worked values: 750 of 0 to 1500 gives 750 * 100 / 1500 = 50. Position 150 of 100 gives 150,
  // shown modulo 100 as "50%", while exactly 100 stays "100%" instead of becoming 0. The range 5
  // to 5 has no width to divide by and must give "0%".
  void StatusPercentText_data() {
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << 0 << 100 << 10 << "10%";
    QTest::newRow("whole") << 0 << 100 << 100 << "100%";
    QTest::newRow("transfer") << 0 << 1500 << 750 << "50%";
    QTest::newRow("past the end wraps") << 0 << 100 << 150 << "50%";
    QTest::newRow("empty range") << 5 << 5 << 5 << "0%";
  }
  void StatusPercentText() {
    QFETCH(int, lower);
    QFETCH(int, upper);
    QFETCH(int, position);
    QFETCH(QString, text);
    sbStatusProgress progress;
    QCOMPARE(QString::fromStdString(progress.PercentText()), QString(" 0 %"));
    progress.SetRange(lower, upper);
    progress.SetPos(position);
    QCOMPARE(QString::fromStdString(progress.PercentText()), text);
  }

  // First start without a proxy: the site is made with the service host, nothing is asked, every letter but C:
  // and Z: is offered with X: selected, and Connect waits for an account.
  void FirstStartWithoutProxy() {
    // The constructor alone prepares and saves the site; neither show() nor a click is needed
    // before it can be loaded below.
    dlgConnect dialog;
    QVERIFY(g_messages.empty());
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(site.GetURL()), QString(sbProtocol::kDefaultServiceHost));
    QCOMPARE(site.GetProxyEnabled(), 0);
    QCOMPARE(QString(site.GetUsername()), QString());
    auto* drives = Control<QComboBox>(&dialog, 1002);
    QStringList offered;
    for (int i = 0; i < drives->count(); ++i) offered << drives->itemText(i);
    // D to Y are the letters 4 to 25 of the alphabet, so 25 - 4 + 1 = 22 entries. The count holds
    // because nothing is mounted in the test's fresh root.
    QCOMPARE(offered.size(), 22);
    QVERIFY(!offered.contains("C:") && !offered.contains("Z:"));
    QCOMPARE(offered.first(), QString("D:"));
    QCOMPARE(drives->currentText(), QString("X:"));
    auto* connectButton = Control<QPushButton>(&dialog, 1004);
    QVERIFY(!connectButton->isEnabled());
    Control<QLineEdit>(&dialog, 1000)->setText("alice");
    // A user name by itself is not enough: the button stays disabled until the password field has
    // text as well.
    QVERIFY(!connectButton->isEnabled());
    Control<QLineEdit>(&dialog, 1001)->setText("secret");
    QVERIFY(connectButton->isEnabled());
    dialog.show();
    SaveScreenshot(&dialog, "launcher");
  }

  void FirstStartWithProxy_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("enabled");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("yes") << "http_proxy"
                         << "http://ann:pw@proxy.example:3128/" << IDYES << 1 << "proxy.example" << 3128;
    QTest::newRow("yes, no port") << "HTTP_PROXY"
                                  << "proxy.example" << IDYES << 1 << "proxy.example" << 80;
    // Declining must leave the site's own values alone: the expected port is 80 with an empty
    // address, so the 3128 of the variable may not show up in the site.
    QTest::newRow("no") << "http_proxy"
                        << "proxy.example:3128" << IDNO << 0 << "" << 80;
  }
  void FirstStartWithProxy() {
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(int, answer);
    QFETCH(int, enabled);
    QFETCH(QString, address);
    QFETCH(int, port);
    qputenv(variable.toUtf8().constData(), value.toUtf8());
    // Queued before the dialog exists, because the question is asked while its constructor runs.
    g_answers.push_back(answer);
    {
      dlgConnect dialog;
      QCOMPARE(g_messages.size(), size_t(1));
      QCOMPARE(g_messages[0].caption, QString("Skybin, Inc."));
      QVERIFY(g_messages[0].text.startsWith("Skybin has detected that a proxy server is being used"));
      QCOMPARE(g_messages[0].flags & MB_TYPEMASK, UINT(MB_YESNO));
      // The message box flags keep the button set in the lowest four bits and the icon in the next
      // four, hence the mask 0xF0.
      QCOMPARE(g_messages[0].flags & 0xF0u, UINT(MB_ICONQUESTION));
    }
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(site.GetProxyEnabled(), enabled);
    QCOMPARE(QString(site.GetProxyAddress()), address);
    QCOMPARE(int(site.GetProxyPort()), port);
    // The site exists now: later starts ask nothing.
    dlgConnect again;
    // The list was not cleared after the first dialog, so a size still at 1 shows that the second
    // one asked nothing.
    QCOMPARE(g_messages.size(), size_t(1));
    // A failed check above returns before this line; init() removes both variables as well, so the
    // next row starts without them either way.
    qunsetenv(variable.toUtf8().constData());
  }

  void SavedCredentials_data() {
    QTest::addColumn<int>("keep");
    QTest::newRow("kept") << 1;
    QTest::newRow("not kept") << 0;
  }
  // Both rows save the same name and password and differ only in the keep flag, so empty fields in
  // the second row come from that flag. The Connect button follows the fields: enabled when both
  // were filled in. The drive is saved as "q:" and must still select the entry "Q:". The host is
  // not contacted, as Connect is not pressed.
  void SavedCredentials() {
    QFETCH(int, keep);
    SaveSite("127.0.0.1:1", "bob", "hunter2", keep, "q:");
    dlgConnect dialog;
    QCOMPARE(Control<QLineEdit>(&dialog, 1000)->text(), keep ? QString("bob") : QString());
    QCOMPARE(Control<QLineEdit>(&dialog, 1001)->text(), keep ? QString("hunter2") : QString());
    QCOMPARE(Control<QCheckBox>(&dialog, 1008)->isChecked(), keep != 0);
    QCOMPARE(Control<QComboBox>(&dialog, 1002)->currentText(), QString("Q:"));
    QCOMPARE(Control<QPushButton>(&dialog, 1004)->isEnabled(), keep != 0);
  }

  // Settings shows the site sheet with the dialog's account and takes back what it saved; Sign up opens the
  // service's home page; the About entry shows the launcher's own version record.
  void SettingsSignUpAndAbout() {
    SaveSite("127.0.0.1:1", "bob", "hunter2", 1, "X:");
    dlgConnect dialog;
    dialog.show();
    // Differs from the saved "bob", so the sheet showing "typed" proves it was given the dialog's
    // current text and not the stored name.
    Control<QLineEdit>(&dialog, 1000)->setText("typed");
    QString shownUser;
    // Queued before the click because click() does not return while the modal sheet is open; the
    // timer fires inside the sheet's own event loop and works it from there. If no sheet came up,
    // shownUser stays empty and the comparison below fails.
    QTimer::singleShot(0, [&] {
      QWidget* sheet = QApplication::activeModalWidget();
      if (!sheet) return;
      shownUser = Control<QLineEdit>(sheet, 3018)->text();
      Control<QLineEdit>(sheet, 3018)->setText("erin");
      Control<QPushButton>(sheet, IDOK)->click();
    });
    Control<QPushButton>(&dialog, 1003)->click();
    QCOMPARE(shownUser, QString("typed"));
    QCOMPARE(Control<QLineEdit>(&dialog, 1000)->text(), QString("erin"));
    cxSiteParams stored;
    QVERIFY(stored.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(stored.GetUsername()), QString("erin"));

    Control<QPushButton>(&dialog, 1006)->click();
    QString opened;
    // The opener is a separate process that writes its file some time after the click has
    // returned, so the file is polled for up to ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!(opened = Opened()).isEmpty(), 10000);
    QCOMPARE(opened, QString(SKYBIN_HOME_PAGE "\n"));

    QString title, description;
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box) return;
      title = box->windowTitle();
      description = qobject_cast<QLabel*>(CXQT_Control(box, 6004))->text();
      SaveScreenshot(box, "launcher_about");
      Control<QPushButton>(box, 1)->click();
    });
    // The action is looked up by its object name, which is the command number written as text:
    // "16".
    auto* about = dialog.findChild<QAction*>(QString::number(IDM_ABOUTBOX));
    QVERIFY(about);
    QCOMPARE(about->text(), QString("&About Skybin..."));
    // Blocks until the About box is closed, just as the Settings click does, so title and
    // description are filled in by the time it returns.
    about->trigger();
    QCOMPARE(title, QString("About Skybin!"));
    QCOMPARE(description, QString("Skybin launcher"));
  }

  // Connect against the service up to the drive: every step's percent text, the drive mapped by skybind, the
  // file manager opened on it, and the launcher ended.
  void ConnectMapsTheDrive() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    StartService(sbServer::ServiceOptions());
    // Saved without account and drive, so the values read back from the site at the end can only
    // come from what was entered in the dialog.
    SaveSite(m_sHost, "", "", 1, "");
    // The mapping goes through this process, so it must be running before Connect is pressed.
    // Without it the sequence ends after "90%" with error 1222, as the "no system process" row of
    // ConnectFailures shows.
    StartSkybind();
    dlgConnect dialog;
    dialog.show();
    QStringList percents;
    // Connected before the click, since the whole sequence runs inside it and the list is complete
    // when click() returns. The picture is taken from within the signal because the status window
    // is gone once Connect has finished.
    connect(&dialog, &dlgConnect::statusPercentChanged, this, [&](QWidget* status, const QString& percent) {
      percents << percent;
      if (percent == "50%") SaveScreenshot(status, "launcher_status");
    });
    Control<QLineEdit>(&dialog, 1000)->setText(sbServerTest::kUser);
    Control<QLineEdit>(&dialog, 1001)->setText(sbServerTest::kPassword);
    Control<QComboBox>(&dialog, 1002)->setCurrentText("X:");
    Control<QPushButton>(&dialog, 1004)->click();
    // Checked first, so that a failure reports the text of the launcher's own message instead of
    // just a shorter list of percents.
    QVERIFY2(g_messages.empty(), g_messages.empty() ? "" : qPrintable(g_messages[0].text));
    QCOMPARE(percents, QStringList({"10%", "25%", "50%", "75%", "90%", "100%"}));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The main dialog is disabled while the status window exists; this shows that it was enabled
    // again even though the launcher is ending.
    QVERIFY(dialog.isEnabled());

    std::vector<platform::Redirection> drives;
    QVERIFY(platform::WNetListRedirections(&drives));
    QCOMPARE(drives.size(), size_t(1));
    QCOMPARE(QString::fromStdString(drives[0].m_sLocal), QString("X:"));
    QString mountPoint = QString::fromStdString(drives[0].m_sMountPoint);
    QString opened;
    QTRY_VERIFY_WITH_TIMEOUT(!(opened = Opened()).isEmpty(), 10000);
    while (opened.endsWith('\n') || opened.endsWith('/')) opened.chop(1);
    // The loop above took off the newline written by the opener script and any slash at the end,
    // so the bare directory paths are compared.
    QCOMPARE(opened, mountPoint);
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QCOMPARE(QString(site.GetTessel()), QString("X:"));
    QCOMPARE(QString(site.GetUsername()), QString(sbServerTest::kUser));
    // Returns 0 on success. TRUE forces the disconnect even if files on the drive are still open,
    // for example by whatever looked at the mount, so nothing is left mounted for cleanup().
    QCOMPARE(WNetCancelConnection2A("X:", 0, TRUE), DWORD(0));
  }

  // A message box the provider raises in skybind while it serves the launcher's call is shown by the launcher
  // as its own QMessageBox: here the site, connected on X: to one host, is refused on Y: under another name of
  // that service, and the launcher then shows its mapping error.
  void SystemProcessMessagesShowInTheLauncher() {
    if (!skybin_test::FuseAvailable()) QSKIP("/dev/fuse cannot be opened here: no drive can be mounted");
    StartService(sbServer::ServiceOptions());
    SaveSite(m_sHost, sbServerTest::kUser, sbServerTest::kPassword, 1, "X:");
    StartSkybind();
    {
      // Account and drive come from the saved site, so Connect can be pressed without typing. This
      // dialog leaves X: mapped, which is what the second one collides with.
      dlgConnect first;
      first.show();
      Control<QPushButton>(&first, 1004)->click();
      QCOMPARE(first.result(), int(QDialog::Accepted));
    }
    cxSiteParams site;
    QVERIFY(site.SITE_LoadParams(CXSITE_SKYBIN_NAME));
    QVERIFY(site.SetURL(("localhost:" + std::to_string(m_pService->Port())).c_str()));
    QVERIFY(site.SITE_SaveParams(CXSITE_SKYBIN_NAME));

    CXQT_InstallPresenters();  // the real message boxes from here on
    struct Shown {
      QString caption, text;
      int icon;
    };
    QList<Shown> shown;
    QTimer watcher;
    QMessageBox* last = nullptr;
    // The second Connect blocks inside the click, but a modal box runs an event loop in which this
    // timer goes on firing. Every 20 ms it looks for an open message box, notes it and has it
    // closed, which lets the sequence continue to the next one.
    connect(&watcher, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A box can stay open over several ticks before its click is handled; remembering the last
      // one keeps it from being noted twice.
      if (!box || box == last) return;
      last = box;
      shown << Shown{box->windowTitle(), box->text(), box->icon()};
      // The click is queued rather than made here, and the box is its context object: should the
      // box be destroyed first, the call is dropped and does not touch a dead pointer.
      QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    watcher.start(20);
    dlgConnect second;
    second.show();
    Control<QComboBox>(&second, 1002)->setCurrentText("Y:");
    Control<QPushButton>(&second, 1004)->click();
    watcher.stop();
    // The order matters as well as the count: the provider's refusal comes up while the mapping
    // call is still being served, the launcher's own error only after that call has failed.
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].caption, QString("Skybin, Inc."));
    QCOMPARE(shown[0].icon, int(QMessageBox::Information));
    QVERIFY2(shown[0].text.startsWith("Error: this site is connected on your X: drive to "), qPrintable(shown[0].text));
    QCOMPARE(shown[1].caption, QString("Skybin"));
    QVERIFY2(shown[1].text.startsWith("Error: Unable to configure drive mapping.\n\nError Code: 67\n"),
             qPrintable(shown[1].text));
    QCOMPARE(second.result(), int(QDialog::Rejected));
    QCOMPARE(WNetCancelConnection2A("X:", 0, TRUE), DWORD(0));
  }

  // Each failure of Connect: its message, the steps reached, and the dialog staying for another attempt.
  void ConnectFailures_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("message");
    QTest::addColumn<UINT>("icon");
    QTest::addColumn<QStringList>("percents");
    QTest::newRow("service unreachable") << "unreachable"
                                         << "Skybin"
                                         << "Error: Unable to query client information.\n\nError Code: 2\n"
                                         << UINT(0) << QStringList({"10%", "25%"});
    QTest::newRow("login refused") << "password"
                                   << "Skybin, Inc."
                                   << "Unable to connect to Skybin!\n\nStatus: Login Failed; Code=3"
                                   << UINT(MB_ICONEXCLAMATION) << QStringList({"10%", "25%", "50%", "75%"});
    QTest::newRow("no system process")
        << "mapping"
        << "Skybin"
        << "Error: Unable to configure drive mapping.\n\nError Code: 1222\nError Details: The network is not present "
           "or not started."
        << UINT(0) << QStringList({"10%", "25%", "50%", "75%", "90%"});
  }
  // The service runs in every row and skybind in none. The "mapping" row therefore needs no
  // special handling: with the right host and password it gets as far as the drive and fails
  // there.
  void ConnectFailures() {
    QFETCH(QString, failure);
    QFETCH(QString, caption);
    QFETCH(QString, message);
    QFETCH(UINT, icon);
    QFETCH(QStringList, percents);
    StartService(sbServer::ServiceOptions());
    // The unreachable row points the site at port 1 of this computer, away from the service that
    // was just started.
    SaveSite(failure == "unreachable" ? "127.0.0.1:1" : m_sHost, "", "", 1, "");
    dlgConnect dialog;
    dialog.show();
    QStringList seen;
    connect(&dialog, &dlgConnect::statusPercentChanged, this,
            [&](QWidget*, const QString& percent) { seen << percent; });
    Control<QLineEdit>(&dialog, 1000)->setText(sbServerTest::kUser);
    Control<QLineEdit>(&dialog, 1001)->setText(failure == "password" ? "wrong" : sbServerTest::kPassword);
    Control<QPushButton>(&dialog, 1004)->click();
    QCOMPARE(g_messages.size(), size_t(1));
    QCOMPARE(g_messages[0].caption, caption);
    // Only the beginning is compared, since more text may follow the part given in the row.
    QVERIFY2(g_messages[0].text.startsWith(message), qPrintable(g_messages[0].text));
    QCOMPARE(g_messages[0].flags & 0xF0u, icon);
    QCOMPARE(seen, percents);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.isEnabled());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(Opened().isEmpty());
  }

  // The upgrade offer: its question, and what each answer leads to. A new client is never downloaded and run:
  // "Yes" opens its page in the browser and ends the launcher; a refused forced upgrade ends it without a login.
  void UpgradeOffer_data() {
    QTest::addColumn<int>("forced");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("opensPage");
    QTest::newRow("declined") << 0 << IDNO << false << true << false;
    QTest::newRow("forced, declined") << 1 << IDNO << true << false << false;
    QTest::newRow("accepted") << 0 << IDYES << true << false << true;
    QTest::newRow("forced, accepted") << 1 << IDYES << true << false << true;
  }
  void UpgradeOffer() {
    QFETCH(int, forced);
    QFETCH(int, answer);
    QFETCH(bool, ends);
    QFETCH(bool, loggedIn);
    QFETCH(bool, opensPage);
    sbServer::ServiceOptions options;
    options.clientVersion = "9.5";
    options.forceUpgrade = forced;
    // The tags are there to show that the service's text goes into the question as it is, without
    // being interpreted or removed.
    options.clientText = "Faster <b>transfers</b>";
    StartService(options);
    SaveSite(m_sHost, "", "", 1, "");
    g_answers.push_back(answer);
    dlgConnect dialog;
    dialog.show();
    Control<QLineEdit>(&dialog, 1000)->setText(sbServerTest::kUser);
    Control<QLineEdit>(&dialog, 1001)->setText(sbServerTest::kPassword);
    Control<QPushButton>(&dialog, 1004)->click();
    // Not a check for exactly one message: the declined row raises a second one when the mapping
    // fails. That one finds the answer queue empty and gets the default answer.
    QVERIFY(!g_messages.empty());
    const Message& question = g_messages[0];
    QCOMPARE(question.caption, QString("Skybin"));
    QCOMPARE(question.flags & MB_TYPEMASK, UINT(MB_YESNO));
    QVERIFY2(question.text.startsWith("A new version of the Skybin client is now available!\nThis new version "
                                      "contains the following features:\n***"),
             qPrintable(question.text));
    QVERIFY(question.text.contains("\n\nFaster <b>transfers</b>\n\n"));
    QString ending = forced ? "Before using the Skybin client, you must upgrade to this\nnew version. Would you like "
                              "to automatically upgrade at this time?"
                            : "************************************************************\nWould you like to "
                              "automatically upgrade at this time?";
    QVERIFY2(question.text.endsWith(ending), qPrintable(question.text));
    QCOMPARE(dialog.result() == QDialog::Accepted, ends);
    bool login = false;
    // The service's own log is the witness: a line containing "login" means that the account was
    // really sent, whatever the dialog displayed.
    for (const std::string& line : m_pService->LogLines()) login = login || line.find("login") != std::string::npos;
    QCOMPARE(login, loggedIn);
    if (opensPage) {
      QString opened;
      QTRY_VERIFY_WITH_TIMEOUT(!(opened = Opened()).isEmpty(), 10000);
      // The address is the site's host, port included, followed by the download path; the final
      // newline comes from the opener script.
      QCOMPARE(opened, "http://" + QString::fromStdString(m_sHost) + "/download/sbwin9x.exe\n");
    } else {
      QVERIFY(Opened().isEmpty());
    }
  }

 private:
  // The port is known only once the service is up, so m_sHost is set here and tests must call this
  // before saving a site that uses it.
  void StartService(const sbServer::ServiceOptions& options) {
    m_pService = std::make_unique<sbServerTest::TestService>(options);
    QVERIFY2(m_pService->Ok(), m_pService->Error().c_str());
    m_sHost = "127.0.0.1:" + std::to_string(m_pService->Port());
  }

  // Must run before the dialog is constructed: with a stored site the dialog loads it, and the
  // first-start steps with their proxy question are left out.
  static void SaveSite(const std::string& host, const char* user, const char* password, int keep, const char* drive) {
    cxSiteParams site;
    site.SITE_InitParams(1);
    site.SetSiteName(CXSITE_SKYBIN_NAME);
    QVERIFY(site.SetURL(host.c_str()));
    site.SetUsername(user);
    site.SetPassword(password);
    site.SetSaveUserPass(keep);
    site.SetTessel(drive);
    QVERIFY(site.SITE_SaveParams(CXSITE_SKYBIN_NAME));
  }

  // skybind as a child of the test, reached by the launcher's router calls.
  void StartSkybind() {
    // Returns once the router sees the process, waiting up to 20 seconds; a Connect pressed
    // earlier could still find no system process. The pid is kept in m_skybind so that cleanup()
    // can stop the child even when the test fails halfway.
    std::string output = m_pDir->path() + "/skybind.out";
    qputenv("SKYBIN_SKYBIND", SKYBIND_PROGRAM);
    m_skybind = skybin_test::StartChild(SKYBIND_PROGRAM, output);
    QVERIFY(m_skybind > 0);
    QTRY_VERIFY_WITH_TIMEOUT(platform::WNetSystemProcessRunning(), 20000);
  }

  // Stops the skybind child by its pid (bounded wait, then SIGKILL) and unmounts whatever it left.
  void StopSkybind() {
    // cleanup() calls this after every test, and most of them start no child; a pid of 0 or below
    // means there is nothing to stop.
    if (m_skybind <= 0) return;
    skybin_test::StopChild(m_skybind, std::chrono::seconds(90));
    // Reset before the check below, which returns on failure. The object lives on into the next
    // test, and a stale pid would be stopped a second time there.
    m_skybind = -1;
    QVERIFY(skybin_test::UnmountIfMounted(m_pDir->path() + "/drives/X"));
  }

  // All addresses and paths opened so far, one per line. A file that does not exist yet gives an
  // empty string, so "nothing opened" and "not opened yet" look the same and callers expecting an
  // entry have to poll.
  QString Opened() const {
    QFile file(QString::fromStdString(m_pDir->path() + "/opened"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  std::unique_ptr<skybin_test::TempDir> m_pDir;
  std::unique_ptr<sbServerTest::TestService> m_pService;
  std::string m_sHost;
  QByteArray m_sPath;
  pid_t m_skybind = -1;
};

// Supplies main() with the application object the widgets need. The include after it is required
// because the Q_OBJECT class is defined in this source file: its generated meta-object code,
// through which Qt Test finds the slots, must be compiled here.
QTEST_MAIN(dlgConnectTest)
#include "dlgConnect_test.moc"
