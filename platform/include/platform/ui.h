// Message boxes and string resources. A program installs a presenter (the Qt programs show dialogs);
// without one the text goes to standard error and the message log sink, a notice answers OK and a question
// answers No, or Cancel when it has no No: a program without a display never says yes for the user.
#pragma once

#include <string>

#include "platform/wintypes.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON2 0x00000100u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TOPMOST 0x00040000u
#define MB_SETFOREGROUND 0x00010000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Shows text (plain text, never markup) under caption and returns the button pressed.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
HWND GetActiveWindow();
// The system debug output: the text goes to standard error as it is (no line end added).
void OutputDebugStringA(LPCSTR text);
// The string resource id of module (its module handle, see process.h) into buffer; returns its length, 0
// when the module has no such string (buffer then holds "").
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);

namespace platform {

typedef int (*MessagePresenter)(HWND owner, const char* text, const char* caption, UINT flags);
// Installs the program's presenter; null restores the default described above. Returns the previous one.
MessagePresenter SetMessagePresenter(MessagePresenter presenter);
// Where the default presenter also writes each text (the user-mode log). Null for none.
typedef void (*MessageLogSink)(const char* caption, const char* text);
void SetMessageLogSink(MessageLogSink sink);
// The answer the default presenter gives for these flags (IDOK, IDNO or IDCANCEL).
int DefaultMessageAnswer(UINT flags);

// Dialogs other than message boxes (property sheets, prompts) are shown by the program's dialog presenter,
// named by the dialog's system name ("dlgGetUPA", "SiteProperties"...) with its data block. Returns the
// presenter's answer (IDOK, IDCANCEL...), or IDCANCEL when no presenter is installed: without a display a
// dialog is never answered on the user's behalf.
typedef int (*DialogPresenter)(HWND owner, const char* dialogName, void* data);
DialogPresenter SetDialogPresenter(DialogPresenter presenter);
int ShowDialog(HWND owner, const char* dialogName, void* data);
// A presenter that shows dialogs elsewhere (another process) may install a canceller: CancelDialogs then makes
// every dialog waiting for its answer return IDCANCEL at once (a stopping service does not wait for the user).
typedef void (*DialogCanceller)();
void SetDialogCanceller(DialogCanceller canceller);
void CancelDialogs();

struct StringResource {
  UINT id;           // resource id
  const char* text;  // UTF-8 text
};
// Registers the string table of the module that contains anchor (any address inside that library or
// program). Each deliverable registers its own table at load time through SKYBIN_STRING_TABLE.
void RegisterStringTable(const void* anchor, const StringResource* table, size_t count);

}  // namespace platform

// Use once in one source file of a deliverable: SKYBIN_STRING_TABLE(kStrings) with a StringResource array.
#define SKYBIN_STRING_TABLE(table)                                                                  \
  namespace {                                                                                       \
  struct StringTableRegistrar {                                                                     \
    StringTableRegistrar() {                                                                        \
      platform::RegisterStringTable(reinterpret_cast<const void*>(&table), table,                   \
                                    sizeof(table) / sizeof(table[0]));                              \
    }                                                                                               \
  } g_stringTableRegistrar;                                                                         \
  }
