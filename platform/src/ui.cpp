// Message boxes through an installable presenter, and per-module string tables.
// Threading: the presenter and sink are atomics; the string tables are guarded by one mutex.
#include "platform/ui.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// Hands message boxes and dialogs to callbacks installed at run time, and answers them without a
// user when none is set. MessageBoxA then falls back to a presenter that writes to stderr and the
// optional log sink and picks an answer from the button flags, while ShowDialog returns IDCANCEL.
// String lookup is separate: RegisterStringTable files entries under a module handle and
// LoadStringA searches them, so registration must come first.
std::atomic<MessagePresenter> g_presenter{nullptr};
std::atomic<MessageLogSink> g_logSink{nullptr};
std::atomic<DialogPresenter> g_dialogPresenter{nullptr};

std::mutex g_tablesMutex;  // guards g_tables
std::map<HMODULE, std::vector<StringResource>> g_tables;

int DefaultPresenter(HWND, const char* text, const char* caption, UINT flags) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  if (MessageLogSink sink = g_logSink.load()) sink(caption ? caption : "", text ? text : "");
  return DefaultMessageAnswer(flags);
}

}  // namespace

// Returns the presenter it replaces so a caller can put it back; passing null restores
// DefaultPresenter.
MessagePresenter SetMessagePresenter(MessagePresenter presenter) { return g_presenter.exchange(presenter); }

void SetMessageLogSink(MessageLogSink sink) { g_logSink.store(sink); }

int DefaultMessageAnswer(UINT flags) {
  // The mask drops icon and default-button bits: MB_YESNO | MB_ICONQUESTION is 0x24, which leaves
  // 4 and answers IDNO.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_RETRYCANCEL:
      return IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDNO;
    default:
      return IDOK;
  }
}

namespace {
std::atomic<DialogCanceller> g_dialogCanceller{nullptr};
}  // namespace

DialogPresenter SetDialogPresenter(DialogPresenter presenter) { return g_dialogPresenter.exchange(presenter); }

int ShowDialog(HWND owner, const char* dialogName, void* data) {
  // One load serves both the test and the call, so a concurrent reset to null cannot fall between
  // them.
  DialogPresenter presenter = g_dialogPresenter.load();
  return presenter ? presenter(owner, dialogName, data) : IDCANCEL;
}

void SetDialogCanceller(DialogCanceller canceller) { g_dialogCanceller.store(canceller); }

void CancelDialogs() {
  DialogCanceller canceller = g_dialogCanceller.load();
  if (canceller) canceller();
}

void RegisterStringTable(const void* anchor, const StringResource* table, size_t count) {
  HMODULE module = ModuleFromAddress(anchor);
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  // Later tables for a module append to its list; LoadStringA stops at the first match, so the
  // earliest entry wins for a duplicate id.
  auto& entries = g_tables[module];
  entries.insert(entries.end(), table, table + count);
}

}  // namespace platform

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  platform::MessagePresenter presenter = platform::g_presenter.load();
  if (!presenter) presenter = platform::DefaultPresenter;
  return presenter(owner, text ? text : "", caption ? caption : "", flags);
}

HWND GetActiveWindow() { return nullptr; }

void OutputDebugStringA(LPCSTR text) {
  if (text) std::fputs(text, stderr);
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (!buffer || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A failed lookup thus leaves an empty string in the buffer.
  buffer[0] = '\0';
  // Resolves as a null anchor does in RegisterStringTable, so both reach the same list.
  if (!module) module = ModuleFromAddress(nullptr);
  std::lock_guard<std::mutex> lock(platform::g_tablesMutex);
  auto table = platform::g_tables.find(module);
  if (table == platform::g_tables.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  for (const auto& entry : table->second) {
    if (entry.id == id) {
      platform::CopyTextCut(buffer, static_cast<size_t>(size), entry.text);
      return static_cast<int>(std::strlen(buffer));
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}
