// Tests of the item-id list helpers on hand-built lists, and of the interface names.
// Single-threaded.
#include "cxTools/cxPidl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A list of items with the given data lengths; item i holds bytes 'a' + i; then the terminator. An odd
// leading pad byte makes the counts unaligned.
std::vector<BYTE> MakeList(const std::vector<int>& lengths) {
  std::vector<BYTE> bytes{0xEE};
  for (size_t i = 0; i < lengths.size(); ++i) {
    // The count includes its own two bytes and is stored low byte first, so a data length of 3
    // gives the bytes 5, 0, 'a', 'a', 'a' for the first item.
    WORD count = static_cast<WORD>(lengths[i] + 2);
    bytes.push_back(static_cast<BYTE>(count & 0xFF));
    bytes.push_back(static_cast<BYTE>(count >> 8));
    bytes.insert(bytes.end(), lengths[i], static_cast<BYTE>('a' + i));
  }
  // A count of zero ends the list; with no lengths given, these two bytes are the entire list.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Skips the pad byte. The result points into the vector, so the vector must outlive it and must
// not be resized meanwhile.
LPCITEMIDLIST ListOf(const std::vector<BYTE>& bytes) { return reinterpret_cast<LPCITEMIDLIST>(bytes.data() + 1); }

// Copies a list out for comparison. CXPIDL_GetListSize leaves out the terminator, hence the 2
// extra bytes.
std::vector<BYTE> Bytes(LPCITEMIDLIST list) {
  const BYTE* p = reinterpret_cast<const BYTE*>(list);
  return std::vector<BYTE>(p, p + CXPIDL_GetListSize(list) + 2);
}

TEST(cxPidlTest, WalksLists) {
  std::vector<BYTE> three = MakeList({3, 1, 5});
  LPCITEMIDLIST list = ListOf(three);
  // Each item counts its data plus 2 bytes: 3, 1 and 5 become 5, 3 and 7, or 15 for the list. The
  // second item therefore starts at offset 5 and the last at 8.
  EXPECT_EQ(5u + 3u + 7u, CXPIDL_GetListSize(list));
  EXPECT_EQ(5u, CXPIDL_GetItemSize(list));
  LPCITEMIDLIST second = CXPIDL_Next(list);
  EXPECT_EQ(reinterpret_cast<const BYTE*>(list) + 5, reinterpret_cast<const BYTE*>(second));
  EXPECT_EQ(3u, CXPIDL_GetItemSize(second));
  EXPECT_EQ(reinterpret_cast<const BYTE*>(list) + 8, reinterpret_cast<const BYTE*>(CXPIDL_Last(list)));

  std::vector<BYTE> empty = MakeList({});
  EXPECT_EQ(0u, CXPIDL_GetListSize(ListOf(empty)));
  // An empty list has no last item, so the answer is null and not a pointer to the terminator.
  EXPECT_EQ(nullptr, CXPIDL_Last(ListOf(empty)));

  EXPECT_EQ(0u, CXPIDL_GetListSize(nullptr));
  EXPECT_EQ(0u, CXPIDL_GetItemSize(nullptr));
  EXPECT_EQ(nullptr, CXPIDL_Next(nullptr));
  EXPECT_EQ(nullptr, CXPIDL_Last(nullptr));
}

TEST(cxPidlTest, CopiesAndCombines) {
  std::vector<BYTE> two = MakeList({2, 4});
  std::vector<BYTE> one = MakeList({1});
  std::vector<BYTE> empty = MakeList({});
  // Takes ownership of the copy and frees it after comparing. The wanted bytes start at index 1 to
  // leave out the pad. A null copy ends only this lambda, so the checks after it still run.
  auto expect = [](const std::vector<BYTE>& wanted, LPITEMIDLIST copy) {
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(std::vector<BYTE>(wanted.begin() + 1, wanted.end()), Bytes(copy));
    CXPIDL_Free(copy);
  };
  expect(two, CXPIDL_Clone(ListOf(two)));
  expect(empty, CXPIDL_Clone(ListOf(empty)));
  // CXPIDL_CloneThis keeps just the first item, and CXPIDL_CloneParent drops the last one. On a
  // list of two both leave the same single item; on a list of one the parent is the empty list.
  expect(MakeList({2}), CXPIDL_CloneThis(ListOf(two)));
  expect(MakeList({2}), CXPIDL_CloneParent(ListOf(two)));
  expect(empty, CXPIDL_CloneParent(ListOf(one)));

  LPITEMIDLIST joined = CXPIDL_BuildNew(ListOf(two), ListOf(one));
  ASSERT_NE(nullptr, joined);
  std::vector<BYTE> bytes = Bytes(joined);
  // The first list loses its terminator at the seam and the second keeps its own: 4 + 6 bytes of
  // items, 3 more, then 2 zeros make 15.
  const std::vector<BYTE> wanted = {4, 0, 'a', 'a', 6, 0, 'b', 'b', 'b', 'b', 3, 0, 'a', 0, 0};
  EXPECT_EQ(wanted, bytes);
  CXPIDL_Free(joined);
  // A null first list counts as nothing to put in front, so the result equals the second list
  // alone.
  expect(one, CXPIDL_BuildNew(nullptr, ListOf(one)));

  EXPECT_EQ(nullptr, CXPIDL_Clone(nullptr));
  EXPECT_EQ(nullptr, CXPIDL_CloneThis(nullptr));
  EXPECT_EQ(nullptr, CXPIDL_CloneParent(nullptr));
}

TEST(cxPidlTest, DumpWritesOneLinePerItem) {
  std::vector<BYTE> two = MakeList({2, 4});
  // Capturing has to start before the dump, which writes to stderr. Addresses differ from run to
  // run, so only the text around them is searched; the sizes 4 and 6 again include the two count
  // bytes.
  testing::internal::CaptureStderr();
  CXPIDL_Dump(ListOf(two));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, out.find("#00-> addr:"));
  EXPECT_NE(std::string::npos, out.find(" size:00000004\r\n#01-> addr:"));
  EXPECT_NE(std::string::npos, out.find(" size:00000006\r\n"));
}

TEST(cxPidlTest, NamesKnownInterfaces) {
  const struct {
    IID id;
    const char* name;
  } cases[] = {
      {{0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IUnknown"},
      {{0x000214E6, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellFolder"},
      {{0x000214EB, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IExtractIcon"},
      {{0x000214FA, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IExtractIconW"},
      {{0x000214EF, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "IID_IShellCopyHook"},
      {{0xa47c19e2, 0x5b3d, 0x4f60, {0x9e, 0x21, 0xc8, 0xd3, 0x5a, 0x0f, 0x7b, 0x14}}, ""},
  };
  for (const auto& c : cases) {
    // The buffer starts with other text so that the unknown id in the last row passes only if the
    // call really writes an empty string.
    char out[64] = "junk";
    EXPECT_STREQ(c.name, CXPIDL_LPSTRFromCLSID(&c.id, out));
  }
  // Without a buffer the result is still a readable empty string, even for an id that is known.
  EXPECT_STREQ("", CXPIDL_LPSTRFromCLSID(&cases[0].id, nullptr));
}

// Every published id of the table, passed by reference as shell code passes ids.
TEST(cxPidlTest, NamesEveryKnownInterfaceById) {
  // These ids differ only in their first field, so the table holds just that and the loop adds the
  // common rest. The last row is an id without a name and must give empty text.
  const struct {
    uint32_t data1;
    const char* name;
  } cases[] = {
      {0x00000000, "IID_IUnknown"},         {0x00000001, "IID_IClassFactory"},  {0x00000100, "IID_IEnumUnknown"},
      {0x000214E6, "IID_IShellFolder"},     {0x000214EA, "IID_IPersistFolder"}, {0x000214E4, "IID_IContextMenu"},
      {0x000214F4, "IID_IContextMenu2"},    {0x000214E8, "IID_IShellExtInit"},  {0x000214E5, "IID_IShellIcon"},
      {0x000214FA, "IID_IExtractIconW"},    {0x000214EB, "IID_IExtractIcon"},   {0x00000122, "IID_IDropTarget"},
      {0x000214EF, "IID_IShellCopyHook"},   {0x000214E9, "IID_IShellPropSheetExt"},
      {0x000214E3, "IID_IShellView"},       {0x000214FC, ""},
  };
  for (const auto& c : cases) {
    const IID id = {c.data1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    char out[64] = "junk";
    EXPECT_STREQ(c.name, CXPIDL_LPSTRFromCLSID(id, out)) << std::hex << c.data1;
  }
}

}  // namespace
