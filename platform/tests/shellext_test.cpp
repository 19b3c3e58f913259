// Menus by position with their pop-ups, the CF_HDROP block and the path data object, and the release of a
// property-sheet page: what a shell and its extensions rely on.
#include "platform/shellext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns a menu into strings that can be compared in one step, such as "two:2" for text and id, or
// "-" for a separator. The loop ends at the first position GetMenuItem refuses, so it needs no
// separate count.
std::vector<std::string> Texts(HMENU menu) {
  std::vector<std::string> texts;
  platform::MenuItem item;
  for (int i = 0; platform::GetMenuItem(menu, i, &item); ++i)
    texts.push_back(item.m_nFlags == MF_SEPARATOR ? "-" : item.m_sText + ":" + std::to_string(item.m_nId));
  return texts;
}

TEST(Menus, InsertByPositionAppendsPastTheEndAndOwnsPopups) {
  HMENU menu = CreatePopupMenu();
  EXPECT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, 1, "one"));
  EXPECT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, 2, "two"));
  EXPECT_TRUE(InsertMenuA(menu, 7, MF_BYPOSITION | MF_SEPARATOR, 3, nullptr));  // past the end: appended
  // Position 1 lies between the existing items. The menu grows from "one" to "two, one", then gets
  // the separator at its end, and now reads "two, four, one, separator".
  EXPECT_TRUE(InsertMenuA(menu, 1, MF_BYPOSITION | MF_STRING, 4, "four"));
  EXPECT_EQ(Texts(menu), (std::vector<std::string>{"two:2", "four:4", "one:1", "-"}));
  // Without MF_BYPOSITION the number would mean a command id, since MF_BYCOMMAND is 0. That form
  // is refused.
  EXPECT_FALSE(InsertMenuA(menu, 0, MF_STRING, 5, "by command"));  // only by position
  EXPECT_FALSE(InsertMenuA(nullptr, 0, MF_BYPOSITION | MF_STRING, 5, "x"));

  HMENU popup = CreatePopupMenu();
  EXPECT_TRUE(InsertMenuA(popup, 0, MF_BYPOSITION | MF_STRING, 9, "inner"));
  // For a pop-up, the id argument carries the menu handle. From here on the outer menu owns it.
  EXPECT_TRUE(InsertMenuA(menu, 2, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), "Sub"));
  // A pop-up that already has an owner cannot be inserted again, and a menu cannot contain itself.
  // Either would break the rule that destroying a menu also destroys its pop-ups, each of them
  // once.
  EXPECT_FALSE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), "Again"));
  EXPECT_FALSE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(menu), "Itself"));
  platform::MenuItem item;
  ASSERT_TRUE(platform::GetMenuItem(menu, 2, &item));
  EXPECT_EQ(item.m_nFlags, MF_POPUP);
  EXPECT_EQ(item.m_sText, "Sub");
  EXPECT_EQ(item.m_hPopup, popup);
  EXPECT_EQ(Texts(popup), std::vector<std::string>{"inner:9"});
  // Four items and the pop-up make 5, so position 5 is the first one past the end. The refused
  // insertions added nothing.
  EXPECT_EQ(GetMenuItemCount(menu), 5);
  EXPECT_EQ(GetMenuItemCount(nullptr), -1);
  EXPECT_FALSE(platform::GetMenuItem(menu, 5, &item));
  EXPECT_FALSE(platform::GetMenuItem(menu, -1, &item));
  EXPECT_TRUE(DestroyMenu(menu));  // the pop-up goes with it
  EXPECT_FALSE(DestroyMenu(nullptr));
}

TEST(DropList, CountsLengthsAndCutsAsTheShellDoes) {
  HGLOBAL block = platform::MakeDropList({"X:\\docs\\Plan.doc", "X:\\", "Z:\\tmp\\a b"});
  ASSERT_NE(block, nullptr);
  HDROP drop = static_cast<HDROP>(block);
  // The index 0xFFFFFFFF asks for the number of files and not for a path.
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 3u);
  // Without a buffer the result is the length without the terminator: "X:\\docs\\Plan.doc" has 16
  // characters once the escapes are resolved.
  EXPECT_EQ(DragQueryFileA(drop, 0, nullptr, 0), 16u);
  char buffer[64];
  EXPECT_EQ(DragQueryFileA(drop, 2, buffer, sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "Z:\\tmp\\a b");
  // A buffer of 5 holds 4 characters and the NUL, and the result counts the characters copied, not
  // the full length.
  EXPECT_EQ(DragQueryFileA(drop, 0, buffer, 5), 4u);  // cut to the buffer, NUL-ended
  EXPECT_STREQ(buffer, "X:\\d");
  // Three files have the indexes 0 to 2, so 3 is past the end and gives 0.
  EXPECT_EQ(DragQueryFileA(drop, 3, buffer, sizeof buffer), 0u);
  EXPECT_EQ(DragQueryFileA(nullptr, 0xFFFFFFFFu, nullptr, 0), 0u);
  platform::FreeDropList(block);

  HGLOBAL empty = platform::MakeDropList({});
  EXPECT_EQ(DragQueryFileA(static_cast<HDROP>(empty), 0xFFFFFFFFu, nullptr, 0), 0u);
  platform::FreeDropList(empty);
}

TEST(DataObject, HandsOutItsPathsInTheDropFormatOnly) {
  IDataObject* data = platform::CreatePathDataObject({"X:\\a.txt"});
  ASSERT_NE(data, nullptr);
  FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium = {TYMED_NULL, nullptr, nullptr};
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  EXPECT_EQ(medium.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
  char path[32];
  // The path "X:\\a.txt" has 8 characters. The medium's block is read in the same way as one from
  // MakeDropList.
  EXPECT_EQ(DragQueryFileA(static_cast<HDROP>(medium.hGlobal), 0, path, sizeof path), 8u);
  EXPECT_STREQ(path, "X:\\a.txt");
  // Frees the block and clears the medium. The path stays usable because it was copied into a
  // local buffer.
  ReleaseStgMedium(&medium);
  EXPECT_EQ(medium.hGlobal, nullptr);

  FORMATETC text = {1, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  // QueryGetData and GetData must agree, so that a caller can trust the query before asking for
  // the data.
  EXPECT_EQ(data->QueryGetData(&text), DV_E_FORMATETC);
  EXPECT_EQ(data->GetData(&text, &medium), DV_E_FORMATETC);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(data->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The successful query before this one added a reference. This failing query overwrites the
  // pointer with null, so that reference is given back through data below: first 1 remains, then
  // 0.
  EXPECT_EQ(data->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(data->Release(), 1u);
  EXPECT_EQ(data->Release(), 0u);
}

// Shared by the whole process because the callback has no parameter for a test's own data. It is
// never reset, so the expected counts below start from 0.
int g_released = 0;
UINT CountRelease(HWND, UINT message, HPROPSHEETPAGE) {
  if (message == PSPCB_RELEASE) ++g_released;
  return 1;
}

TEST(PropertySheetPages, DestroyTellsTheCallback) {
  // The page is a local object, so destroying it may notify the callback but must not free the
  // memory.
  _PSP page{};
  page.m_pfnCallback = CountRelease;
  EXPECT_TRUE(DestroyPropertySheetPage(&page));
  EXPECT_EQ(g_released, 1);
  _PSP plain{};
  EXPECT_TRUE(DestroyPropertySheetPage(&plain));  // no callback: nothing to tell
  EXPECT_FALSE(DestroyPropertySheetPage(nullptr));
  // Neither the page without a callback nor the null page changed the count.
  EXPECT_EQ(g_released, 1);
}

}  // namespace
