// Tests of the registry wrapper: value forms, limits, last error, enumeration and recursive deletion.
// Single-threaded; each test has a fresh platform root.
#include "cxTools/cxRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skybin_test/TempRoot.h"

namespace {

// Exercises cxRegistry on one test key under HKEY_CURRENT_USER. Wrapper calls answer 1 or 0, and
// RegGetLastError tells why the platform refused. The fixture keeps m_reg open on the key, while
// PutRaw and KeyExists go through separate platform handles, which lets the tests plant value
// types the wrapper does not write itself and check keys independently of it.
const char kKey[] = "SoftWare\\Skybin\\Test";

class cxRegistryTest : public skybin_test::TempRootTest {
 protected:
  // The write open creates the key, which PutRaw needs because RegOpenKeyExA opens only existing
  // keys. A failed assertion here makes the framework skip the test body.
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(1, m_reg.RegOpenWrite(HKEY_CURRENT_USER, kKey));
  }
  // Writes a raw value with the platform call, bypassing the wrapper.
  void PutRaw(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
  }
  // Opening for read creates nothing, so the probe leaves the registry as it was; the handle is
  // closed again before returning.
  static bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  cxRegistry m_reg;
};

TEST_F(cxRegistryTest, ReadsNumbersInEveryForm) {
  const DWORD dword42 = 42;
  const BYTE binary[] = {1, 2, 3, 4};
  // The sizes of text values include the terminator, so "42" is written as 3 bytes.
  PutRaw("text42", REG_SZ, "42", 3);
  PutRaw("dword42", REG_DWORD, &dword42, sizeof dword42);
  PutRaw("letters", REG_SZ, "abc", 4);
  PutRaw("negative", REG_SZ, "-1", 3);
  PutRaw("spaced", REG_SZ, "  +7x", 6);
  PutRaw("binary", REG_BINARY, binary, sizeof binary);
  std::string text64(63, '9');
  PutRaw("long", REG_SZ, text64.c_str(), 64);  // 64 bytes with the terminator: too long to read

  // Text is read as a leading number: "  +7x" gives 7, "abc" gives 0 and still succeeds, and "-1"
  // wraps to 4294967295. A binary value also reports success but leaves the caller's 777 in place,
  // as do the missing and the overlong value, which report 0.
  const struct {
    const char* name;
    int result;
    DWORD value;
  } cases[] = {
      {"text42", 1, 42}, {"dword42", 1, 42}, {"letters", 1, 0},   {"negative", 1, 4294967295u},
      {"spaced", 1, 7},  {"binary", 1, 777}, {"missing", 0, 777}, {"long", 0, 777},
  };
  for (const auto& c : cases) {
    DWORD value = 777;
    EXPECT_EQ(c.result, m_reg.RegGetNum(c.name, &value)) << c.name;
    EXPECT_EQ(c.value, value) << c.name;
  }
  DWORD untouched = 777;
  EXPECT_EQ(0, m_reg.RegGetNum("long", &untouched));
  // This code is what tells a value too long to read from one that does not exist, since both
  // return 0.
  EXPECT_EQ(ERROR_MORE_DATA, m_reg.RegGetLastError());

  int asInt = -5;
  // The int form turns the wrapped 4294967295 back into -1.
  EXPECT_EQ(1, m_reg.RegGetNum("negative", asInt));
  EXPECT_EQ(-1, asInt);
  asInt = -5;
  EXPECT_EQ(0, m_reg.RegGetNum("missing", asInt));
  EXPECT_EQ(-5, asInt);
  unsigned int asUnsigned = 3;
  EXPECT_EQ(1, m_reg.RegGetNum("binary", asUnsigned));
  EXPECT_EQ(3u, asUnsigned);
  ASSERT_EQ(1, m_reg.RegPutNum("big", 70000));
  WORD asWord = 1;
  EXPECT_EQ(1, m_reg.RegGetNum("big", asWord));
  // The WORD form keeps the low 16 bits and still reports success: 70000 - 65536 = 4464.
  EXPECT_EQ(70000 & 0xFFFF, asWord);
}

TEST_F(cxRegistryTest, NumbersAreWrittenAsText) {
  // The largest DWORD must survive the trip through decimal text without turning negative or being
  // clipped.
  ASSERT_EQ(1, m_reg.RegPutNum("max", 4294967295u));
  char text[64];
  // The size passed is one less than the array, which leaves room for the terminator; the other
  // string reads here do the same.
  ASSERT_EQ(1, m_reg.RegGetStr("max", text, sizeof text - 1));
  EXPECT_STREQ("4294967295", text);
  DWORD value = 0;
  EXPECT_EQ(1, m_reg.RegGetNum("max", &value));
  EXPECT_EQ(4294967295u, value);
}

TEST_F(cxRegistryTest, GetStrDropsValuesOfOtherTypes) {
  const DWORD dword42 = 42;
  PutRaw("dword", REG_DWORD, &dword42, sizeof dword42);
  char buffer[33];
  // Filling the buffer with 'x' proves that the zero at index 4 was written by the call, right
  // behind the four raw bytes.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(1, m_reg.RegGetStr("dword", buffer, 32));
  EXPECT_EQ(0, std::memcmp(buffer, &dword42, 4));
  EXPECT_EQ(0, buffer[4]);
  // The first read returned the number's bytes and also removed the value, so the second one finds
  // nothing.
  EXPECT_EQ(0, m_reg.RegGetStr("dword", buffer, 32));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_reg.RegGetLastError());
}

TEST_F(cxRegistryTest, GetStrFailsWhenTheValueIsLargerThanTheBuffer) {
  ASSERT_EQ(1, m_reg.RegPutStr("name", "0123456789"));
  char buffer[6];
  // The value takes 11 bytes with its terminator. A limit of 5 fails and leaves an empty string
  // rather than a cut one, while a limit of 11 is just enough.
  EXPECT_EQ(0, m_reg.RegGetStr("name", buffer, 5));
  EXPECT_EQ(ERROR_MORE_DATA, m_reg.RegGetLastError());
  EXPECT_STREQ("", buffer);
  char whole[12];
  EXPECT_EQ(1, m_reg.RegGetStr("name", whole, 11));
  EXPECT_STREQ("0123456789", whole);
}

TEST_F(cxRegistryTest, PutStrKeeps1023Bytes) {
  const std::string ascii(2000, 'a');
  std::string utf8(1022, 'b');
  utf8 += "\xC3\xA9";  // would end at byte 1024: dropped whole
  const struct {
    // A reference, so the rows use the two strings above without copying them; both outlive the
    // table.
    const std::string& text;
    size_t stored;
  } cases[] = {{ascii, 1023}, {utf8, 1022}};
  for (const auto& c : cases) {
    ASSERT_EQ(1, m_reg.RegPutStr("long", c.text.c_str()));
    char buffer[2049];
    ASSERT_EQ(1, m_reg.RegGetStr("long", buffer, 2048));
    EXPECT_EQ(c.text.substr(0, c.stored), buffer);
  }
}

TEST_F(cxRegistryTest, PutBinKeeps131Bytes) {
  BYTE data[200];
  for (int i = 0; i < 200; ++i) data[i] = static_cast<BYTE>(i);
  ASSERT_EQ(1, m_reg.RegPutBin("bin", data, sizeof data));
  char name[32];
  BYTE read[257];
  ASSERT_EQ(1, m_reg.RegEnumVal(0, name, sizeof name - 1, read, 256));
  EXPECT_STREQ("bin", name);
  EXPECT_EQ(0, std::memcmp(read, data, 131));
  // The source holds 131 at index 131, so a zero here shows that the stored value ended after
  // bytes 0 to 130.
  EXPECT_EQ(0, read[131]);
}

TEST_F(cxRegistryTest, OpenReadNeverCreates) {
  cxRegistry other;
  EXPECT_EQ(0, other.RegOpenRead(HKEY_CURRENT_USER, "SoftWare\\Skybin\\New\\Deep"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.RegGetLastError());
  EXPECT_FALSE(KeyExists("SoftWare\\Skybin\\New"));
  EXPECT_EQ(1, other.RegOpenWrite(HKEY_CURRENT_USER, "SoftWare\\Skybin\\New\\Deep"));
  EXPECT_TRUE(KeyExists("SoftWare\\Skybin\\New\\Deep"));
  // A key opened for reading still accepts a write and a deletion; the two ways of opening differ
  // here in whether a missing key is created.
  EXPECT_EQ(1, other.RegOpenRead(HKEY_CURRENT_USER, "SoftWare\\Skybin\\New"));
  EXPECT_EQ(1, other.RegPutStr("set", "through a read open"));
  EXPECT_EQ(1, other.RegDeleteValueA("set"));
}

TEST_F(cxRegistryTest, EnumeratesSubkeysAndValues) {
  // The keys are made in descending order, so finding 0000000001 at index 0 shows that creation
  // order does not decide the enumeration.
  for (const char* sub : {"0000000002", "0000000001"}) {
    cxRegistry key;
    ASSERT_EQ(1, key.RegOpenWrite(HKEY_CURRENT_USER, (std::string(kKey) + "\\" + sub).c_str()));
  }
  char name[257];
  ASSERT_EQ(1, m_reg.RegEnumKeyA(0, name, 256));
  EXPECT_STREQ("0000000001", name);
  // RegEnumStr walks subkeys just as RegEnumKeyA does, not string values.
  ASSERT_EQ(1, m_reg.RegEnumStr(1, name, 256));
  EXPECT_STREQ("0000000002", name);
  EXPECT_EQ(0, m_reg.RegEnumStr(2, name, 256));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, m_reg.RegGetLastError());

  ASSERT_EQ(1, m_reg.RegPutStr("first", "one"));
  ASSERT_EQ(1, m_reg.RegPutNum("second", 2));
  char valueName[33];
  BYTE data[65];
  ASSERT_EQ(1, m_reg.RegEnumVal(1, valueName, 32, data, 64));
  EXPECT_STREQ("second", valueName);
  // The number comes back as text because RegPutNum stores it that way.
  EXPECT_STREQ("2", reinterpret_cast<char*>(data));
  EXPECT_EQ(0, m_reg.RegEnumVal(2, valueName, 32, data, 64));
}

TEST_F(cxRegistryTest, DeleteKeyRemovesTheSubtree) {
  for (const char* sub : {"\\a\\b\\c", "\\a\\d", "\\e"}) {
    cxRegistry key;
    ASSERT_EQ(1, key.RegOpenWrite(HKEY_CURRENT_USER, (std::string(kKey) + sub).c_str()));
    ASSERT_EQ(1, key.RegPutStr("v", "x"));
  }
  // The key is deleted with all its nested subkeys and values even though m_reg still has it open;
  // its parent stays.
  EXPECT_EQ(1, m_reg.RegDeleteKeyA(HKEY_CURRENT_USER, kKey));
  EXPECT_FALSE(KeyExists(kKey));
  EXPECT_TRUE(KeyExists("SoftWare\\Skybin"));
  EXPECT_EQ(0, m_reg.RegDeleteKeyA(HKEY_CURRENT_USER, kKey));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_reg.RegGetLastError());
  // An empty or null path must be refused, as it would otherwise stand for the root key itself.
  // The last check confirms that nothing below the root was lost.
  EXPECT_EQ(0, m_reg.RegDeleteKeyA(HKEY_CURRENT_USER, ""));
  EXPECT_EQ(0, m_reg.RegDeleteKeyA(HKEY_CURRENT_USER, nullptr));
  EXPECT_TRUE(KeyExists("SoftWare\\Skybin"));
}

TEST_F(cxRegistryTest, OperationsWithoutAKeyFail) {
  cxRegistry none;
  char buffer[16];
  BYTE data[16];
  DWORD number = 0;
  EXPECT_EQ(0, none.RegGetStr("v", buffer, 15));
  EXPECT_EQ(0, none.RegPutStr("v", "x"));
  EXPECT_EQ(0, none.RegGetNum("v", &number));
  EXPECT_EQ(0, none.RegPutNum("v", 1));
  EXPECT_EQ(0, none.RegPutBin("v", data, 1));
  EXPECT_EQ(0, none.RegDeleteValueA("v"));
  EXPECT_EQ(0, none.RegEnumKeyA(0, buffer, 15));
  EXPECT_EQ(0, none.RegEnumStr(0, buffer, 15));
  EXPECT_EQ(0, none.RegEnumVal(0, buffer, 15, data, 15));
  // Calls refused for want of an open key set no error code, so 0 from an operation together with
  // 0 here means that no key was open.
  EXPECT_EQ(0, none.RegGetLastError());
  // Closing succeeds even when nothing is open. After a real close, the object behaves like one
  // that was never opened.
  EXPECT_EQ(1, none.RegClose());
  EXPECT_EQ(1, m_reg.RegClose());
  EXPECT_EQ(0, m_reg.RegPutStr("v", "x"));
}

}  // namespace
