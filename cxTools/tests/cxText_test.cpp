// Tests of the string table, the CX_TEXT ring and the message helpers (through a capturing presenter).
// Single-threaded.
#include "cxTools/cxText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui.h"

namespace {

// Replaces the platform's message presenter with Capture, which records each box in the shared
// g_shown and shows nothing. The fixture clears that record and installs Capture before each test,
// then puts the earlier presenter back, so tests do not affect one another. String tests read the
// library's own table through CX_TEXT, whose results live in a small ring of reused slots.
struct Shown {
  std::string text;
  std::string caption;
  UINT flags = 0;
  int calls = 0;
};
Shown g_shown;

int Capture(HWND, const char* text, const char* caption, UINT flags) {
  g_shown.text = text;
  g_shown.caption = caption;
  g_shown.flags = flags;
  ++g_shown.calls;
  // Neither an OK box nor a yes/no box can produce this answer, so getting it back shows that the
  // helpers pass on the presenter's result unchanged.
  return IDRETRY;
}

class cxTextTest : public testing::Test {
 protected:
  void SetUp() override {
    g_shown = Shown();
    m_previous = platform::SetMessagePresenter(Capture);
  }
  void TearDown() override { platform::SetMessagePresenter(m_previous); }
  platform::MessagePresenter m_previous = nullptr;
};

TEST_F(cxTextTest, LibraryStringsAreLoaded) {
  HINSTANCE self = CXTOOLS_GetInstance();
  ASSERT_NE(nullptr, self);
  EXPECT_STREQ("Skybin, Inc.", CX_TEXT(self, IDS_CXTOOLS_COMPANY));
  EXPECT_STREQ("Version %lu.%lu Beta %lu (Build %lu)", CX_TEXT(self, IDS_CXTOOLS_VERSION_BETA));
  EXPECT_STREQ("Version %lu.%02.2d", CX_TEXT(self, IDS_CXTOOLS_VERSION));
  EXPECT_STREQ("cxTools.hlp", CX_TEXT(self, IDS_CXTOOLS_HELPFILE));
  EXPECT_STREQ("Caught Exception in File %s, Line %d\n\n", CX_TEXT(self, IDS_CXTOOLS_EXCEPTION));
  // Copied into a std::string at once, because a ring slot is overwritten by later calls.
  std::string service = CX_TEXT(self, IDS_CXTOOLS_ABOUT_SERVICE);
  std::string partners = CX_TEXT(self, IDS_CXTOOLS_ABOUT_PARTNERS);
  EXPECT_TRUE(service.ends_with("https://www.skybin.example")) << service;
  EXPECT_TRUE(partners.ends_with("https://www.skybin.example/partners")) << partners;
  // An id without an entry gives empty text, not null.
  EXPECT_STREQ("", CX_TEXT(self, 12345));
}

TEST_F(cxTextTest, RingReusesASlotAfterTenCalls) {
  HINSTANCE self = CXTOOLS_GetInstance();
  const char* slots[11];
  // Even calls fetch the help file name and odd ones the company, so the texts checked below
  // reveal which slots the eleventh call left alone.
  for (int i = 0; i < 10; ++i) slots[i] = CX_TEXT(self, i % 2 ? IDS_CXTOOLS_COMPANY : IDS_CXTOOLS_HELPFILE);
  for (int i = 1; i < 10; ++i) EXPECT_NE(slots[0], slots[i]);
  slots[10] = CX_TEXT(self, IDS_CXTOOLS_VERSION);
  EXPECT_EQ(slots[0], slots[10]);
  EXPECT_STREQ("Version %lu.%02.2d", slots[0]);  // the eleventh call overwrote the first text
  EXPECT_STREQ("cxTools.hlp", slots[2]);
  EXPECT_STREQ("Skybin, Inc.", slots[9]);
}

TEST_F(cxTextTest, MessageBoxesCarryCaptionAndFlags) {
  EXPECT_EQ(IDRETRY, CX_MSG("notice", MB_OK | MB_ICONSTOP));
  EXPECT_EQ("notice", g_shown.text);
  EXPECT_EQ("Skybin, Inc.", g_shown.caption);
  // CX_MSG adds MB_TOPMOST to the caller's flags; CX_QUESTION adds MB_ICONQUESTION instead and
  // leaves topmost out.
  EXPECT_EQ(MB_OK | MB_ICONSTOP | MB_TOPMOST, g_shown.flags);

  EXPECT_EQ(IDRETRY, CX_QUESTION("sure?", MB_YESNO));
  EXPECT_EQ("sure?", g_shown.text);
  EXPECT_EQ("Skybin, Inc.", g_shown.caption);
  EXPECT_EQ(MB_YESNO | MB_ICONQUESTION, g_shown.flags);
}

TEST_F(cxTextTest, CaughtExceptionNamesModuleAndLine) {
  // The folder part is cut off at the last separator, whether that is a slash or a backslash.
  CXTOOLS_CaughtException("/work/src/cxSiteMgr/src/cxSite.cpp", 42);
  EXPECT_EQ("Caught Exception in File cxSite.cpp, Line 42\n\n", g_shown.text);
  CXTOOLS_CaughtException("C:\\src\\module.cpp", 7);
  EXPECT_EQ("Caught Exception in File module.cpp, Line 7\n\n", g_shown.text);
  CX_CAUGHT_EXCEPTION();
  // Only the text up to the line number is compared, so the test survives lines being added above
  // the macro.
  EXPECT_EQ(0u, g_shown.text.find("Caught Exception in File cxText_test.cpp, Line "));
  EXPECT_EQ(3, g_shown.calls);
}

}  // namespace
