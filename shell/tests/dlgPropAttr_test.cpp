// The item property page under the offscreen platform: what it shows of an item, the permission boxes read-only
// with their reason, the digits, and "Clear from Cache" on a real site cache folder; the page face refuses a
// handle that is no live page. Screenshots go to SKYBIN_SCREENSHOT_DIR. Threading: the test thread is the
// application's thread.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "cxSiteMgr/cxSiteParams.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgPropAttrSheet.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/ui.h"
#include "skybin_test/QtWidgets.h"
#include "skybin_test/TempRoot.h"
#include "tsNp32/tsShellExt.h"

namespace {

using skybin_test::Control;
using skybin_test::SaveScreenshot;

// Runs the page's sheet against a site saved in a temporary root. init() prepares each test
// afresh: it points the platform at the root, registers the dialog face, saves a site and works
// out the host path of its cache folder. The tests then fill in the site id and item path of the
// one shared dialog object and build a sheet on it, in that order, because the sheet reads the
// dialog as soon as it is constructed. cleanup() takes the presenters away before the folder is
// deleted.
class dlgPropAttrTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_pDir = std::make_unique<skybin_test::TempDir>();
    // Set before the first platform call of the test, so that the drive folders and site records
    // land in the temporary folder.
    qputenv("SKYBIN_ROOT", QByteArray::fromStdString(m_pDir->path() + "/root"));
    platform::DriveCDir();
    CXQT_InstallPresenters();
    SBSHELL_RegisterDialogs();
    cxSiteParams site;
    site.SITE_InitParams(1);
    QVERIFY(site.SetURL("storage.example") && site.SetTessel("X:") && site.SITE_SaveParams("Skybin"));
    // Loading the record back under its name gives the id it was stored with, which the dialog
    // needs to find the site.
    cxSiteParams saved;
    QVERIFY(saved.SITE_LoadParams("Skybin"));
    m_nSite = static_cast<long>(saved.GetSiteId());
    char folder[1024];
    QVERIFY(saved.SITE_GetCacheFolder(folder, sizeof folder));
    QVERIFY(platform::DosPathToHost(folder, m_sCache));
    std::filesystem::create_directories(m_sCache);
    // The tests append file names directly, so the folder has to end in a slash.
    if (m_sCache.back() != '/') m_sCache += '/';
  }
  void cleanup() {
    CXQT_RemovePresenters();
    m_pDir.reset();
  }

  void PageShowsTheItemWithReadOnlyPermissions() {
    dlgPropAttr& dialog = dlgPropAttr::Get();
    dialog.m_nSiteId = m_nSite;
    // The last backslash divides the path: the page shows X:\reports\2026 as the folder and
    // Plan.doc as the name.
    dialog.m_sItemPath = "X:\\reports\\2026\\Plan.doc";
    dlgPropAttrSheet sheet(&dialog);
    sheet.show();
    QCOMPARE(Control<QLabel>(&sheet, 1033)->text(), QString("storage.example"));
    QCOMPARE(Control<QLabel>(&sheet, 1034)->text(), QString("X:\\reports\\2026"));
    QCOMPARE(Control<QLabel>(&sheet, 1046)->text(), QString("Plan.doc"));
    QCOMPARE(Control<QLabel>(&sheet, 1006)->text(), QString());
    QCOMPARE(Control<QLineEdit>(&sheet, 1005)->text(), QString("000"));
    QVERIFY(Control<QLineEdit>(&sheet, 1005)->isReadOnly());
    QCOMPARE(sheet.windowTitle(), QString("Plan.doc Properties"));
    for (int id : {1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045}) {
      QCheckBox* box = Control<QCheckBox>(&sheet, id);
      QVERIFY2(box, qPrintable(QString::number(id)));
      QVERIFY(!box->isEnabled());
      QVERIFY(!box->isChecked());
      QVERIFY(box->toolTip().contains("keeps no permissions"));
    }
    // The digits follow the boxes (owner read and write, world read).
    for (int id : {1037, 1038, 1040}) Control<QCheckBox>(&sheet, id)->setChecked(true);
    // Each digit adds 4 for read, 2 for write and 1 for execute. Boxes 1037 and 1038 give the
    // owner 4 + 2 = 6, the group has none, and box 1040 gives the world 4: "604".
    QCOMPARE(Control<QLineEdit>(&sheet, 1005)->text(), QString("604"));
    for (int id : {1037, 1038, 1040}) Control<QCheckBox>(&sheet, id)->setChecked(false);
    QCOMPARE(Control<QLineEdit>(&sheet, 1005)->text(), QString("000"));
    SaveScreenshot(&sheet, "dlgPropAttr");
  }

  void ClearFromCacheRemovesOnlyTheItemsCopy() {
    // The cached copy is named after the item's path in lower case, with dots between the parts.
    // The other two names share the folder's prefix and would vanish too if the clearing matched
    // by prefix.
    for (const char* name : {"root.reports.2026.plan.doc", "root.reports.2026.other.doc", "root.reports.2026.tsd"})
      skybin_test::WriteHostFile(m_sCache + name, "x");
    dlgPropAttr& dialog = dlgPropAttr::Get();
    dialog.m_nSiteId = m_nSite;
    dialog.m_sItemPath = "X:\\reports\\2026\\Plan.doc";
    dlgPropAttrSheet sheet(&dialog);
    QPushButton* clear = Control<QPushButton>(&sheet, 1048);
    QVERIFY(clear);
    QCOMPARE(clear->text(), QString("Clear from &Cache"));
    // click() runs the connected handler before it returns, so the files can be checked at once.
    clear->click();
    QVERIFY(!skybin_test::HostFileExists(m_sCache + "root.reports.2026.plan.doc"));
    QVERIFY(skybin_test::HostFileExists(m_sCache + "root.reports.2026.other.doc"));
    QVERIFY(skybin_test::HostFileExists(m_sCache + "root.reports.2026.tsd"));
  }

  void FaceRefusesAHandleThatIsNoPage() {
    _PSP other{};
    // The dialog name is the right one, so the call does reach the registered face; only the
    // signature marks the structure as no live page. The face then answers IDCANCEL without
    // building a sheet.
    other.m_nSignature = 0x12345678;
    other.m_pszDialogName = DLGPROPATTR_NAME;
    QCOMPARE(platform::ShowDialog(nullptr, DLGPROPATTR_NAME, &other), IDCANCEL);
  }

 private:
  std::unique_ptr<skybin_test::TempDir> m_pDir;
  long m_nSite = -1;
  std::string m_sCache;
};

}  // namespace

QTEST_MAIN(dlgPropAttrTest)
#include "dlgPropAttr_test.moc"
