/*
 * Checks percent_encode, percent_decode and the form-urlencoded pair functions. Encoding keeps
 * only letters, digits and -._~ and writes every other byte as an upper-case %XX escape. Decoding
 * turns only a percent sign followed by two hex digits into a byte.
 */
#include <gtest/gtest.h>

#include "url/encoding.hpp"

namespace tarn::url {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const Case cases[] = {
      {"a b~", "a%20b~"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"!*'();:@&=+$,/?#[]%", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"redirect=https://h/cb?x=1", "redirect%3Dhttps%3A%2F%2Fh%2Fcb%3Fx%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_encode(c.input), c.expected);
    EXPECT_EQ(percent_decode(c.expected), c.input);
  }
}

TEST(PercentDecode, OnlyWellFormedEscapesDecode) {
  const Case cases[] = {
      {"%41%2f%2F", "A//"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"a+b", "a+b"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%C0%AE", "\xC0\xAE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode(c.input), c.expected);
  }
}

// Raw bytes that are not UTF-8 never leak through form decoding, and
// serialising writes them as escapes.
TEST(FormEncoding, BytesThatAreNotUtf8) {
  const FormPairs parsed = form_urlencoded_parse("a=\xFF&\xC3=%C3");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], (std::pair<std::string, std::string>{"a", "\xEF\xBF\xBD"}));
  EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
  EXPECT_EQ(form_urlencoded_serialize({{"\xFF", "x y"}}), "%FF=x+y");
}

}  // namespace
}  // namespace tarn::url
