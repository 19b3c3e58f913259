// The log-file page and the application settings sheet.
#include "dlgTsdAppLogFiles.h"

#include <QFileDialog>
#include <QFileInfo>

#include "cxSiteMgr/cxSiteDialogs.h"
#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "platform/files.h"
#include "ui_dlgTsdAppLogFiles.h"

// Carries the log settings from CXSMGR_AppLogValues into four controls and back through
// CXSMGR_LeaveAppLog. Activate fills the controls, edits turn on the sheet's Apply button, and OK
// or Apply reaches Leave, which hands over what Values reads. The browse and view buttons work on
// the text in the fields, applied or not.
dlgTsdAppLogFiles::dlgTsdAppLogFiles(cxQtSheet* sheet)
    : QWidget(sheet), m_pUi(new Ui::dlgTsdAppLogFiles), m_pSheet(sheet), m_bLoading(false) {
  m_pUi->setupUi(this);
  auto changed = [this] {
    if (!m_bLoading) m_pSheet->SetModified(true);
  };
  for (QLineEdit* field : {m_pUi->id3010, m_pUi->id3011}) connect(field, &QLineEdit::textChanged, this, changed);
  for (QCheckBox* box : {m_pUi->id3008, m_pUi->id3012}) connect(box, &QCheckBox::toggled, this, changed);
  connect(m_pUi->tsdBrowse, &QPushButton::clicked, this, [this] { _browse(m_pUi->id3010); });
  connect(m_pUi->vxdBrowse, &QPushButton::clicked, this, [this] { _browse(m_pUi->id3011); });
  connect(m_pUi->id3016, &QPushButton::clicked, this,
          [this] { CXSMGR_ViewLogfile(m_pUi->id3010->text().toStdString().c_str()); });
  connect(m_pUi->id3017, &QPushButton::clicked, this,
          [this] { CXSMGR_ViewLogfile(m_pUi->id3011->text().toStdString().c_str()); });
  CXQT_NumberControls(this);
  Activate();
}

// Defined here, where the generated Ui class is complete; the unique_ptr could not delete it from
// the header.
dlgTsdAppLogFiles::~dlgTsdAppLogFiles() = default;

void dlgTsdAppLogFiles::Activate() {
  // Filling the controls fires the same signals as typing, so without the flag loading would count
  // as an edit.
  m_bLoading = true;
  cxAppLogValues values = CXSMGR_AppLogValues();
  m_pUi->id3008->setChecked(values.m_nTSDEnabled != 0);
  m_pUi->id3010->setText(QString::fromStdString(values.m_sTSDName));
  m_pUi->id3012->setChecked(values.m_nVXDEnabled != 0);
  m_pUi->id3011->setText(QString::fromStdString(values.m_sVXDName));
  m_bLoading = false;
  m_pSheet->SetModified(false);
}

cxAppLogValues dlgTsdAppLogFiles::Values() const {
  cxAppLogValues values;
  values.m_nTSDEnabled = m_pUi->id3008->isChecked() ? 1 : 0;
  values.m_sTSDName = m_pUi->id3010->text().toStdString();
  values.m_nVXDEnabled = m_pUi->id3012->isChecked() ? 1 : 0;
  values.m_sVXDName = m_pUi->id3011->text().toStdString();
  return values;
}

bool dlgTsdAppLogFiles::Leave() { return CXSMGR_LeaveAppLog(Values()) != 0; }

// Cancelling leaves the field alone. A chosen file is turned back into a DOS path, and setting a
// different text counts as an edit, so Apply becomes available.
void dlgTsdAppLogFiles::_browse(QLineEdit* field) {
  // The names are DOS paths; the chooser shows the host's folders.
  std::string host;
  // A name that cannot be mapped to the host only means that no file is preselected.
  if (!platform::DosPathToHost(field->text().toStdString().c_str(), host)) host.clear();
  QFileDialog chooser(this, tr("Please specify an output filename"), QFileInfo(QString::fromStdString(host)).path());
  chooser.setObjectName("logfileChooser");
  chooser.setOption(QFileDialog::DontUseNativeDialog, true);
  chooser.setOption(QFileDialog::DontConfirmOverwrite, true);
  // Accepts a name that does not exist yet, as a log may not have been written so far.
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setNameFilter(tr("All Files (*.log)"));
  chooser.setLabelText(QFileDialog::Accept, tr("OK"));
  if (!host.empty()) chooser.selectFile(QString::fromStdString(host));
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  field->setText(QString::fromStdString(platform::HostPathToDos(chooser.selectedFiles().first().toStdString())));
}

dlgTsdAppParams::dlgTsdAppParams(QWidget* parent)
    : cxQtSheet(QString::fromUtf8(CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_APP_CAPTION)), true,
                CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_HELPFILE), parent) {
  // The page's constructor already calls SetModified on this sheet, which works because the
  // cxQtSheet base is complete by then.
  m_pPage = new dlgTsdAppLogFiles(this);
  AddPage(m_pPage, tr("Logfiles"));
}
