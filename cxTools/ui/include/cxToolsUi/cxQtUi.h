// The Qt face of the tool library for the desktop programs: the message-box presenter (a QMessageBox), the dialog
// presenter that shows each library's dialogs by their system names, the About box, control ids as object names,
// help pages and the program icon. Every function runs on the thread of the QApplication (the presenters bring
// calls from other threads over to it and wait for the answer).
#pragma once

#include <QIcon>
#include <QString>

#include "platform/wintypes.h"

class QWidget;

// A dialog's face: shows the dialog named at registration over owner (may be null) with the data block the
// library passed to platform::ShowDialog, and returns IDOK, IDCANCEL...
typedef int (*CXQT_DialogFace)(QWidget* owner, void* data);

// True when a desktop program can show windows: a display (X11 or Wayland) or a Qt platform is named. Callable
// before the QApplication exists (a program without a display ends before Qt would abort for want of one).
bool CXQT_HaveDisplay();

// Makes face show the dialog of that name from now on (a later registration of the name replaces it).
void CXQT_RegisterDialog(const char* dialogName, CXQT_DialogFace face);
// Installs the message-box and dialog presenters of the platform, with the faces of the tool library's own
// dialogs (the About box). Needs a QApplication; CXQT_RemovePresenters puts the safe defaults back (messages to
// standard error with their safe answers, dialogs answered Cancel).
void CXQT_InstallPresenters();
void CXQT_RemovePresenters();

// The message box: text as plain text under caption, the icon and buttons the MB_ flags ask for (MB_DEFBUTTON2
// makes the second button the default, MB_TOPMOST keeps it above other windows). Returns IDOK, IDCANCEL, IDYES,
// IDNO, IDABORT, IDRETRY or IDIGNORE. owner null: over the active window.
int CXQT_MessageBox(QWidget* owner, const char* text, const char* caption, UINT flags);

// Gives every widget below root whose object name is "id" followed by digits the bare number as its object name
// ("id1004" becomes "1004"): .ui files name controls by their ids that way, since a bare number is no C++ name.
void CXQT_NumberControls(QWidget* root);
// Finds a control by its id below root (null when there is none).
QWidget* CXQT_Control(QWidget* root, int controlId);

// The help page of a help file name ("sbSMgr.hlp" -> help/sbSMgr.html beside the program, or in the folder named
// by SKYBIN_HELP_DIR); empty when the page is missing, and the dialogs then hide their Help buttons.
QString CXQT_HelpPage(const char* helpFileName);
// Opens the page at the anchor of controlId (0: the page's top) in the desktop's browser. False when it could
// not be opened.
bool CXQT_OpenHelp(const QString& page, int controlId);

// The program icon (icon 128) and the About box's picture (bitmap 631), drawn in SVG.
QIcon CXQT_ProgramIcon();
QString CXQT_AboutPicturePath();
