// The desktop face of the tool library under the offscreen platform: the message-box presenter (caption, icon,
// buttons, answers, plain text, calls from another thread), the About box's texts and links, and the version line
// of the box. Screenshots go to SKYBIN_SCREENSHOT_DIR. Threading: the test thread is the application's thread.
#include "cxToolsUi/cxQtUi.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <functional>
#include <thread>

#include "cxTools/cxAbout.h"
#include "cxTools/cxText.h"
#include "cxTools/cxVersion.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"

// Raises real message boxes and the About box, and answers them from a timer. A modal call blocks
// the test thread in the box's own event loop, so a test arms OnNextModal before the call; the
// timer then fires inside that loop, records what is shown and presses a button. When the call
// returns, the test compares the records. The recording lambdas hold the test's locals by
// reference, so the test must not return before its box has been handled.
extern "C" int cxVersionProbeAnchor();

namespace {

using skybin_test::SaveScreenshot;

// Runs inspect on the next modal dialog that appears (polled every 20 ms, at most 10 s).
void OnNextModal(std::function<void(QWidget*)> inspect) {
  // The timer has no parent and deletes itself after its last tick. started is shared because this
  // function returns before the first tick.
  auto* timer = new QTimer();
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, inspect, started] {
    QWidget* modal = QApplication::activeModalWidget();
    // With no dialog after 10 s the timer gives up without calling inspect, so the values a test
    // set beforehand stay as they were.
    if (!modal && started->elapsed() < 10000) return;
    // Stopped before inspect runs, as an event loop started inside it could otherwise tick again
    // and call inspect twice.
    timer->stop();
    timer->deleteLater();
    if (modal) inspect(modal);
  });
  timer->start(20);
}

}  // namespace

// QtTest calls init and cleanup around every test and every data row, so each one gets a new root.
// A slot ending in _data supplies the rows for the slot named before the suffix.
class cxQtUiTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pRoot = std::make_unique<skybin_test::TempDir>();
    // SKYBIN_ROOT has to point at the new folder before DriveCDir sets up drive C: in it.
    qputenv("SKYBIN_ROOT", QByteArray::fromStdString(m_pRoot->path() + "/root"));
    platform::DriveCDir();
    CXQT_InstallPresenters();
  }
  void cleanup() {
    CXQT_RemovePresenters();
    m_pRoot.reset();
  }

  void MessageBoxShowsWhatTheFlagsAsk_data() {
    QTest::addColumn<uint>("flags");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QList<int>>("buttons");
    // press is the button the test clicks and also the answer it expects; defaultButton is checked
    // apart from it. The ok cancel row clicks Cancel while OK is the default, so an answer taken
    // from the default would fail.
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("defaultButton");
    QTest::newRow("plain OK") << uint(MB_OK) << int(QMessageBox::NoIcon) << QList<int>{IDOK} << IDOK << IDOK;
    QTest::newRow("exclamation") << uint(MB_OK | MB_ICONEXCLAMATION) << int(QMessageBox::Warning) << QList<int>{IDOK}
                                 << IDOK << IDOK;
    QTest::newRow("stop") << uint(MB_OK | MB_ICONSTOP) << int(QMessageBox::Critical) << QList<int>{IDOK} << IDOK
                          << IDOK;
    QTest::newRow("information") << uint(MB_OK | MB_ICONINFORMATION) << int(QMessageBox::Information)
                                 << QList<int>{IDOK} << IDOK << IDOK;
    QTest::newRow("question yes") << uint(MB_YESNO | MB_ICONQUESTION) << int(QMessageBox::Question)
                                  << QList<int>{IDYES, IDNO} << IDYES << IDYES;
    // The same box as the row above, but MB_DEFBUTTON2 moves the default from IDYES to IDNO.
    QTest::newRow("question no, second default")
        << uint(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) << int(QMessageBox::Question) << QList<int>{IDYES, IDNO}
        << IDNO << IDNO;
    QTest::newRow("ok cancel") << uint(MB_OKCANCEL) << int(QMessageBox::NoIcon) << QList<int>{IDOK, IDCANCEL}
                               << IDCANCEL << IDOK;
    QTest::newRow("yes no cancel") << uint(MB_YESNOCANCEL) << int(QMessageBox::NoIcon)
                                   << QList<int>{IDYES, IDNO, IDCANCEL} << IDCANCEL << IDYES;
    QTest::newRow("retry cancel") << uint(MB_RETRYCANCEL) << int(QMessageBox::NoIcon) << QList<int>{IDRETRY, IDCANCEL}
                                  << IDRETRY << IDRETRY;
    QTest::newRow("abort retry ignore") << uint(MB_ABORTRETRYIGNORE) << int(QMessageBox::NoIcon)
                                        << QList<int>{IDABORT, IDRETRY, IDIGNORE} << IDIGNORE << IDABORT;
  }
  void MessageBoxShowsWhatTheFlagsAsk() {
    QFETCH(uint, flags);
    QFETCH(int, icon);
    QFETCH(QList<int>, buttons);
    QFETCH(int, press);
    QFETCH(int, defaultButton);
    QString caption, text, shotName = QTest::currentDataTag();
    // No row expects these starting values, so a box that was never inspected can't pass.
    int shownIcon = -1, shownDefault = 0;
    Qt::TextFormat format = Qt::RichText;
    QList<int> shownButtons;
    OnNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      if (!box) return;
      caption = box->windowTitle();
      text = box->text();
      format = box->textFormat();
      shownIcon = box->icon();
      for (QAbstractButton* button : box->buttons()) shownButtons << button->objectName().toInt();
      if (box->defaultButton()) shownDefault = box->defaultButton()->objectName().toInt();
      if (shotName == "question yes") SaveScreenshot(box, "cxQtUi_message_question");
      if (auto* chosen = box->findChild<QAbstractButton*>(QString::number(press))) chosen->click();
    });
    int answer = CX_MSG("Line one <b>not bold</b>\n\nLine two", flags);
    QCOMPARE(answer, press);
    QCOMPARE(caption, QString("Skybin, Inc."));
    QCOMPARE(text, QString("Line one <b>not bold</b>\n\nLine two"));
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shownIcon, icon);
    // Qt may list the buttons in another order than the table, so both sides are sorted.
    std::sort(shownButtons.begin(), shownButtons.end());
    std::sort(buttons.begin(), buttons.end());
    QCOMPARE(shownButtons, buttons);
    QCOMPARE(shownDefault, defaultButton);
  }

  void MessageBoxClosedByEscapeAnswersSafely() {
    // A yes/no box has no Cancel button, so Escape must come back as IDNO.
    OnNextModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    QCOMPARE(CX_QUESTION("Go on?", MB_YESNO), IDNO);
  }

  // A message raised on another thread (as a provider call's box relayed by the system process) is shown by the
  // application's thread, and its answer goes back to the raising thread.
  void MessageBoxFromAnotherThread() {
    std::atomic<int> answer{0};
    std::atomic<bool> done{false};
    QString seen;
    OnNextModal([&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen = box->text();
        if (auto* yes = box->findChild<QAbstractButton*>(QString::number(IDYES))) yes->click();
      }
    });
    std::thread raiser([&] {
      answer = MessageBoxA(nullptr, "From a worker", "Skybin", MB_YESNO);
      // Set after answer, so once the test thread sees done the answer is there to read.
      done = true;
    });
    // The wait keeps handling events, which lets the box open on this thread. Joining at once
    // would lock up: the raiser waits for this thread to show the box, and this thread would wait
    // for the raiser.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    raiser.join();
    QCOMPARE(answer.load(), IDYES);
    QCOMPARE(seen, QString("From a worker"));
  }

  void RemovedPresenterGivesTheSafeAnswers() {
    CXQT_RemovePresenters();
    QCOMPARE(CX_QUESTION("Upgrade now?", MB_YESNO), IDNO);
    QCOMPARE(platform::ShowDialog(nullptr, CXDLG_ABOUT, nullptr), IDCANCEL);
  }

  void VersionText_data() {
    QTest::addColumn<QList<int>>("product");  // major, minor, build-high
    QTest::addColumn<int>("fileBuild");
    QTest::addColumn<QString>("privateBuild");
    QTest::addColumn<QString>("expected");
    // Minor and build-high are written side by side, so 2, 0, 3 reads 2.03. File build 9 isn't
    // shown, as there's no private build text.
    QTest::newRow("2.0.3") << QList<int>{2, 0, 3} << 9 << ""
                           << "Version 2.03";
    QTest::newRow("2.1.0 drops one zero") << QList<int>{2, 1, 0} << 0 << ""
                                          << "Version 2.1";
    // Only one closing zero is dropped, so 0, 0, 0 gives 0.0 and keeps a minor part.
    QTest::newRow("no record") << QList<int>{0, 0, 0} << 0 << ""
                               << "Version 0.0";
    QTest::newRow("1.2.5") << QList<int>{1, 2, 5} << 0 << ""
                           << "Version 1.25";
    // With a private build text, build-high 4 becomes the beta number and the file build 77 is
    // added.
    QTest::newRow("beta") << QList<int>{2, 1, 4} << 77 << "private"
                          << "Version 2.1 Beta 4 (Build 77)";
  }
  void VersionText() {
    QFETCH(QList<int>, product);
    QFETCH(int, fileBuild);
    QFETCH(QString, privateBuild);
    QFETCH(QString, expected);
    cxVersion version;
    version.m_wProductMajor = static_cast<WORD>(product[0]);
    version.m_wProductMinor = static_cast<WORD>(product[1]);
    version.m_wProductBuildHigh = static_cast<WORD>(product[2]);
    version.m_wFileBuildLow = static_cast<WORD>(fileBuild);
    qstrncpy(version.m_szPrivateBuild, privateBuild.toUtf8().constData(), sizeof version.m_szPrivateBuild);
    QCOMPARE(QString::fromStdString(CXABOUT_VersionText(version)), expected);
  }

  // The box of a module with a known record, shown through the dialog presenter as the programs show it; its
  // links open the service's pages in the browser.
  void AboutBoxShowsTheModule() {
    std::string binFolder = m_pRoot->path() + "/bin";
    QDir().mkpath(QString::fromStdString(binFolder));
    // A script takes the browser's place: each run appends the address it was given as one line to
    // the file "opened". Its folder leads PATH, so this xdg-open is found ahead of a real one.
    QFile opener(QString::fromStdString(binFolder + "/xdg-open"));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write(("#!/bin/sh\necho \"$1\" >> " + binFolder + "/opened\n").c_str());
    // Closing writes the script out, and Linux won't run a file that's still open for writing.
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(binFolder) + ":" + path);

    QMap<int, QString> texts;
    QString title;
    bool plain = true;
    OnNextModal([&](QWidget* modal) {
      title = modal->windowTitle();
      for (int id : {6002, 6003, 6004, 6005, 6014, 6015}) {
        auto* label = qobject_cast<QLabel*>(CXQT_Control(modal, id));
        if (!label) continue;
        texts[id] = label->text();
        plain = plain && label->textFormat() == Qt::PlainText;
      }
      SaveScreenshot(modal, "cxQtUi_about");
      // The links leave the box open, so both are clicked before OK ends it.
      qobject_cast<QPushButton*>(CXQT_Control(modal, 6013))->click();
      qobject_cast<QPushButton*>(CXQT_Control(modal, 6009))->click();
      qobject_cast<QPushButton*>(CXQT_Control(modal, 1))->click();
    });
    cxAbout about;
    about.DoAbout(ModuleFromAddress(reinterpret_cast<const void*>(&cxVersionProbeAnchor)));
    qputenv("PATH", path);

    QCOMPARE(title, QString("About Skybin!"));
    QCOMPARE(texts[6002], QString("Skybin"));
    QCOMPARE(texts[6003], QString("Version 2.03"));
    QCOMPARE(texts[6004], QString("Version record probe"));
    QCOMPARE(texts[6005], QString("Copyright (C) 2026 Skybin, Inc."));
    QVERIFY(texts[6014].endsWith(CXABOUT_SERVICE_SITE));
    QVERIFY(texts[6015].endsWith(CXABOUT_PARTNER_SITE));
    QVERIFY(plain);
    QString opened;
    // The opener runs in processes of its own, so its lines can come late and in either order;
    // hence the wait for two lines and the checks by content.
    QTRY_VERIFY_WITH_TIMEOUT((opened = ReadOpened(binFolder)).count('\n') == 2, 10000);
    QVERIFY2(opened.contains(CXABOUT_SERVICE_SITE "/?sbwin9x\n"), qPrintable(opened));
    QVERIFY2(opened.contains(CXABOUT_PARTNER_SITE "/index.html?skybin\n"), qPrintable(opened));
  }

 private:
  static QString ReadOpened(const std::string& folder) {
    QFile file(QString::fromStdString(folder + "/opened"));
    // No file yet reads as empty text, which the waiting test counts as no lines.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  std::unique_ptr<skybin_test::TempDir> m_pRoot;
};

// Creates the QApplication that CXQT_InstallPresenters needs.
QTEST_MAIN(cxQtUiTest)
#include "cxQtUi_test.moc"
