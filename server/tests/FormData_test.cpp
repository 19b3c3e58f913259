// Tests of form, path and boundary parsing. Single-threaded.
#include "FormData.h"

#include <gtest/gtest.h>

namespace {

using sbServer::DecodeFormText;
using sbServer::ParseBoundary;
using sbServer::ParseForm;
using sbServer::SplitServicePath;

TEST(FormDataTest, DecodeFormTextKeepsWhatIsNotAnEscapeAndRefusesNul) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"a%26b", true, "a&b"},   {"%2e%2E", true, ".."}, {"100%", true, "100%"},
      {"%zz%4", true, "%zz%4"}, {"a+b", true, "a+b"},   {"%C3%A4", true, "\xC3\xA4"},
      {"", true, ""},           {"%00", false, ""},     {"a%00b", false, "a"},
  };
  for (const Case& c : cases) {
    std::string decoded;
    EXPECT_EQ(DecodeFormText(c.in, decoded), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(decoded, c.out) << c.in;
    }
  }
}

TEST(FormDataTest, ParseFormDecodesAndKeepsTheFirstOfTwins) {
  std::map<std::string, std::string> form;
  ASSERT_TRUE(ParseForm("user=a%26b&pass=x%3Dy&user=other&sFile=/a+&empty=&bare", form));
  EXPECT_FALSE(ParseForm("user=a&sFileCurrent=/x%00.txt", form));  // a NUL names nothing
  ASSERT_TRUE(ParseForm("user=a%26b&pass=x%3Dy&user=other&sFile=/a+&empty=&bare", form));
  EXPECT_EQ(form["user"], "a&b");
  EXPECT_EQ(form["pass"], "x=y");
  EXPECT_EQ(form["sFile"], "/a+");
  EXPECT_EQ(form["empty"], "");
  EXPECT_TRUE(form.count("bare"));
}

TEST(FormDataTest, SplitServicePathRefusesEverythingThatIsNotOneNamePerElement) {
  // Empty elements from doubled or trailing slashes are dropped, so "" and "/" both give the top
  // folder.
  struct Case {
    std::string path;
    bool ok;
    std::vector<std::string> elements;
  } cases[] = {
      {"", true, {}},
      {"/", true, {}},
      {"/docs/Plan.doc", true, {"docs", "Plan.doc"}},
      {"docs//a/", true, {"docs", "a"}},
      {"/\xC3\xA4 b/.x", true, {"\xC3\xA4 b", ".x"}},
      {"/../etc", false, {}},
      {"a/./b", false, {}},
      {"..", false, {}},
      {"a\\..\\b", false, {}},
      {std::string("a\0b", 3), false, {}},
      {"a:b", false, {}},
      {"a,b", false, {}},
      {"a|b", false, {}},
      {"a\nb", false, {}},
      {"a\x7f", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> elements;
    EXPECT_EQ(SplitServicePath(c.path, elements), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(elements, c.elements) << c.path;
    }
  }
}

TEST(FormDataTest, ParseBoundaryTakesTheClientsCommaForm) {
  // 71 characters is one more than a MIME boundary may have.
  struct Case {
    std::string type;
    bool ok;
    std::string boundary;
  } cases[] = {
      {"multipart/form-data, boundary=-----AaB03x2112ad-----", true, "-----AaB03x2112ad-----"},
      {"multipart/form-data; boundary=\"a b\"; charset=x", true, "a b"},
      {"multipart/form-data; BOUNDARY=xyz", true, "xyz"},
      {"multipart/form-data", false, ""},
      {"multipart/form-data; xboundary=abc", false, ""},
      {"multipart/form-data; boundary=", false, ""},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    std::string boundary;
    EXPECT_EQ(ParseBoundary(c.type, boundary), c.ok) << c.type;
    // Compared for refused input too: the boundary must then stay empty.
    EXPECT_EQ(boundary, c.boundary) << c.type;
  }
}

}  // namespace
