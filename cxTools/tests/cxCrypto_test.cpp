// Tests of the obfuscation, the stored password form (round trips, refusals, old forms) and the key setting.
// Single-threaded; each test has a fresh platform root (the key is a registry setting).
#include "cxTools/cxCrypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cxTools/cxRegistry.h"
#include "platform/ui.h"
#include "skybin_test/TempRoot.h"

namespace {

// Exercises password encoding and decoding, the byte transform beneath them and the registry
// setting that supplies its key. The tests compare encoded bytes and check that a password either
// comes back unchanged or is refused. One test swaps the message presenter for a capturing
// function and reads the shown text from the global below. Helpers write the key through the
// registry wrapper, so a crypto object must be built after the key it is meant to use.
std::string g_shownText;
// Takes the place of a real message box and answers as if OK had been pressed, so the test does
// not wait for a user.
int ShowCapture(HWND, const char* text, const char*, UINT) {
  g_shownText = text;
  return IDOK;
}

class cxCryptoTest : public skybin_test::TempRootTest {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return. The key has to
  // be opened before the value can be written.
  static void SetKey(const char* key) {
    cxRegistry registry;
    ASSERT_EQ(1, registry.RegOpenWrite(HKEY_CURRENT_USER, CXCRYPTO_KEY_PATH));
    ASSERT_EQ(1, registry.RegPutStr(CXCRYPTO_KEY_VALUE, key));
  }
  // Yields the marker "<refused>" when encoding fails, so refusals fit in the same table as
  // successes. EXPECT is used here, as ASSERT does not compile in a function returning a string.
  static std::string RoundTrip(const std::string& plain) {
    char stored[256];
    if (!CXCRYPTO_EncodePassword(plain.c_str(), stored, sizeof stored, 0)) return "<refused>";
    char back[256];
    EXPECT_EQ(1, CXCRYPTO_DecodePassword(stored, back, sizeof back));
    return back;
  }
};

TEST_F(cxCryptoTest, EncryptIsReversedByDecrypt) {
  cxCrypto crypto;
  EXPECT_STREQ(CXCRYPTO_DEFAULT_KEY, crypto.GetKey());
  // 256 byte values less the one left out make exactly 255.
  char bytes[255];
  size_t count = 0;
  for (int b = 0; b < 256; ++b) {
    // 0xCF ^ 0x30 is 0xFF, the same byte that stands for a zero result, so 0xCF could not be told
    // from 0x30 when decoding.
    if (b != 0xCF) bytes[count++] = static_cast<char>(b);  // 0xCF transforms to 255 with the default key
  }
  char work[255];
  std::memcpy(work, bytes, count);
  EXPECT_EQ(work, crypto.Encrypt(work, count));
  // The output must be free of zero bytes to be kept as a C string.
  EXPECT_EQ(nullptr, std::memchr(work, 0, count));
  EXPECT_EQ(work, crypto.Decrypt(work, count));
  EXPECT_EQ(0, std::memcmp(work, bytes, count));

  char untouched[] = "abc";
  crypto.Encrypt(untouched, 0);
  EXPECT_STREQ("abc", untouched);
  EXPECT_EQ(nullptr, crypto.Encrypt(nullptr, 3));
  EXPECT_EQ(nullptr, crypto.Decrypt(nullptr, 3));
}

// A byte buffer may be unsigned: the mask is 0x30 with the default key, and a 0 result becomes 255.
TEST_F(cxCryptoTest, TransformsUnsignedByteBuffers) {
  cxCrypto crypto;
  unsigned char bytes[] = {0x30, 0x00, 0xFF, 'a'};
  EXPECT_EQ(bytes, crypto.Encrypt(bytes, sizeof bytes));
  // With mask 0x30, 0x30 becomes 0 and is kept as 0xFF, 0x00 becomes 0x30, and 0xFF becomes 0xCF.
  // Going back, 0xFF has to be read as 0 first to give 0x30 again.
  const unsigned char encrypted[] = {0xFF, 0x30, 0xCF, 'a' ^ 0x30};
  EXPECT_EQ(0, std::memcmp(encrypted, bytes, sizeof bytes));
  EXPECT_EQ(bytes, crypto.Decrypt(bytes, sizeof bytes));
  const unsigned char decrypted[] = {0x30, 0x00, 0xFF, 'a'};
  EXPECT_EQ(0, std::memcmp(decrypted, bytes, sizeof bytes));
  unsigned char* none = nullptr;
  EXPECT_EQ(nullptr, crypto.Encrypt(none, 3));
}

TEST_F(cxCryptoTest, StoredFormRoundTripsAndRefusesWhatCannotComeBack) {
  // 130 is the last accepted length and 131 the first refused, so the pair pins down the limit.
  const std::string ok130(130, 'p');
  const std::string long131(131, 'p');
  const struct {
    std::string plain;
    std::string back;
  } cases[] = {
      {"secret", "secret"},
      {"", ""},
      {"0000", "0000"},  // '0' transforms to 0 and is kept as 255
      {"p\xC3\xA4ssw\xC3\xB6rd", "p\xC3\xA4ssw\xC3\xB6rd"},
      {ok130, ok130},
      {long131, "<refused>"},
      {"ab\xCF", "<refused>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.back, RoundTrip(c.plain)) << c.plain;

  char stored[256];
  ASSERT_EQ(1, CXCRYPTO_EncodePassword("secret", stored, sizeof stored, 0));
  EXPECT_EQ(127, static_cast<unsigned char>(stored[0]));
  // One form byte plus the six characters of "secret". With the terminator that needs 8 bytes,
  // which is why a size of 7 fails below.
  EXPECT_EQ(7u, std::strlen(stored));
  EXPECT_EQ(0, CXCRYPTO_EncodePassword("secret", stored, 7, 0));  // no room for form byte + text + terminator
  EXPECT_STREQ("", stored);
}

TEST_F(cxCryptoTest, RefusalIsExplained) {
  platform::MessagePresenter previous = platform::SetMessagePresenter(ShowCapture);
  g_shownText.clear();
  // Starts non-empty, so the later check shows that a refusal clears the buffer.
  char stored[256] = "x";
  EXPECT_EQ(0, CXCRYPTO_EncodePassword(std::string(131, 'a').c_str(), stored, sizeof stored));
  // Restored before the checks, so later tests get the previous presenter back.
  platform::SetMessagePresenter(previous);
  EXPECT_STREQ("", stored);
  EXPECT_EQ(
      "The password cannot be stored: it is longer than 130 characters or contains a character that cannot be kept.",
      g_shownText);
  EXPECT_EQ(0, CXCRYPTO_CanStorePassword("\xCF"));
  EXPECT_EQ(1, CXCRYPTO_CanStorePassword("fine"));
}

TEST_F(cxCryptoTest, DecodesOldAndPlainForms) {
  // Counted form: 126, a count, then that many transformed bytes.
  std::string counted = "~";
  // The count covers only "abc"; the text appended after it must be ignored by the decoder.
  counted += static_cast<char>(3);
  std::string body = "abc";
  cxCrypto crypto;
  crypto.Encrypt(body.data(), body.size());
  counted += body + "trailing";
  const struct {
    std::string stored;
    int result;
    std::string back;
  } cases[] = {
      {"plain text", 1, "plain text"},
      {"", 1, ""},
      {counted, 1, "abc"},
      {std::string("~"), 0, ""},                                   // no count
      {std::string("~") + '\x80' + std::string(200, 'x'), 0, ""},  // count beyond 127
      {std::string("~") + '\x05' + "ab", 0, ""},                   // count beyond the bytes that follow
  };
  for (const auto& c : cases) {
    // Prefilled so that a failed decode must be seen to empty the buffer, not just leave it alone.
    char back[256] = "junk";
    EXPECT_EQ(c.result, CXCRYPTO_DecodePassword(c.stored.c_str(), back, sizeof back)) << c.stored;
    EXPECT_EQ(c.back, back) << c.stored;
  }
}

TEST_F(cxCryptoTest, StoredFormSurvivesTheRegistry) {
  char stored[256];
  // The leading '0' is the byte that transforms to zero; unless it is replaced, the stored text
  // would end right after the form byte.
  ASSERT_EQ(1, CXCRYPTO_EncodePassword("0pen sesame", stored, sizeof stored, 0));
  cxRegistry registry;
  ASSERT_EQ(1, registry.RegOpenWrite(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Sites\\0000000001"));
  ASSERT_EQ(1, registry.RegPutStr("PassWord", stored));
  // One byte more than the size passed, because RegGetStr may write its terminator at
  // buffer[size].
  char read[257];
  ASSERT_EQ(1, registry.RegGetStr("PassWord", read, 256));
  char back[256];
  EXPECT_EQ(1, CXCRYPTO_DecodePassword(read, back, sizeof back));
  EXPECT_STREQ("0pen sesame", back);
}

TEST_F(cxCryptoTest, KeyComesFromTheSetting) {
  char withDefault[256];
  ASSERT_EQ(1, CXCRYPTO_EncodePassword("secret", withDefault, sizeof withDefault, 0));

  // The refused byte moves with the mask: 0x9F ^ 0x60 is 0xFF, while 0xCF ^ 0x60 is 0xAF and can
  // be decoded.
  SetKey("abc");  // mask 0x60: byte 0x9F is now the one refused, 0xCF is fine
  EXPECT_STREQ("abc", cxCrypto().GetKey());
  char withSetting[256];
  ASSERT_EQ(1, CXCRYPTO_EncodePassword("secret", withSetting, sizeof withSetting, 0));
  // The same password must encode differently under another key, which shows that the setting
  // reaches the encoder and not only GetKey.
  EXPECT_STRNE(withDefault, withSetting);
  EXPECT_EQ("ab\xCF", RoundTrip("ab\xCF"));
  EXPECT_EQ("<refused>", RoundTrip("ab\x9F"));

  SetKey("");
  EXPECT_STREQ(CXCRYPTO_DEFAULT_KEY, cxCrypto().GetKey());
}

}  // namespace
