// Message boxes without a display, presenters, and string tables.
#include "platform/ui.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace {

// Checks message boxes, dialogs and string tables in a program with no display. Without a
// presenter a box sends its caption and text to the log sink and answers from its button set, and
// a dialog counts as cancelled; a presenter takes over that answer. Installed hooks outlast a
// test, so the tests that set one also remove it.
const platform::StringResource kStrings[] = {{100, "Hello"}, {101, "Grüße aus Köln"}};
SKYBIN_STRING_TABLE(kStrings)

std::string g_lastCaption, g_lastText;
void RecordSink(const char* caption, const char* text) {
  g_lastCaption = caption;
  g_lastText = text;
}

int AlwaysYes(HWND, const char*, const char*, UINT) { return IDYES; }

TEST(MessageBox, WithoutDisplayNeverSaysYes) {
  // The icon bits must not change the answer chosen for MB_YESNO.
  struct Case {
    UINT flags;
    int answer;
  } cases[] = {{MB_OK, IDOK},          {MB_OKCANCEL, IDCANCEL},        {MB_YESNO | MB_ICONQUESTION, IDNO},
               {MB_YESNOCANCEL, IDNO}, {MB_RETRYCANCEL, IDCANCEL},     {MB_ABORTRETRYIGNORE, IDABORT}};
  for (const auto& c : cases) EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.flags), c.answer) << c.flags;
}

TEST(MessageBox, DefaultWritesToLogSinkAndPresenterReplaces) {
  platform::SetMessageLogSink(RecordSink);
  MessageBoxA(nullptr, "<b>plain</b>", "Skybin, Inc.", MB_OK);
  EXPECT_EQ(g_lastCaption, "Skybin, Inc.");
  EXPECT_EQ(g_lastText, "<b>plain</b>");
  platform::SetMessageLogSink(nullptr);

  platform::MessagePresenter previous = platform::SetMessagePresenter(AlwaysYes);
  EXPECT_EQ(MessageBoxA(nullptr, "q", "c", MB_YESNO), IDYES);
  // The setter returns the presenter it replaces, so this line both confirms that AlwaysYes was
  // active and restores the earlier one.
  EXPECT_EQ(platform::SetMessagePresenter(previous), AlwaysYes);
  EXPECT_EQ(MessageBoxA(nullptr, "q", "c", MB_YESNO), IDNO);
}

// The data pointer comes unchanged from ShowDialog and must point to a std::string.
int AcceptDialog(HWND, const char* name, void* data) {
  *static_cast<std::string*>(data) = name;
  return IDOK;
}

TEST(Dialogs, CancelledWithoutPresenterAndShownWithOne) {
  std::string seen;
  EXPECT_EQ(platform::ShowDialog(nullptr, "dlgGetUPA", &seen), IDCANCEL);
  EXPECT_EQ(seen, "");
  platform::SetDialogPresenter(AcceptDialog);
  EXPECT_EQ(platform::ShowDialog(nullptr, "dlgGetUPA", &seen), IDOK);
  EXPECT_EQ(seen, "dlgGetUPA");
  platform::SetDialogPresenter(nullptr);
}

TEST(StringTable, LoadsByModuleAndCutsAtCharacterBoundary) {
  // The table is found by module, and the address of kStrings identifies the module that contains
  // it.
  HMODULE self = ModuleFromAddress(reinterpret_cast<const void*>(&kStrings));
  ASSERT_NE(self, nullptr);
  char buffer[64];
  EXPECT_EQ(LoadStringA(self, 100, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "Hello");
  // An unknown id also empties the buffer, which still held "Hello".
  EXPECT_EQ(LoadStringA(self, 999, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // "Grüße" is G r 0xC3 0xBC 0xC3 0x9F e: a 5-byte buffer holds "Grü" (4 bytes), not half of 'ß'.
  EXPECT_EQ(LoadStringA(self, 101, buffer, 5), 4);
  EXPECT_STREQ(buffer, "Grü");
  // The test program is the module of a null handle too.
  EXPECT_EQ(LoadStringA(nullptr, 100, buffer, sizeof buffer), 5);
}

}  // namespace
