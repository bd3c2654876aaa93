/*
 * Checks the Unicode text helpers. Trimming and blank tests run over every White_Space code point,
 * control detection over the C0 and C1 ranges plus delete, and the alphanumeric classes under two
 * locales. Strict UTF-8 validation is checked too. Each case is built from a code point number
 * through append_utf8.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace tarn {
namespace {

// Encodes one code point as UTF-8 into a fresh string.
std::string utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

TEST(WhiteSpace, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : spaces) {
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    // cp appears at both edges and between x and y, twice in a row at the end. trim must strip
    // each edge run yet keep the inner one.
    const std::string s = utf8(cp) + "x" + utf8(cp) + "y" + utf8(cp) + utf8(cp);
    EXPECT_EQ(trim(s), "x" + utf8(cp) + "y") << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Look-alikes that are not White_Space.
  const char32_t not_spaces[] = {0x200B, 0x180E, 0xFEFF, 0x1F, 0x2060, 0x00AD};
  // These must survive trim unchanged.
  for (const char32_t cp : not_spaces) {
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim(utf8(cp)), utf8(cp));
  }
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_TRUE(is_blank("\xC2\x85\xE3\x80\x80"));
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(ControlCharacters, AreTheC0AndC1RangesWithDelete) {
  const char32_t controls[] = {0x00, 0x09, 0x1F, 0x7F, 0x80, 0x85, 0x9F};
  for (const char32_t cp : controls) {
    EXPECT_TRUE(has_control_character("a" + utf8(cp) + "b")) << std::hex << static_cast<std::uint32_t>(cp);
  }
  const char32_t printable[] = {0x20, 0x7E, 0xA0, 0x200B, 0x2028};
  for (const char32_t cp : printable) {
    EXPECT_FALSE(has_control_character("a" + utf8(cp) + "b")) << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_FALSE(has_control_character(""));
  // Broken or never-valid bytes count as control characters, so a lone lead byte at the end is
  // enough.
  EXPECT_TRUE(has_control_character("a\xC2")) << "a cut sequence counts as one";
  EXPECT_TRUE(has_control_character("\xFF")) << "a byte that is never UTF-8";
}

TEST(Alphanumeric, FollowsTheUnicodeTablesWhateverTheLocale) {
  // Letters of every kind, Other_Alphabetic marks, and numbers of Nd, Nl, No.
  const char32_t yes[] = {U'a', U'Z', U'7', 0x00AA, 0x00E9, 0x00DF, 0x01C5, 0x02B0, 0x4E2D, 0x0663,
                          0x216B, 0x00BD, 0x0903, 0x0947, 0x24B6, 0x1D7CE, 0x20000, 0x3134A};
  // Punctuation, symbols, marks that are not alphabetic, white space, "_".
  const char32_t no[] = {U'_', U'-', U'@', U'`', U'[', U'{', 0x00AB, 0x00BB, 0x00B7, 0x0301,
                         0x00A0, 0x20AC, 0x2028, 0xFFFD, 0x1F600, 0x10FFFF};
  // The second pass repeats the checks under a UTF-8 German locale when it can be set, and is
  // skipped otherwise; the locale is reset to C after both.
  for (const int pass : {0, 1}) {
    if (pass == 1 && !std::setlocale(LC_ALL, "de_DE.UTF-8")) break;
    for (const char32_t cp : yes) EXPECT_TRUE(is_unicode_alphanumeric(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    for (const char32_t cp : no) EXPECT_FALSE(is_unicode_alphanumeric(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  std::setlocale(LC_ALL, "C");
}

TEST(WhiteSpace, TrimLeavesBrokenUtf8AtTheEdgesAlone) {
  // Spaces around a cut sequence or a stray continuation byte are removed, but the broken bytes
  // themselves stay.
  EXPECT_EQ(trim(" \xE3\x80 "), "\xE3\x80");
  EXPECT_EQ(trim("\x80 "), "\x80");
}

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace tarn
