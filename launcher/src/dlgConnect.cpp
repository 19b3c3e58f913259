// The launcher's main dialog.
#include "dlgConnect.h"

#include <QAction>
#include <QEventLoop>
#include <QTimer>

#include "cxTools/cxAbout.h"
#include "cxTools/cxText.h"
#include "cxToolsUi/cxQtUi.h"
#include "dlgStatus.h"
#include "platform/process.h"
#include "sbLauncher.h"
#include "ui_dlgConnect.h"

// The status window as Connect sees it, made over the main dialog for one Connect.
class dlgConnect::StatusView : public sbStatusView {
 public:
  explicit StatusView(dlgConnect* owner) : m_pOwner(owner) {}
  ~StatusView() override { Close(); }
  // Connect runs on the user-interface thread while events are still handled, so the main dialog
  // is disabled to keep a second Connect from starting. Disabling it also disables its child
  // windows, which is why the status window is then enabled by itself.
  void Open() override {
    m_pStatus = std::make_unique<dlgStatus>(m_pOwner);
    // The lambda holds this view, which is valid because Close destroys the sender, and with it
    // the connection, at the latest in the view's destructor.
    QObject::connect(m_pStatus.get(), &dlgStatus::percentTextChanged, m_pOwner,
                     [this](const QString& percent) { emit m_pOwner->statusPercentChanged(m_pStatus.get(), percent); });
    m_pOwner->setEnabled(false);
    m_pStatus->setEnabled(true);
    m_pStatus->show();
  }
  void SetText(const char* text) override {
    if (m_pStatus) m_pStatus->SetText(text);
  }
  // The reference belongs to the status window and ends with it: fetch it anew for each use and do
  // not keep it across Close.
  sbStatusProgress& Progress() override { return m_pStatus ? m_pStatus->Progress() : m_spare; }
  void Update() override {
    if (m_pStatus) m_pStatus->Update();
  }
  void Pause(int ms) override {
    // A nested event loop waits without blocking, so the windows still repaint during the pause.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  void Close() override {
    // SKYBIN_Connect closes the view on its own return paths and the destructor closes it again;
    // the second call ends here.
    if (!m_pStatus) return;
    m_pStatus.reset();
    m_pOwner->setEnabled(true);
  }

 private:
  dlgConnect* m_pOwner;
  std::unique_ptr<dlgStatus> m_pStatus;
  sbStatusProgress m_spare;  // progress of a view without a window
};

dlgConnect::dlgConnect(QWidget* parent) : QDialog(parent), m_pUi(new Ui::dlgConnect) {
  m_pUi->setupUi(this);
  setWindowIcon(CXQT_ProgramIcon());
  m_pUi->icon->setPixmap(CXQT_ProgramIcon().pixmap(QSize(64, 64)));
  // The window menu belongs to the desktop here: the About entry is the dialog's context menu.
  auto* about = new QAction(QString::fromUtf8(CX_TEXT(SKYBIN_GetInstance(), IDS_SKYBIN_ABOUT)), this);
  about->setObjectName(QString::number(IDM_ABOUTBOX));
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(about, &QAction::triggered, this, &dlgConnect::OnAbout);

  std::vector<std::string> drives;
  // The result is -1 when no letter is offered. The box then has no selection and UpdateControls
  // keeps Connect disabled.
  int selected = SKYBIN_OfferedDrives(&drives);
  for (const std::string& drive : drives) m_pUi->id1002->addItem(QString::fromStdString(drive));
  m_pUi->id1002->setCurrentIndex(selected);
  // A machine whose drive letters are limited would be offered a fix here (strings 107 and 108); every letter up
  // to Z can be a drive on this system, so there is nothing to prepare.

  SKYBIN_PrepareSite(m_site);
  if (m_site.GetSaveUserPass()) {
    m_pUi->id1000->setText(QString::fromUtf8(m_site.GetUsername()));
    m_pUi->id1001->setText(QString::fromUtf8(m_site.GetPassword()));
  }
  m_pUi->id1008->setChecked(m_site.GetSaveUserPass() != 0);
  // A letter stored by an earlier Connect replaces the default choice, but only if it is still
  // offered: a saved "m:" selects the entry "M:", and if M: has become a local disk the default
  // stays.
  QString letter = QString::fromUtf8(m_site.GetTessel()).toUpper();
  if (!letter.isEmpty()) {
    int index = m_pUi->id1002->findText(letter, Qt::MatchFixedString);
    if (index >= 0) m_pUi->id1002->setCurrentIndex(index);
  }

  // Connected only after the fields are filled, so the start values do not trigger it; the
  // explicit call at the end sets the button's first state.
  connect(m_pUi->id1000, &QLineEdit::textChanged, this, &dlgConnect::UpdateControls);
  connect(m_pUi->id1001, &QLineEdit::textChanged, this, &dlgConnect::UpdateControls);
  connect(m_pUi->id1002, &QComboBox::currentIndexChanged, this, &dlgConnect::UpdateControls);
  connect(m_pUi->id1004, &QPushButton::clicked, this, &dlgConnect::OnConnect);
  connect(m_pUi->id1003, &QPushButton::clicked, this, &dlgConnect::OnSettings);
  connect(m_pUi->id2, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_pUi->id1006, &QPushButton::clicked, this, &dlgConnect::OnSignUp);
  CXQT_NumberControls(this);
  UpdateControls();
}

dlgConnect::~dlgConnect() = default;

void dlgConnect::UpdateControls() {
  m_pUi->id1004->setEnabled(!m_pUi->id1000->text().isEmpty() && !m_pUi->id1001->text().isEmpty() &&
                            m_pUi->id1002->currentIndex() >= 0);
}

void dlgConnect::OnConnect() {
  // The slot is public and can be called without the button, so the button's state serves as the
  // check that all three inputs are present.
  if (!m_pUi->id1004->isEnabled()) return;
  sbConnectInput input;
  input.m_sUsername = m_pUi->id1000->text().toStdString();
  input.m_sPassword = m_pUi->id1001->text().toStdString();
  input.m_sDrive = m_pUi->id1002->currentText().toStdString();
  input.m_nSaveCredentials = m_pUi->id1008->isChecked() ? 1 : 0;
  bool end = false;
  {
    // The block destroys the view before accept(), so the status window is gone and this dialog is
    // enabled again before it closes.
    StatusView view(this);
    end = SKYBIN_Connect(m_site, input, view);
  }
  // False leaves the dialog open with its fields intact for another try; true ends exec() in main
  // and with it the launcher.
  if (end) accept();
}

void dlgConnect::OnSettings() {
  // What is typed goes into the site first, so the properties start from it; reading it back
  // afterwards shows what was changed there.
  m_site.SetUsername(m_pUi->id1000->text().toStdString().c_str());
  m_site.SetPassword(m_pUi->id1001->text().toStdString().c_str());
  m_site.TSD_SiteProperties();
  m_pUi->id1000->setText(QString::fromUtf8(m_site.GetUsername()));
  m_pUi->id1001->setText(QString::fromUtf8(m_site.GetPassword()));
  UpdateControls();
}

void dlgConnect::OnSignUp() { ShellExecuteA(nullptr, "open", SKYBIN_HOME_PAGE, nullptr, "\\", SW_SHOWNORMAL); }

void dlgConnect::OnAbout() {
  cxAbout about;
  about.DoAbout(SKYBIN_GetInstance());
}
