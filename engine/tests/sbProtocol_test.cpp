// What the client and the service share: the accepted item names and the encodings of form values and
// upload file names, which must decode back to exactly the bytes sent.
// Single-threaded.
#include "sbEngine/sbProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only the exact names "." and ".." are refused for their dots, so "...x" and "x." pass. "%41"
// passes as three literal characters, and a null pointer is refused like the empty string.
TEST(sbProtocol, AcceptedNames) {
  const char* accepted[] = {"a", "Plan.doc", "...x", "a b", "%41", "\xC3\xBC.txt", "x.", "&=+"};
  const char* refused[] = {"", ".", "..", "a/b", "a\\b", "c:", "*", "?", "\"", "<", ">", "|", ",", "a\tb", "\x7f"};
  for (const char* name : accepted) EXPECT_TRUE(sbProtocol::IsAcceptedName(name)) << name;
  for (const char* name : refused) EXPECT_FALSE(sbProtocol::IsAcceptedName(name)) << name;
  EXPECT_FALSE(sbProtocol::IsAcceptedName(nullptr));
}

// Each raw string goes through both encoders and back. The bool argument decides whether a plus
// decodes to a space: form values pass true, while file names pass false because their encoder
// leaves "+" bare, as in "c+d".
TEST(sbProtocol, EncodingsAndTheirDecoding) {
  struct Case {
    std::string raw;
    std::string formValue;
    std::string fileName;
  };
  const Case cases[] = {
      {"/docs/Plan-1_2.~x", "/docs/Plan-1_2.~x", "/docs/Plan-1_2.~x"},
      {"a&b=c+d%e f", "a%26b%3Dc%2Bd%25e%20f", "a&b=c+d%25e f"},
      {"q\"\r\n", "q%22%0D%0A", "q%22%0D%0A"},
      {"\xC3\xBC", "%C3%BC", "\xC3\xBC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sbProtocol::EncodeFormValue(c.raw.c_str()), c.formValue) << c.raw;
    EXPECT_EQ(sbProtocol::EncodeMultipartFileName(c.raw.c_str()), c.fileName) << c.raw;
    std::string decoded;
    ASSERT_TRUE(sbProtocol::PercentDecode(c.formValue.data(), c.formValue.size(), true, decoded));
    EXPECT_EQ(decoded, c.raw);
    // The second decode reuses the same string, so the decoder has to replace its contents, not
    // append to them.
    ASSERT_TRUE(sbProtocol::PercentDecode(c.fileName.data(), c.fileName.size(), false, decoded));
    EXPECT_EQ(decoded, c.raw);
  }
  std::string decoded;
  // An escape that is cut short or has no hex digits stays as text and is no error, while "%4a"
  // becomes "J", byte 0x4A.
  EXPECT_TRUE(sbProtocol::PercentDecode("a+b%2", 5, true, decoded));
  EXPECT_EQ(decoded, "a b%2");
  EXPECT_TRUE(sbProtocol::PercentDecode("%zz%4a", 6, false, decoded));
  EXPECT_EQ(decoded, "%zzJ");
  // A decoded zero byte makes the whole call fail.
  EXPECT_FALSE(sbProtocol::PercentDecode("a%00b", 5, false, decoded));
}

}  // namespace
