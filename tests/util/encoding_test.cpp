/*
 * Checks the standard and URL-safe Base64 codecs, hex encoding and random_hex. Encoders must
 * round-trip, and decoders return no value for anything but the one canonical text for the bytes.
 */
#include "util/encoding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarn {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string data;
  // The data grows by one byte per pass, so lengths 1 to 300 cover each remainder modulo 3 and
  // each way the last group is padded.
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>(i * 37));
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data, false), Base64Padding::omitted), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data, true), Base64Padding::required), data);
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  // The bytes 0xfb 0xff produce the characters that differ between the alphabets, + and / against
  // - and _. The url encoder leaves out the padding when given no second argument.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, StandardDecoderIsCanonical) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},          {"Zg==", true},       {"Zm8=", true},   {"Zm9v", true},
      {"Zg", false},       // padding required
      {"Zg=", false},      // short padding
      {"Zg===", false},    // extra padding
      {"Zm9v====", false}, // padding on a full group
      {"Zh==", false},     // stray bits in the last character
      {"Zm9=", false},     // stray bits with one pad
      {"Z===", false},     // a lone character cannot carry a byte
      {"Zm 9v", false},    {"Zm9v\n", false},  {"Zm-_", false},  // url alphabet in standard
      {"=Zm9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(Base64, UrlDecoderPaddingModes) {
  EXPECT_EQ(base64url_decode("-_8", Base64Padding::optional), "\xfb\xff");
  EXPECT_EQ(base64url_decode("-_8=", Base64Padding::optional), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("-_8=", Base64Padding::omitted));
  EXPECT_FALSE(base64url_decode("-_8", Base64Padding::required));
  // "-_9" has nonzero bits in its last character beyond the two bytes it carries, which the
  // decoder refuses.
  EXPECT_FALSE(base64url_decode("-_9", Base64Padding::optional));  // stray bits
  EXPECT_FALSE(base64url_decode("+/8=", Base64Padding::optional)); // standard alphabet
}

TEST(Hex, EncodesLowerAndRefusesJunk) {
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00abFF"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(RandomHex, HasTheAskedLengthAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string h = random_hex(16);
    // Each of the 16 bytes becomes two hex digits, giving 32 characters. All 64 draws being
    // distinct shows that the output varies.
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tarn
