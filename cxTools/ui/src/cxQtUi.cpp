// The message-box and dialog presenters of the desktop programs and their small helpers.
// Threading: presenters may be called from any thread; the work runs on the QApplication's thread. The face table
// is guarded by its mutex.
#include "cxToolsUi/cxQtUi.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cxTools/cxAbout.h"
#include "dlgAbout.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace {

// Puts Qt windows behind the platform's message and dialog calls. The two presenter callbacks,
// once installed, take a request on the caller's thread and pass it through _onUiThread, which
// blocks the caller until the box or dialog has its answer. g_faces is the shared state:
// CXQT_RegisterDialog fills it and _presentDialog looks names up in it. CXQT_MessageBox doesn't
// switch threads itself, so direct callers must already be on the application's thread. The
// remaining functions name and find controls, locate help pages and supply pictures.
std::mutex g_facesMutex;  // guards g_faces
std::map<std::string, CXQT_DialogFace> g_faces;

// Runs work on the application's thread and returns its answer; answer is the value when no application runs.
template <class Work>
int _onUiThread(Work work, int answer) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return answer;
  // A blocking queued call to the current thread would wait for itself forever, so work runs
  // directly here.
  if (QThread::currentThread() == application->thread()) return work();
  int result = answer;
  // The captures by reference stay valid because this frame waits until work has run. If the call
  // can't be queued, result still holds answer.
  QMetaObject::invokeMethod(
      application, [&] { result = work(); }, Qt::BlockingQueuedConnection);
  return result;
}

QWidget* _owner(QWidget* owner) {
  if (owner) return owner;
  // A running modal dialog comes before the active window, so a message raised from it appears
  // over it. The result may be null, which leaves the box without a parent.
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

int _presentMessage(HWND, const char* text, const char* caption, UINT flags) {
  return _onUiThread([&] { return CXQT_MessageBox(nullptr, text, caption, flags); },
                     platform::DefaultMessageAnswer(flags));
}

int _presentDialog(HWND, const char* dialogName, void* data) {
  CXQT_DialogFace face = nullptr;
  {
    // The lock covers the lookup alone: a face may keep its dialog open for long or open another
    // dialog, which would need this mutex again.
    std::lock_guard<std::mutex> lock(g_facesMutex);
    auto found = g_faces.find(dialogName ? dialogName : "");
    if (found != g_faces.end()) face = found->second;
  }
  if (!face) return IDCANCEL;
  // _owner asks Qt for its active widgets, so it's called inside the work, on the application's
  // thread.
  return _onUiThread([&] { return face(_owner(nullptr), data); }, IDCANCEL);
}

int _showAbout(QWidget* owner, void* data) {
  if (!data) return IDCANCEL;
  // The cast is unchecked, so data must point to a cxAboutData.
  dlgAbout box(*static_cast<const cxAboutData*>(data), owner);
  box.exec();
  return IDOK;
}

}  // namespace

// The resources of a library are registered at its load; this makes sure of it (at global scope, as the macro
// declares the registration function).
static void _initResources() { Q_INIT_RESOURCE(cxToolsUi); }

void CXQT_RegisterDialog(const char* dialogName, CXQT_DialogFace face) {
  std::lock_guard<std::mutex> lock(g_facesMutex);
  g_faces[dialogName ? dialogName : ""] = face;
}

void CXQT_InstallPresenters() {
  _initResources();
  CXQT_RegisterDialog(CXDLG_ABOUT, _showAbout);
  platform::SetMessagePresenter(_presentMessage);
  platform::SetDialogPresenter(_presentDialog);
}

// The registered faces stay in g_faces; only the presenters are reset.
void CXQT_RemovePresenters() {
  platform::SetMessagePresenter(nullptr);
  platform::SetDialogPresenter(nullptr);
}

int CXQT_MessageBox(QWidget* owner, const char* text, const char* caption, UINT flags) {
  QMessageBox box(_owner(owner));
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(QString::fromUtf8(caption ? caption : ""));
  box.setText(QString::fromUtf8(text ? text : ""));
  // The icon and button groups are separate bit fields: 0x124 gives 0x20 (question) here and 4
  // (yes and no) below, and its 0x100 makes No the default.
  switch (flags & 0xF0u) {
    case MB_ICONHAND:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONEXCLAMATION:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONASTERISK:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      box.setIcon(QMessageBox::NoIcon);
  }
  struct Choice {
    QMessageBox::StandardButton button;
    int id;
  };
  std::vector<Choice> choices;
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_ABORTRETRYIGNORE:
      choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
      break;
    case MB_YESNOCANCEL:
      choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO:
      choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
      break;
    case MB_RETRYCANCEL:
      choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    // Other types get OK, so choices is never empty; the default button and the last return rely
    // on that.
    default:
      choices = {{QMessageBox::Ok, IDOK}};
  }
  QMessageBox::StandardButtons buttons;
  for (const Choice& choice : choices) buttons |= choice.button;
  box.setStandardButtons(buttons);
  // MB_DEFBUTTON2 is ignored for a single button, where index 1 would be out of range.
  size_t defaultIndex = (flags & MB_DEFBUTTON2) && choices.size() > 1 ? 1 : 0;
  box.setDefaultButton(choices[defaultIndex].button);
  // The buttons carry the answers' ids as their object names, so tests and accessibility tools find them.
  for (const Choice& choice : choices) {
    if (QAbstractButton* button = box.button(choice.button)) button->setObjectName(QString::number(choice.id));
  }
  // Set before exec because changing window flags hides a widget already shown.
  if (flags & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (const Choice& choice : choices) {
    if (clicked && clicked == box.button(choice.button)) return choice.id;
  }
  // Closed without a button: the answer Escape gives (Cancel or No where there is one, else the only button).
  for (const Choice& choice : choices) {
    if (choice.id == IDCANCEL) return IDCANCEL;
  }
  for (const Choice& choice : choices) {
    if (choice.id == IDNO) return IDNO;
  }
  // Abort, Retry, Ignore has neither Cancel nor No, so IDABORT is returned for it.
  return choices.front().id;
}

void CXQT_NumberControls(QWidget* root) {
  if (!root) return;
  static const QRegularExpression kIdName("^id([0-9]+)$");
  // Children at any depth are covered, but not root. A second run changes nothing, as bare numbers
  // no longer match; CXQT_Control finds such controls only after the first.
  for (QObject* child : root->findChildren<QObject*>()) {
    QRegularExpressionMatch match = kIdName.match(child->objectName());
    if (match.hasMatch()) child->setObjectName(match.captured(1));
  }
}

QWidget* CXQT_Control(QWidget* root, int controlId) {
  return root ? root->findChild<QWidget*>(QString::number(controlId)) : nullptr;
}

QString CXQT_HelpPage(const char* helpFileName) {
  QString base = QFileInfo(QString::fromUtf8(helpFileName ? helpFileName : "")).completeBaseName();
  if (base.isEmpty()) return QString();
  QString folder = qEnvironmentVariable("SKYBIN_HELP_DIR");
  if (folder.isEmpty()) folder = QCoreApplication::applicationDirPath() + "/help";
  QString page = QDir(folder).filePath(base + ".html");
  // CXQT_OpenHelp turns this into a file URL, which needs an absolute path.
  return QFileInfo(page).isFile() ? QFileInfo(page).absoluteFilePath() : QString();
}

bool CXQT_OpenHelp(const QString& page, int controlId) {
  if (page.isEmpty()) return false;
  QUrl url = QUrl::fromLocalFile(page);
  if (controlId) url.setFragment(QString::number(controlId));
  QByteArray address = url.toEncoded();
  HINSTANCE opened = ShellExecuteA(nullptr, "open", address.constData(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success by a value above 32; lower ones are error codes.
  return reinterpret_cast<uintptr_t>(opened) > 32;
}

QIcon CXQT_ProgramIcon() {
  _initResources();
  return QIcon(":/cxToolsUi/icon128.svg");
}

QString CXQT_AboutPicturePath() {
  _initResources();
  return ":/cxToolsUi/bitmap631.svg";
}

bool CXQT_HaveDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (value && *value) return true;
  }
  return false;
}
